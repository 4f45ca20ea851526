/*
 * Installs catalogue projects into an instance together with the projects they require. A public
 * call takes the instance's run lock and hands an Item to run_install, which works through a list:
 * each item is resolved to a version and file, placed by place_file, and its requirements are put
 * back on the list. Placing has two steps: stage_file downloads and verifies beside the final
 * name, then commit_file swaps the files and updates the record. The Run object carries the list,
 * the report and the projects already handled from item to item. Failures of required projects end
 * up in the report, a failure of the requested one is the result.
 */
#include "content/installer.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "commands/job.hpp"
#include "content/catalog_http.hpp"
#include "content/curseforge.hpp"
#include "content/identify.hpp"
#include "content/modrinth.hpp"
#include "content/names.hpp"
#include "content/tracked.hpp"
#include "contract/args/content.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "core/leftovers.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "instances/instance.hpp"
#include "instances/set_aside.hpp"
#include "minecraft/tasks.hpp"
#include "net/http.hpp"
#include "settings/os_error.hpp"
#include "settings/settings.hpp"

namespace zarvo::content {

namespace {

// Only A to Z change, whatever the locale, so bytes of multi-byte characters pass untouched.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Every piece between "|", empty ones included ("a|" is "a" and "").
std::vector<std::string> alternatives_of(std::string_view entry) {
  std::vector<std::string> out;
  for (;;) {
    size_t bar = entry.find('|');
    // When no bar is left, bar is npos and substr takes the whole rest, so the last piece is added
    // before the return.
    out.emplace_back(entry.substr(0, bar));
    if (bar == std::string_view::npos) return out;
    entry.remove_prefix(bar + 1);
  }
}

// One entry of a run's work list.
struct Item {
  std::string source;
  std::string project;
  std::optional<std::string> version;
  Kind kind = Kind::Mod;
};

// One file a catalogue offers, as it is to be placed.
struct FileSpec {
  std::string url;
  std::string folder;  // content folder of the kind
  std::string name;    // file name, checked before it becomes a path
  std::optional<std::string> sha1;
  std::optional<std::string> sha512;
  std::optional<uint64_t> size;
};

// A file fetched and verified, waiting to be moved onto its name; or the file
// already there, found to be the catalogue's.
struct Staged {
  fs::path target;
  fs::path temp;
  bool keep_existing = false;
  // Removes the temporary file when the last copy goes, however the install
  // ends (after the move onto the name there is nothing left to remove).
  std::shared_ptr<const void> cleanup;
};

// The text is picked by language at run time, so the compiler can't check it against the
// arguments: both versions need the same two placeholders in the same order, loader then game
// version.
Error no_version_for(const instances::Instance& inst) {
  return Error(fmt::format(fmt::runtime(tr("Žádná verze pro {} {}", "No version for {} {}")), inst.loader,
                           inst.mcVersion));
}

Error no_file() { return Error(tr("verze bez souboru", "version has no file")); }

// symlink_status doesn't follow links, so a link is removed itself and its target is left alone,
// even when it dangles. Directories are never touched. Errors are dropped, as this also runs from
// a deleter, where there is nobody to report them to.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return;
  fs::remove(path, ec);
}

// An empty text counts as no digest; otherwise verify_file would compare against "" and refuse the
// file.
std::optional<std::string> lower_hex(const Json& obj, std::string_view key) {
  auto text = json_opt_text(obj, key);
  if (!text || text->empty()) return std::nullopt;
  return lower_ascii(*text);
}

// Blocking. The size, then the strongest digest the catalogue gave; the SHA-1
// only when asked, as the download has compared it already.
Status verify_file(const fs::path& path, const FileSpec& spec, bool check_sha1) {
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link fails the regular-file test even when it
  // leads to a proper file.
  if (::lstat(path.c_str(), &st) != 0) return os_error(FileAction::read, path, errno);
  if (!S_ISREG(st.st_mode)) return Error(tr("není to obyčejný soubor", "not a regular file")).context(spec.name);
  if (spec.size && static_cast<uint64_t>(st.st_size) != *spec.size)
    return Error(fmt::format(fmt::runtime(tr("Soubor {} má {} bajtů, katalog uvádí {}",
                                             "The file {} has {} bytes, the catalogue says {}")),
                             spec.name, st.st_size, *spec.size));
  std::optional<std::pair<digest::Algo, std::string>> want;
  // At most one digest is computed. With both given, SHA-512 alone decides, even if check_sha1 is
  // true; SHA-1 gets its turn only when there is no SHA-512.
  if (spec.sha512) want.emplace(digest::Algo::sha512, *spec.sha512);
  else if (check_sha1 && spec.sha1) want.emplace(digest::Algo::sha1, *spec.sha1);
  // Without a digest to compare here, the size check above is what the answer rests on, or nothing
  // if the size is unknown too.
  if (!want) return {};
  auto got = digest::file_hex(want->first, path);
  if (!got) return std::move(got).error();
  if (!iequals(*got, want->second))
    return Error(fmt::format(fmt::runtime(tr("Soubor {} nesouhlasí s kontrolním součtem katalogu",
                                             "The file {} doesn't match the catalogue's checksum")),
                             spec.name));
  return {};
}

// Blocking: whether the file under the name is the catalogue's. A file without
// a digest to compare with is never taken on trust.
bool existing_matches(const fs::path& target, const FileSpec& spec) {
  if (!spec.sha512 && !spec.sha1) return false;
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Any error counts as no match, so an unreadable or altered file leads to a fresh download and
  // not to a failed install.
  return static_cast<bool>(verify_file(target, spec, true));
}

// Fetches the file to a part file of its own beside its name and checks it.
// Nothing of the instance changes here: the old version stays until commit.
rt::Task<Result<Staged>> stage_file(net::HttpClient& http, fs::path game, FileSpec spec) {
  ZV_CO_TRY_STATUS(check_content_file_name(spec.name));
  if (spec.url.empty())
    co_return Error(fmt::format(fmt::runtime(tr("Katalog nedal adresu ke stažení souboru {}",
                                                "The catalogue gave no download address for {}")),
                                spec.name));
  if (!detail::is_https(spec.url))
    co_return Error(fmt::format(fmt::runtime(tr("Soubor {} se smí stahovat jen přes https",
                                                "{} may only be downloaded over https")),
                                spec.name));
  Staged staged;
  staged.target = game / spec.folder / spec.name;
  // The job runs on a pool thread and carries its own copies of the path and spec, so it doesn't
  // depend on this coroutine's variables.
  auto probe = [target = staged.target, spec] {
    // Part files a killed run left in the folder; the start-up sweep does not
    // look into content folders.
    leftovers::sweep_folder(target.parent_path(), false, leftovers::process_start());
    return existing_matches(target, spec);
  };
  if (co_await rt::run_blocking(std::move(probe))) {
    // temp and cleanup stay empty in this case. commit_file sees the flag and skips the rename,
    // but still clears the project's other files and writes the entry.
    staged.keep_existing = true;
    co_return staged;
  }
  staged.temp = net::part_file_for(staged.target);
  net::DownloadTarget target;
  target.url = spec.url;
  target.path = staged.temp;
  target.sha1 = spec.sha1;
  // A body past the catalogue's size stops there instead of filling the disk.
  target.size = spec.size;
  net::RequestOptions options;
  options.https_only = true;
  Status fetched = co_await net::download_file(http, target, std::move(options));
  if (!fetched) co_return std::move(fetched).error();
  // A shared_ptr built with a deleter calls it even when its pointer is null, so the deleter alone
  // serves as the guard. If the check below fails, staged goes out of scope and the download is
  // removed with it.
  staged.cleanup = std::shared_ptr<const void>(nullptr, [temp = staged.temp](const void*) { remove_quietly(temp); });
  // The false leaves SHA-1 out: the digest was already handed to the download through target.sha1,
  // so hashing again would only read the file twice.
  auto check = [temp = staged.temp, spec] { return verify_file(temp, spec, false); };
  Status checked = co_await rt::run_blocking(std::move(check));
  if (!checked) co_return std::move(checked).error();
  co_return staged;
}

// Blocking, under the instance's lock (through the record's update): moves the
// staged file onto its name, then removes the project's other files in the
// folder and its entries, and records the new entry when there is one. Nothing
// of the old version goes before the new file is in place.
Status commit_file(TrackedStore& tracked, const std::string& id, const Staged& staged, const std::string& folder,
                   const std::string& project, const std::optional<Tracked>& entry) {
  const fs::path game = tracked.game_dir(id);
  const fs::path instance_dir = game.parent_path();
  // A file goes only while it is exactly what was recorded when it was
  // placed; one the user changed (or one with no record) is set aside.
  auto ours_unchanged = [](const TrackedRecord& record, const std::string& key, const fs::path& file) {
    auto it = record.find(key);
    // The order of the tests matters: a missing entry or an empty digest answers before the file
    // is read, so the hash is computed only when there is something to compare it with.
    return it != record.end() && !it->second.sha1.empty() && instances::file_sha1(file) == it->second.sha1;
  };
  // Frees a name: an unchanged file of ours is deleted, anything else is moved aside. An absent
  // file is success, as the name is free already. A directory is also left in place without an
  // error, and a rename onto it then fails and is reported.
  auto clear = [&](const TrackedRecord& record, const std::string& key, const fs::path& file) -> Status {
    std::error_code ec;
    auto st = fs::symlink_status(file, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) return {};
    if (ours_unchanged(record, key, file)) {
      remove_quietly(file);
      return {};
    }
    auto aside = instances::set_aside_file(instance_dir, file);
    if (!aside) return std::move(aside).error();
    return {};
  };
  Status s = tracked.update(id, [&](TrackedRecord& record) -> Status {
    if (!staged.keep_existing) {
      // Whatever holds the name and is not the catalogue's file: a user's
      // own copy of that name is kept, not renamed over.
      const std::string key = tracked_key(folder, staged.target.filename().string());
      // The target's own key is used, so a file placed earlier under this name, by whichever
      // project, is recognised and deleted if unchanged.
      if (Status cleared = clear(record, key, staged.target); !cleared) return cleared;
      // The part file lies beside the target, so both are on one file system and rename() swaps
      // the name in a single step. A reader never sees a half-written file under the final name.
      if (std::rename(staged.temp.c_str(), staged.target.c_str()) != 0)
        return os_error(FileAction::write, staged.target, errno);
    }
    const std::string prefix = folder + "/";
    // Entries are matched by project and not by file name, because a new version often has another
    // name. Entries of the project under other folders are dropped too, but their files are not
    // touched.
    for (auto it = record.begin(); it != record.end();) {
      if (it->second.projectId != project) {
        ++it;
        continue;
      }
      // A view into the map's key, valid only until the entry is erased at the end of this pass.
      std::string_view file(it->first);
      if (file.starts_with(prefix)) {
        file.remove_prefix(prefix.size());
        const fs::path on = game / folder / std::string(file);
        // A recorded file may be on disk in either form: for the key "mods/a.jar" both "a.jar" and
        // "a.jar.disabled" are cleared.
        const fs::path off = game / folder / (std::string(file) + ".disabled");
        // When old and new version share a file name, this path is the file just put in place;
        // without the test it would be deleted again.
        if (on != staged.target)
          if (Status cleared = clear(record, it->first, on); !cleared) return cleared;
        if (off != staged.target)
          if (Status cleared = clear(record, it->first, off); !cleared) return cleared;
      }
      // Erasing comes after the clearing, which still needs the entry's sha1 to tell whether the
      // file is unchanged. erase returns the next position, so the loop doesn't step on by itself
      // here.
      it = record.erase(it);
    }
    // Must follow the loop, which would otherwise erase the new entry as one of the same project.
    // Without an entry the project just loses its old ones.
    if (entry) {
      Tracked placed = *entry;
      // Hashed from the file on disk, whatever digest the catalogue gave. This is the value
      // ours_unchanged compares at the next install to decide between deleting and setting aside.
      placed.sha1 = instances::file_sha1(staged.target);
      record[tracked_key(folder, staged.target.filename().string())] = std::move(placed);
    }
    return Status{};
  });
  return s;
}

rt::Task<Status> place_file(net::HttpClient& http, TrackedStore& tracked, std::string id, FileSpec spec, std::string project,
                            std::optional<Tracked> entry) {
  fs::path game = tracked.game_dir(id);
  // Copied before spec is moved into stage_file, since the commit still needs it.
  std::string folder = spec.folder;
  auto staged = co_await stage_file(http, std::move(game), std::move(spec));
  if (!staged) co_return std::move(staged).error();
  // Capturing staged by value makes the job a holder of the cleanup guard, so the part file can't
  // be removed while the rename is still to come.
  auto commit = [&tracked, id, s = *staged, folder, project, entry] {
    return commit_file(tracked, id, s, folder, project, entry);
  };
  co_return co_await rt::run_blocking(std::move(commit));
}

// State of one run, living in run_install's frame and passed by reference to the item installers.
// Items are installed one at a time, so nothing here is locked.
struct Run {
  Catalogs catalogs;
  net::HttpClient& http;
  instances::InstanceStore& store;
  TrackedStore& tracked;
  instances::Instance inst;
  InstallReport report;
  std::vector<Item> work;
  // Project texts installed or taken from the work list, and the project ids
  // they resolved to, so that a dependency naming a project by id after it
  // was asked for by slug is not installed twice.
  std::unordered_set<std::string> handled;
  // Required projects found by the item being installed.
  std::vector<std::string> required;
};

// The first file marked primary, else the first; nothing when there is none.
const Json* modrinth_file_of(const Json& version) {
  // The pointer returned leads into version, so the caller must keep that object unchanged while
  // it uses the file.
  const Json& files = json_member(version, "files");
  if (!files.is_array() || files.empty()) return nullptr;
  for (const Json& f : files)
    if (json_flag(f, "primary")) return &f;
  return &files[0];
}

// Collects the required projects into run.required. Optional and other dependency types are
// ignored. Duplicates may be pushed, as run_install drops them when it takes them from the list.
rt::Task<void> modrinth_requirements(Run& run, Json dependencies) {
  if (!dependencies.is_array()) co_return;
  for (const Json& d : dependencies) {
    if (!d.is_object() || json_text(d, "dependency_type") != "required") continue;
    if (const std::string* project = json_text_ptr(d, "project_id")) {
      run.required.push_back(*project);
      continue;
    }
    // Some dependencies name only a version. One more request finds the project it belongs to; if
    // that fails, the dependency is left out and the install still counts as done.
    const std::string* version_id = json_text_ptr(d, "version_id");
    if (!version_id) continue;
    std::string vid = *version_id;
    auto version = co_await modrinth_version(run.catalogs, std::move(vid));
    if (!version) continue;
    if (const std::string* project = json_text_ptr(*version, "project_id")) run.required.push_back(*project);
  }
}

rt::Task<Status> install_modrinth(Run& run, Item item) {
  Json version;
  // A version asked for by id is taken as it is. Without one, the list is requested for this
  // instance and kind, and choose_modrinth_version picks from it; no pick is reported as no
  // version for the loader and game version.
  if (item.version) {
    std::string vid = *item.version;
    auto got = co_await modrinth_version(run.catalogs, std::move(vid));
    if (!got) co_return std::move(got).error();
    version = std::move(*got);
  } else {
    std::string project = item.project;
    instances::Instance inst = run.inst;
    auto list = co_await modrinth_project_versions(run.catalogs, std::move(project), std::move(inst), item.kind);
    if (!list) co_return std::move(list).error();
    auto chosen = choose_modrinth_version(*list);
    if (!chosen) co_return no_version_for(run.inst);
    version = std::move(*chosen);
  }
  const Json* file = modrinth_file_of(version);
  if (!file) co_return no_file();

  FileSpec spec;
  spec.folder = content_folder(kind_name(item.kind));
  spec.name = json_opt_text(*file, "filename").value_or("mod.jar");
  spec.url = json_text(*file, "url");
  spec.sha1 = lower_hex(json_member(*file, "hashes"), "sha1");
  spec.sha512 = lower_hex(json_member(*file, "hashes"), "sha512");
  spec.size = json_opt_u64(*file, "size");
  // The request may have used a slug, so the id from the reply is what the entry and commit_file
  // use. Otherwise the same project could be recorded under two names, and its old files would not
  // be found.
  const std::string project_id = json_opt_text(version, "project_id").value_or(item.project);
  run.handled.insert(project_id);

  // Title and icon only: the install goes on without them.
  std::string lookup = project_id;
  auto project = co_await modrinth_project(run.catalogs, std::move(lookup));
  // A failed lookup becomes an empty object, so the title falls back to the file name.
  const Json details = project ? std::move(*project) : Json::object();

  Tracked entry;
  entry.source = "modrinth";
  entry.projectId = project_id;
  entry.versionId = json_text(version, "id");
  entry.title = json_opt_text(details, "title").value_or(spec.name);
  entry.iconUrl = json_text(details, "icon_url");
  entry.kind = std::string(kind_name(item.kind));
  entry.versionNumber = json_text(version, "version_number");
  // Copied out because entry is moved on the next line, while the report wants the title only
  // after the file is in place.
  const std::string title = entry.title;
  std::optional<Tracked> record(std::move(entry));
  std::string id = run.inst.id;
  std::string owner = project_id;
  // A failure returns from here, before the title is reported and before any requirement is
  // collected, so a project that could not be placed brings in no dependencies.
  ZV_CO_TRY_STATUS(co_await place_file(run.http, run.tracked, std::move(id), std::move(spec), std::move(owner),
                                       std::move(record)));
  run.report.installed.push_back(title);
  Json dependencies = json_member(version, "dependencies");
  co_await modrinth_requirements(run, std::move(dependencies));
  co_return Status{};
}

// The CurseForge file that may not be downloaded from CurseForge, found on
// Modrinth by its SHA-1 and recorded under its Modrinth identity. False when
// Modrinth does not have it.
rt::Task<Result<bool>> curseforge_file_from_modrinth(Run& run, const Item& item, const std::string& folder,
                                                     const std::string& file_name, const std::string& sha1) {
  std::string hash = sha1;
  auto version = co_await modrinth_version_file(run.catalogs, std::move(hash));
  // A failed request is treated like an unknown file: the caller then lists the file for manual
  // download instead of giving up.
  if (!version) co_return false;
  const Json* match = nullptr;
  const Json& files = json_member(*version, "files");
  if (files.is_array())
    for (const Json& f : files)
      if (iequals(json_text(json_member(f, "hashes"), "sha1"), sha1)) {
        // The version may hold several files, so the one with the wanted SHA-1 is picked, not the
        // primary one.
        match = &f;
        break;
      }
  if (!match) co_return false;
  FileSpec spec;
  spec.folder = folder;
  spec.name = json_opt_text(*match, "filename").value_or(file_name);
  spec.url = json_text(*match, "url");
  spec.sha1 = lower_ascii(sha1);
  spec.sha512 = lower_hex(json_member(*match, "hashes"), "sha512");
  spec.size = json_opt_u64(*match, "size");
  // Built before spec is moved away. This is the path form identify_untracked_content expects,
  // such as "mods/a.jar", using Modrinth's file name, which may differ from CurseForge's.
  const std::string key = folder + "/" + spec.name;
  std::string id = run.inst.id;
  // Recorded below under its Modrinth identity, not as this project.
  std::string owner = item.project;
  // With no entry, commit_file places the file and drops the old entries of the CurseForge
  // project, and the new one comes from identify_untracked_content.
  std::optional<Tracked> no_entry;
  ZV_CO_TRY_STATUS(co_await place_file(run.http, run.tracked, std::move(id), std::move(spec), std::move(owner),
                                       std::move(no_entry)));
  std::vector<FileSha1> pairs{{key, lower_ascii(sha1)}};
  // The outcome is ignored on purpose of order: the file is already in place. Should the lookup
  // fail, it has no entry and a later identify_untracked_files can pick it up.
  std::string instance_id = run.inst.id;
  (void)co_await identify_untracked_content(run.catalogs, run.tracked, std::move(instance_id), std::move(pairs));
  co_return true;
}

rt::Task<Status> install_curseforge(Run& run, Item item) {
  Json file;
  if (item.version) {
    std::string mod_id = item.project, file_id = *item.version;
    auto got = co_await curseforge_file(run.catalogs, std::move(mod_id), std::move(file_id));
    if (!got) co_return std::move(got).error();
    file = std::move(*got);
  } else {
    std::string mod_id = item.project;
    instances::Instance inst = run.inst;
    auto list = co_await curseforge_mod_files(run.catalogs, std::move(mod_id), std::move(inst), item.kind);
    if (!list) co_return std::move(list).error();
    auto chosen = prefer_curseforge_file(*list);
    if (!chosen) co_return no_version_for(run.inst);
    file = std::move(*chosen);
  }
  std::string mod_id = item.project;
  auto mod = co_await curseforge_mod(run.catalogs, std::move(mod_id));
  // Unlike the Modrinth lookup, a failure here ends the item, because folder, title and the manual
  // address all depend on this reply.
  if (!mod) co_return std::move(mod).error();

  Kind kind = item.kind;
  // Class 12 is placed as a resource pack and 6552 as a shader; for other values the requested
  // kind stands. This matters for dependencies, which run_install queues as Kind::Mod whatever
  // they are.
  if (const Json* cls = json_find(*mod, "classId"); cls && cls->is_number_integer()) {
    if (cls->get<int64_t>() == 12) kind = Kind::ResourcePack;
    else if (cls->get<int64_t>() == 6552) kind = Kind::Shader;
  }
  const std::string folder = content_folder(kind_name(kind));
  const std::string name = json_opt_text(*mod, "name").value_or(item.project);
  const std::string file_name = json_opt_text(file, "fileName").value_or("mod.jar");
  std::optional<std::string> sha1;
  const Json& hashes = json_member(file, "hashes");
  if (hashes.is_array())
    for (const Json& h : hashes) {
      const Json* algo = json_find(h, "algo");
      // Entries with algo 1 are read as SHA-1 and the first of them ends the search. Without one,
      // sha1 stays empty and the Modrinth fallback below is not tried.
      if (!algo || !algo->is_number_integer() || algo->get<int64_t>() != 1) continue;
      sha1 = lower_hex(h, "value");
      break;
    }

  const std::string url = json_text(file, "downloadUrl");
  // A missing address isn't an error: such a file is looked for on Modrinth by SHA-1 and otherwise
  // listed for the user to fetch by hand.
  if (!url.empty()) {
    FileSpec spec;
    spec.folder = folder;
    spec.name = file_name;
    spec.url = url;
    spec.sha1 = sha1;
    // CurseForge gives 0 for a length it does not know.
    if (auto len = json_opt_u64(file, "fileLength"); len && *len > 0) spec.size = len;
    Tracked entry;
    entry.source = "curseforge";
    entry.projectId = item.project;
    auto file_id = json_opt_u64(file, "id");
    entry.versionId = file_id ? std::to_string(*file_id) : "0";
    entry.title = name;
    entry.iconUrl = json_text(json_member(*mod, "logo"), "thumbnailUrl");
    entry.kind = std::string(kind_name(kind));
    entry.versionNumber = json_text(file, "displayName");
    std::optional<Tracked> record(std::move(entry));
    std::string id = run.inst.id;
    std::string owner = item.project;
    ZV_CO_TRY_STATUS(co_await place_file(run.http, run.tracked, std::move(id), std::move(spec), std::move(owner),
                                         std::move(record)));
    run.report.installed.push_back(name);
    run.required = read_curseforge_dependencies(json_member(file, "dependencies"));
    co_return Status{};
  }
  if (sha1) {
    auto found = co_await curseforge_file_from_modrinth(run, item, folder, file_name, *sha1);
    if (!found) co_return std::move(found).error();
    if (*found) co_return Status{};
  }
  const std::string site = json_text(json_member(*mod, "links"), "websiteUrl");
  // The file's id is appended as JSON text, so a number comes out as plain digits: id 5 gives an
  // address ending in "/files/5". The item counts as done, so the rest of the list goes on.
  run.report.manual.emplace_back(name, site + "/files/" + dump_json(json_member(file, "id")));
  co_return Status{};
}

// Blocking: the projects whose recorded file is there, enabled or disabled.
std::unordered_set<std::string> present_projects(TrackedStore& tracked, const std::string& id) {
  // Seeds run.handled, so required projects already on disk are not installed again. An entry
  // whose file is gone in both forms is left out, which lets a dependency restore it.
  std::unordered_set<std::string> out;
  const fs::path game = tracked.game_dir(id);
  for (const auto& [key, entry] : tracked.load(id)) {
    const fs::path file = game / key;
    if (exists_quiet(file) || exists_quiet(fs::path(file.string() + ".disabled"))) out.insert(entry.projectId);
  }
  return out;
}

std::string label() { return tr("Instaluji obsah", "Installing content"); }

// One run; the caller holds the instance's run lock.
rt::Task<Result<InstallReport>> run_install(Catalogs catalogs, instances::InstanceStore& store, TrackedStore& tracked,
                                            std::string instance_id, Item requested, const Job& job) {
  auto load = [&store, instance_id] { return store.load(instance_id); };
  auto inst = co_await rt::run_blocking(std::move(load));
  if (!inst) co_return std::move(inst).error();
  // Taken before catalogs is moved into run on the next line. The four empty braces there stand
  // for report, work, handled and required, in the order Run declares them.
  net::HttpClient& http = catalogs.http;
  Run run{std::move(catalogs), http, store, tracked, std::move(*inst), {}, {}, {}, {}};
  auto present = [&tracked, instance_id] { return present_projects(tracked, instance_id); };
  run.handled = co_await rt::run_blocking(std::move(present));
  // The requested project is installed even when its file is present, which is how a call brings
  // in another version. Only its dependencies are skipped for being there.
  run.handled.erase(requested.project);
  const std::string requested_project = requested.project;
  run.work.push_back(std::move(requested));

  while (!run.work.empty()) {
    // Taken from the back, so the requirements of the item just installed come before those still
    // waiting from earlier ones.
    Item item = std::move(run.work.back());
    run.work.pop_back();
    // Inserting before the install breaks cycles: if A requires B and B requires A, the second A
    // is found here and dropped. It also removes duplicates among the requirements.
    if (!run.handled.insert(item.project).second) continue;
    // The total grows as requirements turn up. With 2 installed and 3 waiting besides this item,
    // it reports 2 of 6.
    job.progress(label(), run.report.installed.size(), run.report.installed.size() + run.work.size() + 1);
    // Cleared per item, so an installer that returns without setting it doesn't queue the previous
    // item's requirements again.
    run.required.clear();
    // The installer consumes a copy, as the source and project of item are still needed for the
    // error text and the new work items.
    Item taken = item;
    Status s;
    if (item.source == "curseforge") s = co_await install_curseforge(run, std::move(taken));
    else s = co_await install_modrinth(run, std::move(taken));
    if (!s) {
      // Only the requested project's failure ends the run; what is already placed stays. A
      // dependency that fails is noted with its reason and the loop continues.
      if (item.project == requested_project) {
        job.progress("", 1, 0);
        co_return std::move(s).error();
      }
      run.report.skipped.push_back(item.project + ": " + s.error().render());
      continue;
    }
    // Requirements are looked up in the catalogue that named them, since ids of one mean nothing
    // in the other. No version is pinned, so one fitting the instance is chosen.
    for (auto& project : run.required) run.work.push_back(Item{item.source, std::move(project), std::nullopt, Kind::Mod});
  }
  job.progress("", 1, 0);
  co_return std::move(run.report);
}

Error not_attached() { return installs_not_available(); }

Error canceled() {
  Error e(tr("Operace byla zrušena", "The operation was cancelled"));
  // install_mod_slugs tests this flag to tell a cancelled run from a failed alternative.
  e.canceled = true;
  return e;
}

bool is_abort(const boost::system::system_error& e) { return e.code() == boost::asio::error::operation_aborted; }

}  // namespace

