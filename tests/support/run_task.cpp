/*
 * Spawns a task on the worker pool and drops its outcome, which start_task carries by promise
 * instead.
 */
#include "support/run_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

namespace zarvo::test::detail {

void start_on_workers(rt::Task<void> task) { rt::asio::co_spawn(rt::workers(), std::move(task), rt::asio::detached); }

}  // namespace zarvo::test::detail
