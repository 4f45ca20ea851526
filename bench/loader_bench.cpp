// Mod loaders against the launch tests' fake services on loopback:
//
// - BM_ListVersions/<loader>: fetch_loader_versions for game 1.21.4 with lists
//   of the real services' sizes (Fabric 250 loader versions, Quilt 300,
//   NeoForge 1,500 versions, Forge a table of 90 game versions with 3,000
//   entries and its promotions). The first call of each (untimed) fills the
//   Forge table's cache, so Forge reads its table from the warm cache and asks
//   the network only for the promotions; the others ask their service, over a
//   connection already open.
// - BM_InstallFabric: the launch's loader step for a Fabric instance whose game
//   version is present (document, client jar, 40 libraries): the loader list,
//   the profile, its document written, installedId saved; then the merged
//   version's files, of which only the loader's 10 libraries (3.1 MiB with
//   their .sha1 files) are fetched. Between runs (untimed) the loader's
//   version folder and libraries are removed and installedId cleared.
//
// The figures are the median of 20 runs each (the "median" aggregate).
//
// Usage: loader_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "instances/module.hpp"
#include "launch/launch_world.hpp"
#include "launch/loader_step.hpp"
#include "loaders/install.hpp"
#include "loaders/versions.hpp"
#include "minecraft/install.hpp"
#include "minecraft/versions.hpp"
#include "support/task_job.hpp"
#include "support/test_http.hpp"
#include "bench_util.hpp"
#include "gbench_main.hpp"

