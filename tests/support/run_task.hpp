#pragma once
// Runs a task on the worker pool and waits for its value, for tests that call
// a module's coroutines directly.
#include <exception>
#include <future>
#include <memory>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/runtime.hpp"

namespace zarvo::test {

template <class T>
T run_task(rt::Task<T> task) {
  // Shared with the task: the waiting caller may return while set_value is
  // still running on the worker.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  rt::asio::co_spawn(
      rt::workers(),
      [](rt::Task<T> t, std::shared_ptr<std::promise<T>> p) -> rt::Task<void> {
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
      }(std::move(task), promise),
      rt::asio::detached);
  return future.get();
}

}  // namespace zarvo::test
