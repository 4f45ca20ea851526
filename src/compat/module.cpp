/*
 * Finds mods of an instance whose declared rules clash and swaps one side of each clash for
 * another Modrinth version. The jars on disk are scanned into an index, conflicts are drawn from
 * it, candidate versions are listed and downloaded to read their metadata, and a fitting one is
 * installed and pinned; a fresh scan then shows what is left. A crash log can drive it too, by
 * aligning a patched mod with the mod whose mixin failed on it. A Run carries the instance, the
 * job and the offline flag through these steps. attach must come before a repair, and mods are
 * changed with the instance's lock held, either taken here or already held by the caller.
 */
#include "compat/module.hpp"

#include <algorithm>
#include <set>
#include <functional>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "commands/results.hpp"
#include "compat/versions.hpp"
#include "content/catalog_http.hpp"
#include "content/modrinth.hpp"
#include "content/tracked.hpp"
#include "contract/args/compat.hpp"
#include "core/archive.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "crash/repair.hpp"
#include "instances/instance.hpp"
#include "instances/ports.hpp"
#include "logger/log.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"

namespace zarvo::compat {

namespace fs = std::filesystem;

namespace {

// Each pass of fix_locked tries one conflict, so a run attempts at most six before it reports what
// remains.
constexpr size_t kPasses = 6;
// Checking a candidate means downloading its jar, so try_candidates looks only at the first twelve
// of a list; the order of that list therefore decides what can be found.
constexpr size_t kCandidates = 12;

bool fabric_like(const std::string& loader) { return loader == "fabric" || loader == "quilt"; }

// The pointer leads into `v`, so it is valid only while `v` stays alive and unchanged. Dates are
// compared as plain text throughout, which gives time order because Modrinth writes them in ISO
// 8601 form, the year first.
const std::string* date_of(const Json& v) { return v.is_object() ? json_text_ptr(v, "date_published") : nullptr; }

// A null result means the mod has no rule about the target; the pointer leads into `rules`, which
// must outlive it.
const std::vector<std::string>* rule_for(const ModRules& rules, const std::string& target) {
  for (const auto& [t, predicates] : rules)
    if (t == target) return &predicates;
  return nullptr;
}

// Whether the rules no longer stand between the mod and the version.
bool rule_accepts(const ModRules& rules, const std::string& target, const std::string& version, bool breaks) {
  // Serves both sides of a swap: a candidate's rules against the installed target, or the
  // installed rules against a candidate target.
  const auto* predicates = rule_for(rules, target);
  // With no rule there is nothing to stand in the way, for "depends" and "breaks" alike; a
  // candidate that dropped the dependency is therefore accepted.
  if (!predicates) return true;
  // The predicates mean opposite things by kind. For version 1.5 and the predicate ">=1.0", a
  // dependency is accepted and a break is not.
  return breaks ? !version_matches(version, *predicates) : version_matches(version, *predicates);
}

Error not_attached() {
  return Error(tr("Oprava kompatibility modů zatím není k dispozici",
                  "Repairing mod compatibility is not available yet"));
}

Error stopping() {
  // The flag marks this as a cancellation, so that it can be told from a repair that failed.
  Error e(tr("Operace byla zrušena", "The operation was cancelled"));
  e.canceled = true;
  return e;
}

// A class file is far smaller; an entry past this is no class of a mod.
constexpr uint64_t kClassEntryCap = uint64_t{16} << 20;

// Whether the jar at `path` has a file entry named exactly `name`, read
// through the checked archive reader; any failure is no.
bool jar_holds(const fs::path& path, const std::string& name) {
  // Two layers are checked: whether the archive could be read at all, and then whether it held the
  // entry.
  auto entry = archive::read_entry(path, name, kClassEntryCap);
  return entry && entry->has_value();
}

}  // namespace

// The state of one repair, passed by reference through its coroutines, so it must live until the
// last of them has finished. `job` is borrowed and must outlive the run as well. Once `offline` is
// set nothing clears it, and fetch_date, fetch_versions and download_candidate then return empty
// at once.
struct CompatModule::Run {
  std::string instance_id;
  instances::Instance instance;
  const Job* job = nullptr;
  // Modrinth could not be reached at all (no answer, not an HTTP status).
  bool offline = false;

