#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "core/archive.hpp"
#include "core/fs.hpp"
#include "core/leftovers.hpp"
#include "support/fixtures/fixtures.hpp"

using namespace zarvo;
using namespace zarvo::fixtures;
namespace ar = zarvo::archive;

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zarvo-archive-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { (void)ar::remove_tree(path); }
  fs::path path;
};

// Every path under root (links not followed), relative.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.insert(it->path().lexically_relative(root).string());
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string unique_outside() { return "/tmp/zarvo-archive-escape-" + std::to_string(::getpid()); }

}  // namespace

TEST(Archive, TarGzUnpacksWithMaskedModesAndInnerLinks) {
  TempDir t;
  auto entries = jre_entries("jre");
  entries.push_back({TarEntry::Dir, "jre/shared/", "", "", 01777});
  entries.push_back({TarEntry::File, "jre/lib/setgid", "g", "", 02644});
  entries.push_back({TarEntry::Hardlink, "jre/lib/modules-again", "", "jre/lib/modules"});
  entries.push_back({TarEntry::Dir, "jre/locked/", "", "", 0500});
  entries.push_back({TarEntry::File, "jre/locked/inside", "in", "", 0444});
  ASSERT_TRUE(write_file_atomic(t.path / "a.tar.gz", tar_gz(entries)));

  auto listed = ar::list(t.path / "a.tar.gz");
  ASSERT_TRUE(listed) << listed.error().render();
  ASSERT_EQ(listed->size(), entries.size());
  EXPECT_EQ((*listed)[2].name, "jre/bin/java");
  EXPECT_EQ((*listed)[2].mode, 04755u);
  EXPECT_EQ((*listed)[7].type, ar::EntryType::symlink);
  EXPECT_EQ((*listed)[7].link_target, "../release");

  auto r = ar::extract(t.path / "a.tar.gz", t.path / "out");
  ASSERT_TRUE(r) << r.error().render();
  const fs::path out = t.path / "out/jre";
  EXPECT_EQ(mode_of(out / "bin/java"), 0755u);
  EXPECT_EQ(mode_of(out / "lib/setgid"), 0644u);
  EXPECT_EQ(mode_of(out / "shared"), 0777u);
  EXPECT_EQ(mode_of(out / "locked"), 0500u);
  EXPECT_EQ(*read_file(out / "locked/inside"), "in");
  EXPECT_EQ(fs::read_symlink(out / "legal/RELEASE"), "../release");
  EXPECT_EQ(fs::hard_link_count(out / "lib/modules"), 2u);
  // Only the target folder beside the archive: the staging folder is gone.
  EXPECT_EQ(tree(t.path).count("out/jre/bin/java"), 1u);
  for (const auto& e : fs::directory_iterator(t.path))
    EXPECT_TRUE(e.path().filename() == "out" || e.path().filename() == "a.tar.gz") << e.path();
  // The target must not exist yet.
  EXPECT_FALSE(ar::extract(t.path / "a.tar.gz", t.path / "out"));
}

TEST(Archive, ZipUnpacksFilesFoldersAndInnerLinks) {
  TempDir t;
  ASSERT_TRUE(write_file_atomic(t.path / "a.zip", zip_bytes({{"dir/", "", 040755},
                                                             {"dir/file.txt", "hello"},
                                                             {"dir/run.sh", "#!/bin/sh\n", 0104755},
                                                             {"dir/link", "file.txt", 0120777},
                                                             {"plain.bin", "xyz"}})));
  auto listed = ar::list(t.path / "a.zip");
  ASSERT_TRUE(listed) << listed.error().render();
  ASSERT_EQ(listed->size(), 5u);
  EXPECT_EQ((*listed)[3].type, ar::EntryType::symlink);
  EXPECT_EQ((*listed)[3].link_target, "file.txt");
  auto r = ar::extract(t.path / "a.zip", t.path / "out");
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(*read_file(t.path / "out/dir/link"), "hello");
  EXPECT_EQ(mode_of(t.path / "out/dir/run.sh"), 0755u);
  EXPECT_EQ(*read_file(t.path / "out/plain.bin"), "xyz");
}

