// Installs 4000 asset objects (about 200 MB, sized like the game's asset index:
// many small files and a long tail) from the loopback fake server into an empty
// folder, verifying every SHA-1, and compares with curl fetching the same list
// from the same server in the same round: as one `curl --parallel
// --parallel-max 48`, and as one curl process per connection the client
// opened (each with its share of the list and of the 48), which is the fair
// comparison: the client's transfer lanes each open a connection of their own.
// The time ratio is the median of the per-round ratios (each round runs the
// sides back to back, so a busy moment of the machine weighs on both); CPU
// per MB (user + system of every thread or process of a side) and the
// connections each side really opened are printed per round. Then times the
// check that 4000 present objects are complete.
//
// The client side runs in a child process of its own (this program started
// again with --client), so its peak resident size (VmHWM) is its own and not
// the server's, which holds every object in memory.
//
// The fake serves HTTPS and offers HTTP/2 (ALPN "h2"), as the game's asset
// CDN does; with --http1 it serves plain HTTP/1.1.
//
// Usage: assets_bench [--objects N] [--megabytes M] [--seed S] [--rounds R] [--http1]
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <algorithm>
#include <map>
#include <vector>
#include <sstream>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "commands/events.hpp"
#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "minecraft/batch_records.hpp"
#include "minecraft/install.hpp"
#include "minecraft/versions.hpp"
#include "net/http.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/fixtures/fixtures.hpp"
#include "support/task_job.hpp"
#include "support/test_http.hpp"

#include "../bench_util.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

using zarvo::bench::best;
using zarvo::bench::run_capture;
using zarvo::bench::median;
using zarvo::bench::cpu_s;
using zarvo::bench::load_average;
using zarvo::bench::secs_since;
using zarvo::bench::vm_hwm_kb;

constexpr size_t kParallel = 48;  // what the game launch uses for assets

// Context switches of every thread of this process so far, voluntary (a
// thread waited: a hand-off, a lock, the disk) and not.
long context_switches() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

// The asset objects of the index file, under the data folder's assets as the
// launch places them (the record of checked files lives beside them there).
// The parsed index is gone before the list is used, as in the launch.
std::vector<zarvo::net::DownloadTarget> objects_of(const zarvo::minecraft::GameFiles& files, const fs::path& index_file) {
  const json index = json::parse(std::ifstream(index_file));
  return zarvo::minecraft::asset_objects(index, files.meta_dir() / "assets", files.endpoints);
}

// Child: download every object of the index into a data folder under dir,
// then time the present check.
int client_main(const std::string& base, const fs::path& index_file, const fs::path& dir, const std::string& ca) {
  // Everything this process keeps (settings, log, the files and their
  // record) stays under dir, which the parent removes after the round.
  ::setenv("HOME", dir.c_str(), 1);
  // The parent's test CA (its servers' certificates), not one of this process's own.
  zarvo::net::HttpClient http(zarvo::real_clock(), zarvo::net::ClientOptions{.extra_ca_file = ca == "-" ? "" : ca});
  zarvo::Endpoints endpoints;
  endpoints.set("mojang.resources", base + "/resources");
  // The data folder is the default one under this home, as a first start
  // would have it; no settings store is needed to name it.
  const fs::path data_root = dir / ".local/share/ZarvoClient";
  // As in the App: a batch's flush and record run after it returned, in a
  // service this process stops (and so waits for) before it exits.
  zarvo::minecraft::BatchRecords records;
  const zarvo::minecraft::GameFiles files{&http, [data_root] { return data_root; }, &records, endpoints};
  // The list is built for each call and moved in, as the launch does.
  auto targets = objects_of(files, index_file);
  const long hwm_before = vm_hwm_kb();

  const double cpu0 = cpu_s(RUSAGE_SELF);
  const long switches0 = context_switches();
  auto t0 = Clock::now();
  auto r = zarvo::fixtures::run(
      zarvo::minecraft::download_batch(files, std::move(targets), kParallel, *zarvo::test::task_job("bench"), "Downloading assets"));
  const double download_s = secs_since(t0);
  const double download_cpu = cpu_s(RUSAGE_SELF) - cpu0;
  const long download_switches = context_switches() - switches0;
  const long hwm_after = vm_hwm_kb();
  if (!r) {
    std::cerr << "download failed: " << r.error().render() << "\n";
    return 1;
  }
  // Present check, warm: the first pass fills the caches, the others are timed.
  // Its CPU time (every thread of the process) moves far less with the
  // machine's load than its wall time.
  double best_check_ms = 1e9, best_check_cpu_ms = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto list = objects_of(files, index_file);
    const double ccpu0 = cpu_s(RUSAGE_SELF);
    auto c0 = Clock::now();
    auto again = zarvo::fixtures::run(zarvo::minecraft::download_batch(files, std::move(list), kParallel, *zarvo::test::task_job("bench"), "check"));
    double ms = secs_since(c0) * 1000;
    const double cpu_ms = (cpu_s(RUSAGE_SELF) - ccpu0) * 1000;
    if (!again) return 1;
    if (i > 0) {
      best_check_ms = std::min(best_check_ms, ms);
      best_check_cpu_ms = std::min(best_check_cpu_ms, cpu_ms);
    }
  }
  json out = {{"download_s", download_s},       {"cpu_s", download_cpu}, {"switches", download_switches},
              {"check_ms", best_check_ms},        {"check_cpu_ms", best_check_cpu_ms},
              {"hwm_before_kb", hwm_before},      {"hwm_kb", hwm_after},
              {"objects", (files.meta_dir() / "assets" / "objects").string()}};
  records.stop(std::chrono::seconds(60));
  std::cout << "RESULT " << out.dump() << std::endl;
  return 0;
}

