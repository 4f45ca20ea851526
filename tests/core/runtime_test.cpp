#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <array>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "support/run_task.hpp"
#include "support/wait_until.hpp"

namespace zarvo {
namespace {

using namespace std::chrono_literals;
namespace asio = rt::asio;

// Lanes that end on other threads at once: the case in which a group awaited
// from the plain pool used to resume its caller while still being launched.
// AddressSanitizer and ThreadSanitizer see that as a use after free.
TEST(AllLanes, LanesEndingAtOnceOnOtherThreadsAreAllWaitedFor) {
  for (int round = 0; round < 300; ++round) {
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto body = [](std::shared_ptr<std::atomic<int>> r) -> rt::Task<void> {
      co_await asio::post(rt::blocking_pool(), asio::use_awaitable);
      r->fetch_add(1);
    };
    auto task = [](std::shared_ptr<std::atomic<int>> r, decltype(body) b) -> rt::Task<int> {
      std::function<rt::Task<void>(size_t)> each = [r, b](size_t) { return b(r); };
      co_await rt::all_lanes(rt::workers().get_executor(), 8, std::move(each));
      co_return r->load();
    };
    ASSERT_EQ(test::run_task(task(ran, body)), 8) << "round " << round;
  }
}

TEST(AllLanes, EveryLaneGetsItsIndexAndNoneIsLeftOut) {
  auto seen = std::make_shared<std::array<std::atomic<int>, 5>>();
  auto task = [](std::shared_ptr<std::array<std::atomic<int>, 5>> s) -> rt::Task<void> {
    std::function<rt::Task<void>(size_t)> each = [s](size_t i) -> rt::Task<void> {
      return [](std::shared_ptr<std::array<std::atomic<int>, 5>> s, size_t i) -> rt::Task<void> {
        (*s)[i].fetch_add(1);
        co_return;
      }(s, i);
    };
    co_await rt::all_lanes(rt::workers().get_executor(), s->size(), std::move(each));
  };
  test::run_task(task(seen));
  for (auto& n : *seen) EXPECT_EQ(n.load(), 1);
  // No lanes: nothing runs and nothing waits.
  test::run_task([]() -> rt::Task<void> {
    std::function<rt::Task<void>(size_t)> each = [](size_t) -> rt::Task<void> {
      ADD_FAILURE() << "a lane ran";
      co_return;
    };
    co_await rt::all_lanes(rt::workers().get_executor(), 0, std::move(each));
  }());
}

TEST(AllLanes, ALaneThatThrowsIsRethrownAfterTheOthersEnded) {
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto lane = [](size_t i, std::shared_ptr<std::atomic<int>> f) -> rt::Task<void> {
    co_await asio::post(rt::blocking_pool(), asio::use_awaitable);
    if (i == 1) throw std::runtime_error("lane 1 broke");
    f->fetch_add(1);
  };
  auto task = [](decltype(lane) l, std::shared_ptr<std::atomic<int>> f) -> rt::Task<void> {
    std::function<rt::Task<void>(size_t)> each = [l, f](size_t i) { return l(i, f); };
    co_await rt::all_lanes(rt::workers().get_executor(), 4, std::move(each));
  };
  try {
    test::run_task(task(lane, finished));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "lane 1 broke");
  }
  EXPECT_EQ(finished->load(), 3);
}

// A cancelled caller must not leave lanes running behind it.
TEST(AllLanes, CancellingTheCallerCancelsEveryLane) {
  struct Seen {
    std::atomic<int> waiting{0};
    std::atomic<int> stopped{0};
  };
  auto seen = std::make_shared<Seen>();
  auto lane = [](std::shared_ptr<Seen> s) -> rt::Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(10min);
    s->waiting.fetch_add(1);
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      s->stopped.fetch_add(1);
      throw;
    }
  };
  auto caller = [](decltype(lane) l, std::shared_ptr<Seen> s) -> rt::Task<void> {
    std::function<rt::Task<void>(size_t)> each = [l, s](size_t) { return l(s); };
    co_await rt::all_lanes(rt::workers().get_executor(), 3, std::move(each));
  };
  asio::cancellation_signal cancel;
  std::promise<std::exception_ptr> ended;
  auto strand = asio::make_strand(rt::workers());
  asio::co_spawn(strand, caller(lane, seen),
                 asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr e) { ended.set_value(e); }));
  ASSERT_TRUE(test::wait_until([&] { return seen->waiting.load() == 3; }));
  // The signal belongs to the caller's strand.
  asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  auto done = ended.get_future();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the lanes kept the caller waiting";
  EXPECT_TRUE(done.get()) << "a cancelled wait ended as if the lanes had finished";
  EXPECT_EQ(seen->stopped.load(), 3);
}


