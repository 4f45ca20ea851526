#include "minecraft/install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "commands/job.hpp"
#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "core/leftovers.hpp"
#include "core/runtime.hpp"
#include "logger/log.hpp"
#include "minecraft/batch_records.hpp"
#include "minecraft/rules.hpp"
#include "minecraft/files_state.hpp"
#include "minecraft/verified.hpp"
#include "minecraft/versions.hpp"
#include "settings/settings.hpp"

namespace zarvo::minecraft {

namespace {

std::string with_slash(std::string base) {
  if (base.empty() || base.back() != '/') base += '/';
  return base;
}

std::string mojang_library_base(const Endpoints& e) { return with_slash(e.at("mojang.libraries")); }
std::string forge_maven_base(const Endpoints& e) { return with_slash(e.at("forge.maven")); }
std::string maven_central_base(const Endpoints& e) { return with_slash(e.at("maven.central")); }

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

// The files to have, and for each whether its digest must come from the
// repository's ".sha1" file because the document names none (none of them
// when sidecar is empty).
struct Wants {
  std::vector<net::DownloadTarget> targets;
  std::vector<bool> sidecar;

  void add(net::DownloadTarget t, bool from_sidecar) {
    sidecar.resize(targets.size());
    sidecar.push_back(from_sidecar);
    targets.push_back(std::move(t));
  }
  bool needs_sidecar(size_t i) const { return i < sidecar.size() && sidecar[i]; }
};

// The digest a Maven repository publishes beside an artifact, from the first
// of the target's addresses that has one; nothing when none does.
rt::Task<std::optional<std::string>> fetch_sidecar(net::HttpClient& http, net::DownloadTarget t) {
  std::vector<std::string> addresses{t.url};
  for (const auto& f : t.fallback_urls) addresses.push_back(f);
  for (const auto& url : addresses) {
    net::HttpRequest req;
    req.url = url + ".sha1";
    net::RequestOptions limits;
    limits.max_body_bytes = 4096;
    auto resp = co_await net::send(http, std::move(req), limits);
    if (!resp) {
      log_warn(kLogTarget, "GET {}.sha1: {}", url, resp.error().render());
      continue;
    }
    if (resp->status < 200 || resp->status > 299) continue;
    // "<hex>" or "<hex>  <file name>"; a page of HTML is no digest.
    std::string_view body = resp->body;
    size_t begin = body.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) continue;
    size_t end = body.find_first_of(" \t\r\n", begin);
    std::string_view token = body.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    if (!is_hex40(token)) {
      log_warn(kLogTarget, "{}.sha1 holds no SHA-1", url);
      continue;
    }
    std::string digest(token);
    for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    co_return digest;
  }
  co_return std::nullopt;
}

// The names in folder that part files there were made for ("<name>.part...").
std::unordered_set<std::string> part_stems_in(const std::string& folder) {
  std::unordered_set<std::string> stems;
  DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!d) return stems;
  while (const struct dirent* ent = ::readdir(d)) {
    const std::string_view name = ent->d_name;
    // A name may hold ".part" itself: every place it occurs could end a stem.
    for (size_t at = name.find(".part"); at != std::string_view::npos; at = name.find(".part", at + 1))
      if (at > 0) stems.emplace(name.substr(0, at));
  }
  ::closedir(d);
  return stems;
}

Error unverifiable(const net::DownloadTarget& t) {
  const std::string name = path_to_utf8(t.path.filename());
  return Error(tr(fmt::format("Knihovnu {} nelze ověřit: její úložiště k ní nemá kontrolní součet", name),
                  fmt::format("Library {} can't be verified: its repository has no checksum for it", name)));
}

// The targets grouped by folder, by their places in the list: those of
// folder k are items[start[k]] up to items[start[k + 1]].
struct Folders {
  std::vector<std::string_view> text;  // views into the targets' paths
  std::vector<uint32_t> start;
  std::vector<uint32_t> items;
};