  // Notes a failed request; a transport failure ends the run's asking.
  void failed(const Error& e) {
    // A status of 0 means no HTTP answer came. An error such as 404 leaves the run online, since
    // the next project may still be found, and a cancelled request says nothing about the network.
    if (e.http_status == 0 && !e.canceled) offline = true;
  }
};

// The conflicts are pasted in as ready JSON, so serialize_conflicts has to return a complete
// value. The shape is {"fixed":["lib: 1.0 → 1.2"],"remaining":...}.
std::string serialize_compat_report(const CompatReport& report) {
  return "{\"fixed\":" + dump_json(Json(report.fixed)) + ",\"remaining\":" + serialize_conflicts(report.remaining) +
         "}";
}

// The sort is stable, so versions with equal dates, or with none, keep the order they came in.
void sort_newest_first(std::vector<Json>& versions) {
  std::stable_sort(versions.begin(), versions.end(), [](const Json& a, const Json& b) {
    const std::string* da = date_of(a);
    const std::string* db = date_of(b);
    // Versions without a date go last. Two undated ones compare as equal, which the strict
    // ordering std::stable_sort needs.
    if (!da || !db) return da && !db;
    return *da > *db;
  });
}

// Orders versions for a mod that should match something published at `date`: first those out by
// then, releases ahead of other types and newest first within each group, then the rest in their
// given order. For the date 2024-03-10, a beta of 03-09, a release of 02-01 and a release of 04-01
// come out as 02-01, 03-09, 04-01. Without a date the list is returned as it came.
std::vector<Json> pick_versions(std::vector<Json> versions, const std::optional<std::string>& date) {
  if (!date) return versions;
  std::vector<Json> early, rest;
  for (Json& v : versions) {
    const std::string* d = date_of(v);
    (d && *d <= *date ? early : rest).push_back(std::move(v));
  }
  std::stable_sort(early.begin(), early.end(), [](const Json& a, const Json& b) {
    const bool ra = json_text(a, "version_type") == "release";
    const bool rb = json_text(b, "version_type") == "release";
    if (ra != rb) return ra;
    // Both pointers are set here, because only versions that have a date were put into `early`.
    return *date_of(a) > *date_of(b);
  });
  // Later and undated versions stay as a fallback instead of being dropped, so a caller that
  // insists on the date has to check it again, as align_mixin_pair does.
  for (Json& v : rest) early.push_back(std::move(v));
  return early;
}

CompatModule::CompatModule(InstanceLocks& locks, net::HttpClient& http, Endpoints endpoints)
    : locks_(locks), http_(http), endpoints_(std::move(endpoints)) {}
CompatModule::~CompatModule() = default;

// The store and the tracked records are kept as plain pointers and must outlive this module; the
// installer is shared. Until this has run, scan returns an empty index and the repairs answer with
// not_attached.
void CompatModule::attach(instances::InstanceStore& store, content::TrackedStore& tracked,
                          std::shared_ptr<instances::ContentInstaller> installer, GameLogLines game_log_lines) {
  store_ = &store;
  tracked_ = &tracked;
  installer_ = std::move(installer);
  game_log_lines_ = std::move(game_log_lines);
}

bool CompatModule::stop(std::chrono::milliseconds limit) { return scope_.stop(limit); }

// Reads the mods folder on a blocking thread. The lambda holds copies of the id and the path, plus
// pointers to the store and the memo, so it doesn't depend on this coroutine's locals. When the
// instance can't be loaded, the folder is read without Quilt support.
rt::Task<ModIndex> CompatModule::scan(std::string instance_id) {
  if (!store_ || !instances::is_safe_name(instance_id)) co_return ModIndex{};
  fs::path dir = store_->game_dir(instance_id) / "mods";
  instances::InstanceStore* store = store_;
  BundleMemo* memo = &bundles_;
  auto read = [dir, store, instance_id, memo](std::stop_token stop) {
    // Quilt also loads jars that carry only Quilt's metadata.
    auto inst = store->load(instance_id);
    return scan_mods_folder(dir, stop, inst && inst->loader == "quilt", memo);
  };
  co_return co_await rt::run_blocking(std::move(read));
}

// Looks up the install record of a jar by its key, such as "mods/lib.jar", and drops entries that
// came from a source other than Modrinth, because their ids mean nothing to the requests made
// here. For a bundled mod, `file` names the outer jar, so the entry found is that jar's.
rt::Task<std::optional<content::Tracked>> CompatModule::tracked_entry(const std::string& instance_id,
                                                                      const std::string& file) {
  content::TrackedStore* tracked = tracked_;
  std::string id = instance_id;
  auto load = [tracked, id] { return tracked->load(id); };
  auto record = co_await rt::run_blocking(std::move(load));
  auto it = record.find("mods/" + file);
  if (it == record.end() || it->second.source != "modrinth") co_return std::nullopt;
  co_return it->second;
}

// For a mod that is about to be swapped. Where only the publishing date of a mod is wanted,
// tracked_entry is used instead, since a pinned mod can still serve as the reference.
rt::Task<std::optional<content::Tracked>> CompatModule::replaceable_entry(const std::string& instance_id,
                                                                          const std::string& file) {
  auto entry = co_await tracked_entry(instance_id, file);
  // A mod the user pinned stays as it is; the fixer's own pins may change.
  if (entry && entry->pinned && entry->pinnedBy != kFixerPin) co_return std::nullopt;
  co_return entry;
}

// A missing date is not an error: fix_conflict then goes by newest first, while align_mixin_pair
// gives up.
rt::Task<std::optional<std::string>> CompatModule::fetch_date(Run& run, const std::string& version_id) {
  if (run.offline || !content::is_valid_catalog_id(version_id)) co_return std::nullopt;
  auto asking = content::modrinth_version(content::Catalogs{http_, {}, endpoints_}, version_id);
  auto got = co_await std::move(asking);
  if (!got) {
    run.failed(got.error());
    co_return std::nullopt;
  }
  if (const std::string* d = date_of(*got)) co_return *d;
  co_return std::nullopt;
}

// Failures and unusable ids give an empty list, which the candidate loops pass over without a
// special case.
rt::Task<std::vector<Json>> CompatModule::fetch_versions(Run& run, const std::string& project) {
  if (run.offline || !content::is_valid_catalog_id(project)) co_return std::vector<Json>{};
  auto asking = content::modrinth_project_versions(content::Catalogs{http_, {}, endpoints_}, project, run.instance, content::Kind::Mod);
  auto got = co_await std::move(asking);
  if (!got) {
    run.failed(got.error());
    co_return std::vector<Json>{};
  }
  // This puts the newest version first, the order pick_versions keeps when it has no date to go
  // by.
  sort_newest_first(*got);
  co_return std::move(*got);
}

// Fetches a version's jar into a cache outside the instance and reads its metadata, so a candidate
// can be judged before any mod is touched. Only fabric.mod.json is read, so a jar without one
// yields nothing and is skipped.
rt::Task<std::optional<ModMeta>> CompatModule::download_candidate(Run& run, const Json& version) {
  if (run.offline || !version.is_object()) co_return std::nullopt;
  const Json& files = json_member(version, "files");
  if (!files.is_array() || files.empty()) co_return std::nullopt;
  // The first file is the default, and one marked primary overrides it. With files A and B, where
  // only B is primary, B is taken; with no mark at all, A is.
  const Json* chosen = &files.front();
  for (const Json& f : files)
    if (f.is_object() && json_member(f, "primary") == Json(true)) {
      chosen = &f;
      break;
    }
  if (!chosen->is_object()) co_return std::nullopt;
  const std::string* name = json_text_ptr(*chosen, "filename");
  const std::string* url = json_text_ptr(*chosen, "url");
  // The file name is only a check on the entry here; it is not used for the path below.
  if (!name || !url || !instances::is_safe_name(*name) || !content::detail::is_https(*url)) co_return std::nullopt;
  // Cached by version id: two versions may ship files of the same name.
  const std::string* version_id = json_text_ptr(version, "id");
  // The id becomes a file name in the cache, so it is checked before the path is built.
  if (!version_id || !content::is_valid_catalog_id(*version_id)) co_return std::nullopt;
  net::DownloadTarget target;
  target.url = *url;
  target.path = store_->data_root() / "cache" / "compat" / (*version_id + ".jar");
  if (const std::string* sha1 = json_text_ptr(json_member(*chosen, "hashes"), "sha1")) {
    target.sha1 = *sha1;
    // A cached file that no longer matches is fetched again.
    target.verify_present = true;
  }
  auto fetching = net::download_file(http_, target);
  Status got = co_await std::move(fetching);
  // A file that failed (a digest mismatch, a missing file) says nothing about
  // whether the catalogue can be reached: only its API's answers decide that.
  if (!got) co_return std::nullopt;
  fs::path path = target.path;
  auto read = [path] { return read_fabric_mod_json(path); };
  co_return co_await rt::run_blocking(std::move(read));
}

// Installs the version and then marks the project's entries as pinned by the fixer. The result is
// true only when both steps succeeded. The fixer's mark, unlike a user's pin, lets a later repair
// move the mod again.
rt::Task<bool> CompatModule::install_version(Run& run, const std::string& project, const std::string& version_id) {
  std::string id = run.instance_id, source = "modrinth", p = project;
  auto installing = installer_->install_projects(id, std::move(source), std::move(p), instances::ContentKind::Mod,
                                                 version_id, *run.job);
  auto installed = co_await std::move(installing);
  if (!installed) co_return false;
  content::TrackedStore* tracked = tracked_;
  auto pin = [tracked, id = run.instance_id, project] {
    return tracked->update(id, [&](content::TrackedRecord& record) -> Status {
      for (auto& [key, t] : record) {
        // Entries that are already pinned are passed over, so a user's pin is never relabelled as
        // the fixer's.
        if (t.projectId != project || t.pinned) continue;
        t.pinned = true;
        t.pinnedBy = std::string(kFixerPin);
      }
      return {};
    });
  };
  Status pinned = co_await rt::run_blocking(std::move(pin));
  co_return pinned.ok();
}

// Installs the first candidate that `accept` approves. There are three outcomes: a text describing
// the change, an empty string when none was acceptable, and nothing when a chosen candidate could
// not be installed. Callers must keep the last two apart. The arguments are references held across
// awaits, so the caller's objects have to live until this ends.
rt::Task<std::optional<std::string>> CompatModule::try_candidates(Run& run, const std::vector<Json>& candidates,
                                                                  const ModMeta& replaced, const std::string& project,
                                                                  const std::function<bool(const ModMeta&)>& accept) {
  const size_t n = std::min(candidates.size(), kCandidates);
  for (size_t i = 0; i < n; ++i) {
    auto fetching = download_candidate(run, candidates[i]);
    auto meta = co_await std::move(fetching);
    // A candidate with the version already installed would change nothing, so it is passed over
    // even when its rules fit.
    if (!meta || meta->version == replaced.version || !accept(*meta)) continue;
    const std::string* version_id = json_text_ptr(candidates[i], "id");
    if (!version_id) co_return std::nullopt;
    auto installing = install_version(run, project, *version_id);
    // A failed install ends the attempt instead of moving on to the next candidate.
    if (!co_await std::move(installing)) co_return std::nullopt;
    co_return fmt::format("{}: {} \u2192 {}", replaced.id, replaced.version, meta->version);
  }
  co_return std::string();  // none accepted: the caller goes on
}

// Tries to settle one conflict by moving the declaring mod first and the target second. Returns
// the text of the change, or nothing when neither side could be moved, which makes fix_locked set
// the conflict aside.
rt::Task<std::optional<std::string>> CompatModule::fix_conflict(Run& run, const Conflict& conflict,
                                                                const ModIndex& index) {
  auto d = index.find(conflict.declarer);
  auto t = index.find(conflict.target);
  // Both mods must be present. A dependency that isn't installed at all is not fetched here.
  if (d == index.end() || t == index.end()) co_return std::nullopt;
  const ModMeta& declarer = d->second;
  const ModMeta& target = t->second;
  const std::string& tid = conflict.target;
  const bool breaks = conflict.kind == "breaks";

  // The date of the installed target's version. Versions of the declarer that were out by then are
  // tried first, as they were written against a target of about that age.
  std::optional<std::string> hint;
  auto target_entry = tracked_entry(run.instance_id, target.file);
  if (auto te = co_await std::move(target_entry)) {
    auto dating = fetch_date(run, te->versionId);
    hint = co_await std::move(dating);
  }

  // A bundled mod moves only with the jar that ships it: never on its own.
  std::optional<content::Tracked> de;
  if (!declarer.bundled) {
    auto declarer_entry = replaceable_entry(run.instance_id, declarer.file);
    de = co_await std::move(declarer_entry);
  }
  if (de) {
    auto listing = fetch_versions(run, de->projectId);
    auto versions = pick_versions(co_await std::move(listing), hint);
    // The candidate brings its own rules, which are held against the target as installed. With the
    // target at 1.5, a candidate that needs ">=2.0" is refused and one that needs ">=1.0" is
    // taken.
    std::function<bool(const ModMeta&)> accept = [&](const ModMeta& candidate) {
      return rule_accepts(breaks ? candidate.breaks : candidate.depends, tid, target.version, breaks);
    };
    auto trying = try_candidates(run, versions, declarer, de->projectId, accept);
    auto text = co_await std::move(trying);
    // Only the empty string, meaning no candidate fitted, leads on to the target. A change that
    // was made ends the attempt, and so does a failed install.
    if (!text || !text->empty()) co_return text;
  }

  if (target.bundled) co_return std::nullopt;
  auto replaceable_target = replaceable_entry(run.instance_id, target.file);
  auto te = co_await std::move(replaceable_target);
  if (!te) co_return std::nullopt;
  // No date is used on this side, so the target's versions are tried newest first.
  auto listing = fetch_versions(run, te->projectId);
  auto versions = co_await std::move(listing);
  // The reverse check: the installed declarer's rules against the candidate's version. If the
  // declarer breaks "<2.0", a candidate at 1.9 is refused and one at 2.1 is taken.
  std::function<bool(const ModMeta&)> accept = [&](const ModMeta& candidate) {
    return rule_accepts(breaks ? declarer.breaks : declarer.depends, tid, candidate.version, breaks);
  };
  auto trying = try_candidates(run, versions, target, te->projectId, accept);
  auto text = co_await std::move(trying);
  // Both kinds of failure become nothing here, as there is no third side to try.
  if (!text || text->empty()) co_return std::nullopt;
  co_return text;
}

// Loads the instance for a run; nothing for loaders whose mods are not read.
rt::Task<Result<std::optional<instances::Instance>>> load_for_run(instances::InstanceStore* store,
                                                                   std::string instance_id) {
  auto load = [store, instance_id] { return store->load(instance_id); };
  auto loaded = co_await rt::run_blocking(std::move(load));
  if (!loaded) co_return std::move(loaded).error();
  // An empty value rather than an error, so run_fix can answer with an empty report without having
  // waited for the lock.
  if (!fabric_like(loaded->loader)) co_return std::optional<instances::Instance>();
  co_return std::optional<instances::Instance>(std::move(*loaded));
}

// The repair loop; the instance's lock must already be held, as nothing here takes it. Every pass
// scans again, because one swap can settle other conflicts or raise new ones. A pass either
// records a fix or gives a conflict up, and the loop ends when none are left to try or the passes
// run out.
rt::Task<CompatReport> CompatModule::fix_locked(Run& run) {
  const Job& job = *run.job;
  CompatReport report;
  // Conflicts that could not be settled, matched by declarer and target alone. Without this list
  // the same first conflict would use up every pass. The kind isn't compared, so giving up on a
  // pair covers both its "depends" and its "breaks".
  std::vector<Conflict> given_up;
  for (size_t pass = 0; pass < kPasses; ++pass) {
    auto scanning = scan(run.instance_id);
    const ModIndex index = co_await std::move(scanning);
    std::vector<Conflict> conflicts = find_conflicts(index);
    // A conflict the loader itself would not stop at changes nothing: each
    // candidate costs a whole jar, and a working mod would be swapped.
    std::erase_if(conflicts, [&](const Conflict& c) {
      return !loader_confirms(index, c) || std::any_of(given_up.begin(), given_up.end(), [&](const Conflict& g) {
               return g.declarer == c.declarer && g.target == c.target;
             });
    });
    if (conflicts.empty()) break;
    job.progress(tr("Opravuji kompatibilitu modů", "Fixing mod compatibility"), 0, 1);
    auto attempt = fix_conflict(run, conflicts.front(), index);
    auto text = co_await std::move(attempt);
    if (text) report.fixed.push_back(std::move(*text));
    else given_up.push_back(std::move(conflicts.front()));
  }
  // The final list is not filtered: it also holds conflicts that were given up and those the
  // loader would not stop at.
  auto last_scan = scan(run.instance_id);
  report.remaining = find_conflicts(co_await std::move(last_scan));
  co_return report;
}

// Takes the instance's lock itself, so a caller that already holds it must use fix_held instead.
rt::Task<Result<CompatReport>> CompatModule::fix(std::string instance_id, const Job& job) {
  co_return co_await run_fix(std::move(instance_id), job, true);
}

// A repair with a snapshot of the mods taken before it and a record of the result after it. The
// lock covers all three steps, so no other holder of it can change the mods between the snapshot
// and the record. With a log text the mixin repair runs, otherwise the plain one, both told not to
// take the lock again.
rt::Task<Result<CompatReport>> CompatModule::fix_undoable(std::string instance_id, std::optional<std::string> log_text,
                                                          const Job& job) {
  if (!instances::is_safe_name(instance_id)) co_return instances::instance_missing(instance_id);
  if (!store_ || !tracked_ || !installer_) co_return not_attached();
  if (scope_.stopping()) co_return stopping();
  // Declared outside the inner block so that the lock is held until the coroutine ends; the block
  // only limits the life of the locking task.
  InstanceLocks::Guard guard;
  {
    auto locking = locks_.lock(instance_id);
    guard = co_await std::move(locking);
  }
  const fs::path dir = store_->instance_dir(instance_id);
  auto snapshot = [dir]() -> Result<std::optional<fs::path>> {
    std::error_code ec;
    // No instance, no snapshot: the fix itself says the instance is missing.
    if (!fs::is_directory(dir / "minecraft", ec)) return std::optional<fs::path>();
    auto made = crash::snapshot_mods(dir, std::chrono::system_clock::now());
    if (!made) return std::move(made).error();
    return std::optional<fs::path>(*made);
  };
  auto snap = co_await rt::run_blocking(std::move(snapshot));
  // Without a snapshot there would be nothing to go back to, so the repair stops before any mod is
  // changed.
  if (!snap) co_return std::move(snap).error();
  // Only a placeholder, as Result needs a value here; one of the two branches below replaces it.
  Result<CompatReport> report = Error("");
  if (log_text) {
    auto repairing = run_mixin_repair(instance_id, std::move(*log_text), job, false);
    report = co_await std::move(repairing);
  } else {
    auto fixing = run_fix(instance_id, job, false);
    report = co_await std::move(fixing);
  }
  // The record is written even when the repair returned an error, since some mods may have been
  // swapped before it failed. A record that can't be written is logged and doesn't alter the
  // answer.
  if (*snap) {
    auto record = [dir, path = **snap] { return crash::record_repair_result(dir, path, true); };
    auto recorded = co_await rt::run_blocking(std::move(record));
    if (!recorded)
      log_warn("zarvo_client_lib::compat", "fix of {}: no record of what it changed: {}", instance_id, recorded.error().render());
  }
  co_return report;
}

// For callers that already hold this instance's lock.
rt::Task<Result<CompatReport>> CompatModule::fix_held(std::string instance_id, const Job& job) {
  co_return co_await run_fix(std::move(instance_id), job, false);
}

rt::Task<Result<CompatReport>> CompatModule::run_fix(std::string instance_id, const Job& job, bool take_lock) {
  if (!instances::is_safe_name(instance_id)) co_return instances::instance_missing(instance_id);
  if (!store_ || !tracked_ || !installer_) co_return not_attached();
  if (scope_.stopping()) co_return stopping();
  auto loading = load_for_run(store_, instance_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::move(loaded).error();
  if (!*loaded) co_return CompatReport{};
  // One change of this instance's mods at a time.
  InstanceLocks::Guard guard;
  if (take_lock) {
    auto locking = locks_.lock(instance_id);
    guard = co_await std::move(locking);
  }
  // `run` lives in this coroutine's frame and fix_locked refers to it, so the task has to be
  // awaited here and not handed back to the caller.
  Run run{instance_id, std::move(**loaded), &job};
  auto fixing = fix_locked(run);
  co_return co_await std::move(fixing);
}

// Names the mod whose jar holds a class file, given as a path such as "com/lib/Foo.class". All
// jars are checked directly before any bundled ones are opened, so a jar with the class of its own
// wins over one that merely ships it inside. This reads archives on the calling thread, so
// run_mixin_repair calls it through run_blocking.
std::optional<std::string> CompatModule::find_class_owner(const std::string& instance_id,
                                                          const std::string& class_path) const {
  if (!store_ || !instances::is_safe_name(instance_id)) return std::nullopt;
  const fs::path dir = store_->game_dir(instance_id) / "mods";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Regular files only: a link is not followed, a folder is no jar.
    std::error_code sec;
    if (!fs::is_regular_file(it->symlink_status(sec))) continue;
    if (!jar_holds(it->path(), class_path)) continue;
    auto meta = read_fabric_mod_json(it->path());
    // The holder is found but can't be named; the search ends here rather than credit another jar
    // with the class.
    if (!meta) return std::nullopt;
    return meta->id;
  }
  // A class of a bundled jar belongs to the jar that ships it: that one is
  // what can be moved.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!fs::is_regular_file(it->symlink_status(sec))) continue;
    if (!bundled_jar_holds(it->path(), class_path)) continue;
    auto meta = read_fabric_mod_json(it->path());
    if (!meta) return std::nullopt;
    return meta->id;
  }
  return std::nullopt;
}

