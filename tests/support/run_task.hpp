#pragma once
// Runs a task on the worker pool and waits for its value, for tests that call
// a module's coroutines directly. The spawning onto the pool is compiled once,
// in run_task.cpp, rather than in every test unit and for every value type.
#include <exception>
#include <future>
#include <memory>
#include <type_traits>

#include "core/runtime.hpp"

namespace zarvo::test {

namespace detail {
// Starts task on the worker pool without waiting for it.
void start_on_workers(rt::Task<void> task);
}  // namespace detail

// The task's value (or exception) once it has run on the worker pool; it starts
// at once, whether or not anybody waits.
template <class T>
std::future<T> start_task(rt::Task<T> task) {
  // Shared with the task: the waiting caller may return while set_value is
  // still running on the worker.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  detail::start_on_workers([](rt::Task<T> t, std::shared_ptr<std::promise<T>> p) -> rt::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        p->set_value();
      } else {
        p->set_value(co_await std::move(t));
      }
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  }(std::move(task), promise));
  return future;
}

template <class T>
T run_task(rt::Task<T> task) {
  return start_task(std::move(task)).get();
}

}  // namespace zarvo::test