Folders by_folder(const std::vector<net::DownloadTarget>& targets) {
  Folders out;
  std::vector<uint32_t> folder_of(targets.size());
  std::vector<uint32_t> count;
  std::unordered_map<std::string_view, uint32_t> at;
  for (size_t i = 0; i < targets.size(); ++i) {
    const std::string_view p = targets[i].path.native();
    const size_t slash = p.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
    auto [it, fresh] = at.try_emplace(folder, static_cast<uint32_t>(out.text.size()));
    if (fresh) {
      out.text.push_back(folder);
      count.push_back(0);
    }
    folder_of[i] = it->second;
    ++count[it->second];
  }
  out.start.resize(out.text.size() + 1);
  for (size_t k = 0; k < count.size(); ++k) out.start[k + 1] = out.start[k] + count[k];
  out.items.resize(targets.size());
  for (size_t k = 0; k < count.size(); ++k) count[k] = out.start[k];
  for (size_t i = 0; i < targets.size(); ++i) out.items[count[folder_of[i]]++] = static_cast<uint32_t>(i);
  return out;
}

// Blocking: the states of one folder's targets; a target whose path an
// earlier one has is marked repeated instead. The folder is opened once, so
// that each file's stat looks up its own name only; a folder that does not
// exist holds none of them.
void check_folder(verified::Records& records, const fs::path& root, std::string_view folder, std::span<uint32_t> items, const Wants& wants,
                  std::vector<verified::State>& states, std::vector<char>& repeated) {
  const auto& list = wants.targets;
  const auto name_of = [&](uint32_t i) { return std::string_view(list[i].path.native()).substr(folder.size()); };
  // By name, and in list order among equal paths: the first of them stays.
  std::sort(items.begin(), items.end(), [&](uint32_t a, uint32_t b) {
    const int c = name_of(a).compare(name_of(b));
    return c < 0 || (c == 0 && a < b);
  });
  int fd = -1;
  if (items.size() > 1 && !folder.empty()) {
    fd = ::open(std::string(folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // The first check clears a link planted on the way; the rest are missing.
      const net::DownloadTarget& t = list[items.front()];
      states[items.front()] =
          verified::check(records, root, t.path.native(), t.sha1, t.size, wants.needs_sidecar(items.front()));
      for (size_t k = 1; k < items.size(); ++k)
        if (name_of(items[k]) == name_of(items[k - 1])) repeated[items[k]] = 1;
      return;
    }
  }
  for (size_t k = 0; k < items.size(); ++k) {
    const uint32_t i = items[k];
    if (k > 0 && name_of(i) == name_of(items[k - 1])) {
      repeated[i] = 1;
      continue;
    }
    const net::DownloadTarget& t = list[i];
    states[i] = verified::check(records, root, t.path.native(), t.sha1, t.size, wants.needs_sidecar(i), fd);
  }
  if (fd >= 0) ::close(fd);
}

// Fetches what is missing or wrong of wants (each path once) and keeps the
// record of what was checked.
rt::Task<Status> fetch_verified(const GameFiles& files, Wants wants, size_t bound, const Job& job, std::string label) {
  net::HttpClient& http = *files.http;
  const fs::path root = files.meta_dir();
  // Shared with the blocking work below, which may outlive a cancelled wait.
  const std::shared_ptr<GameFilesState> state = files.state;
  const size_t n = wants.targets.size();
  // An earlier batch's record may still be on its way.
  if (files.records) co_await rt::run_blocking([records = files.records] { records->settle(); });

  // What is present and right stays; a wrong file is removed here, as the
  // downloader would otherwise take a file of the right size as done. The
  // folders are looked at on several threads: a warm check of tens of
  // thousands of files is a stat each and a look at the record.
  std::vector<verified::State> states(n, verified::State::missing);
  std::vector<char> repeated(n, 0);
  {
    Folders folders = by_folder(wants.targets);
    std::function<bool(size_t)> look = [&state, &root, &folders, &wants, &states, &repeated](size_t k) {
      const std::span<uint32_t> items(folders.items.data() + folders.start[k], folders.start[k + 1] - folders.start[k]);
      check_folder(state->verified, root, folders.text[k], items, wants, states, repeated);
      return true;
    };
    co_await rt::for_each_blocking(folders.text.size(), std::move(look));
  }
  auto save_job = [state, root] { verified::save(state->verified, root); };

  for (size_t i = 0; i < n; ++i) {
    net::DownloadTarget& t = wants.targets[i];
    if (repeated[i] || !wants.needs_sidecar(i) || t.sha1 || states[i] == verified::State::verified) continue;
    auto digest = co_await fetch_sidecar(http, t);
    if (!digest) {
      co_await rt::run_blocking(save_job);
      co_return unverifiable(t);
    }
    t.sha1 = *digest;
    if (states[i] == verified::State::no_digest) {
      auto recheck = [state, root, t] { return verified::check(state->verified, root, t.path.native(), t.sha1, t.size, true); };
      states[i] = co_await rt::run_blocking(std::move(recheck));
    }
  }

  // The list is held once: what is missing moves on, the rest goes now.
  std::vector<net::DownloadTarget> todo;
  for (size_t i = 0; i < n; ++i)
    if (!repeated[i] && states[i] != verified::State::verified) todo.push_back(std::move(wants.targets[i]));
  wants = {};
  states = {};
  repeated = {};
  if (todo.empty()) {
    co_await rt::run_blocking(save_job);
    co_return Status{};
  }
  // Those with a digest are vouched for by the record alone: no fsync each;
  // the batch is made durable once before the record says so.
  for (auto& t : todo) t.batch_durable = t.sha1.has_value();
  const std::vector<net::DownloadTarget>* list = &todo;
  // Part files of a killed run beside these targets would stay for ever. Each
  // folder is listed once; only a target that a name there could be a part
  // file of is swept (a fresh batch lists folders that do not exist yet).
  auto sweep_job = [list] {
    const auto start = leftovers::process_start();
    std::unordered_map<std::string_view, std::vector<const net::DownloadTarget*>> by_folder;
    for (const auto& t : *list) {
      std::string_view p = t.path.native();
      const size_t slash = p.rfind('/');
      by_folder[slash == std::string_view::npos ? std::string_view() : p.substr(0, slash)].push_back(&t);
    }
    for (const auto& [folder, targets] : by_folder) {
      const std::unordered_set<std::string> parted = part_stems_in(std::string(folder));
      if (parted.empty()) continue;
      for (const net::DownloadTarget* t : targets)
        if (parted.contains(t->path.filename().string())) leftovers::sweep_parts_of(t->path, start);
    }
  };
  co_await rt::run_blocking(std::move(sweep_job));

  // The batch reports after each end; this turns its counts into the page's
  // progress events. A named value, not a temporary: g++ 12 can destroy a
  // temporary argument of a coroutine twice.
  net::BatchProgress report = [job = &job, label](uint64_t done, uint64_t total, uint64_t) {
    job->progress(label, done, total);
  };
  std::span<const net::DownloadTarget> each(todo);
  Status s = co_await net::download_each(http, each, bound, std::move(report));
  // The files are placed and checked; whether the record may vouch for them
  // after a crash waits for the flush, which the records service does after
  // this batch returned, or this batch does itself without one.
  auto done = std::make_shared<const std::vector<net::DownloadTarget>>(std::move(todo));
  if (!files.records || !files.records->later(state, root, done)) {
    auto record_job = [state, root, done] {
      BatchRecords::flush_and_record(zarvo::sync_file_system, state->verified, root, *done);
    };
    co_await rt::run_blocking(std::move(record_job));
  }
  co_return s;
}

Error unsafe_log_config(const std::string& file_id) {
  return Error(tr(fmt::format("Konfigurace logování má neplatný název „{}“", utf8_lossy(file_id)),
                  fmt::format("The logging configuration has an invalid name \"{}\"", utf8_lossy(file_id))));
}

}  // namespace

