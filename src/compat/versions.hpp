#pragma once
// Mod version strings and the version predicates of Fabric mod metadata
// ("depends" and "breaks"): parsing, a total order and the match test.
// Where a version and a predicate are semantic versions as Fabric Loader reads
// them, they are judged as the loader judges them (pre-release identifiers
// compared numerically when numeric, "~1" spanning 1.0.x, "1.20.x" as a
// range); anything else is read leniently: text that is not a number counts
// as 0 and shapes no rule names fall back to an exact comparison.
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
  // The whole text is a semantic version as the loader reads it: the tag is
  // then ordered identifier by identifier, not byte by byte.
  bool semantic = false;
};

// Trims Unicode white space, drops leading lower-case "v"s and build metadata
// ("+..."), splits the tag at the first "-" and the number at every ".".
ModVersion parse_mod_version(std::string_view text);

// Segments first (a missing one counts as 0), then no tag above a tag, then
// the tags: identifier by identifier when both versions are semantic
// (numeric ones by value and below alphanumeric ones, "beta.10" above
// "beta.9"), otherwise byte by byte.
std::strong_ordering compare_mod_versions(const ModVersion& a, const ModVersion& b);

// True when the installed version satisfies at least one predicate; an empty
// list matches nothing. A predicate is white-space separated tokens that must
// all match; an empty predicate matches. A predicate the loader refuses as
// metadata (an operator with no version after it, as in ">= 1.0", or a
// wildcard after an ordering operator) matches nothing.
bool version_matches(std::string_view installed, const std::vector<std::string>& predicates);

// The loader's own verdict on the same question: nothing when it would refuse
// one of the predicates (so it loads neither mod as written), else whether
// the version satisfies one of them as the loader reads both, without the
// lenient reading of non-semantic text (the loader compares those as text).
std::optional<bool> loader_matches(std::string_view installed, const std::vector<std::string>& predicates);

// Splits at Unicode white space, empty pieces dropped.
std::vector<std::string_view> split_unicode_space(std::string_view text);

}  // namespace zarvo::compat
