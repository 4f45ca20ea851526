#pragma once
// Calls a command through a real dispatcher and waits for its one answer.
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "core/runtime.hpp"
#include "support/program_events.hpp"

namespace zarvo::test {

struct Answer {
  bool ok = false;
  nlohmann::json value;  // the value, or the error text as a JSON string
  std::string raw;       // the answer's JSON text as sent
  std::string text() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

// The test program's dispatcher, from its first use to the end of the process
// (never destroyed: a pool thread may still hold a body of it). A test suite
// binds the module it tests: module.register_commands(test::dispatcher()). Its jobs
// report to the program's relay (support/program_events.hpp).
inline Dispatcher& dispatcher() {
  static Dispatcher* d = [] {
    // The pools first: the exit handler below, registered after them, runs
    // before they end, so the serial thread that posts into them is joined.
    rt::blocking_pool();
    rt::workers();
    auto* made = new Dispatcher(JobRegistry::create(program_events()));
    std::atexit([] { dispatcher().end_serial(); });
    return made;
  }();
  return *d;
}

// The promise is shared with the responder: the answering thread may still be
// inside set_value when the waiting test has already returned.
inline Answer call(Dispatcher& d, const std::string& name, nlohmann::json args = nlohmann::json::object(),
                   std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  Invocation inv;
  inv.name = name;
  inv.args = std::move(args);
  inv.responder = Responder([promise](bool ok, std::string json) {
    promise->set_value(Answer{ok, json.empty() ? nlohmann::json() : nlohmann::json::parse(json), json});
  });
  d.dispatch(std::move(inv));
  if (future.wait_for(limit) != std::future_status::ready) return Answer{false, "no answer in time", ""};
  return future.get();
}

inline Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                   std::chrono::seconds limit = std::chrono::seconds(30)) {
  return call(dispatcher(), name, std::move(args), limit);
}

}  // namespace zarvo::test
