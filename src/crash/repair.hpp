#pragma once
// The repair plan of an instance after a crash (or whenever the user asks),
// and the file work of carrying out its actions and undoing them: snapshots
// of the mods folder and content.json under <instance>/repair-backups, jars
// disabled by renaming, the newest snapshot put back.
//
// Everything here is blocking file work for the blocking pool; the module
// (crash/module.hpp) orders it per instance and does the network steps.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/task.hpp"
#include "crash/analysis.hpp"

namespace zarvo {
class Job;
}
namespace zarvo::instances {
struct Instance;
}

namespace zarvo::crash {

namespace fs = std::filesystem;

// What the repair needs of the compatibility checks, which the compat module
// answers (the App binds it). Reads are blocking; fixes await the network.
struct ModJar {
  std::string id;
  std::string version;
  std::vector<std::string> provides;
  // Required mod ids, in the metadata's order (version ranges left out).
  std::vector<std::string> depends;
  // Shipped inside the jar read (its bundled jars): present, never disabled
  // on its own.
  bool bundled = false;
};

struct Conflict {
  std::string declarer;
  std::string target;
  std::string kind;  // "breaks" or "depends"
  std::string text;  // in the user's language
  bool operator==(const Conflict&) const = default;
};

struct FixOutcome {
  std::vector<std::string> fixed;
  std::vector<Conflict> remaining;
};

class ModChecks {
 public:
  virtual ~ModChecks() = default;
  // The jar's Fabric metadata; none when the jar or its metadata can't be read.
  virtual std::optional<ModJar> read_mod(const fs::path& jar) = 0;
  // The jar's own mod first, then the mods bundled inside it (`bundled`);
  // `quilt` reads jars with only Quilt's metadata too. Empty when the jar's
  // own metadata can't be read.
  virtual std::vector<ModJar> read_mods(const fs::path& jar, bool quilt) {
    (void)quilt;
    auto own = read_mod(jar);
    if (!own) return {};
    return {std::move(*own)};
  }
  // Below zero, zero or above zero as mod version a sorts before, with or after b.
  virtual int compare_versions(const std::string& a, const std::string& b) = 0;
  // The conflicts a fresh scan of the instance's mods finds, in the checks' order.
  virtual std::vector<Conflict> conflicts(const std::string& instance_id) = 0;
  // The compatibility fixer, and the repair of a mixin crash found in `log`.
  virtual rt::Task<Result<FixOutcome>> fix(std::string instance_id, const Job& job) = 0;
  virtual rt::Task<Result<FixOutcome>> repair_mixins(std::string instance_id, std::string log, const Job& job) = 0;
};

// Until the compatibility checks are bound: no jar is read, no conflict is
// found, and the fixes answer that they are not available yet.
class UnavailableModChecks final : public ModChecks {
 public:
  std::optional<ModJar> read_mod(const fs::path&) override { return std::nullopt; }
  int compare_versions(const std::string& a, const std::string& b) override { return a.compare(b); }
  std::vector<Conflict> conflicts(const std::string&) override { return {}; }
  rt::Task<Result<FixOutcome>> fix(std::string, const Job&) override;
  rt::Task<Result<FixOutcome>> repair_mixins(std::string, std::string, const Job&) override;
};

struct RepairAction {
  std::string id;     // "disable:<jar>", "install:<slug>", "fix-conflicts" or "repair-crash"
  std::string group;  // "duplicate", "missing", "conflict" or "crash"
  std::string title;
  std::string detail;
  std::string severity;  // "error" or "warn"
  bool checked = true;
  bool operator==(const RepairAction&) const = default;
};

struct RepairPlan {
  std::vector<RepairAction> actions;
  std::optional<CrashInfo> crash;
  bool undoAvailable = false;
  bool supported = false;
};

// The last 500 lines of <game_dir>/logs/latest.log, oldest first ("\r\n" ends
// a line as "\n" does); missing, unreadable or not UTF-8: none.
inline constexpr std::size_t kLatestLogLines = 500;
std::vector<std::string> read_latest_log(const fs::path& game_dir);

// The newest snapshot folder under <instance_dir>/repair-backups: stamps
// compare as text, and a stamp taken twice in one second ("…-120000-2")
// sorts after its first and by its number. None when there is none.
std::optional<fs::path> latest_repair_backup(const fs::path& instance_dir);

struct PlanInput {
  const instances::Instance* instance = nullptr;
  fs::path instance_dir;  // <data>/instances/<id>; the game folder is its "minecraft"
  ModChecks* checks = nullptr;
  std::chrono::system_clock::time_point now;  // for the crash report's age
  bool english = false;
  std::function<std::string(std::string_view)> mask;  // session texts in crash excerpts
};
RepairPlan build_repair_plan(const PlanInput& in);
// {"actions":[…],"crash":…,"undoAvailable":…,"supported":…}; an action's
// severity is sent under the key the page reads, "sevuzoza".
std::string serialize_repair_plan(const RepairPlan& plan);

// The answer of the apply and the fixes: {"fixed":[…],"remaining":[…]}.
std::string serialize_fix_outcome(const FixOutcome& outcome);

// Copies every regular file of the mods folder named "*.jar" or
// "*.jar.disabled" and the game folder's .zarvo/content.json into a new
// snapshot <instance_dir>/repair-backups/<stamp>, stamp "%Y%m%d-%H%M%S" of
// `now` in local time ("-2", "-3" … when taken). The snapshot is made under a
// hidden name and renamed into place only when whole, so undo never finds a
// half one. Returns its folder.
Result<fs::path> snapshot_mods(const fs::path& instance_dir, std::chrono::system_clock::time_point now,
                               std::stop_token stop = {});

// Disables the jars the "disable:<name>" ids name, in order: <name> becomes
// <name>.disabled, never replacing a file already there (that clash fails,
// naming both). Names that are no plain file name, and names of nothing,
// are passed over. Returns the "Disabled: …" texts.
Result<std::vector<std::string>> disable_jars(const fs::path& mods_dir, const std::vector<std::string>& ids,
                                              bool english);

// Once a repair (or a compatibility fix) has run on top of `snapshot`:
// records each jar of the mods folder (".jar", ".jar.disabled") with its
// SHA-1, and content.json's, as <snapshot>/after.json, so that the undo knows
// what the repair placed. With drop_if_unchanged, a snapshot nothing differs
// from is removed instead (there is nothing to undo) and false returned.
Result<bool> record_repair_result(const fs::path& instance_dir, const fs::path& snapshot,
                                  bool drop_if_unchanged = false);

// Puts the newest snapshot back, only where the repair changed something
// (the snapshot and its after.json differ): a jar the repair placed and that
// is unchanged since is removed, one changed since is set aside
// (instances::set_aside_file), and the snapshot's own copy put back. Jars the
// user added after the repair stay where they are. Without an after.json (a
// repair cut short by a crash) every jar that differs from the snapshot is
// set aside, never deleted. content.json gets the snapshot's entries of the
// jars put back (the whole snapshot copy without an after.json), under
// `content_lock` (the instance's lock of that record); then `after_restore`
// runs (the record drops what is gone) and the snapshot is removed. "Nothing
// to undo" when there is no snapshot.
Status undo_repair(const fs::path& instance_dir, const std::shared_ptr<std::mutex>& content_lock,
                   const std::function<void()>& after_restore, bool english, std::stop_token stop = {});

}  // namespace zarvo::crash