Status check_document_paths(const fs::path& meta, const Json& doc) {
  const fs::path lib_dir = meta / "libraries";
  auto under_libraries = [&](const std::string& name, const std::string& rel) -> Status {
    if (!join_under(lib_dir, rel)) return unsafe_library_path(name, rel);
    return {};
  };
  const Json& libraries = json_member(doc, "libraries");
  if (libraries.is_array()) {
    for (const Json& lib : libraries) {
      const std::string name = json_text(lib, "name");
      const Json& downloads = json_member(lib, "downloads");
      if (auto linux_native = json_opt_text(json_member(lib, "natives"), "linux")) {
        std::string classifier = *linux_native;
        replace_all(classifier, "${arch}", "64");
        const Json& entry = json_member(json_member(downloads, "classifiers"), classifier.c_str());
        ZV_TRY_STATUS(under_libraries(name, json_opt_text(entry, "path").value_or(maven_path(name + ":" + classifier))));
      }
      const Json& classifiers = json_member(downloads, "classifiers");
      if (classifiers.is_object())
        for (const auto& [key, entry] : classifiers.items())
          if (auto rel = json_opt_text(entry, "path")) ZV_TRY_STATUS(under_libraries(name, *rel));
      const Json& art = json_member(downloads, "artifact");
      if (auto rel = json_opt_text(art, "path")) ZV_TRY_STATUS(under_libraries(name, *rel));
      else ZV_TRY_STATUS(under_libraries(name, maven_path(name)));
    }
  }
  const Json& log_file = json_member(json_member(json_member(doc, "logging"), "client"), "file");
  if (log_file.is_object()) {
    std::string file_id = json_opt_text(log_file, "id").value_or("client.xml");
    if (!join_under(meta / "assets" / "log_configs", file_id)) return unsafe_log_config(file_id);
  }
  // The asset index's id names its file and its laid-out folder.
  if (auto id = json_opt_text(json_member(doc, "assetIndex"), "id")) {
    if (!is_single_component(*id) || !is_single_component(*id + ".json"))
      return Error(tr(fmt::format("Index assetů má neplatný název „{}“", utf8_lossy(*id)),
                      fmt::format("The asset index has an invalid name \"{}\"", utf8_lossy(*id))));
  }
  return {};
}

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

