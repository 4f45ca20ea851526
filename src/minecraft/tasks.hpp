#pragma once
// Small helpers for tasks of the game-file services.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"

namespace zarvo {

// A mutex for coroutines: waiting for it suspends the task instead of blocking
// a worker thread. Safe to use from any thread of the run time.
class AsyncMutex {
 public:
  AsyncMutex() : slot_(rt::workers().get_executor(), 1) {}

  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };

  // Holding the one slot of the channel is holding the lock.
  rt::Task<Guard> lock() {
    co_await slot_.async_send(boost::system::error_code{}, rt::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  void unlock() {
    slot_.try_receive([](boost::system::error_code) {});
  }
  rt::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

namespace minecraft {

// One AsyncMutex per name, made on first use and kept.
class InstallLocks {
 public:
  AsyncMutex& of(const std::string& name) {
    std::lock_guard lock(m_);
    auto& slot = locks_[name];
    if (!slot) slot = std::make_unique<AsyncMutex>();
    return *slot;
  }

 private:
  std::mutex m_;
  std::map<std::string, std::unique_ptr<AsyncMutex>> locks_;
};

}  // namespace minecraft

}  // namespace zarvo
