#pragma once
// What the mod jars of an instance say about themselves: the Fabric metadata
// file at each jar's root, summarised, and the index of an instance's enabled
// jars by own and provided mod id. Reading never fails and never writes:
// whatever cannot be read is left out.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zarvo::compat {

// A mod's rules: (target mod id, version predicates), ascending target id.
using ModRules = std::vector<std::pair<std::string, std::vector<std::string>>>;

// One dependency as Quilt's metadata writes it: the mod (a Maven group before
// ":" dropped), the versions that satisfy it (any of these predicates, in
// Fabric's forms), whether it is judged only when that mod is there, and the
// dependencies that waive it when one of them is satisfied.
struct QuiltDep {
  std::string id;
  std::vector<std::string> versions;
  bool optional = false;
  std::vector<QuiltDep> unless{};
  bool operator==(const QuiltDep&) const = default;
};

// An entry of Quilt's "depends" or "breaks": one dependency, or a list of
// them (a "depends" entry holds when any of them holds, a "breaks" entry
// stands only when all of them do).
using QuiltRule = std::vector<QuiltDep>;

struct ModMeta {
  std::string id;
  std::string version = "0";  // "0" when missing or not a string
  std::vector<std::string> provides;
  ModRules depends;
  ModRules breaks;
  std::string file;  // the jar's name in the mods folder; empty for a lone jar
  // Shipped inside the jar `file` (its "jars"), which the loader loads too:
  // present for every check, but only ever changed with its outer jar.
  bool bundled = false;
  // Quilt's own rules, for a jar read by its Quilt metadata. What they mean
  // depends on the other mods present, so the scan judges them against its
  // index and writes what stands of them into `depends` and `breaks`.
  std::vector<QuiltRule> quilt_depends{};
  std::vector<QuiltRule> quilt_breaks{};
  // A provided id's own version where Quilt's metadata gives one; the index
  // entry of that id carries it, as the loader judges dependencies on it.
  std::map<std::string, std::string> provided_versions{};
  bool operator==(const ModMeta&) const = default;
};

// Own and provided ids to the jar's record. Ordered by key, so everything that
// walks it (conflicts, the fixer's attempts) comes in the same order each run.
using ModIndex = std::map<std::string, ModMeta>;

// The metadata text's cap: anything longer is no mod's metadata.
inline constexpr uint64_t kMaxModJsonBytes = 1u << 20;

// What the jars bundled in one mod jar may cost, read in memory: one bundled
// jar, all of them together, how many, and how deep they nest (a jar that
// holds itself, or a bomb, stops there).
inline constexpr uint64_t kMaxBundledJarBytes = 32u << 20;
inline constexpr uint64_t kMaxBundledBytes = 128u << 20;
inline constexpr size_t kMaxBundledJars = 1024;
inline constexpr int kMaxBundleDepth = 4;

// The summary of "fabric.mod.json" at the root of the jar at `jar`, or nothing
// when the file is not a regular file (links are not followed), not a zip,
// has no such entry, or its text is not metadata with a string "id".
std::optional<ModMeta> read_fabric_mod_json(const std::filesystem::path& jar);

// The same from the metadata text itself (raw tabs and line breaks inside
// strings are accepted by a second parse with them turned into spaces).
std::optional<ModMeta> parse_fabric_mod_json(std::string_view text);

// The mods one jar brings as the loader loads them: its own metadata first
// (fabric.mod.json; on Quilt, quilt.mod.json's id, version and provides when
// the jar has no Fabric one), then every jar it bundles ("jars"), at any
// depth within the caps above, marked `bundled`. Empty when the jar's own
// metadata can't be read; a bundled jar that can't be read is left out.
std::vector<ModMeta> read_jar_mods(const std::filesystem::path& jar, bool quilt = false);

// Whether a jar bundled in `jar` (at any depth, within the same caps) holds
// the entry `name`, such as a class file.
bool bundled_jar_holds(const std::filesystem::path& jar, std::string_view name);

// The ids a Quilt mod surely needs, whatever else is present: its "depends"
// entries of one dependency that is neither optional nor waivable.
std::vector<std::string> quilt_required_ids(const ModMeta& meta);

// The bundled mods of the jars scans have read, kept for the next scan: a
// jar that is still the same file, unchanged (device, inode, size, change and
// modification times all equal), isn't unpacked again. A jar changed within
// `settle` of the scan could change again within one tick of the file
// system's clock and look the same, so it isn't kept. Scans on several
// threads may share one; it forgets everything rather than hold more than
// `max_mods` bundled mods.
class BundleMemo {
 public:
  explicit BundleMemo(std::chrono::nanoseconds settle = std::chrono::seconds(2), size_t max_mods = 65536)
      : settle_(settle), max_mods_(max_mods) {}
  BundleMemo(const BundleMemo&) = delete;
  BundleMemo& operator=(const BundleMemo&) = delete;

  // How many jars' bundled mods are kept.
  size_t size() const;

  struct Stamp {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool quilt = false;
    bool operator==(const Stamp&) const = default;
  };
  std::optional<std::vector<ModMeta>> find(const std::string& path, const Stamp& stamp) const;
  void keep(const std::string& path, const Stamp& stamp, const std::vector<ModMeta>& bundled);

 private:
  struct Kept {
    Stamp stamp;
    std::vector<ModMeta> bundled;
  };
  const std::chrono::nanoseconds settle_;
  const size_t max_mods_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Kept> kept_;
  size_t mods_ = 0;  // bundled mods kept, over all jars
};

// Indexes the "*.jar" files (exact, lower-case suffix) of a mods folder in
// listing order: a later jar with the same own id replaces an earlier one, an
// own id is never displaced by a provided one, and a provided id keeps the
// first jar that provided it. Bundled mods come after every jar of the
// folder: one never displaces a jar's own id, and of two bundled copies of
// an id the higher version stays (the one the loader picks). `quilt` reads
// Quilt-only jars too; their Quilt rules are judged once the index is whole,
// so bundled and provided mods count as present. With `memo`, bundled mods
// of unchanged jars come from there. A missing folder is the empty index; a
// stop request ends the walk between jars.
ModIndex scan_mods_folder(const std::filesystem::path& mods_dir, std::stop_token stop = {}, bool quilt = false,
                          BundleMemo* memo = nullptr);

}  // namespace zarvo::compat
