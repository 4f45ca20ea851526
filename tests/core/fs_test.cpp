/*
 * Runs the file helpers against real files, links and folders, then reads the disk back to see
 * what a success, a refusal or a stop left behind. Tests that write do so below the root of their
 * own test::TempHome, while the pure path and text checks need no disk. slurp, mode_of and tree_of
 * turn the resulting state into values that can be compared. Some tables are sequences: their rows
 * use names and files left by earlier rows, so the order of those rows matters. Several checks
 * depend on permissions, links or a FIFO and assume a POSIX system.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "support/kept_aside.hpp"
#include "support/temp_home.hpp"

using namespace zarvo;

namespace {
// Takes the value without testing the result first, so pass only files that should be readable at
// that point in the test.
std::string slurp(const fs::path& p) { return *read_file(p); }
unsigned mode_of(const fs::path& p) {
  // Starts out zeroed, so a path that stat cannot reach reads as mode 0 and fails a comparison
  // with a real mode.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type bits but keeps setuid, setgid and sticky. A regular file with st_mode
  // 0100600 comes back as 0600.
  return st.st_mode & 07777;
}
}  // namespace

TEST(AtomicWrite, ReplacesContentSetsExactModeAndLeavesNoTemporaries) {
  test::TempHome home;
  auto file = home.root() / "a" / "b" / "state.json";
  // Nothing here creates a/b beforehand, so this write also has to make the missing parent
  // folders.
  ASSERT_TRUE(write_file_atomic(file, "one", 0644));
  // The second mode is narrower than the first, which shows that the mode asked for wins over the
  // one the old file had.
  ASSERT_TRUE(write_file_atomic(file, "two", 0600));
  EXPECT_EQ(slurp(file), "two");
  EXPECT_EQ(mode_of(file), 0600u);
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  // A temporary file left beside state.json would raise the count to 2.
  EXPECT_EQ(entries, 1u);
}

TEST(AtomicWrite, FailureLeavesTheOldFileIntact) {
  test::TempHome home;
  auto dir = home.root() / "ro";
  fs::create_directories(dir);
  auto file = dir / "keep.txt";
  ASSERT_TRUE(write_file_atomic(file, "precious"));
  // Without write permission on the folder an ordinary user can still read keep.txt but cannot
  // create or rename entries beside it, so replacing the file has to fail.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {  // root ignores the folder's mode
    auto r = write_file_atomic(file, "new");
    EXPECT_FALSE(r);
  }
  // Write access must come back, or an ordinary user could not delete what is in this folder
  // afterwards.
  fs::permissions(dir, fs::perms::owner_all);
  EXPECT_EQ(slurp(file), "precious");
}

TEST(AtomicWrite, ConcurrentWritersNeverMixContent) {
  test::TempHome home;
  auto file = home.root() / "race.txt";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Thread 0 writes only 'a' and thread 7 only 'h', all at the same length, so a file pieced
      // together from two writers shows a second letter or a wrong size.
      std::string body(100000, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_file_atomic(file, body));
    });
  // The content is read only after every writer has finished, so it must be the complete body of
  // whichever write landed last.
  for (auto& th : threads) th.join();
  std::string got = slurp(file);
  // Has to be an ASSERT: the next check reads got[0], which needs a file with content.
  ASSERT_EQ(got.size(), 100000u);
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos);
}

TEST(KeepAsideBad, MovesTheFileToDotBad) {
  test::TempHome home;
  auto file = home.root() / "settings.json";
  ASSERT_TRUE(write_file_atomic(file, "{broken"));
  auto kept = keep_aside_bad(file);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, home.root() / "settings.json.bad");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(slurp(home.root() / "settings.json.bad"), "{broken");
}

// Each broken file is kept under the next free name, never over an earlier one
// (the user's first broken file may be the one worth repairing).
TEST(KeepAsideBad, EveryLaterFileGetsTheNextFreeName) {
  test::TempHome home;
  const auto file = home.root() / "accounts.json";
  // A name already taken by something else (a folder) is skipped, not replaced.
  fs::create_directories(test::kept_aside_name(file, 3) / "theirs");
  struct Case {
    std::string text;
    int kept_as;
  };
  // The rows must run in this order, since each one takes the lowest name still free. The folder
  // made above holds number 3, so the third file goes to 4 and the fourth to 5.
  const Case cases[] = {{"{first", 1}, {"{second", 2}, {"{third", 4}, {"[fourth", 5}};
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file_atomic(file, c.text));
    auto kept = keep_aside_bad(file);
    ASSERT_TRUE(kept) << c.text << ": " << kept.error().render();
    EXPECT_EQ(*kept, test::kept_aside_name(file, c.kept_as)) << c.text;
    EXPECT_FALSE(fs::exists(file));
  }
  // Reads the kept files only after all the moves, so a later move that overwrote an earlier file
  // would be noticed.
  for (const auto& c : cases) EXPECT_EQ(slurp(test::kept_aside_name(file, c.kept_as)), c.text);
  EXPECT_TRUE(fs::is_directory(test::kept_aside_name(file, 3) / "theirs"));

  // With every name taken the file stays where it is, and the caller hears why.
  test::TempHome full;
  const auto other = full.root() / "settings.json";
  test::block_keeping_aside(other);
  ASSERT_TRUE(write_file_atomic(other, "{last"));
  auto refused = keep_aside_bad(other);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().render().find("100"), std::string::npos) << refused.error().render();
  // The refused file must still be at its own path with its text unchanged, so a refusal loses
  // nothing.
  EXPECT_EQ(slurp(other), "{last");
}

TEST(PathChecks, SingleComponentAndJoinUnder) {
  // The two answers differ on purpose. a/b is not a single component but stays below the root, and
  // a/../b only climbs back to the root before going down to b, while a/../../b ends one level
  // above it. The last row passes its length because a plain literal would end at the NUL.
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
      // rfind with position 0 can match only at the start, so this is a prefix test. The trailing
      // slash in the prefix keeps a sibling such as /root/xy from passing.
      EXPECT_EQ(j->string().rfind("/root/x/", 0), 0u) << j->string();
    }
  }
}

TEST(Utf8, LossyReplacesOnlyInvalidSequences) {
  // EF BF BD is the UTF-8 form of the replacement character U+FFFD. A lone lead byte at the end of
  // the text gives one replacement, and the encoded surrogate gives three, one for each of its
  // bytes.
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

TEST(CopyDirRecursive, MergesKeepsModesAndStopsAtFailures) {
  test::TempHome home;
  auto src = home.root() / "src";
  fs::create_directories(src / "sub" / "deep");
  ASSERT_TRUE(write_file_atomic(src / "a.txt", "A"));
  ASSERT_TRUE(write_file_atomic(src / "run.sh", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(write_file_atomic(src / "sub" / "deep" / "b.txt", "B"));
  auto dst = home.root() / "x" / "y" / "dst";
  fs::create_directories(dst);
  ASSERT_TRUE(write_file_atomic(dst / "a.txt", "old"));
  // Has no counterpart in src, so it survives only if the copy merges into the folder and does not
  // clear it first.
  ASSERT_TRUE(write_file_atomic(dst / "only-here.txt", "keep"));

  ASSERT_TRUE(copy_dir_recursive(src, dst));
  EXPECT_EQ(slurp(dst / "a.txt"), "A");
  EXPECT_EQ(slurp(dst / "only-here.txt"), "keep");
  EXPECT_EQ(slurp(dst / "sub" / "deep" / "b.txt"), "B");
  EXPECT_EQ(mode_of(dst / "run.sh"), 0755u);

  // Neither p nor q exists yet. Even with nothing to copy, the call has to create both levels.
  auto empty_dst = home.root() / "p" / "q";
  fs::create_directories(home.root() / "empty");
  EXPECT_TRUE(copy_dir_recursive(home.root() / "empty", empty_dst));
  EXPECT_TRUE(fs::is_directory(empty_dst));

  auto made = home.root() / "made";
  EXPECT_FALSE(copy_dir_recursive(home.root() / "missing", made));
  // The destination folder is there although the source was missing, so a failed
  // copy_dir_recursive can leave something behind. copy_tree_whole is the one tested to leave no
  // partial copy.
  EXPECT_TRUE(fs::is_directory(made));

  // A file where the copy needs a folder stops it with the failing path named.
  auto blocked = home.root() / "blocked";
  fs::create_directories(blocked);
  ASSERT_TRUE(write_file_atomic(blocked / "sub", "a file"));
  auto r = copy_dir_recursive(src, blocked);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().render().find("sub"), std::string::npos) << r.error().render();
}

// Files and folders removed while the copy runs (after the folder was
// listed) are no longer there to copy, not a failure of the copy.
TEST(CopyDirRecursive, EntriesRemovedMeanwhileAreLeftOut) {
  test::TempHome home;
  auto src = home.root() / "src";
  fs::create_directories(src / "gone-dir" / "inner");
  for (const char* f : {"a.txt", "b.txt", "c.txt", "d.txt"}) ASSERT_TRUE(write_file_atomic(src / f, f));
  ASSERT_TRUE(write_file_atomic(src / "gone-dir" / "inner" / "x.txt", "x"));
  fs::path first;
  CopyControl control;
  // The order of a folder listing is not fixed, so the callback records whichever file was copied
  // first and removes the other entries of src while the copy is still running. Later calls return
  // at once.
  control.copied = [&](const fs::path& from, const std::stop_token&) {
    if (!first.empty()) return;
    first = from;
    // If the first file is gone-dir/inner/x.txt, no direct entry of src equals it, so everything
    // goes, including the folder the copy is working in.
    for (const auto& e : fs::directory_iterator(src))
      if (e.path() != from) fs::remove_all(e.path());
  };
  auto dst = home.root() / "dst";
  fs::create_directories(dst);
  Status copied = copy_dir_recursive(src, dst, control);
  ASSERT_TRUE(copied) << copied.error().render();
  // An empty path would mean the callback never ran, and then the checks below would prove nothing
  // about removal.
  ASSERT_FALSE(first.empty());
  // Only the file copied before the removal.
  const fs::path rel = fs::relative(first, src);
  EXPECT_TRUE(fs::exists(dst / rel)) << rel;
  for (const auto& e : fs::recursive_directory_iterator(dst)) {
    // Folders are let through, because gone-dir may have been created in dst before its contents
    // disappeared. Only a second file would be wrong.
    if (!e.is_directory()) { EXPECT_EQ(fs::relative(e.path(), dst), rel); }
  }
}

TEST(CopyDirRecursive, NeverFollowsLinksOutOfTheTreeNorInLoops) {
  test::TempHome home;
  auto outside = home.root() / "outside";
  fs::create_directories(outside / "secret-dir");
  ASSERT_TRUE(write_file_atomic(outside / "secret.txt", "secret"));
  ASSERT_TRUE(write_file_atomic(outside / "secret-dir" / "s.txt", "secret"));

  auto src = home.root() / "src";
  fs::create_directories(src / "sub");
  ASSERT_TRUE(write_file_atomic(src / "a.txt", "A"));
  ASSERT_TRUE(write_file_atomic(src / "sub" / "b.txt", "B"));
  fs::create_symlink(outside / "secret.txt", src / "out-file");
  fs::create_symlink(outside / "secret-dir", src / "sub" / "out-dir");
  // A relative link is resolved from the folder that holds it, so from src/sub this leads to the
  // same outside folder as the absolute links.
  fs::create_symlink("../../outside", src / "sub" / "relative-out");
  fs::create_symlink("..", src / "sub" / "up");            // a loop back to the root
  fs::create_symlink("loop-b", src / "loop-a");            // a loop of two links
  fs::create_symlink("loop-a", src / "loop-b");
  fs::create_symlink("a.txt", src / "inside-link");       // even a link that stays inside
  fs::create_symlink("missing", src / "dangling");
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);  // never opened: it would block

  // The destination already holds a link out; the copy must not write through it.
  auto dst = home.root() / "dst";
  auto victim = home.root() / "victim";
  fs::create_directories(dst);
  fs::create_directories(victim);
  fs::create_symlink(victim, dst / "sub");

  auto r = copy_dir_recursive(src, dst);
  EXPECT_FALSE(r);  // dst/sub is a link where a folder belongs
  // b.txt would have landed here if the copy had gone through dst/sub.
  EXPECT_TRUE(fs::is_empty(victim));
  // Deletes the link itself and not victim, which frees the name for a real folder in the next
  // copy.
  fs::remove(dst / "sub");

  ASSERT_TRUE(copy_dir_recursive(src, dst));
  EXPECT_EQ(slurp(dst / "a.txt"), "A");
  EXPECT_EQ(slurp(dst / "sub" / "b.txt"), "B");
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(dst); it != fs::recursive_directory_iterator(); ++it)
    found.push_back(fs::relative(it->path(), dst).string());
  std::sort(found.begin(), found.end());
  // The eight links and the pipe are skipped without making the copy fail, so only the two regular
  // files and their folder arrive.
  EXPECT_EQ(found, (std::vector<std::string>{"a.txt", "sub", "sub/b.txt"}));
  EXPECT_TRUE(fs::is_empty(victim));
}

// Every entry below root, relative, sorted (links as themselves).
static std::vector<std::string> tree_of(const fs::path& root) {
  std::vector<std::string> found;
  // With an error code the walk ends quietly where it would otherwise throw. An absent root
  // therefore gives an empty list, the same as an empty folder.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    found.push_back(fs::relative(it->path(), root).string());
  // Iteration order is unspecified, and the callers compare the result with lists written in
  // sorted order.
  std::sort(found.begin(), found.end());
  return found;
}

// A whole copy appears at once or not at all: stopped after any file, failing,
// or aimed at a folder that has content, it leaves the target as it was and
// no staging folder behind.
TEST(CopyTreeWhole, AppearsWholeOrLeavesNothing) {
  test::TempHome home;
  auto src = home.root() / "src";
  fs::create_directories(src / "sub" / "deep");
  ASSERT_TRUE(write_file_atomic(src / "a.txt", "A"));
  ASSERT_TRUE(write_file_atomic(src / "run.sh", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(write_file_atomic(src / "sub" / "b.txt", "B"));
  ASSERT_TRUE(write_file_atomic(src / "sub" / "deep" / "c.txt", "C"));
  const std::vector<std::string> whole = {"a.txt", "run.sh", "sub", "sub/b.txt", "sub/deep", "sub/deep/c.txt"};
  auto parent = home.root() / "copies";
  fs::create_directories(parent);

  // Into an absent target and into a reserved empty folder.
  ASSERT_TRUE(copy_tree_whole(src, parent / "new"));
  EXPECT_EQ(tree_of(parent / "new"), whole);
  EXPECT_EQ(mode_of(parent / "new" / "run.sh"), 0755u);
  // An existing folder is accepted as the target as long as it is empty, so a caller can claim a
  // name before copying.
  fs::create_directories(parent / "reserved");
  ASSERT_TRUE(copy_tree_whole(src, parent / "reserved"));
  EXPECT_EQ(tree_of(parent / "reserved"), whole);
  // Lists the parent as well, where a staging folder left next to the targets would show up as an
  // extra entry.
  EXPECT_EQ(tree_of(parent), (std::vector<std::string>{"new", "new/a.txt", "new/run.sh", "new/sub", "new/sub/b.txt",
                                                       "new/sub/deep", "new/sub/deep/c.txt", "reserved",
                                                       "reserved/a.txt", "reserved/run.sh", "reserved/sub",
                                                       "reserved/sub/b.txt", "reserved/sub/deep",
                                                       "reserved/sub/deep/c.txt"}));

  struct Case {
    std::string name;
    size_t stop_after;  // files copied when stop is asked for; 0: never
    bool target_has_content;
    bool source_missing;
  };
  // src holds four files, so the row with 4 asks for the stop when everything is copied but the
  // call has not returned. That still has to end as canceled with an empty target.
  const Case cases[] = {
      {"stopped before any file", 100, false, false},  // asked before the call
      {"stopped after the first file", 1, false, false},
      {"stopped after the last file", 4, false, false},
      {"target holds something", 0, true, false},
      {"source missing", 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = parent / "t";
    // Clears what the previous row left, so mine.txt from one case cannot influence the next.
    fs::remove_all(target);
    fs::create_directories(target);
    if (c.target_has_content) {
      ASSERT_TRUE(write_file_atomic(target / "mine.txt", "mine"));
    }
    std::stop_source stop;
    // With only four files the counter can never reach 100, so this value is free to mark a stop
    // requested before the call.
    if (c.stop_after == 100) stop.request_stop();
    size_t copied = 0;
    CopyControl control{stop.get_token(), [&](const fs::path&, const std::stop_token&) {
                          // The count is raised before the comparison and so starts at 1, which
                          // means a stop_after of 0 never matches and never stops the copy.
                          if (++copied == c.stop_after) stop.request_stop();
                        }};
    auto r = copy_tree_whole(c.source_missing ? home.root() / "missing" : src, target, control);
    ASSERT_FALSE(r);
    // A requested stop must be marked as canceled, and the two genuine failures must not be, so
    // that a caller can tell them apart.
    EXPECT_EQ(r.error().canceled, c.stop_after != 0) << r.error().render();
    EXPECT_EQ(tree_of(target), c.target_has_content ? std::vector<std::string>{"mine.txt"} : std::vector<std::string>{});
    std::vector<std::string> left = tree_of(parent);
    // The paths are relative to parent, so a leading dot picks out hidden entries directly inside
    // it. Anything deeper has its folder's name in front.
    EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& n) { return n.starts_with("."); }), 0)
        << "a staging folder stayed";
    if (c.stop_after == 1) {
      EXPECT_EQ(copied, 1u) << "the copy went on after the stop";
    }
  }
}

// Removal never follows a link out, opens folders left without access, and a
// stop ends it between entries with what is left still there.
TEST(RemoveTree, RemovesWithoutFollowingLinksAndStopsBetweenEntries) {
  test::TempHome home;
  auto outside = home.root() / "outside";
  fs::create_directories(outside);
  ASSERT_TRUE(write_file_atomic(outside / "keep.txt", "keep"));
  // The modes are changed last and from the inside out, because once locked is 0000 an ordinary
  // user can no longer reach inner. Mode 0500 leaves inner readable but forbids deleting z.txt
  // from it, so the removal has to open up both folders.
  auto make_tree = [&](const fs::path& root) {
    fs::create_directories(root / "locked" / "inner");
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(write_file_atomic(root / fmt::format("f{}.txt", i), "x"));
    ASSERT_TRUE(write_file_atomic(root / "locked" / "inner" / "z.txt", "z"));
    fs::create_symlink(outside, root / "out-dir");
    fs::create_symlink(outside / "keep.txt", root / "out-file");
    ::chmod((root / "locked" / "inner").c_str(), 0500);
    ::chmod((root / "locked").c_str(), 0000);
  };
  auto tree = home.root() / "tree";
  make_tree(tree);
  ASSERT_TRUE(remove_tree(tree));
  // symlink_status looks at the path itself, so this demands that nothing at all is left there,
  // not even a dangling link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(tree_of(outside), std::vector<std::string>{"keep.txt"});
  EXPECT_TRUE(remove_tree(tree)) << "a missing path is no failure";

  make_tree(tree);
  std::stop_source stop;
  stop.request_stop();
  auto r = remove_tree(tree, stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().canceled);
  // The stop was requested before the call, so not even the first entry may be gone.
  EXPECT_TRUE(fs::exists(tree / "f0.txt"));
  // A call without a stop token finishes the job, which shows that an interrupted removal leaves a
  // tree that can still be removed.
  ASSERT_TRUE(remove_tree(tree));
  EXPECT_EQ(tree_of(outside), std::vector<std::string>{"keep.txt"});

  // A link given as the path is removed, not followed.
  fs::create_symlink(outside, home.root() / "link");
  ASSERT_TRUE(remove_tree(home.root() / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.root() / "link")));
  EXPECT_EQ(tree_of(outside), std::vector<std::string>{"keep.txt"});
}

TEST(PathChecks, EveryHelperRefusesANulByteFirst) {
  test::TempHome home;
  const std::string nul("a\0b", 3);
  // Cut at the NUL, each path would name an existing, usable file or folder.
  ASSERT_TRUE(write_file_atomic(home.root() / "a", "cut here"));
  fs::create_directories(home.root() / "d");
  struct Case {
    std::string name;
    // Each lambda negates its helper's answer, so helpers with different return types fit into one
    // table and true means refused.
    std::function<bool()> refused;
  } cases[] = {
      {"write_file_atomic", [&] { return !write_file_atomic(home.root() / nul, "x"); }},
      {"read_file", [&] { return !read_file(home.root() / nul); }},
      {"keep_aside_bad", [&] { return !keep_aside_bad(home.root() / nul); }},
      {"copy_dir_recursive from", [&] { return !copy_dir_recursive(home.root() / ("d" + nul), home.root() / "c1"); }},
      {"copy_dir_recursive to", [&] { return !copy_dir_recursive(home.root() / "d", home.root() / ("d" + nul)); }},
      {"exists_quiet", [&] { return !exists_quiet(home.root() / nul); }},
      {"join_under relative", [&] { return !join_under(home.root(), nul); }},
      {"join_under root", [&] { return !join_under(home.root() / nul, "x"); }},
      {"is_single_component", [&] { return !is_single_component(nul); }},
      {"write_json_file", [&] { return !write_json_file(home.root() / nul, Json()); }},
      {"read_json_file", [&] { return !read_json_file(home.root() / nul); }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.refused()) << c.name;
  // A helper that acted on the cut path would have overwritten this file with x or moved it aside.
  EXPECT_EQ(slurp(home.root() / "a"), "cut here");
  EXPECT_TRUE(fs::exists(home.root() / "a"));
  // The source path has to be refused before the destination is created, unlike a source that is
  // merely missing, where the destination folder does appear.
  EXPECT_FALSE(fs::exists(home.root() / "c1"));
  auto err = write_file_atomic(home.root() / nul, "x");
  EXPECT_NE(err.error().render().find("NUL"), std::string::npos) << err.error().render();
}

TEST(ReadFile, SizeLimit) {
  test::TempHome home;
  auto file = home.root() / "f";
  ASSERT_TRUE(write_file_atomic(file, std::string(100, 'x')));
  // The limit is inclusive: 100 bytes pass with a limit of 100 and fail with 99.
  EXPECT_TRUE(read_file(file, 100));
  auto r = read_file(file, 99);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sys, std::error_code(EFBIG, std::generic_category()));
  // /proc files say size 0 and are still bounded while reading.
  auto proc = read_file("/proc/self/status", 10);
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().sys, std::error_code(EFBIG, std::generic_category()));
  // The same file is readable without an explicit limit, so the failure above came from the limit
  // of 10 and not from the kind of file.
  EXPECT_TRUE(read_file("/proc/self/status"));
}

TEST(RenameNoReplace, NeverReplacesAFileAFolderOrALink) {
  test::TempHome home;
  const fs::path d = home.root() / "r";
  fs::create_directories(d / "folder");
  // Writes with a plain stream, so the setup does not depend on the helpers under test. The
  // temporary stream closes at the end of the statement, before any rename runs.
  auto put = [](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
  put(d / "a", "a");
  put(d / "taken", "mine");
  // The link's target does not exist, so a check that follows links would take the name for free.
  // The rename must still see it as taken.
  fs::create_symlink(d / "nowhere", d / "dangling");
  struct Case {
    const char* from;
    const char* to;
    int err;
  };
  // The rows form one sequence. The first turns a into b, the next three try to move that b onto
  // taken names, and folder becomes moved before it is tried against taken.
  for (const Case& c : {Case{"a", "b", 0}, Case{"b", "taken", EEXIST}, Case{"b", "dangling", EEXIST},
                        Case{"b", "folder", EEXIST}, Case{"folder", "moved", 0}, Case{"moved", "taken", EEXIST},
                        Case{"missing", "c", ENOENT}}) {
    // The result is an errno value, with 0 for success, and not a Result.
    EXPECT_EQ(rename_noreplace(d / c.from, d / c.to), c.err) << c.from << " -> " << c.to;
  }
  // After three refused renames the source still has its name and its text.
  EXPECT_EQ(slurp(d / "b"), "a");
  EXPECT_EQ(slurp(d / "taken"), "mine");
  EXPECT_TRUE(fs::is_symlink(d / "dangling"));
  EXPECT_TRUE(fs::is_directory(d / "moved"));
  // Cut at the NUL the target would be c, which is free, so without the check the rename would
  // succeed under the wrong name.
  EXPECT_EQ(rename_noreplace(d / "b", fs::path(std::string("c\0d", 3))), EINVAL);
}
