/*
 * Installs a mod loader for an instance and returns the id of the version document it leaves under
 * meta. Fabric and Quilt need just a profile document from their meta service. Forge and NeoForge
 * go through an installer jar, which is checked against its published SHA-1, cached, and then
 * either unpacked here (old format) or run as a Java child process. Names in fetched documents are
 * checked before they become paths. File work goes through rt::run_blocking, and digests already
 * checked are remembered in the shared state. A marker written last lets a later call return
 * early.
 */
#include "loaders/install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/job.hpp"
#include "core/archive.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "java/java.hpp"
#include "logger/log.hpp"
#include "minecraft/install.hpp"
#include "minecraft/files_state.hpp"
#include "minecraft/verified.hpp"
#include "minecraft/versions.hpp"
#include "net/http.hpp"
#include "process/process.hpp"
#include "settings/os_error.hpp"
#include "settings/settings.hpp"

namespace zarvo::loaders {

namespace {

// Written after a clean run of a modern installer; without it, a version document on disk does not
// count as installed.
constexpr const char* kMarkerName = "zarvo-installed.json";

Error invalid_jar(std::string detail) {
  return Error(std::move(detail)).context(tr("installer není platný jar", "the installer isn't a valid jar"));
}

// An entry of the installer, refused beyond 256 MiB (an archive built to
// exhaust memory); nothing when the jar has no such entry. A jar that cannot
// be opened is the system's error naming it, one that is no zip archive (or
// holds a damaged entry) the archive's error.
Result<std::optional<std::string>> jar_entry(const fs::path& jar, std::string_view name) {
  // The outer result is the reading, the inner optional the entry: a missing entry comes back as
  // success without a value, which callers use to tell installer formats apart.
  auto got = archive::read_entry(jar, name, uint64_t{256} << 20);
  if (got) return got;
  if (got.error().sys) return os_error(FileAction::read, jar, got.error().sys);
  return invalid_jar(got.error().render());
}

// A SHA-1 is 160 bits, so 40 hex digits. Both letter cases pass here, and published_sha1 folds
// them.
bool is_hex40(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// On top of the single-component check, a backslash and control characters are refused. The cast
// matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and count as control
// characters.
bool plain_name(std::string_view s) {
  if (!is_single_component(s) || s.find('\\') != std::string_view::npos) return false;
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

Error bad_name(std::string_view what, std::string_view value) {
  // The refused value may hold arbitrary bytes, so it is made valid UTF-8 before it goes into a
  // message.
  return Error(tr(fmt::format("Loader uvádí neplatné {} „{}“", what, utf8_lossy(value)),
                  fmt::format("The loader names an invalid {} \"{}\"", what, utf8_lossy(value))));
}

Error install_failed(const std::string& loader, const std::string& text) {
  return Error(tr(fmt::format("Instalace {} selhala:\n{}", loader, text),
                  fmt::format("Installing {} failed:\n{}", loader, text)));
}

// The digest the repository publishes beside the installer.
rt::Task<Result<std::string>> published_sha1(net::HttpClient& http, std::string url, std::string loader) {
  // Every failure below goes through here, so the user reads that the installer cannot be
  // verified, with the cause beneath. No digest means no install.
  auto unverifiable = [&](std::string why) {
    return Error(std::move(why)).context(tr(fmt::format("Installer {} nelze ověřit", loader),
                                            fmt::format("The {} installer can't be verified", loader)));
  };
  net::HttpRequest req;
  req.url = url + ".sha1";
  net::RequestOptions limits = net::document_options(http);
  // The expected body is one digest and perhaps a file name, so a small limit is enough.
  limits.max_body_bytes = 4096;
  auto resp = co_await net::send(http, std::move(req), limits);
  if (!resp) co_return unverifiable(std::move(resp).error().context("GET " + url + ".sha1").render());
  if (resp->status < 200 || resp->status > 299)
    co_return unverifiable(fmt::format("GET {}.sha1 -> {}", url, net::status_text(resp->status)));
  // "<hex>" or "<hex>  <file name>".
  std::string_view body = resp->body;
  // Takes the first word of the body: from "<hex>  forge.jar" it keeps "<hex>". A blank body
  // leaves the token empty, which the next check refuses.
  size_t begin = body.find_first_not_of(" \t\r\n");
  std::string_view token;
  if (begin != std::string_view::npos) {
    size_t end = body.find_first_of(" \t\r\n", begin);
    token = body.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
  }
  if (!is_hex40(token)) co_return unverifiable(fmt::format("{}.sha1 holds no SHA-1", url));
  std::string digest(token);
  // Digests are compared as text, so the letter case has to be made uniform first.
  for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  co_return digest;
}

// The installer in the cache, matching the published digest: a cached copy
// that does not match is removed and fetched once more.
rt::Task<Status> fetch_installer(net::HttpClient& http, std::string url, fs::path file, std::string sha1) {
  // Three outcomes: true means the cached file can be used, false that it must be fetched, and an
  // error ends the install. Path and digest are captured by value, so the check does not depend on
  // the caller's variables.
  auto check = [file, sha1]() -> Result<bool> {
    if (!exists_quiet(file)) return false;
    auto have = digest::file_hex(digest::Algo::sha1, file);
    if (!have) return std::move(have).error();
    if (*have == sha1) return true;
    log_warn(kLogTarget, "cached installer {} has SHA-1 {}, the repository publishes {}: fetching it again",
             path_to_utf8(file), *have, sha1);
    std::error_code ec;
    fs::remove(file, ec);
    // If the mismatched file cannot be removed, the install stops here rather than downloading
    // over it.
    if (ec) return os_error(FileAction::remove, file, ec);
    return false;
  };
  auto good = co_await rt::run_blocking(check);
  if (!good) co_return std::move(good).error();
  if (*good) co_return Status{};
  net::DownloadTarget t;
  t.url = url;
  t.path = file;
  t.sha1 = sha1;
  // The download keeps a file only when its digest matches.
  co_return co_await net::download_file(http, t);
}

// Fetches the profile, checks it, and stores it as the version document. No installer runs and no
// marker is written, so each call fetches the profile and writes it again.
rt::Task<Result<std::string>> install_profile(const minecraft::GameFiles& files, std::string loader, std::string game,
                                              std::string version) {
  net::HttpClient& http = *files.http;
  const fs::path meta = files.meta_dir();
  const std::string base = endpoint_base(files.endpoints, loader == "fabric" ? "fabric.meta" : "quilt.meta");
  // The two services share the path layout but differ in API version. The caller lets no other
  // loader in here.
  const std::string api = loader == "fabric" ? "/v2" : "/v3";
  auto profile = co_await net::get_json(http, fmt::format("{}{}/versions/loader/{}/{}/profile/json", base, api,
                                                    url_segment(game), url_segment(version)));
  if (!profile) co_return std::move(profile).error();
  // check_version_document lets an absent id pass, so its presence is tested separately; the id
  // names the file written below.
  if (!json_text_ptr(*profile, "id")) co_return Error("bad profile");
  ZV_CO_TRY_STATUS(check_version_document(meta, *profile));
  // Taken before the document is moved into the write step, which leaves the profile without its
  // contents.
  const std::string id = json_text(*profile, "id");
  auto path = minecraft::version_json_path(meta, id);
  if (!path) co_return std::move(path).error();
  auto write = [path = *path, doc = std::move(*profile)]() { return write_json_file(path, doc); };
  Status written = co_await rt::run_blocking(write);
  if (!written) co_return std::move(written).error();
  co_return id;
}

// A legacy installer leaves the id empty here; it is known once its install profile has been read.
struct ModernInstaller {
  bool legacy = false;
  std::string id;
};

// What kind of installer the jar is, and the id a modern one installs.
Result<ModernInstaller> inspect_installer(const fs::path& meta, const fs::path& jar) {
  auto text = jar_entry(jar, "version.json");
  if (!text) return std::move(text).error();
  // An installer without version.json is taken as the old format, whose version document sits
  // inside install_profile.json.
  if (!*text) return ModernInstaller{true, {}};
  auto doc = parse_json(**text);
  if (!doc) return std::move(doc).error();
  if (!json_text_ptr(*doc, "id")) return Error("version.json bez id");
  // Done before anything runs: the id becomes part of a path in the caller.
  ZV_TRY_STATUS(check_version_document(meta, *doc));
  return ModernInstaller{false, json_text(*doc, "id")};
}

// The child runs in real time whatever clock drives the rest: its limit is a
// real timer.
rt::Task<void> real_time_limit(std::chrono::milliseconds limit) {
  // A steady timer is not moved by changes to the system's wall clock.
  rt::asio::steady_timer timer(co_await rt::asio::this_coro::executor);
  timer.expires_after(limit);
  co_await timer.async_wait(rt::asio::use_awaitable);
}

// The run, or none when the limit came first (the run's cancellation kills
// the child's group and reaps it).
rt::Task<std::optional<Result<proc::RunResult>>> race_limit(proc::Command cmd, std::chrono::milliseconds limit) {
  using namespace rt::asio::experimental::awaitable_operators;
  // Wrapped so that the run's side of the race already has the type race_limit returns and can be
  // moved out as it is.
  auto wrapped = [](proc::Command c) -> rt::Task<std::optional<Result<proc::RunResult>>> {
    co_return co_await proc::run(std::move(c));
  };
  // The operator finishes with whichever side completes first and cancels the other. Index 0 is
  // the run, index 1 the timer.
  auto first = co_await (wrapped(std::move(cmd)) || real_time_limit(limit));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

rt::Task<std::optional<Result<proc::RunResult>>> run_limited(proc::Command cmd, std::chrono::milliseconds limit) {
  auto race = race_limit(std::move(cmd), limit);
  co_return co_await rt::on_own_strand(std::move(race));
}

// Standard output comes first, then the error output, with a line break between them when both
// have text.
std::string tail_text(const proc::RunResult& run) {
  std::string text = process_output_text(run.stdout_tail);
  std::string err = process_output_text(run.stderr_tail);
  if (!err.empty()) text += (text.empty() ? "" : "\n") + err;
  return text;
}

}  // namespace

fs::path installed_marker(const fs::path& meta, const std::string& id) { return meta / "versions" / id / kMarkerName; }

Result<std::string> resolve_loader_version(const std::string& loader, const std::string& game,
                                           const std::vector<LoaderVersion>& list) {
  for (const auto& v : list)
    if (v.stable) return v.version;
  if (!list.empty()) return list.front().version;
  return Error(tr(fmt::format("{} pro {} neexistuje", loader, game), fmt::format("{} doesn't exist for {}", loader, game)));
}

// Keeps the last lines of the output. A final line break adds no empty line: "a\nb\nc\n" with a
// limit of 2 gives "b\nc".
std::string process_output_text(std::string_view bytes, size_t lines) {
  std::string text = utf8_lossy(bytes);
  std::vector<std::string> all;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // The carriage return is dropped just where a line break followed it; one at the very end of
    // unfinished output stays.
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    all.push_back(std::move(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  // Compared before subtracting, because the sizes are unsigned and a short output would wrap
  // around.
  size_t from = all.size() > lines ? all.size() - lines : 0;
  std::string out;
  for (size_t i = from; i < all.size(); ++i) {
    if (i > from) out += '\n';
    out += all[i];
  }
  return out;
}

// Accepts group:artifact:version with an optional fourth part and an optional "@extension". The
// parts end up as folder and file names in the library path, so each one must be a plain name.
bool valid_maven_coordinate(std::string_view coordinate) {
  std::string_view c = coordinate;
  // The extension is cut off first, so that it does not end up in the last colon part.
  if (auto at = c.find('@'); at != std::string_view::npos) {
    if (!plain_name(c.substr(at + 1))) return false;
    c = c.substr(0, at);
  }
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    size_t colon = c.find(':', pos);
    parts.push_back(c.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos));
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  // "net.minecraftforge:forge:1.0" has three parts and passes; "forge:1.0" has two and is refused.
  if (parts.size() < 3 || parts.size() > 4) return false;
  // The group's dots become folders: every piece of it must be a name too.
  std::string_view group = parts[0];
  // The group "net.minecraftforge" is checked as "net" and "minecraftforge", the two folders it
  // turns into.
  size_t gpos = 0;
  while (true) {
    size_t dot = group.find('.', gpos);
    if (!plain_name(group.substr(gpos, dot == std::string_view::npos ? std::string_view::npos : dot - gpos)))
      return false;
    if (dot == std::string_view::npos) break;
    gpos = dot + 1;
  }
  for (size_t i = 1; i < parts.size(); ++i)
    if (!plain_name(parts[i])) return false;
  return true;
}

// The gate for documents from a service or an installer, called before their names are used. Null
// fields pass because they are optional here; callers that need an id test for it themselves. A
// value of the wrong type is refused and described in the message.
Status check_version_document(const fs::path& meta, const Json& doc) {
  for (const char* key : {"id", "inheritsFrom", "jar"}) {
    const Json& v = json_member(doc, key);
    if (v.is_null()) continue;
    if (!v.is_string() || !minecraft::valid_version_id(v.get_ref<const std::string&>()))
      return bad_name(key, v.is_string() ? v.get_ref<const std::string&>() : describe_json_value(v));
  }
  const Json& libs = json_member(doc, "libraries");
  if (libs.is_array()) {
    for (const Json& lib : libs) {
      // A library without a name passes here, as there is no coordinate to check.
      const Json& name = json_member(lib, "name");
      if (name.is_null()) continue;
      if (!name.is_string() || !valid_maven_coordinate(name.get_ref<const std::string&>()))
        return bad_name("library", name.is_string() ? name.get_ref<const std::string&>() : describe_json_value(name));
    }
  }
  // The rest of the document's paths are judged by the shared check, which has the last word.
  return minecraft::check_document_paths(meta, doc);
}

// Handles the old installer format without running it: the embedded Forge library is copied to its
// Maven path under libraries, and versionInfo is stored as the version document. The document is
// written after the library, so a failed copy leaves no new document pointing at it.
Result<std::string> install_forge_profile(minecraft::verified::Records& records, const fs::path& meta,
                                          const fs::path& jar, const std::string& game) {
  auto text = jar_entry(jar, "install_profile.json");
  if (!text) return std::move(text).error();
  if (!*text)
    return Error(tr("Tenhle Forge installer neznám (chybí install_profile.json)",
                    "Unknown Forge installer (install_profile.json is missing)"));
  auto root = parse_json(**text);
  if (!root) return std::move(root).error();
  // A copy, because fields are filled in below before it is written out.
  Json info = json_member(*root, "versionInfo");
  if (!json_text_ptr(info, "id")) return Error("install_profile bez id");
  // A profile that names no parent or jar gets the game version for both. This comes before the
  // check, so the filled-in values are checked too.
  if (json_member(info, "inheritsFrom").is_null()) info["inheritsFrom"] = game;
  if (json_member(info, "jar").is_null()) info["jar"] = game;
  ZV_TRY_STATUS(check_version_document(meta, info));
  const Json& install = json_member(*root, "install");
  const std::string* path = json_text_ptr(install, "path");
  if (!path) return Error("install_profile bez cesty k Forge");
  const std::string* file_path = json_text_ptr(install, "filePath");
  if (!file_path) return Error("install_profile bez souboru Forge");
  // Checked before maven_path turns it into folders; the join under libraries is a second guard on
  // the result.
  if (!valid_maven_coordinate(*path)) return bad_name("install.path", *path);
  auto target = join_under(meta / "libraries", minecraft::maven_path(*path));
  if (!target) return bad_name("install.path", *path);
  // The library comes from an installer whose digest was checked, and the
  // repository publishes no plain jar nor its digest: the copy is recorded as
  // checked, so the library step never asks the repository for it.
  auto entry = jar_entry(jar, *file_path);
  if (!entry) return std::move(entry).error();
  if (!*entry)
    return invalid_jar(tr(fmt::format("chybí v něm {}", utf8_lossy(*file_path)),
                          fmt::format("{} is missing from it", utf8_lossy(*file_path))));
  const std::string& bytes = **entry;
  const std::string sha1 = digest::hex(digest::Algo::sha1, bytes);
  // No link planted on the way leads the write elsewhere.
  minecraft::verified::clear_planted_links(meta, *target);
  std::optional<std::string> present;
  if (exists_quiet(*target)) {
    // A recorded digest saves hashing the file. Without one the file is hashed, and if that fails
    // too, it is treated as missing and written again.
    present = minecraft::verified::vouched_sha1(records, meta, *target);
    if (!present) {
      auto hashed = digest::file_hex(digest::Algo::sha1, *target);
      if (hashed) present = *hashed;
    }
    if (present && *present != sha1)
      log_warn(kLogTarget, "{} differs from the copy in the installer {}: writing the installer's",
               path_to_utf8(*target), path_to_utf8(jar));
  }
  // A library that already holds the same bytes is not rewritten.
  if (!present || *present != sha1) {
    std::error_code ec;
    fs::create_directories(target->parent_path(), ec);
    if (ec) return os_error(FileAction::create_folder, target->parent_path(), ec);
    if (Status written = write_file_atomic(*target, bytes); !written)
      return file_failure(std::move(written).error(), FileAction::write, *target);
  }
  // Recorded even when the file was left as it was, so the next look at it finds a digest on
  // record.
  minecraft::verified::record(records, meta, *target, sha1);
  minecraft::verified::save(records, meta);
  const std::string id = json_text(info, "id");
  auto doc_path = minecraft::version_json_path(meta, id);
  if (!doc_path) return std::move(doc_path).error();
  ZV_TRY_STATUS(write_json_file(*doc_path, info));
  return id;
}

// Settles the version first, then takes one of three ways: a fetched profile, an old installer
// unpacked here, or a modern installer run under Java. The steps of the last way depend on their
// order: checked jar, the game's own files, Java, the child process, and the marker at the very
// end.
rt::Task<Result<std::string>> Installer::install(instances::Instance inst, const Job& job) {
  net::HttpClient& http = *files_.http;
  // One folder for the whole install, even if the user moves the data folder
  // while it runs.
  const fs::path data_root = files_.data_root();
  const fs::path meta = data_root / "meta";
  minecraft::GameFiles files = files_;
  // The helpers below get this copy, so they resolve paths against the same fixed folder.
  files.data_root = [data_root] { return data_root; };
  const std::string& loader = inst.loader;
  const std::string& game = inst.mcVersion;
  std::string version = inst.loaderVersion;
  if (version.empty()) {
    auto list = co_await fetch_loader_versions(files, loader, game);
    if (!list) co_return std::move(list).error();
    // This pair takes the first entry of the list and ignores the stable flag, unlike the general
    // rule in resolve_loader_version.
    if (loader == "forge" && game == "1.8.9") {
      if (list->empty()) co_return Error(tr("Forge pro 1.8.9 nenalezen", "Forge for 1.8.9 not found"));
      version = list->front().version;
    } else {
      auto chosen = resolve_loader_version(loader, game, *list);
      if (!chosen) co_return std::move(chosen).error();
      version = std::move(*chosen);
    }
  }
  if (loader == "fabric" || loader == "quilt") co_return co_await install_profile(files, loader, game, version);
  if (loader != "forge" && loader != "neoforge")
    co_return Error(tr(fmt::format("Neznámý loader {}", loader), fmt::format("Unknown loader {}", loader)));

  // The version names a cache file and a repository folder.
  if (!plain_name(version)) co_return bad_name("version", version);
  // The URL uses the escaped form, while the cache file name below uses the version as it is; that
  // is why it had to be a plain name.
  const std::string v = url_segment(version);
  const std::string url =
      loader == "forge"
          ? fmt::format("{}/net/minecraftforge/forge/{}/forge-{}-installer.jar", endpoint_base(files.endpoints, "forge.maven"), v, v)
          : fmt::format("{}/releases/net/neoforged/neoforge/{}/neoforge-{}-installer.jar",
                        endpoint_base(files.endpoints, "neoforge.maven"), v, v);
  // Code that will run on this machine comes over an authenticated connection only.
  if (!url.starts_with("https://"))
    co_return Error(tr(fmt::format("Installer {} se stahuje jen přes https, ne z {}", loader, url),
                       fmt::format("The {} installer is only fetched over https, not from {}", loader, url)));
  const fs::path dir = data_root / "cache" / "installers";
  const fs::path jar = dir / fmt::format("{}-{}-installer.jar", loader, version);

  job.progress(tr(fmt::format("Stahuji {} installer", loader), fmt::format("Downloading the {} installer", loader)), 0,
               1);
  // A cached installer that was checked when it arrived and has not changed
  // since is used as it is, without the network: a repository's release
  // never changes under its name.
  // The state lives as long as the install: these run while it waits.
  auto state = files.state;
  auto vouch = [state, meta, jar] { return minecraft::verified::vouched_sha1(state->verified, meta, jar); };
  // None when no digest is on record for the jar as it stands now; then the published one is
  // fetched and the cached copy compared with it.
  std::optional<std::string> sha1 = co_await rt::run_blocking(vouch);
  if (!sha1) {
    auto published = co_await published_sha1(http, url, loader);
    if (!published) co_return std::move(published).error();
    // The digest is recorded after this succeeds, so a failed or mismatched download is not
    // remembered as checked.
    ZV_CO_TRY_STATUS(co_await fetch_installer(http, url, jar, *published));
    auto remember = [state, meta, jar, digest = *published] {
      minecraft::verified::record(state->verified, meta, jar, digest);
      minecraft::verified::save(state->verified, meta);
    };
    co_await rt::run_blocking(remember);
    // From here on the digest is set whichever way was taken; it goes into the marker at the end.
    sha1 = std::move(*published);
  }

  auto inspect = [meta, jar] { return inspect_installer(meta, jar); };
  auto kind = co_await rt::run_blocking(inspect);
  if (!kind) {
    // A jar that matches its digest yet cannot be read is of no use later either.
    std::error_code ec;
    fs::remove(jar, ec);
    co_return std::move(kind).error();
  }
  // The old format ends here: no Java is fetched, no child runs and no marker is written.
  if (kind->legacy) {
    auto unpack = [state, meta, jar, game] { return install_forge_profile(state->verified, meta, jar, game); };
    co_return co_await rt::run_blocking(unpack);
  }
  const std::string id = kind->id;
  auto doc_path = minecraft::version_json_path(meta, id);
  if (!doc_path) co_return std::move(doc_path).error();
  // A document left by a run that failed is no install: only our marker of a
  // clean run counts.
  if (exists_quiet(*doc_path) && exists_quiet(installed_marker(meta, id))) co_return id;

  auto prepare = [meta, id]() -> Status {
    std::error_code ec;
    fs::create_directories(meta, ec);
    if (ec) return os_error(FileAction::create_folder, meta, ec);
    // An older marker is cleared before the child starts, so that a failed run is not mistaken for
    // the clean one before it.
    fs::remove(installed_marker(meta, id), ec);
    // The installer expects a launcher's profile list in its target folder. An empty one is
    // enough, and an existing one is left as it is.
    const fs::path profiles = meta / "launcher_profiles.json";
    if (!exists_quiet(profiles)) ZV_TRY_STATUS(write_file_atomic(profiles, R"({"profiles":{}})"));
    return {};
  };
  ZV_CO_TRY_STATUS(co_await rt::run_blocking(prepare));

  auto merged = co_await minecraft::resolve_version_json(files, game);
  if (!merged) co_return std::move(merged).error();
  // Java 8 is used when the game's document names no version, or one that does not fit 32 bits.
  uint32_t major = 8;
  if (auto m = json_opt_u64(json_member(*merged, "javaVersion"), "majorVersion"); m && *m <= UINT32_MAX)
    major = static_cast<uint32_t>(*m);
  // The base game is put in place before the installer builds on it. The returned library list is
  // not used here, just whether the step succeeded.
  auto libraries = co_await minecraft::install_version_files(files, game, job, *merged);
  if (!libraries) co_return std::move(libraries).error();
  auto java = co_await java::ensure_java(files, job, major);
  if (!java) co_return std::move(java).error();

  job.progress(tr(fmt::format("Instaluji {} {}", loader, version), fmt::format("Installing {} {}", loader, version)),
               0, 1);
  proc::Command cmd;
  cmd.program = path_to_utf8(java::java_binary_for(*java));
  cmd.args = {"-jar", path_to_utf8(jar), "--installClient", path_to_utf8(meta)};
  // Files the child writes under a relative name, such as its log, land in the installer cache and
  // not in the launcher's own working folder.
  cmd.working_dir = dir;
  log_info(kLogTarget, "running the {} installer {} for {}", loader, path_to_utf8(jar), id);
  // Three endings are told apart below: no value means the time limit struck, an error that the
  // run itself failed, and a result that the child ended by itself.
  auto finished = co_await run_limited(std::move(cmd), options_.installer_time_limit);
  if (!finished) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(options_.installer_time_limit).count();
    log_warn(kLogTarget, "the {} installer ran past {} s and was killed", loader, secs);
    co_return install_failed(loader, tr(fmt::format("installer neskončil do {} s a byl ukončen", secs),
                                        fmt::format("the installer did not finish within {} s and was stopped", secs)));
  }
  auto& ran = *finished;
  if (!ran) co_return std::move(ran).error();
  // A successful exit is not enough: the version document must exist too, or the run counts as
  // failed and the end of its output is shown.
  if (!ran->success() || !exists_quiet(*doc_path)) {
    log_warn(kLogTarget, "the {} installer ended with {}", loader,
             ran->status ? ran->status->describe() : std::string("an unknown status"));
    co_return install_failed(loader, tail_text(*ran));
  }
  // What the installer wrote is only ever read as the version document.
  auto read_doc = [p = *doc_path] { return read_json_file(p); };
  auto doc = co_await rt::run_blocking(read_doc);
  if (!doc) co_return std::move(doc).error();
  // The document is checked again because the child wrote this one; the earlier check covered the
  // copy inside the jar.
  ZV_CO_TRY_STATUS(check_version_document(meta, *doc));
  Json marker = Json::object();
  marker["installer"] = path_to_utf8(jar.filename());
  marker["sha1"] = *sha1;
  auto mark = [meta, id, marker] { return write_json_file(installed_marker(meta, id), marker); };
  // The last step: document and marker together let the next install of this id return before Java
  // is even looked up.
  ZV_CO_TRY_STATUS(co_await rt::run_blocking(mark));
  co_return id;
}

}  // namespace zarvo::loaders
