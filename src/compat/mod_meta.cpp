#include "compat/mod_meta.hpp"

#include <algorithm>
#include <map>
#include <span>
#include <system_error>

#include <sys/stat.h>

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

// How deep Quilt's nested forms (version lists, "unless") are followed, and
// how many predicate alternatives "all" may multiply out to; a rule past
// either is not judged.
constexpr int kMaxQuiltNesting = 8;
constexpr size_t kMaxQuiltAlternatives = 64;

// Every pairing of one predicate of `a` with one of `b`: both must hold.
std::optional<std::vector<std::string>> both(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() * b.size() > kMaxQuiltAlternatives) return std::nullopt;
  std::vector<std::string> out;
  for (const std::string& x : a)
    for (const std::string& y : b) out.push_back(x.empty() || y.empty() ? x + y : x + " " + y);
  return out;
}

// Quilt's "versions" as predicates of which any may hold: a specifier, a
// list of them (any), or {"any": [...]} / {"all": [...]} nesting those.
// Nothing when the value takes another form.
std::optional<std::vector<std::string>> quilt_versions(const json& v, int depth) {
  if (depth > kMaxQuiltNesting) return std::nullopt;
  if (v.is_string()) return std::vector<std::string>{v.get<std::string>()};
  const json* list = &v;
  bool all = false;
  if (v.is_object()) {
    if (v.size() != 1) return std::nullopt;
    all = v.contains("all");
    if (!all && !v.contains("any")) return std::nullopt;
    list = &v.begin().value();
  }
  if (!list->is_array()) return std::nullopt;
  std::vector<std::string> out;
  if (all) out.emplace_back("");  // the empty predicate holds for every version
  for (const json& e : *list) {
    auto alternatives = quilt_versions(e, depth + 1);
    if (!alternatives) return std::nullopt;
    if (all) {
      auto joined = both(out, *alternatives);
      if (!joined) return std::nullopt;
      out = std::move(*joined);
    } else {
      out.insert(out.end(), alternatives->begin(), alternatives->end());
      if (out.size() > kMaxQuiltAlternatives) return std::nullopt;
    }
  }
  return out;
}

// A mod reference "group:id" or "id" as the id alone.
std::string quilt_mod_id(const std::string& ref) {
  const size_t colon = ref.rfind(':');
  return colon == std::string::npos ? ref : ref.substr(colon + 1);
}

