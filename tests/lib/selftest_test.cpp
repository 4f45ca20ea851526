// The launch self-test against a real launch of the stand-in game: verdicts
// by marker, early exits, world runs, stale logs, and that it leaves the
// accounts and instances as it found them on every path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

#include "commands/job.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "launch/launch_command.hpp"
#include "launch/running.hpp"
#include "instances/module.hpp"
#include "lib/selftest.hpp"
#include "support/run_task.hpp"
#include "support/task_job.hpp"
#include "launch/launch_world.hpp"
#include "lib/mode_run.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/line_program.hpp"
#include "support/temp_home.hpp"

using namespace zarvo;
using namespace zarvo::e2e;
using Lines = std::vector<std::string>;

namespace {

constexpr const char* kName = "selftest vanilla 1.21.4";

// Stand-in actions as one word of jvmArgs.
std::string blanks_encoded(const std::string& actions) {
  std::string out;
  for (char c : actions) out += c == ' ' ? std::string("%20") : std::string(1, c);
  return out;
}

struct Outcome {
  Status status;
  Lines lines;
};

class Selftest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = standin_unavailable()) GTEST_SKIP() << *why;
    w = std::make_unique<LaunchWorld>();
    w->serve_version({.id = "1.21.4", .java_major = 17});
    w->publish_manifest();
    w->serve_java(17);
    w->app->launch().deps().free_space = [](const fs::path&) { return std::optional<uint64_t>(100ull << 30); };
  }

  // Quick waits; polls plenty, so only a marker or the game's end stops the watch.
  static SelftestOptions options() {
    SelftestOptions o;
    o.version = "1.21.4";
    o.loader = "vanilla";
    o.hold = 0;
    o.timings.poll = std::chrono::milliseconds(50);
    o.timings.polls = 4000;
    o.timings.world_stay = std::chrono::milliseconds(1500);
    o.timings.hold_unit = std::chrono::milliseconds(10);
    o.timings.after_verdict = std::chrono::milliseconds(0);
    return o;
  }

  Outcome run(SelftestOptions o) {
    auto lines = std::make_shared<Lines>();
    auto m = std::make_shared<std::mutex>();
    o.print = [lines, m](std::string_view l) {
      std::lock_guard lock(*m);
      lines->emplace_back(l);
    };
    auto job = test::task_job("selftest");
    auto verdict = test::run_task(launch_selftest(*w->app, *job, std::move(o)));
    Status s = verdict ? Status{} : Status(std::move(verdict).error());
    std::lock_guard lock(*m);
    return {std::move(s), *lines};
  }

  // The test's own instance from an earlier run (kept), whose game runs these
  // stand-in actions.
  instances::Instance own_instance(const std::string& actions) {
    auto inst = w->add_instance(kName, "1.21.4", [&](instances::Instance& i) { i.jvmArgs = "-Dstandin.actions=" + blanks_encoded(actions); });
    std::ofstream(w->env.data() / "instances" / inst.id / std::string(kSelftestMarker));
    return inst;
  }

  std::vector<std::string> instance_names() {
    std::vector<std::string> names;
    for (auto& i : w->app->instances().store().list()) names.push_back(i.name + "|" + i.id);
    std::sort(names.begin(), names.end());
    return names;
  }
  size_t accounts() { return w->app->accounts().load()->accounts.size(); }

  bool exists(const std::string& id) { return fs::exists(w->env.data() / "instances" / id); }

  std::unique_ptr<LaunchWorld> w;
};

std::string verdict(const Outcome& o) { return o.lines.empty() ? "" : o.lines.back(); }

std::string printed(const Outcome& o) {
  std::string out;
  for (const auto& l : o.lines) out += l + "\n";
  return out;
}

}  // namespace

