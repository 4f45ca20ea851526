#pragma once
// The run time: a worker pool for tasks and a separate pool for blocking work.
// Include where work is started or awaited on the pools; it pulls in much of
// Asio. Signatures need only core/task.hpp.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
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
#include <stop_token>
#include <type_traits>
#include <utility>

#include "core/clock.hpp"
#include "core/task.hpp"

namespace zarvo::rt {

asio::thread_pool& workers();
asio::thread_pool& blocking_pool();

namespace detail {

// While alive, a cancellation of the awaiting coroutine requests stop on src.
// The coroutine's cancellation state hands its slot to one operation at a
// time: the operation awaited meanwhile must be bound to a slot of its own (or
// none), or it takes the slot over.
class StopOnCancel {
 public:
  StopOnCancel(asio::cancellation_state state, std::shared_ptr<std::stop_source> src);
  ~StopOnCancel();
  StopOnCancel(const StopOnCancel&) = delete;
  StopOnCancel& operator=(const StopOnCancel&) = delete;

 private:
  asio::cancellation_slot slot_;
};

// A task on a strand of its own and what carries its caller's cancellation to
// it. Asio 1.81's co_spawn, handed the caller's slot, forwards a cancellation
// to the task's executor through a raw pointer into that slot: a cancellation
// that meets the task's completion runs after the caller resumed and reused or
// freed its slot. Here the caller's slot holds a share of this, and the signal
// is emitted on the task's strand and only while the task has not ended.
struct StrandLink {
  explicit StrandLink(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // on the strand
  bool ended = false;                // on the strand
};

// While alive, a cancellation of the awaiting coroutine reaches link's task.
class ForwardCancel {
 public:
  ForwardCancel(asio::cancellation_state state, std::shared_ptr<StrandLink> link);
  ~ForwardCancel();
  ForwardCancel(const ForwardCancel&) = delete;
  ForwardCancel& operator=(const ForwardCancel&) = delete;

 private:
  asio::cancellation_slot slot_;
};

// Runs task on the link's strand and marks the link ended there, whichever
// way the task leaves.
template <class T>
Task<std::optional<T>> boxed_on_link(Task<T> task, std::shared_ptr<StrandLink> link) {
  struct Mark {
    StrandLink& link;
    ~Mark() { link.ended = true; }
  } mark{*link};
  co_return co_await std::move(task);
}
inline Task<void> marked_on_link(Task<void> task, std::shared_ptr<StrandLink> link) {
  struct Mark {
    StrandLink& link;
    ~Mark() { link.ended = true; }
  } mark{*link};
  co_await std::move(task);
}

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
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) stop->request_stop();
  detail::StopOnCancel link(state, stop);
  if constexpr (std::is_void_v<R>) {
    auto job = [](F f, std::shared_ptr<std::stop_source> s) -> Task<void> {
      detail::call_blocking(f, *s);
      co_return;
    };
    auto work = job(std::move(fn), stop);
    co_await asio::co_spawn(blocking_pool(), std::move(work),
                            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  } else {
    // The value stays in one place rather than travelling through the completion.
    auto out = std::make_shared<std::optional<R>>();
    auto job = [](F f, std::shared_ptr<std::stop_source> s, std::shared_ptr<std::optional<R>> o) -> Task<void> {
      o->emplace(detail::call_blocking(f, *s));
      co_return;
    };
    auto work = job(std::move(fn), stop, out);
    co_await asio::co_spawn(blocking_pool(), std::move(work),
                            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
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
  auto link = std::make_shared<detail::StrandLink>(asio::make_strand(co_await asio::this_coro::executor));
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  detail::ForwardCancel forward(state, link);
  auto bound = asio::bind_cancellation_slot(link->signal.slot(), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    auto marked = detail::marked_on_link(std::move(task), link);
    co_await asio::co_spawn(link->strand, std::move(marked), std::move(bound));
  } else {
    // co_spawn hands its result over in a default-constructed value.
    auto box = detail::boxed_on_link(std::move(task), link);
    auto got = co_await asio::co_spawn(link->strand, std::move(box), std::move(bound));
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
