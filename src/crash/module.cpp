/*
 * Answers four page commands that explain a crash, plan a repair, carry it out and undo it, and
 * offers the same explanation as a direct call. File work goes to a pool tied to scope_, while the
 * coroutines decode arguments, wait and respond. A repair runs in a fixed order: take the
 * instance's lock, check that the instance may change, snapshot the mods, run the chosen steps,
 * record the state they left, free the lock, answer. An undo takes the same lock and check, then
 * restores from the newest snapshot. Explaining and planning take no lock.
 */
#include "crash/module.hpp"

#include <optional>
#include <stop_token>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "commands/module_work.hpp"
#include "commands/results.hpp"
#include "content/modrinth.hpp"
#include "content/tracked.hpp"
#include "contract/args/compat.hpp"
#include "core/runtime.hpp"
#include "instances/instance.hpp"
#include "instances/module.hpp"
#include "instances/ports.hpp"
#include "logger/log.hpp"
#include "settings/settings.hpp"

namespace zarvo::crash {

namespace {

constexpr std::string_view kTarget = "zarvo_client_lib::crash";

// Puts the newline between lines only, so three lines give two newlines and an empty list gives an
// empty string.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// An id from the page names one instance folder or none at all.
bool refuse_unsafe(Invocation& inv, const std::string& id) {
  if (instances::is_safe_name(id)) return false;
  // The invocation is answered here, so a caller that gets true must return without responding
  // again.
  inv.responder.reject(error_to_text(instances::instance_missing(id)));
  return true;
}

}  // namespace

// Nested in the module so that these static functions reach its private deps_ and scope_. The
// coroutines take inv and job by reference, so both must outlive the whole run, waits included.
struct CrashModule::Commands {
  // Blocking, since it reads the instance from disk. The analyze_crash command calls it on the
  // pool, CrashModule::analyze on its caller's thread.
  static CrashInfo analyze_info(CrashModule* self, const std::vector<std::string>& lines,
                                const std::filesystem::path& game_dir) {
    Clock& c = self->deps_.clock ? *self->deps_.clock : real_clock();
    // The instance's loader, from the folder that holds the game folder.
    std::string loader;
    if (self->deps_.store) {
      // For a game folder of instances/abc/minecraft the id is "abc". When the name is refused or
      // the load fails, loader stays empty and the analysis goes on without it.
      const std::string id = path_to_utf8(game_dir.parent_path().filename());
      if (instances::is_safe_name(id))
        if (auto inst = self->deps_.store->load(id)) loader = inst->loader;
    }
    CrashInfo info = analyze_crash_report(lines, game_dir, c.wall(), is_english(), loader);
    // Masking comes last so that it covers the finished explanation, including texts the analysis
    // took from the log.
    if (self->deps_.mask) info = masked(std::move(info), self->deps_.mask);
    return info;
  }

  static rt::Task<void> analyze_crash(CrashModule* self, Invocation& inv, Job& job) {
    auto a = decode_args<args::AnalyzeCrash>(inv);
    if (!a || refuse_unsafe(inv, a->id)) co_return;
    std::vector<std::string> lines;
    // The buffered lines are fetched before the hop to the pool and moved into the work, which
    // then owns them.
    if (self->deps_.log_lines) lines = self->deps_.log_lines(a->id);
    std::filesystem::path game = self->deps_.store->game_dir(a->id);
    auto work = [self, lines = std::move(lines), game](std::stop_token) -> Result<std::string> {
      return serialize_crash_info(analyze_info(self, lines, game));
    };
    auto out = co_await on_pool<std::string>(self->scope_, std::move(work));
    respond_raw(inv, job, std::move(out));
  }

  // Takes no lock and doesn't ask whether the game runs, so the folder may differ by the time the
  // plan is applied. The apply copes with that: a jar that has gone since is skipped by
  // disable_jars.
  static rt::Task<void> repair_plan(CrashModule* self, Invocation& inv, Job& job) {
    auto a = decode_args<args::RepairPlan>(inv);
    if (!a || refuse_unsafe(inv, a->instance)) co_return;
    auto work = [self, id = a->instance](std::stop_token) -> Result<std::string> {
      auto inst = self->deps_.store->load(id);
      if (!inst) return std::move(inst).error();
      PlanInput in;
      // Borrowed: inst must stay alive until build_repair_plan returns, which it does as a local
      // of this work.
      in.instance = &*inst;
      in.instance_dir = self->deps_.store->instance_dir(id);
      in.checks = self->deps_.checks.get();
      in.now = (self->deps_.clock ? *self->deps_.clock : real_clock()).wall();
      in.english = is_english();
      in.mask = self->deps_.mask;
      return serialize_repair_plan(build_repair_plan(in));
    };
    auto out = co_await on_pool<std::string>(self->scope_, std::move(work));
    respond_raw(inv, job, std::move(out));
  }

