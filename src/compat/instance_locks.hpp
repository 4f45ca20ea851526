#pragma once
// One async lock per instance, for the work that rewrites an instance's mods
// folder (the compatibility fixer, crash repairs and their undo): two such
// runs on one instance at once would each read a folder the other is changing.
//
// The App owns one InstanceLocks and hands the same object by reference to
// every module that changes an instance's mods; there is no process-wide
// registry, so tests build their own. The object must outlive every guard and
// every waiting lock() (the modules that use it stop before it is destroyed).
//
//   auto guard = co_await locks.lock(instance_id);   // waits its turn
//   ... read and change the instance's files ...
//   // the guard's destructor lets the next waiter in
//
// - lock(id) suspends the task, never a thread, while another task holds the
//   same id; different ids never wait for each other. Waiters are let in in the
//   order they asked.
// - The wait is cancellable: when the awaiting coroutine is cancelled (its
//   job is cancelled, or the TaskScope it runs in stops), lock() throws
//   boost::system::system_error with operation_aborted and nothing is held.
//   A lock granted in the same instant is passed straight on to the next
//   waiter, so a cancelled waiter never blocks the others.
// - Not re-entrant: a task that locks an id it already holds waits for itself.
// - Guard is move-only; release() frees the lock early, the destructor frees
//   it otherwise. Any thread may release.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/task.hpp"

namespace zarvo::compat {

class InstanceLocks {
 public:
  InstanceLocks();
  ~InstanceLocks();
  InstanceLocks(const InstanceLocks&) = delete;
  InstanceLocks& operator=(const InstanceLocks&) = delete;

  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept;
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { release(); }
    // Whether this guard still holds its instance's lock.
    bool holds() const { return owner_ != nullptr; }
    const std::string& instance_id() const { return id_; }
    void release();

   private:
    friend class InstanceLocks;
    Guard(InstanceLocks* owner, std::string id) : owner_(owner), id_(std::move(id)) {}
    InstanceLocks* owner_ = nullptr;
    std::string id_;
  };

  // Waits until no other guard holds `instance_id`, then holds it.
  rt::Task<Guard> lock(std::string instance_id);

  // The same wait for a module that knows nothing of this class (the crash
  // repair, the optimiser): the answer holds the lock until it goes. This
  // object must outlive the function.
  std::function<rt::Task<std::shared_ptr<void>>(std::string instance_id)> port();

  // Whether some guard holds `instance_id` now (for tests and log lines).
  bool held(const std::string& instance_id) const;
  // Tasks waiting for `instance_id` now.
  size_t waiting(const std::string& instance_id) const;

  struct Waiter;

 private:
  struct Entry;
  void unlock(const std::string& instance_id);

  mutable std::mutex m_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
};

}  // namespace zarvo::compat