TEST(Archive, FolderEntryWithFileAttributesIsAFolder) {
  TempDir t;
  ASSERT_TRUE(write_file_atomic(t.path / "n.jar", zip_bytes({{"linux/", "", 0100644},
                                                             {"linux/x64/", ""},
                                                             {"linux/x64/liblwjgl.so", "so"}})));
  auto listed = ar::list(t.path / "n.jar");
  ASSERT_TRUE(listed) << listed.error().render();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].type, ar::EntryType::dir);
  EXPECT_EQ((*listed)[1].type, ar::EntryType::dir);
  auto r = ar::extract(t.path / "n.jar", t.path / "out");
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(*read_file(t.path / "out/linux/x64/liblwjgl.so"), "so");
}

class ArchiveRefusal : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ar::use_portable_resolution_for_tests(GetParam()); }
  void TearDown() override { ar::use_portable_resolution_for_tests(false); }
};

INSTANTIATE_TEST_SUITE_P(Resolution, ArchiveRefusal, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "Openat2"; });

TEST_P(ArchiveRefusal, RefusedArchivesWriteNothingAnywhere) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;  // part of the rendered error
    ar::Limits limits = {};
  };
  const std::string outside = unique_outside();
  std::string zeros(4 << 20, '\0');
  std::vector<TarEntry> many;
  for (int i = 0; i < 12; ++i) many.push_back({TarEntry::File, "f" + std::to_string(i), "x"});
  const std::string good_tar = tar_gz(jre_entries("jre"));
  const std::string good_zip = zip_bytes({{"a/b.txt", std::string(5000, 'b')}, {"c.txt", "c"}});
  ar::Limits small_ratio;
  small_ratio.ratio_floor = 1 << 20;
  ar::Limits few;
  few.max_entries = 10;
  ar::Limits small_total;
  small_total.max_total_bytes = 1000;

  std::vector<Case> cases = {
      {"link chain out",
       tar_gz({{TarEntry::Dir, "top/y/", "", "", 0755},
               {TarEntry::Symlink, "top/y/z", "", "."},
               {TarEntry::Symlink, "top/x", "", "y/z/z/z/../../../.."}}),
       "points outside the folder"},
      {"write through a link chain",
       tar_gz({{TarEntry::Dir, "top/y/", "", "", 0755},
               {TarEntry::Symlink, "top/y/z", "", "."},
               {TarEntry::Symlink, "top/x", "", "y/z/z/z/../../../.."},
               {TarEntry::File, "top/x/" + outside.substr(5), "owned"}}),
       "passes through a link"},
      {"write through an inner link", tar_gz({{TarEntry::Symlink, "top/dir", "", "."}, {TarEntry::File, "top/dir/f", "x"}}),
       "passes through a link"},
      {"absolute name", tar_gz({{TarEntry::File, outside, "x"}}), "unsafe entry path"},
      {"dot-dot name", tar_gz({{TarEntry::File, "top/../../" + outside.substr(5), "x"}}), "unsafe entry path"},
      {"absolute link", tar_gz({{TarEntry::Symlink, "top/link", "", "/etc/passwd"}}), "unsafe link target"},
      {"dot-dot link", tar_gz({{TarEntry::Symlink, "top/link", "", "../../outside"}}), "points outside"},
      {"dangling link", tar_gz({{TarEntry::Symlink, "top/link", "", "missing/../../.."}}), "points to nothing"},
      {"hard link out", tar_gz({{TarEntry::Hardlink, "top/hl", "", "../victim"}}), "unsafe link target"},
      {"hard link through a link",
       tar_gz({{TarEntry::Symlink, "top/up", "", "../.."}, {TarEntry::Hardlink, "top/hl", "", "top/up/victim"}}),
       "unsafe link target"},
      {"device", tar_gz({{TarEntry::Device, "top/null"}}), "unsupported entry type"},
      {"fifo", tar_gz({{TarEntry::Fifo, "top/fifo"}}), "unsupported entry type"},
      {"file over a folder", tar_gz({{TarEntry::Dir, "top/d/"}, {TarEntry::File, "top/d", "x"}}), "replace a folder"},
      {"too many entries", tar_gz(many), "more than 10 entries", few},
      {"too many bytes", tar_gz({{TarEntry::File, "big", std::string(2000, 'b')}}), "more than 1000 bytes", small_total},
      {"tar ratio bomb", tar_gz({{TarEntry::File, "zeros", zeros}}), "compressed more than 200 to 1", small_ratio},
      {"zip ratio bomb", zip_bytes({{"zeros", zeros}}), "compressed more than 200 to 1", small_ratio},
      {"truncated tar.gz", good_tar.substr(0, good_tar.size() / 2), ""},
      {"truncated zip", good_zip.substr(0, good_zip.size() - 30), "unreadable zip archive"},
      {"zip dot-dot name", zip_bytes({{"../escape", "x"}}), "unsafe entry path"},
      {"zip absolute name", zip_bytes({{outside, "x"}}), "unsafe entry path"},
      {"zip link out", zip_bytes({{"l", "../../..", 0120777}}), "points outside"},
      {"zip device", zip_bytes({{"dev", "", 020644}}), "unsupported entry type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    ASSERT_TRUE(write_file_atomic(t.path / "victim", "precious"));
    ASSERT_TRUE(write_file_atomic(t.path / "a.archive", c.bytes));
    auto before = tree(t.path);
    auto r = ar::extract(t.path / "a.archive", t.path / "work/out", c.limits);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().render().find(c.error), std::string::npos) << r.error().render();
    // No half folder, no staging folder, nothing beside them or outside.
    auto after = tree(t.path);
    after.erase("work");
    EXPECT_EQ(after, before);
    EXPECT_EQ(*read_file(t.path / "victim"), "precious");
    EXPECT_EQ(fs::hard_link_count(t.path / "victim"), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.path / "outside")));
  }
  // The same resolution lets an archive's inner links through.
  TempDir t;
  ASSERT_TRUE(write_file_atomic(t.path / "ok.tar.gz", good_tar));
  ASSERT_TRUE(ar::extract(t.path / "ok.tar.gz", t.path / "out"));
  EXPECT_EQ(*read_file(t.path / "out/jre/legal/RELEASE"), "JAVA_VERSION=\"21.0.5\"\n");
}

