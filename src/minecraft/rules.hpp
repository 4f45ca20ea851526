#pragma once
// The platform and feature conditions of version documents ("rules" arrays) and
// the flattening of argument lists. Only one platform is ever asked about: the
// one this program runs on, Linux on 64-bit x86.
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace zarvo::minecraft {

// Feature name to value; a name that is not in the map counts as false.
using Features = std::map<std::string, bool, std::less<>>;

// rules: the "rules" value of a library or argument item, nullptr when the key
// is missing. The last matching rule decides; no rules at all allow.
bool rules_allow(const Json* rules, const Features& features);

// Appends the selected texts of an argument list ("arguments" "game" or "jvm")
// to out, in document order. list: nullptr when absent.
void collect_arguments(const Json* list, const Features& features, std::vector<std::string>& out);

}  // namespace zarvo::minecraft