// Blocks until stop is requested on token or a minute passes; whether stop came.
bool wait_for_stop(const std::stop_token& token) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return cv.wait_for(lock, token, std::chrono::minutes(1), [] { return false; }) || token.stop_requested();
}

// Spawns task on a strand of its own with a cancellation signal; cancel()
// emits it there, ended tells how the task finished.
template <class T>
struct Cancellable {
  explicit Cancellable(rt::Task<T> task) : strand(asio::make_strand(rt::workers())) {
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(signal.slot(), [this](std::exception_ptr e, T v) {
                     value = v;
                     error = e;
                     done.set_value();
                   }));
  }
  void cancel() { asio::post(strand, [this] { signal.emit(asio::cancellation_type::terminal); }); }
  bool ended(std::chrono::seconds limit = 30s) { return future.wait_for(limit) == std::future_status::ready; }

  asio::strand<asio::thread_pool::executor_type> strand;
  asio::cancellation_signal signal;
  std::promise<void> done;
  std::future<void> future = done.get_future();
  T value{};
  std::exception_ptr error;
};

// A caller cancelled at the moment its task on another strand completes. The
// cancellation reaches the task's strand after the task ended and the caller
// resumed, ended and freed its signal: nothing may still point into it.
// AddressSanitizer sees a use after free, ThreadSanitizer a race with the free.
TEST(OnOwnStrand, CancelMeetingTheTaskCompletionTouchesNothingFreed) {
  constexpr int kRounds = 3000;
  struct Round {
    Round() : strand(asio::make_strand(rt::workers())) {}
    asio::strand<asio::thread_pool::executor_type> strand;
    asio::cancellation_signal signal;  // the caller's, on its strand
    std::shared_ptr<std::promise<std::exception_ptr>> ended = std::make_shared<std::promise<std::exception_ptr>>();
    void cancel() { signal.emit(asio::cancellation_type::terminal); }
  };
  // The task asks its caller's strand to cancel, then ends at once: the
  // cancellation and the completion meet on two strands.
  auto task = [](Round* r, int round) -> rt::Task<int> {
    if (round % 2) co_await asio::post(rt::workers(), asio::use_awaitable);
    asio::post(r->strand, [r] { r->cancel(); });
    co_return round;
  };
  auto void_task = [](Round* r) -> rt::Task<void> {
    asio::post(r->strand, [r] { r->cancel(); });
    co_return;
  };
  auto caller = [](decltype(task) t, decltype(void_task) v, Round* r, int round) -> rt::Task<void> {
    if (round % 3 == 0)
      co_await rt::on_own_strand(v(r));
    else
      EXPECT_EQ(co_await rt::on_own_strand(t(r, round)), round);
  };
  int cancelled = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto r = std::make_unique<Round>();
    auto done = r->ended->get_future();
    asio::co_spawn(r->strand, caller(task, void_task, r.get(), i),
                   asio::bind_cancellation_slot(r->signal.slot(),
                                                [p = r->ended](std::exception_ptr e) { p->set_value(e); }));
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "round " << i;
    if (auto e = done.get()) {
      try {
        std::rethrow_exception(e);
      } catch (const boost::system::system_error& err) {
        EXPECT_EQ(err.code(), asio::error::operation_aborted) << "round " << i;
        ++cancelled;
      }
    }
    // Whatever the caller's strand still held has run before its signal goes.
    auto drained = std::make_shared<std::promise<void>>();
    auto drained_done = drained->get_future();
    asio::post(r->strand, [drained] { drained->set_value(); });
    drained_done.wait();
  }
  RecordProperty("cancelled", cancelled);
}

// A cancelled caller whose task on another strand still runs: the task sees
// the cancellation and the caller ends with it.
TEST(OnOwnStrand, CancellingTheCallerReachesTheTask) {
  struct Seen {
    std::atomic<bool> waiting{false}, stopped{false};
  };
  auto seen = std::make_shared<Seen>();
  auto task = [](std::shared_ptr<Seen> s) -> rt::Task<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(10min);
    s->waiting = true;
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      s->stopped = true;
      throw;
    }
    co_return 1;
  };
  auto caller = [](decltype(task) t, std::shared_ptr<Seen> s) -> rt::Task<int> {
    co_return co_await rt::on_own_strand(t(s));
  };
  auto run = std::make_unique<Cancellable<int>>(caller(task, seen));
  ASSERT_TRUE(test::wait_until([&] { return seen->waiting.load(); }));
  run->cancel();
  ASSERT_TRUE(run->ended());
  EXPECT_TRUE(seen->stopped.load());
  EXPECT_TRUE(run->error);
}

