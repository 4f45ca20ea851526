#include "lib/modes.hpp"

#include <span>

namespace zarvo {

namespace {
// Each mode is added with the subsystem whose task it runs.
constexpr std::span<const CliMode> kModes{};
}  // namespace

std::optional<CliMode> find_cli_mode(std::string_view arg) {
  for (const auto& m : kModes)
    if (m.name == arg) return m;
  return std::nullopt;
}

int run_cli_mode(const CliMode& mode, const std::vector<std::string>& args) { return mode.run(args); }

}  // namespace zarvo
