#include "compat/mod_meta.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/archive.hpp"
#include "compat/versions.hpp"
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

namespace {

// The record and the bundled jars ("jars": [{"file": …}]) of Fabric metadata.
std::optional<ModMeta> fabric_meta(const json& doc, std::vector<std::string>* jars) {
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
  if (auto j = doc.find("jars"); jars && j != doc.end() && j->is_array())
    for (const auto& e : *j)
      if (e.is_object())
        if (auto f = e.find("file"); f != e.end() && f->is_string()) jars->push_back(f->get<std::string>());
  return meta;
}

// Quilt metadata: its id, version, provided ids and bundled jars. Its rules
// are written in Quilt's own forms and are not judged here.
std::optional<ModMeta> quilt_meta(const json& doc, std::vector<std::string>* jars) {
  if (!doc.is_object()) return std::nullopt;
  auto q = doc.find("quilt_loader");
  if (q == doc.end() || !q->is_object()) return std::nullopt;
  auto id = q->find("id");
  if (id == q->end() || !id->is_string()) return std::nullopt;
  ModMeta meta;
  meta.id = id->get<std::string>();
  if (auto v = q->find("version"); v != q->end() && v->is_string()) meta.version = v->get<std::string>();
  if (auto p = q->find("provides"); p != q->end() && p->is_array())
    for (const auto& e : *p) {
      if (e.is_string()) meta.provides.push_back(e.get<std::string>());
      else if (e.is_object())
        if (auto pid = e.find("id"); pid != e.end() && pid->is_string()) meta.provides.push_back(pid->get<std::string>());
    }
  if (auto j = q->find("jars"); jars && j != q->end() && j->is_array())
    for (const auto& e : *j)
      if (e.is_string()) jars->push_back(e.get<std::string>());
  return meta;
}

// The jar's own record: Fabric's metadata, else (on Quilt) Quilt's.
std::optional<ModMeta> own_meta(const archive::ZipEntries& zip, bool quilt, std::vector<std::string>* jars) {
  auto text = zip.read("fabric.mod.json", kMaxModJsonBytes);
  if (!text) return std::nullopt;
  if (*text) return fabric_meta(parse_lenient(**text), jars);
  if (!quilt) return std::nullopt;
  auto qtext = zip.read("quilt.mod.json", kMaxModJsonBytes);
  if (!qtext || !*qtext) return std::nullopt;
  return quilt_meta(parse_lenient(**qtext), jars);
}

struct BundleBudget {
  uint64_t bytes_left = kMaxBundledBytes;
  size_t jars_left = kMaxBundledJars;
};

void read_bundled(const archive::ZipEntries& zip, const std::vector<std::string>& jars, int depth, bool quilt,
                  BundleBudget& budget, std::vector<ModMeta>& out) {
  if (depth > kMaxBundleDepth) return;
  for (const std::string& path : jars) {
    if (budget.jars_left == 0 || budget.bytes_left == 0) return;
    --budget.jars_left;
    // Most bundled jars are read only up to their Fabric metadata, as they
    // unpack; one that bundles jars of its own (found by its directory), or
    // whose metadata can't be had that way, is read whole.
    std::optional<ModMeta> early;
    auto want = [quilt](std::string_view name) {
      return name == "fabric.mod.json" || (quilt && name == "quilt.mod.json");
    };
    auto next = [&early, depth](const std::map<std::string, std::string>& texts) {
      auto fabric = texts.find("fabric.mod.json");
      if (fabric == texts.end()) return archive::NestedStep::more;
      std::vector<std::string> nested;
      early = fabric_meta(parse_lenient(fabric->second), &nested);
      return nested.empty() || depth >= kMaxBundleDepth ? archive::NestedStep::stop : archive::NestedStep::whole;
    };
    auto read = zip.read_nested(path, std::min(kMaxBundledJarBytes, budget.bytes_left), kMaxModJsonBytes, want, next);
    if (!read || !*read) continue;
    budget.bytes_left -= std::min(budget.bytes_left, (*read)->size);
    std::optional<ModMeta> meta;
    std::vector<std::string> nested;
    if ((*read)->partial) meta = std::move(early);
    else if ((*read)->whole) meta = own_meta(*(*read)->whole, quilt, &nested);
    if (!meta) continue;
    meta->bundled = true;
    out.push_back(std::move(*meta));
    if ((*read)->whole) read_bundled(*(*read)->whole, nested, depth + 1, quilt, budget, out);
  }
}

// Whether one of `jars` in `zip`, or a jar bundled in one of them, holds `name`.
bool bundle_holds(const archive::ZipEntries& zip, const std::vector<std::string>& jars, int depth,
                  BundleBudget& budget, std::string_view name) {
  if (depth > kMaxBundleDepth) return false;
  for (const std::string& path : jars) {
    if (budget.jars_left == 0 || budget.bytes_left == 0) return false;
    --budget.jars_left;
    auto bytes = zip.read(path, std::min(kMaxBundledJarBytes, budget.bytes_left));
    if (!bytes || !*bytes) continue;
    budget.bytes_left -= (*bytes)->size();
    auto inner = archive::ZipEntries::open_bytes(std::move(**bytes));
    if (!inner) continue;
    if (inner->contains(name)) return true;
    std::vector<std::string> nested;
    if (own_meta(*inner, true, &nested) && bundle_holds(*inner, nested, depth + 1, budget, name)) return true;
  }
  return false;
}

}  // namespace