// A lock lives while a run holds or waits for it.
class ProjectInstaller::RunLocks {
 public:
  std::shared_ptr<AsyncMutex> of(const std::string& instance_id) {
    std::lock_guard g(guard_);
    // Locks no longer held by a run are dropped at each request, so the map doesn't grow with each
    // instance ever used.
    for (auto it = locks_.begin(); it != locks_.end();) it = it->second.expired() ? locks_.erase(it) : std::next(it);
    auto& slot = locks_[instance_id];
    auto lock = slot.lock();
    if (!lock) {
      // The caller's shared_ptr is what keeps the lock alive; the map has only a weak one. A
      // second run arriving while the first still holds it gets the same mutex and waits on that.
      lock = std::make_shared<AsyncMutex>();
      slot = lock;
    }
    return lock;
  }

 private:
  // Protects the map only, and is held just for the lookup, never while waiting for an instance's
  // lock.
  std::mutex guard_;
  std::unordered_map<std::string, std::weak_ptr<AsyncMutex>> locks_;
};

std::shared_ptr<ProjectInstaller::RunLocks> ProjectInstaller::new_run_locks() { return std::make_shared<RunLocks>(); }

// Once the caller's cancellation is signalled, the next co_await throws: a
// cancelled install answers as cancelled instead.
rt::Task<Result<InstallReport>> ProjectInstaller::install_projects(std::string instance_id, std::string source,
                                                                   std::string project, Kind kind,
                                                                   std::optional<std::string> version,
                                                                   const Job& job) {
  if (!instances_ || !tracked_) co_return not_attached();
  auto lock = run_locks_->of(instance_id);
  try {
    // Waiting for the lock is inside the try, so a run cancelled while still queued also answers
    // as cancelled. The lock is held until the coroutine leaves this block.
    auto held = co_await lock->lock();
    Item item{std::move(source), std::move(project), std::move(version), kind};
    co_return co_await run_install(catalogs_, *instances_, *tracked_, std::move(instance_id), std::move(item), job);
  } catch (const boost::system::system_error& e) {
    // Other system errors are not cancellations and go on to the caller.
    if (!is_abort(e)) throw;
  }
  co_return canceled();
}

