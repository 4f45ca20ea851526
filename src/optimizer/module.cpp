/*
 * Answers the optimiser's commands: machine figures, the plan, applying and undoing changes, and a
 * plain install of performance mods. Handlers are coroutines that send blocking file work to the
 * pool through scope_ and await network lookups and installs between those pieces. Apply and undo
 * take the instance's lock first, check under it that the game is not running, and release it
 * before answering. During an apply one BackupRecord passes through the steps, so what has been
 * done so far is on disk for a later undo.
 */
#include "optimizer/module.hpp"

#include <algorithm>
#include <optional>
#include <stop_token>
#include <unordered_set>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "commands/module_work.hpp"
#include "commands/results.hpp"
#include "content/installer.hpp"
#include "content/tracked.hpp"
#include "contract/args/compat.hpp"
#include "core/runtime.hpp"
#include "instances/instance.hpp"
#include "instances/module.hpp"
#include "instances/ports.hpp"
#include "instances/set_aside.hpp"
#include "logger/log.hpp"
#include "optimizer/text.hpp"
#include "optimizer/apply.hpp"
#include "optimizer/performance_mods.hpp"
#include "optimizer/plan.hpp"
#include "optimizer/resolve.hpp"
#include "settings/settings.hpp"

namespace zarvo::optimizer {

namespace {

// An id from the page names one instance folder or none at all.
bool refuse_unsafe(Invocation& inv, const std::string& id) {
  // The id becomes part of a path, so this must run before any store or folder access. On true the
  // rejection has already been sent, and the caller must return without answering again. An unsafe
  // id gets the same answer as an instance that doesn't exist.
  if (instances::is_safe_name(id)) return false;
  inv.responder.reject(error_to_text(instances::instance_missing(id)));
  return true;
}

bool chosen(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

Error loader_without_mods() {
  return Error(tr("Optimalizační mody potřebují Fabric, Quilt, Forge nebo NeoForge.",
                  "Optimization mods need Fabric, Quilt, Forge or NeoForge."));
}

// What the lookup of performance mods needs of the instance's folder.
struct Local {
  // A snapshot taken in one read. The apply also uses jars later as the "before" list that tells
  // newly installed files from old ones.
  instances::Instance instance;
  std::vector<std::string> jars;
  std::unordered_set<std::string> tracked;
};

}  // namespace

// The handlers are static and get the module as self; being nested, they may use its members
// whatever their access.
struct OptimizerModule::Commands {
  using Self = OptimizerModule;

  // Touches the disk, so it is called from pool work only. A failed load ends the read with that
  // error before the mods folder is listed.
  static Result<Local> read_local(Self* self, const std::string& id) {
    auto inst = self->deps_.store->load(id);
    if (!inst) return std::move(inst).error();
    Local l;
    l.instance = std::move(*inst);
    l.jars = list_mod_files(self->deps_.store->game_dir(id) / "mods");
    l.tracked = self->deps_.tracked->projects(id);
    return l;
  }

  static ResolveInput resolve_input(const Local& l) {
    return ResolveInput{l.instance.loader, l.instance.mcVersion, l.jars, l.tracked};
  }

  static rt::Task<void> hardware_info(Self* self, Invocation& inv, Job& job) {
    // A copy in this coroutine's frame: the pool closures copy it again, and probe_gpus, which
    // keeps a reference, needs it alive until its await ends.
    HardwareSources src = self->deps_.hardware;
    auto read = [src](std::stop_token) -> Result<HardwareInfo> {
      HardwareInfo h;
      h.cpu = read_cpu_model(src);
      h.threads = thread_count(src);
      h.totalRamMb = memory_mb(src);
      return h;
    };
    auto probed = co_await on_pool<HardwareInfo>(self->scope_, std::move(read));
    // A stopped job ends here with no further work; other errors fall through to the reduced
    // answer below.
    if (!probed && job.stopped_by(probed.error())) co_return;
    HardwareInfo info;
    if (probed) {
      info = std::move(*probed);
      info.gpus = co_await probe_gpus(src);
    } else {
      // The fallback asks again for the two numbers alone, leaving the model and the adapters
      // empty. If that fails as well, HardwareInfo's own defaults stand: 4 threads and 8192 MiB.
      log_warn(kLogTarget, "hardware probe: {}", probed.error().render());
      auto figures = [src](std::stop_token) -> Result<std::pair<unsigned, uint64_t>> {
        return std::make_pair(thread_count(src), memory_mb(src));
      };
      auto f = co_await on_pool<std::pair<unsigned, uint64_t>>(self->scope_, std::move(figures));
      if (f) std::tie(info.threads, info.totalRamMb) = *f;
    }
    inv.responder.resolve_raw(serialize_hardware_info(info));
  }

