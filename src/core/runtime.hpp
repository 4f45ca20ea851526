#pragma once
// The run time: a worker pool for tasks and a separate pool for blocking work.
// Include where work is awaited on the pools. Spawning onto a pool or a strand
// is compiled once, in runtime.cpp, so this adds little to core/task.hpp's
// Asio; a file that posts, spawns or times work itself includes what it uses
// of Asio (<boost/asio/thread_pool.hpp> for a pool's executor). Signatures
// need only core/task.hpp.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "core/task.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace zarvo::rt {

asio::thread_pool& workers();
asio::thread_pool& blocking_pool();

namespace detail {

// Awaits work on the blocking pool. Cancelling the awaiting coroutine requests
// stop on stop (at once if it is cancelled already); the caller still resumes
// only once work has ended.
Task<void> spawn_blocking(Task<void> work, std::shared_ptr<std::stop_source> stop);

// Awaits task on a strand of its own made from the caller's executor; the
// caller's cancellation reaches the task.
Task<void> spawn_on_own_strand(Task<void> task);

template <class F>
constexpr bool takes_stop_token = std::is_invocable_v<F&, std::stop_token>;

template <class F>
struct blocking_result {
  using type = std::invoke_result_t<F&>;
};
template <class F>
  requires takes_stop_token<F>
struct blocking_result<F> {
  using type = std::invoke_result_t<F&, std::stop_token>;
};

template <class F>
decltype(auto) call_blocking(F& f, const std::stop_source& src) {
  if constexpr (takes_stop_token<F>)
    return f(src.get_token());
  else
    return f();
}

}  // namespace detail

template <class F>
using blocking_result_t = typename detail::blocking_result<F>::type;

// Runs fn on the blocking pool and resumes on the caller's executor. fn takes a
// std::stop_token, or nothing when it has no point to stop at. Cancelling the
// awaiting coroutine requests stop on the token; the caller still resumes only
// once fn has returned, so no body outlives its caller, and a cancelled caller
// sees the cancellation at its next await. Works for results without a
// default value (Result<T>) and void. The work travels as an awaitable made by
// a captureless coroutine rather than as a capturing callable: g++ 12 destroys
// the captures of a callable handed to co_spawn twice. The spawned coroutine
// gets no cancellation slot of its own: with the caller's, Asio 1.81 throws
// the cancellation out of it after the work is done, where nothing catches it
// and the process ends; the stop token carries the cancellation instead.
template <class F>
auto run_blocking(F fn) -> Task<blocking_result_t<F>> {
  using R = blocking_result_t<F>;
  auto stop = std::make_shared<std::stop_source>();
  if constexpr (std::is_void_v<R>) {
    auto job = [](F f, std::shared_ptr<std::stop_source> s) -> Task<void> {
      detail::call_blocking(f, *s);
      co_return;
    };
    auto work = job(std::move(fn), stop);
    co_await detail::spawn_blocking(std::move(work), std::move(stop));
  } else {
    // The value stays in one place rather than travelling through the completion.
    auto out = std::make_shared<std::optional<R>>();
    auto job = [](F f, std::shared_ptr<std::stop_source> s, std::shared_ptr<std::optional<R>> o) -> Task<void> {
      o->emplace(detail::call_blocking(f, *s));
      co_return;
    };
    auto work = job(std::move(fn), stop, out);
    co_await detail::spawn_blocking(std::move(work), std::move(stop));
    co_return std::move(**out);
  }
}

// Awaits task on a strand of its own. Asio 1.81's parallel groups, the
// awaitable operators || and && among them, still read their launch state
// after the operations have started: awaited from the plain pool, the last
// branch to end can resume the caller on another thread first, and the caller
// frees what the launch still reads. On a strand, the group's completion
// queues behind its launch. The caller's cancellation reaches the task.
template <class T>
Task<T> on_own_strand(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await detail::spawn_on_own_strand(std::move(task));
  } else {
    // As in run_blocking: the value stays in one place, so T needs no default
    // value (Result<T>).
    auto out = std::make_shared<std::optional<T>>();
    auto box = [](Task<T> t, std::shared_ptr<std::optional<T>> o) -> Task<void> {
      o->emplace(co_await std::move(t));
    };
    co_await detail::spawn_on_own_strand(box(std::move(task), out));
    co_return std::move(**out);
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
// Cancelling the caller stops the lanes before their next item and requests
// stop on the token the second form hands each body (for a stop between
// chunks of a large item); the call then waits for the bodies still running
// and throws operation_aborted, so a caller never takes a partial run for a
// whole one.
Task<void> for_each_blocking(size_t count, std::function<bool(size_t)> body);
Task<void> for_each_blocking(size_t count, std::function<bool(size_t, std::stop_token)> body);

// Stops both pools and joins their threads (end of process, tests).
void shutdown();

}  // namespace zarvo::rt
