// A catalogue search through the dispatcher, against Modrinth and CurseForge
// faked on loopback HTTPS: the page's whole round trip (argument decoding, the
// request, parsing 20 hits, writing the answer) without the window.
// Usage: content_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "content/commands.hpp"
#include "core/runtime.hpp"
#include "instances/instance.hpp"
#include "settings/settings.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_catalogs.hpp"
#include "support/temp_home.hpp"
#include "support/test_http.hpp"
#include "support/test_catalogs.hpp"

using namespace zarvo;
using Steady = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// Measures search_content calls by name, first for modrinth and then for curseforge, against a
// fake catalogue on the same machine. main must fill the fake and register the commands before run
// is called. run makes one untimed call, collects the milliseconds of the timed ones and passes
// them to percentile for the median and p90.
double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  // The index is q times the size, rounded down: of 300 samples 0.5 reads index 150 and 0.9 index
  // 270. The min keeps q = 1 on the last element.
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void run(const char* source, int rounds) {
  json args = {{"source", source}, {"query", "render"},  {"kind", "mod"},   {"gameVersion", "1.20.1"},
               {"loader", "fabric"}, {"sort", "downloads"}, {"offset", 0}, {"category", nullptr}};
  // The first call opens the connection; the figures are for a warm client.
  auto warm = test::call("search_content", args);
  // A full page of 20 shows that the filters in args match the fake entries; a shorter page would
  // time less parsing.
  if (!warm.ok || warm.value["hits"].size() != 20) {
    std::fprintf(stderr, "%s search failed: %s\n", source, warm.text().c_str());
    std::exit(1);
  }
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    // Cycles through offsets 0, 20, 40, 60 and 80, all well inside the 200 entries main adds.
    args["offset"] = (i % 5) * 20;
    auto t = Steady::now();
    auto a = test::call("search_content", args);
    // The clock is read before the answer is checked.
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t).count());
    if (!a.ok) std::exit(1);
  }
  fmt::print("{:<10} search_content round trip over {} calls: median {:.2f} ms, p90 {:.2f} ms\n", source, rounds,
             percentile(ms, 0.5), percentile(ms, 0.9));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
  test::TempHome home;
  testing::FakeCatalogs cat;
  // The temporary home is set up first, since the lambda asks for data_dir() whenever the store
  // calls it.
  instances::InstanceStore store([] { return data_dir(); });
  content::CatalogCommands(store, zarvo::test::catalogs(cat.endpoints())).register_commands(test::dispatcher());
  for (int i = 0; i < 200; ++i) {
    auto p = testing::FakeCatalogs::modrinth_project(fmt::format("P{:05}", i), fmt::format("render-{}", i),
                                                     fmt::format("Render {}", i));
    // Downloads differ per entry, 1000 to 1199, so the sort by downloads has no ties. Version and
    // loader repeat what run asks for.
    p["downloads"] = 1000 + i;
    p["game_versions"] = {"1.20.1"};
    p["loaders"] = {"fabric"};
    p["categories"] = {"optimization", "utility"};
    cat.add_modrinth_project(p);
    auto m = testing::FakeCatalogs::curseforge_mod(1000 + i, fmt::format("render-{}", i), fmt::format("Render {}", i));
    m["downloadCount"] = 1000.0 + i;
    m["categories"] = json::array({{{"name", "Performance"}}, {{"name", "Utility"}}});
    cat.add_curseforge_mod(m);
    // File 9000 + i belongs to mod 1000 + i, so file 9007 goes with mod 1007, and it names the
    // version and loader being searched.
    cat.add_curseforge_file(testing::FakeCatalogs::curseforge_file(9000 + i, 1000 + i, "r.jar", {"1.20.1", "Fabric"},
                                                                   1, "2024-01-01T00:00:00Z"));
  }
  run("modrinth", rounds);
  run("curseforge", rounds);
  return 0;
}
