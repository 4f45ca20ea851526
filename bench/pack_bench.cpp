// Imports a synthetic Modrinth pack of 300 listed files (mods of 50 KB to
// 2 MB, log-uniform as real mods are, so most are small) whose files sit on
// the Modrinth CDN, here the Modrinth fake on loopback HTTPS reached through
// the connect-to map, with the archive import a user's `import_pack` runs
// (unpack, index, every file fetched and its SHA-512 checked, identified on
// Modrinth, overrides copied). In each round right after, curl fetches the
// same CDN addresses from the same server (--parallel --parallel-max 16
// --connect-to ... --cacert <test CA>). Reports both, the median of the
// per-round ratios (a busy moment of the shared machine weighs on both sides
// of a round), the load average around each round and the import's peak
// resident size. Both sides' files are checked against their digests after
// every round.
//
// The import runs in a child process of its own (this program started again
// with --client), so its peak resident size is its own and not the server's,
// which holds every file in memory.
//
// Usage: pack_bench [--files N] [--seed S] [--rounds R]
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "content/tracked.hpp"
#include "core/digest.hpp"
#include "core/endpoints.hpp"
#include "core/module_clock.hpp"
#include "core/runtime.hpp"
#include "instances/instance.hpp"
#include "net/http.hpp"
#include "packs/module.hpp"
#include "settings/settings.hpp"
#include "support/fake_catalogs.hpp"
#include "support/pack_builder.hpp"
#include "support/test_http.hpp"

#include "bench_util.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using Cat = zarvo::testing::FakeCatalogs;

