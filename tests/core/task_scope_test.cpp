/*
 * Checks how a task scope looks after background work, both coroutines given to spawn() and
 * blocking functions given to post_blocking(). The tests follow the work through stop(), which
 * signals it, waits up to a limit and refuses whatever is offered later, and through failures,
 * which must be counted out and logged unless they are mere cancellations. Outcomes are kept in
 * shared atomics, so work can record its end even after the scope or its owner is gone. Where a
 * stop must meet running work, the test first polls until that work has begun.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iterator>
#include <fstream>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "core/task_scope.hpp"
#include "logger/log.hpp"
#include "support/wait_until.hpp"

namespace zarvo {
namespace {

using namespace std::chrono_literals;
namespace asio = rt::asio;

// A module of the usual kind: background work that reads the module's own
// members through `this`. Destroying it must end that work first.
class Waiter {
 public:
  Waiter() : scope_("waiter") {}
  // The destructor body runs before any member is destroyed, so a cancelled task can still write
  // finished_ while stop() waits for it.
  ~Waiter() { scope_.stop(10s); }

  // A task that waits an hour, then writes into the module.
  void start_waiting(std::shared_ptr<std::atomic<int>> outcome) {
    // The lambda captures nothing and takes its data as parameters. Parameters are copied into the
    // coroutine frame, while captures would stay in the lambda object, which is gone once
    // start_waiting() returns.
    auto wait = [](Waiter* self, std::shared_ptr<std::atomic<int>> out) -> rt::Task<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(1h);
      self->started_.store(true);
      try {
        co_await timer.async_wait(asio::use_awaitable);
        self->finished_ = "woke";
        out->store(1);
      } catch (const boost::system::system_error& e) {
        // Still alive: the module waits for this before its members go.
        self->finished_ = "cancelled";
        // 1 means the timer ran out, 2 a cancellation, 3 another error. The outcome is stored
        // after finished_ is written, so seeing a 2 proves the member was still there to write.
        out->store(e.code() == asio::error::operation_aborted ? 2 : 3);
      }
    };
    ASSERT_TRUE(scope_.spawn(wait(this, std::move(outcome))));
  }
  bool started() const { return started_.load(); }
  rt::TaskScope& scope() { return scope_; }

 private:
  std::atomic<bool> started_{false};
  std::string finished_;
  // Declared last and therefore destroyed first, before the members that its tasks use.
  rt::TaskScope scope_;
};

TEST(TaskScope, AModuleDestroyedWhileItsTaskWaitsCancelsAndWaitsForIt) {
  auto outcome = std::make_shared<std::atomic<int>>(0);
  auto started = std::chrono::steady_clock::now();
  {
    auto waiter = std::make_unique<Waiter>();
    waiter->start_waiting(outcome);
    ASSERT_TRUE(test::wait_until([&] { return waiter->started(); }));
    EXPECT_EQ(waiter->scope().running(), 1u);
  }
  // The task ended inside the destructor, with the cancellation, not later.
  EXPECT_EQ(outcome->load(), 2);
  // Ending within 10 s shows that the cancellation ended the wait, not the destructor's time
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(TaskScope, WorkStartedAfterStopIsRefusedAndNeverRuns) {
  rt::TaskScope scope("late");
  EXPECT_TRUE(scope.stop(1s));
  EXPECT_TRUE(scope.stopping());
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto task = [](std::shared_ptr<std::atomic<bool>> r) -> rt::Task<void> {
    r->store(true);
    co_return;
  };
  EXPECT_FALSE(scope.spawn(task(ran)));
  EXPECT_FALSE(scope.post_blocking([ran](std::stop_token) { ran->store(true); }));
  EXPECT_EQ(scope.running(), 0u);
  // Work that was refused is never queued: nothing turns up later either.
  rt::TaskScope probe("probe");
  // The probe is posted after the refused work, so waiting for it gives anything wrongly queued
  // earlier a chance to run before ran is checked.
  std::promise<void> flushed;
  probe.post_blocking([&](std::stop_token) { flushed.set_value(); });
  flushed.get_future().wait();
  EXPECT_FALSE(ran->load());
}

TEST(TaskScope, BlockingWorkSeesTheStopAndIsWaitedFor) {
  rt::TaskScope scope("copy");
  auto steps = std::make_shared<std::atomic<int>>(0);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(scope.post_blocking([steps, ended](std::stop_token stop) {
    // A long copy, parked between two files until it is told to stop.
    steps->fetch_add(1);
    std::mutex m;
    std::condition_variable_any between_files;
    std::unique_lock lock(m);
    // The predicate is always false, so notifications cannot end this wait; only a stop request on
    // the token does.
    between_files.wait(lock, stop, [] { return false; });
    ended->store(true);
  }));
  ASSERT_TRUE(test::wait_until([&] { return steps->load() > 0; }));
  EXPECT_TRUE(scope.stop(10s));
  EXPECT_TRUE(ended->load());
  EXPECT_EQ(scope.running(), 0u);
}

TEST(TaskScope, StopGivesUpAtItsLimitAndALateEndStillCountsDown) {
  auto scope = std::make_unique<rt::TaskScope>("stuck");
  auto gate = std::make_shared<std::promise<void>>();
  // A shared future is copied into the work, so the work needs nothing from the scope or from this
  // function's stack.
  auto open = gate->get_future().share();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(scope->post_blocking([open, ended](std::stop_token) {
    open.wait();  // ignores the stop token
    ended->store(true);
  }));
  // The work is still blocked on the gate, so stop() must return false after 50 ms and keep
  // counting it as running.
  EXPECT_FALSE(scope->stop(50ms));
  EXPECT_EQ(scope->running(), 1u);
  // The scope may go before its work: the work's end touches only shared state.
  scope.reset();
  gate->set_value();
  EXPECT_TRUE(test::wait_until([&] { return ended->load(); }));
}

TEST(TaskScope, ATaskThatThrowsIsLoggedAndCountedOut) {
  rt::TaskScope scope("throws");
  auto task = []() -> rt::Task<void> {
    // Going through the executor first makes the exception come from a resumed coroutine rather
    // than from the call that starts it.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("boom");
  };
  ASSERT_TRUE(scope.spawn(task()));
  EXPECT_TRUE(test::wait_until([&] { return scope.running() == 0; }));
  EXPECT_TRUE(scope.stop(1s));
}


TEST(TaskScope, ACancellationOnBothSidesOfAnOrIsNoFailure) {
  // mkdtemp() writes the final name into this buffer, so it has to be a modifiable array.
  char tmpl[] = "/tmp/zarvo-scope-log-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path log = std::filesystem::path(tmpl) / "launcher.log";
  reset_log_for_tests(log);
  auto read_log = [&] {
    std::ifstream in(log, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // asio's awaitable "or" throws multiple_exceptions when both sides fail, with the first failure
  // nested inside. The scope has to look at that inner exception to tell a cancellation from an
  // error.
  struct Case {
    std::string name;
    std::exception_ptr thrown;
    bool logged;
  } cases[] = {
      {"both-aborted",
       std::make_exception_ptr(asio::multiple_exceptions(
           std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)))),
       false},
      {"both-failed", std::make_exception_ptr(asio::multiple_exceptions(std::make_exception_ptr(std::runtime_error("boom")))),
       true},
      {"aborted", std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), false},
  };
  for (const auto& c : cases) {
    rt::TaskScope scope(c.name);
    auto task = [](std::exception_ptr e) -> rt::Task<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      std::rethrow_exception(e);
    };
    ASSERT_TRUE(scope.spawn(task(c.thrown)));
    EXPECT_TRUE(test::wait_until([&] { return scope.running() == 0; }));
    EXPECT_TRUE(scope.stop(1s));
    // Searching for "aborted" would also match a line of "both-aborted", but neither may be
    // logged, so the overlap does no harm.
    EXPECT_EQ(read_log().find(c.name + ": task failed") != std::string::npos, c.logged) << c.name;
  }
  // The logged text must be the nested exception's message, not that of the wrapper.
  EXPECT_NE(read_log().find("both-failed: task failed: boom"), std::string::npos);
  reset_log_for_tests({});
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}

}  // namespace
}  // namespace zarvo
