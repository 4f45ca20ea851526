#include "compat/mod_meta.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/archive.hpp"
#include "core/fs.hpp"

namespace zarvo::compat {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json parse_lenient(std::string_view text) {
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (!doc.is_discarded()) return doc;
  // Files written by hand carry raw tabs and line breaks inside strings.
  std::string flat(text);
  std::replace_if(flat.begin(), flat.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  return json::parse(flat, nullptr, false);
}

ModRules rules_of(const json& doc, const char* key) {
  ModRules out;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_object()) return out;
  // nlohmann's object is ordered by key (byte order) and kept the last of a
  // repeated key.
  for (const auto& [target, value] : it->items()) {
    std::vector<std::string> predicates;
    if (value.is_string()) {
      predicates.push_back(value.get<std::string>());
    } else if (value.is_array()) {
      for (const auto& p : value)
        if (p.is_string()) predicates.push_back(p.get<std::string>());
    } else {
      predicates.emplace_back("*");
    }
    out.emplace_back(target, std::move(predicates));
  }
  return out;
}

}  // namespace

std::optional<ModMeta> parse_fabric_mod_json(std::string_view text) {
  const json doc = parse_lenient(text);
  if (!doc.is_object()) return std::nullopt;
  auto id = doc.find("id");
  if (id == doc.end() || !id->is_string()) return std::nullopt;
  ModMeta meta;
  meta.id = id->get<std::string>();
  if (auto v = doc.find("version"); v != doc.end() && v->is_string()) meta.version = v->get<std::string>();
  if (auto p = doc.find("provides"); p != doc.end() && p->is_array())
    for (const auto& e : *p)
      if (e.is_string()) meta.provides.push_back(e.get<std::string>());
  meta.depends = rules_of(doc, "depends");
  meta.breaks = rules_of(doc, "breaks");
  return meta;
}

std::optional<ModMeta> read_fabric_mod_json(const fs::path& jar) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(jar, ec))) return std::nullopt;
  auto text = archive::read_entry(jar, "fabric.mod.json", kMaxModJsonBytes);
  if (!text || !*text) return std::nullopt;
  return parse_fabric_mod_json(**text);
}

ModIndex scan_mods_folder(const fs::path& mods_dir, std::stop_token stop) {
  ModIndex index;
  std::error_code ec;
  for (fs::directory_iterator it(mods_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (stop.stop_requested()) break;
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (!name.ends_with(".jar")) continue;
    auto meta = read_fabric_mod_json(path);
    if (!meta) continue;
    // Names that are not UTF-8 are shown with the replacement character.
    meta->file = path_to_utf8(path.filename());
    for (const std::string& provided : meta->provides)
      if (!index.contains(provided)) index.emplace(provided, *meta);
    std::string own = meta->id;
    index.insert_or_assign(std::move(own), std::move(*meta));
  }
  return index;
}

}  // namespace zarvo::compat
