#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/fs.hpp"
#include "support/temp_home.hpp"

using namespace zarvo;

namespace {
std::string slurp(const fs::path& p) { return *read_file(p); }
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}
}  // namespace

TEST(AtomicWrite, ReplacesContentSetsExactModeAndLeavesNoTemporaries) {
  test::TempHome home;
  auto file = home.root() / "a" / "b" / "state.json";
  ASSERT_TRUE(write_file_atomic(file, "one", 0644));
  ASSERT_TRUE(write_file_atomic(file, "two", 0600));
  EXPECT_EQ(slurp(file), "two");
  EXPECT_EQ(mode_of(file), 0600u);
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(AtomicWrite, FailureLeavesTheOldFileIntact) {
  test::TempHome home;
  auto dir = home.root() / "ro";
  fs::create_directories(dir);
  auto file = dir / "keep.txt";
  ASSERT_TRUE(write_file_atomic(file, "precious"));
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {  // root ignores the folder's mode
    auto r = write_file_atomic(file, "new");
    EXPECT_FALSE(r);
  }
  fs::permissions(dir, fs::perms::owner_all);
  EXPECT_EQ(slurp(file), "precious");
}

TEST(AtomicWrite, ConcurrentWritersNeverMixContent) {
  test::TempHome home;
  auto file = home.root() / "race.txt";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      std::string body(100000, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_file_atomic(file, body));
    });
  for (auto& th : threads) th.join();
  std::string got = slurp(file);
  ASSERT_EQ(got.size(), 100000u);
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos);
}

TEST(KeepAsideBad, MovesTheFileToDotBad) {
  test::TempHome home;
  auto file = home.root() / "settings.json";
  ASSERT_TRUE(write_file_atomic(file, "{broken"));
  ASSERT_TRUE(keep_aside_bad(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(slurp(home.root() / "settings.json.bad"), "{broken");
}

TEST(PathChecks, SingleComponentAndJoinUnder) {
  struct Case {
    std::string name;
    bool single;
    bool joinable;
  } cases[] = {
      {"1.21.4", true, true},
      {"Příliš žluťoučký", true, true},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"a/b", false, true},
      {"a/../b", false, true},
      {"../b", false, false},
      {"a/../../b", false, false},
      {"/etc/passwd", false, false},
      {std::string("a\0b", 3), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_single_component(c.name), c.single) << c.name;
    auto j = join_under("/root/x", c.name);
    EXPECT_EQ(j.ok(), c.joinable) << c.name;
    if (j) {
      EXPECT_EQ(j->string().rfind("/root/x/", 0), 0u) << j->string();
    }
  }
}

TEST(Utf8, LossyReplacesOnlyInvalidSequences) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"ž\xC5", "ž\xEF\xBF\xBD"},
      {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
      {"😀", "😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(CopyDirRecursive, MergesFollowsFileLinksAndStopsAtDirLinks) {
  test::TempHome home;
  auto src = home.root() / "src";
  fs::create_directories(src / "sub" / "deep");
  ASSERT_TRUE(write_file_atomic(src / "a.txt", "A"));
  ASSERT_TRUE(write_file_atomic(src / "sub" / "deep" / "b.txt", "B"));
  fs::create_symlink(src / "a.txt", src / "link.txt");
  auto dst = home.root() / "x" / "y" / "dst";
  fs::create_directories(dst);
  ASSERT_TRUE(write_file_atomic(dst / "a.txt", "old"));
  ASSERT_TRUE(write_file_atomic(dst / "only-here.txt", "keep"));

  ASSERT_TRUE(copy_dir_recursive(src, dst));
  EXPECT_EQ(slurp(dst / "a.txt"), "A");
  EXPECT_EQ(slurp(dst / "only-here.txt"), "keep");
  EXPECT_EQ(slurp(dst / "sub" / "deep" / "b.txt"), "B");
  EXPECT_FALSE(fs::is_symlink(dst / "link.txt"));
  EXPECT_EQ(slurp(dst / "link.txt"), "A");

  fs::create_symlink(src / "sub", src / "dirlink");
  EXPECT_FALSE(copy_dir_recursive(src, home.root() / "dst2"));

  auto empty_dst = home.root() / "p" / "q";
  fs::create_directories(home.root() / "empty");
  EXPECT_TRUE(copy_dir_recursive(home.root() / "empty", empty_dst));
  EXPECT_TRUE(fs::is_directory(empty_dst));

  auto made = home.root() / "made";
  EXPECT_FALSE(copy_dir_recursive(home.root() / "missing", made));
  EXPECT_TRUE(fs::is_directory(made));
}
