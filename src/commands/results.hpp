#pragma once
// The command boundary: the one place where an error chain becomes the text the
// user sees, with its ERROR log line.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/invocation.hpp"
#include "core/error.hpp"

namespace zarvo {

// A command's value or its one error text.
struct ErrorText {
  std::string text;
};
template <class T>
using CommandResult = std::variant<T, ErrorText>;
struct Unit {};

// Renders the chain ("outer: cause: inner") and writes it as one ERROR line
// with the root target.
std::string error_to_text(const Error& error);
inline ErrorText error_text(const Error& error) { return ErrorText{error_to_text(error)}; }

CommandResult<Unit> command_result_unit(Status result);
CommandResult<Json> command_result_json(Result<Json> result);
CommandResult<std::string> command_result_string(Result<std::string> result);

template <class T>
CommandResult<T> command_result(Result<T> result) {
  if (result) return std::move(*result);
  return error_text(result.error());
}

// Answers through the responder: null for Unit, the value as JSON, or failure.
void respond(Invocation& inv, const CommandResult<Unit>& r);
void respond(Invocation& inv, const CommandResult<Json>& r);
void respond(Invocation& inv, const CommandResult<std::string>& r);
void respond_optional_string(Invocation& inv, const CommandResult<std::optional<std::string>>& r);
void respond_u64(Invocation& inv, const CommandResult<uint64_t>& r);
void respond_string_list(Invocation& inv, const CommandResult<std::vector<std::string>>& r);

// The usual path in one call: convert (logging a failure) and answer.
inline void answer(Invocation& inv, Status r) { respond(inv, command_result_unit(std::move(r))); }
inline void answer(Invocation& inv, Result<Json> r) { respond(inv, command_result_json(std::move(r))); }

}  // namespace zarvo