bool bundled_jar_holds(const fs::path& jar, std::string_view name) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(jar, ec))) return false;
  auto zip = archive::ZipEntries::open(jar);
  if (!zip) return false;
  std::vector<std::string> jars;
  if (!own_meta(*zip, true, &jars)) return false;
  BundleBudget budget;
  return bundle_holds(*zip, jars, 1, budget, name);
}

std::optional<ModMeta> parse_fabric_mod_json(std::string_view text) { return fabric_meta(parse_lenient(text), nullptr); }

std::optional<ModMeta> read_fabric_mod_json(const fs::path& jar) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(jar, ec))) return std::nullopt;
  auto text = archive::read_entry(jar, "fabric.mod.json", kMaxModJsonBytes);
  if (!text || !*text) return std::nullopt;
  return parse_fabric_mod_json(**text);
}

std::vector<ModMeta> read_jar_mods(const fs::path& jar, bool quilt) {
  std::vector<ModMeta> out;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(jar, ec))) return out;
  auto zip = archive::ZipEntries::open(jar);
  if (!zip) return out;
  std::vector<std::string> jars;
  auto meta = own_meta(*zip, quilt, &jars);
  if (!meta) return out;
  out.push_back(std::move(*meta));
  BundleBudget budget;
  read_bundled(*zip, jars, 1, quilt, budget, out);
  return out;
}

ModIndex scan_mods_folder(const fs::path& mods_dir, std::stop_token stop, bool quilt) {
  ModIndex index;
  std::vector<ModMeta> bundled;
  std::error_code ec;
  for (fs::directory_iterator it(mods_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (stop.stop_requested()) break;
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (!name.ends_with(".jar")) continue;
    std::vector<ModMeta> mods = read_jar_mods(path, quilt);
    if (mods.empty()) continue;
    // Names that are not UTF-8 are shown with the replacement character.
    const std::string file = path_to_utf8(path.filename());
    for (ModMeta& m : mods) m.file = file;
    for (size_t i = 1; i < mods.size(); ++i) bundled.push_back(std::move(mods[i]));
    ModMeta& meta = mods.front();
    for (const std::string& provided : meta.provides)
      if (!index.contains(provided)) index.emplace(provided, meta);
    std::string own = meta.id;
    index.insert_or_assign(std::move(own), std::move(meta));
  }
  for (ModMeta& meta : bundled) {
    for (const std::string& provided : meta.provides)
      if (!index.contains(provided)) index.emplace(provided, meta);
    auto at = index.find(meta.id);
    if (at != index.end() && at->first == at->second.id &&
        (!at->second.bundled ||
         compare_mod_versions(parse_mod_version(at->second.version), parse_mod_version(meta.version)) >= 0))
      continue;
    std::string own = meta.id;
    index.insert_or_assign(std::move(own), std::move(meta));
  }
  return index;
}

}  // namespace zarvo::compat