// Moves the patched mod, `owner`, to a version that was out when the installed version of
// `patcher` was published, since a mixin fits the code it was written against. An empty result
// means nothing was changed, for instance because a mod is missing, untracked, pinned by the user
// or bundled.
rt::Task<Result<std::optional<std::string>>> CompatModule::align_mixin_pair(Run& run, const std::string& patcher,
                                                                            const std::string& owner) {
  using Out = std::optional<std::string>;
  auto scanning = scan(run.instance_id);
  const ModIndex index = co_await std::move(scanning);
  auto m = index.find(patcher);
  auto o = index.find(owner);
  if (m == index.end() || o == index.end()) co_return Out();
  const ModMeta patching = m->second;
  const ModMeta owning = o->second;
  if (owning.bundled) co_return Out();
  auto patcher_entry = tracked_entry(run.instance_id, patching.file);
  auto tm = co_await std::move(patcher_entry);
  // A mod the user pinned is not moved; the fixer's own pins may be.
  auto owner_entry = replaceable_entry(run.instance_id, owning.file);
  auto to = co_await std::move(owner_entry);
  if (!tm || !to) co_return Out();
  auto dating = fetch_date(run, tm->versionId);
  auto date = co_await std::move(dating);
  if (!date) co_return Out();
  auto listing = fetch_versions(run, to->projectId);
  // Puts releases out by the date first. With the patcher published on 2024-03-10, an owner's
  // release of 02-01 is chosen over its beta of 03-09.
  const auto versions = pick_versions(co_await std::move(listing), date);
  const Json* chosen = nullptr;
  // The list also holds later versions as a fallback, and those must not be picked here, so the
  // date is checked again.
  for (const Json& v : versions) {
    const std::string* published = date_of(v);
    if (published && *published <= *date) {
      chosen = &v;
      break;
    }
  }
  if (!chosen) co_return Out();
  const std::string* version_id = json_text_ptr(*chosen, "id");
  // The owner is already at the chosen version, so there is nothing to install or report.
  if (!version_id || *version_id == to->versionId) co_return Out();
  auto installing = install_version(run, to->projectId, *version_id);
  if (!co_await std::move(installing)) co_return Out();
  // Scanned again so that the reported version is the one in the jar now on disk.
  auto rescanning = scan(run.instance_id);
  const ModIndex after = co_await std::move(rescanning);
  auto now = after.find(owner);
  const std::string new_version = now == after.end() ? std::string() : now->second.version;
  co_return Out(tr(fmt::format("{}: {} \u2192 {} (sladěno s {} {})", owning.id, owning.version, new_version,
                               patching.id, patching.version),
                   fmt::format("{}: {} \u2192 {} (matched to {} {})", owning.id, owning.version, new_version,
                               patching.id, patching.version)));
}