  // Three stages: read the folder on the pool, look the mods up with no pool thread held, then
  // build the plan on the pool from both results. An error in the first stage is answered at once.
  static rt::Task<void> optimize_plan(Self* self, Invocation& inv, Job& job) {
    auto a = decode_args<args::OptimizePlan>(inv);
    if (!a || refuse_unsafe(inv, a->instance)) co_return;
    const std::string id = a->instance;
    // Callables and records are named before they are awaited: g++ 12 may
    // destroy a temporary of a co_await expression twice.
    auto read = [self, id](std::stop_token) { return read_local(self, id); };
    auto local = co_await on_pool<Local>(self->scope_, std::move(read));
    if (!local) {
      respond_raw(inv, job, std::move(local).error());
      co_return;
    }
    ResolveInput wanted = resolve_input(*local);
    // Named, not a temporary in the awaited call: g++ 12 can destroy those twice.
    content::Catalogs catalogs{*self->deps_.http, {}, self->deps_.endpoints};
    PerformanceMods mods = co_await resolve_performance_mods(catalogs, std::move(wanted));
    // The closure owns local and mods. It isn't mutable, so the assignments inside copy from them.
    auto build = [self, id, local = std::move(*local), mods = std::move(mods)](std::stop_token) -> Result<std::string> {
      PlanInput in;
      in.instance_dir = self->deps_.store->instance_dir(id);
      in.jars = local.jars;
      in.mods = mods;
      in.threads = thread_count(self->deps_.hardware);
      in.machine_mb = memory_mb(self->deps_.hardware);
      // The instance's own memory wins over the launcher's setting: 6144 on the instance and 4096
      // in the settings gives 6144, and an instance without a value gives 4096.
      in.current_ram_mb = local.instance.ramMb ? *local.instance.ramMb : self->deps_.settings->snapshot()->ramMb;
      in.english = is_english();
      return serialize_optimize_plan(build_optimize_plan(in));
    };
    auto out = co_await on_pool<std::string>(self->scope_, std::move(build));
    respond_raw(inv, job, std::move(out));
  }

  // The instance's lock of mods-folder changes, held until the guard goes.
  static rt::Task<std::shared_ptr<void>> hold(Self* self, std::string id) {
    // Without a lock function the guard is null and the caller goes on unlocked; resetting a null
    // guard does nothing. The id is taken by value because a coroutine's reference parameter could
    // dangle across a suspension.
    if (!self->deps_.lock_instance) co_return nullptr;
    auto locking = self->deps_.lock_instance(std::move(id));
    co_return co_await std::move(locking);
  }

  // The instance exists and its game neither runs nor starts.
  static Result<instances::Instance> may_change(Self* self, const std::string& id) {
    // The running check comes first, so a running game is reported without loading the instance.
    // Both callers hold the lock when they ask.
    if (self->deps_.running && self->deps_.running->is_running(id)) return instances::game_running_error();
    return self->deps_.store->load(id);
  }