rt::Task<Status> download_batch(const GameFiles& files, std::vector<net::DownloadTarget> targets, size_t bound, const Job& job,
                                std::string label) {
  Wants wants;
  wants.targets = std::move(targets);
  Status s = co_await fetch_verified(files, std::move(wants), bound, job, std::move(label));
  co_return s;
}

rt::Task<Result<VersionFiles>> install_version_files(const GameFiles& files, std::string id, const Job& job, Json doc) {
  const fs::path meta = files.meta_dir();
  const fs::path lib_dir = meta / "libraries";
  VersionFiles out;
  std::set<fs::path> main_jars;
  Wants wants;

  const Json& libraries = json_member(doc, "libraries");
  if (libraries.is_array()) {
    for (const Json& lib : libraries) {
      const Json& rules = json_member(lib, "rules");
      if (!rules_allow(rules.is_null() ? nullptr : &rules, {})) continue;
      const Json& clientreq = json_member(lib, "clientreq");
      if (clientreq.is_boolean() && !clientreq.get<bool>()) continue;
      const std::string name = json_text(lib, "name");
      const Json& downloads = json_member(lib, "downloads");
      const std::optional<std::string> lib_url = json_opt_text(lib, "url");

      // Native jar.
      if (auto linux_native = json_opt_text(json_member(lib, "natives"), "linux")) {
        std::string classifier = *linux_native;
        replace_all(classifier, "${arch}", "64");
        const Json& entry = json_member(json_member(downloads, "classifiers"), classifier.c_str());
        std::string rel = json_opt_text(entry, "path").value_or(maven_path(name + ":" + classifier));
        auto full = join_under(lib_dir, rel);
        if (!full) co_return unsafe_library_path(name, rel);
        std::string url;
        if (auto u = json_opt_text(entry, "url")) {
          url = *u;
        } else {
          // Natives are joined like main jars: a base without its slash would
          // name no file on the repository.
          url = with_slash(lib_url.value_or(mojang_library_base(files.endpoints))) + rel;
        }
        net::DownloadTarget t;
        t.url = std::move(url);
        t.path = *full;
        t.sha1 = json_opt_text(entry, "sha1");
        t.size = json_opt_u64(entry, "size");
        // Code that no digest vouches for is checked against the repository's.
        wants.add(t, !t.sha1);
        out.library_targets.push_back(std::move(t));
        out.native_jars.push_back(*full);
        if (!downloads.is_object() || !downloads.contains("artifact")) continue;
      }

      // Main jar.
      const Json& art = json_member(downloads, "artifact");
      std::string rel = json_opt_text(art, "path").value_or(maven_path(name));
      auto full = join_under(lib_dir, rel);
      if (!full) co_return unsafe_library_path(name, rel);
      if (!main_jars.insert(*full).second) continue;
      bool build = true;
      net::DownloadTarget t;
      if (auto u = json_opt_text(art, "url")) {
        if (u->empty()) build = false;
        t.url = *u;
      } else {
        const Endpoints& ends = files.endpoints;
        std::string base = lib_url.value_or(mojang_library_base(ends));
        std::string forge = forge_maven_base(ends);
        replace_all(base, ends.at("forge.files_legacy"), std::string_view(forge).substr(0, forge.size() - 1));
        base = with_slash(std::move(base));
        t.url = base + rel;
        for (const std::string& fb : {forge_maven_base(ends), maven_central_base(ends), mojang_library_base(ends)})
          if (fb != base) t.fallback_urls.push_back(fb + rel);
      }
      if (build) {
        t.path = *full;
        // Without an artifact entry (loader profiles) the library itself may
        // carry the digest and size.
        const Json& digest_source = art.is_object() ? art : lib;
        t.sha1 = json_opt_text(digest_source, "sha1");
        t.size = json_opt_u64(digest_source, "size");
        if (t.sha1 && !is_hex40(*t.sha1)) t.sha1.reset();
        wants.add(t, !t.sha1);
        out.library_targets.push_back(std::move(t));
      }
      out.classpath.push_back(*full);
    }
  }

  Wants& batch = wants;

  // Client jar, from the version that owns it.
  const std::string jar_id = client_jar_id(meta, id);
  auto jar_path = version_jar_path(meta, jar_id);
  if (!jar_path) co_return std::move(jar_path).error();
  Json owner_doc;
  const Json* source = &doc;
  if (jar_id != id) {
    auto resolved = co_await resolve_version_json(files, jar_id);
    if (!resolved) co_return std::move(resolved).error();
    owner_doc = std::move(*resolved);
    source = &owner_doc;
  }
  const Json& client = json_member(json_member(*source, "downloads"), "client");
  if (auto url = json_opt_text(client, "url")) {
    net::DownloadTarget t;
    t.url = *url;
    t.path = *jar_path;
    t.sha1 = json_opt_text(client, "sha1");
    t.size = json_opt_u64(client, "size");
    batch.add(std::move(t), false);
  } else if (!exists_quiet(*jar_path)) {
    co_return Error(tr(fmt::format("Chybí client jar pro {}", jar_id), fmt::format("Missing client jar for {}", jar_id)));
  }

  // Logging configuration.
  const Json& log_file = json_member(json_member(json_member(doc, "logging"), "client"), "file");
  if (log_file.is_object()) {
    std::string file_id = json_opt_text(log_file, "id").value_or("client.xml");
    auto path = join_under(meta / "assets" / "log_configs", file_id);
    if (!path) co_return unsafe_log_config(file_id);
    net::DownloadTarget t;
    t.url = json_text(log_file, "url");
    t.path = *path;
    t.sha1 = json_opt_text(log_file, "sha1");
    batch.add(std::move(t), false);
  }

  std::string label = tr("Stahuji knihovny", "Downloading libraries");
  Status fetched = co_await fetch_verified(files, std::move(batch), 24, job, label);
  if (!fetched) co_return std::move(fetched).error();
  co_return out;
}

