#pragma once
// Breakages and unmet requirements between the mods of one index, each with a
// sentence in the user's language.
#include <string>
#include <vector>

#include "compat/mod_meta.hpp"

namespace zarvo::compat {

struct Conflict {
  std::string declarer;  // own id of the mod whose metadata states the rule
  std::string target;    // the target id as the rule writes it
  std::string kind;      // "breaks" or "depends"
  std::string text;
  bool operator==(const Conflict&) const = default;
};

// Each jar judged once, by ascending own id: its "breaks" conflicts, then its
// "depends" ones, each by ascending target id. A target that no jar declares
// or provides is never a conflict.
std::vector<Conflict> find_conflicts(const ModIndex& index);

// Whether the loader itself sees the conflict as the index shows it: it
// reads the declarer's predicates and the target's version the same way and
// does not refuse them. A conflict only the lenient reading finds is not one
// the loader would stop at.
bool loader_confirms(const ModIndex& index, const Conflict& conflict);

// Compact JSON: [{"declarer":..,"target":..,"kind":..,"text":..},...].
std::string serialize_conflicts(const std::vector<Conflict>& conflicts);

// The diagnostic text the command-line mode prints: one line, or one field a
// line (`pretty`).
std::string debug_fmt_conflicts(const std::vector<Conflict>& conflicts, bool pretty);

}  // namespace zarvo::compat
