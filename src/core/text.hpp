#pragma once
// Small text helpers shared by every module (ASCII rules only: the texts they
// see are protocol fields, file lines and names, never prose).
#include <string>
#include <string_view>

namespace zarvo {

// Without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trim(std::string_view s);

// Equal when only ASCII letters differ in case; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b);

// "%XX" (either case) becomes its byte; anything else, a stray or malformed
// "%" included, is copied as it is.
std::string percent_decode(std::string_view text);

}  // namespace zarvo
