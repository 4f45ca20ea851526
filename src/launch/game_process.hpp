#pragma once
// The last step of a launch: the game's process starts (through the user's
// wrapper when there is one), is registered as running, its two output streams
// are read into the game log and its exit is watched. The log readers and the
// exit watcher start right after the process, before anything that could wait
// (saving lastPlayed, Discord, OBS), so nothing stalls the game's output.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/task_scope.hpp"
#include "launch/running.hpp"

namespace zarvo {
class Job;
class SettingsStore;
}

namespace zarvo::instances {
class InstanceStore;
class Backups;
struct Instance;
}  // namespace zarvo::instances

namespace zarvo::crash {
class CrashAnalyzer;
}

namespace zarvo::launch {

class GameFileSteps;

// Subsystems that follow a game's start and exit. Each default does nothing;
// start-up hands the window layer's to the App, which passes them to the
// launch (PipelineDeps::hooks). Every call may come from any worker thread;
// failures are theirs to swallow.
class GameHooks {
 public:
  virtual ~GameHooks() = default;

  // Window shell. Without a window every one of these does nothing.
  virtual bool window_up() { return false; }
  virtual void open_logs_window() {}
  virtual void hide_main_window() {}
  // Shows and focuses the main window.
  virtual void show_main_window() {}
  // "close" on launch: the launcher ends at once with status 0 (the game keeps running).
  virtual void exit_launcher() {}

  // Discord rich presence (blocking; called on the blocking pool). None clears it.
  struct Activity {
    std::string details;
    std::string state;
  };
  virtual void discord_set_presence(const std::optional<Activity>&) {}
  // OBS requests (type, data), sent in order; answers and failures are ignored.
  virtual rt::Task<void> obs_request(std::vector<std::pair<std::string, Json>>) { co_return; }

  // Clip recorder.
  virtual bool clips_enabled() { return false; }
  virtual void clips_on_game_start(const std::string& /*instance name*/) {}
  virtual void clips_on_game_exit() {}

  // Social service.
  virtual bool social_signed_in() { return false; }
  virtual void social_set_presence(const Json&) {}

  // Crash analysis: the buffered lines (oldest first) and the game folder; the
  // CrashInfo object {title, detail, suspect, crashFile, excerpt}. The default
  // gives the plain "The game crashed" explanation with the log's last lines.
  virtual Json analyze_crash(const std::vector<std::string>& lines, const std::filesystem::path& game_dir);
};

// The hooks a launch gets: the window layer's for the windows and the crash
// explanation, and every game start and exit told to each listener a service
// registered with the launch module (the clip recorder, the Discord and OBS
// integrations, the social presence), in the order they registered. A
// listener is a GameHooks that answers only what it follows; the defaults do
// nothing. So which listeners a launch reaches never hangs on the order the
// services were built in.
class GameListeners final : public GameHooks {
 public:
  GameListeners(std::shared_ptr<GameHooks> window, std::vector<std::shared_ptr<GameHooks>> listeners);
  bool window_up() override { return window_->window_up(); }
  void open_logs_window() override { window_->open_logs_window(); }
  void hide_main_window() override { window_->hide_main_window(); }
  void show_main_window() override { window_->show_main_window(); }
  void exit_launcher() override { window_->exit_launcher(); }
  void discord_set_presence(const std::optional<Activity>& activity) override;
  rt::Task<void> obs_request(std::vector<std::pair<std::string, Json>> requests) override;
  // Whether any listener keeps the launcher for the game.
  bool clips_enabled() override;
  void clips_on_game_start(const std::string& name) override;
  void clips_on_game_exit() override;
  bool social_signed_in() override;
  void social_set_presence(const Json& presence) override;
  Json analyze_crash(const std::vector<std::string>& lines, const std::filesystem::path& game_dir) override {
    return window_->analyze_crash(lines, game_dir);
  }

