// A new user's optimisation through the real App: the plan on an injected
// low-tier machine, the apply, a game played with the stand-in (apply and
// undo are refused while it runs), and the undo bringing the old options and
// memory back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "instances/module.hpp"
#include "launch/launch_world.hpp"
#include "optimizer/module.hpp"

using namespace zarvo;
using namespace zarvo::e2e;
using nlohmann::json;

TEST(OptimizerE2E, NewUserAppliesPlaysAndUndoes) {
  if (auto why = standin_unavailable()) GTEST_SKIP() << *why;
  LaunchWorld w;
  w.serve_version({.id = "1.21.4", .libraries = 1, .assets = 1, .java_major = 17});
  w.publish_manifest();
  w.serve_java(17);
  w.add_account("Steve");
  const fs::path go = w.env.home.root() / "go";
  auto inst = w.add_instance("First world", "1.21.4", [&](instances::Instance& i) {
    i.ramMb = 6144;
    i.jvmArgs = "-Dstandin.actions=log,waitfile=" + go.string();
  });

  // Four threads by the cgroup quota on a 16-thread machine, 8 GiB.
  const fs::path machine = w.env.home.root() / "machine";
  ASSERT_TRUE(write_file_atomic(machine / "cgroup", "0::/\n"));
  ASSERT_TRUE(write_file_atomic(machine / "cg" / "cpu.max", "400000 100000\n"));
  ASSERT_TRUE(write_file_atomic(machine / "meminfo", "MemTotal:        8388608 kB\n"));
  auto& hardware = w.app->optimizer().deps().hardware;
  hardware.meminfo = machine / "meminfo";
  hardware.threads.affinity = 16;
  hardware.threads.proc_self_cgroup = machine / "cgroup";
  hardware.threads.cgroup_root = machine / "cg";

  // The options the game wrote when the user first played.
  const std::string options =
      "version:4189\nrenderDistance:16\nsimulationDistance:12\ngraphicsMode:1\nmaxFps:120\nenableVsync:true\n";
  ASSERT_TRUE(write_file_atomic(w.game_dir(inst.id) / "options.txt", options));

  auto plan = w.call("optimize_plan", {{"instance", inst.id}});
  ASSERT_TRUE(plan.ok) << plan.text();
  EXPECT_EQ(plan.value["tier"], "low");
  EXPECT_EQ(plan.value["hardware"], "4 CPU threads, 8 GB RAM");
  std::vector<std::string> ids;
  for (const auto& c : plan.value["changes"]) ids.push_back(c["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"opt:graphicsMode=0", "opt:maxFps=260", "opt:enableVsync=false",
                                           "opt:simulationDistance=6", "opt:renderDistance=8", "ram:3072"}));
  auto applied = w.call("optimize_apply", {{"instance", inst.id}, {"ids", ids}});
  ASSERT_TRUE(applied.ok) << applied.text();
  EXPECT_EQ(*read_file(w.game_dir(inst.id) / "options.txt"),
            "version:4189\nrenderDistance:8\nsimulationDistance:6\ngraphicsMode:0\nmaxFps:260\nenableVsync:false\n");

  // Played: while the game runs, its files are the launch's to put back.
  auto launched = w.launch(inst.id);
  ASSERT_TRUE(launched.ok) << launched.text();
  ASSERT_TRUE(w.wait_log(inst.id, "Hello from the stand-in")) << w.env.log_text();
  const std::string running = error_to_text(instances::game_running_error());
  auto refused = w.call("optimize_undo", {{"instance", inst.id}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text(), running);
  refused = w.call("optimize_apply", {{"instance", inst.id}, {"ids", {"opt:renderDistance=2"}}});
  EXPECT_EQ(refused.text(), running);
  ASSERT_TRUE(write_file_atomic(go, "go"));
  json exit = w.wait_exit(inst.id);
  ASSERT_TRUE(exit.is_object()) << w.env.log_text();
  EXPECT_EQ(exit["code"], 0);
  // The game ran with the memory the plan chose.
  bool xmx = false;
  for (const auto& line : w.game_log(inst.id)) xmx = xmx || line.find("-Xmx3072M") != std::string::npos;
  EXPECT_TRUE(xmx) << "no -Xmx3072M among the stand-in's lines";

  auto undone = w.call("optimize_undo", {{"instance", inst.id}});
  ASSERT_TRUE(undone.ok) << undone.text();
  EXPECT_EQ(*read_file(w.game_dir(inst.id) / "options.txt"), options);
  auto again = w.call("optimize_plan", {{"instance", inst.id}});
  EXPECT_EQ(again.value["undoAvailable"], false);
  auto record = w.call("get_instance", {{"id", inst.id}});
  ASSERT_TRUE(record.ok) << record.text();
  EXPECT_EQ(record.value["ramMb"], 6144);
}