  // Expects the caller to hold the lock and to have passed may_change. The order is backup, mods,
  // files, memory. An error returns at once and rolls nothing back: the changes made so far stay,
  // with their backup folder, for optimize_undo to revert.
  static rt::Task<Result<std::string>> apply_steps(Self* self, std::string id, std::vector<std::string> ids,
                                                   Job& job) {
    const bool en = is_english();
    const fs::path dir = self->deps_.store->instance_dir(id);
    const fs::path game = dir / "minecraft";
    // This time names the backup folder; an injected clock makes that name predictable.
    Clock& c = self->deps_.clock ? *self->deps_.clock : real_clock();
    const auto now = c.wall();

    // Everything the apply may touch is copied and recorded before the first change.
    std::optional<Local> local;
    // Runs the checks again right before the backup is made, since the game may have started since
    // may_change. The references to local and the other frame variables hold because this
    // coroutine waits for the closure to finish.
    auto begin = [self, id, dir, now, &local](std::stop_token stop) -> Result<BackupRecord> {
      auto l = read_local(self, id);
      if (!l) return std::move(l).error();
      if (self->deps_.running && self->deps_.running->is_running(id)) return instances::game_running_error();
      local = std::move(*l);
      // Passes the memory value as it is before the change, including none, so the undo can put
      // back exactly that.
      return start_backup(dir, local->instance.ramMb, now, stop);
    };
    auto started = co_await on_pool<BackupRecord>(self->scope_, std::move(begin));
    if (!started) co_return std::move(started).error();
    BackupRecord record = std::move(*started);
    log_info(kLogTarget, "optimisation of {}: backup {}", id, path_to_utf8(record.dir));
    OptimizeResult result;

    if (chosen(ids, "mods")) {
      ResolveInput wanted = resolve_input(*local);
      content::Catalogs catalogs{*self->deps_.http, {}, self->deps_.endpoints};
      PerformanceMods mods = co_await resolve_performance_mods(catalogs, std::move(wanted));
      // Starts out as an error, so without an installer the mods step fails with it, though only
      // after the note below has been saved.
      Result<instances::InstallReport> report = instances::installs_not_available();
      if (self->deps_.installer)
        report = co_await self->deps_.installer->install_mod_slugs(id, mods.slugs, instances::ContentKind::Mod, job);
      // Recorded whatever the install answered: an undo removes what did land.
      std::vector<std::string> before = local->jars;
      // Finds what was installed by comparing listings: with a.jar before and a.jar and b.jar
      // after, b.jar is recorded, its digest under "mods/b.jar". This also catches files the
      // report doesn't name.
      auto note = [&record, &before, game](std::stop_token) -> Result<bool> {
        std::unordered_set<std::string> had(before.begin(), before.end());
        for (std::string& name : list_mod_files(game / "mods")) {
          if (had.count(name)) continue;
          // What landed, so the undo deletes only a jar still exactly so.
          if (!record.backup.placed) record.backup.placed.emplace();
          (*record.backup.placed)["mods/" + name] = instances::file_sha1(game / "mods" / name);
          // The move must come last, as the digest's key and path still need the name.
          record.backup.installedFiles.push_back(std::move(name));
        }
        if (Status s = record.save(); !s) return std::move(s).error();
        return true;
      };
      auto noted = co_await on_pool<bool>(self->scope_, std::move(note));
      // Checked only after the note was written, so a partly failed install is still on record.
      // The install's error takes precedence over one from saving the note.
      if (!report) co_return std::move(report).error();
      if (!noted) co_return std::move(noted).error();
      result.applied.push_back("mods");
      result.installed = std::move(report->installed);
      // The installer's skipped mods become "unavailable"; result.skipped is kept for changes
      // blocked by a file in the way.
      result.unavailable = std::move(report->skipped);
    }

    auto files = [&record, &result, &ids, game, en, self](std::stop_token stop) -> Result<bool> {
      if (Status s = disable_step(game, ids, record, result, en); !s) return std::move(s).error();
      // A stop is taken between steps here. The renames done by then are already in backup.json,
      // so leaving now loses nothing the undo needs.
      if (stop.stop_requested()) return Error::stopped();
      if (Status s = options_step(game, ids, record, result); !s) return std::move(s).error();
      if (Status s = sodium_step(game, ids, record, thread_count(self->deps_.hardware), result); !s)
        return std::move(s).error();
      return true;
    };
    auto changed = co_await on_pool<bool>(self->scope_, std::move(files));
    if (!changed) co_return std::move(changed).error();

    // With no valid "ram:" id the step is skipped. The record needs no further save, because the
    // old value went into it when the backup was started; "ram:6144" then sets 6144 on the
    // instance.
    if (auto ram = ram_of_ids(ids)) {
      auto set_ram = [self, id, ram](std::stop_token) -> Result<bool> {
        auto saved = self->deps_.store->patch(id, [ram](instances::Instance& inst) -> Status {
          inst.ramMb = *ram;
          return {};
        });
        if (!saved) return std::move(saved).error();
        return true;
      };
      auto set = co_await on_pool<bool>(self->scope_, std::move(set_ram));
      if (!set) co_return std::move(set).error();
      result.applied.push_back("ram");
    }
    log_info(kLogTarget, "optimisation of {}: {} changes applied", id, result.applied.size());
    co_return serialize_optimize_result(result);
  }

  static rt::Task<void> optimize_apply(Self* self, Invocation& inv, Job& job) {
    auto a = decode_args<args::OptimizeApply>(inv);
    if (!a || refuse_unsafe(inv, a->instance)) co_return;
    std::string id = a->instance;
    job.set_task(id);
    auto guard = co_await hold(self, id);
    // The check waits for the lock, because another change may have held it for a while and the
    // game may have started or the instance gone in the meantime.
    auto check = [self, id](std::stop_token) { return may_change(self, id); };
    auto allowed = co_await on_pool<instances::Instance>(self->scope_, std::move(check));
    // A placeholder, since a Result must hold something; both branches below replace it.
    Result<std::string> out = Error::stopped();
    if (allowed)
      out = co_await apply_steps(self, id, std::move(a->ids), job);
    else
      out = std::move(allowed).error();
    guard.reset();  // free before the answer: the page's next change may follow at once
    // Sent after a failure as well as after success.
    job.progress("", 1, 0);
    respond_raw(inv, job, std::move(out));
  }

