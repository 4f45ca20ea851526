#include "compat/instance_locks.hpp"

#include <deque>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/runtime.hpp"

namespace zarvo::compat {

namespace asio = rt::asio;

// A task waiting its turn. The channel carries the hand-over; `granted` says,
// under the locks' mutex, that the lock already passed to this waiter, so a
// waiter cancelled in the same instant knows it must pass the lock on.
struct InstanceLocks::Waiter {
  explicit Waiter(asio::any_io_executor ex) : wake(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  bool granted = false;
};

struct InstanceLocks::Entry {
  bool held = false;
  std::deque<std::shared_ptr<Waiter>> queue;
};

InstanceLocks::InstanceLocks() = default;
InstanceLocks::~InstanceLocks() = default;

InstanceLocks::Guard::Guard(Guard&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), id_(std::move(o.id_)) {}

InstanceLocks::Guard& InstanceLocks::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::exchange(o.owner_, nullptr);
    id_ = std::move(o.id_);
  }
  return *this;
}

void InstanceLocks::Guard::release() {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->unlock(id_);
}

rt::Task<InstanceLocks::Guard> InstanceLocks::lock(std::string instance_id) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> me;
  {
    std::lock_guard lk(m_);
    auto& entry = entries_[instance_id];
    if (!entry) entry = std::make_unique<Entry>();
    if (!entry->held) {
      entry->held = true;
      co_return Guard(this, std::move(instance_id));
    }
    me = std::make_shared<Waiter>(ex);
    entry->queue.push_back(me);
  }
  try {
    co_await me->wake.async_receive(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    bool pass_on = false;
    {
      std::lock_guard lk(m_);
      if (me->granted) {
        pass_on = true;
      } else if (auto it = entries_.find(instance_id); it != entries_.end()) {
        auto& q = it->second->queue;
        std::erase(q, me);
      }
    }
    if (pass_on) unlock(instance_id);
    // The channel reports its own cancellation code; callers test for the
    // run time's usual one.
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return Guard(this, std::move(instance_id));
}

void InstanceLocks::unlock(const std::string& instance_id) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lk(m_);
    auto it = entries_.find(instance_id);
    if (it == entries_.end()) return;
    auto& entry = *it->second;
    if (entry.queue.empty()) {
      entries_.erase(it);
      return;
    }
    next = std::move(entry.queue.front());
    entry.queue.pop_front();
    next->granted = true;  // the entry stays held: ownership passes over
  }
  // Buffered (capacity 1): the waiter finds it even if it is not receiving yet.
  next->wake.try_send(boost::system::error_code{});
}

bool InstanceLocks::held(const std::string& instance_id) const {
  std::lock_guard lk(m_);
  auto it = entries_.find(instance_id);
  return it != entries_.end() && it->second->held;
}

size_t InstanceLocks::waiting(const std::string& instance_id) const {
  std::lock_guard lk(m_);
  auto it = entries_.find(instance_id);
  return it == entries_.end() ? 0 : it->second->queue.size();
}

namespace {

// A plain function, not a coroutine lambda: its frame keeps copies of its
// arguments rather than a pointer into whichever copy of the closure ran.
rt::Task<std::shared_ptr<void>> hold(InstanceLocks* locks, std::string id) {
  auto locking = locks->lock(std::move(id));
  auto guard = co_await std::move(locking);
  co_return std::make_shared<InstanceLocks::Guard>(std::move(guard));
}

}  // namespace

std::function<rt::Task<std::shared_ptr<void>>(std::string)> InstanceLocks::port() {
  return [this](std::string id) { return hold(this, std::move(id)); };
}

}  // namespace zarvo::compat
