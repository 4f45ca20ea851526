#pragma once
// The command contract against what a build actually registers: the table says
// which commands are built, the registry says which have handlers, and the two
// must agree so that neither the page nor the table promises a missing command.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"

namespace zarvo {

// One line per disagreement between the table and the registered names:
// a registered name without a row, a name registered twice, a row marked built
// without a handler, a row not marked built that has one. Empty when they agree.
std::vector<std::string> check_contract(std::span<const CommandInfo> table,
                                        std::span<const std::string_view> registered);

// The same over the command table and what a dispatcher has bodies for.
std::vector<std::string> check_contract(const Dispatcher& dispatcher);

}  // namespace zarvo
