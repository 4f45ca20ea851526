#pragma once
// The optimisation plan of one instance: the machine's tier, and the changes
// proposed in order (performance mods, OptiFine next to Sodium, older copies
// of a mod, video options, Sodium's settings, memory). Building it only reads.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "optimizer/resolve.hpp"

namespace zarvo::optimizer {

struct OptimizeChange {
  std::string id;
  std::string group;  // "mods", "conflict", "duplicates", "video", "sodium" or "memory"
  std::string title;
  std::string detail;
  std::optional<std::string> from;
  std::optional<std::string> to;
  bool operator==(const OptimizeChange&) const = default;
};

struct OptimizePlan {
  std::string tier;
  std::string hardware;
  std::vector<OptimizeChange> changes;
  bool undoAvailable = false;
};

// "low", "mid" or "high".
std::string machine_tier(unsigned threads, uint64_t memory_mb);
// "{threads} CPU threads, {GiB} GB RAM" in the user's language.
std::string hardware_text(unsigned threads, uint64_t memory_mb, bool english);
// "8 GB", "2.4 GB".
std::string memory_text(uint64_t mb);
// The title of the change that adds `count` performance mods, the noun in the
// form the count takes (Czech: 1, 2 to 4, everything else).
std::string install_mods_title(size_t count, bool english);

// The memory change for current memory C, machine memory M and K mods, if any.
std::optional<OptimizeChange> memory_change(uint64_t current, uint64_t machine_mb, uint64_t mods, bool english);

// The version the game's log says it loaded for each of `ids`, reading lines
// after the first "Loading N mods:" line. Fed line by line, so a large log is
// never held whole.
class LoadedVersions {
 public:
  explicit LoadedVersions(std::set<std::string> ids) : wanted_(std::move(ids)) {}
  // One line without its end. False once every id is found.
  bool feed(std::string_view line);
  const std::map<std::string, std::string>& found() const { return found_; }

 private:
  std::set<std::string> wanted_;
  std::map<std::string, std::string> found_;
  bool open_ = false;
};
// Blocking: feeds the file's lines (one "\r" before each "\n" dropped). A
// missing or unreadable file finds nothing.
std::map<std::string, std::string> loaded_versions(const std::filesystem::path& log, std::set<std::string> ids);

// Whether a jar's version is the one loaded: equal, or equal before '+'.
bool matches_loaded(std::string_view version, std::string_view loaded);

// Everything the plan reads besides the instance's folder.
struct PlanInput {
  std::filesystem::path instance_dir;  // the game folder is its "minecraft"
  std::vector<std::string> jars;       // list_mod_files of the mods folder
  PerformanceMods mods;                // resolve_performance_mods
  unsigned threads = 4;
  uint64_t machine_mb = 8192;
  uint64_t current_ram_mb = 0;         // the instance's, else the settings'
  bool english = false;
};
// Blocking: the tier, the hardware text and steps A to F.
OptimizePlan build_optimize_plan(const PlanInput& in);
std::string serialize_optimize_plan(const OptimizePlan& plan);

}  // namespace zarvo::optimizer