  // The instance's lock of mods-folder changes, held until the guard goes.
  static rt::Task<std::shared_ptr<void>> hold(CrashModule* self, std::string id) {
    // Callers needn't tell this null guard from a real one, as resetting an empty shared_ptr does
    // nothing.
    if (!self->deps_.lock_instance) co_return nullptr;
    auto locking = self->deps_.lock_instance(std::move(id));
    co_return co_await std::move(locking);
  }

  // The instance exists and its game neither runs nor starts.
  static Status may_change(CrashModule* self, const std::string& id) {
    if (self->deps_.running && self->deps_.running->is_running(id)) return instances::game_running_error();
    // The loaded instance itself isn't needed. A failed load hands its error to the command, which
    // then stops before it touches a file.
    auto inst = self->deps_.store->load(id);
    if (!inst) return std::move(inst).error();
    return {};
  }

  // Wraps run_steps between a snapshot and a record of the result. The caller must already hold
  // the instance's lock, or changes made by others would be recorded as the repair's own.
  static rt::Task<Result<std::string>> apply_steps(CrashModule* self, std::string id, std::vector<std::string> ids,
                                                   Job& job) {
    std::filesystem::path dir = self->deps_.store->instance_dir(id);
    Clock* c = self->deps_.clock ? self->deps_.clock : &real_clock();
    auto snapshot = [dir, c](std::stop_token stop) -> Result<std::string> {
      auto made = snapshot_mods(dir, c->wall(), stop);
      if (!made) return std::move(made).error();
      return made->string();
    };
    auto snap = co_await on_pool<std::string>(self->scope_, std::move(snapshot));
    // Without a snapshot there would be nothing to go back to, so no step runs.
    if (!snap) co_return std::move(snap).error();
    log_info(kTarget, "repair of {}: snapshot {}", id, utf8_lossy(*snap));
    auto out = co_await run_steps(self, id, std::move(ids), job);
    // What the steps placed, whether they all went through or not, so the
    // undo takes back only that and spares what the user changes later.
    auto record = [dir, snap = std::filesystem::path(*snap)](std::stop_token) -> Result<bool> {
      return record_repair_result(dir, snap);
    };
    auto recorded = co_await on_pool<bool>(self->scope_, std::move(record));
    // A missing record doesn't fail the repair. The undo then compares the snapshot with the
    // folder as it finds it and sets differing files aside instead of deleting them.
    if (!recorded) log_warn(kTarget, "repair of {}: no record of what it changed: {}", id, recorded.error().render());
    co_return out;
  }

  // The steps run in this order whatever the order of ids: disable, install, fix conflicts, repair
  // mixins, scan again. The first failure ends the run and leaves the earlier changes on disk; the
  // snapshot from apply_steps is what takes them back.
  static rt::Task<Result<std::string>> run_steps(CrashModule* self, std::string id, std::vector<std::string> ids,
                                                 Job& job) {
    const bool en = is_english();
    std::filesystem::path dir = self->deps_.store->instance_dir(id);

    auto disable = [dir, ids, en](std::stop_token) { return disable_jars(dir / "minecraft" / "mods", ids, en); };
    auto disabled = co_await on_pool<std::vector<std::string>>(self->scope_, std::move(disable));
    if (!disabled) co_return std::move(disabled).error();
    FixOutcome outcome;
    outcome.fixed = std::move(*disabled);

    std::vector<std::string> slugs;
    bool fix = false, repair = false;
    for (const std::string& action : ids) {
      // rfind with position 0 tests for a prefix: "install:owo-lib" gives the slug "owo-lib". The
      // ids come with the request, so a slug that isn't a valid catalog id is dropped without an
      // error.
      if (action.rfind("install:", 0) == 0) {
        std::string slug = action.substr(8);
        if (content::is_valid_catalog_id(slug)) slugs.push_back(std::move(slug));
      }
      // Flags, not a list: an action that appears twice still runs once.
      fix = fix || action == "fix-conflicts";
      repair = repair || action == "repair-crash";
    }
    if (!slugs.empty()) {
      job.progress(en ? "Downloading missing mods" : "Stahuji chybějící mody", 0, 1);
      if (!self->deps_.installer) co_return instances::installs_not_available();
      auto report = co_await self->deps_.installer->install_mod_slugs(id, std::move(slugs),
                                                                       instances::ContentKind::Mod, job);
      if (!report) co_return std::move(report).error();
      for (const std::string& name : report->installed)
        outcome.fixed.push_back(fmt::format(fmt::runtime(en ? "Installed: {}" : "Nainstalováno: {}"), name));
    }
    // The constructor fills checks when it is unset, so there is no null test here.
    ModChecks& checks = *self->deps_.checks;
    if (fix) {
      auto fixed = co_await checks.fix(id, job);
      if (!fixed) co_return std::move(fixed).error();
      outcome.fixed.insert(outcome.fixed.end(), fixed->fixed.begin(), fixed->fixed.end());
    }
    if (repair) {
      // The log is read only when this repair was chosen, and on the pool because it blocks.
      auto read = [dir](std::stop_token) -> Result<std::string> {
        return join_lines(read_latest_log(dir / "minecraft"));
      };
      auto log = co_await on_pool<std::string>(self->scope_, std::move(read));
      if (!log) co_return std::move(log).error();
      auto repaired = co_await checks.repair_mixins(id, std::move(*log), job);
      if (!repaired) co_return std::move(repaired).error();
      outcome.fixed.insert(outcome.fixed.end(), repaired->fixed.begin(), repaired->fixed.end());
    }
    job.progress("", 1, 0);
    // Scanned after all the steps, so the answer lists the conflicts that are left rather than
    // those the plan saw. If this scan fails, the command answers with an error although the steps
    // went through.
    auto scan = [&checks, id](std::stop_token) -> Result<std::vector<Conflict>> { return checks.conflicts(id); };
    auto remaining = co_await on_pool<std::vector<Conflict>>(self->scope_, std::move(scan));
    if (!remaining) co_return std::move(remaining).error();
    outcome.remaining = std::move(*remaining);
    co_return serialize_fix_outcome(outcome);
  }

