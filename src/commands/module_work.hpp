#pragma once
// What a module's command bodies share: blocking work run as work of the
// module's task scope, and the answer of a body that yields JSON text.
#include <optional>
#include <stop_token>
#include <string>

#include "commands/invocation.hpp"
#include "commands/job.hpp"
#include "commands/results.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/task_scope.hpp"

namespace zarvo {

// Runs fn(stop) on the blocking pool as work of `scope`: its token stops when
// the job is cancelled or the module stops, and the module's stop waits for it.
template <class T, class F>
rt::Task<Result<T>> on_pool(rt::TaskScope& scope, F fn) {
  auto body = [&scope, fn = std::move(fn)](std::stop_token job_stop) mutable -> Result<T> {
    std::optional<Result<T>> out;
    bool ran = scope.run_here([&](std::stop_token scope_stop) {
      std::stop_source both;
      std::stop_callback on_job(job_stop, [&both] { both.request_stop(); });
      std::stop_callback on_scope(scope_stop, [&both] { both.request_stop(); });
      out.emplace(fn(both.get_token()));
    });
    if (!ran) return Error::stopped();
    return std::move(*out);
  };
  co_return co_await rt::run_blocking(std::move(body));
}

// Answers a body's JSON text or its error; a cancellation is left to the job.
inline void respond_raw(Invocation& inv, const Job& job, Result<std::string> out) {
  if (out) {
    inv.responder.resolve_raw(std::move(*out));
    return;
  }
  if (job.stopped_by(out.error())) return;
  inv.responder.reject(error_to_text(out.error()));
}

}  // namespace zarvo
