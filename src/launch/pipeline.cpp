#include "launch/pipeline.hpp"

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "accounts/accounts.hpp"
#include "commands/events.hpp"
#include "commands/job.hpp"
#include "contract/event_names.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "instances/instance.hpp"
#include "instances/module.hpp"
#include "launch/arguments.hpp"
#include "launch/assets.hpp"
#include "launch/game_process.hpp"
#include "launch/loader_step.hpp"
#include "launch/natives.hpp"
#include "logger/log.hpp"
#include "minecraft/install.hpp"
#include "minecraft/versions.hpp"
#include "settings/settings.hpp"

namespace zarvo::launch {

namespace {


// Reports each step's length to the observer; costs nothing without one.
class StepClock {
 public:
  explicit StepClock(const std::function<void(std::string_view, std::chrono::nanoseconds)>& sink) : sink_(sink) {}
  void next(std::string_view step) {
    if (!sink_) return;
    auto now = std::chrono::steady_clock::now();
    if (!current_.empty()) sink_(current_, now - since_);
    current_ = step;
    since_ = now;
  }
  void end() { next({}); }

 private:
  const std::function<void(std::string_view, std::chrono::nanoseconds)>& sink_;
  std::string_view current_;
  std::chrono::steady_clock::time_point since_;
};

bool fabric_like(const std::string& loader) { return loader == "fabric" || loader == "quilt"; }

Status make_game_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::from_code(ec).context(fmt::format("create {}", path_to_utf8(dir)));
  return {};
}

// The undos of the launch steps that changed files, registered before each
// such step runs (an undo of a change not made changes nothing). Every exit
// short of a started game runs them, last first: a returned error, a
// cancellation, an exception. A launch frame destroyed without resuming (the
// run time ending under it) runs them on the way out.
class StepUndos {
 public:
  explicit StepUndos(std::string id) : id_(std::move(id)) {}
  StepUndos(const StepUndos&) = delete;
  StepUndos& operator=(const StepUndos&) = delete;
  ~StepUndos() {
    while (!undos_.empty()) {
      Entry e = std::move(undos_.back());
      undos_.pop_back();
      report(e.name, e.undo());
    }
  }

  void add(std::string name, std::function<Status()> undo) { undos_.push_back({std::move(name), std::move(undo)}); }
  // The game runs: its exit takes the changes back.
  void hand_over() { undos_.clear(); }

  // Runs the undos on the blocking pool. A cancelled launch gets here with
  // its cancellation still set, which would end the wait at once: the undo
  // must finish first, so the state is reset and the undo's own wait takes
  // no cancellation.
  rt::Task<void> run() {
    co_await rt::asio::this_coro::reset_cancellation_state();
    while (!undos_.empty()) {
      Entry e = std::move(undos_.back());
      undos_.pop_back();
      auto undo = std::move(e.undo);
      Status undone = co_await rt::run_blocking(std::move(undo));
      report(e.name, std::move(undone));
    }
  }

 private:
  struct Entry {
    std::string name;
    std::function<Status()> undo;
  };
  void report(const std::string& name, Status undone) const {
    if (!undone)
      log_warn(kLogTarget, "launch {}: {} not undone: {}", id_, name, undone.error().render());
  }
  std::string id_;
  std::vector<Entry> undos_;
};

}  // namespace

rt::Task<void> GameFileSteps::migrate_companion_mod_files(std::filesystem::path /*game_dir*/) { co_return; }

rt::Task<Status> GameFileSteps::place_companion_mod(instances::Instance /*inst*/, std::filesystem::path /*game_dir*/,
                                                   const Job& /*job*/) {
  co_return Status{};
}

PipelineDeps with_defaults(PipelineDeps deps) {
  if (!deps.fixer) deps.fixer = std::make_shared<instances::UnavailableFixer>();
  if (!deps.loaders) deps.loaders = std::make_shared<UnavailableLoaderInstaller>();
  if (!deps.game_files) deps.game_files = std::make_shared<GameFileSteps>();
  if (!deps.free_space) deps.free_space = [](const std::filesystem::path& p) { return instances::free_space(p); };
  return deps;
}

std::optional<Error> disk_check(std::optional<uint64_t> free_bytes) {
  if (!free_bytes || *free_bytes >= kMinFreeBytes) return std::nullopt;
  const uint64_t mb = *free_bytes / (1024 * 1024);
  return Error(tr(fmt::format("Na disku s daty launcheru zbývá jen {} MB. Uvolni místo, nebo data přesuň v "
                              "Nastavení → Přesunout data.",
                              mb),
                  fmt::format("Only {} MB left on the launcher's data drive. Free up space, or move your data in "
                              "Settings → Move data.",
                              mb)));
}

