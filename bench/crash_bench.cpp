// Crash analysis of a 50 MB game log (synthetic, in the shape of a modded
// client's latest.log with a mixin crash at its end) that lies in the game
// folder's crash-reports, read and analysed as the exit watcher does, beside
// `grep -E` with the same patterns over the same file, in the same run. The
// file is written to a scratch folder and deleted at the end.
// Usage: crash_bench [scratch folder] [rounds] [megabytes]
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "crash/analysis.hpp"

#include "bench_util.hpp"

using namespace zarvo;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using zarvo::bench::load_average;
using zarvo::bench::median;
using zarvo::bench::secs_since;

std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The command that searches the file for every pattern the analysis uses:
// one grep for the case-sensitive ones, one with -i for those marked (?i).
std::string grep_command(const fs::path& file) {
  std::vector<std::string> plain, folded;
  auto sort_in = [&](std::string p) {
    if (p.rfind("(?i)", 0) == 0)
      folded.push_back(p.substr(4));
    else
      plain.push_back(std::move(p));
  };
  for (auto& p : crash::rule_patterns()) sort_in(p);
  for (auto& p : crash::suspect_patterns()) sort_in(p);
  sort_in(crash::excerpt_pattern());
  std::string cmd = "grep -E -c";
  for (auto& p : plain) cmd += " -e " + shell_quoted(p);
  cmd += " -- " + shell_quoted(file.string()) + " > /dev/null; grep -E -i -c";
  for (auto& p : folded) cmd += " -e " + shell_quoted(p);
  cmd += " -- " + shell_quoted(file.string()) + " > /dev/null";
  return cmd;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "zarvo-crash-bench";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const size_t megabytes = argc > 3 ? static_cast<size_t>(std::max(1, std::atoi(argv[3]))) : 50;
  fs::remove_all(root);
  fs::create_directories(root);
  const fs::path game = root / "minecraft";
  fs::create_directories(game / "crash-reports");
  const fs::path file = game / "crash-reports" / "crash-2026-12-16_12.00.00-client.txt";
  {
    std::mt19937 rng(1);
    const char* threads[] = {"Render thread", "Server thread", "Worker-Main-3", "IO-Worker-12", "Chunk Renderer 0"};
    const char* levels[] = {"INFO", "INFO", "INFO", "WARN", "DEBUG"};
    const char* texts[] = {
        "Loaded chunk [{}, {}] in {} ms",
        "Reloading ResourceManager: vanilla, fabric, sodium, iris, lithium ({} packs)",
        "Ambiguity between arguments [teleport, location] and [teleport, destination] with inputs: [0.1 -0.5 .9, {}]",
        "Received {} recipes, {} advancements",
        "Preparing spawn area: {}%",
        "Saving chunks for level 'ServerLevel[New World]'/minecraft:overworld ({} of {})",
    };
    std::ofstream out(file, std::ios::binary);
    size_t written = 0, n = 0;
    std::string line;
    while (written < megabytes * 1000 * 1000) {
      line = fmt::format("[{:02}:{:02}:{:02}] [{}/{}]: ", (n / 3600) % 24, (n / 60) % 60, n % 60, threads[rng() % 5],
                         levels[rng() % 5]);
      line += fmt::format(fmt::runtime(texts[rng() % 6]), rng() % 1000, rng() % 1000, rng() % 100);
      line += '\n';
      out << line;
      written += line.size();
      ++n;
    }
    out << "[23:59:59] [Render thread/ERROR]: Mixin apply for mod sodium failed sodium.mixins.json:features.render."
           "MixinWorldRenderer from mod sodium -> net.minecraft.class_761: "
           "org.spongepowered.asm.mixin.injection.throwables.InvalidInjectionException: Critical injection failure\n";
  }
  const auto size = fs::file_size(file);
  fmt::print("{:.1f} MB log in {}\n", size / 1e6, file.string());
  const std::string grep = grep_command(file);

  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    const auto load_before = load_average();
    auto t0 = Steady::now();
    crash::CrashInfo info = crash::analyze_crash_report({}, game, std::chrono::system_clock::now(), true);
    const double a = secs_since(t0);
    if (!info.crashFile) {
      fmt::print(stderr, "the report was not read\n");
      return 1;
    }
    t0 = Steady::now();
    const int rc = std::system(grep.c_str());
    const double b = secs_since(t0);
    if (rc != 0) {
      fmt::print(stderr, "grep failed\n");
      return 1;
    }
    ours.push_back(a);
    theirs.push_back(b);
    fmt::print("round {}: analysis {:.3f} s ({}, suspect {}, {} excerpt lines), grep -E {:.3f} s, ratio {:.2f}, "
               "load {} -> {}\n",
               r + 1, a, info.title, info.suspect.value_or("none"), info.excerpt.size(), b, a / b, load_before,
               load_average());
  }
  fmt::print("median of {}: analysis {:.3f} s, grep -E {:.3f} s, ratio {:.2f}\n", rounds, median(ours),
             median(theirs), median(ours) / median(theirs));
  fs::remove_all(root);
  return 0;
}