// One entry of "depends", "breaks" or "unless": a mod reference, a
// dependency object, or a list of those. Nothing when it can't be read whole.
std::optional<QuiltRule> quilt_rule(const json& v, int depth) {
  if (depth > kMaxQuiltNesting) return std::nullopt;
  if (v.is_string()) return QuiltRule{QuiltDep{quilt_mod_id(v.get<std::string>()), {"*"}}};
  if (v.is_array()) {
    QuiltRule out;
    for (const json& e : v) {
      if (e.is_array()) return std::nullopt;
      auto one = quilt_rule(e, depth + 1);
      if (!one) return std::nullopt;
      out.insert(out.end(), one->begin(), one->end());
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  if (!v.is_object()) return std::nullopt;
  auto id = v.find("id");
  if (id == v.end() || !id->is_string()) return std::nullopt;
  QuiltDep dep{quilt_mod_id(id->get<std::string>()), {"*"}};
  if (auto versions = v.find("versions"); versions != v.end()) {
    auto read = quilt_versions(*versions, depth + 1);
    if (!read) return std::nullopt;
    dep.versions = std::move(*read);
  }
  if (auto optional = v.find("optional"); optional != v.end()) {
    if (!optional->is_boolean()) return std::nullopt;
    dep.optional = optional->get<bool>();
  }
  if (auto unless = v.find("unless"); unless != v.end()) {
    auto read = quilt_rule(*unless, depth + 1);
    if (!read) return std::nullopt;
    dep.unless = std::move(*read);
  }
  return QuiltRule{std::move(dep)};
}

// The entries of a "depends" or "breaks" list that can be read; one that
// can't is left unjudged rather than guessed at.
std::vector<QuiltRule> quilt_rules(const json& loader, const char* key) {
  std::vector<QuiltRule> out;
  auto list = loader.find(key);
  if (list == loader.end() || !list->is_array()) return out;
  for (const json& e : *list)
    if (auto rule = quilt_rule(e, 1)) out.push_back(std::move(*rule));
  return out;
}

// Whether the dependency holds among the indexed mods: waived by one of its
// "unless", or its mod present in a version it accepts, or optional and absent.
bool quilt_holds(const QuiltDep& dep, const ModIndex& index, int depth = 0) {
  if (depth < kMaxQuiltNesting &&
      std::any_of(dep.unless.begin(), dep.unless.end(),
                  [&](const QuiltDep& u) { return quilt_holds(u, index, depth + 1); }))
    return true;
  auto target = index.find(dep.id);
  if (target == index.end()) return dep.optional;
  return version_matches(target->second.version, dep.versions);
}

// Whether a "breaks" dependency stands: its mod present in a version it
// names, and nothing of its "unless" holding.
bool quilt_breaks_now(const QuiltDep& dep, const ModIndex& index) {
  if (std::any_of(dep.unless.begin(), dep.unless.end(), [&](const QuiltDep& u) { return quilt_holds(u, index, 1); }))
    return false;
  auto target = index.find(dep.id);
  return target != index.end() && version_matches(target->second.version, dep.versions);
}

// Adds the target's predicates to rules kept in target order; `conjoin`
// makes both lists hold (two "depends" on one mod), else either (two
// "breaks"). A pairing past the cap keeps the first rule alone.
void add_rule(ModRules& rules, const std::string& target, const std::vector<std::string>& predicates, bool conjoin) {
  auto at = std::lower_bound(rules.begin(), rules.end(), target,
                             [](const auto& rule, const std::string& t) { return rule.first < t; });
  if (at == rules.end() || at->first != target) {
    rules.insert(at, {target, predicates});
    return;
  }
  if (!conjoin) {
    at->second.insert(at->second.end(), predicates.begin(), predicates.end());
  } else if (auto joined = both(at->second, predicates)) {
    at->second = std::move(*joined);
  }
}

// Quilt's rules of one record judged against the index, in Fabric's form:
// a "depends" entry that doesn't hold names the first of its mods that is
// present (else its first), a "breaks" entry that stands names its first.
void settle_quilt_rules(ModMeta& meta, const ModIndex& index) {
  ModRules depends, breaks;
  for (const QuiltRule& rule : meta.quilt_depends) {
    if (std::any_of(rule.begin(), rule.end(), [&](const QuiltDep& d) { return quilt_holds(d, index); })) continue;
    auto named = std::find_if(rule.begin(), rule.end(), [&](const QuiltDep& d) { return index.contains(d.id); });
    const QuiltDep& dep = named == rule.end() ? rule.front() : *named;
    add_rule(depends, dep.id, dep.versions, true);
  }
  for (const QuiltRule& rule : meta.quilt_breaks) {
    if (!std::all_of(rule.begin(), rule.end(), [&](const QuiltDep& d) { return quilt_breaks_now(d, index); })) continue;
    add_rule(breaks, rule.front().id, rule.front().versions, false);
  }
  meta.depends = std::move(depends);
  meta.breaks = std::move(breaks);
}

// Quilt metadata: its id, version, provided ids, rules and bundled jars.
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
      if (e.is_string()) meta.provides.push_back(quilt_mod_id(e.get<std::string>()));
      else if (e.is_object())
        if (auto pid = e.find("id"); pid != e.end() && pid->is_string()) {
          meta.provides.push_back(quilt_mod_id(pid->get<std::string>()));
          if (auto v = e.find("version"); v != e.end() && v->is_string())
            meta.provided_versions.insert_or_assign(meta.provides.back(), v->get<std::string>());
        }
    }
  meta.quilt_depends = quilt_rules(*q, "depends");
  meta.quilt_breaks = quilt_rules(*q, "breaks");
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

std::vector<std::string> quilt_required_ids(const ModMeta& meta) {
  std::vector<std::string> out;
  for (const QuiltRule& rule : meta.quilt_depends)
    if (rule.size() == 1 && !rule.front().optional && rule.front().unless.empty()) out.push_back(rule.front().id);
  return out;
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
  out.reserve(1 + jars.size());
  BundleBudget budget;
  read_bundled(*zip, jars, 1, quilt, budget, out);
  return out;
}

size_t BundleMemo::size() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

std::optional<std::vector<ModMeta>> BundleMemo::find(const std::string& path, const Stamp& stamp) const {
  std::lock_guard lock(mutex_);
  auto at = kept_.find(path);
  if (at == kept_.end() || !(at->second.stamp == stamp)) return std::nullopt;
  return at->second.bundled;
}

void BundleMemo::keep(const std::string& path, const Stamp& stamp, const std::vector<ModMeta>& bundled) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (std::chrono::nanoseconds(std::max(stamp.mtime_ns, stamp.ctime_ns)) + settle_ > now) return;
  std::lock_guard lock(mutex_);
  if (auto at = kept_.find(path); at != kept_.end()) {
    mods_ -= at->second.bundled.size();
    kept_.erase(at);
  }
  if (bundled.size() > max_mods_) return;
  if (mods_ + bundled.size() > max_mods_) {
    kept_.clear();
    mods_ = 0;
  }
  kept_.emplace(path, Kept{stamp, bundled});
  mods_ += bundled.size();
}

