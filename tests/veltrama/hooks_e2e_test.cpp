// The game hooks through whole launches of the stand-in game by the real App:
// the presence reaches FakeDiscord and the scene and recording FakeObs; two
// games share them until the last one ends; without Discord and OBS the game
// runs as ever and nothing is said.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "launch/launch_world.hpp"
#include "support/fake_discord.hpp"
#include "support/fake_obs.hpp"

using namespace zarvo;
using namespace zarvo::e2e;
using nlohmann::json;

namespace {

// XDG_RUNTIME_DIR for the App's Discord search, put back afterwards.
class RuntimeDir {
 public:
  explicit RuntimeDir(const fs::path& dir) {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) old_ = v;
    fs::create_directories(dir);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  ~RuntimeDir() {
    if (old_) ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }

 private:
  std::optional<std::string> old_;
};

// The SET_ACTIVITY commands Discord got: the activity's two lines, or
// "clear".
std::vector<std::string> activities(const test::FakeDiscord& discord) {
  std::vector<std::string> out;
  for (const auto& f : discord.frames()) {
    auto p = json::parse(f.payload, nullptr, false);
    if (!p.is_object() || p.value("cmd", "") != "SET_ACTIVITY") continue;
    const json& a = p["args"].contains("activity") ? p["args"]["activity"] : json();
    out.push_back(a.is_object() ? a.value("details", "") + " | " + a.value("state", "") : "clear");
  }
  return out;
}

// The OBS requests received: type, id and data.
std::vector<std::string> obs_requests(const test::FakeObs& obs) {
  std::vector<std::string> out;
  for (const auto& text : obs.received()) {
    auto m = json::parse(text, nullptr, false);
    if (!m.is_object() || m.value("op", -1) != 6) continue;
    const json& d = m["d"];
    out.push_back(d.value("requestType", "") + " " + d.value("requestId", "") + " " +
                  (d.contains("requestData") ? d["requestData"].dump() : "-"));
  }
  return out;
}

class GameHooksE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = standin_unavailable()) GTEST_SKIP() << *why;
    runtime_ = std::make_unique<RuntimeDir>(fs::path(home_root()) / "run");
    w = std::make_unique<LaunchWorld>();
    w->serve_version({.id = "1.21.4", .libraries = 1, .assets = 1, .java_major = 17});
    w->publish_manifest();
    w->serve_java(17);
    w->add_account();
  }
  void TearDown() override {
    w.reset();
    runtime_.reset();
  }
  static std::string home_root() {
    static std::string root = [] {
      char tmpl[] = "/tmp/zarvo-hooks-XXXXXX";
      return std::string(::mkdtemp(tmpl));
    }();
    return root;
  }
  instances::Instance waiting_instance(const std::string& name, const fs::path& gate) {
    return w->add_instance(name, "1.21.4", [&](instances::Instance& i) {
      i.ramMb = 512;
      i.jvmArgs = "-Dstandin.actions=say=ready,waitfile=" + gate.string();
    });
  }
  void release(const fs::path& gate) { std::ofstream(gate) << "go"; }

  std::unique_ptr<RuntimeDir> runtime_;
  std::unique_ptr<LaunchWorld> w;
};