 private:
  std::shared_ptr<GameHooks> window_;
  std::vector<std::shared_ptr<GameHooks>> listeners_;
};

// What the process start needs from the pipeline.
struct GameStart {
  std::string instance_id;
  // The Java program (a path) and the argument list after it: JVM flags, main
  // class, game arguments.
  std::string java;
  std::vector<std::string> args;
  // For the log line only.
  std::string main_class;
  // The instance's game folder, <data>/instances/<id>/minecraft: the working folder.
  std::filesystem::path game_dir;
  // The account's access token: masked in every log line and "game-log" event.
  std::string access_token;
  // The instance's wrapperCommand, and the settings' one as read at the start of
  // the pipeline; the first that is not blank after trimming is used.
  std::string instance_wrapper;
  std::string settings_wrapper;
  // The settings' onLaunch read at the start of the pipeline.
  std::string on_launch = "hide";
  // The join target as given ("world:<name>" or a server), none without.
  std::optional<std::string> target;
  // The instance as the pipeline loaded it (name, mcVersion, loader,
  // recordingMode for the integrations). Records are saved through the store,
  // never from this copy.
  std::string name;
  std::string mc_version;
  std::string loader;
  bool recording_mode = false;
  // Called once the process runs and is registered, before anything is
  // awaited: from then on the game's exit owns what the launch changed.
  std::function<void()> on_started;
};

// Where the start writes: the store for lastPlayed and play time, the data
// folder for the play history, the backups for backupOnExit (none: skipped),
// the game-file steps whose changes the exit undoes (none: nothing undone).
// The log readers and the exit watcher run in `scope`, the launch module's,
// which stops before the store and the backups go; without one, or without
// the module's registries, the start fails. No hooks: the defaults.
struct GameEnv {
  instances::InstanceStore* store = nullptr;
  std::filesystem::path data_root;
  instances::Backups* backups = nullptr;
  std::shared_ptr<GameFileSteps> game_files;
  rt::TaskScope* scope = nullptr;
  Registries* registries = nullptr;
  std::shared_ptr<GameHooks> hooks;
  // Read when the game has started and when it ended. Required.
  SettingsStore* settings = nullptr;
  // Explains a crash for "game-exit". None: the hooks' plain explanation.
  std::shared_ptr<crash::CrashAnalyzer> crash;
  // The game's start stamp and run time are read on it. None: real time.
  Clock* clock = nullptr;
};

// Starts the game and everything that follows it. A failed start is the
// system's error in the user's language ("Cannot start java: No such file or
// directory" / "Hru nelze spustit: java: …"), with nothing registered; once the process runs, the launch succeeds (a failed lastPlayed
// save is a WARN). `mark` is the launch's starting mark, turned into the
// running entry. The job's progress ends once the game runs.
rt::Task<Status> start_game(GameStart start, GameEnv env, RunningGamesRegistry::StartMark mark, const Job& job);

// The wrapper text split into environment assignments and words.
struct WrapperCommand {
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> words;
};
std::vector<std::string> split_wrapper_words(std::string_view text);

// The Discord presence of a started game: what is played (or recorded) on
// the first line; the version and loader on the second, or that a server is
// joined, unless streamer mode hides it. Texts in the user's language.
GameHooks::Activity discord_activity(const std::string& instance_name, const std::string& mc_version,
                                     std::string_view loader, bool recording_mode, bool server_target,
                                     bool streamer_mode);
WrapperCommand parse_wrapper(std::string_view text);

// The token (when not empty) and every "token:<...>" session text become "***".
std::string mask_secrets(std::string_view text, std::string_view token);
// The argument list as logged: the element after "--accessToken" and every
// element holding the token become "***", then secrets inside others masked.
std::string masked_command_line(const std::vector<std::string>& args, std::string_view token);
// The wrapper text as logged: the VALUE of every NAME=VALUE word is "***".
std::string masked_wrapper(std::string_view text);

}  // namespace zarvo::launch