rt::Task<Result<InstallReport>> ProjectInstaller::install_mod_slugs(std::string instance_id,
                                                                    std::vector<std::string> entries, Kind kind,
                                                                    const Job& job) {
  if (!instances_ || !tracked_) co_return not_attached();
  auto lock = run_locks_->of(instance_id);
  try {
    // One lock covers the whole list, so no other run on this instance gets in between two
    // entries. run_install doesn't lock by itself, which is why it can be called repeatedly here.
    auto held = co_await lock->lock();
    InstallReport out;
    for (const std::string& entry : entries) {
      bool done = false;
      for (const std::string& alternative : alternatives_of(entry)) {
        Item item{"modrinth", alternative, std::nullopt, kind};
        std::string id = instance_id;
        // Each alternative is a run of its own and reads the files present afresh, so a recorded
        // dependency placed for an earlier entry isn't installed twice.
        auto report = co_await run_install(catalogs_, *instances_, *tracked_, std::move(id), std::move(item), job);
        // A cancelled list ends here: the next alternative is no answer to it.
        if (!report && report.error().canceled) co_return std::move(report).error();
        // For "a|b", b is tried only after a failed. The error of a is dropped, and files its run
        // had already placed remain.
        if (!report) continue;
        for (auto& s : report->installed) out.installed.push_back(std::move(s));
        for (auto& s : report->skipped) out.skipped.push_back(std::move(s));
        for (auto& m : report->manual) out.manual.push_back(std::move(m));
        done = true;
        break;
      }
      // The entry is reported as it was written, "a|b" and not its pieces, and without a reason.
      if (!done) out.skipped.push_back(entry);
    }
    co_return out;
  } catch (const boost::system::system_error& e) {
    if (!is_abort(e)) throw;
  }
  co_return canceled();
}