  static rt::Task<void> optimize_undo(Self* self, Invocation& inv, Job& job) {
    auto a = decode_args<args::OptimizeUndo>(inv);
    if (!a || refuse_unsafe(inv, a->instance)) co_return;
    auto guard = co_await hold(self, a->instance);
    // The check and the whole restore run as one piece of pool work under the lock, with no
    // suspension between them.
    auto work = [self, id = a->instance](std::stop_token stop) -> Result<std::string> {
      if (auto allowed = may_change(self, id); !allowed) return std::move(allowed).error();
      UndoPorts ports;
      content::TrackedStore* tracked = self->deps_.tracked;
      instances::InstanceStore* store = self->deps_.store;
      // The ports capture id by reference, which is valid because they are used only during the
      // restore call, while this closure and its id are alive.
      ports.prune = [tracked, &id] { tracked->prune(id); };
      ports.set_ram = [store, &id](std::optional<uint32_t> ram) -> Status {
        auto saved = store->patch(id, [ram](instances::Instance& inst) -> Status {
          // Assigns the optional itself, unlike the apply: none clears the instance's own value,
          // so the launcher's setting counts again.
          inst.ramMb = ram;
          return {};
        });
        if (!saved) return std::move(saved).error();
        return {};
      };
      auto skipped = restore_optimize_backup(store->instance_dir(id), ports, is_english(), stop);
      if (!skipped) return std::move(skipped).error();
      log_info(kLogTarget, "optimisation of {} undone", id);
      std::string out = "{\"skipped\":[";
      // Puts a comma before every element but the first: two skipped names give
      // {"skipped":["a","b"]}, and none gives {"skipped":[]}.
      for (size_t i = 0; i < skipped->size(); ++i) out += (i ? "," : "") + dump_json(Json(utf8_lossy((*skipped)[i])));
      return out + "]}";
    };
    auto out = co_await on_pool<std::string>(self->scope_, std::move(work));
    guard.reset();
    respond_raw(inv, job, std::move(out));
  }

  // Installs the performance mods listed for the instance's loader straight away, without the
  // plan's lookup. No backup folder is made, so optimize_undo has no record of these installs to
  // take back.
  static rt::Task<void> optimize_instance(Self* self, Invocation& inv, Job& job) {
    auto a = decode_args<args::OptimizeInstance>(inv);
    if (!a || refuse_unsafe(inv, a->instance)) co_return;
    std::string id = a->instance;
    job.set_task(id);
    auto load = [self, id](std::stop_token) { return self->deps_.store->load(id); };
    auto inst = co_await on_pool<instances::Instance>(self->scope_, std::move(load));
    if (!inst) {
      respond_raw(inv, job, std::move(inst).error());
      co_return;
    }
    std::vector<std::string> slugs;
    // Copies the views into strings of their own, which the installer call can then take over by
    // move.
    for (std::string_view s : performance_mods(inst->loader)) slugs.emplace_back(s);
    if (slugs.empty()) {
      // The user's choice of loader, not a fault: answered, not logged.
      inv.responder.reject(loader_without_mods().render());
      co_return;
    }
    Result<instances::InstallReport> report = instances::installs_not_available();
    if (self->deps_.installer)
      report = co_await self->deps_.installer->install_mod_slugs(id, std::move(slugs), instances::ContentKind::Mod, job);
    job.progress("", 1, 0);
    if (!report) {
      respond_raw(inv, job, std::move(report).error());
      co_return;
    }
    inv.responder.resolve_raw(content::serialize_install_report(*report));
  }
};

OptimizerModule::OptimizerModule(OptimizerDeps deps) : deps_(std::move(deps)) {}

// Pool closures and coroutines hold a pointer to this module and read deps_ through it, so the
// scope is stopped here, before the members are destroyed.
OptimizerModule::~OptimizerModule() { scope_.stop(std::chrono::seconds(10)); }

// The registered functions capture this, so the module must outlive the dispatcher's use of them.
void OptimizerModule::register_commands(Dispatcher& d) {
  d.add("hardware_info", task([this](Invocation& inv, Job& job) { return Commands::hardware_info(this, inv, job); }));
  d.add("optimize_plan", task([this](Invocation& inv, Job& job) { return Commands::optimize_plan(this, inv, job); }));
  d.add("optimize_apply", task([this](Invocation& inv, Job& job) { return Commands::optimize_apply(this, inv, job); }));
  d.add("optimize_undo", task([this](Invocation& inv, Job& job) { return Commands::optimize_undo(this, inv, job); }));
  d.add("optimize_instance",
        task([this](Invocation& inv, Job& job) { return Commands::optimize_instance(this, inv, job); }));
}

}  // namespace zarvo::optimizer
