/*
 * Finds the rules that the mods of an index break among themselves, checks a finding against the
 * loader's stricter reading, and prints findings as JSON or diagnostic text. find_conflicts makes
 * the records; loader_confirms looks one up again by its declarer, target and kind, so it needs an
 * index that still holds both mods. The two printers only read the list and keep its order.
 */
#include "compat/conflicts.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "compat/versions.hpp"
#include "core/json.hpp"
#include "settings/settings.hpp"

namespace zarvo::compat {

namespace {

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// A value in double quotes with the escapes of the diagnostic form.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would pass
    // for control characters; as unsigned they stay above 0x7F and are copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7F) out += fmt::format("\\u{{{:x}}}", u);
        else out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::vector<Conflict> find_conflicts(const ModIndex& index) {
  std::vector<Conflict> out;
  for (const auto& [key, meta] : index) {
    // A mod "b" that provides "b-api" sits in the index under both keys; judging the second entry
    // too would report its rules twice.
    if (key != meta.id) continue;  // entries of provided ids
    for (const auto& [target, predicates] : meta.breaks) {
      // The target may be found under a provided id, and then the version compared is the one that
      // entry carries.
      auto t = index.find(target);
      if (t == index.end() || !version_matches(t->second.version, predicates)) continue;
      out.push_back({meta.id, target, "breaks",
                     tr(fmt::format("{} {} nejde s {} {}", meta.id, meta.version, target, t->second.version),
                        fmt::format("{} {} doesn't work with {} {}", meta.id, meta.version, target,
                                    t->second.version))});
    }
    for (const auto& [target, predicates] : meta.depends) {
      auto t = index.find(target);
      // The reverse of the test above: a "breaks" rule is a conflict when the version matches, a
      // "depends" rule when it doesn't. A missing target is passed over in both.
      if (t == index.end() || version_matches(t->second.version, predicates)) continue;
      // The predicates are alternatives, so ">=2.0" and "1.5" are shown as ">=2.0 / 1.5".
      const std::string wanted = joined(predicates, " / ");
      out.push_back({meta.id, target, "depends",
                     tr(fmt::format("{} {} potřebuje {} {}, je tam {}", meta.id, meta.version, target, wanted,
                                    t->second.version),
                        fmt::format("{} {} needs {} {}, found {}", meta.id, meta.version, target, wanted,
                                    t->second.version))});
    }
  }
  return out;
}

bool loader_confirms(const ModIndex& index, const Conflict& conflict) {
  auto d = index.find(conflict.declarer);
  auto t = index.find(conflict.target);
  if (d == index.end() || t == index.end()) return false;
  const bool breaks = conflict.kind == "breaks";
  for (const auto& [target, predicates] : breaks ? d->second.breaks : d->second.depends) {
    if (target != conflict.target) continue;
    const std::optional<bool> matches = loader_matches(t->second.version, predicates);
    // A "breaks" conflict is confirmed by a match and a "depends" conflict by a mismatch, so the
    // answer must equal `breaks`. No answer from loader_matches confirms neither kind.
    return matches && *matches == breaks;
  }
  return false;
}

std::string serialize_conflicts(const std::vector<Conflict>& conflicts) {
  std::string out = "[";
  for (size_t i = 0; i < conflicts.size(); ++i) {
    if (i) out += ",";
    // Each value goes through dump_json, so quotes and line breaks inside a sentence can't break
    // the hand-built object.
    const Conflict& c = conflicts[i];
    // Member order is part of the answer: written by hand, not by an object.
    out += "{\"declarer\":" + dump_json(Json(c.declarer)) + ",\"target\":" + dump_json(Json(c.target)) +
           ",\"kind\":" + dump_json(Json(c.kind)) + ",\"text\":" + dump_json(Json(c.text)) + "}";
  }
  return out + "]";
}

std::string debug_fmt_conflicts(const std::vector<Conflict>& conflicts, bool pretty) {
  // Without this the pretty form would print an empty list as two lines.
  if (conflicts.empty()) return "[]";
  std::string out = pretty ? "[\n" : "[";
  for (size_t i = 0; i < conflicts.size(); ++i) {
    const Conflict& c = conflicts[i];
    // Print order for both layouts. The compact loop below counts to 4, so a field added here must
    // be counted there too.
    const std::pair<const char*, const std::string*> fields[] = {
        {"declarer", &c.declarer}, {"target", &c.target}, {"kind", &c.kind}, {"text", &c.text}};
    if (pretty) {
      out += "    Conflict {\n";
      for (const auto& [name, value] : fields) out += fmt::format("        {}: {},\n", name, debug_quoted(*value));
      out += "    },\n";
    } else {
      if (i) out += ", ";
      out += "Conflict { ";
      for (size_t f = 0; f < 4; ++f) out += fmt::format("{}{}: {}", f ? ", " : "", fields[f].first, debug_quoted(*fields[f].second));
      out += " }";
    }
  }
  return out + "]";
}

}  // namespace zarvo::compat
