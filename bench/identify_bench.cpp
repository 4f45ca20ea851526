// Identification of 300 untracked jars (about 1.5 GB, synthetic) against the
// fake catalogues on loopback, beside `sha1sum` over the same files, in the
// same run. The files are written to a scratch folder and deleted at the end.
// Run it under `taskset -c <one core>` for the one-core figure: the hashing
// then has one core as sha1sum has. CPU times are printed beside the wall
// times, which a loaded machine moves far more.
// Usage: identify_bench [scratch folder] [rounds]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "content/identify.hpp"
#include "content/tracked.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "instances/instance.hpp"
#include "support/fake_catalogs.hpp"
#include "support/temp_home.hpp"
#include "support/test_http.hpp"

#include "bench_util.hpp"
#include "support/test_catalogs.hpp"

using namespace zarvo;
using Steady = std::chrono::steady_clock;
using Cat = zarvo::testing::FakeCatalogs;

namespace {

using zarvo::bench::load_average;
using zarvo::bench::median;
using zarvo::bench::secs_since;

const int kFiles = zarvo::bench::smoke_or(5, 300);
const size_t kAverage = zarvo::bench::smoke_or<size_t>(64u << 10, 5u << 20);  // 300 x 5 MiB = 1.5 GiB

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "zarvo-identify-bench";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  fs::remove_all(root);
  const fs::path data = root / "data";
  test::TempHome home;
  instances::InstanceStore store([data] { return data; });
  instances::Instance inst;
  inst.name = "Bench";
  auto made = store.create(inst);
  if (!made) {
    fmt::print(stderr, "create: {}\n", made.error().render());
    return 1;
  }
  const std::string id = made->id;
  const fs::path mods = store.game_dir(id) / "mods";
  content::TrackedStore tracked(store);
  Cat cat;

  // Jars are compressed archives: random bytes, sizes spread around 5 MiB.
  // A third are known to Modrinth, a sixth to CurseForge, the rest to none.
  std::mt19937_64 rng(7);
  uint64_t total = 0;
  std::string bytes;
  for (int i = 0; i < kFiles; ++i) {
    const size_t size = kAverage / 2 + rng() % kAverage;
    bytes.resize(size);
    for (size_t k = 0; k + 8 <= size; k += 8) {
      uint64_t v = rng();
      std::memcpy(bytes.data() + k, &v, 8);
    }
    const std::string name = fmt::format("mod-{:03}.jar", i);
    if (!write_file_atomic(mods / name, bytes)) return 1;
    total += size;
    if (i % 3 == 0) {
      const std::string project = fmt::format("P{:07}", i);
      cat.add_modrinth_project(Cat::modrinth_project(project, fmt::format("slug-{}", i), fmt::format("Mod {}", i)));
      auto v = Cat::modrinth_version(fmt::format("V{:07}", i), project, "1.0", {"1.20.1"}, {"fabric"}, "release",
                                     "2024-01-01T00:00:00Z",
                                     {{name, digest::hex(digest::Algo::sha1, bytes), "", size}});
      cat.add_modrinth_version(v);
    } else if (i % 6 == 1) {
      cat.add_curseforge_mod(Cat::curseforge_mod(1000 + i, fmt::format("cf-{}", i), fmt::format("CF {}", i)));
      cat.add_curseforge_file(Cat::curseforge_file(50000 + i, 1000 + i, name, {"1.20.1"}, 1, "2024-01-01T00:00:00Z",
                                                   digest::fingerprint(bytes)));
    }
  }
  bytes = std::string();
  fmt::print("{} jars, {:.2f} GB in {}\n", kFiles, total / 1e9, mods.string());

  std::vector<double> ours, theirs, ratios, cpu_ratios;
  size_t recorded = 0;
  for (int r = 0; r < rounds; ++r) {
    fs::remove(tracked.json_path(id));
    const auto load_before = load_average();
    const double cpu0 = zarvo::bench::cpu_s(RUSAGE_SELF);
    auto t0 = Steady::now();
    auto wrap = [](const Endpoints* e, content::TrackedStore* t,
                   std::string i) -> rt::Task<std::optional<Result<content::IdentifyReport>>> {
      const content::Catalogs catalogs = zarvo::test::catalogs(*e);
      co_return co_await content::identify_untracked_files(catalogs, *t, std::move(i));
    };
    auto work = wrap(&cat.endpoints(), &tracked, id);
    auto report = std::move(*rt::asio::co_spawn(rt::workers(), std::move(work), rt::asio::use_future).get());
    const double a = secs_since(t0);
    // Every thread of this process: the hashing pool, and the fake catalogues'
    // server, whose share is small (three requests).
    const double a_cpu = zarvo::bench::cpu_s(RUSAGE_SELF) - cpu0;
    if (!report) {
      fmt::print(stderr, "identify: {}\n", report.error().render());
      fs::remove_all(root);
      return 1;
    }
    recorded = report->modrinth + report->curseforge;
    const double b_cpu0 = zarvo::bench::cpu_s(RUSAGE_CHILDREN);
    t0 = Steady::now();
    const int rc = std::system(fmt::format("cd '{}' && sha1sum -- *.jar > /dev/null", mods.string()).c_str());
    const double b = secs_since(t0);
    const double b_cpu = zarvo::bench::cpu_s(RUSAGE_CHILDREN) - b_cpu0;
    if (rc != 0) {
      fmt::print(stderr, "sha1sum failed\n");
      fs::remove_all(root);
      return 1;
    }
    ours.push_back(a);
    theirs.push_back(b);
    ratios.push_back(a / b);
    cpu_ratios.push_back(a_cpu / b_cpu);
    fmt::print("round {}: identify_untracked_files {:.2f} s (CPU {:.2f} s; {} untracked, {} recorded), sha1sum {:.2f} s "
               "(CPU {:.2f} s), ratio {:.2f}, CPU ratio {:.2f}, load {} -> {}\n",
               r + 1, a, a_cpu, report->untracked, recorded, b, b_cpu, a / b, a_cpu / b_cpu, load_before,
               load_average());
    std::fflush(stdout);
  }
  fmt::print("median of {}: identify {:.2f} s, sha1sum {:.2f} s; median of the per-round ratios {:.2f}, of the "
             "CPU ratios {:.2f}\n",
             rounds, median(ours), median(theirs), median(ratios), median(cpu_ratios));
  fs::remove_all(root);
  rt::shutdown();
  return 0;
}
