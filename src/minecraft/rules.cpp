/*
 * Evaluates "rules" arrays against Linux on 64-bit x86 and the caller's features, and picks
 * argument texts by the outcome. collect_arguments asks rules_allow about each object item, and
 * there a rule counts only if os_matches and features_match both hold. No state is kept between
 * calls, and JSON of an unexpected type is skipped or given a default, not reported.
 */
#include "minecraft/rules.hpp"

#include <nlohmann/json.hpp>

namespace zarvo::minecraft {

namespace {

bool os_matches(const Json& rule) {
  auto it = rule.find("os");
  if (it == rule.end() || !it->is_object()) return true;
  const Json& os = *it;
  if (auto name = os.find("name"); name != os.end() && name->is_string()) {
    if (name->get_ref<const std::string&>() != "linux") return false;
  }
  if (auto arch = os.find("arch"); arch != os.end() && arch->is_string()) {
    const auto& a = arch->get_ref<const std::string&>();
    if (a != "x86_64" && a != "amd64" && a != "x64") return false;
  }
  return true;
}

bool features_match(const Json& rule, const Features& features) {
  auto it = rule.find("features");
  if (it == rule.end() || !it->is_object()) return true;
  // Compared both ways: a rule wanting false matches only while the feature is off. A value that
  // is not a boolean counts as false.
  for (const auto& [name, value] : it->items()) {
    const bool wanted = value.is_boolean() && value.get<bool>();
    auto f = features.find(name);
    const bool have = f != features.end() && f->second;
    if (wanted != have) return false;
  }
  return true;
}

}  // namespace

bool rules_allow(const Json* rules, const Features& features) {
  if (!rules || !rules->is_array()) return true;
  // Unlike a missing array, an empty one blocks.
  if (rules->empty()) return false;
  // Starts blocked: a lone allow for "osx" never matches and leaves false, while a plain allow
  // followed by a disallow for "osx" stays true.
  bool allowed = false;
  for (const Json& rule : *rules) {
    if (!rule.is_object()) {
      // Neither condition applies, so it matches, and without "allow" it blocks.
      allowed = false;
      continue;
    }
    if (!os_matches(rule) || !features_match(rule, features)) continue;
    auto action = rule.find("action");
    allowed = action != rule.end() && action->is_string() &&
              action->get_ref<const std::string&>() == "allow";
  }
  return allowed;
}

void collect_arguments(const Json* list, const Features& features, std::vector<std::string>& out) {
  if (!list || !list->is_array()) return;
  for (const Json& item : *list) {
    if (item.is_string()) {
      out.push_back(item.get<std::string>());
      continue;
    }
    if (!item.is_object()) continue;
    auto rules = item.find("rules");
    // A refused item drops all its texts together.
    if (!rules_allow(rules == item.end() ? nullptr : &*rules, features)) continue;
    auto value = item.find("value");
    if (value == item.end()) continue;
    if (value->is_string()) {
      out.push_back(value->get<std::string>());
    } else if (value->is_array()) {
      for (const Json& v : *value)
        if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
}

}  // namespace zarvo::minecraft
