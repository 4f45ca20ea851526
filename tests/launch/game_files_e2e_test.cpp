// Recording mode and light mode around real runs of the stand-in game: what
// they change is in place while the game runs and taken back however the game
// ends, or when the launcher died before it could.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "commands/job.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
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

namespace {

enum class Fault { error, cancel, exception };

// The real game-file steps, with a fault injected right after one of them
// made its change: it fails, the launch is cancelled, or it throws.
class FaultySteps : public loaders::GameFiles {
 public:
  FaultySteps(loaders::CompanionDeps companion, JobRegistry& jobs, std::string step, Fault fault)
      : GameFiles({}, {}, std::move(companion)), jobs_(jobs), step_(std::move(step)), fault_(fault) {}

  Status apply_recording_mode(bool on, const fs::path& game_dir) override {
    ZV_TRY_STATUS(GameFiles::apply_recording_mode(on, game_dir));
    return fault_here("recording");
  }
  Status apply_light_mode(const std::string& id, bool on) override {
    ZV_TRY_STATUS(GameFiles::apply_light_mode(id, on));
    return fault_here("light");
  }
  rt::Task<void> migrate_companion_mod_files(fs::path game_dir) override {
    // (Named before they are awaited: g++ 12 destroys temporaries inside a
    // co_await expression twice.)
    co_await GameFiles::migrate_companion_mod_files(std::move(game_dir));
    std::string step = "migrate";
    (void)co_await fault_async(std::move(step));
  }
  rt::Task<Status> place_companion_mod(instances::Instance inst, fs::path game_dir, const Job& job) override {
    Status placed = co_await GameFiles::place_companion_mod(std::move(inst), std::move(game_dir), job);
    if (!placed) co_return placed;
    std::string step = "companion";
    co_return co_await fault_async(std::move(step));
  }

 private:
  // Once: the undo goes through the same steps (switching a mode off) and
  // must be let through.
  Status fault_here(const std::string& step) {
    if (step != step_ || fired_) return {};
    fired_ = true;
    switch (fault_) {
      case Fault::error: return Error("failed at " + step);
      case Fault::cancel: jobs_.cancel_all(); return {};
      case Fault::exception: throw std::runtime_error("thrown at " + step);
    }
    return {};
  }
  rt::Task<Status> fault_async(std::string step) {
    if (step == step_ && fault_ == Fault::cancel && !fired_) {
      fired_ = true;
      jobs_.cancel_all();
      // The cancellation reaches the job's strand before this resumes.
      auto ex = co_await rt::asio::this_coro::executor;
      co_await rt::asio::post(ex, rt::asio::use_awaitable);
      co_return Status{};
    }
    co_return fault_here(step);
  }

  JobRegistry& jobs_;
  std::string step_;
  Fault fault_;
  std::atomic<bool> fired_{false};
};

// Every regular file below root with its bytes.
std::map<std::string, std::string> files_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = read_file(it->path()).value_or("?");
  }
  return out;
}

}  // namespace

// Whatever ends a launch after a step changed the game's files (an error, a
// cancellation or an exception at that step, or a start that fails), every
// change is taken back: the game folder holds the player's files as they were,
// and no bridge file with this run's secret. Only the companion jar and the
// launcher file, which the next launch writes anyway, may stay.
TEST_F(GameFileSwitches, EveryExitAfterAFileChangeUndoesIt) {
  const std::string version = "1.21.10";
  auto v = w->serve_version({.id = version, .libraries = 2, .assets = 2, .java_major = 17});
  w->publish_manifest();
  w->env.write_local_version(v.id, v.doc);
  const auto jar = loaders::companion_source_jar("fabric", version);
  ASSERT_TRUE(jar);
  const fs::path resources = w->env.home.root() / "resources";
  ASSERT_TRUE(write_file_atomic(resources / *jar, mod_jar("zarvo")));
  loaders::CompanionDeps companion;
  companion.settings = &w->env.home.settings();
  companion.bridge = [] { return loaders::BridgeInfo{4711, "bridge-secret"}; };
  companion.source_dirs = [resources] { return std::vector<fs::path>{resources}; };

  struct Case {
    std::string step;
    Fault fault;
  };
  std::vector<Case> cases;
  for (const char* step : {"recording", "light", "migrate", "companion"})
    for (Fault f : {Fault::error, Fault::cancel, Fault::exception})
      if (!(std::string(step) == "migrate" && f == Fault::error))  // it reports no failure
        cases.push_back({step, f});
  cases.push_back({"start", Fault::error});  // a wrapper that cannot be run

  int n = 0;
  for (const Case& c : cases) {
    const char* kinds[] = {"error", "cancel", "exception"};
    SCOPED_TRACE(c.step + " " + kinds[static_cast<int>(c.fault)]);
    auto inst = w->add_instance(fmt::format("Undo {}", n++), version, [&](instances::Instance& i) {
      i.loader = "fabric";
      i.installedId = version;
      i.recordingMode = true;
      i.lightMode = true;
      if (c.step == "start") i.wrapperCommand = (w->env.home.root() / "no-such-wrapper").string();
    });
    const fs::path game = w->game_dir(inst.id);
    ASSERT_TRUE(write_file_atomic(game / "options.txt", kOptions));
    ASSERT_TRUE(write_file_atomic(game / "mods/distanthorizons-2.3.jar", mod_jar("distanthorizons")));
    ASSERT_TRUE(write_file_atomic(game / "mods/fabric-api-0.1.jar", mod_jar("fabric-api")));
    ASSERT_TRUE(write_file_atomic(game / "config/zarvo-bridge.json", "an earlier run's bridge"));
    const auto before = files_of(game);

    w->app->launch().deps().game_files =
        std::make_shared<FaultySteps>(companion, w->app->jobs(), c.step, c.fault);
    auto answer = w->launch(inst.id);
    ASSERT_FALSE(answer.ok);
    switch (c.fault) {
      case Fault::error:
        if (c.step == "start")
          EXPECT_NE(answer.text().find("no-such-wrapper"), std::string::npos) << answer.text();
        else
          EXPECT_EQ(answer.text(), "failed at " + c.step);
        break;
      case Fault::cancel: EXPECT_EQ(answer.text(), "The operation was cancelled"); break;
      case Fault::exception: EXPECT_EQ(answer.text(), "thrown at " + c.step); break;
    }
    EXPECT_FALSE(w->app->launch().games().running.is_running(inst.id));

    // Before the companion step the earlier bridge file is not this launch's
    // to touch; from it on, the file written for this run goes.
    auto after = files_of(game);
    after.erase("mods/zarvo-mod.jar");
    after.erase("config/zarvo-launcher.json");
    auto expected = before;
    if (c.step == "companion" || c.step == "start") expected.erase("config/zarvo-bridge.json");
    EXPECT_EQ(after, expected);
    EXPECT_EQ(w->env.log_text().find("not undone"), std::string::npos);
  }
}
