#pragma once
// Moving the data folder to another place (move_data_dir), and the gate that
// keeps the commands that write into the data folder (every row of the
// contract that writes) and a move from running at the same time.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "commands/command_module.hpp"
#include "core/error.hpp"

namespace zarvo {

class Dispatcher;
class SettingsStore;
struct CommandInfo;
struct Settings;

// The command that moves the data folder.
inline constexpr std::string_view kMoveCommand = "move_data_dir";

class DataFolderGate {
 public:
  // The dispatcher's gate (Dispatcher::set_gate), asked for every command
  // whose contract row writes: a writer's turn (enter_writer), except for the
  // move itself, which takes the other side of the gate when it begins.
  Result<std::shared_ptr<void>> enter(const CommandInfo& command);
  // A writer may start unless a move runs; the hold ends its turn when dropped.
  Result<std::shared_ptr<void>> enter_writer();
  // A move may start when no writer and no other move runs.
  Status begin_move();
  void end_move();
  bool moving() const;

 private:
  // Shared with the holds it hands out, which may outlive the gate (a job
  // that ended after its App).
  struct State {
    std::mutex mutex;
    int writers = 0;
    bool moving = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// What one move reports and how it is stopped.
struct MoveHooks {
  std::stop_token stop;
  // (label, done, total): "Moving data" 0/1 when the copy starts.
  std::function<void(std::string_view label, uint64_t done, uint64_t total)> progress;
  // Points the setting at the destination; the move is undone when it fails.
  std::function<Status()> save;
  // Tests: called before each file is copied; an error fails the copy there.
  std::function<Status(const std::filesystem::path& from)> before_file;
};

// "The new folder can't be inside the old one" when dest is old or inside it,
// judged by the texts' components and by the resolved paths (links, "..").
Status check_move_destination(const std::filesystem::path& old_dir, const std::filesystem::path& dest);

// Blocking. Moves every top-level entry of old_dir but "settings.json" to
// dest (absolute): by renames when both are on one file system and dest holds
// none of the names, else by a copy that keeps deeper links as links, after
// which the entries copied whole are removed from old_dir. A failure or a
// stop removes what the move created and puts renamed entries back; the
// setting then stays as it was.
Status move_data_folder(const std::filesystem::path& old_dir, const std::filesystem::path& dest,
                        const MoveHooks& hooks);

// Blocking, at start before anything reads the data folder (the one windowed
// copy, after its single-instance check): a same-disk move killed after its
// first rename and before the setting's save left a record in the folder it
// moved from (data_dir, where the setting still points); each entry it names
// that is at the destination and no longer here is renamed back, and the
// record removed. Returns how many entries came back.
size_t finish_interrupted_move(const std::filesystem::path& data_dir);

struct DataMoveDeps {
  SettingsStore* settings = nullptr;
  // Whether any game runs (a move is refused then).
  std::function<bool()> games_running;
  DataFolderGate* gate = nullptr;
  // Blocking: until the writes that game-files batches left to run after
  // they returned have ended; none: nothing is left to run.
  std::function<void()> settle = {};
};

class DataMove final : public CommandModule {
 public:
  explicit DataMove(DataMoveDeps deps) : deps_(std::move(deps)) {}
  // move_data_dir.
  void register_commands(Dispatcher& d) override;
  // A save of the whole settings record made by a page that still shows the
  // folder this process moved away from keeps the new folder.
  void keep_moved_folder(Settings& incoming) const;
  // Tests: called before each file a move copies.
  void set_before_file(std::function<Status(const std::filesystem::path&)> hook) { before_file_ = std::move(hook); }

 private:
  DataMoveDeps deps_;
  std::function<Status(const std::filesystem::path&)> before_file_;
  mutable std::mutex moved_mutex_;
  struct Moved {
    std::string from_setting;  // the setting's text before ("" for the default)
    std::string from_path;
    std::string to;
  };
  std::optional<Moved> moved_;
};

}  // namespace zarvo