rt::Task<Result<CompatReport>> CompatModule::repair_crash_mixins(std::string instance_id, std::string log_text,
                                                                 const Job& job) {
  co_return co_await run_mixin_repair(std::move(instance_id), std::move(log_text), job, true);
}

rt::Task<Result<CompatReport>> CompatModule::repair_crash_mixins_held(std::string instance_id, std::string log_text,
                                                                      const Job& job) {
  co_return co_await run_mixin_repair(std::move(instance_id), std::move(log_text), job, false);
}

// Repairs mixin failures found in a log, then runs the ordinary conflict repair. It loads the
// instance directly instead of through load_for_run, so the log is examined whatever the loader.
// `take_lock` must be false when the caller already holds the lock.
rt::Task<Result<CompatReport>> CompatModule::run_mixin_repair(std::string instance_id, std::string log_text,
                                                              const Job& job, bool take_lock) {
  if (!instances::is_safe_name(instance_id)) co_return instances::instance_missing(instance_id);
  if (!store_ || !tracked_ || !installer_) co_return not_attached();
  if (scope_.stopping()) co_return stopping();
  instances::InstanceStore* store = store_;
  auto load = [store, instance_id] { return store->load(instance_id); };
  auto loaded = co_await rt::run_blocking(std::move(load));
  if (!loaded) co_return std::move(loaded).error();

  InstanceLocks::Guard guard;
  if (take_lock) {
    auto locking = locks_.lock(instance_id);
    guard = co_await std::move(locking);
  }
  Run run{instance_id, std::move(*loaded), &job};

  // The failures in text order, each owner found before the pair is judged.
  struct Match {
    std::string patcher, class_path;
  };
  auto find = [text = std::move(log_text)] {
    // From "Mixin apply for mod addon failed addon.mixins.json:FooMixin -> com.lib.Foo$Bar" it
    // takes "addon" and "com.lib.Foo$Bar". The dot doesn't match a line break in RE2 by default,
    // so the stretch between the mod and the arrow stays on one line.
    static const re2::RE2 pattern(R"(Mixin apply for mod ([a-z0-9_\-]+) failed .*? -> ([A-Za-z0-9_.$]+))");
    std::vector<Match> out;
    re2::StringPiece input(text);
    std::string patcher, cls;
    // Each match moves `input` past itself, which ends the loop; `input` only views `text`, which
    // the lambda owns.
    while (re2::RE2::FindAndConsume(&input, pattern, &patcher, &cls)) {
      // A nested class is looked up by its outermost one: "com.lib.Foo$Bar" becomes
      // "com/lib/Foo.class". With no "$" the whole name is kept.
      std::string path = cls.substr(0, cls.find('$'));
      std::replace(path.begin(), path.end(), '.', '/');
      out.push_back({patcher, path + ".class"});
    }
    return out;
  };
  const std::vector<Match> matches = co_await rt::run_blocking(std::move(find));

  std::vector<std::string> texts;
  std::set<std::pair<std::string, std::string>> seen;
  for (const Match& match : matches) {
    const CompatModule* self = this;
    auto owning = [self, id = run.instance_id, path = match.class_path] { return self->find_class_owner(id, path); };
    auto owner = co_await rt::run_blocking(std::move(owning));
    // No mod ships the class, as with a class of the game itself, or the mod failed on its own
    // class; either way there is no second mod to align.
    if (!owner || *owner == match.patcher) continue;
    // A log often repeats a failure, and one pair can fail on several classes; each pair is
    // aligned once.
    if (!seen.emplace(match.patcher, *owner).second) continue;
    auto aligning = align_mixin_pair(run, match.patcher, *owner);
    auto aligned = co_await std::move(aligning);
    if (!aligned) co_return std::move(aligned).error();
    if (*aligned) texts.push_back(std::move(**aligned));
  }

  CompatReport report;
  // This runs after the alignments because moving a mod can raise new conflicts; fix_locked scans
  // afresh and sees them. Other loaders keep the empty report.
  if (fabric_like(run.instance.loader)) {
    auto fixing = fix_locked(run);
    report = co_await std::move(fixing);
  }
  // The alignments are listed ahead of the later fixes, in the order they were made.
  texts.insert(texts.end(), std::make_move_iterator(report.fixed.begin()), std::make_move_iterator(report.fixed.end()));
  report.fixed = std::move(texts);
  co_return report;
}

