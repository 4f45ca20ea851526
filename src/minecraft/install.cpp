#include "minecraft/install.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "commands/events.hpp"
#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "logger/log.hpp"
#include "minecraft/rules.hpp"
#include "minecraft/versions.hpp"
#include "settings/settings.hpp"

namespace zarvo::minecraft {

namespace {

std::string with_slash(std::string base) {
  if (base.empty() || base.back() != '/') base += '/';
  return base;
}

std::string mojang_library_base() { return with_slash(endpoint("mojang.libraries")); }
std::string forge_maven_base() { return with_slash(endpoint("forge.maven")); }
std::string maven_central_base() { return with_slash(endpoint("maven.central")); }

std::string text_or_empty(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<std::string> opt_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a non-negative integer is a size.
std::optional<uint64_t> opt_size(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

const Json& member(const Json& obj, const char* key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

Error unsafe_library_path(const std::string& name, const std::string& rel) {
  return Error(tr(fmt::format("Knihovna {} má neplatnou cestu „{}“", name, utf8_lossy(rel)),
                  fmt::format("Library {} has an invalid path \"{}\"", name, utf8_lossy(rel))));
}

bool is_hex40(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

std::string maven_path(std::string_view coordinate) {
  std::string_view rest = coordinate;
  std::string ext = "jar";
  if (auto at = rest.find('@'); at != std::string_view::npos) {
    ext = std::string(rest.substr(at + 1));
    rest = rest.substr(0, at);
  }
  std::string parts[4];
  size_t n = 0, start = 0;
  bool has_classifier = false;
  for (;;) {
    size_t colon = rest.find(':', start);
    std::string_view part = rest.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (n < 4) parts[n] = std::string(part);
    if (n == 3) has_classifier = true;
    ++n;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  std::string group = parts[0];
  for (char& c : group)
    if (c == '.') c = '/';
  const std::string& artifact = parts[1];
  const std::string& version = parts[2];
  std::string out = fmt::format("{}/{}/{}/{}-{}", group, artifact, version, artifact, version);
  if (has_classifier) out += "-" + parts[3];
  out += "." + ext;
  return out;
}

rt::Task<Status> download_batch(std::vector<net::DownloadTarget> targets, size_t bound, std::string task,
                                std::string label) {
  // The batch drops present files, logs its size and reports after each end;
  // this turns its counts into the page's progress events.
  // A named value, not a temporary: g++ 12 can destroy a temporary argument
  // of a coroutine twice.
  net::BatchProgress report = [task, label](uint64_t done, uint64_t total, uint64_t) {
    emit_progress(task, label, done, total);
  };
  Status s = co_await net::download_all(std::move(targets), bound, std::move(report));
  co_return s;
}

rt::Task<Result<VersionFiles>> install_version_files(std::string id, std::string task, Json doc) {
  const fs::path lib_dir = meta_dir() / "libraries";
  VersionFiles out;
  std::set<fs::path> main_jars;

  const Json& libraries = member(doc, "libraries");
  if (libraries.is_array()) {
    for (const Json& lib : libraries) {
      const Json& rules = member(lib, "rules");
      if (!rules_allow(rules.is_null() ? nullptr : &rules, {})) continue;
      const Json& clientreq = member(lib, "clientreq");
      if (clientreq.is_boolean() && !clientreq.get<bool>()) continue;
      const std::string name = text_or_empty(lib, "name");
      const Json& downloads = member(lib, "downloads");
      const std::optional<std::string> lib_url = opt_text(lib, "url");

      // Native jar.
      if (auto linux_native = opt_text(member(lib, "natives"), "linux")) {
        std::string classifier = *linux_native;
        replace_all(classifier, "${arch}", "64");
        const Json& entry = member(member(downloads, "classifiers"), classifier.c_str());
        std::string rel = opt_text(entry, "path").value_or(maven_path(name + ":" + classifier));
        auto full = join_under(lib_dir, rel);
        if (!full) co_return unsafe_library_path(name, rel);
        std::string url;
        if (auto u = opt_text(entry, "url")) {
          url = *u;
        } else {
          // Natives are joined like main jars: a base without its slash would
          // name no file on the repository.
          url = with_slash(lib_url.value_or(mojang_library_base())) + rel;
        }
        net::DownloadTarget t;
        t.url = std::move(url);
        t.path = *full;
        t.sha1 = opt_text(entry, "sha1");
        t.size = opt_size(entry, "size");
        out.library_targets.push_back(std::move(t));
        out.native_jars.push_back(*full);
        if (!downloads.is_object() || !downloads.contains("artifact")) continue;
      }

      // Main jar.
      const Json& art = member(downloads, "artifact");
      std::string rel = opt_text(art, "path").value_or(maven_path(name));
      auto full = join_under(lib_dir, rel);
      if (!full) co_return unsafe_library_path(name, rel);
      if (!main_jars.insert(*full).second) continue;
      bool build = true;
      net::DownloadTarget t;
      if (auto u = opt_text(art, "url")) {
        if (u->empty()) build = false;
        t.url = *u;
      } else {
        std::string base = lib_url.value_or(mojang_library_base());
        std::string forge = forge_maven_base();
        replace_all(base, endpoint("forge.files_legacy"), std::string_view(forge).substr(0, forge.size() - 1));
        base = with_slash(std::move(base));
        t.url = base + rel;
        for (const std::string& fb : {forge_maven_base(), maven_central_base(), mojang_library_base()})
          if (fb != base) t.fallback_urls.push_back(fb + rel);
      }
      if (build) {
        t.path = *full;
        t.sha1 = opt_text(art, "sha1");
        t.size = opt_size(art, "size");
        out.library_targets.push_back(std::move(t));
      }
      out.classpath.push_back(*full);
    }
  }

  std::vector<net::DownloadTarget> batch = out.library_targets;

  // Client jar, from the version that owns it.
  const std::string jar_id = client_jar_id(id);
  auto jar_path = version_jar_path(jar_id);
  if (!jar_path) co_return std::move(jar_path).error();
  Json owner_doc;
  const Json* source = &doc;
  if (jar_id != id) {
    auto resolved = co_await resolve_version_json(jar_id);
    if (!resolved) co_return std::move(resolved).error();
    owner_doc = std::move(*resolved);
    source = &owner_doc;
  }
  const Json& client = member(member(*source, "downloads"), "client");
  if (auto url = opt_text(client, "url")) {
    net::DownloadTarget t;
    t.url = *url;
    t.path = *jar_path;
    t.sha1 = opt_text(client, "sha1");
    t.size = opt_size(client, "size");
    batch.push_back(std::move(t));
  } else if (!exists_quiet(*jar_path)) {
    co_return Error(tr(fmt::format("Chybí client jar pro {}", jar_id), fmt::format("Missing client jar for {}", jar_id)));
  }

  // Logging configuration.
  const Json& log_file = member(member(member(doc, "logging"), "client"), "file");
  if (log_file.is_object()) {
    std::string file_id = opt_text(log_file, "id").value_or("client.xml");
    auto path = join_under(meta_dir() / "assets" / "log_configs", file_id);
    if (!path)
      co_return Error(tr(fmt::format("Konfigurace logování má neplatný název „{}“", utf8_lossy(file_id)),
                         fmt::format("The logging configuration has an invalid name \"{}\"", utf8_lossy(file_id))));
    net::DownloadTarget t;
    t.url = text_or_empty(log_file, "url");
    t.path = *path;
    t.sha1 = opt_text(log_file, "sha1");
    batch.push_back(std::move(t));
  }

  std::string label = tr("Stahuji knihovny", "Downloading libraries");
  Status fetched = co_await download_batch(std::move(batch), 24, task, label);
  if (!fetched) co_return std::move(fetched).error();
  co_return out;
}

std::vector<net::DownloadTarget> asset_objects(const Json& index, const fs::path& assets_dir) {
  std::vector<net::DownloadTarget> out;
  const Json& objects = member(index, "objects");
  if (!objects.is_object()) return out;
  const std::string base = with_slash(endpoint("mojang.resources"));
  const fs::path objects_dir = assets_dir / "objects";
  out.reserve(objects.size());
  // nlohmann keeps object keys in byte order already.
  for (const auto& [name, obj] : objects.items()) {
    auto hash = opt_text(obj, "hash");
    if (!hash) continue;
    if (!is_hex40(*hash)) {
      log_warn(kLogTarget, "asset {} has a bad hash {:?}, skipped", utf8_lossy(name), utf8_lossy(*hash));
      continue;
    }
    const std::string prefix = hash->substr(0, 2);
    net::DownloadTarget t;
    t.url = fmt::format("{}{}/{}", base, prefix, *hash);
    t.path = objects_dir / prefix / *hash;
    t.sha1 = *hash;
    t.size = opt_size(obj, "size");
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace zarvo::minecraft
