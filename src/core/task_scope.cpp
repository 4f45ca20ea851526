/*
 * Counts, cancels and waits for the background work of one owner. Work enters through
 * State::enter, which refuses it once stopping is set, and leaves through State::leave, which
 * wakes stop() when the count falls to zero. Coroutines are also listed in a map so that stop()
 * can emit each one's cancellation signal on its own strand; blocking jobs hear of the stop
 * through the shared stop token. The completions hold State by shared_ptr, so they don't need the
 * TaskScope object itself.
 */
#include "core/task_scope.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "core/runtime.hpp"
#include "logger/log.hpp"

namespace zarvo::rt {

namespace {

// Whether an exception is Asio's cancellation (also inside a `||`'s pair).
bool aborted(const std::exception_ptr& ep) {
  if (!ep) return false;
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& ex) {
    return ex.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& ex) {
    // Pairs can nest, since one side of a || may itself be a ||, hence the recursion into the
    // first exception.
    return aborted(ex.first_exception());
  } catch (...) {
    return false;
  }
}

// A null pointer and an exception not derived from std::exception both end at the fallback text.
std::string what_of(const std::exception_ptr& ep) {
  try {
    if (ep) std::rethrow_exception(ep);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace

namespace {
constexpr std::string_view kTarget = "zarvo_client_lib";

// One spawned task: its strand holds the signal, which is not thread-safe.
struct Spawned {
  explicit Spawned(asio::any_io_executor s) : strand(std::move(s)) {}
  asio::any_io_executor strand;
  asio::cancellation_signal signal;
  // Read by the handler stop() posts, so that no signal is emitted for a task that has completed.
  bool ended = false;  // on the strand
};
}  // namespace

// Shared with every piece of work, so that a completion arriving after the
// scope itself is gone (its stop gave up waiting) still finds its counters.
struct TaskScope::State {
  // Set once in the constructor, before any work exists, so the completions read it without the
  // lock. The mutex guards running, stopping, next_id and tasks.
  std::string name;
  mutable std::mutex m;
  std::condition_variable idle;
  size_t running = 0;
  bool stopping = false;
  // Starts at 1 because leave() takes 0 to mean work without an entry in tasks.
  uint64_t next_id = 1;
  std::unordered_map<uint64_t, std::shared_ptr<Spawned>> tasks;
  std::stop_source source;

  // Counts a new piece of work in; false once stopping.
  bool enter() {
    // The test and the count share one lock. Apart, stop() could see zero running and return
    // between them, and the work would then start after it.
    std::lock_guard lock(m);
    if (stopping) return false;
    ++running;
    return true;
  }
  void leave(uint64_t task_id = 0) {
    // Declared before the lock guard: locals are destroyed in reverse order, so the mutex is
    // released first and the Spawned after it.
    std::shared_ptr<Spawned> gone;  // released outside the lock
    std::lock_guard lock(m);
    if (task_id != 0) {
      auto it = tasks.find(task_id);
      if (it != tasks.end()) {
        gone = std::move(it->second);
        tasks.erase(it);
      }
    }
    if (--running == 0) idle.notify_all();
  }
};

TaskScope::TaskScope(std::string name) : state_(std::make_shared<State>()) { state_->name = std::move(name); }

// A scope whose stop() already timed out is not waited for a second time.
TaskScope::~TaskScope() {
  bool stopped;
  {
    // The lock ends with this block because stop() takes the same non-recursive mutex.
    std::lock_guard lock(state_->m);
    stopped = state_->stopping;
  }
  if (!stopped) stop();
}

bool TaskScope::spawn(Task<void> task) { return spawn_on(asio::make_strand(workers()), std::move(task)); }

bool TaskScope::spawn_on(asio::any_io_executor strand, Task<void> task) {
  if (!state_->enter()) return false;
  auto spawned = std::make_shared<Spawned>(std::move(strand));
  uint64_t id;
  {
    // The entry must exist before co_spawn: the task may end on another thread at once, and its
    // leave(id) would find nothing to erase, leaving a stale entry behind.
    std::lock_guard lock(state_->m);
    id = state_->next_id++;
    state_->tasks.emplace(id, spawned);
  }
  // Holding spawned keeps the signal alive for as long as the operation may use its slot.
  auto done = [state = state_, spawned, id](std::exception_ptr ep) {
    spawned->ended = true;  // the completion runs on the task's strand
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const boost::system::system_error& ex) {
        // Cancellation is the normal end of a stopped task, so it goes unlogged. This handler and
        // the next must precede the one for std::exception, their base class.
        if (ex.code() != asio::error::operation_aborted)
          write_log_line("ERROR", kTarget, fmt::format("{}: task failed: {}", state->name, ex.what()));
      } catch (const asio::multiple_exceptions& ex) {
        // Both sides of a `||` threw: a cancellation that reached both is
        // the scope stopping, not a failure of the task.
        if (!aborted(ex.first_exception()))
          write_log_line("ERROR", kTarget, fmt::format("{}: task failed: {}", state->name, what_of(ex.first_exception())));
      } catch (const std::exception& ex) {
        write_log_line("ERROR", kTarget, fmt::format("{}: task failed: {}", state->name, ex.what()));
      } catch (...) {
        write_log_line("ERROR", kTarget, fmt::format("{}: task failed", state->name));
      }
    }
    // Comes last, since stop() may return as soon as the count reaches zero.
    state->leave(id);
  };
  asio::co_spawn(spawned->strand, std::move(task), asio::bind_cancellation_slot(spawned->signal.slot(), std::move(done)));
  return true;
}

bool TaskScope::post_blocking(std::function<void(std::stop_token)> fn) {
  if (!state_->enter()) return false;
  // An exception escaping a handler on an Asio thread_pool ends the process, so everything is
  // caught here. A job still queued when the stop is requested runs all the same, with its token
  // already set.
  asio::post(blocking_pool(), [state = state_, fn = std::move(fn)] {
    try {
      fn(state->source.get_token());
    } catch (const std::exception& ex) {
      write_log_line("ERROR", kTarget, fmt::format("{}: blocking job failed: {}", state->name, ex.what()));
    } catch (...) {
      write_log_line("ERROR", kTarget, fmt::format("{}: blocking job failed", state->name));
    }
    state->leave();
  });
  return true;
}

bool TaskScope::run_here(const std::function<void(std::stop_token)>& fn) {
  if (!state_->enter()) return false;
  // The destructor counts the work out even when fn throws; the exception then goes on to the
  // caller, unlogged.
  struct Leave {
    State& state;
    ~Leave() { state.leave(); }
  } leave{*state_};
  fn(state_->source.get_token());
  return true;
}

bool TaskScope::stopping() const {
  std::lock_guard lock(state_->m);
  return state_->stopping;
}

std::stop_token TaskScope::stop_token() const { return state_->source.get_token(); }

size_t TaskScope::running() const {
  std::lock_guard lock(state_->m);
  return state_->running;
}

bool TaskScope::stop(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<Spawned>> live;
  {
    std::lock_guard lock(state_->m);
    state_->stopping = true;
    // Copies the pointers, as completions may erase entries once the lock is released.
    for (auto& [id, s] : state_->tasks) live.push_back(s);
  }
  // Stop callbacks run inside this call on this thread, so the lock must not be held: one that
  // asked running() would deadlock.
  state_->source.request_stop();
  for (auto& s : live)
    asio::post(s->strand, [s] {
      // Coroutines started by co_spawn react to terminal cancellation by default, so no task has
      // to opt in.
      if (!s->ended) s->signal.emit(asio::cancellation_type::terminal);
    });
  live.clear();
  std::unique_lock lock(state_->m);
  // The count is tested before waiting, so an idle scope answers true at once even with a limit of
  // 0. With three tasks of which two end in time, running stays at 1 and the answer is false.
  if (state_->idle.wait_for(lock, limit, [&] { return state_->running == 0; })) return true;
  write_log_line("WARN", kTarget,
                 fmt::format("{}: {} tasks still running after {} ms", state_->name, state_->running, limit.count()));
  return false;
}

}  // namespace zarvo::rt
