// A crashed game through the real App: the stand-in game crashes, the exit
// watcher asks the crash module, and "game-exit" carries its explanation;
// analyze_crash answers the same afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <future>
#include <set>

#include "compat/instance_locks.hpp"
#include "core/fs.hpp"
#include "instances/module.hpp"
#include "launch/launch_world.hpp"
#include "support/run_task.hpp"
#include "settings/settings.hpp"

using namespace zarvo;
using namespace zarvo::e2e;
using nlohmann::json;

TEST(CrashE2E, TheStandinGameCrashingIsExplainedInGameExit) {
  if (auto why = standin_unavailable()) GTEST_SKIP() << *why;
  LaunchWorld w;
  w.serve_version({.id = "1.21.4", .libraries = 1, .assets = 1, .java_major = 17});
  w.publish_manifest();
  w.serve_java(17);
  w.add_account("Steve");
  auto inst = w.add_instance("Crashy", "1.21.4",
                             [](instances::Instance& i) { i.jvmArgs = "-Dstandin.actions=log,throw"; });
  // The report the game wrote a minute before it ended, naming the session
  // the way old versions printed it.
  const fs::path report = w.game_dir(inst.id) / "crash-reports" / "crash-2026-12-16_12.00.00-client.txt";
  ASSERT_TRUE(write_file_atomic(report,
                                "---- Minecraft Crash Report ----\n"
                                "Description: Unexpected error\n\n"
                                "java.lang.OutOfMemoryError: Java heap space\n"
                                "(Session ID is token:SECRETSESSION:0f00) failed\n"
                                "Suspected Mods: Sodium (sodium), Iris (iris)\n"));
  auto t = std::chrono::duration_cast<std::chrono::seconds>((w.env.clock.wall() - std::chrono::minutes(1)).time_since_epoch());
  timespec times[2] = {{t.count(), 0}, {t.count(), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, report.c_str(), times, 0), 0);

  auto answer = w.launch(inst.id);
  ASSERT_TRUE(answer.ok) << answer.text();
  json exit = w.wait_exit(inst.id);
  ASSERT_TRUE(exit.is_object()) << w.env.log_text();
  EXPECT_EQ(exit["code"], 1);
  ASSERT_TRUE(exit["crash"].is_object()) << exit.dump();
  const json& crash = exit["crash"];
  EXPECT_EQ(crash["title"], "Out of memory (RAM)");
  EXPECT_EQ(crash["detail"],
            "The game doesn't have enough RAM. Give it more in the instance settings (6–8 GB for big modpacks), or "
            "turn down shaders / Distant Horizons.");
  EXPECT_EQ(crash["suspect"], "Sodium (sodium)");
  EXPECT_EQ(crash["crashFile"], report.string());
  // The game's own lines first (its two streams in whatever order they
  // came), then the report's; the session masked.
  auto excerpt = crash["excerpt"].get<std::vector<std::string>>();
  ASSERT_EQ(excerpt.size(), 6u) << crash.dump();
  std::multiset<std::string> game_lines(excerpt.begin(), excerpt.begin() + 3);
  EXPECT_EQ(game_lines.count("Exception in thread \"main\" java.lang.IllegalStateException: stand-in crash on request"),
            1u) << crash.dump();
  EXPECT_EQ(game_lines.count("  java.lang.RuntimeException: boom"), 1u) << crash.dump();
  EXPECT_EQ(std::vector<std::string>(excerpt.begin() + 3, excerpt.end()),
            (std::vector<std::string>{"Description: Unexpected error", "java.lang.OutOfMemoryError: Java heap space",
                                      "(Session ID is token:***) failed"}));
  EXPECT_EQ(exit.dump().find("SECRETSESSION"), std::string::npos);
  EXPECT_EQ(w.env.log_text().find("SECRETSESSION"), std::string::npos);

  // Asked again by the page, the same explanation.
  auto again = w.call("analyze_crash", {{"id", inst.id}});
  ASSERT_TRUE(again.ok) << again.text();
  EXPECT_EQ(again.value, crash);
}

// A repair waits for the instance's lock that the compatibility fixer holds,
// and goes on once it is free.
TEST(CrashE2E, RepairsWaitForTheInstancesLock) {
  LaunchWorld w;
  auto inst = w.add_instance("Locked", "1.21.4", [](instances::Instance& i) { i.loader = "fabric"; });
  auto taking = w.app->instance_locks().lock(inst.id);
  auto guard = test::run_task(std::move(taking));
  ASSERT_TRUE(guard.holds());

  auto answered = std::make_shared<std::promise<test::Answer>>();
  auto answer = answered->get_future();
  Invocation inv;
  inv.name = "repair_apply";
  inv.args = {{"instance", inst.id}, {"ids", json::array()}};
  inv.responder = Responder([answered](bool ok, std::string text) {
    answered->set_value(test::Answer{ok, json::parse(text), text});
  });
  w.app->dispatcher().dispatch(std::move(inv));
  ASSERT_TRUE(eventually([&] { return w.app->instance_locks().waiting(inst.id) == 1; }, std::chrono::seconds(30)));
  EXPECT_FALSE(exists_quiet(w.app->instances().store().instance_dir(inst.id) / "repair-backups"));

  guard.release();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto got = answer.get();
  EXPECT_TRUE(got.ok) << got.text();
  EXPECT_TRUE(exists_quiet(w.app->instances().store().instance_dir(inst.id) / "repair-backups"));
  EXPECT_FALSE(w.app->instance_locks().held(inst.id));
}
