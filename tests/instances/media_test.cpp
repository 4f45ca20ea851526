/*
 * Covers the gallery's two commands: listing recordings, replays and screenshots across all
 * instances, and deleting one of them. Files are planted with fixed modification times, which
 * makes the newest-first order predictable. The deletion test then shows that a path is accepted
 * only if it is something the gallery itself would list.
 */
#include <gtest/gtest.h>

#include <utime.h>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "instances/support.hpp"
#include "support/fixtures/fixtures.hpp"

using namespace zarvo;
using namespace zarvo::instances;
using nlohmann::json;

namespace {

// Fixture that plants media files in an instance's game folder and reads back the listing in a
// short form.
class Media : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::InstancesWorld::module(); }
  fixtures::GameFilesEnv env;
  InstanceStore& store() { return test::InstancesWorld::module().store(); }

  // Sets the time explicitly; files written in quick succession could otherwise share a time or
  // sort by creation.
  fs::path put(const std::string& inst, const std::string& rel, time_t mtime, const std::string& bytes = "x") {
    fs::path p = store().game_dir(inst) / rel;
    EXPECT_TRUE(write_file_atomic(p, bytes));
    struct utimbuf u{mtime, mtime};
    ::utime(p.c_str(), &u);
    return p;
  }
  // Gives "instance:name" for each entry in the order answered, so one comparison covers owner,
  // title and sorting.
  std::vector<std::string> names(const std::string& kind) {
    auto a = test::call("list_media", {{"kind", kind}});
    EXPECT_TRUE(a.ok) << a.text();
    std::vector<std::string> out;
    for (const auto& m : a.value) out.push_back(m["instance"].get<std::string>() + ":" + m["name"].get<std::string>());
    return out;
  }
};

}  // namespace

TEST_F(Media, KindsFoldersAndOrder) {
  Instance a;
  a.name = "A";
  Instance b;
  b.name = "B";
  ASSERT_TRUE(store().create(a));
  ASSERT_TRUE(store().create(b));
  put("a", "screenshots/shot1.png", 100);
  put("b", "screenshots/shot2.JPG", 300);
  put("a", "recordings/Clip.MP4", 200);
  put("a", "recordings/notes.txt", 400);
  put("a", "screenshots/vid.webm", 250);  // a video kept among screenshots
  put("a", "replay_recordings/r.zip", 260);
  put("a", "replay_recordings/game.mcpr", 270);
  // Four folders below "screenshots" are still searched and five are not, so deep5 is missing from
  // the lists below.
  put("b", "screenshots/1/2/3/4/deep4.png", 50);
  put("b", "screenshots/1/2/3/4/5/deep5.png", 60);
  // Followed, this link would list the shots of "b" a second time under "a".
  fs::create_directory_symlink(store().game_dir("b") / "screenshots", store().game_dir("a") / "screenshots/loop");
  // The replay's metadata supplies its title and world. At 20 ticks a second, 1210 ticks are 60.5
  // seconds, reported as 60.
  put("a", "flashback/replays/fb.zip", 280,
      fixtures::zip_bytes({{"metadata.json", R"({"total_ticks":1210,"world_name":"Spawn","name":"Best"})"}}));
  // Not a readable archive, yet still listed under its file name, with null duration and an empty
  // world.
  put("a", "flashback/plain.zip", 10, "not a zip");

  // Sorted by the planted times from 300 down to 10. Absent are notes.txt, despite having the
  // newest time of all, the zip in "replay_recordings" and the shot that lies too deep.
  EXPECT_EQ(names(""), (std::vector<std::string>{"b:shot2", "a:Best", "a:game", "a:vid", "a:Clip", "a:shot1",
                                                   "b:deep4", "a:plain"}));
  // The webm among the screenshots is in the full list but in neither the video nor the screenshot
  // list.
  EXPECT_EQ(names("video"), (std::vector<std::string>{"a:Clip"}));
  EXPECT_EQ(names("replay"), (std::vector<std::string>{"a:Best", "a:game", "a:plain"}));
  EXPECT_EQ(names("screenshot"), (std::vector<std::string>{"b:shot2", "a:shot1", "b:deep4"}));
  // An unknown kind gives an empty list, not an error.
  EXPECT_TRUE(names("other").empty());

  auto all = test::call("list_media", {{"kind", "replay"}});
  // The size is taken from the answer itself, since the archive's length is not fixed here; that
  // one field is therefore not checked.
  EXPECT_EQ(all.value[0], json({{"instance", "a"}, {"instanceName", "A"},
                                {"path", path_to_utf8(store().game_dir("a") / "flashback/replays/fb.zip")},
                                {"name", "Best"}, {"kind", "replay"}, {"size", all.value[0]["size"]},
                                {"modified", 280}, {"durationSecs", 60}, {"world", "Spawn"}}));
  EXPECT_EQ(all.raw.rfind(R"([{"instance":"a","instanceName":"A","path")", 0), 0u);
  EXPECT_TRUE(all.value[2]["durationSecs"].is_null());
  EXPECT_EQ(all.value[2]["world"], "");
}

TEST_F(Media, DeleteOnlyWhatTheGalleryLists) {
  Instance a;
  a.name = "A";
  ASSERT_TRUE(store().create(a));
  const fs::path shot = put("a", "screenshots/s.png", 100);
  const fs::path record = store().instance_dir("a") / "instance.json";
  const fs::path outside = env.home.root() / "outside.png";
  ASSERT_TRUE(write_file_atomic(outside, "x"));
  // The link lies in a listed folder and has a picture's name, but leads outside.
  fs::create_symlink(outside, store().game_dir("a") / "screenshots/link.png");
  struct Case {
    std::string path;
    std::string error;
  };
  // Being inside the instance folder is not enough: the record and the ".." path to it are
  // refused, as are the link and a whole folder. The missing picture has an acceptable path, so it
  // gets as far as the deletion and reports the system's error.
  const Case cases[] = {
      {path_to_utf8(record), "That file isn't inside any instance"},
      {path_to_utf8(store().game_dir("a") / "screenshots/../../instance.json"), "That file isn't inside any instance"},
      {path_to_utf8(store().game_dir("a") / "screenshots/link.png"), "That file isn't inside any instance"},
      {path_to_utf8(store().game_dir("a") / "screenshots"), "That file isn't inside any instance"},
      {path_to_utf8(outside), "That file isn't inside any instance"},
      {path_to_utf8(store().game_dir("a") / "screenshots/missing.png"),
       "Can't delete " + path_to_utf8(store().game_dir("a") / "screenshots/missing.png") +
           ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = test::call("delete_media", {{"path", c.path}});
    EXPECT_FALSE(r.ok) << c.path;
    EXPECT_EQ(r.text(), c.error) << c.path;
  }
  // Error texts alone would not show that nothing was removed, so the record and the link's target
  // are checked on disk.
  EXPECT_TRUE(fs::exists(record));
  EXPECT_TRUE(fs::exists(outside));
  auto ok = test::call("delete_media", {{"path", path_to_utf8(shot)}});
  EXPECT_TRUE(ok.ok) << ok.text();
  EXPECT_FALSE(fs::exists(shot));
}
