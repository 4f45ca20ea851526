#pragma once
// Small text helpers shared by every module (ASCII rules only: the texts they
// see are protocol fields, file lines and names, never prose).
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <string_view>

namespace zarvo {

// Without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trim(std::string_view s);

// Without leading and trailing characters of Unicode's White_Space property
// (ASCII white space, U+0085, no-break and ideographic spaces, line and
// paragraph separators...) in UTF-8; a byte that is not well-formed UTF-8
// counts as text and stops the trim.
std::string_view trim_unicode_space(std::string_view s);
bool is_unicode_white_space(char32_t c);
// The code point that starts at s[i] and its length in bytes; a sequence that
// is not well-formed UTF-8 is one byte of U+FFFD.
std::pair<char32_t, size_t> utf8_code_point_at(std::string_view s, size_t i);

// Equal when only ASCII letters differ in case; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b);

// "%XX" (either case) becomes its byte; anything else, a stray or malformed
// "%" included, is copied as it is.
std::string percent_decode(std::string_view text);

// The form a Czech noun takes after a count: `one` after 1, `few` after 2 to
// 4, `many` after any other count, 0 included ("1 vlákno", "3 vlákna",
// "5 vláken"). English callers pass their singular as `one` and the plural
// as both others.
std::string_view count_form(uint64_t count, std::string_view one, std::string_view few, std::string_view many);

}  // namespace zarvo
