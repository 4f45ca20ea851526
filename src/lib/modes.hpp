#pragma once
// Command-line modes: a first argument that names one runs that task and exits.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

struct CliMode {
  std::string_view name;
  // args: the arguments after the program's path, the mode's name first.
  int (*run)(const std::vector<std::string>& args);
};

// The mode whose name is exactly `arg`; none while no mode is built.
std::optional<CliMode> find_cli_mode(std::string_view arg);
int run_cli_mode(const CliMode& mode, const std::vector<std::string>& args);

}  // namespace zarvo