// The download services' own texts are English only ("download <url>: HTTP
// 500 ..."): the user reads which step failed in their language, the cause
// after it.
namespace {
std::string game_files_failed() { return tr("Soubory hry se nepodařilo stáhnout", "Couldn't download the game files"); }
}  // namespace

rt::Task<Status> launch_pipeline(const PipelineDeps& deps, const Job& job, std::string id,
                                 std::optional<std::string> target, RunningGamesRegistry::StartMark mark) {
  StepClock steps(deps.on_step);
  instances::InstanceStore& store = deps.instances->store();

  // 1. One copy of the settings serves the whole launch.
  steps.next("settings");
  const SettingsPtr settings = deps.settings->snapshot();
  const std::filesystem::path data = settings->dataDir;
  // The shared game files of this launch live under that same folder.
  const minecraft::GameFiles files{deps.http, [data] { return data; }, deps.batch_records, deps.endpoints,
                                   deps.files_state};
  const std::filesystem::path meta = files.meta_dir();

  // 2. Data disk.
  steps.next("disk");
  const std::optional<uint64_t> free_bytes = deps.free_space(data);
  if (auto refused = disk_check(free_bytes)) co_return std::move(*refused);
  if (free_bytes && *free_bytes < kLowDiskBytes) job.events().emit(event::kLowDisk, Json(*free_bytes));

  // 3. The active account with a usable token.
  steps.next("account");
  auto account = co_await deps.accounts->get_fresh_account();
  if (!account) co_return std::move(account).error();

  // 4. The instance and its game folder. A world backup started by a change of
  // game version must finish before the game may write to those worlds.
  steps.next("instance");
  auto loaded = store.load(id);
  if (!loaded) co_return std::move(loaded).error();
  const std::filesystem::path game_dir = store.game_dir(id);
  // (Work for the blocking pool is named before it is awaited: g++ 12 destroys
  // temporaries inside a co_await expression twice.)
  std::string backup_id = id;
  co_await deps.instances->backups().pending_backup_done(std::move(backup_id));
  auto prepare_folder = [game_dir] { return make_game_dir(game_dir); };
  Status made = co_await rt::run_blocking(std::move(prepare_folder));
  if (!made) co_return std::move(made).error();

  // 5. Version and loader.
  steps.next("loader");
  instances::Instance before = std::move(*loaded);
  auto installed = co_await install_loader(files, store, *deps.loaders, std::move(before), job);
  if (!installed) co_return std::move(installed).error();
  const instances::Instance inst = std::move(*installed);
  const std::string version_id = inst.installedId;

  // 6. The merged version document.
  steps.next("version");
  auto resolved = co_await minecraft::resolve_version_json(files, version_id);
  if (!resolved) co_return std::move(resolved).error();
  const Json doc = std::move(*resolved);

  // 7. Mod compatibility, for the loaders whose mods it knows; never stops the launch.
  steps.next("compat");
  if (fabric_like(inst.loader)) {
    job.progress(tr("Kontroluji kompatibilitu modů", "Checking mod compatibility"), 0, 1);
    auto report = co_await deps.fixer->fix_mod_compat(id, job);
    if (!report) {
      log_warn(kLogTarget, "compatibility check of {} failed: {}", id,
               report.error().render());
    } else if (!report->fixed.empty()) {
      job.events().emit(event::kCompatFixed, Json{{"fixed", report->fixed}, {"instance", id}});
    }
  }

  // 8. Libraries, natives jars, the client jar and the logging configuration.
  steps.next("libraries");
  Json files_doc = doc;
  auto libraries = co_await minecraft::install_version_files(files, version_id, job, std::move(files_doc));
  if (!libraries) co_return std::move(libraries).error().context(game_files_failed());

  // 9. Assets.
  steps.next("assets");
  auto assets = co_await prepare_assets(files, doc, job, game_dir);
  if (!assets) co_return std::move(assets).error().context(game_files_failed());

  // 10-11. Natives.
  job.progress(tr("Připravuji spuštění", "Preparing to launch"), 0, 1);
  steps.next("natives");
  const std::filesystem::path natives_dir = meta / "natives" / version_id;
  std::vector<std::filesystem::path> native_jars = libraries->native_jars;
  auto unpack = [native_jars = std::move(native_jars), natives_dir] { return extract_natives(native_jars, natives_dir); };
  Status unpacked = co_await rt::run_blocking(std::move(unpack));
  if (!unpacked) co_return std::move(unpacked).error();

  // 12. Java.
  steps.next("java");
  std::string java_path = inst.javaPath;
  auto java = co_await choose_java(files, std::move(java_path), required_java_major(doc), job);
  if (!java) co_return std::move(java).error();

  // 13. Class path: the libraries in order, then the version's client jar.
  steps.next("classpath");
  std::vector<std::string> classpath;
  classpath.reserve(libraries->classpath.size() + 1);
  // The bytes of the path as they are, so a folder name that is not UTF-8
  // still names the jar the game must load.
  for (const auto& entry : libraries->classpath) classpath.push_back(entry.string());
  auto own_jar = [&meta, &version_id] { return ensure_version_jar(meta, version_id); };
  auto client_jar = co_await rt::run_blocking(std::move(own_jar));
  if (!client_jar) co_return std::move(client_jar).error();
  classpath.push_back(client_jar->string());

  // 14-17. These steps change the game's files; each registers its undo
  // before it runs, and every exit short of a started game takes the
  // changes back (StepUndos).
  StepUndos undos(id);
  auto files_and_start = [&]() -> rt::Task<Status> {
    // 14. Game files of the later subsystems, in their order.
    steps.next("game files");
    GameFileSteps& game_files = *deps.game_files;
    auto adjust = [&game_files, &inst, game_dir]() -> Status {
      ZV_TRY_STATUS(game_files.write_default_options(game_dir));
      ZV_TRY_STATUS(game_files.write_sodium_options(game_dir));
      ZV_TRY_STATUS(game_files.apply_recording_mode(inst.recordingMode, game_dir));
      if (fabric_like(inst.loader)) ZV_TRY_STATUS(game_files.apply_light_mode(inst.id, inst.lightMode));
      return {};
    };
    undos.add("recording or light mode",
              [files = deps.game_files, id, game_dir] { return files->undo_after_game(id, game_dir); });
    Status adjusted = co_await rt::run_blocking(std::move(adjust));
    if (!adjusted) co_return std::move(adjusted).error();
    std::filesystem::path migrate_dir = game_dir;
    co_await game_files.migrate_companion_mod_files(std::move(migrate_dir));

    // 15. Companion mod and bridge files.
    steps.next("companion");
    // A launch cancelled before this step ends here, so that the bridge file
    // of an earlier run, not yet this launch's, is left alone.
    rt::asio::cancellation_state cancel_state = co_await rt::asio::this_coro::cancellation_state;
    if (cancel_state.cancelled() != rt::asio::cancellation_type::none)
      throw boost::system::system_error(rt::asio::error::operation_aborted, "launch");
    undos.add("companion files", [files = deps.game_files, game_dir] { return files->undo_companion_files(game_dir); });
    instances::Instance companion_inst = inst;
    std::filesystem::path companion_dir = game_dir;
    Status placed = co_await game_files.place_companion_mod(std::move(companion_inst), std::move(companion_dir), job);
    if (!placed) co_return std::move(placed).error();

    // 16. The command line.
    steps.next("command");
    LaunchArguments command = build_launch_arguments(ArgumentInputs{
        .version = doc,
        .version_id = version_id,
        .account = *account,
        .settings = *settings,
        .instance = inst,
        .join_target = target,
        .folders = LaunchFolders{.game_dir = game_dir,
                                 .assets_root = assets->root,
                                 .game_assets = assets->game_assets,
                                 .natives_dir = natives_dir,
                                 .data_dir = data},
        .classpath = std::move(classpath),
        .java_major = java->major,
    });

    // 17. Start: from here the game belongs to its watchers.
    steps.next("start");
    GameStart start;
    start.instance_id = id;
    start.java = java->program.string();
    start.args = std::move(command.args);
    start.main_class = std::move(command.main_class);
    start.game_dir = game_dir;
    start.access_token = account->accessToken;
    start.instance_wrapper = inst.wrapperCommand;
    start.settings_wrapper = settings->wrapperCommand;
    start.on_launch = settings->onLaunch;
    start.target = target;
    start.name = inst.name;
    start.mc_version = inst.mcVersion;
    start.loader = inst.loader;
    start.recording_mode = inst.recordingMode;
    start.on_started = [&undos] { undos.hand_over(); };
    GameEnv env{&store,      store.data_root(),      &deps.instances->backups(), deps.game_files,
                deps.scope, deps.registries.get(), deps.hooks, deps.settings,
                deps.crash,  deps.clock};
    co_return co_await start_game(std::move(start), std::move(env), std::move(mark), job);
  };
  std::exception_ptr thrown;
  Status result;
  try {
    auto rest = files_and_start();
    result = co_await std::move(rest);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown || !result) co_await undos.run();
  if (thrown) std::rethrow_exception(thrown);
  steps.end();
  co_return result;
}

}  // namespace zarvo::launch
