#pragma once
// The process's road from entry to either a command-line mode or the shell.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/webview_env.hpp"

namespace zarvo::launch {
class GameHooks;
}

namespace zarvo {

// Runs the window shell (single-instance check, windows, event loop) and
// returns the process's exit status. Given the process's arguments (program
// path first).
// stop: the App's stop, for the shell to run once its event loop ended.
using ShellRunner = int (*)(const std::vector<std::string>& args, std::function<void()> stop);

// Steps 1-5 of start-up (migration, webview environment, banner, command-line
// mode), then hands over to the shell. Returns the exit status. window_hooks:
// what a game's start and exit do to the shell's windows; a command-line
// mode, which has none, keeps the defaults.
int run(int argc, char** argv, ShellRunner shell, std::shared_ptr<launch::GameHooks> window_hooks = {});

// The first banner line's argument list: ["a", "b"] with Debug-style escapes.
std::string debug_list(const std::vector<std::string>& args);

}  // namespace zarvo
