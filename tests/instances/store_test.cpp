/*
 * Tests InstanceStore on real folders, where each instance is a folder named by its id that holds
 * instance.json and the game folder. A test plants a record on disk directly or goes through the
 * store, then compares what the store returns with what the files hold. Besides ordinary use, the
 * tests cover threads competing for one name or one record, a writer killed while it works, copies
 * and removals stopped part way, and full or read-only file systems. Those last ones mount a tmpfs
 * and are skipped where that isn't possible.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/leftovers.hpp"
#include "instances/instance.hpp"
#include "support/fixtures/env.hpp"

using namespace zarvo;
using namespace zarvo::instances;
using nlohmann::json;

namespace {

class InstanceStoreTest : public ::testing::Test {
 protected:
  fixtures::GameFilesEnv env;
  // The store gets a function rather than a path. env is declared first, so it is built before the
  // store and destroyed after it.
  InstanceStore store{[] { return zarvo::test::settings().data_dir(); }};

  // Goes around the store, so a test can plant text that the store itself wouldn't write.
  void write_record(const std::string& id, const std::string& text) {
    ASSERT_TRUE(write_file_atomic(store.instance_dir(id) / "instance.json", text));
  }
  // An unreadable file gives an empty string, which then fails the caller's comparison.
  std::string record_text(const std::string& id) {
    auto t = read_file(store.instance_dir(id) / "instance.json");
    return t ? *t : std::string();
  }
};

Instance named(std::string name) {
  Instance i;
  i.name = std::move(name);
  return i;
}

}  // namespace

TEST_F(InstanceStoreTest, CreateMakesTheFoldersAndNextFreeIds) {
  EXPECT_TRUE(store.list().empty());  // no instances folder at all
  auto a = store.create(named("Survival"));
  ASSERT_TRUE(a) << a.error().render();
  EXPECT_EQ(a->id, "survival");
  EXPECT_EQ(a->loader, "vanilla");
  // A default record has created at 0, so a positive value shows that create() set the time.
  EXPECT_GT(a->created, 0);
  for (const char* sub : {"mods", "resourcepacks", "shaderpacks", "saves", "config", "screenshots"})
    EXPECT_TRUE(fs::is_directory(store.game_dir("survival") / sub)) << sub;
  // SURVIVAL lower-cases to the same base id, which is taken, so numbering starts at 2.
  EXPECT_EQ(store.create(named("SURVIVAL"))->id, "survival-2");
  fs::remove_all(store.instance_dir("survival"));
  // Only survival-2 is there: the plain id is free again.
  EXPECT_EQ(store.create(named("Survival"))->id, "survival");
  // Both survival and survival-2 exist at this point, so 3 is the first free number.
  EXPECT_EQ(store.create(named("Survival"))->id, "survival-3");
  // A file in the way counts as taken, too.
  ASSERT_TRUE(write_file_atomic(store.instances_root() / "x", "file"));
  EXPECT_EQ(store.create(named("x"))->id, "x-2");
}

TEST_F(InstanceStoreTest, ConcurrentCreationsOfOneNameGetDistinctIds) {
  constexpr int kThreads = 16;
  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed.
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      auto r = store.create(named("Same Name"));
      // A failure is kept as text. Two alike would merge in the set, and even a single one makes
      // the list below too short.
      ids[t] = r ? r->id : "error: " + r.error().render();
    });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(store.list().size(), static_cast<size_t>(kThreads));
}

TEST_F(InstanceStoreTest, ConcurrentPatchesLoseNoUpdate) {
  ASSERT_TRUE(store.create(named("P")));
  // Reading, changing and writing a record must act as one step: if two threads read the same
  // playtimeSecs, one increment is lost and the total ends below 8 * 25 = 200.
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int k = 0; k < kEach; ++k)
        ASSERT_TRUE(store.patch("p", [](Instance& i) {
          i.playtimeSecs += 1;
          return Status{};
        }));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(store.load("p")->playtimeSecs, static_cast<uint64_t>(kThreads * kEach));
}

TEST_F(InstanceStoreTest, PatchThatFailsWritesNothing) {
  ASSERT_TRUE(store.create(named("P")));
  const std::string before = record_text("p");
  auto r = store.patch("p", [](Instance& i) {
    // The change is made before the refusal, so the test shows that a half-made change is dropped
    // and not just that the error is passed on.
    i.name = "changed";
    return Status(Error("no"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "no");
  EXPECT_EQ(record_text("p"), before);
  // The record's id is its folder's, whatever the change does.
  auto moved = store.patch("p", [](Instance& i) {
    // If this id were used, the record would be written outside its folder. Both the returned
    // record and the file must still say p.
    i.id = "../elsewhere";
    return Status{};
  });
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->id, "p");
  EXPECT_EQ(json::parse(record_text("p"))["id"], "p");
}

TEST_F(InstanceStoreTest, LoadingRules) {
  // Neither a foreign id nor an unknown key stops the load; the folder's name wins over the stored
  // id.
  write_record("other", R"({"id":"not-the-folder","name":"N","unknownKey":1})");
  auto r = store.load("other");
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->id, "other");
  // Names that can't be a folder's get the same answer as an instance that is absent.
  for (const char* bad : {"", "..", "a/b", "missing"}) {
    auto m = store.load(bad);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().render(), fmt::format("Instance {} doesn't exist", bad));
  }
  // The store already exists when the language changes, so the text is chosen at the time of the
  // call.
  env.set_language("cs");
  EXPECT_EQ(store.load("missing").error().render(), "Instance missing neexistuje");
}

TEST_F(InstanceStoreTest, UndecodableRecordIsKeptAsideNeverOverwritten) {
  // This is valid JSON of the wrong shape, since 4096.5 is no u32, so parsing succeeds and
  // decoding fails.
  const std::string broken = R"({"name":"Mine","ramMb":4096.5})";
  write_record("broken", broken);
  auto r = store.load("broken");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "invalid type: floating point `4096.5`, expected u32");
  // The text is kept byte for byte under the .bad name, so the user can still recover it.
  auto kept = read_file(store.instance_dir("broken") / "instance.json.bad");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, broken);
  EXPECT_NE(env.log_text().find("WARN"), std::string::npos);
  // Nothing writes a default record in its place.
  EXPECT_FALSE(store.patch("broken", [](Instance&) { return Status{}; }));
  EXPECT_FALSE(fs::exists(store.instance_dir("broken") / "instance.json"));

  // Text that isn't JSON at all is reported as a missing instance rather than with a decoding
  // error, but it is kept aside in the same way.
  write_record("notjson", "{\"name\":");
  EXPECT_EQ(store.load("notjson").error().render(), "Instance notjson doesn't exist");
  EXPECT_TRUE(fs::exists(store.instance_dir("notjson") / "instance.json.bad"));
}

TEST_F(InstanceStoreTest, FormerNamesAreMigratedOnLoad) {
  struct Case {
    const char *group, *name, *want_group, *want_name;
  };
  // Group and name are matched by exact case. In the last row the name begins with a former name,
  // but the lower-case group isn't a former one, so both stay. In the third row the group changes
  // alone.
  const Case cases[] = {
      {"Torvane", "Torvane PvP", "Zarvo", "Zarvo PvP"},
      {"Quorlin", "Quorlin ", "Zarvo", "Zarvo "},
      {"Torvane", "Other", "Zarvo", "Other"},
      {"torvane", "Torvane PvP", "torvane", "Torvane PvP"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "m" + std::to_string(n++);
    write_record(id, json{{"group", c.group}, {"name", c.name}}.dump());
    auto r = store.load(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->group, c.want_group);
    EXPECT_EQ(r->name, c.want_name);
    // Read from the file again to show that the migration is saved, not just applied to the
    // returned record.
    EXPECT_EQ(json::parse(record_text(id))["group"], c.want_group);
  }
}

TEST_F(InstanceStoreTest, ListOrderAndWhatItSkips) {
  // The most recently played comes first: lastPlayed is 300 for c, 150 for b and 0 for a. Sorting
  // by created would put b first.
  write_record("a", R"({"created":100,"lastPlayed":0})");
  write_record("b", R"({"created":200,"lastPlayed":150})");
  write_record("c", R"({"created":100,"lastPlayed":300})");
  // Three things to be skipped: a folder without a record, a plain file, and a record that is an
  // array instead of an object.
  fs::create_directories(store.instance_dir("empty-folder"));
  ASSERT_TRUE(write_file_atomic(store.instances_root() / "plain-file", "x"));
  write_record("bad", "[1]");
  std::vector<std::string> ids;
  for (const auto& i : store.list()) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "a"}));
}

TEST_F(InstanceStoreTest, RemoveIsIdempotentAndNeverFollowsLinks) {
  ASSERT_TRUE(store.create(named("Gone")));
  const fs::path outside = env.home.root() / "outside";
  fs::create_directories(outside);
  ASSERT_TRUE(write_file_atomic(outside / "keep.txt", "keep"));
  // A recursive removal that followed this link would delete keep.txt, which lies outside the
  // instance.
  fs::create_directory_symlink(outside, store.game_dir("gone") / "link");
  ASSERT_TRUE(store.remove("gone"));
  EXPECT_FALSE(fs::exists(store.instance_dir("gone")));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  // An instance that is already gone counts as removed, so repeating the call is no error.
  EXPECT_TRUE(store.remove("gone"));
  EXPECT_TRUE(store.remove(".."));  // names nothing: removes nothing
  EXPECT_TRUE(fs::exists(store.instances_root()));
}

TEST_F(InstanceStoreTest, DuplicateCopiesTheFolderWithAFreshRecord) {
  auto src = store.create(named("Survival"));
  // The play times are set to non-zero values so that their reset in the copy can be seen; jvmArgs
  // is a setting and has to carry over.
  ASSERT_TRUE(store.patch("survival", [](Instance& i) {
    i.playtimeSecs = 99;
    i.lastPlayed = 5;
    i.jvmArgs = "-Xss2m";
    return Status{};
  }));
  ASSERT_TRUE(write_file_atomic(store.game_dir("survival") / "options.txt", "fov:1"));
  auto copy = store.duplicate("survival", "Survival (kopie)");
  ASSERT_TRUE(copy) << copy.error().render();
  // The space and the opening bracket give one dash each, and the dash from the closing bracket is
  // trimmed at the end.
  EXPECT_EQ(copy->id, "survival--kopie");
  EXPECT_EQ(copy->playtimeSecs, 0u);
  EXPECT_EQ(copy->lastPlayed, 0);
  EXPECT_EQ(copy->jvmArgs, "-Xss2m");
  EXPECT_EQ(*read_file(store.game_dir("survival--kopie") / "options.txt"), "fov:1");
  EXPECT_EQ(store.load("survival--kopie")->name, "Survival (kopie)");
  EXPECT_EQ(store.duplicate("survival", "Survival (kopie)")->id, "survival--kopie-2");
}

// A copy stopped after any file, or one that fails, leaves no instance and no
// folder behind: only the source lists, and the next copy gets the plain id.
TEST_F(InstanceStoreTest, AStoppedOrFailedDuplicateLeavesNoCopy) {
  ASSERT_TRUE(store.create(named("Survival")));
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(write_file_atomic(store.game_dir("survival") / fmt::format("saves/w{}/level.dat", i), "level"));
  // Each round stops at a different call of the callback, and the folder must look the same after
  // all of them.
  for (size_t stop_after : {size_t{1}, size_t{3}, size_t{7}}) {
    SCOPED_TRACE(stop_after);
    // Made anew in each round, because a requested stop can't be withdrawn.
    std::stop_source stop;
    size_t copied = 0;
    CopyControl control{stop.get_token(), [&](const fs::path&, const std::stop_token&) {
                          if (++copied == stop_after) stop.request_stop();
                        }};
    auto copy = store.duplicate("survival", "Survival (kopie)", control);
    ASSERT_FALSE(copy);
    // The canceled flag tells a requested stop from a real failure, such as the unreadable file
    // below.
    EXPECT_TRUE(copy.error().canceled) << copy.error().render();
    std::vector<std::string> names;
    // Reads the folder itself, because list() passes over folders without a record and would hide
    // a leftover.
    for (const auto& e : fs::directory_iterator(store.instances_root())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"survival"});
  }
  // A file the copy cannot read fails it the same way.
  ASSERT_TRUE(write_file_atomic(store.game_dir("survival") / "secret.txt", "s", 0000));
  // Root can read the file in spite of its mode 0000, so the copy wouldn't fail for that user.
  if (::geteuid() != 0) {
    auto copy = store.duplicate("survival", "Survival (kopie)");
    ASSERT_FALSE(copy);
    EXPECT_FALSE(copy.error().canceled);
    EXPECT_EQ(store.list().size(), 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(store.instances_root()), fs::directory_iterator()), 1);
  }
  fs::remove(store.game_dir("survival") / "secret.txt");
  // Getting the plain id shows that none of the stopped or failed attempts still holds it.
  EXPECT_EQ(store.duplicate("survival", "Survival (kopie)")->id, "survival--kopie");
}

// A removal is whole at once for the list: a stop during it leaves only a
// hidden leftover, which the sweep of a later start takes away.
TEST_F(InstanceStoreTest, AStoppedRemovalIsGoneFromTheListAndLeavesALeftover) {
  ASSERT_TRUE(store.create(named("Doomed")));
  ASSERT_TRUE(write_file_atomic(store.game_dir("doomed") / "options.txt", "fov:1"));
  std::stop_source stop;
  // Requested before the call, so the stop is already in force when the removal begins. The call
  // still succeeds, because the folder has left its name by then and only the deletion of its
  // contents is cut short.
  stop.request_stop();
  ASSERT_TRUE(store.remove("doomed", stop.get_token()));
  EXPECT_TRUE(store.list().empty());
  EXPECT_FALSE(store.load("doomed"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(store.instances_root())) left.push_back(e.path().filename().string());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".doomed.old.zarvo-")) << left[0];
  EXPECT_TRUE(leftovers::is_temporary_name(left[0]));
  // The sweep is handed a time one hour ahead, so the test doesn't have to wait for the leftover
  // to age.
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  EXPECT_EQ(leftovers::sweep_folder(store.instances_root(), false, later), 1u);
  EXPECT_TRUE(fs::is_empty(store.instances_root()));
  // The name is free again.
  EXPECT_EQ(store.create(named("Doomed"))->id, "doomed");
}

// A writer killed at any moment leaves the old or the new record, never a
// half one, and no temporary file under the record's name.
TEST_F(InstanceStoreTest, KillDuringRecordWritesLeavesAWholeRecord) {
  ASSERT_TRUE(store.create(named("Crash")));
  ASSERT_TRUE(store.patch("crash", [](Instance& i) {
    i.jvmArgs = std::string(200000, 'x');  // a record large enough to be cut
    return Status{};
  }));
  for (int round = 0; round < 5; ++round) {
    // A process rather than a thread, because SIGKILL ends it at once, with no destructor or
    // cleanup run.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop, so it can't return into the test framework and run the
      // remaining tests a second time.
      for (uint64_t n = 0;; ++n)
        (void)store.patch("crash", [n](Instance& i) {
          i.playtimeSecs = n;
          return Status{};
        });
    }
    // Let it write a while (until the record changed at least twice).
    uint64_t seen = 0;
    // The limit on spins ends the wait even if the child never manages to write.
    for (int spin = 0; spin < 200000 && seen < 3; ++spin) {
      auto t = read_file(store.instance_dir("crash") / "instance.json");
      if (t) {
        auto j = json::parse(*t, nullptr, false);
        // With exceptions turned off, bad text gives a discarded value. It is passed over here, as
        // the checks after the kill judge the file.
        if (!j.is_discarded()) seen = std::max<uint64_t>(seen, j.value("playtimeSecs", 0));
      }
    }
    ::kill(child, SIGKILL);
    // Waiting for the child makes sure that it has ended, so nothing writes to the record while it
    // is loaded below.
    int status = 0;
    ::waitpid(child, &status, 0);
    auto after = store.load("crash");
    ASSERT_TRUE(after) << after.error().render();
    // The full length shows that the record wasn't cut; playtimeSecs may be any value the child
    // reached.
    EXPECT_EQ(after->jvmArgs.size(), 200000u);
  }
  // Loading moves an undecodable record to this name, so its absence covers the loads of all
  // rounds.
  EXPECT_FALSE(fs::exists(store.instance_dir("crash") / "instance.json.bad"));
}

// The data folder on a full file system: a change of the record fails with
// the system's text and the record on disk stays whole and unchanged.
TEST_F(InstanceStoreTest, FullDiskKeepsTheOldRecord) {
  const fs::path mnt = env.home.root() / "small";
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Unmounts on every way out of the test, including the return of a failed ASSERT. MNT_DETACH
  // works even while a file on the mount is open.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  InstanceStore small([mnt] { return mnt; });
  ASSERT_TRUE(small.create(named("Full")));
  // Taken while there is still room, as the text that has to survive the failed patch.
  const std::string before = *read_file(small.instance_dir("full") / "instance.json");
  // Fill what is left.
  {
    // Writes blocks until one fails. The flush is needed because fwrite may only fill the buffer
    // of the stream and report success on a full disk.
    FILE* f = std::fopen((mnt / "filler").c_str(), "w");
    ASSERT_TRUE(f);
    std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  auto r = small.patch("full", [](Instance& i) {
    // 32 << 10 is 32768 bytes, half of the whole 64k file system, so the record can't fit beside
    // the filler.
    i.jvmArgs = std::string(32 << 10, 'x');
    return Status{};
  });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().render().find("No space left on device"), std::string::npos) << r.error().render();
  EXPECT_EQ(*read_file(small.instance_dir("full") / "instance.json"), before);
  // A temporary file left by the failed write would show up here as another name.
  for (auto& e : fs::directory_iterator(small.instance_dir("full")))
    EXPECT_TRUE(e.path().filename() == "instance.json" || e.path().filename() == "minecraft") << e.path();
}

// A failed creation leaves no folder (so the next one of the name gets the
// plain id), and the error names what failed, on which file, and why, in the
// user's language.
TEST_F(InstanceStoreTest, FailedCreationSaysWhatAndWhereAndLeavesNothing) {
  struct Case {
    const char* name;
    unsigned long flags;  // of the tmpfs
    bool fill;
    const char* lang;
    std::string what;  // the action, before the path
    std::string file;  // below the data folder
    std::string cause;
  };
  // The two conditions fail at different steps. On the full disk the folders can still be made and
  // writing instance.json fails; on the read-only one the very first folder fails, so the path
  // ends at instances.
  const Case cases[] = {
      {"full, English", 0, true, "en", "Can't write ", "instances/g/instance.json", "No space left on device"},
      {"full, Czech", 0, true, "cs", "Nelze zapsat ", "instances/g/instance.json", "Na disku není dost místa"},
      {"read-only, English", MS_RDONLY, false, "en", "Can't create the folder ", "instances",
       "Read-only file system"},
      {"read-only, Czech", MS_RDONLY, false, "cs", "Nelze vytvořit složku ", "instances",
       "Souborový systém je jen pro čtení"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path mnt = env.home.root() / "small";
    fs::create_directories(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", c.flags, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    // Unmounts at the end of each round, because the next case mounts on the same path.
    struct Unmount {
      fs::path p;
      ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{mnt};
    InstanceStore small([mnt] { return mnt; });
    if (c.fill) {
      FILE* f = std::fopen((mnt / "filler").c_str(), "w");
      ASSERT_TRUE(f);
      std::string block(4096, 'f');
      while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
      }
      std::fclose(f);
    }
    env.set_language(c.lang);
    auto r = small.create(named("G"));
    // Set back before render() is called, yet the Czech cases expect Czech: the text is settled
    // when the error is made.
    env.set_language("en");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), c.what + (mnt / c.file).string() + ": " + c.cause);
    EXPECT_FALSE(fs::exists(small.instance_dir("g")));
    if (c.fill) {
      // With room again, the same name gets g and not g-2, so the failed attempt left nothing that
      // counts as taken.
      fs::remove(mnt / "filler");
      auto again = small.create(named("G"));
      ASSERT_TRUE(again) << again.error().render();
      EXPECT_EQ(again->id, "g");
    }
  }
}

// Ids from long names are bounded: the folder name, with a duplicate's
// suffix, stays far under a file name's 255 bytes, and a name that would be
// cut on a "-" loses its trailing dashes.
TEST_F(InstanceStoreTest, IdsOfLongNamesAreBounded) {
  // Covers a plain long name, a dash close to the cut, a sign at the far end, and a leading letter
  // outside ASCII, which becomes a dash and is dropped.
  const std::string cases[] = {std::string(300, 'a'), std::string(99, 'b') + "-c" + std::string(200, 'd'),
                               std::string(600, 'x') + "!", "Š" + std::string(250, 'z')};
  for (const std::string& name : cases) {
    SCOPED_TRACE(name.substr(0, 20));
    auto first = store.create(named(name));
    ASSERT_TRUE(first) << first.error().render();
    auto second = store.create(named(name));
    ASSERT_TRUE(second) << second.error().render();
    EXPECT_LE(first->id.size(), kMaxIdBaseBytes);
    // The suffix is added after the base was cut, so a numbered id may be longer than
    // kMaxIdBaseBytes.
    EXPECT_EQ(second->id, first->id + "-2");
    EXPECT_FALSE(first->id.ends_with("-"));
    // Only the id is cut; the record keeps the name in full.
    EXPECT_EQ(store.load(second->id)->name, name);
  }
  // The cut takes off the c and leaves a dash at the end, which is trimmed too, so 101 bytes
  // become 99.
  EXPECT_EQ(instance_id_base(std::string(99, 'b') + "-c"), std::string(99, 'b'));
}
