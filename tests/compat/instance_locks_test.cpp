#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "compat/instance_locks.hpp"
#include "core/runtime.hpp"
#include "core/task_scope.hpp"
#include "support/run_task.hpp"
#include "support/wait_until.hpp"

namespace zarvo {
namespace {

using namespace std::chrono_literals;
using compat::InstanceLocks;

// What the waiters saw, in the order they saw it.
struct Record {
  std::mutex m;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lk(m);
    events.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard lk(m);
    return events;
  }
};

// Waits for the lock, notes that it got it (or why not) and lets it go again.
rt::Task<void> waiter(InstanceLocks& locks, std::string id, std::string name, Record& rec) {
  try {
    auto guard = co_await locks.lock(id);
    rec.add(name + " got " + id);
  } catch (const boost::system::system_error& e) {
    rec.add(name + (e.code() == rt::asio::error::operation_aborted ? " cancelled" : " failed"));
  }
}

TEST(InstanceLocks, ACancelledWaiterLeavesTheQueueAndTheOthersGetTheLockInTurn) {
  InstanceLocks locks;
  Record rec;
  rt::TaskScope first("first"), second("second"), third("third");

  auto held = test::run_task(locks.lock("inst"));
  ASSERT_TRUE(held.holds());

  ASSERT_TRUE(first.spawn(waiter(locks, "inst", "first", rec)));
  ASSERT_TRUE(test::wait_until([&] { return locks.waiting("inst") == 1; }));
  ASSERT_TRUE(second.spawn(waiter(locks, "inst", "second", rec)));
  ASSERT_TRUE(test::wait_until([&] { return locks.waiting("inst") == 2; }));
  ASSERT_TRUE(third.spawn(waiter(locks, "inst", "third", rec)));
  ASSERT_TRUE(test::wait_until([&] { return locks.waiting("inst") == 3; }));

  // Another instance never waits for this one.
  {
    auto other = test::run_task(locks.lock("other"));
    EXPECT_TRUE(other.holds());
  }
  EXPECT_FALSE(locks.held("other"));

  // Cancelling the middle waiter ends its wait; the lock stays where it was.
  ASSERT_TRUE(second.stop(10s));
  EXPECT_EQ(rec.get(), std::vector<std::string>{"second cancelled"});
  EXPECT_EQ(locks.waiting("inst"), 2u);
  EXPECT_TRUE(locks.held("inst"));

  held.release();
  EXPECT_FALSE(held.holds());
  ASSERT_TRUE(test::wait_until([&] { return rec.get().size() == 3; }));
  ASSERT_TRUE(first.stop(10s));
  ASSERT_TRUE(third.stop(10s));
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"second cancelled", "first got inst", "third got inst"}));
  EXPECT_FALSE(locks.held("inst"));
  EXPECT_EQ(locks.waiting("inst"), 0u);
}

// Many tasks on the pool's threads taking one lock: none ever sees another
// inside, and cancelled ones never strand the rest.
TEST(InstanceLocks, ManyTasksAndCancellationsNeverOverlapNorStrandTheLock) {
  InstanceLocks locks;
  std::atomic<int> inside{0}, overlaps{0}, done{0};
  constexpr int kTasks = 40;
  rt::TaskScope kept("kept"), dropped("dropped");
  auto task = [](InstanceLocks& l, std::atomic<int>& in, std::atomic<int>& over,
                 std::atomic<int>& fin) -> rt::Task<void> {
    try {
      auto guard = co_await l.lock("inst");
      if (in.fetch_add(1) != 0) over.fetch_add(1);
      struct Leave {
        std::atomic<int>& in;
        ~Leave() { in.fetch_sub(1); }
      } leave{in};
      // Holding across a suspension lets the others pile up and be cancelled.
      co_await rt::asio::post(co_await rt::asio::this_coro::executor, rt::asio::use_awaitable);
    } catch (const boost::system::system_error&) {
    }
    fin.fetch_add(1);
  };
  for (int i = 0; i < kTasks; ++i)
    ASSERT_TRUE((i % 2 ? dropped : kept).spawn(task(locks, inside, overlaps, done)));
  ASSERT_TRUE(dropped.stop(10s));
  ASSERT_TRUE(test::wait_until([&] { return done.load() == kTasks; }));
  ASSERT_TRUE(kept.stop(10s));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_FALSE(locks.held("inst"));
  EXPECT_EQ(locks.waiting("inst"), 0u);
}

}  // namespace
}  // namespace zarvo
