// Installs the content of a synthetic modpack, 200 files of about 400 MB in
// all (sized like real packs: many mods of 50 KB to 2 MB, a few resource and
// shader packs of 10 to 30 MB), from the Modrinth fake on loopback HTTPS into
// an empty instance with `install_pack_content` (every SHA-512 checked), and
// in each round right after has curl fetch the same URLs from the same server
// (--parallel --parallel-max 48). Reports both, the median of the per-round
// ratios (a busy moment of the shared machine weighs on both sides of a
// round), the connections each side really opened, and the time of a second
// install over the complete instance (every present file hashed, nothing
// fetched).
//
// The client side runs in a child process of its own (this program started
// again with --client), so its peak resident size is its own and not the
// server's, which holds every file in memory.
//
// Usage: bulk_bench [--files N] [--megabytes M] [--seed S] [--rounds R]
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

#include "content/bulk.hpp"
#include "content/tracked.hpp"
#include "core/digest.hpp"
#include "core/endpoints.hpp"
#include "core/runtime.hpp"
#include "instances/instance.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"
#include "support/fake_catalogs.hpp"
#include "support/task_job.hpp"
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

// Child: one install into a fresh instance, then the same install again.
int client_main(const std::string& base, const std::string& ca, const fs::path& list_file) {
  // The parent's test CA (its servers' certificates), not one of this process's own.
  zarvo::net::HttpClient http(zarvo::real_clock(), zarvo::net::ClientOptions{.extra_ca_file = ca});
  zarvo::Endpoints endpoints;
  endpoints.set("modrinth.api", base);
  std::vector<zarvo::content::PackContentItem> items;
  for (const auto& e : json::parse(std::ifstream(list_file)))
    items.push_back({e["v"].get<std::string>(), static_cast<zarvo::content::Kind>(e["k"].get<int>())});

  zarvo::instances::InstanceStore store([] { return zarvo::data_dir(); });
  zarvo::instances::Instance inst;
  inst.name = "Bench pack";
  auto made = store.create(inst);
  if (!made) {
    std::cerr << "instance: " << made.error().render() << "\n";
    return 1;
  }
  zarvo::content::TrackedStore tracked(store);
  zarvo::content::BulkInstaller bulk(tracked, zarvo::content::Catalogs{http, {}, endpoints});

  const double cpu0 = cpu_s(RUSAGE_SELF);
  auto t0 = Clock::now();
  auto r = run(bulk.install_pack_content(made->id, items, *zarvo::test::task_job(made->id)));
  const double install_s = secs_since(t0);
  const double install_cpu = cpu_s(RUSAGE_SELF) - cpu0;
  if (!r || !r->failed.empty() || r->report.installed.size() != items.size()) {
    std::cerr << "install failed: " << (r ? std::to_string(r->failed.size()) + " entries failed" : r.error().render())
              << "\n";
    return 1;
  }
  auto t1 = Clock::now();
  auto again = run(bulk.install_pack_content(made->id, items, *zarvo::test::task_job(made->id)));
  const double rerun_s = secs_since(t1);
  if (!again || !again->failed.empty()) return 1;
  json out = {{"install_s", install_s}, {"cpu_s", install_cpu}, {"rerun_s", rerun_s}, {"hwm_kb", vm_hwm_kb()},
              {"game", store.game_dir(made->id).string()}};
  std::cout << "RESULT " << out.dump() << std::endl;
  return 0;
}

uint64_t dir_bytes(const fs::path& dir) {
  uint64_t sum = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) sum += it->file_size();
  return sum;
}

