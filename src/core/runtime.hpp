#pragma once
// The run time: a worker pool for tasks and a separate pool for blocking work.
// Include where work is started or awaited on the pools; it pulls in much of
// Asio. Signatures need only core/task.hpp.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/clock.hpp"
#include "core/task.hpp"

namespace zarvo::rt {

asio::thread_pool& workers();
asio::thread_pool& blocking_pool();

// Runs fn on the blocking pool and resumes on the caller's executor. Works for
// results without a default value (Result<T>) and void. The work travels as an
// awaitable made by a captureless coroutine rather than as a capturing callable:
// g++ 12 destroys the captures of a callable handed to co_spawn twice.
// Blocking work cannot be stopped, so the job is spawned without the caller's
// cancellation slot: with it, Asio 1.81 throws the cancellation out of the
// spawned coroutine after the work is done, where nothing catches it and the
// process ends. A cancelled caller sees the cancellation at its next await.
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    auto job = [](F f) -> Task<void> {
      f();
      co_return;
    };
    auto work = job(std::move(fn));
    co_await asio::co_spawn(blocking_pool(), std::move(work),
                            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  } else {
    // The value stays in one place rather than travelling through the completion.
    auto out = std::make_shared<std::optional<R>>();
    auto job = [](F f, std::shared_ptr<std::optional<R>> o) -> Task<void> {
      o->emplace(f());
      co_return;
    };
    auto work = job(std::move(fn), out);
    co_await asio::co_spawn(blocking_pool(), std::move(work),
                            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_return std::move(**out);
  }
}

// Waits on the injectable clock: a fake clock returns at once.
Task<void> sleep_for(std::chrono::nanoseconds d);

// Awaits task on a strand of its own. Asio 1.81's parallel groups, the
// awaitable operators || and && among them, still read their launch state
// after the operations have started: awaited from the plain pool, the last
// branch to end can resume the caller on another thread first, and the caller
// frees what the launch still reads. On a strand, the group's completion
// queues behind its launch. The caller's cancellation reaches the task.
template <class T>
Task<T> on_own_strand(Task<T> task) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  } else {
    // co_spawn hands its result over in a default-constructed value.
    auto boxed = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
    auto box = boxed(std::move(task));
    auto got = co_await asio::co_spawn(strand, std::move(box), asio::use_awaitable);
    co_return std::move(*got);
  }
}

// Runs lane(0) … lane(count - 1) at once, each on ex, and completes when all
// have ended; an exception of a lane is rethrown then (the first, in lane
// order). Cancelling the caller cancels every lane. The lanes are launched
// from a strand, so their completion can never resume the caller while the
// launch is still running, whichever threads the lanes end on.
Task<void> all_lanes(asio::any_io_executor ex, size_t count, std::function<Task<void>(size_t)> lane);

// Runs body(0) … body(count - 1) on the blocking pool, a few at once (one
// lane per core, at most 8), and completes when all have run. A body that
// answers false stops the lanes from taking further items. Bodies run on
// several threads at once: each must touch only its own item's state.
Task<void> for_each_blocking(size_t count, std::function<bool(size_t)> body);

// Stops both pools and joins their threads (end of process, tests).
void shutdown();

}  // namespace zarvo::rt
