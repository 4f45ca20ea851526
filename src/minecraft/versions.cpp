/*
 * Fetches the JSON documents that describe game versions, keeps them current on disk and merges
 * them along their inheritance. resolve_version_json walks from the requested version up through
 * inheritsFrom, has ensure_version_json settle each document against the manifest before reading
 * it, then folds the chain from the farthest ancestor down with merge_version_json. client_jar_id
 * follows the same links but reads only what is already on disk, so the documents should be
 * fetched before it is asked. Nothing is remembered in memory between calls: the meta folder and
 * the manifest's cache file carry the state.
 */
#include "minecraft/versions.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "logger/log.hpp"
#include "minecraft/verified.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"

namespace zarvo::minecraft {

namespace {

// How many documents one inheritance chain may hold, the requested one included.
constexpr size_t kMaxChain = 8;

std::string debug_optional(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

// The result points into manifest, so it is good only while that document lives unchanged. Entries
// of an unexpected shape are skipped, and the first one with a matching id wins.
const Json* find_manifest_entry(const Json& manifest, std::string_view id) {
  if (!manifest.is_object()) return nullptr;
  auto versions = manifest.find("versions");
  if (versions == manifest.end() || !versions->is_array()) return nullptr;
  for (const Json& v : *versions) {
    if (!v.is_object()) continue;
    auto vid = v.find("id");
    if (vid != v.end() && vid->is_string() && vid->get_ref<const std::string&>() == id) return &v;
  }
  return nullptr;
}

}  // namespace

bool valid_version_id(std::string_view id) { return is_single_component(id); }

Error bad_version_id(std::string_view id) {
  return Error(tr(fmt::format("Neplatné id verze „{}“", utf8_lossy(id)),
                  fmt::format("Invalid version id \"{}\"", utf8_lossy(id))));
}

Result<fs::path> version_json_path(const fs::path& meta, std::string_view id) {
  // The id is checked before it is joined to the path, since an id with separators or ".." in it
  // could name a file outside the versions folder.
  if (!valid_version_id(id)) return bad_version_id(id);
  std::string name(id);
  return meta / "versions" / name / (name + ".json");
}

Result<fs::path> version_jar_path(const fs::path& meta, std::string_view id) {
  if (!valid_version_id(id)) return bad_version_id(id);
  std::string name(id);
  return meta / "versions" / name / (name + ".jar");
}

rt::Task<Result<Json>> version_manifest(const GameFiles& files) {
  std::string url = files.endpoints.at("mojang.version_manifest");
  fs::path cache = files.cache_dir() / "version_manifest_v2.json";
  auto manifest = co_await net::get_json_cached(*files.http, std::move(url), std::move(cache), 1800);
  co_return manifest;
}

rt::Task<Status> ensure_version_json(const GameFiles& files, std::string id) {
  const fs::path meta = files.meta_dir();
  auto path_r = version_json_path(meta, id);
  if (!path_r) co_return std::move(path_r).error();
  const fs::path path = *path_r;

  auto manifest = co_await version_manifest(files);
  if (!manifest) {
    // Without a manifest the local copy cannot be compared, but it still lets an already fetched
    // version work offline. Only a version with no local document fails here.
    if (exists_quiet(path)) {
      log_debug(kLogTarget, "version manifest unavailable, using the local {}.json: {}", id,
                manifest.error().render());
      co_return Status{};
    }
    co_return std::move(manifest).error();
  }

  const Json* entry = find_manifest_entry(*manifest, id);
  if (!entry) {
    // A version the manifest doesn't list is accepted when its document is already on disk; the id
    // counts as unknown only when neither has it.
    if (exists_quiet(path)) co_return Status{};
    co_return Error(tr(fmt::format("Verze {} neexistuje", id), fmt::format("Version {} doesn't exist", id)));
  }

  std::optional<std::string> expected;
  if (json_has_text(*entry, "sha1")) expected = json_text(*entry, "sha1");

  const bool present = exists_quiet(path);
  if (present) {
    // With no digest listed there is nothing to compare, so the present document stands.
    if (!expected) co_return Status{};
    auto local = digest::file_hex(digest::Algo::sha1, path);
    // Hexadecimal digests may differ in letter case and still be equal. A local file that cannot
    // be hashed falls through and is fetched again.
    if (local && iequals(*local, *expected)) co_return Status{};
    std::optional<std::string> local_digest;
    if (local) local_digest = *local;
    log_info(kLogTarget, "{}.json changed at Mojang (sha1 {} -> {}), downloading it again", id,
             debug_optional(local_digest), debug_optional(expected));
  }

  // The replacement arrives beside the document under a name of its own and
  // only then takes its place: a failed or corrupted download leaves the old
  // document as it was.
  net::DownloadTarget target;
  target.url = json_text(*entry, "url");
  target.sha1 = expected;
  target.path = path;
  // The name of its own also makes the download happen at all: download_file can accept a
  // non-empty file already at the target path by its length alone, which would keep the outdated
  // document.
  if (present) {
    target.path = path.parent_path() / temp_name(id + ".json", "incoming");
  }
  // No write may go through a link planted on the way to the document.
  verified::clear_planted_links(meta, target.path);
  Status got = co_await net::download_file(*files.http, target);
  if (!got) {
    if (present) {
      std::error_code ec;
      fs::remove(target.path, ec);
    }
    co_return got;
  }
  if (present) {
    std::error_code ec;
    // Both names are in one folder, so the rename replaces the old document in a single step.
    fs::rename(target.path, path, ec);
    if (ec) {
      fs::remove(target.path, ec);
      co_return Error::from_code(ec).context(fmt::format("replace {}", path_to_utf8(path)));
    }
  }
  co_return Status{};
}

// Leaves the version out, so that different versions of one library share a key: "g:a:1.0" gives
// "g:a" and "g:a:1.0:c" gives "g:a:c". A name of fewer than three parts is its own key, and parts
// after the fourth are ignored.
std::string library_key(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = name.find(':', start);
    if (colon == std::string_view::npos) {
      parts.push_back(name.substr(start));
      break;
    }
    parts.push_back(name.substr(start, colon - start));
    start = colon + 1;
  }
  if (parts.size() >= 4) return fmt::format("{}:{}:{}", parts[0], parts[1], parts[3]);
  if (parts.size() == 3) return fmt::format("{}:{}", parts[0], parts[1]);
  return std::string(name);
}

Json merge_version_json(const Json& parent, const Json& child) {
  // Libraries: the child's first; the parent's only where the child has no
  // library of the same key.
  static const Json kEmptyArray = Json::array();
  auto libs_of = [](const Json& doc) -> const Json& {
    if (doc.is_object()) {
      auto it = doc.find("libraries");
      if (it != doc.end() && it->is_array()) return *it;
    }
    return kEmptyArray;
  };
  const Json& child_libs = libs_of(child);
  const Json& parent_libs = libs_of(parent);
  std::unordered_set<std::string> keys;
  for (const Json& lib : child_libs) keys.insert(library_key(json_text(lib, "name")));
  Json libraries = Json::array();
  for (const Json& lib : child_libs) libraries.push_back(lib);
  // keys holds the child's libraries only, so parent libraries that share a key with each other
  // all stay. A child's "g:a:2" displaces the parent's "g:a:1" but not its "g:a:1:c".
  for (const Json& lib : parent_libs)
    if (!keys.count(library_key(json_text(lib, "name")))) libraries.push_back(lib);

  // Argument lists: the parent's followed by the child's.
  Json arguments = Json::object();
  if (parent.is_object()) {
    auto it = parent.find("arguments");
    if (it != parent.end() && it->is_object()) arguments = *it;
  }
  if (child.is_object()) {
    auto cargs = child.find("arguments");
    if (cargs != child.end() && cargs->is_object()) {
      // Only these two lists are taken from the child. A parent's ["x"] and a child's ["y"] become
      // ["x", "y"]; a kind the child lacks keeps the parent's list.
      for (const char* kind : {"game", "jvm"}) {
        auto list = cargs->find(kind);
        if (list == cargs->end() || !list->is_array()) continue;
        Json merged = Json::array();
        auto plist = arguments.find(kind);
        if (plist != arguments.end() && plist->is_array()) merged = *plist;
        for (const Json& item : *list) merged.push_back(item);
        arguments[kind] = std::move(merged);
      }
    }
  }

  Json out = parent.is_object() ? parent : Json::object();
  if (child.is_object()) {
    for (const auto& [key, value] : child.items()) {
      // The first two were merged above and must not be overwritten by the child's own;
      // inheritsFrom has served its purpose once the parent is merged in.
      if (key == "libraries" || key == "arguments" || key == "inheritsFrom") continue;
      out[key] = value;
    }
  }
  out["libraries"] = std::move(libraries);
  // Documents without argument lists don't gain an empty arguments object.
  if (!arguments.empty()) out["arguments"] = std::move(arguments);
  return out;
}

rt::Task<Result<Json>> resolve_version_json(const GameFiles& files, std::string id) {
  std::vector<Json> chain;
  std::vector<std::string> ids;
  std::string current = std::move(id);
  for (;;) {
    Status ensured = co_await ensure_version_json(files, current);
    if (!ensured) co_return std::move(ensured).error();
    auto path = version_json_path(files.meta_dir(), current);
    if (!path) co_return std::move(path).error();
    auto doc = read_json_file(*path);
    if (!doc) co_return std::move(doc).error();
    ids.push_back(current);
    chain.push_back(std::move(*doc));
    const Json& last = chain.back();
    // Reaching kMaxChain ends the walk without an error, and what was read so far is merged.
    if (!json_has_text(last, "inheritsFrom") || chain.size() >= kMaxChain) break;
    std::string parent = json_text(last, "inheritsFrom");
    if (std::find(ids.begin(), ids.end(), parent) != ids.end()) {
      // Following it would only pile up copies of the same documents.
      std::string road;
      for (const auto& v : ids) road += v + " -> ";
      road += parent;
      co_return Error(tr(fmt::format("Verze {} dědí sama ze sebe ({})", ids.front(), road),
                         fmt::format("Version {} inherits from itself ({})", ids.front(), road)));
    }
    current = std::move(parent);
  }
  if (chain.size() == 1) co_return std::move(chain.front());
  Json acc = std::move(chain.back());
  // The chain runs from the requested version to its farthest ancestor, so it is merged backwards.
  // With three documents, acc starts as chain[2] and takes chain[1], then chain[0], whose keys
  // therefore win.
  for (size_t i = chain.size() - 1; i-- > 0;) acc = merge_version_json(acc, chain[i]);
  co_return acc;
}

// The nearest document with a "jar" entry decides. Without one, the answer is the last version of
// the chain, or the first whose document cannot be read.
std::string client_jar_id(const fs::path& meta, std::string_view id) {
  std::string current(id);
  int followed = 0;
  for (;;) {
    auto path = version_json_path(meta, current);
    if (!path) return current;
    auto doc = read_json_file(*path);
    if (!doc) return current;
    if (json_has_text(*doc, "jar")) return json_text(*doc, "jar");
    if (!json_has_text(*doc, "inheritsFrom")) return current;
    std::string parent = json_text(*doc, "inheritsFrom");
    // Bounds the walk to eight documents, which also ends a chain that loops; the eighth's parent
    // is returned unread.
    if (++followed > 7) return parent;
    current = std::move(parent);
  }
}

}  // namespace zarvo::minecraft
