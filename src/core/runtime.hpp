#pragma once
// The run time: a worker pool for tasks and a separate pool for blocking work.
// Include only where coroutines are written; it pulls in Asio.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <type_traits>
#include <utility>

#include "core/clock.hpp"

namespace zarvo::rt {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

asio::thread_pool& workers();
asio::thread_pool& blocking_pool();

// Starts a detached task on the worker pool; an exception that escapes it is
// logged rather than ending the process.
void spawn(Task<void> task);

// Posts a plain function to the blocking pool.
void post_blocking(std::function<void()> fn);

// Runs fn on the blocking pool and resumes on the caller's executor.
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // Named, not a temporary inside co_await: g++ 12 destroys such temporaries
  // twice when they own memory.
  auto call = [f = std::move(fn)]() mutable -> Task<R> { co_return f(); };
  co_return co_await asio::co_spawn(blocking_pool(), std::move(call), asio::use_awaitable);
}

// Waits on the injectable clock: a fake clock returns at once.
Task<void> sleep_for(std::chrono::nanoseconds d);

// Stops both pools and joins their threads (end of process, tests).
void shutdown();

}  // namespace zarvo::rt
