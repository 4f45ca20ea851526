#pragma once
// The compatibility module: reads the Fabric metadata of an instance's mods,
// finds what clashes, and swaps clashing Modrinth mods for versions that fit.
// The App builds one, hands it as the Fixer to instance creation, the launch
// and content updates, and binds its commands (check_compat, fix_compat).
//
// Every scan runs on the blocking pool; every run of the fixer holds the
// instance's lock of the InstanceLocks the App hands in, so it never overlaps
// another change of the same instance's mods (a crash repair, an undo).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_module.hpp"
#include "compat/conflicts.hpp"
#include "compat/instance_locks.hpp"
#include "compat/mod_meta.hpp"
#include "instances/ports.hpp"
#include "core/endpoints.hpp"
#include "core/json.hpp"
#include "core/service.hpp"
#include "core/task_scope.hpp"

namespace zarvo {
class Dispatcher;
}
namespace zarvo::instances {
class InstanceStore;
class ContentInstaller;
struct Instance;
}  // namespace zarvo::instances
namespace zarvo::net {
class HttpClient;
}
namespace zarvo::content {
class TrackedStore;
struct Tracked;
}  // namespace zarvo::content

namespace zarvo::compat {

struct CompatReport {
  std::vector<std::string> fixed;
  std::vector<Conflict> remaining;
};

// {"fixed":[...],"remaining":[...]}, compact, keys in that order.
std::string serialize_compat_report(const CompatReport& report);

// The order candidates are tried in: without a date, as given; with one, the
// versions published no later than it first (releases first, then newest
// first), then the rest in their order.
std::vector<Json> pick_versions(std::vector<Json> versions, const std::optional<std::string>& date);
// Newest "date_published" first, undated last; stable.
void sort_newest_first(std::vector<Json>& versions);

// The marker of the fixer's own pins in content.json.
inline constexpr std::string_view kFixerPin = "compat";

class CompatModule final : public Service, public CommandModule, public instances::Fixer {
 public:
  // The lines a running (or ended) game of an instance logged, oldest first;
  // the launch's buffer, which the App hands in.
  using GameLogLines = std::function<std::vector<std::string>(const std::string& instance_id)>;

  // Unattached, every run answers "not available yet"; the App attaches the
  // stores and the installer once they exist, before any command runs.
  // Its catalogue requests go through http (the App's client).
  CompatModule(InstanceLocks& locks, net::HttpClient& http, Endpoints endpoints);
  ~CompatModule() override;
  void attach(instances::InstanceStore& store, content::TrackedStore& tracked,
              std::shared_ptr<instances::ContentInstaller> installer, GameLogLines game_log_lines = {});

  std::string_view service_name() const override { return "compat"; }
  bool stop(std::chrono::milliseconds limit) override;

  rt::Task<Result<instances::FixReport>> fix_mod_compat(std::string instance_id, const Job& job) override;
  // The whole report (the conflicts left as records).
  rt::Task<Result<CompatReport>> fix(std::string instance_id, const Job& job);
  // Matches each mixin failure of the log to the installed mod owning the
  // patched class, moves that owner to its Modrinth release published no
  // later than the patching mod's, then runs the fixer; one merged report.
  rt::Task<Result<CompatReport>> repair_crash_mixins(std::string instance_id, std::string log_text, const Job& job);
  // The fix (or, given a log, the mixin repair) the user asks for by
  // fix_compat or --compat: a snapshot of the mods folder is taken first, as
  // the crash repair takes it, so repair_undo takes the fix back; a snapshot
  // of a fix that changed nothing is dropped again.
  rt::Task<Result<CompatReport>> fix_undoable(std::string instance_id, std::optional<std::string> log_text,
                                              const Job& job);
  // The same two for a caller that already holds the instance's lock of
  // `locks` (the crash repair's apply holds it from its snapshot to its end,
  // and taking it again would wait for ever).
  rt::Task<Result<CompatReport>> fix_held(std::string instance_id, const Job& job);
  rt::Task<Result<CompatReport>> repair_crash_mixins_held(std::string instance_id, std::string log_text,
                                                          const Job& job);
  // The own id of the first mod file in the mods folder (disabled ones too)
  // that holds the class file `class_path`, or nothing. Blocking.
  std::optional<std::string> find_class_owner(const std::string& instance_id, const std::string& class_path) const;
  // The index of the instance's mods folder, read on the blocking pool. An
  // id that is not one path component reads nothing.
  rt::Task<ModIndex> scan(std::string instance_id);

  // The operations of its commands, for any caller alike: the conflicts
  // among the instance's mods; the fix as the user asks for it (undoable,
  // reported under the instance); the mixin repair of the instance's crash
  // from the game's buffered lines and its latest.log (when that reads as
  // text).
  rt::Task<Result<std::vector<Conflict>>> check_compat(std::string instance_id, const Job& job);
  rt::Task<Result<CompatReport>> fix_compat(std::string instance_id, Job& job);
  rt::Task<Result<CompatReport>> repair_crash(std::string instance_id, Job& job);

  // check_compat, fix_compat, repair_crash.
  void register_commands(Dispatcher& dispatcher) override;
  // The instances it works on; none until attached.
  instances::InstanceStore* store() const { return store_; }
  // What the scans of this module remember of unchanged jars' bundled mods.
  BundleMemo& bundle_memo() { return bundles_; }

  // One request budget of one run: once Modrinth could not be reached at
  // all, the run asks nothing more.
  struct Run;

 private:
  rt::Task<CompatReport> fix_locked(Run& run);
  rt::Task<Result<CompatReport>> run_fix(std::string instance_id, const Job& job, bool take_lock);
  rt::Task<Result<CompatReport>> run_mixin_repair(std::string instance_id, std::string log_text, const Job& job,
                                                  bool take_lock);
  rt::Task<Result<std::optional<std::string>>> align_mixin_pair(Run& run, const std::string& patcher,
                                                                const std::string& owner);
  rt::Task<std::optional<std::string>> fix_conflict(Run& run, const Conflict& conflict, const ModIndex& index);
  rt::Task<std::optional<content::Tracked>> replaceable_entry(const std::string& instance_id,
                                                               const std::string& file);
  rt::Task<std::optional<content::Tracked>> tracked_entry(const std::string& instance_id, const std::string& file);
  rt::Task<std::optional<std::string>> fetch_date(Run& run, const std::string& version_id);
  rt::Task<std::vector<Json>> fetch_versions(Run& run, const std::string& project);
  rt::Task<std::optional<ModMeta>> download_candidate(Run& run, const Json& version);
  rt::Task<bool> install_version(Run& run, const std::string& project, const std::string& version_id);
  // Tries at most 12 candidates; the first accepted one installed gives the text.
  rt::Task<std::optional<std::string>> try_candidates(Run& run, const std::vector<Json>& candidates,
                                                      const ModMeta& replaced, const std::string& project,
                                                      const std::function<bool(const ModMeta&)>& accept);

  InstanceLocks& locks_;
  net::HttpClient& http_;
  // The catalogues' addresses.
  const Endpoints endpoints_;
  instances::InstanceStore* store_ = nullptr;
  content::TrackedStore* tracked_ = nullptr;
  std::shared_ptr<instances::ContentInstaller> installer_;
  GameLogLines game_log_lines_;
  BundleMemo bundles_;
  rt::TaskScope scope_{"compat"};  // last: stops before the members go
};

}  // namespace zarvo::compat
