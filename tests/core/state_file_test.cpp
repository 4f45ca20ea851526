/*
 * Checks a store that keeps one typed value in a JSON file: it loads when constructed, hands out
 * snapshots, and changes through update() or store(), which write the file before the new value
 * becomes visible. A small struct with two JSON conversion functions serves as the value. The
 * tests go from a missing file through failed writes and unusable files, which are either moved to
 * a ".bad" name or left in place with saving refused, to several threads updating at once. Files
 * live in a temporary home made afresh for each test or table row, so no state or log carries
 * over.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "core/fs.hpp"
#include "core/state_file.hpp"
#include "support/kept_aside.hpp"
#include "support/temp_home.hpp"

using namespace zarvo;

namespace counter {

// The conversion functions stand in the struct's own namespace, so argument-dependent lookup can
// find them from a template defined in another namespace.
struct Counter {
  int64_t a = 0;
  int64_t b = 0;
  std::string note;
};

Json to_state_json(const Counter& c) { return Json{{"a", c.a}, {"b", c.b}, {"note", c.note}}; }

// "a" is required and is checked before out is touched; "b" and "note" fall back to 0 and an empty
// string. So {"b": 1} is valid JSON that this decoder still refuses, which the table below relies
// on.
Status from_state_json(const Json& j, Counter& out) {
  if (!j.is_object() || !j.contains("a") || !j["a"].is_number_integer()) return Error("expected a counter");
  out.a = j["a"].get<int64_t>();
  out.b = j.value("b", int64_t{0});
  out.note = j.value("note", std::string());
  return {};
}

}  // namespace counter

using counter::Counter;
using Store = StateFile<Counter>;

namespace {
// The mask 07777 drops the file type and keeps the permission and special bits, so a regular file
// made with 0600 compares equal to 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}
std::string log_text(const test::TempHome& home) {
  return read_file(home.product_config() / "launcher.log").value_or("");
}
}  // namespace

TEST(StateFile, MissingFileGivesAFreshValueAndUpdatesWriteThenSwap) {
  test::TempHome home;
  auto path = home.root() / "state" / "counter.json";
  Store store(path, {.mode = 0600});
  EXPECT_FALSE(store.load_problem());
  EXPECT_FALSE(fs::exists(path));
  // Taken before the first write as a baseline: this snapshot must stay at 0 while the generation
  // has to grow.
  auto before = store.snapshot();
  const uint64_t gen = store.generation();
  EXPECT_EQ(before->a, 0);

  ASSERT_TRUE(store.update([](Counter& c) { c.a = 5; c.note = "ž"; }));
  EXPECT_EQ(store.snapshot()->a, 5);
  EXPECT_EQ(before->a, 0);  // a snapshot once taken never changes
  EXPECT_GT(store.generation(), gen);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(Json::parse(*read_file(path))["note"], "ž");

  // A change that fails writes nothing and keeps the value.
  auto refused = store.update([](Counter& c) -> Status {
    // The value is changed before the error is returned, so the check for 5 below shows that a
    // half-made change never gets published.
    c.a = 99;
    return Error("not now");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "not now");
  EXPECT_EQ(store.snapshot()->a, 5);

  ASSERT_TRUE(store.store(Counter{7, 8, "whole"}));
  // A second store on the same path has to read the file, which proves that store() wrote the
  // value and did not merely swap it in memory.
  Store again(path);
  EXPECT_FALSE(again.load_problem());
  EXPECT_EQ(again.snapshot()->a, 7);
  EXPECT_EQ(again.snapshot()->note, "whole");
}

TEST(StateFile, FailedWriteKeepsTheSnapshot) {
  test::TempHome home;
  // A regular file stands where the parent folder should be. The state file can then neither exist
  // nor be created, not even by root, so loading finds nothing while writing fails.
  ASSERT_TRUE(write_file_atomic(home.root() / "not-a-folder", "x"));
  Store store(home.root() / "not-a-folder" / "counter.json");
  EXPECT_FALSE(store.load_problem());  // nothing there to lose
  const uint64_t gen = store.generation();
  auto r = store.update([](Counter& c) { c.a = 1; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "Not a directory");
  EXPECT_EQ(store.snapshot()->a, 0);
  // An unchanged generation matters as much as the value: a reader comparing generations would
  // otherwise take the failed write for a change.
  EXPECT_EQ(store.generation(), gen);
}

TEST(StateFile, UnusableFilesAreKeptAsideOrNeverOverwritten) {
  using Kind = StateLoadProblem::Kind;
  // One row puts something unusable at the path and says how it must be classified. kept_aside
  // also picks the second half of the check: saving works again after a move, or stays refused.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // puts something at the path
    Kind kind;
    bool kept_aside;
    bool root_cannot_run = false;  // root reads any file whatever its mode
  };
  auto text = [](std::string body) {
    return [body](const fs::path& p) { ASSERT_TRUE(write_file_atomic(p, body)); };
  };
  // A plain blocking open of a pipe for reading waits for a writer, and none comes here, so a
  // loader that opened it that way would hang the test.
  auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  // Every name it could be kept under is taken: it cannot be moved, for anyone.
  auto blocked = [](std::function<void(const fs::path&)> make) {
    return [make](const fs::path& p) {
      make(p);
      test::block_keeping_aside(p);
    };
  };
  Case cases[] = {
      {"not JSON", text("{\"a\": 1"), Kind::Undecodable, true},
      {"trailing text", text("{\"a\": 1} x"), Kind::Undecodable, true},
      {"invalid UTF-8", text("{\"a\": 1, \"note\": \"\xff\"}"), Kind::Undecodable, true},
      {"decoder refuses", text("{\"b\": 1}"), Kind::Undecodable, true},
      {"too deep", text(std::string(20, '[') + std::string(20, ']')), Kind::Undecodable, true},
      {"too big", text("{\"a\": 1, \"note\": \"" + std::string(100, 'x') + "\"}"), Kind::TooBig, true},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, Kind::Unreadable, true},
      {"a pipe", fifo, Kind::Unreadable, true},
      {"no permission",
       [](const fs::path& p) {
         // The content is valid, so only the missing permission can make this load fail.
         ASSERT_TRUE(write_file_atomic(p, "{\"a\": 3}"));
         fs::permissions(p, fs::perms::none);
       },
       Kind::Unreadable, true, true},
      {"too big, cannot move", blocked(text("{\"a\": 1, \"note\": \"" + std::string(100, 'x') + "\"}")),
       Kind::TooBig, false},
      {"a pipe, cannot move", blocked(fifo), Kind::Unreadable, false},
      {"not JSON, cannot move", blocked(text("{oops")), Kind::Undecodable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_cannot_run && ::geteuid() == 0) continue;
    test::TempHome home;
    auto path = home.root() / "counter.json";
    c.make(path);
    fs::path bad = path;
    bad += ".bad";
    // Looked up before the store is built, because loading may itself create the ".bad" entry.
    const bool had_bad_folder = fs::is_directory(bad);
    // Stays empty for the folder, the pipes and the file without permission; the comparisons of
    // content below are then skipped.
    const std::string original = fs::is_regular_file(path) ? read_file(path).value_or("") : "";

    // The limits tell the rows apart: 20 nested arrays take 40 bytes, which fits in 64 but exceeds
    // depth 8, while the long note makes a file of 120 bytes and fails on size.
    Store store(path, {.max_bytes = 64, .json = {.max_depth = 8}, .english = [] { return true; }});
    ASSERT_TRUE(store.load_problem());
    const StateLoadProblem& p = *store.load_problem();
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.kept_aside, c.kept_aside);
    // Once the old file has been moved, the path is free for a new one. If it could not be moved,
    // saving would destroy the only copy, so it is refused.
    EXPECT_EQ(p.saves_refused(), !c.kept_aside);
    EXPECT_FALSE(p.cause.empty());
    EXPECT_EQ(store.snapshot()->a, 0);  // the fresh value
    EXPECT_NE(log_text(home).find("WARN  zarvo_client_lib] counter.json could not be read"), std::string::npos)
        << log_text(home);

    auto saved = store.update([](Counter& x) { x.a = 42; });
    if (c.kept_aside) {
      EXPECT_TRUE(saved);
      EXPECT_FALSE(had_bad_folder);
      // exists() follows links and reports a dangling one as missing, hence the separate test for
      // a link.
      ASSERT_TRUE(fs::exists(bad) || fs::is_symlink(bad));
      if (!original.empty()) {
        fs::permissions(bad, fs::perms::owner_all);
        EXPECT_EQ(read_file(bad).value_or(""), original);
      }
      EXPECT_EQ(Json::parse(*read_file(path))["a"], 42);
      EXPECT_NE(p.user_text(true).find(".bad"), std::string::npos);
    } else {
      ASSERT_FALSE(saved);
      EXPECT_NE(saved.error().render().find("was not saved"), std::string::npos) << saved.error().render();
      // Replacing the whole value must be refused just like update(); it is no way round the
      // protection.
      EXPECT_FALSE(store.store(Counter{1, 1, ""}));
      EXPECT_EQ(store.snapshot()->a, 0);
      // What was there is untouched, and no temporary is left beside it.
      if (!original.empty()) {
        EXPECT_EQ(read_file(path).value_or(""), original);
      }
      EXPECT_FALSE(fs::is_regular_file(path) && original.empty());
      // The entries that block the move have names starting with "counter.json.bad" and are left
      // out of the count. A temporary file from the refused save would make it 3.
      size_t entries = 0;
      for (auto& e : fs::directory_iterator(home.root()))
        if (!e.path().filename().string().starts_with("counter.json.bad")) ++entries;
      EXPECT_EQ(entries, 2u);  // home, the file
      EXPECT_NE(p.user_text(true).find("will not be saved"), std::string::npos);
      EXPECT_NE(p.user_text(false).find("neuloží"), std::string::npos);
    }
  }
}

TEST(StateFile, RefusedSaveSpeaksTheOwnersLanguage) {
  for (bool english : {false, true}) {
    test::TempHome home;
    auto path = home.root() / "counter.json";
    fs::create_directories(path / "x");
    test::block_keeping_aside(path);
    Store store(path, {.english = [english] { return english; }});
    auto r = store.update([](Counter& c) { c.a = 1; });
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().render().find(english ? "was not saved" : "nebyl uložen"), std::string::npos)
        << r.error().render();
    EXPECT_TRUE(fs::is_directory(path / "x"));
  }
}

// Threads 1 and 3 raise a, threads 0 and 2 raise b, so both must end at 2 * 25 = 50. An update
// based on an outdated value would drop another thread's step and leave a smaller sum.
TEST(StateFile, ConcurrentUpdatersNeverLoseEachOthersChange) {
  test::TempHome home;
  auto path = home.root() / "counter.json";
  Store store(path);
  constexpr int kPerThread = 25;  // each update is a synced write
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto r = store.update([t](Counter& c) {
          if (t % 2) ++c.a;
          else ++c.b;
        });
        ASSERT_TRUE(r);
      }
    });
  // Readers meanwhile always see a whole value that is on disk or older.
  std::thread reader([&] {
    // Each update adds one to either a or b, so their sum within one snapshot may never fall from
    // one read to the next.
    int64_t last = 0;
    for (int i = 0; i < 500; ++i) {
      auto s = store.snapshot();
      EXPECT_GE(s->a + s->b, last);
      last = s->a + s->b;
    }
  });
  for (auto& th : threads) th.join();
  reader.join();
  EXPECT_EQ(store.snapshot()->a, 2 * kPerThread);
  EXPECT_EQ(store.snapshot()->b, 2 * kPerThread);
  Store reread(path);
  EXPECT_EQ(reread.snapshot()->a, 2 * kPerThread);
  EXPECT_EQ(reread.snapshot()->b, 2 * kPerThread);
}
