#pragma once
// How command-line modes write their results: plain text a script can match.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo {

class Error;

// The message followed by each cause, joined by ": ".
std::string error_notation(const Error& error);

// ["a", "b \"c\""]: each text quoted, quotes and backslashes escaped, control
// characters written as escapes (\n, \u{1b}); [] when empty.
std::string list_notation(const std::vector<std::string>& items);
// [("a", "b"), ("c", "d")]
std::string pair_list_notation(const std::vector<std::pair<std::string, std::string>>& items);

// One record of a multi-line list: its type name and its fields in order.
struct NotationRecord {
  std::string type;
  std::vector<std::pair<std::string, std::string>> fields;
};
// "[" alone on a line, each record as "    Type {", its fields one per line
// indented eight ("name: \"text\","), "    },", then "]"; "[]" when empty. No
// trailing line feed.
std::string record_list_notation(const std::vector<NotationRecord>& records);

// 2s, 1.5s, 830.25ms, 12µs, 7ns: the largest unit of which the span holds at
// least one, with the rest down to the nanosecond as a fraction without
// trailing zeros.
std::string duration_notation(std::chrono::nanoseconds span);

}  // namespace zarvo