namespace {

// The file's identity and times as lstat gives them; nothing for anything
// but a regular file (links are not followed).
std::optional<BundleMemo::Stamp> stamp_of(const fs::path& path, bool quilt) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return BundleMemo::Stamp{static_cast<uint64_t>(st.st_dev),
                           static_cast<uint64_t>(st.st_ino),
                           static_cast<uint64_t>(st.st_size),
                           int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                           int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec,
                           quilt};
}

// The record under each id it provides that has no entry yet, with the
// provided id's own version when it has one.
void index_provided(ModIndex& index, const ModMeta& meta) {
  for (const std::string& provided : meta.provides) {
    if (index.contains(provided)) continue;
    auto at = index.emplace(provided, meta).first;
    if (auto v = meta.provided_versions.find(provided); v != meta.provided_versions.end())
      at->second.version = v->second;
  }
}

// A folder's jar as read_jar_mods reads it, its bundled mods from `memo`
// when it has them for this very file. The stamp is taken before the jar is
// opened: a change after it makes the next scan's stamp differ, so what is
// kept under it is never a later file's.
std::vector<ModMeta> read_folder_jar(const fs::path& jar, bool quilt, BundleMemo* memo) {
  std::vector<ModMeta> out;
  const auto stamp = stamp_of(jar, quilt);
  if (!stamp) return out;
  auto zip = archive::ZipEntries::open(jar);
  if (!zip) return out;
  std::vector<std::string> jars;
  auto meta = own_meta(*zip, quilt, &jars);
  if (!meta) return out;
  out.push_back(std::move(*meta));
  if (jars.empty()) return out;
  const std::string key = jar.native();
  if (memo)
    if (auto kept = memo->find(key, *stamp)) {
      out.insert(out.end(), std::make_move_iterator(kept->begin()), std::make_move_iterator(kept->end()));
      return out;
    }
  out.reserve(1 + jars.size());
  BundleBudget budget;
  read_bundled(*zip, jars, 1, quilt, budget, out);
  if (memo) memo->keep(key, *stamp, std::vector<ModMeta>(out.begin() + 1, out.end()));
  return out;
}

}  // namespace

ModIndex scan_mods_folder(const fs::path& mods_dir, std::stop_token stop, bool quilt, BundleMemo* memo) {
  ModIndex index;
  // Each jar's bundled mods, by jar: moved as whole lists, not one by one.
  std::vector<std::vector<ModMeta>> bundled;
  std::error_code ec;
  for (fs::directory_iterator it(mods_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (stop.stop_requested()) break;
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (!name.ends_with(".jar")) continue;
    std::vector<ModMeta> mods = read_folder_jar(path, quilt, memo);
    if (mods.empty()) continue;
    // Names that are not UTF-8 are shown with the replacement character.
    const std::string file = path_to_utf8(path.filename());
    for (ModMeta& m : mods) m.file = file;
    ModMeta& meta = mods.front();
    index_provided(index, meta);
    std::string own = meta.id;
    index.insert_or_assign(std::move(own), std::move(meta));
    if (mods.size() > 1) bundled.push_back(std::move(mods));
  }
  for (std::vector<ModMeta>& mods : bundled)
  for (ModMeta& meta : std::span(mods).subspan(1)) {
    index_provided(index, meta);
    auto at = index.find(meta.id);
    if (at != index.end() && at->first == at->second.id &&
        (!at->second.bundled ||
         compare_mod_versions(parse_mod_version(at->second.version), parse_mod_version(meta.version)) >= 0))
      continue;
    std::string own = meta.id;
    index.insert_or_assign(std::move(own), std::move(meta));
  }
  // Settling reads only the ids and versions of the index, which it leaves
  // as they are.
  if (quilt)
    for (auto& [key, meta] : index)
      if (!meta.quilt_depends.empty() || !meta.quilt_breaks.empty()) settle_quilt_rules(meta, index);
  return index;
}

}  // namespace zarvo::compat