// The same locked repair as fix, with its report reshaped for the instances side: each conflict
// that remains becomes a line of `failed`.
rt::Task<Result<instances::FixReport>> CompatModule::fix_mod_compat(std::string instance_id, const Job& job) {
  auto fixing = fix(std::move(instance_id), job);
  auto report = co_await std::move(fixing);
  if (!report) co_return std::move(report).error();
  instances::FixReport out;
  out.fixed = std::move(report->fixed);
  for (Conflict& c : report->remaining) out.failed.push_back(std::move(c.text));
  co_return out;
}

// Only reads, so it takes no lock and lists every conflict, including those fix_locked would leave
// alone.
rt::Task<Result<std::vector<Conflict>>> CompatModule::check_compat(std::string instance_id, const Job& job) {
  if (!instances::is_safe_name(instance_id)) co_return instances::instance_missing(instance_id);
  auto scanning = scan(std::move(instance_id));
  const ModIndex index = co_await std::move(scanning);
  // A scan cut short by a cancellation is no answer.
  if (job.cancelled()) co_return Error::stopped();
  co_return find_conflicts(index);
}

rt::Task<Result<CompatReport>> CompatModule::fix_compat(std::string instance_id, Job& job) {
  if (instances::is_safe_name(instance_id)) job.set_task(instance_id);
  auto fixing = fix_undoable(std::move(instance_id), std::nullopt, job);
  auto report = co_await std::move(fixing);
  // Sent after success and failure alike, with an empty label in place of the repair's last
  // message.
  job.progress("", 1, 0);
  co_return report;
}

