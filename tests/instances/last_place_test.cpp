/*
 * Checks how an instance's last played place is worked out from its game folder. The latest log
 * decides between a server and a local world; the world's name then comes from the newest usable
 * save folder, and a picture is added from screenshots or the world's icon. Tests write logs and
 * saves with set times and compare the command's answer.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "instances/last_place.hpp"
#include "instances/support.hpp"

using namespace zarvo;
using namespace zarvo::instances;
using nlohmann::json;

namespace {

// Works on the game folder of "inst", which is never created as an instance; the files alone are
// enough for an answer.
class LastPlaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::InstancesWorld::module(); }
  fixtures::GameFilesEnv env;
  // Declared after `env` so that the path is worked out once the test's environment exists.
  fs::path game = test::InstancesWorld::module().store().game_dir("inst");

  void log(const std::string& text) { ASSERT_TRUE(write_file_atomic(game / "logs/latest.log", text)); }
  // The time is set last because writing level.dat into the folder would move the folder's own
  // modification time.
  void world(const std::string& name, time_t mtime, bool level = true) {
    fs::create_directories(game / "saves" / name);
    if (level) {
      ASSERT_TRUE(write_file_atomic(game / "saves" / name / "level.dat", "x"));
    }
    set_time(game / "saves" / name, mtime);
  }
  static void set_time(const fs::path& p, time_t t) {
    struct utimbuf u{t, t};
    ASSERT_EQ(::utime(p.c_str(), &u), 0);
  }
  json place() {
    auto a = test::call("instance_last_place", {{"id", "inst"}});
    EXPECT_TRUE(a.ok) << a.text();
    return a.value;
  }
};

// Has no line end, so each case can add its own host, port and ending; the local line below is
// complete.
constexpr const char* kJoin = "[12:00:00] [Render thread/INFO]: Connecting to ";
constexpr const char* kLocal = "[12:00:00] [Server thread/INFO]: Starting integrated minecraft server version 1.21\n";

}  // namespace

TEST_F(LastPlaceTest, TheLastMatchingLineDecides) {
  world("Old", 1000);
  world("New", 2000);
  // The newest folder of the three but without level.dat, so "New" is the expected world.
  world("NoLevel", 3000, false);
  struct Case {
    std::string log;
    json want;
  };
  // Port 25565 is left out of the name, while 25570 stays. The port is compared as text: "025565"
  // is kept as written, with only the trailing spaces removed. Extra text after the port means the
  // line does not count as a join, so the newest world is used even with no server start in the
  // log.
  const Case cases[] = {
      {std::string(kLocal) + kJoin + "lobby, 25565\n", {{"kind", "server"}, {"name", "lobby"}, {"image", nullptr}}},
      {std::string(kJoin) + "10.0.0.5, 25570\r\n", {{"kind", "server"}, {"name", "10.0.0.5:25570"}, {"image", nullptr}}},
      {std::string(kJoin) + "h, 025565   \n", {{"kind", "server"}, {"name", "h:025565"}, {"image", nullptr}}},
      {std::string(kJoin) + "h, 25565\n" + kLocal, {{"kind", "world"}, {"name", "New"}, {"image", nullptr}}},
      {std::string(kJoin) + "h, 25565 extra\n", {{"kind", "world"}, {"name", "New"}, {"image", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    log(c.log);
    EXPECT_EQ(place(), c.want);
  }
  // The log of the last case is still in place, so the answer is a world.
  auto raw = test::call("instance_last_place", {{"id", "inst"}}).raw;
  EXPECT_EQ(raw.rfind(R"({"kind":"world","name":"New","image")", 0), 0u) << raw;
}

TEST_F(LastPlaceTest, PicturesAndNothingKnown) {
  EXPECT_TRUE(place().is_null());  // no log, no world
  world("W", 1000, false);
  EXPECT_TRUE(place().is_null());  // a folder without level.dat is never chosen
  // The same folder becomes eligible once it holds level.dat.
  world("W", 1000);
  ASSERT_TRUE(write_file_atomic(game / "saves/W/icon.png", "png"));
  EXPECT_EQ(place()["image"], path_to_utf8(game / "saves/W/icon.png"));
  ASSERT_TRUE(write_file_atomic(game / "screenshots/a.jpg", "jpg"));
  // A jpg screenshot is not considered, so the world's icon is still used.
  EXPECT_EQ(place()["image"], path_to_utf8(game / "saves/W/icon.png"));
  ASSERT_TRUE(write_file_atomic(game / "screenshots/Shot.PNG", "png"));
  ASSERT_TRUE(write_file_atomic(game / "screenshots/older.png", "png"));
  // Written last but dated back to 100, so the newer "Shot.PNG" wins. Its upper-case extension is
  // accepted, and it goes before the icon.
  set_time(game / "screenshots/older.png", 100);
  EXPECT_EQ(place()["image"], path_to_utf8(game / "screenshots/Shot.PNG"));
  // An id with a path step gives null even though the folder it points to has a world.
  EXPECT_TRUE(test::call("instance_last_place", {{"id", "../inst"}}).value.is_null());
}
