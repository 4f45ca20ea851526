#include "lib/modes.hpp"

#include <array>
#include <span>

#include "social/social.hpp"

namespace zarvo {

namespace {
// Each mode is added with the subsystem whose task it runs.
constexpr std::array kModeRows{
    CliMode{"--social-test", [](const std::vector<std::string>&) { return social::run_social_self_test(); }},
};
constexpr std::span<const CliMode> kModes{kModeRows};
}  // namespace

std::optional<CliMode> find_cli_mode(std::string_view arg) {
  for (const auto& m : kModes)
    if (m.name == arg) return m;
  return std::nullopt;
}

int run_cli_mode(const CliMode& mode, const std::vector<std::string>& args) { return mode.run(args); }

}  // namespace zarvo