TEST_F(GameHooksE2E, TwoGamesShareThePresenceAndTheRecordingUntilTheLastEnds) {
  test::FakeDiscord discord(fs::path(home_root()) / "run" / "discord-ipc-0");
  ASSERT_TRUE(discord.ok());
  test::FakeObs obs;
  ASSERT_TRUE(zarvo::test::settings().update([&](Settings& s) {
    s.discordRpc = true;
    s.obsEnabled = true;
    s.obsUrl = obs.url();
    s.obsScene = " Game ";
    s.obsAutoRecord = true;
    s.backupOnExit = true;
  }));
  const fs::path gate_a = fs::path(home_root()) / "gate-a", gate_b = fs::path(home_root()) / "gate-b";
  auto a = waiting_instance("Survival", gate_a);
  auto b = waiting_instance("Creative", gate_b);
  fs::create_directories(w->game_dir(a.id) / "saves" / "World A");
  std::ofstream(w->game_dir(a.id) / "saves" / "World A" / "level.dat") << "level";

  auto started = w->launch(a.id);
  ASSERT_TRUE(started.ok) << started.text();
  ASSERT_TRUE(eventually([&] { return obs_requests(obs).size() == 2; }));
  EXPECT_EQ(activities(discord), (std::vector<std::string>{"Playing Survival | Minecraft 1.21.4 · Vanilla"}));
  EXPECT_EQ(obs_requests(obs), (std::vector<std::string>{R"(SetCurrentProgramScene 0 {"sceneName":"Game"})",
                                                         "StartRecord 1 {}"}));
  EXPECT_EQ(obs.connections(), 1);

  started = w->launch(b.id, "mc.example.org");
  ASSERT_TRUE(started.ok) << started.text();
  ASSERT_TRUE(eventually([&] { return obs_requests(obs).size() == 4; }));
  EXPECT_EQ(activities(discord).back(), "Playing Creative | Minecraft 1.21.4 · on a server");

  // The first game ends while the second runs: presence and recording stay,
  // its worlds are backed up all the same.
  release(gate_a);
  ASSERT_FALSE(w->wait_exit(a.id).is_null());
  EXPECT_EQ(activities(discord).size(), 2u);
  EXPECT_EQ(obs_requests(obs).size(), 4u);
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::exists(w->env.data() / "backups" / a.id / "worlds", ec) &&
           !fs::is_empty(w->env.data() / "backups" / a.id / "worlds", ec);
  }));

  // The last one ends: the presence is cleared and the recording stopped.
  release(gate_b);
  ASSERT_FALSE(w->wait_exit(b.id).is_null());
  EXPECT_EQ(activities(discord).back(), "clear");
  EXPECT_EQ(obs_requests(obs).back(), "StopRecord 0 {}");
}

TEST_F(GameHooksE2E, NoObsExchangeForABlankSceneWithoutRecording) {
  test::FakeObs obs;
  ASSERT_TRUE(zarvo::test::settings().update([&](Settings& s) {
    s.discordRpc = false;
    s.obsEnabled = true;
    s.obsUrl = obs.url();
    s.obsScene = "  \t";
    s.obsAutoRecord = false;
  }));
  auto inst = w->add_instance("Quiet", "1.21.4", [](instances::Instance& i) {
    i.ramMb = 512;
    i.jvmArgs = "-Dstandin.actions=exit=0";
  });
  ASSERT_TRUE(w->launch(inst.id).ok);
  ASSERT_FALSE(w->wait_exit(inst.id).is_null());
  EXPECT_EQ(obs.connections(), 0);
}

TEST_F(GameHooksE2E, WithoutDiscordAndObsTheGameRunsAndNothingIsSaid) {
  ASSERT_TRUE(zarvo::test::settings().update([&](Settings& s) {
    s.discordRpc = true;
    s.obsEnabled = true;
    s.obsUrl = "ws://127.0.0.1:1";
    s.obsScene = "Game";
    s.obsAutoRecord = true;
  }));
  const fs::path gate = fs::path(home_root()) / "gate-alone";
  auto inst = waiting_instance("Alone", gate);
  ASSERT_TRUE(w->launch(inst.id).ok);
  ASSERT_TRUE(w->wait_log(inst.id, "ready"));
  EXPECT_EQ(w->call("running_games", json::object()).value, json::array({inst.id}));
  release(gate);
  auto exit = w->wait_exit(inst.id);
  ASSERT_FALSE(exit.is_null());
  EXPECT_EQ(exit["code"], 0);
  const std::string log = w->env.log_text();
  for (const char* word : {"Discord", "discord-ipc", "OBS", "127.0.0.1:1"})
    EXPECT_EQ(log.find(word), std::string::npos) << word << " in:\n" << log;
}

}  // namespace
