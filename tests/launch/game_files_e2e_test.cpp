// Recording mode and light mode around real runs of the stand-in game: what
// they change is in place while the game runs and taken back however the game
// ends, or when the launcher died before it could.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "instances/module.hpp"
#include "app/app.hpp"
#include "launch/launch_command.hpp"
#include "launch/launch_world.hpp"
#include "launch/running.hpp"
#include "loaders/game_files.hpp"
#include "support/fixtures/fixtures.hpp"

using namespace zarvo;
using namespace zarvo::e2e;
using nlohmann::json;

namespace {

const std::string kOptions = "bobView:true\nlang:cs_cz\xff\nnarrator:2\n";

std::string mod_jar(const std::string& id, const std::string& provides = "") {
  json doc = {{"schemaVersion", 1}, {"id", id}, {"version", "1.0"}};
  if (!provides.empty()) doc["provides"] = {provides};
  return fixtures::zip_bytes({{"fabric.mod.json", doc.dump()}});
}

std::vector<std::string> mods_of(const fs::path& game) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(game / "mods", ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<std::string> kPlayerMods = {"ctm-port.jar", "distanthorizons-2.3.jar"};
const std::vector<std::string> kLightMods = {"ctm-port.jar", "distanthorizons-2.3.jar.disabled"};

}  // namespace

class GameFileSwitches : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = standin_unavailable()) GTEST_SKIP() << *why;
    w = std::make_unique<LaunchWorld>();
    auto v = w->serve_version({.id = "1.21.4", .libraries = 2, .assets = 2, .java_major = 17});
    w->publish_manifest();
    w->serve_java(17);
    w->add_account();
    // A Fabric instance whose version is in place, so no loader is installed.
    w->env.write_local_version(v.id, v.doc);
  }

  // A Fabric instance with both switches on, a heavy mod, a mod that only
  // provides a heavy id, and the player's options; the game waits for "go".
  instances::Instance add(const std::string& name, const std::string& ending, bool switches = true) {
    auto inst = w->add_instance(name, "1.21.4", [&](instances::Instance& i) {
      i.loader = "fabric";
      i.installedId = "1.21.4";
      i.recordingMode = switches;
      i.lightMode = switches;
      i.jvmArgs = "-Dstandin.actions=waitfile=go," + ending;
    });
    const fs::path game = w->game_dir(inst.id);
    EXPECT_TRUE(write_file_atomic(game / "options.txt", kOptions));
    EXPECT_TRUE(write_file_atomic(game / "mods/distanthorizons-2.3.jar", mod_jar("distanthorizons")));
    EXPECT_TRUE(write_file_atomic(game / "mods/ctm-port.jar", mod_jar("ctm-port", "continuity")));
    return inst;
  }

  void expect_applied(const fs::path& game) {
    EXPECT_EQ(mods_of(game), kLightMods);
    auto options = read_file(game / "options.txt");
    ASSERT_TRUE(options);
    EXPECT_NE(options->find("bobView:false\n"), std::string::npos) << *options;
    EXPECT_NE(options->find("narrator:0\n"), std::string::npos) << *options;
    EXPECT_TRUE(exists_quiet(game / ".zarvo/options.before-recording.txt"));
    EXPECT_TRUE(exists_quiet(game / ".zarvo/light-mode.json"));
  }
  void expect_undone(const fs::path& game) {
    EXPECT_EQ(mods_of(game), kPlayerMods);
    EXPECT_EQ(*read_file(game / "options.txt"), kOptions);
    EXPECT_FALSE(exists_quiet(game / ".zarvo/options.before-recording.txt"));
    EXPECT_FALSE(exists_quiet(game / ".zarvo/light-mode.json"));
  }

  std::unique_ptr<LaunchWorld> w;
};

// The undo comes before "game-exit", whether the game quits, crashes or is
// killed by the launcher.
TEST_F(GameFileSwitches, UndoneHoweverTheGameEnds) {
  struct Case {
    std::string name;
    std::string ending;  // the stand-in's last action
    bool kill;
    json code;
  };
  const Case cases[] = {
      {"Quits", "exit=0", false, 0},
      {"Crashes", "throw", false, 1},
      {"Killed", "hang", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inst = add(c.name, c.ending);
    const fs::path game = w->game_dir(inst.id);
    auto answer = w->launch(inst.id);
    ASSERT_TRUE(answer.ok) << answer.text();
    ASSERT_TRUE(w->wait_log(inst.id, "MAIN StandinGame")) << w->env.log_text();
    expect_applied(game);

    if (c.kill) {
      auto killed = w->call("kill_game", {{"id", inst.id}});
      ASSERT_TRUE(killed.ok) << killed.text();
    } else {
      ASSERT_TRUE(write_file_atomic(game / "go", ""));
    }
    json exit = w->wait_exit(inst.id);
    ASSERT_TRUE(exit.is_object()) << w->env.log_text();
    EXPECT_EQ(exit["code"], c.code);
    expect_undone(game);
    EXPECT_EQ(w->env.log_text().find("not undone"), std::string::npos);
  }
}

// A launch that fails once the switches were applied takes them back: no game
// runs whose exit would.
TEST_F(GameFileSwitches, UndoneWhenTheStartFails) {
  auto inst = add("No Wrapper", "exit=0");
  ASSERT_TRUE(w->app->instances().store().patch(inst.id, [&](instances::Instance& i) -> Status {
    i.wrapperCommand = (w->env.home.root() / "no-such-wrapper").string();
    return {};
  }));
  auto answer = w->launch(inst.id);
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.text().find("no-such-wrapper"), std::string::npos) << answer.text();
  EXPECT_FALSE(w->app->launch().games().running.is_running(inst.id));
  expect_undone(w->game_dir(inst.id));
}

// The launcher died while the game ran, so no exit undid anything: the next
// launch finds the state and takes it back (switches now off), or applies it
// again over it without losing the player's values (switches still on).
TEST_F(GameFileSwitches, LeftoversOfADeadLauncherAreTakenBack) {
  for (bool still_on : {false, true}) {
    SCOPED_TRACE(still_on ? "switches on" : "switches off");
    auto inst = add(still_on ? "Still on" : "Now off", "exit=0", still_on);
    const fs::path game = w->game_dir(inst.id);
    loaders::GameFiles earlier;
    ASSERT_TRUE(earlier.apply_recording_mode(true, game));
    ASSERT_TRUE(earlier.light_mode(game, true));
    expect_applied(game);

    auto answer = w->launch(inst.id);
    ASSERT_TRUE(answer.ok) << answer.text();
    ASSERT_TRUE(w->wait_log(inst.id, "MAIN StandinGame")) << w->env.log_text();
    if (still_on)
      expect_applied(game);
    else
      expect_undone(game);
    ASSERT_TRUE(write_file_atomic(game / "go", ""));
    ASSERT_TRUE(w->wait_exit(inst.id).is_object()) << w->env.log_text();
    expect_undone(game);
  }
}
