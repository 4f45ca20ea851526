#pragma once
// Mod version strings and the version predicates of Fabric mod metadata
// ("depends" and "breaks"): lenient parsing, a total order and the match test.
// Nothing is rejected as malformed: text that is not a number counts as 0 and
// shapes no rule names fall back to an exact comparison.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::compat {

struct ModVersion {
  std::vector<uint64_t> segments;  // never empty
  std::optional<std::string> pre;  // after the first "-"; empty when "-" ends the text
};

// Trims Unicode white space, drops leading lower-case "v"s and build metadata
// ("+..."), splits the tag at the first "-" and the number at every ".".
ModVersion parse_mod_version(std::string_view text);

// Segments first (a missing one counts as 0), then no tag above a tag, then
// the tags byte by byte.
std::strong_ordering compare_mod_versions(const ModVersion& a, const ModVersion& b);

// True when the installed version satisfies at least one predicate; an empty
// list matches nothing. A predicate is white-space separated tokens that must
// all match; an empty predicate matches.
bool version_matches(std::string_view installed, const std::vector<std::string>& predicates);

// Splits at Unicode white space, empty pieces dropped.
std::vector<std::string_view> split_unicode_space(std::string_view text);

}  // namespace zarvo::compat
