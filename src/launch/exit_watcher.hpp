#pragma once
// Every started game has one exit watcher: when the process has ended it takes
// the game out of the running games, adds the play time and the history line,
// undoes what the start set up, logs the exit, explains a crash and tells the
// page ("game-exit").
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/runtime.hpp"
#include "launch/game_process.hpp"
#include "process/process.hpp"

namespace zarvo::launch {

// Counts the game's log readers down to zero; the watcher waits for it before
// it reads the log for a crash and tells the page, so the last lines are in.
class ReadersDone {
 public:
  explicit ReadersDone(int readers);
  ~ReadersDone();
  void one_done();
  // True once every reader ended; false when `limit` passed first.
  rt::Task<bool> wait(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct WatchedGame {
  proc::Process process;
  std::string instance_id;
  std::chrono::steady_clock::time_point start_instant;
  int64_t start_time = 0;  // Unix seconds
  std::filesystem::path game_dir;
  std::string access_token;
  std::shared_ptr<ReadersDone> readers;
};

rt::Task<void> watch_game(WatchedGame game, GameEnv env);

// The "game-exit" payload: {instance, code, seconds, crash} in that order.
std::string game_exit_payload(const std::string& instance_id, std::optional<int> code, uint64_t seconds,
                              const Json& crash);

}  // namespace zarvo::launch
