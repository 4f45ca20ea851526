// A warm launch: every file of the version already present (about 4000 asset
// objects, about 100 libraries, the Java runtime, the natives), the manifest
// cached. Each run is launch_instance through the App's dispatcher until its
// answer, which comes once the Java process has been spawned and registered;
// the game is then killed (untimed) before the next run. The first launch
// fetches everything from the loopback fake services and is not counted.
//
// The figures are the median of 20 runs (the "median" aggregate), with each
// pipeline step's median as a counter in milliseconds.
//
// Usage: launch_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "launch/launch_command.hpp"
#include "launch/launch_world.hpp"
#include "launch/running.hpp"
#include "bench_util.hpp"
#include "gbench_main.hpp"

namespace {

using namespace zarvo;
using namespace zarvo::e2e;

const size_t kAssets = zarvo::bench::smoke_or<size_t>(20, 4000);
const size_t kLibraries = zarvo::bench::smoke_or<size_t>(3, 100);

struct Bench {
  std::unique_ptr<LaunchWorld> world;
  std::string instance;
  std::string error;
  std::mutex steps_mutex;
  std::map<std::string, double> steps_ms;  // of the current run

  // Kills the running game and waits until its exit is through.
  bool stop_game(size_t exits_before) {
    launch::kill_game(world->app->launch().games(), instance);
    return eventually([&] { return world->env.sink.named("game-exit").size() > exits_before; });
  }
};

Bench* bench() {
  static Bench* made = [] {
    auto* b = new Bench;
    std::string why;
    if (!standin_game(&why)) {
      b->error = "no stand-in game: " + why;
      return b;
    }
    b->world = std::make_unique<LaunchWorld>();
    LaunchWorld& w = *b->world;
    w.serve_version({.id = "1.21.4",
                     .libraries = kLibraries,
                     .assets = kAssets,
                     .asset_bytes = 24 * 1024 * 1024,
                     .java_major = 17});
    w.publish_manifest();
    w.serve_java(17);
    w.add_account();
    b->instance = w.add_instance("Bench", "1.21.4", [](instances::Instance& i) { i.ramMb = 1024; }).id;
    w.app->launch().deps().on_step = [b](std::string_view step, std::chrono::nanoseconds took) {
      std::lock_guard lock(b->steps_mutex);
      b->steps_ms[std::string(step)] += std::chrono::duration<double, std::milli>(took).count();
    };
    // The cold launch fetches everything.
    auto first = w.launch(b->instance);
    if (!first.ok) {
      b->error = "cold launch failed: " + first.text();
      return b;
    }
    if (!b->stop_game(0)) b->error = "the cold launch's game did not end";
    w.env.server.clear_log();
    return b;
  }();
  return made;
}

void BM_WarmLaunch(benchmark::State& state) {
  Bench* b = bench();
  if (!b->error.empty()) {
    state.SkipWithError(b->error.c_str());
    return;
  }
  LaunchWorld& w = *b->world;
  for (auto _ : state) {
    {
      std::lock_guard lock(b->steps_mutex);
      b->steps_ms.clear();
    }
    const size_t exits = w.env.sink.named("game-exit").size();
    auto t0 = std::chrono::steady_clock::now();
    auto answer = w.launch(b->instance);
    auto took = std::chrono::steady_clock::now() - t0;
    if (!answer.ok) {
      state.SkipWithError(("launch failed: " + answer.text()).c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    {
      std::lock_guard lock(b->steps_mutex);
      for (const auto& [step, ms] : b->steps_ms) state.counters[step] = ms;
    }
    if (!b->stop_game(exits)) {
      state.SkipWithError("the game did not end after kill_game");
      return;
    }
  }
  // A warm launch asks the network for nothing.
  state.counters["requests"] = static_cast<double>(w.env.server.requests().size());
}

BENCHMARK(BM_WarmLaunch)
    ->Iterations(1)
    ->Repetitions(::zarvo::bench::smoke_or(1, 20))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  const int failed = zarvo::bench::run_benchmarks(argc, argv);
  // The world's temporary home goes with it.
  ::bench()->world.reset();
  return failed;
}