std::vector<net::DownloadTarget> asset_objects(const Json& index, const fs::path& assets_dir, const Endpoints& endpoints) {
  std::vector<net::DownloadTarget> out;
  const Json& objects = json_member(index, "objects");
  if (!objects.is_object()) return out;
  const std::string base = with_slash(endpoints.at("mojang.resources"));
  const fs::path objects_dir = assets_dir / "objects";
  out.reserve(objects.size());
  // Objects that share a hash share a file: it is fetched once. The hashes
  // are looked at in place, in the index.
  struct NoCaseHash {
    size_t operator()(std::string_view s) const {
      size_t h = 14695981039346656037ull;
      for (char c : s) h = (h ^ static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)))) * 1099511628211ull;
      return h;
    }
  };
  struct NoCaseEqual {
    bool operator()(std::string_view a, std::string_view b) const { return iequals(a, b); }
  };
  std::unordered_set<std::string_view, NoCaseHash, NoCaseEqual> hashes;
  hashes.reserve(objects.size());
  // The paths are put together as text: each is a TargetPath, never parsed.
  const std::string objects_text = objects_dir.native() + "/";
  // nlohmann keeps object keys in byte order already.
  for (const auto& [name, obj] : objects.items()) {
    const std::string* hash = json_text_ptr(obj, "hash");
    if (!hash) continue;
    if (!is_hex40(*hash)) {
      log_warn(kLogTarget, "asset {} has a bad hash {:?}, skipped", utf8_lossy(name), utf8_lossy(*hash));
      continue;
    }
    if (!hashes.insert(*hash).second) continue;
    const std::string_view prefix = std::string_view(*hash).substr(0, 2);
    net::DownloadTarget t;
    t.url = fmt::format("{}{}/{}", base, prefix, *hash);
    std::string path;
    path.reserve(objects_text.size() + 43);
    path += objects_text;
    path += prefix;
    path += '/';
    path += *hash;
    t.path = net::TargetPath(std::move(path));
    t.sha1 = *hash;
    t.size = json_opt_u64(obj, "size");
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace zarvo::minecraft
