// The optimisation plan of an instance with 300 mod jars (two copies of one
// mod among them) and a 50 MB latest.log, Modrinth faked on loopback and
// answering at once, through the real dispatcher, beside `unzip -p` of the
// 300 metadata entries plus `grep -F " mods:"` over the log, in the same run.
// Prints the load average, since the machine is shared. Not a test: run by
// hand, its figures go into the README.
// Usage: optimizer_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "instances/instance.hpp"
#include "content/tracked.hpp"
#include "optimizer/module.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_catalogs.hpp"
#include "support/fixtures/env.hpp"
#include "support/fixtures/fixtures.hpp"
#include "support/test_http.hpp"

#include "bench_util.hpp"

using namespace zarvo;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using zarvo::bench::load_average;
using zarvo::bench::median;
using zarvo::bench::secs_since;

const int kJars = zarvo::bench::smoke_or(5, 300);
const int kClassesPerJar = zarvo::bench::smoke_or(3, 150);
const size_t kLogBytes = zarvo::bench::smoke_or<size_t>(64u << 10, 50u << 20);

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  fixtures::GameFilesEnv env;
  testing::FakeCatalogs cat;
  instances::InstanceStore store([] { return zarvo::test::settings().data_dir(); });
  content::TrackedStore tracked(store);
  instances::Instance inst;
  inst.name = "Bench";
  inst.loader = "fabric";
  inst.mcVersion = "1.21.1";
  auto made = store.create(inst);
  if (!made) {
    fmt::print(stderr, "create: {}\n", made.error().render());
    return 1;
  }
  const fs::path game = store.game_dir(made->id);

  // Jars shaped like mods; mod-000 is there twice, so the log is read.
  std::mt19937_64 rng(7);
  for (int i = 0; i < kJars; ++i) {
    const int id = i == kJars - 1 ? 0 : i;
    std::vector<fixtures::ZipEntry> entries;
    entries.push_back({"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"});
    entries.push_back({"fabric.mod.json", fmt::format(R"({{"schemaVersion":1,"id":"mod{}","version":"1.{}.0"}})", id,
                                                      i == kJars - 1 ? 99 : i)});
    for (int k = 0; k < kClassesPerJar; ++k) {
      std::string body(512 + rng() % 2048, '\0');
      for (char& c : body) c = static_cast<char>(rng() % 64 + 32);
      entries.push_back({fmt::format("net/example/mod{}/C{}.class", i, k), std::move(body)});
    }
    if (!write_file_atomic(game / "mods" / fmt::format("mod-{:03}.jar", i), fixtures::zip_bytes(entries))) return 1;
  }
  // A log as a modded client writes it: the mod list early, then a long run.
  std::string log = "[12:00:00] [main/INFO]: Loading Minecraft 1.21.1 with Fabric Loader 0.16.9\n"
                    "[12:00:00] [main/INFO]: Loading 300 mods:\n";
  for (int i = 0; i < kJars - 1; ++i) log += fmt::format("\t- mod{} 1.{}.0\n", i, i);
  while (log.size() < kLogBytes)
    log += fmt::format("[12:00:{:02}] [Render thread/INFO]: chunk {} built in {} ms by worker {}\n", rng() % 60,
                       rng() % 100000, rng() % 50, rng() % 8);
  if (!write_file_atomic(game / "logs" / "latest.log", log)) return 1;
  if (!write_file_atomic(game / "options.txt", "renderDistance:32\nmaxFps:120\ngraphicsMode:2\n")) return 1;

  optimizer::OptimizerDeps deps;
  deps.store = &store;
  deps.tracked = &tracked;
  deps.http = &test::http();
  deps.endpoints = cat.endpoints();
  deps.settings = &zarvo::test::settings();
  optimizer::OptimizerModule module(std::move(deps));
  module.register_commands(test::dispatcher());

  const std::string reference = fmt::format(
      "cd '{}' && for f in *.jar; do unzip -p \"$f\" fabric.mod.json; done > /dev/null && grep -F ' mods:' "
      "'{}' > /dev/null",
      (game / "mods").string(), (game / "logs" / "latest.log").string());
  std::vector<double> ours, theirs;
  size_t changes = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t = Steady::now();
    auto answer = test::call("optimize_plan", {{"instance", made->id}});
    ours.push_back(secs_since(t));
    if (!answer.ok) {
      fmt::print(stderr, "optimize_plan: {}\n", answer.text());
      return 1;
    }
    changes = answer.value["changes"].size();
    t = Steady::now();
    if (std::system(reference.c_str()) != 0) {
      fmt::print(stderr, "unzip or grep failed (is unzip installed?)\n");
      return 1;
    }
    theirs.push_back(secs_since(t));
  }
  fmt::print("load average: {}\n", load_average());
  fmt::print("{} jars, {} MB log, {} changes proposed, median of {} rounds\n", kJars, kLogBytes >> 20, changes, rounds);
  fmt::print("optimize_plan:         {:.3f} s\n", median(ours));
  fmt::print("unzip -p + grep -F:    {:.3f} s\n", median(theirs));
  fmt::print("ratio:                 {:.2f}x\n", median(ours) / median(theirs));
  (void)test::dispatcher().jobs().wait_idle(std::chrono::seconds(30));
  module.stop(std::chrono::seconds(10));
  rt::shutdown();
  return 0;
}
