#pragma once
// The launch pipeline: one instance becomes a running game. The steps run in a
// fixed order (disk, account, instance, version and loader, libraries, assets,
// natives, Java, game files, companion mod, command line, start) and the first
// failure ends the launch; what the steps before the game files wrote stays,
// so the next launch does only what is still missing. Recording mode, light
// mode and the bridge file are taken back on every exit short of a started
// game (an error, a cancellation, an exception).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/endpoints.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/task_scope.hpp"
#include "launch/running.hpp"
#include "minecraft/game_files.hpp"

namespace zarvo::net {
class HttpClient;
}
namespace zarvo::minecraft {
class BatchRecords;
}

namespace zarvo {
class Job;
class SettingsStore;
}

namespace zarvo::accounts {
class Accounts;
}
namespace zarvo::instances {
class InstancesModule;
class Fixer;
struct Instance;
}  // namespace zarvo::instances
namespace zarvo::crash {
class CrashAnalyzer;
}

namespace zarvo::launch {

class LoaderInstaller;
class GameHooks;

// The game-file steps of subsystems built later: seeded options, recording and
// light mode, the companion mod's files and jar. Each default leaves the game
// folder as it is.
class GameFileSteps {
 public:
  virtual ~GameFileSteps() = default;
  // Blocking file work; called on the blocking pool.
  virtual Status write_default_options(const std::filesystem::path& /*game_dir*/) { return {}; }
  virtual Status write_sodium_options(const std::filesystem::path& /*game_dir*/) { return {}; }
  virtual Status apply_recording_mode(bool /*on*/, const std::filesystem::path& /*game_dir*/) { return {}; }
  // Only for fabric and quilt instances.
  virtual Status apply_light_mode(const std::string& /*instance_id*/, bool /*on*/) { return {}; }
  // Undoes recording and light mode whatever their switches say: after the
  // game has ended (by itself, crashed or killed) and when the launch fails
  // after they were applied.
  virtual Status undo_after_game(const std::string& /*instance_id*/, const std::filesystem::path& /*game_dir*/) {
    return {};
  }
  // Takes back what place_companion_mod wrote for a run that is not going to
  // happen (the launch failed or was cancelled after it). Blocking.
  virtual Status undo_companion_files(const std::filesystem::path& /*game_dir*/) { return {}; }
  // Never fails: whatever goes wrong inside is its own to drop. Runs on the
  // run time, so waits between retries hold no thread.
  virtual rt::Task<void> migrate_companion_mod_files(std::filesystem::path game_dir);
  // The companion mod jar and the bridge files; may install the API library
  // (its progress through the launch's job).
  virtual rt::Task<Status> place_companion_mod(instances::Instance inst, std::filesystem::path game_dir,
                                               const Job& job);
};

// Names of the timed steps, in pipeline order.
inline constexpr std::string_view kLaunchSteps[] = {
    "settings", "disk",  "account", "instance", "loader",     "version", "compat",  "libraries",
    "assets",   "natives", "java",  "classpath", "game files", "companion", "command", "start"};

struct PipelineDeps {
  // What the launch fetches (version documents, libraries, assets, Java)
  // goes through it, into the shared tree under the data folder of the
  // launch's settings. Required.
  net::HttpClient* http = nullptr;
  // Where the game files' flush and record go after a batch returned; none:
  // each batch does them before it returns.
  minecraft::BatchRecords* batch_records = nullptr;
  // The outside addresses of what the launch fetches.
  Endpoints endpoints = {};
  // The record of checked game files and the install locks: the App's,
  // shared with its other modules.
  std::shared_ptr<minecraft::GameFilesState> files_state = minecraft::new_game_files_state();
  accounts::Accounts* accounts = nullptr;
  instances::InstancesModule* instances = nullptr;
  // The user's settings, read once at the start of each launch and by the
  // game's start and exit. Required.
  SettingsStore* settings = nullptr;
  // Unset: the "not available yet" defaults (a compatibility failure is
  // dropped, a mod loader fails the launch) and game-file steps that do nothing.
  std::shared_ptr<instances::Fixer> fixer;
  std::shared_ptr<LoaderInstaller> loaders;
  std::shared_ptr<GameFileSteps> game_files;
  // Free bytes of the disk holding a path; none when unknown. Unset: the
  // file system's own answer.
  std::function<std::optional<uint64_t>(const std::filesystem::path&)> free_space;
  // Told how long each step took (benchmarks); the step names of kLaunchSteps.
  std::function<void(std::string_view step, std::chrono::nanoseconds took)> on_step;
  // Where the game's log readers and exit watcher run: the launch module's
  // scope (the module sets it).
  rt::TaskScope* scope = nullptr;
  // The running games, their kill marks and logs; the App makes them and
  // shares the running registry with the instances module. Unset: the launch
  // module makes its own.
  std::shared_ptr<Registries> registries;
  // What the window, the recorder and the desktop services do at a game's
  // start and exit. Unset: the defaults, which do nothing.
  std::shared_ptr<GameHooks> hooks;
  // Explains a crashed game (the crash module). Unset: the hooks' plain
  // explanation.
  std::shared_ptr<crash::CrashAnalyzer> crash;
  // What a game's start stamp and run time are read on. Unset: real time.
  Clock* clock = nullptr;
};

// Fills unset members with their defaults.
PipelineDeps with_defaults(PipelineDeps deps);

// Below this the launch refuses to start; below kLowDiskBytes it warns.
inline constexpr uint64_t kMinFreeBytes = 1ull << 30;
inline constexpr uint64_t kLowDiskBytes = 5ull << 30;

// "Only {} MB left on the launcher's data drive. …" in the user's language, or
// none when the launch may go on ("low-disk" is the caller's).
std::optional<Error> disk_check(std::optional<uint64_t> free_bytes);

// Runs the launch of instance `id` with an optional join target ("world:<name>"
// or a server). `mark` is the launch's starting mark: the start turns it into
// the running entry; a failure drops it, so the instance may be launched again.
// Its steps report their progress through the job.
rt::Task<Status> launch_pipeline(const PipelineDeps& deps, const Job& job, std::string id,
                                 std::optional<std::string> target, RunningGamesRegistry::StartMark mark);

}  // namespace zarvo::launch