std::string serialize_install_report(const InstallReport& report) {
  Json manual = Json::array();
  for (const auto& [name, address] : report.manual) manual.push_back(Json::array({name, address}));
  // The object is put together by hand, which fixes the order of its keys. An empty report gives
  // {"installed":[],"skipped":[],"manual":[]}, and each manual item is a pair of name and address.
  return "{\"installed\":" + dump_json(Json(report.installed)) + ",\"skipped\":" + dump_json(Json(report.skipped)) +
         ",\"manual\":" + dump_json(manual) + "}";
}

CommandResult<std::string> command_result_install_report(Result<InstallReport> result) {
  if (!result) return error_text(result.error());
  return serialize_install_report(*result);
}

void answer_install_report(Invocation& inv, const Job& job, Result<InstallReport> report) {
  // When the job reports that this error stopped it, no answer is sent from here; other errors are
  // turned into a rejection below.
  if (!report && job.stopped_by(report.error())) return;
  auto answer = command_result_install_report(std::move(report));
  // The text is already JSON, so it is passed on raw and not encoded a second time as a string.
  if (auto* text = std::get_if<std::string>(&answer)) inv.responder.resolve_raw(std::move(*text));
  else inv.responder.reject(std::get<ErrorText>(answer).text);
}

void ProjectInstaller::register_commands(Dispatcher& d) {
  d.add("install_content", task([this](Invocation& inv, Job& job) -> rt::Task<void> {
          auto a = decode_args<args::InstallContent>(inv);
          if (!a) co_return;
          // Has to come before a->instance is moved into the install call below.
          job.set_task(a->instance);
          const Kind kind = kind_from_text(a->kind);
          // The task is named before it is awaited, in keeping with the rule in identify.cpp about
          // temporaries inside a co_await expression.
          auto installing = install_projects(std::move(a->instance), std::move(a->source), std::move(a->project), kind,
                                             std::move(a->version), job);
          answer_install_report(inv, job, co_await std::move(installing));
        }));
}

}  // namespace zarvo::content
