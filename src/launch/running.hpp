#pragma once
// The launch module's record of running games: which instances run (with
// their process), which of them the user had the launcher kill, and the last
// lines of each instance's game log. The App makes one and hands it to the
// launch and, as the instances' RunningGames port, to the instances module. Each registry has its own lock, held only for a
// short critical section; no code holds two of them at once and no event is
// emitted under one.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/command_module.hpp"
#include "commands/events.hpp"
#include "launch/running_games.hpp"
#include "process/process.hpp"

namespace zarvo {
class Dispatcher;
}

namespace zarvo::launch {

// Instances whose game runs, and instances whose launch is under way. A launch
// takes a "starting" mark first (refused while the instance runs or is already
// starting); the process start turns the mark into the running entry under the
// same lock, so there is no moment in which a second launch could slip in.
class RunningGamesRegistry final : public RunningGames {
 public:
  struct Entry {
    pid_t pid = 0;
    // Signals the game through its pidfd; harmless once it has been reaped.
    std::shared_ptr<proc::Process::Signaller> signaller;
  };

  // Held by a launch from its first step; clears the mark when dropped unless
  // the game was registered. Move-only.
  class StartMark {
   public:
    StartMark() = default;
    StartMark(StartMark&& other) noexcept;
    StartMark& operator=(StartMark&& other) noexcept;
    ~StartMark();
    explicit operator bool() const { return registry_ != nullptr; }
    const std::string& instance_id() const { return id_; }

   private:
    friend class RunningGamesRegistry;
    StartMark(RunningGamesRegistry* registry, std::string id, uint64_t token)
        : registry_(registry), id_(std::move(id)), token_(token) {}
    void release();
    RunningGamesRegistry* registry_ = nullptr;
    std::string id_;
    uint64_t token_ = 0;
  };

  // An empty mark when the instance runs or is being started.
  StartMark try_start(std::string_view id);

  // The game started: the id maps to it (replacing any entry) and the mark of
  // this launch, when given, is gone.
  void insert(std::string_view id, Entry entry, StartMark* mark = nullptr);
  // Removes the entry of this process (a newer entry of the id is kept).
  void remove(std::string_view id, pid_t pid);
  std::optional<Entry> find(std::string_view id) const;
  // The ids of games that run (started ones, not launches under way).
  std::vector<std::string> ids() const;
  bool is_starting(std::string_view id) const;

  // Started or being started: what other modules mean by "running" (no copy of
  // settings into it, no restore over it, no second launch).
  bool is_running(std::string_view id) const override;

 private:
  void clear_mark(const std::string& id, uint64_t token);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> running_;
  std::unordered_map<std::string, uint64_t> starting_;
  uint64_t next_token_ = 1;
};

class KilledGames {
 public:
  void insert(std::string_view id);
  // Removes the id; whether it was there.
  bool take(std::string_view id);
  bool contains(std::string_view id) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> ids_;
};

class GameLogs {
 public:
  static constexpr std::size_t kMaxLines = 3000;
  // Creates the instance's ring or empties it (a new run).
  void reset(std::string_view id);
  // Appends, dropping the oldest line of a full ring. No event.
  void append(std::string_view id, std::string line);
  // A copy of the ring, oldest first; empty when there is none.
  std::vector<std::string> lines(std::string_view id) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::deque<std::string>> rings_;
};

struct Registries {
  // Where the running games report: their start, log lines and exit.
  Events events;
  RunningGamesRegistry running;
  KilledGames killed;
  GameLogs logs;
  // The game's two streams are read at once: the ring that game_logs answers
  // from and the events the page sees hold their lines in one order.
  std::mutex log_order;
};

// The running registry as the instances module's port, sharing ownership of
// the whole.
std::shared_ptr<RunningGames> running_games_view(std::shared_ptr<Registries> registries);

// Operations other subsystems call directly (the self-test, the data-folder
// move, crash analysis).
std::vector<std::string> running_instance_ids(const Registries& registries);
std::vector<std::string> game_log_lines(const Registries& registries, std::string_view id);
// Records the id as killed, then SIGKILLs the game's process group through its
// pidfd. Nothing when the instance does not run.
void kill_game(Registries& registries, std::string_view id);

// Appends one line to the instance's ring and, with a window, emits "game-log"
// {instance, line} after the lock is released.
void push_game_log_line(Registries& registries, std::string_view id, std::string_view line);

// kill_game, running_games, game_logs over these registries.
class RunningCommands final : public CommandModule {
 public:
  explicit RunningCommands(std::shared_ptr<Registries> registries) : registries_(std::move(registries)) {}
  void register_commands(Dispatcher& dispatcher) override;

 private:
  std::shared_ptr<Registries> registries_;
};

}  // namespace zarvo::launch