TEST(SelftestInputs, HoldValues) {
  const std::vector<std::pair<std::optional<std::string>, uint64_t>> cases = {
      {"5", 5}, {"+5", 5}, {"0", 0}, {"18446744073709551615", 18446744073709551615ull}, {std::nullopt, 3},
      {"", 3}, {"-1", 3}, {"5s", 3}, {"+", 3}, {" 5", 3}, {"18446744073709551616", 3}, {"\xff", 3}};
  for (const auto& [raw, secs] : cases) EXPECT_EQ(parse_hold(raw), secs) << raw.value_or("<absent>");
}

TEST(SelftestInputs, ArgumentsByPositionAndTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Lines args;
    Env env;
    std::string version, loader;
    std::optional<std::string> preset, world;
    uint64_t hold;
    bool keep;
  };
  const std::vector<Case> cases = {
      {{"--selftest"}, {}, "1.21.4", "fabric", std::nullopt, std::nullopt, 3, false},
      {{"--selftest", "1.20.1"}, {}, "1.20.1", "fabric", std::nullopt, std::nullopt, 3, false},
      {{"--selftest", "1.20.1", "quilt", "fps", "ignored"}, {}, "1.20.1", "quilt", "fps", std::nullopt, 3, false},
      {{"--selftest"}, {{"VQ_WORLD", ""}, {"VQ_KEEP", ""}, {"VQ_HOLD", "+7"}}, "1.21.4", "fabric", std::nullopt, "", 7, true},
      {{"--selftest"}, {{"VQ_WORLD", "My World"}}, "1.21.4", "fabric", std::nullopt, "My World", 3, false},
      // A world name that is not UTF-8 counts as none.
      {{"--selftest"}, {{"VQ_WORLD", "\xc3("}}, "1.21.4", "fabric", std::nullopt, std::nullopt, 3, false},
  };
  for (const auto& c : cases) {
    auto o = selftest_options(c.args, [&](const char* n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(o.version, c.version);
    EXPECT_EQ(o.loader, c.loader);
    EXPECT_EQ(o.preset, c.preset);
    EXPECT_EQ(o.world, c.world);
    EXPECT_EQ(o.hold, c.hold);
    EXPECT_EQ(o.keep, c.keep);
  }
}

// Either start-up marker passes, from the game's output or from a latest.log
// written since the launch; the temporary account and the instance are gone
// afterwards.
TEST_F(Selftest, OkByEitherMarker) {
  for (const char* actions : {"say=Sound engine started,hang", "say=Created: 1024x768,hang",
                              "latestlog=[Render thread/INFO]: Sound engine started,hang"}) {
    SCOPED_TRACE(actions);
    auto inst = own_instance(actions);
    auto o = run(options());
    ASSERT_TRUE(o.status) << o.status.error().render();
    ASSERT_GE(o.lines.size(), 3u);
    EXPECT_TRUE(o.lines[0].starts_with("launch returned after ")) << o.lines[0];
    EXPECT_TRUE(o.lines[0].ends_with(": None")) << o.lines[0];
    EXPECT_EQ(o.lines[1], "---- last log lines ----");
    EXPECT_EQ(verdict(o), "SELFTEST OK") << printed(o);
    EXPECT_EQ(accounts(), 0u);
    EXPECT_FALSE(exists(inst.id));
    EXPECT_TRUE(launch::running_instance_ids(w->app->launch().games()).empty());
  }
}

// A fresh instance runs the stand-in without actions: it ends at once, and so
// does the watch (its limit here is minutes).
TEST_F(Selftest, EarlyExitFailsAtOnceAndOnlyOwnThingsAreRemoved) {
  // A user's instance of the reserved name, without the marker.
  auto user = w->add_instance(kName, "1.21.4");
  auto acct = w->add_account();
  const auto before = instance_names();
  auto o = run(options());
  ASSERT_TRUE(o.status) << o.status.error().render();
  EXPECT_EQ(verdict(o), "SELFTEST FAILED") << printed(o);
  EXPECT_EQ(instance_names(), before);
  EXPECT_TRUE(exists(user.id));
  ASSERT_EQ(accounts(), 1u);
  EXPECT_EQ(w->app->accounts().load()->accounts[0].id, acct.id);
}

TEST_F(Selftest, StaleLatestLogNeverPasses) {
  auto inst = own_instance("exit=0");
  const fs::path logs = w->game_dir(inst.id) / "logs";
  fs::create_directories(logs);
  std::ofstream(logs / "latest.log") << "[12:00:00] [Render thread/INFO]: Sound engine started\n";
  struct utimbuf old {};
  old.actime = old.modtime = ::time(nullptr) - 3600;
  ASSERT_EQ(::utime((logs / "latest.log").c_str(), &old), 0);
  auto o = run(options());
  ASSERT_TRUE(o.status);
  EXPECT_EQ(verdict(o), "SELFTEST FAILED") << printed(o);
}

TEST_F(Selftest, WorldRuns) {
  struct Case {
    std::string world, actions, verdict;
  };
  const std::vector<Case> cases = {
      {"Test World", "say=logged in with entity id 42 at (0 64 0),hang", "SELFTEST OK"},
      {"Test World", "say=logged in with entity id 42,say=Mixin apply failed,hang", "SELFTEST FAILED"},
      {"Test World", "say=logged in with entity id 42,say=---- Game crashed! ----,hang", "SELFTEST FAILED"},
      // In the world, but gone before the stay ended.
      {"Test World", "say=logged in with entity id 42,exit=0", "SELFTEST FAILED"},
      // An empty world name is a world run: the start-up marker does not count.
      {"", "say=Sound engine started,exit=0", "SELFTEST FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.actions);
    own_instance(c.actions);
    auto opts = options();
    opts.world = c.world;
    auto o = run(opts);
    ASSERT_TRUE(o.status) << o.status.error().render();
    EXPECT_EQ(verdict(o), c.verdict) << printed(o);
  }
}

TEST_F(Selftest, KeepLeavesTheInstanceAndTheLastLinesAreTheLast25) {
  auto inst = own_instance("plain=40,say=Sound engine started,hang");
  auto opts = options();
  opts.keep = true;
  auto o = run(opts);
  ASSERT_TRUE(o.status);
  EXPECT_EQ(verdict(o), "SELFTEST OK") << printed(o);
  EXPECT_TRUE(fs::exists(w->env.data() / "instances" / inst.id / std::string(kSelftestMarker)));
  auto heading = std::find(o.lines.begin(), o.lines.end(), "---- last log lines ----");
  ASSERT_NE(heading, o.lines.end());
  const Lines last(heading + 1, o.lines.end() - 1);
  ASSERT_EQ(last.size(), 25u);
  EXPECT_EQ(last.back(), "Sound engine started");
  EXPECT_EQ(last.front(), "plain line 17");

  // Kept, it is reused by the next run: no second instance of the name.
  auto again = run(options());
  ASSERT_TRUE(again.status);
  EXPECT_EQ(verdict(again), "SELFTEST OK");
  EXPECT_TRUE(instance_names().empty());
}

// Errors end the test with nothing printed after them, and still leave
// nothing behind.
TEST_F(Selftest, EarlyErrorsCleanUp) {
  struct RefusingPresets final : instances::Presets {
    Result<std::vector<std::string>> preset_mod_slugs(const std::vector<std::string>&, const std::string&,
                                                      bool) const override {
      return Error("no such preset");
    }
  };
  auto opts = options();
  opts.preset = "nothing";
  opts.presets = std::make_shared<RefusingPresets>();
  auto refused = run(opts);
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().render(), "no such preset");
  EXPECT_TRUE(refused.lines.empty());
  EXPECT_TRUE(instance_names().empty());
  EXPECT_EQ(accounts(), 0u);

  // A launch that fails (a full disk) prints its outcome, then is an error.
  w->app->launch().deps().free_space = [](const fs::path&) { return std::optional<uint64_t>(1); };
  auto failed = run(options());
  ASSERT_FALSE(failed.status);
  ASSERT_EQ(failed.lines.size(), 1u);
  EXPECT_TRUE(failed.lines[0].starts_with("launch returned after ")) << failed.lines[0];
  EXPECT_NE(failed.lines[0].find(": Some(\"" + failed.status.error().render() + "\")"), std::string::npos)
      << failed.lines[0];
  EXPECT_TRUE(instance_names().empty());
  EXPECT_EQ(accounts(), 0u);
}

// The mode as a script runs it: a process of its own against the game's files
// on loopback, the verdict on standard output, errors on standard error.
TEST(SelftestMode, AsAProcess) {
  if (auto why = standin_unavailable()) GTEST_SKIP() << *why;
  test::TempHome home;
  zarvo::testing::FakeServer server;
  const std::string base = server.start();
  GameWorld world(server, base);
  world.serve_version({.id = "1.21.4", .java_major = 17});
  world.publish_manifest();
  world.serve_java(17);
  nlohmann::json file = zarvo::testing::endpoints_off(base);
  for (const auto& [role, url] : world.endpoints()) file[role] = url;
  const auto endpoints = home.root() / "endpoints.json";
  std::ofstream(endpoints) << file.dump();
  const std::vector<std::pair<std::string, std::string>> env = {
      {"ZARVO_ENDPOINTS_FILE", endpoints.string()},
      {"ZARVO_EXTRA_CA_FILE", zarvo::testing::FakeServer::ca_file()},
      {"ZARVO_STANDIN", "say=Sound engine started,hang"},
      {"VQ_HOLD", "0"}};

  auto ok = test::run_mode(home, {"--selftest", "1.21.4", "vanilla"}, env);
  EXPECT_EQ(ok.status, 0) << ok.err;
  ASSERT_GE(ok.out_lines.size(), 3u) << ok.out;
  EXPECT_TRUE(ok.out_lines[0].starts_with("launch returned after ")) << ok.out;
  EXPECT_EQ(ok.out_lines.back(), "SELFTEST OK") << ok.out;
  EXPECT_TRUE(ok.err_lines.empty()) << ok.err;
  // Nothing of the test stays: no instance, no account.
  const fs::path data = home.data() / "ZarvoClient";
  EXPECT_TRUE(fs::is_empty(data / "instances")) << ok.out;
  auto accounts = nlohmann::json::parse(read_file(data / "accounts.json").value_or("{}"));
  EXPECT_TRUE(accounts.value("accounts", nlohmann::json::array()).empty()) << accounts.dump();

  // A preset names mods only for its own loaders: "smp" names none for
  // vanilla, so both lists are empty and the test goes on to its verdict.
  auto other_loader = test::run_mode(home, {"--selftest", "1.21.4", "vanilla", "smp"}, env);
  EXPECT_EQ(other_loader.status, 0) << other_loader.err;
  ASSERT_GE(other_loader.out_lines.size(), 4u) << other_loader.out;
  EXPECT_EQ(other_loader.out_lines[0], "mods installed: []");
  EXPECT_EQ(other_loader.out_lines[1], "skipped: []");
  EXPECT_TRUE(other_loader.out_lines[2].starts_with("launch returned after ")) << other_loader.out;
  EXPECT_EQ(other_loader.out_lines.back(), "SELFTEST OK");
  EXPECT_TRUE(fs::is_empty(data / "instances"));

  // A game that ends before it ever started: the verdict is printed and the
  // status says the same, not success.
  auto env_exit = env;
  for (auto& [name, value] : env_exit)
    if (name == "ZARVO_STANDIN") value = "exit=0";
  auto failed = test::run_mode(home, {"--selftest", "1.21.4", "vanilla"}, env_exit);
  EXPECT_EQ(failed.status, 1) << failed.err;
  ASSERT_FALSE(failed.out_lines.empty()) << failed.out;
  EXPECT_EQ(failed.out_lines.back(), "SELFTEST FAILED") << failed.out;
  EXPECT_TRUE(failed.err_lines.empty()) << failed.err;
  EXPECT_TRUE(fs::is_empty(data / "instances"));
}