TEST(Archive, RemoveTreeOpensLockedFolders) {
  TempDir t;
  ASSERT_TRUE(write_file_atomic(t.path / "x/a/b/f", "1"));
  fs::create_symlink("/etc", t.path / "x/a/etc-link");
  ::chmod((t.path / "x/a/b").c_str(), 0);
  ::chmod((t.path / "x/a").c_str(), 0500);
  ASSERT_TRUE(ar::remove_tree(t.path / "x"));
  EXPECT_FALSE(fs::exists(t.path / "x"));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  EXPECT_TRUE(ar::remove_tree(t.path / "missing"));
}

TEST(Leftovers, NamesOfOurTemporaries) {
  const std::pair<const char*, bool> cases[] = {
      {"settings.json.tmp-1a2b-3-ffee", true},
      {"lib-1.0.jar.part-1a2b-0-abc", true},
      {".17.unpack-1a2b-0-abc", true},
      {".17.old-1a2b-0-abc", true},
      {"1.21.incoming-1a-2-3.json", true},
      {".New World.restore-1a2b-0-abc", true},
      {".restore-1a2b-0-abc", true},
      {".New World.copy-1a2b-0-abc", true},
      {".New World__2026.zip.part-1a2b-0-abc", true},
      {"restore-1a2b-0-abc", false},
      {".restore-", false},
      {"New World.copy-1a2b", false},
      {"settings.json", false},
      {".part-1a2b", false},
      {"notes.part-Final", false},
      {"17.unpack-1a2b-0-abc", false},
      {"lib.jar.part-", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(leftovers::is_temporary_name(name), want) << name;
}

TEST(Leftovers, SweepRemovesOnlyOldTemporaries) {
  TempDir t;
  const fs::path config = t.path / "config", data = t.path / "data";
  const auto start = leftovers::process_start();
  ASSERT_LT(start, std::chrono::system_clock::now());
  auto plant = [](const fs::path& p, bool old) {
    ASSERT_TRUE(write_file_atomic(p, "x"));
    if (old) fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(24 * 365 * 30));
  };
  const fs::path lib = data / "meta/libraries/a/b/1/b-1.jar";
  plant(config / "settings.json", true);
  plant(config / "settings.json.tmp-1-2-3", true);
  plant(config / "settings.json.tmp-1-2-4", false);  // a writer of this run
  plant(lib, true);
  plant(lib.string() + ".part-1-2-3", true);
  plant(lib.string() + ".part-1-2-4", false);
  plant(data / "meta/assets/objects/ab/abcd.part-9-9-9", true);
  plant(data / "cache/java-17.tar.gz.part-5-5-5", true);
  plant(data / "meta/versions/1.21/1.21.incoming-1-1-1.json", true);
  // An unpack staging folder its owner can't enter any more.
  const fs::path staging = data / "java/.17.unpack-1-2-3";
  plant(staging / "jre/bin/java", false);
  ::chmod((staging / "jre/bin").c_str(), 0);
  ::chmod((staging / "jre").c_str(), 0555);
  fs::last_write_time(staging, fs::last_write_time(staging) - std::chrono::hours(24 * 365 * 30));
  plant(data / "java/.21.unpack-1-2-3/x", false);  // an unpack of this run
  // Staging of an instance's restores, copies and backups.
  plant(data / "instances/1/.restore-7-7-7/mods/a.jar", true);
  fs::last_write_time(data / "instances/1/.restore-7-7-7",
                      fs::last_write_time(data / "instances/1/.restore-7-7-7") - std::chrono::hours(24 * 365 * 30));
  plant(data / "instances/1/minecraft/saves/.W.copy-7-7-7", true);
  plant(data / "instances/1/minecraft/saves/W/level.dat", true);
  plant(data / "backups/1/worlds/.W__1.zip.part-7-7-7", true);
  // A link named like a temporary is never followed nor its target removed.
  fs::create_directories(t.path / "elsewhere.part-1-1-1");
  fs::create_symlink(t.path / "elsewhere.part-1-1-1", data / "meta/link.part-1-1-1");

  EXPECT_EQ(leftovers::sweep_at_start(config, data), 9u);
  auto left = tree(t.path);
  const std::set<std::string> want = {
      "config", "config/settings.json", "config/settings.json.tmp-1-2-4", "data", "data/meta",
      "data/meta/libraries", "data/meta/libraries/a", "data/meta/libraries/a/b", "data/meta/libraries/a/b/1",
      "data/meta/libraries/a/b/1/b-1.jar", "data/meta/libraries/a/b/1/b-1.jar.part-1-2-4", "data/meta/assets",
      "data/meta/assets/objects", "data/meta/assets/objects/ab", "data/cache", "data/meta/versions",
      "data/meta/versions/1.21", "data/java", "data/java/.21.unpack-1-2-3", "data/java/.21.unpack-1-2-3/x",
      "elsewhere.part-1-1-1", "data/meta/link.part-1-1-1", "data/instances", "data/instances/1",
      "data/instances/1/minecraft", "data/instances/1/minecraft/saves", "data/instances/1/minecraft/saves/W",
      "data/instances/1/minecraft/saves/W/level.dat", "data/backups", "data/backups/1", "data/backups/1/worlds"};
  EXPECT_EQ(left, want);

  // Before a download: only the target's own old part files.
  plant(lib.string() + ".part-7-7-7", true);
  plant(lib.string() + "x.part-7-7-7", true);
  EXPECT_EQ(leftovers::sweep_parts_of(lib, start), 1u);
  EXPECT_TRUE(fs::exists(lib.string() + "x.part-7-7-7"));
  EXPECT_TRUE(fs::exists(lib.string() + ".part-1-2-4"));
}