  static rt::Task<void> repair_apply(CrashModule* self, Invocation& inv, Job& job) {
    auto a = decode_args<args::RepairApply>(inv);
    if (!a || refuse_unsafe(inv, a->instance)) co_return;
    std::string id = a->instance;
    job.set_task(id);
    // The lock comes before the check. The other way round, another holder of the lock could
    // change the instance between the check and the first step.
    auto guard = co_await hold(self, id);
    auto check = [self, id](std::stop_token) { return may_change(self, id); };
    Status allowed = co_await on_pool<void>(self->scope_, std::move(check));
    if (!allowed) {
      guard.reset();
      respond_raw(inv, job, std::move(allowed).error());
      co_return;
    }
    std::vector<std::string> ids = std::move(a->ids);
    auto out = co_await apply_steps(self, id, std::move(ids), job);
    guard.reset();  // free before the answer: the page's next change may follow at once
    job.progress("", 1, 0);
    respond_raw(inv, job, std::move(out));
  }

  static rt::Task<void> repair_undo(CrashModule* self, Invocation& inv, Job& job) {
    auto a = decode_args<args::RepairUndo>(inv);
    if (!a || refuse_unsafe(inv, a->instance)) co_return;
    auto guard = co_await hold(self, a->instance);
    // The check and the restore share one pool job, both under the guard taken above.
    auto work = [self, id = a->instance](std::stop_token stop) -> Result<std::string> {
      if (Status allowed = may_change(self, id); !allowed) return std::move(allowed).error();
      content::TrackedStore* tracked = self->deps_.tracked;
      // The store's lock passed here covers content.json and is a different one from the guard,
      // which covers the mods folder.
      Status undone = undo_repair(self->deps_.store->instance_dir(id), self->deps_.store->lock_of(id),
                                  [tracked, &id] { tracked->prune(id); }, is_english(), stop);
      if (!undone) return std::move(undone).error();
      log_info(kTarget, "repair of {} undone", id);
      // Results are JSON text, so a success with nothing to tell is the literal null.
      return std::string("null");
    };
    auto out = co_await on_pool<std::string>(self->scope_, std::move(work));
    guard.reset();
    respond_raw(inv, job, std::move(out));
  }
};

CrashModule::CrashModule(CrashDeps deps) : deps_(std::move(deps)) {
  // The commands dereference checks without testing it. Whoever replaces it through deps() must
  // keep it non-null.
  if (!deps_.checks) deps_.checks = std::make_shared<UnavailableModChecks>();
}

// Waits up to ten seconds for pool work that still uses deps_ through the raw self pointer.
CrashModule::~CrashModule() { scope_.stop(std::chrono::seconds(10)); }

Json CrashModule::analyze(const std::vector<std::string>& lines, const std::filesystem::path& game_dir) {
  return crash_info_json(Commands::analyze_info(this, lines, game_dir));
}

// The handlers capture this, so the module must outlive their use by the dispatcher.
void CrashModule::register_commands(Dispatcher& d) {
  d.add("analyze_crash", task([this](Invocation& inv, Job& job) { return Commands::analyze_crash(this, inv, job); }));
  d.add("repair_plan", task([this](Invocation& inv, Job& job) { return Commands::repair_plan(this, inv, job); }));
  d.add("repair_apply", task([this](Invocation& inv, Job& job) { return Commands::repair_apply(this, inv, job); }));
  d.add("repair_undo", task([this](Invocation& inv, Job& job) { return Commands::repair_undo(this, inv, job); }));
}

}  // namespace zarvo::crash