namespace {

using zarvo::bench::best;
using zarvo::bench::run_capture;
using zarvo::bench::median;
using zarvo::bench::cpu_s;
using zarvo::bench::load_average;
using zarvo::bench::run;
using zarvo::bench::secs_since;
using zarvo::bench::vm_hwm_kb;

constexpr const char* kCdnHost = "cdn.modrinth.com";

// Child: one import of the pack into a fresh data folder.
int client_main(const std::string& api, const std::string& ca, const std::string& port, const fs::path& pack) {
  zarvo::Endpoints endpoints;
  endpoints.set("modrinth.api", api).connect(std::string(kCdnHost) + ":443", "127.0.0.1:" + port);
  zarvo::net::HttpClient http(zarvo::real_clock(),
                              zarvo::net::ClientOptions{.connect_to = endpoints.connect_to(), .extra_ca_file = ca});
  zarvo::instances::InstanceStore store([] { return zarvo::data_dir(); });
  zarvo::content::TrackedStore tracked(store);
  zarvo::packs::PacksModule packs(zarvo::packs::PacksDeps{
      .store = &store, .tracked = &tracked, .installer = nullptr, .downloads = nullptr, .http = &http,
      .pack_installer = nullptr, .curseforge_key = {}, .endpoints = endpoints});
  zarvo::packs::ImportHooks hooks;
  hooks.control = zarvo::net::make_control();
  std::string made;

  const double cpu0 = cpu_s(RUSAGE_SELF);
  auto t0 = Clock::now();
  auto r = run(packs.import_archive(pack, hooks, &made));
  const double import_s = secs_since(t0);
  const double import_cpu = cpu_s(RUSAGE_SELF) - cpu0;
  if (!r || !r->problems.empty()) {
    std::cerr << "import failed: " << (r ? std::to_string(r->problems.size()) + " problems" : r.error().render())
              << "\n";
    return 1;
  }
  json out = {{"import_s", import_s}, {"cpu_s", import_cpu}, {"hwm_kb", vm_hwm_kb()},
              {"game", store.game_dir(made).string()}};
  std::cout << "RESULT " << out.dump() << std::endl;
  packs.stop(std::chrono::seconds(10));
  return 0;
}

uint64_t next_random(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

struct PackFile {
  std::string path;  // under the game folder
  std::string cdn;   // path on the CDN
  std::string bytes;
  std::string sha512;
};

std::vector<PackFile> make_files(size_t files, uint64_t seed) {
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  auto uniform = [&s] { return static_cast<double>(next_random(s) >> 11) / 9007199254740992.0; };
  std::vector<PackFile> out;
  for (size_t i = 0; i < files; ++i) {
    const auto size = static_cast<size_t>(std::exp(std::log(50e3) + uniform() * (std::log(2e6) - std::log(50e3))));
    PackFile f;
    const std::string id = "P" + std::to_string(1000000 + i);
    f.path = "mods/mod-" + std::to_string(i) + ".jar";
    f.cdn = "/data/" + id + "/versions/v" + std::to_string(i) + "/mod-" + std::to_string(i) + ".jar";
    f.bytes = zarvo::testing::PackBuilder::content(size, static_cast<uint32_t>(seed * 100003 + i));
    f.sha512 = zarvo::digest::hex(zarvo::digest::Algo::sha512, f.bytes);
    out.push_back(std::move(f));
  }
  return out;
}

// Files whose SHA-512 is not the listed one (missing ones included).
size_t wrong_files(const fs::path& root, const std::vector<PackFile>& files) {
  size_t bad = 0;
  for (const auto& f : files) {
    auto got = zarvo::digest::file_hex(zarvo::digest::Algo::sha512, root / f.path);
    bad += !got || *got != f.sha512;
  }
  return bad;
}

}  // namespace

int main(int argc, char** argv) {
  // As the launcher's main does, before any thread starts: all threads share
  // two malloc arenas instead of one each, so memory one thread freed serves
  // another's next allocations (docs/architecture.md, "Memory").
  ::mallopt(M_ARENA_MAX, 2);
  if (argc == 6 && std::string(argv[1]) == "--client") return client_main(argv[2], argv[3], argv[4], argv[5]);

  size_t files = 300;
  uint64_t seed = 1;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--files") files = std::max<size_t>(1, std::stoul(argv[i + 1]));
    else if (a == "--seed") seed = std::stoull(argv[i + 1]);
    else if (a == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
  }

  char tmpl[] = "/tmp/zarvo-pack-bench-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  // The client's log, settings and instance stay inside the scratch folder.
  ::setenv("HOME", root.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");

  std::cout << "generating " << files << " files..." << std::endl;
  auto list = make_files(files, seed);
  uint64_t total = 0;
  size_t largest = 0;
  for (const auto& f : list) {
    total += f.bytes.size();
    largest = std::max(largest, f.bytes.size());
  }
  std::printf("  %.1f MB in all, largest %.2f MB\n", total / 1e6, largest / 1e6);

  Cat cat;
  auto builder = zarvo::testing::PackBuilder::mrpack("Bench Pack").dependency("fabric-loader", "0.15.11");
  for (const auto& f : list) {
    cat.server().route("GET", f.cdn, zarvo::testing::FakeResponse::ok(f.bytes, "application/java-archive"));
    builder.listed_file(f.path, "https://" + std::string(kCdnHost) + f.cdn, f.bytes);
  }
  builder.override_file("options.txt", "lang:en_us\n");
  const fs::path pack = builder.write(root / "bench.mrpack");
  const std::string ca = zarvo::testing::FakeServer::ca_file();
  const std::string port = std::to_string(cat.server().port());

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<double> ztimes, ctimes, ratios;
  double hwm_kb = 0;
  size_t wrong = 0;
  int curl_exit = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string load_before = load_average();
    // Zarvo Client, in a process of its own, into a fresh data folder.
    fs::remove_all(root / ".local");
    int status = 0;
    std::string out = run_capture("'" + self + "' --client '" + cat.modrinth_base() + "' '" + ca + "' '" + port +
                                      "' '" + pack.string() + "' 2>&1",
                                  status);
    auto pos = out.find("RESULT ");
    if (status != 0 || pos == std::string::npos) {
      std::cerr << "client run failed:\n" << out.substr(out.size() > 4000 ? out.size() - 4000 : 0) << "\n";
      return 1;
    }
    json z = json::parse(out.substr(pos + 7, out.find('\n', pos) - pos - 7));
    wrong += wrong_files(z["game"].get<std::string>(), list);
    ztimes.push_back(z["import_s"]);
    hwm_kb = std::max(hwm_kb, z["hwm_kb"].get<double>());
    fs::remove_all(root / ".local");

    // curl, same addresses, same server.
    const fs::path cdir = root / "curl";
    const fs::path cfg = root / "curl.cfg";
    {
      std::ofstream c(cfg);
      for (const auto& f : list) {
        c << "url = \"https://" << kCdnHost << f.cdn << "\"\n";
        c << "output = \"" << (cdir / f.path).string() << "\"\n";
      }
    }
    const double ccpu0 = cpu_s(RUSAGE_CHILDREN);
    auto c0 = Clock::now();
    run_capture(std::string("curl --silent --show-error --no-progress-meter --fail --parallel --parallel-max 16 "
                            "--create-dirs --connect-to ") +
                    kCdnHost + ":443:127.0.0.1:" + port + " --cacert '" + ca + "' --config '" + cfg.string() + "'",
                status);
    ctimes.push_back(secs_since(c0));
    const double curl_cpu = cpu_s(RUSAGE_CHILDREN) - ccpu0;
    ratios.push_back(ztimes.back() / ctimes.back());
    curl_exit = WEXITSTATUS(status);
    wrong += wrong_files(cdir, list);
    fs::remove_all(cdir);
    std::printf("  round %d: Zarvo %.2f s (CPU %.2f s), curl %.2f s (CPU %.2f s), ratio %.2f (load %s before, %s "
                "after)\n",
                round + 1, ztimes.back(), z["cpu_s"].get<double>(), ctimes.back(), curl_cpu, ratios.back(),
                load_before.c_str(), load_average().c_str());
    std::fflush(stdout);
  }

  std::printf("\nmodpack import, %zu listed files, %.1f MB, loopback HTTPS fake, %d rounds, load average %s\n", files,
              total / 1e6, rounds, load_average().c_str());
  std::printf("  Zarvo Client import (%zu at a time, SHA-512 checked): best %6.2f s (%6.1f MB/s), median %6.2f s, "
              "peak RSS %.1f MB\n",
              zarvo::packs::kPackParallel, best(ztimes), total / 1e6 / best(ztimes), median(ztimes), hwm_kb / 1024);
  std::printf("  curl --parallel --parallel-max 16:                     best %6.2f s (%6.1f MB/s), median %6.2f s, "
              "exit %d\n",
              best(ctimes), total / 1e6 / best(ctimes), median(ctimes), curl_exit);
  std::printf("  Zarvo/curl: median of the per-round ratios %.2f (at most 1.00 wanted), best round %.2f\n",
              median(ratios), best(ratios));
  std::printf("  files not matching their SHA-512, both sides, all rounds: %zu\n", wrong);
  std::printf("\nreproduce: %s --files %zu --seed %llu --rounds %d\n", self.c_str(), files,
              static_cast<unsigned long long>(seed), rounds);

  std::error_code ec;
  fs::remove_all(root, ec);
  std::printf("%s\n", wrong == 0 && median(ratios) <= 1.0 ? "within the target" : "TARGET MISSED");
  return 0;
}
