/*
 * Turns errors, text lists, records and time spans into strings. The list and record writers
 * append from left to right and pass each value through one quoting helper, while record type
 * names and field names go in unquoted. No function keeps state between calls.
 */
#include "lib/notation.hpp"

#include <array>
#include <cstdint>

#include "core/error.hpp"
#include "logger/log.hpp"

namespace zarvo {

namespace {
std::string quoted_text(std::string_view text) { return "\"" + escape_log_text(text, true) + "\""; }
}  // namespace

std::string error_notation(const Error& error) { return error.render(); }

std::string list_notation(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted_text(items[i]);
  }
  return out + "]";
}

std::string pair_list_notation(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "(" + quoted_text(items[i].first) + ", " + quoted_text(items[i].second) + ")";
  }
  return out + "]";
}

std::string record_list_notation(const std::vector<NotationRecord>& records) {
  if (records.empty()) return "[]";
  std::string out = "[\n";
  for (const auto& r : records) {
    out += "    " + r.type + " {\n";
    for (const auto& [name, value] : r.fields) out += "        " + name + ": " + quoted_text(value) + ",\n";
    out += "    },\n";
  }
  return out + "]";
}

std::string duration_notation(std::chrono::nanoseconds span) {
  struct Unit {
    int64_t ns;
    int digits;
    const char* suffix;
  };
  // Largest unit first, because the first that fits is used; digits must equal the number of zeros
  // in ns.
  static constexpr std::array<Unit, 4> kUnits{{{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}}};
  // A span never runs backwards here; a negative one reads as none.
  const int64_t ns = span.count() < 0 ? 0 : span.count();
  for (const auto& u : kUnits) {
    // The last unit takes whatever is left, so a zero span gives 0ns here.
    if (ns < u.ns && u.ns != 1) continue;
    std::string out = std::to_string(ns / u.ns);
    if (u.digits) {
      std::string frac = std::to_string(ns % u.ns);
      // Padding keeps the place value: 1050 µs leaves 50000 ns, which becomes 050000 and gives
      // 1.05ms, not 1.5ms. The remainder is below the unit, so the subtraction cannot wrap.
      frac.insert(0, static_cast<size_t>(u.digits) - frac.size(), '0');
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      if (!frac.empty()) out += "." + frac;
    }
    return out + u.suffix;
  }
  return "0ns";
}

}  // namespace zarvo
