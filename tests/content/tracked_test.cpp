/*
 * Exercises the record of tracked content files on a real game folder: a test plants or saves a
 * record, acts on it through the store, then reads it back or looks at the disk itself. Damaged
 * input is expected to cost as little as possible, one entry where an entry is bad and a copy set
 * aside where the whole file is, so loading can itself write to the folder. The store is shared by
 * the tests of a process, while the instance and its folder are made anew for each one.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "content/support.hpp"

using namespace zarvo;
using namespace zarvo::content;
namespace fs = std::filesystem;

namespace {

class TrackedRecordTest : public ::testing::Test, public test::ContentTest {};

Tracked entry(std::string project, std::string title = "T") {
  Tracked t;
  t.source = "modrinth";
  t.projectId = std::move(project);
  t.title = std::move(title);
  t.kind = "mod";
  return t;
}

}  // namespace

TEST_F(TrackedRecordTest, WrittenInTheFixedLayoutAndReadBack) {
  ASSERT_TRUE(tracked().save(id, {}));
  EXPECT_EQ(content_of(".zarvo/content.json"), "{}");

  Tracked t;
  t.versionNumber = "1.0";
  t.title = "Žluťoučký";
  t.pinned = true;
  t.source = "curseforge";
  // b.jar is passed before a.jar and the file lists a.jar first: keys are written sorted, members
  // too, defaults included, and the accented title stays as plain UTF-8.
  ASSERT_TRUE(tracked().save(id, {{"mods/b.jar", t}, {"mods/a.jar", {}}}));
  EXPECT_EQ(content_of(".zarvo/content.json"),
            "{\n"
            "  \"mods/a.jar\": {\n"
            "    \"iconUrl\": \"\",\n    \"kind\": \"\",\n    \"pinned\": false,\n    \"projectId\": \"\",\n"
            "    \"source\": \"\",\n    \"title\": \"\",\n    \"versionId\": \"\",\n    \"versionNumber\": \"\"\n"
            "  },\n"
            "  \"mods/b.jar\": {\n"
            "    \"iconUrl\": \"\",\n    \"kind\": \"\",\n    \"pinned\": true,\n    \"projectId\": \"\",\n"
            "    \"source\": \"curseforge\",\n    \"title\": \"Žluťoučký\",\n    \"versionId\": \"\",\n"
            "    \"versionNumber\": \"1.0\"\n"
            "  }\n"
            "}");
  TrackedRecord back = tracked().load(id);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back["mods/b.jar"], t);
}

// A member that is missing takes its default and an unknown one is ignored;
// an entry that cannot be read is left out alone, with a WARN line, and so is
// a key that would not stay one file in one content folder.
TEST_F(TrackedRecordTest, BadEntriesAndUnsafeKeysAreSkippedOneByOne) {
  put(".zarvo/content.json", R"({
    "mods/good.jar": {"title": "Good", "projectId": "P", "extra": 5},
    "mods/null-title.jar": {"title": null},
    "mods/number.jar": {"versionId": 7},
    "mods/pin-text.jar": {"pinned": "yes"},
    "mods/text.jar": "oops",
    "mods/../escape.jar": {"title": "x"},
    "mods/.hidden.jar": {"title": "x"},
    "mods/sub/x.jar": {"title": "x"},
    "mods/back\\slash.jar": {"title": "x"},
    "mods/ctl\u0001.jar": {"title": "x"},
    "config/options.txt": {"title": "x"},
    "nofolder.jar": {"title": "x"},
    "shaderpacks/ok.zip": {"pinned": true}
  })");
  TrackedRecord r = tracked().load(id);
  // Of 13 entries two survive. The count comes before the lookups because operator[] would add a
  // missing key.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r["mods/good.jar"].title, "Good");
  EXPECT_EQ(r["mods/good.jar"].projectId, "P");
  EXPECT_FALSE(r["mods/good.jar"].pinned);
  EXPECT_TRUE(r["shaderpacks/ok.zip"].pinned);
  const std::string log = env.log_text();
  for (const char* key : {"null-title.jar", "number.jar", "pin-text.jar", "text.jar", "escape.jar", "back"})
    EXPECT_NE(log.find(key), std::string::npos) << key;
  EXPECT_NE(log.find("WARN"), std::string::npos);
}

TEST_F(TrackedRecordTest, UndecodableFileIsKeptAsideAndNeverOverwritten) {
  // Broken syntax, two valid documents that are not objects, and an object followed by a stray
  // 0xff byte: each counts as a file that can't be decoded.
  for (std::string bad : {std::string("{not json"), std::string("[1,2]"), std::string("null"),
                          std::string("{\"mods/a.jar\": {}}\xff")}) {
    SCOPED_TRACE(bad);
    // Clears the copy of the previous round, so the one found below was made from this round's
    // bytes.
    fs::remove(game / ".zarvo/content.json.bad");
    put(".zarvo/content.json", bad);
    EXPECT_TRUE(tracked().load(id).empty());
    EXPECT_EQ(content_of(".zarvo/content.json.bad"), bad);
    // The update starts from an empty record and replaces content.json, yet must leave the copy
    // made by load alone.
    ASSERT_TRUE(tracked().update(id, [](TrackedRecord& r) {
      r["mods/new.jar"] = entry("N");
      return Status{};
    }));
    EXPECT_EQ(content_of(".zarvo/content.json.bad"), bad);
    EXPECT_EQ(tracked().load(id).count("mods/new.jar"), 1u);
  }
}

// Two writers at once: every entry of both ends up in the file.
TEST_F(TrackedRecordTest, ConcurrentUpdatesLoseNothing) {
  // Each update reads, changes and rewrites the record, so unless the three steps are kept
  // together one thread would drop the other's entry. The tag keeps the names apart, a0 to a39 and
  // b0 to b39, which makes 80.
  auto writer = [&](char tag) {
    for (int i = 0; i < 40; ++i)
      ASSERT_TRUE(tracked().update(id, [&](TrackedRecord& r) {
        r[fmt::format("mods/{}{}.jar", tag, i)] = entry("P");
        return Status{};
      }));
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  EXPECT_EQ(tracked().load(id).size(), 80u);
}

TEST_F(TrackedRecordTest, RemoveProjectFilesAndPrune) {
  // The key is x-1.jar although the file on disk carries .disabled; removal has to find it under
  // that name too.
  put("mods/x-1.jar.disabled", "1");
  put("mods/x-2.jar", "2");
  put("mods/y.jar", "y");
  put("outside.jar", "keep");
  fs::create_symlink(game / "outside.jar", game / "mods/x-3.jar");
  ASSERT_TRUE(tracked().save(id, {{"mods/x-1.jar", entry("X")},
                                  {"mods/x-2.jar", entry("X")},
                                  {"mods/x-3.jar", entry("X")},
                                  {"resourcepacks/x.zip", entry("X")},
                                  {"mods/y.jar", entry("Y")}}));
  EXPECT_EQ(tracked().projects(id), (std::unordered_set<std::string>{"X", "Y"}));
  ASSERT_TRUE(tracked().remove_project_files(id, "mods", "X"));
  EXPECT_FALSE(there("mods/x-1.jar.disabled"));
  EXPECT_FALSE(there("mods/x-2.jar"));
  EXPECT_FALSE(there("mods/x-3.jar"));                 // the link itself
  EXPECT_EQ(content_of("outside.jar"), "keep");       // not what it pointed to
  EXPECT_EQ(content_of("mods/y.jar"), "y");
  TrackedRecord left = tracked().load(id);
  // Four of five entries go, resourcepacks/x.zip among them although the call names mods and no
  // such file exists.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.count("mods/y.jar"), 1u);

  // A project with no entries still writes the record.
  fs::remove(game / ".zarvo/content.json");
  ASSERT_TRUE(tracked().remove_project_files(id, "mods", "none"));
  EXPECT_TRUE(there(".zarvo/content.json"));

  // Pruning keeps a file present only disabled and writes only when it drops one.
  put("mods/z.jar.disabled", "z");
  ASSERT_TRUE(tracked().save(id, {{"mods/z.jar", entry("Z")}}));
  const auto before = fs::last_write_time(game / ".zarvo/content.json");
  // Set back an hour, so a rewrite would show even if it fell within the same clock tick as the
  // save.
  fs::last_write_time(game / ".zarvo/content.json", before - std::chrono::hours(1));
  tracked().prune(id);
  EXPECT_EQ(fs::last_write_time(game / ".zarvo/content.json"), before - std::chrono::hours(1));
  ASSERT_TRUE(tracked().save(id, {{"mods/z.jar", entry("Z")}, {"mods/gone.jar", entry("G")}}));
  tracked().prune(id);
  EXPECT_EQ(tracked().load(id).size(), 1u);
}

TEST_F(TrackedRecordTest, UnsafeInstanceIdsNeverReachAPath) {
  // Ids that climb out, are empty or name a nested folder: load answers with an empty record, save
  // with an error.
  for (std::string bad : {"../i", "..", "", "a/b"}) {
    EXPECT_TRUE(tracked().load(bad).empty());
    EXPECT_FALSE(tracked().save(bad, {{"mods/a.jar", entry("A")}})) << bad;
  }
  EXPECT_FALSE(fs::exists(env.data() / "content.json"));
  EXPECT_FALSE(fs::exists(env.data() / ".zarvo"));
}