// A cancelled caller asks its blocking body to stop, and resumes only once
// the body has returned: no body runs on behind its caller.
TEST(RunBlocking, CancellingTheCallerStopsTheBodyAndWaitsForIt) {
  struct Seen {
    std::atomic<bool> started{false}, saw_stop{false}, returned{false}, caller_saw_return{false};
    std::promise<void> release;
  };
  auto seen = std::make_shared<Seen>();
  auto caller = [](std::shared_ptr<Seen> s) -> rt::Task<int> {
    auto body = [s](std::stop_token token) {
      s->started = true;
      s->saw_stop = wait_for_stop(token);
      s->release.get_future().wait();
      s->returned = true;
      return 7;
    };
    int got = co_await rt::run_blocking(std::move(body));
    s->caller_saw_return = s->returned.load();
    co_return got;
  };
  auto run = std::make_unique<Cancellable<int>>(caller(seen));
  ASSERT_TRUE(test::wait_until([&] { return seen->started.load(); }));
  run->cancel();
  ASSERT_TRUE(test::wait_until([&] { return seen->saw_stop.load(); })) << "the body never saw the stop";
  EXPECT_FALSE(run->ended(0s)) << "the caller resumed while its body still ran";
  seen->release.set_value();
  ASSERT_TRUE(run->ended());
  EXPECT_TRUE(seen->caller_saw_return.load());
  EXPECT_FALSE(run->error);  // the value came back; the cancellation shows at the next await
  EXPECT_EQ(run->value, 7);
}

// Bodies that take no token still run, and an uncancelled token never stops.
TEST(RunBlocking, BodiesWithAndWithoutATokenRunToTheirValue) {
  auto task = []() -> rt::Task<int> {
    int a = co_await rt::run_blocking([] { return 1; });
    auto b_body = [](std::stop_token t) { return t.stop_requested() ? 100 : 2; };
    int b = co_await rt::run_blocking(std::move(b_body));
    bool ran = false;
    auto c_body = [&ran](std::stop_token t) { ran = !t.stop_requested(); };
    co_await rt::run_blocking(std::move(c_body));
    co_return a + b + (ran ? 4 : 0);
  };
  EXPECT_EQ(test::run_task(task()), 7);
}

