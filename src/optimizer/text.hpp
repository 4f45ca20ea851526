#pragma once
// Small text helpers the optimiser's sources share (ASCII rules: the files
// they read are the game's and the system's, keyed in ASCII).
#include <string>
#include <string_view>

namespace zarvo::optimizer {

inline constexpr std::string_view kLogTarget = "zarvo_client_lib::optimizer";

inline bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

inline std::string_view trim_space(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace zarvo::optimizer
