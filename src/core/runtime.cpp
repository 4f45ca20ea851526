#include "core/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/crypto.h>

#include "core/clock.hpp"
#include "core/module_clock.hpp"
#include "core/pool_exit.hpp"

namespace zarvo::rt {

namespace {
unsigned worker_count() { return std::max(2u, std::thread::hardware_concurrency()); }

// Constant-initialised, so it is still there while the pools are destroyed.
std::atomic<void (*)()> g_before_pools_end{nullptr};

// The pools made so far, for end_pools().
std::atomic<asio::thread_pool*> g_workers{nullptr};
std::atomic<asio::thread_pool*> g_blocking{nullptr};

// A pool that, when it is destroyed at exit, first stops what still posts
// into it and ends both pools: the other pool's threads post into this one.
// The body runs before the member pool's destructor.
struct ExitOrderedPool {
  ExitOrderedPool(unsigned threads, std::atomic<asio::thread_pool*>& made) : pool(threads), made_(made) {
    made_.store(&pool);
  }
  ~ExitOrderedPool() {
    if (void (*fn)() = g_before_pools_end.load()) fn();
    end_pools();
    made_.store(nullptr);
  }
  asio::thread_pool pool;

 private:
  std::atomic<asio::thread_pool*>& made_;
};
}  // namespace

void before_pools_end(void (*fn)()) { g_before_pools_end.store(fn); }

void end_pools() {
  asio::thread_pool* pools[] = {g_workers.load(), g_blocking.load()};
  bool inside = false;
  for (asio::thread_pool* p : pools) {
    if (!p) continue;
    p->stop();
    inside = inside || p->get_executor().running_in_this_thread();
  }
  if (inside) return;
  for (asio::thread_pool* p : pools)
    if (p) p->join();
}

// OpenSSL frees a thread's own state when the thread ends, but not for threads
// still running once its exit handler has run, nor the state its first use
// makes while it loads its configuration. Initialised here, before any pool
// exists and on the thread that makes them, its handler is registered first
// and so runs last, after the pools' destructors have joined their threads
// (exit runs handlers in reverse), and no pool thread loads the configuration.
bool openssl_before_pools() { return OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1; }

asio::thread_pool& workers() {
  [[maybe_unused]] static const bool openssl = openssl_before_pools();
  static ExitOrderedPool p(worker_count(), g_workers);
  return p.pool;
}

asio::thread_pool& blocking_pool() {
  [[maybe_unused]] static const bool openssl = openssl_before_pools();
  // Blocking work waits on disks and child processes rather than the CPU, so
  // this pool is wider than the worker pool.
  static ExitOrderedPool p(std::max(8u, worker_count() * 2), g_blocking);
  return p.pool;
}

namespace detail {

namespace {

// While alive, a cancellation of the awaiting coroutine runs on_cancel. The
// coroutine's cancellation state hands its slot to one operation at a time:
// the operation awaited meanwhile must be bound to a slot of its own (or none),
// or it takes the slot over.
class OnCancel {
 public:
  template <class F>
  OnCancel(asio::cancellation_state state, F on_cancel) : slot_(state.slot()) {
    if (slot_.is_connected()) slot_.assign(std::move(on_cancel));
  }
  // Asio clears the slot itself when the awaited operation completes; this
  // covers an exit before the operation was started.
  ~OnCancel() {
    if (slot_.is_connected()) slot_.clear();
  }
  OnCancel(const OnCancel&) = delete;
  OnCancel& operator=(const OnCancel&) = delete;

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

// Runs task on the link's strand and marks the link ended there, whichever
// way the task leaves.
Task<void> marked_on_link(Task<void> task, std::shared_ptr<StrandLink> link) {
  struct Mark {
    StrandLink& link;
    ~Mark() { link.ended = true; }
  } mark{*link};
  co_await std::move(task);
}

}  // namespace

// See run_blocking for why the spawned coroutine has no cancellation slot.
Task<void> spawn_blocking(Task<void> work, std::shared_ptr<std::stop_source> stop) {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) stop->request_stop();
  OnCancel link(state, [stop = std::move(stop)](asio::cancellation_type_t) { stop->request_stop(); });
  co_await asio::co_spawn(blocking_pool(), std::move(work),
                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

Task<void> spawn_on_own_strand(Task<void> task) {
  auto link = std::make_shared<StrandLink>(asio::make_strand(co_await asio::this_coro::executor));
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // The cancellation reaches the task on its strand, and only while it runs.
  OnCancel forward(state, [link](asio::cancellation_type_t type) {
    asio::post(link->strand, [link, type] {
      if (!link->ended) link->signal.emit(type);
    });
  });
  auto bound = asio::bind_cancellation_slot(link->signal.slot(), asio::use_awaitable);
  auto marked = marked_on_link(std::move(task), link);
  co_await asio::co_spawn(link->strand, std::move(marked), std::move(bound));
}

}  // namespace detail

Task<void> for_each_blocking(size_t count, std::function<bool(size_t)> body) {
  std::function<bool(size_t, std::stop_token)> each = [body = std::move(body)](size_t i, std::stop_token) {
    return body(i);
  };
  co_await for_each_blocking(count, std::move(each));
}

Task<void> for_each_blocking(size_t count, std::function<bool(size_t, std::stop_token)> body) {
  if (count == 0) co_return;
  struct Shared {
    size_t count = 0;
    std::function<bool(size_t, std::stop_token)> body;
    std::atomic<size_t> next{0};
    std::atomic<bool> done{false};
    std::stop_source stop;
  };
  auto sh = std::make_shared<Shared>();
  sh->count = count;
  sh->body = std::move(body);
  // Each lane takes the next item until none is left. The lanes never await:
  // the stop source, not Asio's cancellation, is what ends them early.
  auto lane = [](std::shared_ptr<Shared> s) -> Task<void> {
    const std::stop_token token = s->stop.get_token();
    while (!s->done.load() && !token.stop_requested()) {
      const size_t i = s->next.fetch_add(1);
      if (i >= s->count) co_return;
      if (!s->body(i, token)) s->done.store(true);
    }
    co_return;
  };
  const size_t lanes = std::min<size_t>(std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8), count);
  std::function<Task<void>(size_t)> each = [sh, lane](size_t) { return lane(sh); };
  auto shared_stop = std::shared_ptr<std::stop_source>(sh, &sh->stop);
  auto ex = co_await asio::this_coro::executor;
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) sh->stop.request_stop();
  {
    detail::OnCancel link(state, [shared_stop](asio::cancellation_type_t) { shared_stop->request_stop(); });
    auto all = all_lanes(blocking_pool().get_executor(), lanes, std::move(each));
    co_await asio::co_spawn(ex, std::move(all),
                            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  }
  if (sh->stop.stop_requested())
    throw boost::system::system_error(asio::error::operation_aborted, "for_each_blocking");
}

namespace {

// A ranged parallel group: awaited only through on_own_strand (see there).
Task<std::vector<std::exception_ptr>> launch_lanes(asio::any_io_executor ex, size_t count,
                                                   std::function<Task<void>(size_t)> lane) {
  using Op = decltype(asio::co_spawn(ex, lane(0), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(count);
  for (size_t i = 0; i < count; ++i) ops.push_back(asio::co_spawn(ex, lane(i), asio::deferred));
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  co_return std::move(errors);
}

}  // namespace

Task<void> all_lanes(asio::any_io_executor ex, size_t count, std::function<Task<void>(size_t)> lane) {
  if (count == 0) co_return;
  auto launch = launch_lanes(std::move(ex), count, std::move(lane));
  auto errors = co_await on_own_strand(std::move(launch));
  for (auto& ep : errors)
    if (ep) std::rethrow_exception(ep);
}

Task<void> sleep_for(Clock& c, std::chrono::nanoseconds d) {
  if (c.instant()) {
    c.sleep(d);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

void shutdown() {
  workers().join();
  blocking_pool().join();
}

}  // namespace zarvo::rt
