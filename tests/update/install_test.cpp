// Putting a package in place: a fake pkexec (its argv and exit statuses), the
// AppImage swap on real files, and the private staging folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/fs.hpp"
#include "support/run_task.hpp"
#include "support/temp_home.hpp"
#include "update/install.hpp"

using namespace zarvo;
using namespace zarvo::update;
namespace fs = std::filesystem;

namespace {
// The script writes its arguments to argv.txt in dir, one per line, and then exits with code. The
// code is part of the file name, so scripts with different codes can share a folder, but they all
// write the same argv.txt.
fs::path fake_pkexec(const fs::path& dir, int code) {
  const fs::path p = dir / ("pkexec-" + std::to_string(code));
  // The unnamed stream closes at the end of this statement; Linux refuses to execute a file that
  // is still open for writing.
  std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << (dir / "argv.txt").string()
                   << "\"\nexit " << code << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}
}  // namespace

TEST(UpdateInstall, PkexecArgumentsAndOutcomes) {
  test::TempHome home;
  const fs::path pkg = home.root() / "zarvo-client.deb";
  std::ofstream(pkg) << "deb";
  const std::string failed = "Instalace se nepovedla nebo jsi ji zrušil";
  const std::string missing = "Chybí pkexec (polkit), nainstaluj aktualizaci ručně ze stránky";
  struct Case {
    fs::path pkexec;
    std::string kind;
    std::string error;  // "" for success
    // Empty where no script is expected to succeed; the recorded arguments are then not compared.
    std::string argv;
  };
  const std::vector<Case> cases = {
      {fake_pkexec(home.root(), 0), "deb", "", "apt-get\ninstall\n-y\n--allow-downgrades\n" + pkg.string() + "\n"},
      {fake_pkexec(home.root(), 0), "arch", "", "pacman\n-U\n--noconfirm\n" + pkg.string() + "\n"},
      {fake_pkexec(home.root(), 1), "deb", failed, ""},
      {fake_pkexec(home.root(), 126), "deb", failed, ""},
      {home.root() / "no-pkexec", "deb", missing, ""},
      {"pkexec", "deb", missing, ""},  // never looked up in PATH
  };
  for (const auto& c : cases) {
    // Drops the previous case's record. If a script did not run, read_file would fail and "" would
    // differ from the expected list, instead of matching old content.
    fs::remove(home.root() / "argv.txt");
    Status s = test::run_task(install_with_pkexec(c.pkexec, c.kind, pkg));
    EXPECT_EQ(s.ok() ? "" : s.error().render(), c.error) << c.pkexec << " " << c.kind;
    if (!c.argv.empty()) {
      EXPECT_EQ(read_file(home.root() / "argv.txt").value_or(""), c.argv);
    }
  }
}

TEST(UpdateInstall, AppImageSwap) {
  test::TempHome home;
  const fs::path dir = home.root() / "opt";
  fs::create_directories(dir);
  const fs::path target = dir / "ZarvoClient.AppImage";
  const fs::path pkg = home.root() / "download.AppImage";
  std::ofstream(target) << "old build";
  std::ofstream(pkg) << "new build";
  // A stale stage that is a link to someone else's file is removed, not written through.
  const fs::path victim = home.root() / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, dir / "ZarvoClient.new");

  // The target is passed as text, because the parameter stands for an environment value that may
  // be absent; the package is a path.
  ASSERT_TRUE(replace_appimage(target.string(), pkg));
  EXPECT_EQ(read_file(target).value_or(""), "new build");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask 07777 also covers setuid, setgid and sticky. ofstream gives neither file an execute
  // bit, so 0755 has to come from the swap itself.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // symlink_status looks at the link itself, so even a dangling link left under the stage name
  // would fail here.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "ZarvoClient.new")));
  EXPECT_EQ(read_file(victim).value_or(""), "keep");

  // What APPIMAGE may not be; the file it names is never touched.
  fs::create_symlink(target, dir / "link.AppImage");
  const std::string refused = "Tuhle instalaci launcher neumí aktualizovat sám, stáhni novou verzi ze stránky";
  // In order: absent, empty, a relative path, a symlink to a valid target, a directory, and a path
  // where nothing exists. All six get the same message.
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("ZarvoClient.AppImage"),
        std::optional<std::string>((dir / "link.AppImage").string()), std::optional<std::string>(dir.string()),
        std::optional<std::string>((dir / "none.AppImage").string())}) {
    auto s = replace_appimage(bad, pkg);
    ASSERT_FALSE(s.ok()) << bad.value_or("<absent>");
    EXPECT_EQ(s.error().render(), refused);
  }
  EXPECT_EQ(read_file(target).value_or(""), "new build");
}

TEST(UpdateInstall, StagingFoldersArePrivateAndFresh) {
  test::TempHome home;
  auto a = make_staging_dir(home.root() / "cache");
  auto b = make_staging_dir(home.root() / "cache");
  ASSERT_TRUE(a && b);
  // Both calls name the same parent, so a fixed or reused folder name would fail here.
  EXPECT_NE(*a, *b);
  struct stat st {};
  // lstat does not follow links, so the mode is that of the returned entry and not of something it
  // points to.
  ASSERT_EQ(::lstat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(package_file("deb"), "zarvo-client.deb");
  EXPECT_EQ(package_file("arch"), "zarvo-client.pkg.tar.zst");
  EXPECT_EQ(package_file("appimage"), "ZarvoClient.AppImage");
  // Kinds without a downloadable package give no file name rather than an empty one.
  EXPECT_EQ(package_file("aur"), std::nullopt);
  EXPECT_EQ(package_file("other"), std::nullopt);
}
