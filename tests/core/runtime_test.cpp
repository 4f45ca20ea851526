#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <array>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zarvo
