// The mod metadata scan of 300 generated jars against `unzip -p` of the same
// entry from each jar, in the same run, and a fixer run over the same folder
// (no conflicts: two scans, no request) beside them. Then the same 300 jars
// each bundling 0 to 50 jars (shaped like Fabric API's modules), scanned side
// by side with the same jars whose metadata lists none of them (what is read
// without bundled jars). Prints the load average, since the machine is
// shared. Not a test: run by hand, its figures go into docs/performance.md.
// Usage: compat_bench [rounds] [bundled]  ("bundled": only the bundling jars)
//        compat_bench write <dir>  (the bundling jars into <dir>/bundling and
//                                   <dir>/unlisted, then exits)
//        compat_bench pair <dir> [rounds]  (the paired rounds of "bundled" over them)
//        compat_bench scan <dir>   (one scan of a folder, for a process timer)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "commands/job.hpp"
#include "compat/module.hpp"
#include "content/installer.hpp"
#include "content/tracked.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "instances/instance.hpp"
#include "support/fixtures/fixtures.hpp"
#include "support/run_task.hpp"
#include "support/temp_home.hpp"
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
const int kMaxBundled = zarvo::bench::smoke_or(3, 50);
const int kClassesPerBundled = zarvo::bench::smoke_or(2, 20);

std::string printable(std::mt19937_64& rng, size_t n) {
  std::string body(n, '\0');
  for (char& c : body) c = static_cast<char>(rng() % 64 + 32);
  return body;
}

// The bundling folder's scans paired round by round with the folder listing
// none: without a memo (every jar unpacked, as on a first scan), and with
// the scans' memo, whose first round fills it and is left out.
struct Paired {
  std::vector<double> none, bundled, none_kept, bundled_kept;
  size_t keys = 0;
};

Paired paired_scans(const fs::path& bundling, const fs::path& unlisted, int rounds) {
  Paired p;
  compat::BundleMemo memo(std::chrono::seconds(0));
  for (int r = 0; r < rounds; ++r) {
    auto t = Steady::now();
    (void)compat::scan_mods_folder(unlisted);
    p.none.push_back(secs_since(t));
    t = Steady::now();
    p.keys = compat::scan_mods_folder(bundling).size();
    p.bundled.push_back(secs_since(t));
  }
  for (int r = 0; r <= rounds; ++r) {
    auto t = Steady::now();
    (void)compat::scan_mods_folder(unlisted, {}, false, &memo);
    const double none = secs_since(t);
    t = Steady::now();
    if (compat::scan_mods_folder(bundling, {}, false, &memo).size() != p.keys) fmt::print(stderr, "memo differs\n");
    const double bundled = secs_since(t);
    if (r == 0) continue;
    p.none_kept.push_back(none);
    p.bundled_kept.push_back(bundled);
  }
  return p;
}

