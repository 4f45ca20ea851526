/*
 * Adapts the compatibility module to the interface the crash repair calls, translating its records
 * into the crash module's own types. Metadata and version questions go straight to free functions;
 * conflicts come from a new scan of the instance's mods folder; the two repairs are awaited on the
 * module and their reports converted. The adapter keeps no state beyond its reference to the
 * module.
 */
#include "compat/crash_checks.hpp"

#include "compat/conflicts.hpp"
#include "compat/mod_meta.hpp"
#include "compat/module.hpp"
#include "compat/versions.hpp"
#include "instances/instance.hpp"

namespace zarvo::compat {

namespace {

crash::Conflict to_crash(Conflict c) {
  return crash::Conflict{std::move(c.declarer), std::move(c.target), std::move(c.kind), std::move(c.text)};
}

crash::ModJar to_jar(ModMeta meta) {
  crash::ModJar out;
  out.id = std::move(meta.id);
  out.version = std::move(meta.version);
  out.provides = std::move(meta.provides);
  // Only the target ids are kept; the version predicates are dropped. Quilt metadata read straight
  // from a jar has nothing here yet, because its rules reach `depends` only when a folder scan
  // settles them, so the next loop supplies them.
  for (auto& [target, predicates] : meta.depends) out.depends.push_back(target);
  // Of Quilt's rules only what is needed whatever else is installed: an
  // optional or waivable one is no missing mod to offer.
  for (std::string& id : quilt_required_ids(meta)) out.depends.push_back(std::move(id));
  out.bundled = meta.bundled;
  return out;
}

// Takes the report by value so that its strings can be moved out rather than copied.
crash::FixOutcome to_outcome(CompatReport report) {
  crash::FixOutcome out;
  out.fixed = std::move(report.fixed);
  for (Conflict& c : report.remaining) out.remaining.push_back(to_crash(std::move(c)));
  return out;
}

class Checks final : public crash::ModChecks {
 public:
  explicit Checks(CompatModule& compat) : compat_(compat) {}

  // Reads just the jar's own Fabric metadata. A link, an unreadable jar or one without a usable id
  // gives nothing.
  std::optional<crash::ModJar> read_mod(const fs::path& jar) override {
    auto meta = read_fabric_mod_json(jar);
    if (!meta) return std::nullopt;
    return to_jar(std::move(*meta));
  }

  // The jar's own mod comes first and its bundled ones follow; the list is empty when the jar has
  // no usable metadata.
  std::vector<crash::ModJar> read_mods(const fs::path& jar, bool quilt) override {
    std::vector<crash::ModJar> out;
    for (ModMeta& meta : read_jar_mods(jar, quilt)) out.push_back(to_jar(std::move(meta)));
    return out;
  }

  int compare_versions(const std::string& a, const std::string& b) override {
    const auto order = compare_mod_versions(parse_mod_version(a), parse_mod_version(b));
    // Reduces the ordering to exactly -1, 0 or 1.
    return order < 0 ? -1 : order > 0 ? 1 : 0;
  }

  std::vector<crash::Conflict> conflicts(const std::string& instance_id) override {
    std::vector<crash::Conflict> out;
    // The id becomes part of a folder path below, so it is checked first. A refused id or an
    // absent store gives the same empty list as a folder without conflicts.
    if (!compat_.store() || !instances::is_safe_name(instance_id)) return out;
    auto inst = compat_.store()->load(instance_id);
    // An instance that can't be loaded is still scanned, with Quilt metadata left out.
    const bool quilt = inst && inst->loader == "quilt";
    // The empty stop token never asks for a stop, so the scan isn't cut short. The shared memo
    // spares reading again the bundled jars of files that haven't changed.
    for (Conflict& c : find_conflicts(scan_mods_folder(compat_.store()->game_dir(instance_id) / "mods", {}, quilt,
                                                          &compat_.bundle_memo())))
      out.push_back(to_crash(std::move(c)));
    return out;
  }

  // The caller must already hold the instance's lock: it isn't re-entrant, so taking it again here
  // would wait forever. `job` is kept by reference across the wait and must outlive the task.
  rt::Task<Result<crash::FixOutcome>> fix(std::string instance_id, const Job& job) override {
    auto fixing = compat_.fix_held(std::move(instance_id), job);
    auto report = co_await std::move(fixing);
    if (!report) co_return std::move(report).error();
    co_return to_outcome(std::move(*report));
  }

  rt::Task<Result<crash::FixOutcome>> repair_mixins(std::string instance_id, std::string log,
                                                    const Job& job) override {
    // Runs under the caller's lock just as fix does, and passes an error on unchanged.
    auto repairing = compat_.repair_crash_mixins_held(std::move(instance_id), std::move(log), job);
    auto report = co_await std::move(repairing);
    if (!report) co_return std::move(report).error();
    co_return to_outcome(std::move(*report));
  }

 private:
  CompatModule& compat_;
};

}  // namespace

std::shared_ptr<crash::ModChecks> crash_checks(CompatModule& compat) { return std::make_shared<Checks>(compat); }

}  // namespace zarvo::compat