// A cancelled caller stops the lanes before their next item, waits for the
// items still running (which see the stop on their token) and is told the
// run is not whole.
TEST(ForEachBlocking, CancellingStopsTheLanesWaitsForThemAndThrows) {
  constexpr size_t kItems = 10'000;
  struct Seen {
    std::atomic<size_t> taken{0}, running{0}, saw_stop{0};
    std::atomic<bool> running_at_end{false};
  };
  auto seen = std::make_shared<Seen>();
  auto caller = [](std::shared_ptr<Seen> s) -> rt::Task<int> {
    std::function<bool(size_t, std::stop_token)> body = [s](size_t, std::stop_token token) {
      s->taken.fetch_add(1);
      s->running.fetch_add(1);
      if (wait_for_stop(token)) s->saw_stop.fetch_add(1);
      s->running.fetch_sub(1);
      return true;
    };
    try {
      co_await rt::for_each_blocking(kItems, std::move(body));
    } catch (...) {
      s->running_at_end = s->running.load() != 0;
      throw;
    }
    co_return 0;
  };
  auto run = std::make_unique<Cancellable<int>>(caller(seen));
  ASSERT_TRUE(test::wait_until([&] { return seen->taken.load() >= 1; }));
  run->cancel();
  ASSERT_TRUE(run->ended());
  ASSERT_TRUE(run->error) << "a stopped run ended as if whole";
  try {
    std::rethrow_exception(run->error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_FALSE(seen->running_at_end.load()) << "the caller resumed while items still ran";
  EXPECT_LT(seen->taken.load(), kItems);
  EXPECT_EQ(seen->saw_stop.load(), seen->taken.load());
}

// Without a cancellation every item runs once, in both forms.
TEST(ForEachBlocking, EveryItemRunsOnceAndFalseStopsTheRest) {
  auto task = []() -> rt::Task<size_t> {
    auto hits = std::make_shared<std::vector<std::atomic<int>>>(500);
    std::function<bool(size_t)> plain = [hits](size_t i) {
      (*hits)[i].fetch_add(1);
      return true;
    };
    co_await rt::for_each_blocking(hits->size(), std::move(plain));
    size_t once = 0;
    for (auto& h : *hits) once += h.load() == 1 ? 1 : 0;
    // An item that answers false: lanes take nothing more after it.
    auto taken = std::make_shared<std::atomic<size_t>>(0);
    std::function<bool(size_t, std::stop_token)> stopping = [taken](size_t, std::stop_token) {
      taken->fetch_add(1);
      return false;
    };
    co_await rt::for_each_blocking(1000, std::move(stopping));
    co_return once * 10'000 + (taken->load() <= 8 ? 1 : 0);
  };
  EXPECT_EQ(test::run_task(task()), 500u * 10'000 + 1);
}

// A value without a default, as Result<T> is, and a value that can only move.
struct NoDefault {
  explicit NoDefault(int v) : v(v) {}
  int v;
};

// What both ways of running work elsewhere hand back to their caller: values
// without a default or that only move, void, and an exception of the work,
// rethrown to the caller as it was thrown.
TEST(RunElsewhere, ValuesVoidAndExceptionsReachTheCaller) {
  struct Case {
    const char* name;
    rt::Task<int> (*run)();
    int want;               // when nothing is thrown
    const char* throws;     // the message of the exception expected, or null
  };
  static constexpr auto thrower = [](const char* what) { throw std::runtime_error(what); };
  const Case cases[] = {
      {"blocking, no default", []() -> rt::Task<int> {
         auto r = co_await rt::run_blocking([] { return NoDefault(5); });
         co_return r.v;
       }, 5, nullptr},
      {"blocking, Result", []() -> rt::Task<int> {
         Result<std::string> r = co_await rt::run_blocking([]() -> Result<std::string> { return std::string("abc"); });
         co_return r.ok() ? static_cast<int>(r->size()) : -1;
       }, 3, nullptr},
      {"blocking, move only", []() -> rt::Task<int> {
         auto p = co_await rt::run_blocking([](std::stop_token) { return std::make_unique<int>(6); });
         co_return *p;
       }, 6, nullptr},
      {"blocking, void", []() -> rt::Task<int> {
         auto ran = std::make_shared<std::atomic<int>>(0);
         co_await rt::run_blocking([ran] { ran->store(8); });
         co_return ran->load();
       }, 8, nullptr},
      {"blocking, throws", []() -> rt::Task<int> {
         co_return co_await rt::run_blocking([]() -> int { thrower("blocking value"); return 0; });
       }, 0, "blocking value"},
      {"blocking, void throws", []() -> rt::Task<int> {
         co_await rt::run_blocking([](std::stop_token) { thrower("blocking void"); });
         co_return 0;
       }, 0, "blocking void"},
      {"strand, no default", []() -> rt::Task<int> {
         auto t = []() -> rt::Task<NoDefault> { co_return NoDefault(9); };
         auto r = co_await rt::on_own_strand(t());
         co_return r.v;
       }, 9, nullptr},
      {"strand, Result", []() -> rt::Task<int> {
         auto t = []() -> rt::Task<Result<int>> { co_return Error("none here"); };
         Result<int> r = co_await rt::on_own_strand(t());
         co_return r.ok() ? -1 : static_cast<int>(r.error().message().size());
       }, 9, nullptr},
      {"strand, move only", []() -> rt::Task<int> {
         auto t = []() -> rt::Task<std::unique_ptr<int>> { co_return std::make_unique<int>(10); };
         auto p = co_await rt::on_own_strand(t());
         co_return *p;
       }, 10, nullptr},
      {"strand, void", []() -> rt::Task<int> {
         auto ran = std::make_shared<std::atomic<int>>(0);
         auto t = [](std::shared_ptr<std::atomic<int>> r) -> rt::Task<void> {
           co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
           r->store(11);
         };
         co_await rt::on_own_strand(t(ran));
         co_return ran->load();
       }, 11, nullptr},
      {"strand, throws", []() -> rt::Task<int> {
         auto t = []() -> rt::Task<NoDefault> {
           co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
           thrower("strand value");
           co_return NoDefault(0);
         };
         co_return (co_await rt::on_own_strand(t())).v;
       }, 0, "strand value"},
      {"strand, void throws", []() -> rt::Task<int> {
         auto t = []() -> rt::Task<void> {
           thrower("strand void");
           co_return;
         };
         co_await rt::on_own_strand(t());
         co_return 0;
       }, 0, "strand void"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.throws) {
      EXPECT_EQ(test::run_task(c.run()), c.want);
      continue;
    }
    try {
      (void)test::run_task(c.run());
      ADD_FAILURE() << "nothing was thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.throws);
    }
  }
}

}  // namespace
}  // namespace zarvo
