#pragma once
// Command-line modes: a first argument that names one runs that task and exits.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

class App;

// Exit statuses of the modes.
inline constexpr int kModeOk = 0;
inline constexpr int kModeFailed = 1;
inline constexpr int kModeUsage = 2;

struct CliMode {
  std::string_view name;
  // args: the arguments after the program's path, the mode's name first. Runs
  // on the App's pools while the calling thread waits; returns the exit status.
  int (*run)(App& app, const std::vector<std::string>& args);
};

// The mode whose name is exactly `arg` (byte for byte, nothing appended).
std::optional<CliMode> find_cli_mode(std::string_view arg);
int run_cli_mode(const CliMode& mode, App& app, const std::vector<std::string>& args);

}  // namespace zarvo
