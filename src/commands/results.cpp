/*
 * Turns failures into one logged text and sends command outcomes to the page through the
 * invocation's responder. A Result is converted first, and that step writes the ERROR line; the
 * respond functions then hand the finished CommandResult to answer_with, which either rejects with
 * the stored text or serialises the value and resolves. Responding logs nothing, so an error
 * should be converted just once.
 */
#include "commands/results.hpp"

#include "logger/log.hpp"
#include "settings/os_error.hpp"
#include "settings/settings.hpp"

namespace zarvo {

std::string error_to_text(const Error& error) {
  // A transfer that a cancellation stopped ends with the lower layer's own
  // internal "canceled"; the user reads what happened in their language.
  std::string text =
      error.canceled ? tr("Operace byla zrušena", "The operation was cancelled") : user_error_text(error);
  write_log_line("ERROR", kRootTarget, text);
  return text;
}

CommandResult<Unit> command_result_unit(Status result) {
  if (result) return Unit{};
  return error_text(result.error());
}

CommandResult<Json> command_result_json(Result<Json> result) { return command_result(std::move(result)); }

CommandResult<std::string> command_result_string(Result<std::string> result) {
  return command_result(std::move(result));
}

namespace {
template <class T, class F>
void answer_with(Invocation& inv, const CommandResult<T>& r, F&& to_json) {
  // The variant is told apart by type here, while the value is read by index below: CommandResult
  // keeps it at position 0.
  if (const auto* err = std::get_if<ErrorText>(&r)) {
    inv.responder.reject(err->text);
    return;
  }
  // The text is complete before the responder is touched, so an exception from to_json or
  // dump_json becomes a single rejection. resolve_raw stays outside the try, so a throw from it
  // can't lead to a second answer.
  std::string text;
  try {
    text = dump_json(to_json(std::get<0>(r)));
  } catch (const std::exception& ex) {
    inv.responder.reject(ex.what());
    return;
  }
  inv.responder.resolve_raw(std::move(text));
}
}  // namespace

void respond(Invocation& inv, const CommandResult<Unit>& r) {
  answer_with(inv, r, [](const Unit&) { return Json(nullptr); });
}
void respond(Invocation& inv, const CommandResult<Json>& r) {
  // The spelled-out return type matters: a deduced one would copy the whole JSON tree.
  answer_with(inv, r, [](const Json& j) -> const Json& { return j; });
}
void respond(Invocation& inv, const CommandResult<std::string>& r) {
  answer_with(inv, r, [](const std::string& s) { return Json(s); });
}
void respond_optional_string(Invocation& inv, const CommandResult<std::optional<std::string>>& r) {
  // An absent value becomes null, while a present but empty string stays an empty string.
  answer_with(inv, r, [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); });
}
void respond_u64(Invocation& inv, const CommandResult<uint64_t>& r) {
  answer_with(inv, r, [](uint64_t n) { return Json(n); });
}
void respond_string_list(Invocation& inv, const CommandResult<std::vector<std::string>>& r) {
  answer_with(inv, r, [](const std::vector<std::string>& v) { return Json(v); });
}

}  // namespace zarvo
