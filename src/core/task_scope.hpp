#pragma once
// Where a service's background work lives. Every coroutine and blocking job a
// service starts goes through its scope, so that stopping the service can
// cancel that work and wait for it before the objects it uses are destroyed.
// Timers are awaited inside such a coroutine and end with it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "core/task.hpp"

namespace zarvo::rt {

class TaskScope {
 public:
  // `name` only labels the scope's log lines.
  explicit TaskScope(std::string name);
  // Stops with the default limit when stop() has not run yet.
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // Runs task on a strand of its own of the worker pool, bound to a
  // cancellation signal that stop() emits. After stop() began the task is
  // dropped unstarted and the answer is false; the caller fails as cancelled.
  // An exception that escapes the task is logged.
  bool spawn(Task<void> task);
  // The same on a strand the caller owns, shared by several tasks that must
  // not run at once (a service's decisions and its long task). It must be a
  // strand: the cancellation signal lives there.
  bool spawn_on(asio::any_io_executor strand, Task<void> task);

  // Runs fn on the blocking pool; fn gets the scope's stop token and is
  // expected to check it between steps. False, with fn not run, after stop()
  // began.
  bool post_blocking(std::function<void(std::stop_token)> fn);

  // Runs fn on the calling thread (already one of the blocking pool), counted
  // as the scope's work so that stop() waits for it; fn gets the scope's stop
  // token. False, with fn not run, after stop() began.
  bool run_here(const std::function<void(std::stop_token)>& fn);

  // Whether stop() began: new work is refused from then on.
  bool stopping() const;
  std::stop_token stop_token() const;
  // Work started and not yet ended.
  size_t running() const;

  // Refuses new work, cancels every task (the operation each awaits ends with
  // operation_aborted, and so does every later co_await), requests a stop on
  // the token and waits until everything ended or `limit` passed. True when
  // nothing runs any more. Never call it from work of this scope: it would
  // wait for itself until the limit.
  bool stop(std::chrono::milliseconds limit = kDefaultStopLimit);

  static constexpr std::chrono::milliseconds kDefaultStopLimit{5000};

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zarvo::rt