uint64_t next_random(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

std::string random_bytes(size_t n, uint64_t& s) {
  std::string out(n, '\0');
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = next_random(s);
    std::memcpy(out.data() + i, &v, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<char>(next_random(s));
  return out;
}

struct PackFile {
  std::string version;
  std::string name;
  zarvo::content::Kind kind;
  std::string bytes;
};

// Mods of 50 KB to 2 MB (log-uniform, so most are small), then the largest
// few turned into packs of 10 to 30 MB until the total reaches the target.
std::vector<PackFile> make_pack(size_t files, uint64_t target_bytes, uint64_t seed) {
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  auto uniform = [&s] { return static_cast<double>(next_random(s) >> 11) / 9007199254740992.0; };
  std::vector<size_t> sizes(files);
  uint64_t total = 0;
  for (auto& z : sizes) {
    z = static_cast<size_t>(std::exp(std::log(50e3) + uniform() * (std::log(2e6) - std::log(50e3))));
    total += z;
  }
  std::vector<bool> large(files, false);
  for (size_t i = 0; i < files && total < target_bytes; i += std::max<size_t>(1, files / 16)) {
    total -= sizes[i];
    sizes[i] = static_cast<size_t>(10e6 + uniform() * 20e6);
    total += sizes[i];
    large[i] = true;
  }
  std::vector<PackFile> out;
  for (size_t i = 0; i < files; ++i) {
    PackFile f;
    f.version = "ver" + std::to_string(i);
    f.kind = !large[i] ? zarvo::content::Kind::Mod
                       : (i % 2 ? zarvo::content::Kind::Shader : zarvo::content::Kind::ResourcePack);
    f.name = (f.kind == zarvo::content::Kind::Mod ? "mod-" : "pack-") + std::to_string(i) +
             (f.kind == zarvo::content::Kind::Mod ? ".jar" : ".zip");
    f.bytes = random_bytes(sizes[i], s);
    out.push_back(std::move(f));
  }
  return out;
}

std::string folder_of(zarvo::content::Kind k) {
  switch (k) {
    case zarvo::content::Kind::Mod: return "mods";
    case zarvo::content::Kind::ResourcePack: return "resourcepacks";
    case zarvo::content::Kind::Shader: return "shaderpacks";
    case zarvo::content::Kind::Modpack: return "modpacks";
  }
  return "mods";
}

}  // namespace

int main(int argc, char** argv) {
  // As the launcher's main does, before any thread starts: all threads share
  // two malloc arenas instead of one each, so memory one thread freed serves
  // another's next allocations (docs/architecture.md, "Memory").
  ::mallopt(M_ARENA_MAX, 2);
  if (argc == 5 && std::string(argv[1]) == "--client") return client_main(argv[2], argv[3], argv[4]);

  size_t files = 200;
  uint64_t megabytes = 400;
  uint64_t seed = 1;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--files") files = std::max<size_t>(1, std::stoul(argv[i + 1]));
    else if (a == "--megabytes") megabytes = std::stoull(argv[i + 1]);
    else if (a == "--seed") seed = std::stoull(argv[i + 1]);
    else if (a == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
  }

  char tmpl[] = "/tmp/zarvo-bulk-bench-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  // The client's log, settings and instance stay inside the scratch folder.
  ::setenv("HOME", root.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");

  std::cout << "generating " << files << " files, about " << megabytes << " MB..." << std::endl;
  auto pack = make_pack(files, megabytes * 1000 * 1000, seed);
  uint64_t total = 0;
  size_t small = 0, largest = 0;
  for (const auto& f : pack) {
    total += f.bytes.size();
    small += f.bytes.size() <= 2000000;
    largest = std::max(largest, f.bytes.size());
  }
  std::printf("  %.1f MB in all, %zu files of 2 MB or less, %zu larger, largest %.1f MB\n", total / 1e6, small,
              files - small, largest / 1e6);

  // The file host offers HTTP/2, as Modrinth's CDN does; each side takes it or not.
  Cat cat(Cat::Options{.http2 = true});
  json list = json::array();
  for (const auto& f : pack) {
    const std::string project = "P" + f.version;
    cat.add_modrinth_project(Cat::modrinth_project(project, "slug-" + f.version, "Project " + f.version));
    json v = Cat::modrinth_version(f.version, project, "1.0", {"1.20.1"}, {"fabric"}, "release",
                                   "2024-01-01T00:00:00Z",
                                   {{f.name, zarvo::digest::hex(zarvo::digest::Algo::sha1, f.bytes),
                                     zarvo::digest::hex(zarvo::digest::Algo::sha512, f.bytes), f.bytes.size()}});
    v["files"][0]["url"] = cat.file_url(f.version + "/" + f.name);
    cat.add_modrinth_version(v);
    cat.add_file(f.version + "/" + f.name, f.bytes);
    list.push_back({{"v", f.version}, {"k", static_cast<int>(f.kind)}});
  }
  const fs::path list_file = root / "pack.json";
  std::ofstream(list_file) << list.dump();
  const std::string ca = zarvo::testing::FakeServer::ca_file();

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<double> ztimes, ctimes, ratios, reruns, zconns, cconns;
  double hwm_kb = 0;
  bool complete = true;
  int curl_exit = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string load_before = load_average();
    // Zarvo Client, in a process of its own, into a fresh data folder.
    fs::remove_all(root / ".local");
    int status = 0;
    const uint64_t before = cat.server().connections_accepted();
    std::string out = run_capture("'" + self + "' --client '" + cat.modrinth_base() + "' '" + ca + "' '" +
                                      list_file.string() + "' 2>/dev/null",
                                  status);
    auto pos = out.find("RESULT ");
    if (status != 0 || pos == std::string::npos) {
      std::cerr << "client run failed:\n" << out << "\n";
      return 1;
    }
    json z = json::parse(out.substr(pos + 7, out.find('\n', pos) - pos - 7));
    const fs::path game = z["game"].get<std::string>();
    for (const auto& f : pack) complete = complete && fs::file_size(game / folder_of(f.kind) / f.name) == f.bytes.size();
    ztimes.push_back(z["install_s"]);
    reruns.push_back(z["rerun_s"]);
    zconns.push_back(static_cast<double>(cat.server().connections_accepted() - before));
    hwm_kb = std::max(hwm_kb, z["hwm_kb"].get<double>());
    fs::remove_all(root / ".local");

    // curl, same URLs, same server.
    const fs::path cdir = root / "curl";
    const fs::path cfg = root / "curl.cfg";
    {
      std::ofstream c(cfg);
      for (const auto& f : pack) {
        c << "url = \"" << cat.file_url(f.version + "/" + f.name) << "\"\n";
        c << "output = \"" << (cdir / folder_of(f.kind) / f.name).string() << "\"\n";
      }
    }
    const uint64_t curl_before = cat.server().connections_accepted();
    const double ccpu0 = cpu_s(RUSAGE_CHILDREN);
    auto c0 = Clock::now();
    run_capture("curl --silent --show-error --no-progress-meter --fail --parallel --parallel-max 48 "
                "--create-dirs --cacert '" + ca + "' --config '" + cfg.string() + "'",
                status);
    ctimes.push_back(secs_since(c0));
    const double curl_cpu = cpu_s(RUSAGE_CHILDREN) - ccpu0;
    cconns.push_back(static_cast<double>(cat.server().connections_accepted() - curl_before));
    ratios.push_back(ztimes.back() / ctimes.back());
    curl_exit = WEXITSTATUS(status);
    complete = complete && dir_bytes(cdir) == total;
    fs::remove_all(cdir);
    std::printf("  round %d: Zarvo %.2f s (CPU %.2f s), curl %.2f s (CPU %.2f s), ratio %.2f (load %s before, %s "
                "after)\n",
                round + 1, ztimes.back(), z["cpu_s"].get<double>(), ctimes.back(), curl_cpu, ratios.back(),
                load_before.c_str(), load_average().c_str());
    std::fflush(stdout);
  }

  std::printf("\nmodpack content, %zu files, %.1f MB, loopback HTTPS fake, %d rounds, load average %s\n", files,
              total / 1e6, rounds, load_average().c_str());
  std::printf("  Zarvo Client (%zu at a time, SHA-512 checked): best %6.2f s (%6.1f MB/s), median %6.2f s, "
              "peak RSS %.1f MB\n",
              zarvo::content::kPackDownloads, best(ztimes), total / 1e6 / best(ztimes), median(ztimes),
              hwm_kb / 1024);
  std::printf("  curl --parallel --parallel-max 48:             best %6.2f s (%6.1f MB/s), median %6.2f s, exit %d\n",
              best(ctimes), total / 1e6 / best(ctimes), median(ctimes), curl_exit);
  std::printf("  Zarvo/curl: median of the per-round ratios %.2f (at most 0.80 wanted), best round %.2f\n",
              median(ratios), best(ratios));
  std::printf("  connections opened per round (median): Zarvo %.0f, curl %.0f\n", median(zconns), median(cconns));
  std::printf("  second install over the complete instance (every file hashed, none fetched): median %.2f s\n",
              median(reruns));
  std::printf("  every file complete on both sides: %s\n", complete ? "yes" : "NO");
  std::printf("\nreproduce: %s --files %zu --megabytes %llu --seed %llu --rounds %d\n", self.c_str(), files,
              static_cast<unsigned long long>(megabytes), static_cast<unsigned long long>(seed), rounds);

  std::error_code ec;
  fs::remove_all(root, ec);
  std::printf("%s\n", complete && median(ratios) <= 0.8 ? "within the target" : "TARGET MISSED");
  return 0;
}
