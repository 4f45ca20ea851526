#pragma once
// Starting an asynchronous command as a task of its own on the run time.
#include <exception>
#include <utility>

#include "commands/invocation.hpp"
#include "commands/results.hpp"
#include "core/runtime.hpp"

namespace zarvo {

// body: a callable taking Invocation& and returning rt::Task<void>; it answers
// the invocation itself. An escaping exception becomes an error answer.
template <class F>
void spawn_command(Invocation&& inv, F body) {
  rt::spawn([](Invocation inv, F body) -> rt::Task<void> {
    std::string failure;
    try {
      co_await body(inv);
    } catch (const std::exception& ex) {
      failure = ex.what();
    }
    if (!failure.empty() && !inv.responder.answered())
      inv.responder.reject(error_to_text(Error(std::move(failure))));
  }(std::move(inv), std::move(body)));
}

}  // namespace zarvo
