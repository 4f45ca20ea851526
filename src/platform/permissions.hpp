#pragma once
// Which built-in shell operations ("plugin:<plugin>|<operation>") a page may
// call, from which windows and with which arguments, and which part of the
// shell carries each out: one table. Fixed at build time. The
// program's own commands are not in these tables: every window may call them.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace zarvo::platform {

// The part of the shell that carries out an operation. Unavailable: granted,
// but its subsystem is not built yet; the shell answers "not available".
enum class OperationHandler {
  Unavailable,
  Window,
  Path,
  App,
  Event,
  FileDialog,
  MessageDialog,
  Opener,
  Restart,
  Updater,
};

struct OperationRow {
  std::string_view key;  // "plugin:window|minimize"
  OperationHandler handler;
};

// The granted operations, sorted by key.
std::span<const OperationRow> operation_table();
// The row of a granted operation, or null.
const OperationRow* find_operation(std::string_view key);

// The windows every grant names.
std::span<const std::string_view> granted_window_labels();

// "*" matches any run of characters, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

// The opener's plugin-wide scope for opening addresses.
bool opener_url_in_scope(std::string_view url);

struct BuiltinRequest {
  std::string_view key;     // "plugin:window|minimize"
  std::string_view window;  // label of the calling window
  bool local_origin;        // the request came from the program's own page
  const Json* args;         // the request's arguments (may be null)
};

// Nothing when the request may go to its plugin; else the refusal text.
std::optional<std::string> check_builtin(const BuiltinRequest& request);

}  // namespace zarvo::platform
