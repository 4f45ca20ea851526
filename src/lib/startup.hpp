#pragma once
// The process's road from entry to either a command-line mode or the shell.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "lib/webview_env.hpp"

namespace zarvo::launch {
class GameHooks;
}

namespace zarvo {

// Runs the window shell (single-instance check, windows, event loop) and
// returns the process's exit status. Given the process's arguments (program
// path first) and what it reaches of the App (its dispatcher, its stop, which
// the shell runs once its event loop ended, its events and settings).
using ShellRunner = int (*)(const std::vector<std::string>& args, ShellPorts app);

// What the window layer brings to start-up.
struct WindowLayer {
  ShellRunner shell = nullptr;
  // What a game's start and exit do to the shell's windows, and the logs
  // window; a command-line mode, which has none, keeps the defaults.
  std::shared_ptr<launch::GameHooks> hooks;
  // The folder of what is shipped beside the program.
  std::optional<std::filesystem::path> resource_dir;
  // The clip recorder's global shortcut and the folders it serves to the page
  // (AppServices has the same two).
  std::function<std::optional<std::string>(const std::string&, std::function<void()>)> register_hotkey;
  std::function<void(std::function<std::vector<std::filesystem::path>()>)> add_served_roots;
  // Ends the window's loop and starts the program again, the build now
  // installed (AppServices::restart).
  std::function<void()> restart;
  std::function<bool(const std::filesystem::path&)> picked_file;
};

// Steps 1-5 of start-up (migration, webview environment, banner, command-line
// mode), then hands over to the shell. Returns the exit status.
int run(int argc, char** argv, WindowLayer layer);

// The first banner line's argument list: ["a", "b"] with Debug-style escapes.
std::string debug_list(const std::vector<std::string>& args);

}  // namespace zarvo
