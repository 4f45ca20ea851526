#pragma once
// Calls a command through the real dispatcher and waits for its one answer.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"

namespace zarvo::test {

struct Answer {
  bool ok = false;
  nlohmann::json value;  // the value, or the error text as a JSON string
  std::string raw;       // the answer's JSON text as sent
  std::string text() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

inline Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                   std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  Invocation inv;
  inv.name = name;
  inv.args = std::move(args);
  inv.responder = Responder([promise](bool ok, std::string json) {
    promise->set_value(Answer{ok, json.empty() ? nlohmann::json() : nlohmann::json::parse(json), json});
  });
  dispatch(std::move(inv));
  if (future.wait_for(limit) != std::future_status::ready) return Answer{false, "no answer in time", ""};
  return future.get();
}

}  // namespace zarvo::test
