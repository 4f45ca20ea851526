#pragma once
// The dispatcher: the 161 commands of the page by exact name, and how each is
// answered. A command whose handler is not registered answers as unknown.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "commands/invocation.hpp"

namespace zarvo {

enum class Mode : uint8_t {
  Inline,  // body in the dispatcher; answered off the window's thread at once
  Sync,    // quick work on the blocking pool, answered from there
  Async,   // the handler starts a task on the run time and returns
};

struct CommandInfo {
  std::string_view name;
  int subsystem;
  Mode mode;
  // This build registers the command's handler (checked by check_contract).
  bool built = false;
  // The argument keys in the contract's order, comma-separated; a key the
  // caller may leave out ends in '?'.
  std::string_view args = {};
};

using Handler = void (*)(Invocation&& inv);

// Every command of the page, in one table, generated from the command contract
// (commands/contract/commands.json).
std::span<const CommandInfo> command_table();

// Installs the handler of a command; the name must be in the table. Called once
// per command at start-up, before the first invocation.
void register_command(std::string_view name, Handler handler);

// The names that have a handler, in table order.
std::vector<std::string_view> registered_commands();

// Finds the command by its exact bytes and hands it the invocation (moved out
// of inv). Returns false, leaving inv untouched and unanswered, for a name that
// is not a registered command.
bool invoke_handler(Invocation& inv);

// The shell's answer to an unknown name.
std::string command_not_found_text(std::string_view name);

// Dispatches and, when no command took it, rejects with the shell's text.
void dispatch(Invocation&& inv);

}  // namespace zarvo