uint64_t dir_bytes(const fs::path& dir) {
  uint64_t sum = 0;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) sum += e.file_size();
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  // As the launcher's main does, before any thread starts: all threads share
  // two malloc arenas instead of one each, so memory one thread freed serves
  // another's next allocations (docs/architecture.md, "Memory").
  ::mallopt(M_ARENA_MAX, 2);
  if (argc == 6 && std::string(argv[1]) == "--client") return client_main(argv[2], argv[3], argv[4], argv[5]);

  size_t objects = 4000;
  uint64_t megabytes = 200;
  uint64_t seed = 1;
  int rounds = 3;
  // The game's asset host is a CDN that offers HTTP/2 over TLS; --http1 serves
  // plain HTTP/1.1 instead (the figures of earlier versions).
  bool http1 = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--http1") http1 = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--http1") {
      --i;
      continue;
    }
    if (a == "--objects") objects = std::stoul(argv[i + 1]);
    else if (a == "--megabytes") megabytes = std::stoull(argv[i + 1]);
    else if (a == "--seed") seed = std::stoull(argv[i + 1]);
    else if (a == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
  }

  char tmpl[] = "/tmp/zarvo-assets-bench-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  // The client's log and settings stay inside the scratch folder.
  ::setenv("HOME", root.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");

  std::cout << "generating " << objects << " objects, about " << megabytes << " MB..." << std::endl;
  auto objs = zarvo::fixtures::make_asset_objects(objects, megabytes * 1000 * 1000, seed);
  std::unordered_map<std::string, const std::string*> by_hash;
  uint64_t total = 0;
  size_t small = 0;
  size_t largest = 0;
  for (const auto& o : objs) {
    by_hash[o.hash] = &o.data;
    total += o.data.size();
    small += o.data.size() < 16 * 1024;
    largest = std::max(largest, o.data.size());
  }
  std::cout << "  " << total / 1e6 << " MB in all, " << small << " under 16 KiB, largest " << largest / 1e6
            << " MB\n";

  zarvo::testing::FakeServer server(zarvo::testing::FakeServer::Options{.tls = !http1, .http2 = !http1});
  std::string base = server.start();
  const std::string ca = http1 ? std::string("-") : zarvo::testing::FakeServer::ca_file();
  server.prefix_route("GET", "/resources/", [&](const zarvo::testing::FakeRequest& req) {
    auto slash = req.path.rfind('/');
    auto it = by_hash.find(req.path.substr(slash + 1));
    if (it == by_hash.end()) {
      zarvo::testing::FakeResponse r;
      r.status = 404;
      return r;
    }
    return zarvo::testing::FakeResponse::ok(*it->second);
  });

  const fs::path index_file = root / "index.json";
  {
    std::ofstream(index_file) << zarvo::fixtures::asset_index(objs).dump();
  }

  // Rounds alternate between the two so that a busy moment of the machine
  // does not fall on one side only; best and median of each are reported.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<double> ztimes, ctimes, ratios, etimes, eratios;
  std::vector<double> zconns, cconns, econns;
  std::vector<double> zcpu_mb, ecpu_mb, cpu_ratios;
  std::vector<std::string> round_loads;
  double hwm_kb = 0, check_ms = 1e9, check_cpu_ms = 1e9;
  bool complete = true;
  int curl_exit = 0;

  // curl in `procs` processes at once, object i fetched by process i % procs,
  // each with its share of the 48 transfers; wall and CPU time (user +
  // system, every process) and the connections they opened.
  struct CurlRun {
    double wall = 0, cpu = 0, conns = 0;
  };
  auto run_curl = [&](size_t procs) {
    const fs::path cdir = root / "curl";
    std::string cmd;
    for (size_t p = 0; p < procs; ++p) {
      const fs::path cfg = root / ("curl-" + std::to_string(p) + ".cfg");
      std::ofstream c(cfg);
      for (size_t i = p; i < objs.size(); i += procs) {
        const auto& o = objs[i];
        std::string pre = o.hash.substr(0, 2);
        c << "url = \"" << base << "/resources/" << pre << "/" << o.hash << "\"\n";
        c << "output = \"" << (cdir / "objects" / pre / o.hash).string() << "\"\n";
      }
      const size_t share = std::max<size_t>(1, kParallel / procs + (p < kParallel % procs ? 1 : 0));
      cmd += "curl --silent --show-error --no-progress-meter --fail --parallel --parallel-max " + std::to_string(share) +
             " --create-dirs " + (http1 ? std::string() : "--cacert '" + ca + "' ") + "--config '" + cfg.string() +
             "' & ";
    }
    // The shell's status is the last curl's; a failed one shows as missing bytes.
    cmd += "wait";
    int status = 0;
    CurlRun r;
    const uint64_t conns_before = server.connections_accepted();
    const double cpu0 = cpu_s(RUSAGE_CHILDREN);
    auto c0 = Clock::now();
    run_capture(cmd, status);
    r.wall = secs_since(c0);
    r.cpu = cpu_s(RUSAGE_CHILDREN) - cpu0;
    r.conns = static_cast<double>(server.connections_accepted() - conns_before);
    curl_exit = WEXITSTATUS(status);
    complete = complete && fs::exists(cdir) && dir_bytes(cdir) == total;
    fs::remove_all(cdir);
    return r;
  };
  for (int round = 0; round < rounds; ++round) {
    const std::string load_before = load_average();
    // Zarvo Client, in a process of its own.
    const fs::path zdir = root / "zarvo";
    int status = 0;
    const uint64_t conns_before = server.connections_accepted();
    std::string out = run_capture("'" + self + "' --client " + base + " '" + index_file.string() + "' '" +
                                      zdir.string() + "' '" + ca + "' 2>'" + (root / "client.err").string() + "'",
                                  status);
    auto pos = out.find("RESULT ");
    if (status != 0 || pos == std::string::npos) {
      // The client's own error lines say why; without them the failure is blind.
      std::ifstream err(root / "client.err");
      std::cerr << "client run failed (status " << status << "):\n" << out << err.rdbuf() << "\n";
      return 1;
    }
    json z = json::parse(out.substr(pos + 7, out.find('\n', pos) - pos - 7));
    complete = complete && dir_bytes(z["objects"].get<std::string>()) == total;
    ztimes.push_back(z["download_s"]);
    zconns.push_back(static_cast<double>(server.connections_accepted() - conns_before));
    hwm_kb = std::max(hwm_kb, z["hwm_kb"].get<double>());
    check_ms = std::min(check_ms, z["check_ms"].get<double>());
    check_cpu_ms = std::min(check_cpu_ms, z["check_cpu_ms"].get<double>());
    fs::remove_all(zdir);

    // curl, same list, same server: once as one process with 48 transfers at
    // once, then as one process per connection the client opened, each with
    // its share of the list and of the 48 (over HTTP/2 each curl carries its
    // transfers over one connection, so both sides then use as many).
    const size_t eq_procs = std::clamp<size_t>(static_cast<size_t>(zconns.back()), 1, kParallel);
    CurlRun one = run_curl(1);
    CurlRun eq = run_curl(eq_procs);
    ctimes.push_back(one.wall);
    cconns.push_back(one.conns);
    ratios.push_back(ztimes.back() / one.wall);
    etimes.push_back(eq.wall);
    econns.push_back(eq.conns);
    eratios.push_back(ztimes.back() / eq.wall);
    const double zcpu = z["cpu_s"].get<double>();
    zcpu_mb.push_back(zcpu * 1000 / (total / 1e6));
    ecpu_mb.push_back(eq.cpu * 1000 / (total / 1e6));
    cpu_ratios.push_back(zcpu / eq.cpu);
    const std::string load_after = load_average();
    round_loads.push_back(load_before + "-" + load_after);
    std::printf("  round %d: Zarvo %.2f s (CPU %.2f s = %.2f ms/MB, %ld context switches, %.0f connections); "
                "curl x%zu %.2f s (CPU %.2f s = %.2f ms/MB, %.0f connections), ratio %.2f, CPU ratio %.2f; "
                "one curl %.2f s (CPU %.2f s, %.0f connections), ratio %.2f; "
                "peak RSS %.1f MB (%.1f MB before the download); load %s before, %s after\n",
                round + 1, ztimes.back(), zcpu, zcpu_mb.back(), z["switches"].get<long>(), zconns.back(), eq_procs,
                eq.wall, eq.cpu, ecpu_mb.back(), eq.conns, eratios.back(), cpu_ratios.back(), one.wall, one.cpu,
                one.conns, ratios.back(), z["hwm_kb"].get<double>() / 1024, z["hwm_before_kb"].get<double>() / 1024,
                load_before.c_str(), load_after.c_str());
    std::fflush(stdout);
  }

  std::printf("\nassets install, %zu objects, %.1f MB, loopback fake server (%s), %d rounds, load average %s\n",
              objects, total / 1e6, http1 ? "HTTP/1.1" : "HTTPS offering HTTP/2", rounds, load_average().c_str());
  std::printf("  Zarvo Client (48 at a time, SHA-1 checked): best %6.2f s (%6.1f MB/s), median %6.2f s, peak RSS %.1f MB\n",
              best(ztimes), total / 1e6 / best(ztimes), median(ztimes), hwm_kb / 1024);
  std::printf("  curl --parallel --parallel-max 48:          best %6.2f s (%6.1f MB/s), median %6.2f s, exit %d\n",
              best(ctimes), total / 1e6 / best(ctimes), median(ctimes), curl_exit);
  std::printf("  curl, one process per connection of ours:   best %6.2f s (%6.1f MB/s), median %6.2f s\n", best(etimes),
              total / 1e6 / best(etimes), median(etimes));
  std::printf("  Zarvo/curl per connection: median of the per-round ratios %.2f (at most 0.80 wanted), best round %.2f, "
              "worst round %.2f (at most 1.20 wanted)\n",
              median(eratios), best(eratios), *std::max_element(eratios.begin(), eratios.end()));
  std::printf("  CPU per MB: Zarvo %.2f ms, curl per connection %.2f ms (medians), median of the per-round ratios %.2f "
              "(at most 1.20 wanted)\n",
              median(zcpu_mb), median(ecpu_mb), median(cpu_ratios));
  std::printf("  Zarvo/one curl: median of the per-round ratios %.2f, best round %.2f\n", median(ratios), best(ratios));
  std::printf("  connections opened to the server per round (median): Zarvo %.0f, curl per connection %.0f, one curl "
              "%.0f; each side asked for %zu transfers at once\n",
              median(zconns), median(econns), median(cconns), kParallel);
  std::string loads;
  for (const auto& l : round_loads) loads += (loads.empty() ? "" : ", ") + l;
  std::printf("  load average per round: %s\n", loads.c_str());
  std::printf("  present check of %zu objects, warm: %.1f ms (under 50 ms wanted), CPU %.1f ms\n", objects, check_ms,
              check_cpu_ms);
  std::printf("  every file complete on both sides: %s\n", complete ? "yes" : "NO");
  std::printf("\nreproduce: %s --objects %zu --megabytes %llu --seed %llu --rounds %d%s\n", self.c_str(), objects,
              static_cast<unsigned long long>(megabytes), static_cast<unsigned long long>(seed), rounds,
              http1 ? " --http1" : "");

  std::error_code ec;
  fs::remove_all(root, ec);
  const bool ok = complete && median(eratios) <= 0.8 && *std::max_element(eratios.begin(), eratios.end()) <= 1.2 &&
                  median(cpu_ratios) <= 1.2 && hwm_kb < 64 * 1024 && check_ms < 50;
  std::printf("%s\n", ok ? "all figures within their targets" : "SOME FIGURES MISSED THEIR TARGETS");
  return 0;
}
