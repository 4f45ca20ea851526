/*
 * Cross-checks two name sets, one from the registered handlers and one from the table's rows, and
 * gathers the disagreements as text.
 */
#include "commands/contract.hpp"

#include <set>

#include <fmt/format.h>

namespace zarvo {

std::vector<std::string> check_contract(std::span<const CommandInfo> table,
                                        std::span<const std::string_view> registered) {
  std::vector<std::string> faults;
  std::set<std::string_view> seen;
  for (std::string_view name : registered) {
    // The insert fails on a repeat, so a name registered three times gives two lines.
    if (!seen.insert(name).second) faults.push_back(fmt::format("{}: registered twice", name));
  }
  std::set<std::string_view> rows;
  for (const CommandInfo& row : table) {
    rows.insert(row.name);
    const bool has = seen.count(row.name) > 0;
    if (row.built && !has)
      faults.push_back(fmt::format("{}: marked built in the contract but no handler is registered", row.name));
    else if (!row.built && has)
      faults.push_back(fmt::format("{}: has a handler but the contract does not mark it built", row.name));
  }
  // Needs the finished rows set; walking seen rather than registered reports a repeated name
  // without a row once here.
  for (std::string_view name : seen) {
    if (!rows.count(name)) faults.push_back(fmt::format("{}: registered but not in the contract", name));
  }
  return faults;
}

std::vector<std::string> check_contract(const Dispatcher& dispatcher) {
  // Named so the storage outlives the span passed below.
  std::vector<std::string_view> names = dispatcher.registered();
  return check_contract(command_table(), names);
}

}  // namespace zarvo