void print_paired(const Paired& p) {
  fmt::print("scan, none listed: {:.3f} s\n", median(p.none));
  fmt::print("scan, bundled:     {:.3f} s\n", median(p.bundled));
  fmt::print("ratio:             {:.2f}x\n", median(p.bundled) / median(p.none));
  fmt::print("rescans, bundled mods of unchanged jars kept:\n");
  fmt::print("scan, none listed: {:.3f} s\n", median(p.none_kept));
  fmt::print("scan, bundled:     {:.3f} s\n", median(p.bundled_kept));
  fmt::print("ratio:             {:.2f}x\n", median(p.bundled_kept) / median(p.none_kept));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  // One scan of a folder written before, so that a whole-process timer can
  // pair the two folders' scans, each in a process of its own.
  if (mode == "scan" && argc > 2) {
    const size_t keys = compat::scan_mods_folder(argv[2]).size();
    fmt::print("{} index keys\n", keys);
    rt::shutdown();
    return keys ? 0 : 1;
  }
  // The paired rounds of "bundled" over folders written before.
  if (mode == "pair" && argc > 2) {
    const int pair_rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
    const Paired p = paired_scans(fs::path(argv[2]) / "bundling", fs::path(argv[2]) / "unlisted", pair_rounds);
    fmt::print("load average: {}\n", load_average());
    fmt::print("{} index keys, median of {} rounds\n", p.keys, pair_rounds);
    print_paired(p);
    rt::shutdown();
    return 0;
  }
  const bool write_only = mode == "write" && argc > 2;
  const int rounds = !write_only && argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const bool bundled_only = write_only || (argc > 2 && std::string_view(argv[2]) == "bundled");
  test::TempHome home;
  const fs::path data = home.root() / "data";
  instances::InstanceStore store([data] { return data; });
  instances::Instance inst;
  inst.name = "Bench";
  inst.loader = "fabric";
  inst.mcVersion = "1.20.1";
  auto made = store.create(inst);
  if (!made) {
    fmt::print(stderr, "create: {}\n", made.error().render());
    return 1;
  }
  const fs::path mods = store.game_dir(made->id) / "mods";

  // Jars shaped like mods: the metadata among many class files, each mod
  // depending on the one before it (satisfied, so no conflict).
  std::mt19937_64 rng(11);
  for (int i = 0; i < kJars; ++i) {
    std::vector<fixtures::ZipEntry> entries;
    entries.push_back({"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"});
    entries.push_back({"fabric.mod.json",
                       fmt::format(R"({{"schemaVersion":1,"id":"mod{}","version":"1.{}.0","provides":["alias{}"],
"depends":{{"fabricloader":">=0.14","minecraft":"1.20.x"{}}},"breaks":{{"oldmod":"<1.0"}}}})",
                                   i, i, i, i ? fmt::format(R"(,"mod{}":">=1.0")", i - 1) : "")});
    for (int k = 0; k < kClassesPerJar; ++k) {
      std::string body(512 + rng() % 2048, '\0');
      for (char& c : body) c = static_cast<char>(rng() % 64 + 32);
      entries.push_back({fmt::format("net/example/mod{}/C{}.class", i, k), std::move(body)});
    }
    // Made either way, so the bundling jars below come out the same.
    if (bundled_only) continue;
    if (!write_file_atomic(mods / fmt::format("mod-{:03}.jar", i), fixtures::zip_bytes(entries))) return 1;
  }

  // The bundling jars: the same classes, each with 0..50 bundled modules of
  // 20 classes, written twice: listing them under "jars", and not.
  const fs::path out_root = write_only ? fs::path(argv[2]) : home.root();
  const fs::path bundling = out_root / "bundling";
  const fs::path unlisted = out_root / "unlisted";
  fs::create_directories(bundling);
  fs::create_directories(unlisted);
  size_t bundled_total = 0;
  uint64_t bundling_bytes = 0;
  for (int i = 0; i < kJars; ++i) {
    const int n = static_cast<int>(rng() % (kMaxBundled + 1));
    bundled_total += static_cast<size_t>(n);
    std::vector<fixtures::ZipEntry> common;
    std::string list;
    for (int b = 0; b < n; ++b) {
      std::vector<fixtures::ZipEntry> inner;
      inner.push_back({"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"});
      inner.push_back({"fabric.mod.json",
                       fmt::format(R"({{"schemaVersion":1,"id":"mod{}-part{}","version":"0.{}.{}+abcdef{}",
"depends":{{"fabricloader":">=0.14"}}}})", i, b, b, i, b)});
      for (int k = 0; k < kClassesPerBundled; ++k)
        inner.push_back({fmt::format("net/example/mod{}/part{}/C{}.class", i, b, k), printable(rng, 512 + rng() % 2048)});
      common.push_back({fmt::format("META-INF/jars/mod{}-part{}.jar", i, b), fixtures::zip_bytes(inner)});
      list += fmt::format(R"({}{{"file":"META-INF/jars/mod{}-part{}.jar"}})", b ? "," : "", i, b);
    }
    for (int k = 0; k < kClassesPerJar; ++k)
      common.push_back({fmt::format("net/example/mod{}/C{}.class", i, k), printable(rng, 512 + rng() % 2048)});
    for (bool listed : {true, false}) {
      std::vector<fixtures::ZipEntry> entries;
      entries.push_back({"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"});
      entries.push_back({"fabric.mod.json", fmt::format(R"({{"schemaVersion":1,"id":"mod{}","version":"1.{}.0",
"depends":{{"fabricloader":">=0.14"}},"jars":[{}]}})", i, i, listed ? list : "")});
      for (const auto& e : common) entries.push_back(e);
      const std::string bytes = fixtures::zip_bytes(entries);
      if (listed) bundling_bytes += bytes.size();
      if (!write_file_atomic((listed ? bundling : unlisted) / fmt::format("mod-{:03}.jar", i), bytes)) return 1;
    }
  }

  if (write_only) {
    fmt::print("{} jars bundling {} jars ({:.0f} MB) in {} and, listing none, {}\n", kJars, bundled_total,
               static_cast<double>(bundling_bytes) / 1e6, bundling.string(), unlisted.string());
    rt::shutdown();
    return 0;
  }
  content::TrackedStore tracked(store);
  compat::InstanceLocks locks;
  compat::CompatModule module(locks, zarvo::test::http(), Endpoints());
  module.attach(store, tracked, std::make_shared<instances::UnavailableInstaller>());
  auto job = JobRegistry::create()->make("bench");

  const std::string unzip_cmd =
      fmt::format("cd '{}' && for f in *.jar; do unzip -p \"$f\" fabric.mod.json; done > /dev/null", mods.string());
  std::vector<double> scan, unzip, fixer;
  size_t indexed = 0;
  for (int r = 0; r < (bundled_only ? 0 : rounds); ++r) {
    auto t = Steady::now();
    indexed = compat::scan_mods_folder(mods).size();
    scan.push_back(secs_since(t));
    t = Steady::now();
    if (std::system(unzip_cmd.c_str()) != 0) {
      fmt::print(stderr, "unzip failed (is it installed?)\n");
      return 1;
    }
    unzip.push_back(secs_since(t));
    t = Steady::now();
    auto report = test::run_task(module.fix(made->id, *job));
    fixer.push_back(secs_since(t));
    if (!report || !report->remaining.empty()) {
      fmt::print(stderr, "the fixer found conflicts or failed\n");
      return 1;
    }
  }
  fmt::print(stderr, "jars written, scanning\n");
  const Paired paired = paired_scans(bundling, unlisted, rounds);
  fmt::print("load average: {}\n", load_average());
  if (!bundled_only) {
    fmt::print("{} jars ({} index keys), median of {} rounds\n", kJars, indexed, rounds);
    fmt::print("scan_mods:        {:.3f} s\n", median(scan));
    fmt::print("unzip -p:         {:.3f} s\n", median(unzip));
    fmt::print("ratio:            {:.2f}x\n", median(scan) / median(unzip));
    fmt::print("fixer, no clash:  {:.3f} s (two scans)\n", median(fixer));
  }
  fmt::print("{} jars bundling {} jars ({:.0f} MB), {} index keys\n", kJars, bundled_total,
             static_cast<double>(bundling_bytes) / 1e6, paired.keys);
  print_paired(paired);
  rt::shutdown();
  return 0;
}