namespace {

using namespace zarvo;
using namespace zarvo::e2e;
using nlohmann::json;
using zarvo::testing::FakeResponse;

// Only the serve_fabric_profile route for this pair of versions answers a profile request, so the
// loader step has to settle on 0.16.9. The list routes in serve_lists spell 1.21.4 out, so a
// change of game version has to be made there too.
constexpr const char* kGame = "1.21.4";
constexpr const char* kFabricLoader = "0.16.9";
// Comes to fabric-loader-0.16.9-1.21.4. The served profile carries this id, the version folder
// removed between runs is named after it, and BM_InstallFabric compares installedId with it, so
// all three have to agree.
const std::string kFabricId = std::string("fabric-loader-") + kFabricLoader + "-" + kGame;

// Keeps the low byte of each generator output. The same seed and length give the same bytes in
// every process, so each start of the program serves the same bodies with the same digests.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

struct Library {
  // The three strings together form the Maven coordinate group:artifact:version; size is the
  // length in bytes of the made-up jar body.
  std::string group, artifact, version;
  size_t size;
};
// A current Fabric profile's libraries, with sizes near the real jars'.
const Library kFabricLibraries[] = {
    {"net.fabricmc", "fabric-loader", "0.16.9", 1400 * 1024}, {"net.fabricmc", "intermediary", "1.21.4", 560 * 1024},
    {"net.fabricmc", "sponge-mixin", "0.15.4+mixin.0.8.7", 1500 * 1024},
    {"org.ow2.asm", "asm", "9.7.1", 125 * 1024},          {"org.ow2.asm", "asm-analysis", "9.7.1", 35 * 1024},
    {"org.ow2.asm", "asm-commons", "9.7.1", 73 * 1024},   {"org.ow2.asm", "asm-tree", "9.7.1", 52 * 1024},
    {"org.ow2.asm", "asm-util", "9.7.1", 94 * 1024},      {"io.github.llamalad7", "mixinextras-fabric", "0.4.1", 190 * 1024},
    {"net.fabricmc", "tiny-mappings-parser", "0.3.0+build.17", 40 * 1024},
};

// Only the dots of the group become slashes; the version keeps its own. So net.fabricmc,
// fabric-loader, 0.16.9 gives net/fabricmc/fabric-loader/0.16.9/fabric-loader-0.16.9.jar. The
// result is relative: it serves both as the tail of a route and as a path under the libraries
// folder.
std::string maven_path(const Library& l) {
  std::string g = l.group;
  std::replace(g.begin(), g.end(), '.', '/');
  return fmt::format("{}/{}/{}/{}-{}.jar", g, l.artifact, l.version, l.artifact, l.version);
}

// A non-empty error means the setup stopped early and instance may still be empty, so the
// benchmarks look at error before they use anything else.
struct Bench {
  std::unique_ptr<LaunchWorld> world;
  std::string instance;
  std::string error;
};

void serve_lists(LaunchWorld& w) {
  json fabric = json::array();
  // Counts down so that the highest version stands first. The pair i / 20 and i % 20 differs for
  // each i, so no version repeats: 250 gives 0.12.10, 249 gives 0.12.9.
  for (int i = 250; i > 0; --i)
    fabric.push_back({{"loader", {{"version", fmt::format("0.{}.{}", i / 20, i % 20)}, {"stable", i % 3 == 0}}},
                      {"intermediary", {{"version", kGame}}}});
  // Turns the first entry, 0.12.10 and not stable (250 % 3 is 1), into the stable loader whose
  // profile is served. The loop stops short of 0.16, so this makes no duplicate.
  fabric[0]["loader"]["version"] = kFabricLoader;
  fabric[0]["loader"]["stable"] = true;
  json quilt = json::array();
  // Every fourth entry is a beta: 300 gives 0.15.0-beta.1, 299 gives 0.14.19.
  for (int i = 300; i > 0; --i)
    quilt.push_back({{"loader", {{"version", fmt::format("0.{}.{}{}", i / 20, i % 20, i % 4 ? "" : "-beta.1")}}}});
  // Two majors, seven minors and 107 patches make 1,498 versions. Patches divisible by 5 are
  // betas, so 21.4.5-beta is followed by 21.4.6.
  json neo = {{"versions", json::array()}};
  for (int major = 20; major <= 21; ++major)
    for (int minor = 0; minor <= 6; ++minor)
      for (int patch = 0; patch < 107; ++patch)
        neo["versions"].push_back(fmt::format("{}.{}.{}{}", major, minor, patch, patch % 5 ? "" : "-beta"));
  json forge = json::object();
  json promos = {{"homepage", "https://example.invalid"}, {"promos", json::object()}};
  // Game 0 is the benchmarked one, with 37 entries; the other 89 have 33 each, 2,974 in all. Their
  // names run from 1.6.1 (g = 1) to 1.20.5 (g = 89).
  for (int g = 0; g < 90; ++g) {
    const std::string game = g == 0 ? kGame : fmt::format("1.{}.{}", 6 + g / 6, g % 6);  // never 1.21.x
    json list = json::array();
    for (int v = 0; v < 33 + (g == 0 ? 4 : 0); ++v) list.push_back(fmt::format("{}-{}.0.{}", game, 40 + g, v));
    forge[game] = list;
    // A promotion names the version without the game prefix: 40.0.3 here stands for the list entry
    // 1.21.4-40.0.3. Each list has at least 33 entries, so the promoted one is always in it.
    promos["promos"][game + "-recommended"] = fmt::format("{}.0.3", 40 + g);
  }
  // The /fabric, /quilt and /neoforge prefixes have to match the endpoints that bench() sets on
  // the environment.
  w.env.server.route("GET", "/fabric/v2/versions/loader/1.21.4", FakeResponse::json(fabric.dump()));
  w.env.server.route("GET", "/quilt/v3/versions/loader/1.21.4", FakeResponse::json(quilt.dump()));
  w.env.server.route("GET", "/neoforge/api/maven/versions/releases/net/neoforged/neoforge",
                     FakeResponse::json(neo.dump()));
  w.env.server.route("GET", "/forge/net/minecraftforge/forge/maven-metadata.json", FakeResponse::json(forge.dump()));
  w.env.server.route("GET", "/forge/net/minecraftforge/forge/promotions_slim.json", FakeResponse::json(promos.dump()));
}

void serve_fabric_profile(LaunchWorld& w) {
  const std::string maven = w.env.base + "/maven/fabric/";
  // inheritsFrom ties the profile to the game version that bench() installs beforehand; resolving
  // the profile's id then gives the merged document.
  json profile = {{"id", kFabricId},
                  {"inheritsFrom", kGame},
                  {"type", "release"},
                  {"mainClass", "net.fabricmc.loader.impl.launch.knot.KnotClient"},
                  {"releaseTime", "2024-12-04T00:00:00+00:00"},
                  {"arguments", {{"game", json::array()}, {"jvm", json::array({"-DFabricMcEmu= net.minecraft.client.main.Main "})}}},
                  {"libraries", json::array()}};
  unsigned seed = 1;
  for (const Library& l : kFabricLibraries) {
    profile["libraries"].push_back({{"name", l.group + ":" + l.artifact + ":" + l.version}, {"url", maven}});
    // Each library takes the next seed and so has a body of its own. The .sha1 route is computed
    // from that same body, which keeps the two in step when a size or the order of the table
    // changes.
    const std::string body = random_bytes(l.size, seed++);
    const std::string path = "/maven/fabric/" + maven_path(l);
    w.env.server.route("GET", path, FakeResponse::ok(body, "application/java-archive"));
    w.env.server.route("GET", path + ".sha1", FakeResponse::ok(fixtures::sha1_of(body), "text/plain"));
  }
  w.env.server.route("GET", fmt::format("/fabric/v2/versions/loader/{}/{}/profile/json", kGame, kFabricLoader),
                     FakeResponse::json(profile.dump()));
}

// Builds the world on the first call and hands the same one to every later call and repetition, so
// the setup is paid once and outside the timed spans. A failed setup is kept as well: it isn't
// tried again, and each benchmark reports its error.
Bench* bench() {
  static Bench* made = [] {
    auto* b = new Bench;
    b->world = std::make_unique<LaunchWorld>(true, [](fixtures::GameFilesEnv& env) {
      env.set("fabric.meta", env.base + "/fabric");
      env.set("quilt.meta", env.base + "/quilt");
      env.set("neoforge.maven", env.base + "/neoforge");
    });
    LaunchWorld& w = *b->world;
    w.serve_version({.id = kGame, .libraries = 40, .assets = 2, .java_major = 17});
    w.publish_manifest();
    serve_lists(w);
    serve_fabric_profile(w);
    // The game version's own files, present before any run.
    Status present = fixtures::run(minecraft::ensure_version_json(w.env.files, kGame));
    // Each step runs only if the one before succeeded and otherwise passes its error on, so the
    // single check of files below reports whichever step failed first.
    auto doc = present ? fixtures::run(minecraft::resolve_version_json(w.env.files, kGame)) : Result<Json>(present.error());
    auto files = doc ? fixtures::run(minecraft::install_version_files(w.env.files, kGame, *test::task_job("bench"), *doc))
                     : Result<minecraft::VersionFiles>(doc.error());
    if (!files) {
      b->error = "the game version could not be installed: " + files.error().render();
      return b;
    }
    b->instance = w.add_instance("Fabric", kGame, [](instances::Instance& i) { i.loader = "fabric"; }).id;
    // The first listing of each fills the Forge table's cache.
    for (const char* loader : {"fabric", "quilt", "forge", "neoforge"}) {
      auto list = fixtures::run(loaders::fetch_loader_versions(w.env.files, loader, kGame));
      // An empty list counts as a failure too, since timing a listing of nothing would give a
      // figure that looks good and means nothing.
      if (!list || list->empty()) {
        b->error = fmt::format("listing {} failed: {}", loader, list ? "empty" : list.error().render());
        return b;
      }
    }
    return b;
  }();
  return made;
}

void BM_ListVersions(benchmark::State& state, const char* loader) {
  Bench* b = bench();
  if (!b->error.empty()) {
    state.SkipWithError(b->error.c_str());
    return;
  }
  size_t entries = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto list = fixtures::run(loaders::fetch_loader_versions(b->world->env.files, loader, kGame));
    // The clock stops before the result is looked at, so the check and the counter stay out of the
    // figure.
    auto took = std::chrono::steady_clock::now() - t0;
    if (!list) {
      state.SkipWithError(list.error().render().c_str());
      return;
    }
    entries = list->size();
    // configure asks for manual time, so the reported time is the sum of what is passed here, in
    // seconds.
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
  state.counters["entries"] = static_cast<double>(entries);
}

// Each iteration first undoes the earlier install, then times the loader step, the resolving of
// the merged document and the fetch of its files as one span.
void BM_InstallFabric(benchmark::State& state) {
  Bench* b = bench();
  if (!b->error.empty()) {
    state.SkipWithError(b->error.c_str());
    return;
  }
  LaunchWorld& w = *b->world;
  auto& store = w.app->instances().store();
  loaders::Installer installer{w.env.files};
  for (auto _ : state) {
    // Untimed: no trace of an earlier run.
    std::error_code ec;
    // Errors go into ec and are ignored, because before the first run there is nothing to remove.
    fs::remove_all(w.meta() / "versions" / kFabricId, ec);
    for (const Library& l : kFabricLibraries) fs::remove(w.meta() / "libraries" / maven_path(l), ec);
    // The patch gives back the updated instance, and that copy is what install_loader receives
    // below, so the step starts from an empty installedId.
    auto cleared = store.patch(b->instance, [](instances::Instance& i) -> Status {
      i.installedId.clear();
      return {};
    });
    if (!cleared) {
      state.SkipWithError(cleared.error().render().c_str());
      return;
    }

    auto t0 = std::chrono::steady_clock::now();
    auto inst = fixtures::run(launch::install_loader(w.env.files, store, installer, *cleared, *test::task_job("bench")));
    auto doc = inst ? fixtures::run(minecraft::resolve_version_json(w.env.files, inst->installedId)) : Result<Json>(inst.error());
    auto files = doc ? fixtures::run(minecraft::install_version_files(w.env.files, kFabricId, *test::task_job("bench"), *doc))
                     : Result<minecraft::VersionFiles>(doc.error());
    auto took = std::chrono::steady_clock::now() - t0;
    if (!files) {
      state.SkipWithError(files.error().render().c_str());
      return;
    }
    // Checked after the clock has stopped. A run that ended with another version id, or without
    // the first library on disk, is reported as an error instead of being counted as a fast
    // install.
    if (inst->installedId != kFabricId || !exists_quiet(w.meta() / "libraries" / maven_path(kFabricLibraries[0]))) {
      state.SkipWithError("the loader was not installed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}

// One iteration per repetition makes each repetition a single run, so the median is taken over
// runs and not over averages of several. A smoke run does one repetition instead of 20.
void configure(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->Repetitions(::zarvo::bench::smoke_or(1, 20))->UseManualTime()->Unit(benchmark::kMillisecond)->ReportAggregatesOnly(true);
}

BENCHMARK_CAPTURE(BM_ListVersions, fabric, "fabric")->Apply(configure);
BENCHMARK_CAPTURE(BM_ListVersions, quilt, "quilt")->Apply(configure);
BENCHMARK_CAPTURE(BM_ListVersions, forge, "forge")->Apply(configure);
BENCHMARK_CAPTURE(BM_ListVersions, neoforge, "neoforge")->Apply(configure);
BENCHMARK(BM_InstallFabric)->Apply(configure);

}  // namespace

// The world hangs on a static plain pointer that nothing deletes, so it is torn down by hand once
// the benchmarks are over. The leading :: picks the function, since bench is also a namespace
// inside zarvo.
int main(int argc, char** argv) {
  const int failed = zarvo::bench::run_benchmarks(argc, argv);
  ::bench()->world.reset();
  return failed;
}