// Collects the log of the last run and hands it to the mixin repair, which takes the lock itself.
// The same failure may appear in both sources, which does no harm because pairs are aligned once.
rt::Task<Result<CompatReport>> CompatModule::repair_crash(std::string instance_id, Job& job) {
  if (!instances::is_safe_name(instance_id) || !store_) {
    job.progress("", 1, 0);
    co_return instances::instance_missing(instance_id);
  }
  job.set_task(instance_id);
  // The game's buffered lines, then latest.log when it reads as text.
  std::string text;
  // The callback is optional; without it the repair works from latest.log alone.
  if (game_log_lines_) {
    const auto lines = game_log_lines_(instance_id);
    for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  }
  const fs::path latest = store_->game_dir(instance_id) / "logs" / "latest.log";
  auto read_latest = [latest] { return read_file(latest); };
  auto file = co_await rt::run_blocking(std::move(read_latest));
  // A log that is missing or isn't valid UTF-8 is left out, and the repair goes on with the lines
  // it has.
  if (file && is_valid_utf8(*file)) text += "\n" + *file;
  auto repairing = repair_crash_mixins(std::move(instance_id), std::move(text), job);
  auto report = co_await std::move(repairing);
  job.progress("", 1, 0);
  co_return report;
}

namespace {

// Answers a repair command with the report as raw JSON or with the error's text. An error that
// job.stopped_by claims as the job's own stop is not rejected here.
void answer_report(Invocation& inv, const Job& job, const Result<CompatReport>& report) {
  if (report) {
    inv.responder.resolve_raw(serialize_compat_report(*report));
    return;
  }
  if (!job.stopped_by(report.error())) inv.responder.reject(error_to_text(report.error()));
}

}  // namespace

// The handlers capture this module by pointer, so it has to outlive the commands it registers.
void CompatModule::register_commands(Dispatcher& d) {
  // The scan reads every jar: a job of its own, off the command strand.
  d.add("check_compat", task([this](Invocation& inv, Job& job) -> rt::Task<void> {
          auto a = decode_args<args::CheckCompat>(inv);
          if (!a) co_return;
          auto conflicts = co_await check_compat(std::move(a->instance), job);
          if (conflicts)
            inv.responder.resolve_raw(serialize_conflicts(*conflicts));
          else if (!job.stopped_by(conflicts.error()))
            inv.responder.reject(error_to_text(conflicts.error()));
        }));
  d.add("fix_compat", task([this](Invocation& inv, Job& job) -> rt::Task<void> {
          auto a = decode_args<args::FixCompat>(inv);
          if (!a) co_return;
          answer_report(inv, job, co_await fix_compat(std::move(a->instance), job));
        }));
  d.add("repair_crash", task([this](Invocation& inv, Job& job) -> rt::Task<void> {
          auto a = decode_args<args::RepairCrash>(inv);
          if (!a) co_return;
          answer_report(inv, job, co_await repair_crash(std::move(a->instance), job));
        }));
}

}  // namespace zarvo::compat
