/*
 * Compares the recorded files of an instance with what Modrinth and CurseForge offer now, and
 * installs the updates the user picks. The check loads the instance and its record once, then asks
 * Modrinth by file digest, one request per kind, and CurseForge by project through several
 * coroutines that share one work list. Failures are collected beside the updates found and become
 * the check's error when no request succeeded. Applying runs in a fixed order: backup, installs
 * one after another, then the compatibility fix. ContentUpdates holds the shared dependencies and
 * turns both operations into commands, decoding their arguments and answering in JSON.
 */
#include "content/updates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "commands/job.hpp"
#include "commands/results.hpp"
#include "content/curseforge.hpp"
#include "content/modrinth.hpp"
#include "content/names.hpp"
#include "content/tracked.hpp"
#include "contract/args/content.hpp"
#include "contract/event_names.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "instances/instance.hpp"
#include "logger/log.hpp"
#include "settings/settings.hpp"

namespace zarvo::content {

namespace {

namespace asio = rt::asio;
namespace fs = std::filesystem;

constexpr std::string_view kUpdatesTarget = "zarvo_client_lib::content";

// CurseForge lookups in flight at once: enough to hide the round trips of a
// large mod list, few enough not to look like a flood to the catalogue.
constexpr size_t kCurseForgeLanes = 8;

struct Pass {
  Kind kind;
  std::string_view name;
  std::string_view folder;
};
// The order here is the order of the Modrinth updates in the answer. name is compared with
// Tracked::kind and folder with the start of the record's key, so a row must match how the
// installer stores that kind. A Modrinth entry of a kind without a row, such as "modpack", is not
// asked about; the CurseForge lookup does not use this table.
constexpr Pass kPasses[] = {
    {Kind::Mod, "mod", "mods"},
    {Kind::ResourcePack, "resourcepack", "resourcepacks"},
    {Kind::Shader, "shader", "shaderpacks"},
};

struct Loaded {
  instances::Instance instance;
  TrackedRecord record;
  fs::path game;
};

// A tracked file of one Modrinth pass.
struct MrFile {
  // Index into kPasses. The files of all passes are hashed in one go, and this sorts them back
  // into their own request afterwards.
  size_t pass = 0;
  std::string file;  // the key without its folder
  const Tracked* entry = nullptr;
  fs::path path;     // the enabled form; the disabled one is tried when it is absent
};

// The key with every leading "<folder>/" removed.
std::string strip_folder(std::string key, std::string_view folder) {
  // The slash belongs to the prefix, so "mods/a.jar" becomes "a.jar" while a key such as
  // "modsextra/a.jar" is left whole. A key of another folder also comes back unchanged, its slash
  // included, which the caller's name check relies on.
  const std::string prefix = std::string(folder) + "/";
  while (key.starts_with(prefix)) key.erase(0, prefix.size());
  return key;
}

// Looks at the name itself without following a link: a link to nothing still counts as there, so
// the disabled form is not tried in its place. A failed look-up reads as absent.
bool is_there(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The SHA-1 of a content file in either form; nothing when it cannot be
// read. Only regular files are opened, so a pipe planted under the name never
// holds a thread.
std::optional<std::string> sha1_of_content(const fs::path& enabled) {
  fs::path path = enabled;
  // With "mods/a.jar" absent this tries "mods/a.jar.disabled"; when both exist the enabled file is
  // the one hashed.
  if (!is_there(path)) path += ".disabled";
  std::error_code ec;
  // status follows links, unlike is_there, so a link to a regular file is hashed by its contents,
  // and a folder, a pipe or a link to nothing gives no digest.
  if (!fs::is_regular_file(fs::status(path, ec))) return std::nullopt;
  auto hex = digest::file_hex(digest::Algo::sha1, path);
  if (!hex) return std::nullopt;
  return std::move(*hex);
}

// The digests of the files on the blocking pool, several at once, streamed.
rt::Task<std::vector<std::optional<std::string>>> hash_files(std::vector<fs::path> paths) {
  // Both vectors are shared with the worker function, so they live as long as any copy of it. out
  // gets its full size here and each call writes just its own slot, which is why the workers need
  // no lock. A file that can't be read leaves its slot empty and does not stop the others, so
  // result i always belongs to path i.
  auto out = std::make_shared<std::vector<std::optional<std::string>>>(paths.size());
  auto shared_paths = std::make_shared<const std::vector<fs::path>>(std::move(paths));
  // Named before it is awaited: g++ 12 destroys temporaries inside a
  // co_await expression twice.
  std::function<bool(size_t)> hash_one = [out, shared_paths](size_t i) {
    (*out)[i] = sha1_of_content((*shared_paths)[i]);
    return true;
  };
  co_await rt::for_each_blocking(shared_paths->size(), std::move(hash_one));
  co_return std::move(*out);
}

// The Modrinth request of one pass: keys algorithm, game_versions, hashes
// and, for mods only, loaders (an empty array for a vanilla instance).
Json update_request_body(const Pass& pass, const std::vector<std::string>& hashes,
                         const instances::Instance& instance) {
  Json body = Json::object();
  body["algorithm"] = "sha1";
  body["game_versions"] = Json::array({instance.mcVersion});
  body["hashes"] = hashes;
  // The loader matters for mods alone; resource packs and shaders are matched by game version,
  // whatever the instance's loader.
  if (pass.kind == Kind::Mod) body["loaders"] = Json(map_modrinth_loader(instance.loader));
  return body;
}

// The id as decimal text, the form Tracked::versionId keeps for CurseForge, so the two can be
// compared as strings: 4567 gives "4567". A file without a numeric id gives "0".
std::string cf_id_text(const Json& file) {
  auto id = json_opt_u64(file, "id");
  return id ? std::to_string(*id) : std::string("0");
}

// CurseForge's kind value of a stored kind name.
Kind cf_kind(std::string_view kind) {
  if (kind == "resourcepack") return Kind::ResourcePack;
  if (kind == "shader") return Kind::Shader;
  if (kind == "modpack") return Kind::Modpack;
  return Kind::Mod;
}

// The installer's choice among a project's files, unless the installed file is
// in the list and newer than that choice: a user who picked a beta is not
// walked back to an older release.
std::optional<Json> cf_update_of(const std::vector<Json>& files, const std::string& installed) {
  std::optional<Json> preferred = prefer_curseforge_file(files);
  // Nothing to offer when no file suits or the preferred one is already installed.
  if (!preferred || cf_id_text(*preferred) == installed) return std::nullopt;
  for (const Json& f : files) {
    if (cf_id_text(f) != installed) continue;
    const std::string* mine = json_text_ptr(f, "fileDate");
    const std::string* theirs = json_text_ptr(*preferred, "fileDate");
    // The dates are ISO 8601 text, which sorts by time when compared as strings. With file 200 of
    // 2024-05-01 installed and file 150 of 2024-03-01 preferred, the installed one is newer and no
    // update is offered. If either date is missing, or the installed file is not in the list, the
    // preferred file is offered.
    if (mine && theirs && *mine > *theirs) return std::nullopt;
    break;
  }
  return preferred;
}

// Logs the text before it is moved into the result, so every problem the user is told about is
// also in the log.
UpdateProblem problem(std::string source, std::string text) {
  write_log_line("WARN", kUpdatesTarget, text);
  return UpdateProblem{std::move(source), std::move(text)};
}

// Writes one "key":value pair by hand, so the members keep the order of the calls. Both halves go
// through dump_json, which does the quoting and escaping; first leaves out the comma before the
// opening member.
void write_member(std::string& out, std::string_view key, const std::string& value, bool first = false) {
  if (!first) out += ',';
  out += dump_json(Json(std::string(key)));
  out += ':';
  out += dump_json(Json(value));
}

}  // namespace

rt::Task<Result<UpdateCheck>> find_content_updates(Catalogs catalogs, instances::InstanceStore& store, TrackedStore& tracked,
                                                   std::string instance_id) {
  // Reads the disk, so it runs on the blocking pool. Only the instance can fail here: a record
  // that can't be read comes back empty, and the check then finds nothing to ask about.
  auto load = [&store, &tracked, instance_id]() -> Result<Loaded> {
    auto instance = store.load(instance_id);
    if (!instance) return std::move(instance).error();
    Loaded l;
    l.instance = std::move(*instance);
    l.record = tracked.load(instance_id);
    l.game = tracked.game_dir(instance_id);
    return l;
  };
  Result<Loaded> loaded_r = co_await rt::run_blocking(std::move(load));
  if (!loaded_r) co_return std::move(loaded_r).error();
  // Must stay in place and unchanged until the check ends: mr_files and the CurseForge work list
  // hold pointers to entries of loaded.record.
  const Loaded loaded = std::move(*loaded_r);
  const instances::Instance& instance = loaded.instance;

  // Every Modrinth file of the three passes, hashed together.
  std::vector<MrFile> mr_files;
  for (size_t p = 0; p < std::size(kPasses); ++p) {
    for (const auto& [key, entry] : loaded.record) {
      // A pinned entry is left out before any hashing, so it is neither asked about nor offered an
      // update.
      if (entry.kind != kPasses[p].name || entry.source != "modrinth" || entry.pinned) continue;
      std::string file = strip_folder(key, kPasses[p].folder);
      // A key of another folder would make a path below this one; no such file is ours.
      if (!is_content_file_name(file)) continue;
      mr_files.push_back(MrFile{p, file, &entry, loaded.game / kPasses[p].folder / file});
    }
  }
  std::vector<fs::path> paths;
  paths.reserve(mr_files.size());
  // Same order as mr_files, so digests[i] below is the digest of mr_files[i].
  for (const MrFile& f : mr_files) paths.push_back(f.path);
  std::vector<std::optional<std::string>> digests = co_await hash_files(std::move(paths));

  UpdateCheck check;
  std::optional<Error> mr_failure;
  size_t mr_asked = 0, mr_failed = 0;
  for (size_t p = 0; p < std::size(kPasses); ++p) {
    const Pass& pass = kPasses[p];
    // By digest; of two entries with one digest the later key stays.
    std::map<std::string, const MrFile*> table;
    for (size_t i = 0; i < mr_files.size(); ++i)
      if (mr_files[i].pass == p && digests[i]) table[*digests[i]] = &mr_files[i];
    // No request for a kind with no readable file. It doesn't count as asked either, so it can't
    // tip the test for "every request failed" at the end.
    if (table.empty()) continue;
    std::vector<std::string> hashes;
    hashes.reserve(table.size());
    for (const auto& [hash, file] : table) hashes.push_back(hash);
    Json body = update_request_body(pass, hashes, instance);
    std::string path = "/version_files/update";
    auto reply = co_await modrinth_post(catalogs, std::move(path), std::move(body));
    ++mr_asked;
    if (!reply) {
      ++mr_failed;
      // An error status names this catalogue in the answer; no answer at all,
      // or one that is not JSON, ends the check.
      if (reply.error().canceled || reply.error().http_status == 0) co_return std::move(reply).error();
      // Just the first error is kept for the message; the later passes are still asked and may
      // bring updates.
      if (!mr_failure) mr_failure = std::move(reply).error();
      continue;
    }
    if (!reply->is_object()) continue;
    for (const auto& [hash, version] : reply->items()) {
      // The reply maps each digest sent to the version that suits the instance. A digest that
      // wasn't sent, or a version without an id, is skipped; the table leads from the digest back
      // to the file and its record entry.
      auto it = table.find(hash);
      if (it == table.end() || !version.is_object()) continue;
      const std::string* id = json_text_ptr(version, "id");
      if (!id || id->empty()) continue;
      const Tracked& entry = *it->second->entry;
      // The newest suitable version is the installed one, so the file is up to date.
      if (*id == entry.versionId) continue;
      check.updates.push_back(UpdateInfo{it->second->file, std::string(pass.name), entry.title, "modrinth",
                                         entry.projectId, *id, json_text(version, "version_number")});
    }
  }
  if (mr_failure)
    check.problems.push_back(problem(
        "modrinth", tr("Aktualizace na Modrinthu se nepodařilo ověřit: ", "Couldn't check for updates on Modrinth: ") +
                        mr_failure->render()));

  // CurseForge, project by project, a few lookups at a time.
  struct CfEntry {
    std::string key;
    const Tracked* entry;
  };
  // Everything the lanes need, owned jointly by them and this function. The HTTP client is the
  // exception: it is a bare pointer and must outlive the lookups.
  struct CfShared {
    net::HttpClient* http = nullptr;
    std::function<std::string()> key;
    Endpoints endpoints;
    std::vector<CfEntry> entries;
    instances::Instance instance;
    // One slot per entry: empty when it was never asked, otherwise the file list or the error of
    // its lookup.
    std::vector<std::optional<Result<std::vector<Json>>>> files;
    size_t next = 0;  // touched only on this job's strand
  };
  auto cf = std::make_shared<CfShared>();
  cf->http = &catalogs.http;
  cf->key = catalogs.curseforge_key;
  cf->endpoints = catalogs.endpoints;
  // The record is a map, so the entries come in key order. Answers are stored by index, which
  // keeps the updates in that order however the lookups finish.
  for (const auto& [key, entry] : loaded.record)
    if (entry.source == "curseforge" && !entry.pinned) cf->entries.push_back(CfEntry{key, &entry});
  cf->instance = instance;
  cf->files.resize(cf->entries.size());
  if (!cf->entries.empty()) {
    // The lambda captures nothing and takes the shared state as a parameter: a coroutine's
    // parameters are copied into its frame, while captures would stay in the lambda object and
    // could be gone after the first suspension.
    auto lane = [](std::shared_ptr<CfShared> s) -> rt::Task<void> {
      for (;;) {
        // Taking an index has no suspension in it, so no two lanes get the same one. With 10
        // entries and 8 lanes, the lanes start on 0 to 7, the first two to finish take 8 and 9,
        // and each lane ends when it draws an index past the end.
        const size_t i = s->next++;
        if (i >= s->entries.size()) co_return;
        const Tracked& e = *s->entries[i].entry;
        std::string project = e.projectId;
        instances::Instance instance = s->instance;
        auto lookup = curseforge_mod_files(Catalogs{*s->http, s->key, s->endpoints}, std::move(project), std::move(instance), cf_kind(e.kind));
        auto files = co_await std::move(lookup);
        // Read before files is moved into its slot. The cancelled error stays there, and the loop
        // over the slots ends the whole check with it.
        const bool stop = !files && files.error().canceled;
        s->files[i] = std::move(files);
        if (stop) co_return;
      }
    };
    const size_t lanes = std::min(kCurseForgeLanes, cf->entries.size());
    std::function<rt::Task<void>(size_t)> each = [cf, lane](size_t) { return lane(cf); };
    // The lanes run on this coroutine's own executor; on another one the plain counter next would
    // need a lock.
    auto ex = co_await asio::this_coro::executor;
    co_await rt::all_lanes(ex, lanes, std::move(each));
  }
  size_t cf_failed = 0;
  std::optional<Error> cf_failure;
  for (size_t i = 0; i < cf->entries.size(); ++i) {
    // Three layers: files says whether the project was asked, *files whether the lookup worked,
    // and **files is the list itself.
    auto& files = cf->files[i];
    if (!files) continue;  // never asked: an earlier lookup was cancelled
    if (!*files) {
      if (files->error().canceled) co_return std::move(*files).error();
      ++cf_failed;
      if (!cf_failure) cf_failure = std::move(*files).error();
      continue;
    }
    const Tracked& entry = *cf->entries[i].entry;
    std::optional<Json> newer = cf_update_of(**files, entry.versionId);
    if (!newer) continue;
    const std::string& key = cf->entries[i].key;
    // "mods/a.jar" is reported as "a.jar"; a key without a folder is reported whole.
    const size_t slash = key.find('/');
    check.updates.push_back(UpdateInfo{slash == std::string::npos ? key : key.substr(slash + 1), entry.kind,
                                       entry.title, "curseforge", entry.projectId, cf_id_text(*newer),
                                       json_text(*newer, "displayName")});
  }
  if (cf_failure)
    check.problems.push_back(problem(
        "curseforge",
        fmt::format("{} ({}/{}): {}",
                    tr("Aktualizace některých projektů z CurseForge se nepodařilo ověřit",
                       "Couldn't check some CurseForge projects for updates"),
                    cf_failed, cf->entries.size(), cf_failure->render())));
  // When every question failed, an empty list would read as "no updates".
  if (mr_asked + cf->entries.size() > 0 && mr_failed == mr_asked && cf_failed == cf->entries.size()) {
    // A catalogue with nothing to ask counts as 0 of 0 failed, so the other one failing is enough:
    // 2 Modrinth requests, both failed, and no CurseForge entries end here. If 1 of the 2 worked,
    // the list is returned with the problem beside it. With nothing to ask at all the sum is 0,
    // and the empty list is the honest answer.
    std::string text;
    for (const UpdateProblem& p : check.problems) text += (text.empty() ? "" : "; ") + p.text;
    co_return Error(std::move(text));
  }
  co_return check;
}

std::string serialize_update_check(const UpdateCheck& check) {
  std::string out = "[";
  bool first = true;
  for (const UpdateInfo& u : check.updates) {
    if (!first) out += ',';
    first = false;
    out += '{';
    write_member(out, "file", u.file, true);
    write_member(out, "kind", u.kind);
    write_member(out, "title", u.title);
    write_member(out, "source", u.source);
    write_member(out, "projectId", u.projectId);
    write_member(out, "newVersionId", u.newVersionId);
    write_member(out, "newVersion", u.newVersion);
    out += '}';
  }
  out += ']';
  return out;
}

Result<std::vector<UpdateReq>> decode_update_reqs(const Json& updates) {
  if (!updates.is_array())
    return Error(fmt::format("invalid type: {}, expected a sequence", describe_json_value(updates)));
  // This order is used three times: for the names looked up in an object, for the positions in an
  // array, and for the members of UpdateReq filled below. Changing one means changing all of them,
  // since four strings in the wrong order would still compile.
  static constexpr std::string_view kFields[] = {"source", "projectId", "kind", "newVersionId"};
  std::vector<UpdateReq> out;
  out.reserve(updates.size());
  for (size_t i = 0; i < updates.size(); ++i) {
    const Json& u = updates[i];
    std::string values[4];
    if (u.is_object()) {
      for (size_t f = 0; f < 4; ++f) {
        const Json* v = json_find(u, kFields[f]);
        // The first bad element ends the decoding with its index in the message, so the caller
        // gets all the requests or none.
        if (!v) return Error(fmt::format("updates[{}]: missing field `{}`", i, kFields[f]));
        if (!v->is_string())
          return Error(fmt::format("updates[{}].{}: invalid type: {}, expected a string", i, kFields[f],
                                   describe_json_value(*v)));
        values[f] = v->get<std::string>();
      }
    } else if (u.is_array()) {
      // An array has to have exactly four elements, as position is all that tells them apart; an
      // object may carry further members.
      if (u.size() != 4)
        return Error(fmt::format("updates[{}]: invalid length {}, expected 4 elements", i, u.size()));
      for (size_t f = 0; f < 4; ++f) {
        if (!u[f].is_string())
          return Error(fmt::format("updates[{}][{}]: invalid type: {}, expected a string", i, f,
                                   describe_json_value(u[f])));
        values[f] = u[f].get<std::string>();
      }
    } else {
      return Error(fmt::format("updates[{}]: invalid type: {}, expected struct UpdateReq", i, describe_json_value(u)));
    }
    out.push_back(UpdateReq{std::move(values[0]), std::move(values[1]), std::move(values[2]), std::move(values[3])});
  }
  return out;
}

rt::Task<Result<std::vector<std::string>>> apply_content_updates(const UpdatesDeps& deps, std::string instance_id,
                                                                 std::vector<UpdateReq> updates, Job& job) {
  job.set_task(instance_id);
  // Nothing changes before the instance is saved.
  auto backup = [fn = deps.pre_update_backup, instance_id]() { return fn(instance_id); };
  Result<std::string> snapshot = co_await rt::run_blocking(std::move(backup));
  // A failed backup ends the command here, before the installer has touched anything.
  if (!snapshot) co_return std::move(snapshot).error();

  std::vector<std::string> problems;
  for (UpdateReq& u : updates) {
    std::string id = instance_id;
    // Copies, not moves: u.projectId is still needed below to name the project in the problem
    // texts.
    std::string source = u.source, project = u.projectId;
    std::optional<std::string> version = u.newVersionId;
    auto install = deps.installer->install_projects(std::move(id), std::move(source), std::move(project),
                                                    kind_from_text(u.kind), std::move(version), job);
    Result<InstallReport> report = co_await std::move(install);
    if (!report) {
      // Cancelling stops the loop and skips the compatibility fix; updates installed before it
      // stay in place. Any other failure costs just its own update, and the next one is still
      // tried.
      if (report.error().canceled) co_return std::move(report).error();
      problems.push_back(fmt::format("{}: {}", u.projectId, report.error().render()));
      continue;
    }
    // An install that succeeded can still leave something undone, so its report adds to the
    // problems as well.
    for (const std::string& s : report->skipped)
      problems.push_back(fmt::format("{}: {}", u.projectId,
                                     tr("potřebný projekt se nepodařilo nainstalovat – ",
                                        "a required project was not installed: ") +
                                         s));
    for (const auto& [name, address] : report->manual)
      problems.push_back(fmt::format("{}: {}", name,
                                     tr("soubor je třeba stáhnout ručně: ", "the file must be downloaded by hand: ") +
                                         address));
  }

  std::string fix_id = instance_id;
  // Runs once after the whole list, so it judges the mods as all the updates leave them, and it
  // runs even when some of them failed.
  auto fix = deps.fixer->fix_mod_compat(std::move(fix_id), job);
  auto fixed = co_await std::move(fix);
  if (fixed)
    for (const std::string& text : fixed->failed) problems.push_back(text);
  job.progress("", 1, 0);
  co_return problems;
}

namespace {

std::shared_ptr<const UpdatesDeps> checked_updates_deps(UpdatesDeps deps) {
  if (!deps.http || !deps.store || !deps.tracked || !deps.pre_update_backup)
    throw std::invalid_argument(
        "update commands need the HTTP client, the instance store, the content record and the backup");
  if (!deps.fixer) deps.fixer = std::make_shared<instances::UnavailableFixer>();
  if (!deps.installer) deps.installer = std::make_shared<UnavailableInstaller>();
  return std::make_shared<const UpdatesDeps>(std::move(deps));
}

}  // namespace

ContentUpdates::ContentUpdates(UpdatesDeps deps) : deps_(checked_updates_deps(std::move(deps))) {}

rt::Task<Result<UpdateCheck>> ContentUpdates::check(std::string instance_id, const Job& job) const {
  auto deps = deps_;  // the frame keeps them while the check runs
  const Catalogs catalogs{*deps->http, deps->curseforge_key, deps->endpoints};
  auto check = co_await find_content_updates(catalogs, *deps->store, *deps->tracked, std::move(instance_id));
  // No toasts on this path: when every request failed, the error already joins the problem texts.
  if (!check) co_return std::move(check).error();
  // What could not be checked is told beside the answer, which holds only
  // updates the page can send back.
  for (const UpdateProblem& p : check->problems)
    job.events().emit(event::kToast, Json{{"text", p.text}, {"kind", "error"}});
  co_return check;
}

rt::Task<Result<std::vector<std::string>>> ContentUpdates::apply(std::string instance_id,
                                                                 std::vector<UpdateReq> updates, Job& job) const {
  auto deps = deps_;
  co_return co_await apply_content_updates(*deps, std::move(instance_id), std::move(updates), job);
}

void ContentUpdates::register_commands(Dispatcher& d) {
  // The handler keeps a copy of this object, which shares deps_, so it doesn't depend on the
  // original staying alive after registration.
  d.add("check_updates", task([self = *this](Invocation& inv, Job& job) -> rt::Task<void> {
          auto a = decode_args<args::CheckUpdates>(inv);
          if (!a) co_return;
          auto check = co_await self.check(std::move(a->instance), job);
          if (check)
            inv.responder.resolve_raw(serialize_update_check(*check));
          else if (!job.stopped_by(check.error()))  // a cancelled job answers in its own words
            inv.responder.reject(error_to_text(check.error()));
        }));
  d.add("apply_updates", task([self = *this](Invocation& inv, Job& job) -> rt::Task<void> {
          auto a = decode_args<args::ApplyUpdates>(inv);
          if (!a) co_return;
          // Decoded before apply starts, so a malformed list is rejected without a backup being
          // made or anything installed.
          auto reqs = decode_update_reqs(a->updates);
          if (!reqs) {
            inv.responder.reject(arg_error(args::ApplyUpdates::kCommand, "updates", reqs.error().render()));
            co_return;
          }
          // Rejected only for a failed backup or a cancelled install. Updates that failed one by
          // one come back in the list, and the command still resolves.
          auto problems = co_await self.apply(std::move(a->instance), std::move(*reqs), job);
          if (!problems) {
            if (!job.stopped_by(problems.error())) inv.responder.reject(error_to_text(problems.error()));
            co_return;
          }
          // The answer is text: the problems as a JSON array.
          inv.responder.resolve(Json(dump_json(Json(*problems))));
        }));
}

}  // namespace zarvo::content
