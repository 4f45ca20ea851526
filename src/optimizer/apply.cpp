/*
 * Applies chosen optimisations to a game instance and takes them back, with a backup folder on
 * disk as the link between the two. start_backup() has to come first: it copies the options files
 * aside and makes the BackupRecord that the steps consult and extend. Each step changes the
 * instance, then saves what it did to backup.json, so a run that breaks off can still be undone.
 * restore_optimize_backup() reads that record from the newest folder and reverses it. SHA-1
 * digests of the written files tell it which ones were changed since; those are set aside rather
 * than lost.
 */
#include "optimizer/apply.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "content/names.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "instances/set_aside.hpp"
#include "core/json.hpp"
#include "core/stamp.hpp"
#include "logger/log.hpp"
#include "optimizer/text.hpp"
#include "optimizer/options.hpp"
#include "settings/os_error.hpp"
#include "settings/settings.hpp"

namespace zarvo::optimizer {

namespace {

// False for a dangling symlink and for a path that can't be examined, so true means there is
// something behind the name.
bool exists_follow(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}
// True for a dangling symlink as well: the name is taken even though it leads nowhere.
bool exists_nofollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}
// Gives the atomic writes below the permissions to use: a file of mode 0600 stays 0600, and one
// that can't be examined gets the fallback.
unsigned mode_of(const fs::path& p, unsigned fallback) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : fallback;
}

// Names come in the directory's own order, unsorted. A folder that is absent or can't be opened
// gives an empty list, the same as an empty one.
std::vector<std::string> list_names(const fs::path& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    // The view points into the entry, which the next readdir may overwrite; emplace_back makes the
    // copy.
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

// A folder name as (stamp, number): "20261216-120000" is (…, 1),
// "20261216-120000-2" is (…, 2), so the second of one second sorts after the
// first and "-10" after "-9".
std::pair<std::string, unsigned long> stamp_key(const std::string& name) {
  // The last dash starts a number only if another dash stands before it. In "20261216-120000" both
  // searches find the same dash, so the time isn't taken for a number. At most six digits are
  // allowed, so stoul can't overflow.
  auto dash = name.rfind('-');
  if (dash != std::string::npos && dash > 0 && dash + 1 < name.size() && name.find('-') < dash &&
      name.size() - dash - 1 <= 6 &&
      std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dash + 1), name.end(),
                  [](char c) { return c >= '0' && c <= '9'; }))
    return {name.substr(0, dash), std::stoul(name.substr(dash + 1))};
  return {name, 1};
}

// Copies a file's bytes to a new file in the backup (atomically, its mode kept).
Status copy_file_to(const fs::path& from, const fs::path& to) {
  auto bytes = read_file(from, 256 << 20);
  if (!bytes) return file_failure(std::move(bytes).error(), FileAction::read, from);
  if (Status w = write_file_atomic(to, *bytes, mode_of(from, 0644), false); !w)
    return file_failure(std::move(w).error(), FileAction::write, to);
  return {};
}

// Puts a backup copy back over the game's file, atomically.
Status restore_file(const fs::path& from, const fs::path& to) {
  auto bytes = read_file(from, 256 << 20);
  if (!bytes) return file_failure(std::move(bytes).error(), FileAction::read, from);
  if (Status w = write_file_atomic(to, *bytes, mode_of(from, 0644)); !w)
    return file_failure(std::move(w).error(), FileAction::write, to);
  return {};
}

// File names are bytes and needn't be valid UTF-8, while JSON text must be; hence utf8_lossy
// before each dump.
void json_list(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += dump_json(Json(utf8_lossy(list[i])));
  }
  out += ']';
}

// Records what the apply wrote to a file, before anything else may change it.
Status note_placed(BackupRecord& record, const std::string& file, std::string_view bytes) {
  // An absent map tells the undo that no digests were kept, which it treats differently from an
  // empty one.
  if (!record.backup.placed) record.backup.placed.emplace();
  (*record.backup.placed)[file] = digest::hex(digest::Algo::sha1, bytes);
  return record.save();
}

Error member_error(std::string_view member, std::string_view expected) {
  return Error(fmt::format("backup.json: \"{}\": {} expected (struct Backup)", member, expected));
}

}  // namespace

// Writes the members by hand in a fixed order and layout. "placed" is left out when the backup has
// no digests, so that parse_backup() gives back an absent map, not an empty one.
std::string backup_text(const Backup& b) {
  auto list = [](const std::vector<std::string>& names) {
    if (names.empty()) return std::string("[]");
    std::string out = "[\n";
    for (size_t i = 0; i < names.size(); ++i) {
      out += "    " + dump_json(Json(utf8_lossy(names[i])));
      // JSON allows no comma after the last element.
      out += i + 1 < names.size() ? ",\n" : "\n";
    }
    return out + "  ]";
  };
  std::string out = "{\n  \"ramMb\": ";
  out += b.ramMb ? std::to_string(*b.ramMb) : "null";
  out += ",\n  \"hadOptions\": ";
  out += b.hadOptions ? "true" : "false";
  out += ",\n  \"hadSodium\": ";
  out += b.hadSodium ? "true" : "false";
  out += ",\n  \"installedFiles\": " + list(b.installedFiles);
  out += ",\n  \"disabledFiles\": " + list(b.disabledFiles);
  if (b.placed) {
    Json placed = Json::object();
    for (const auto& [file, sha1] : *b.placed) placed[utf8_lossy(file)] = sha1;
    out += ",\n  \"placed\": " + dump_json(placed);
  }
  out += "\n}";
  return out;
}

// Strict, because the undo deletes and renames files by what it reads here: a missing flag or
// list, a wrong type or a duplicate member fails the whole record instead of getting a default.
Result<Backup> parse_backup(std::string_view text) {
  JsonReadOptions opts;
  opts.reject_duplicates = true;
  opts.max_depth = 16;
  auto doc = parse_json(text, opts);
  if (!doc) return Error(fmt::format("backup.json: {}", doc.error().render()));
  if (!doc->is_object()) return Error("backup.json: invalid type: struct Backup expected");
  Backup b;
  const Json& ram = json_member(*doc, "ramMb");
  if (!ram.is_null()) {
    // Negative numbers and fractions fail the unsigned test and 4294967296 fails the range, so the
    // cast below loses nothing.
    if (!ram.is_number_unsigned() || ram.get<uint64_t>() > UINT32_MAX) return member_error("ramMb", "u32 or null");
    b.ramMb = static_cast<uint32_t>(ram.get<uint64_t>());
  }
  for (auto [name, out] : {std::pair<const char*, bool*>{"hadOptions", &b.hadOptions}, {"hadSodium", &b.hadSodium}}) {
    const Json* v = json_find(*doc, name);
    if (!v) return Error(fmt::format("backup.json: missing field `{}` (struct Backup)", name));
    if (!v->is_boolean()) return member_error(name, "a boolean");
    *out = v->get<bool>();
  }
  for (auto [name, out] : {std::pair<const char*, std::vector<std::string>*>{"installedFiles", &b.installedFiles},
                           {"disabledFiles", &b.disabledFiles}}) {
    const Json* v = json_find(*doc, name);
    if (!v) return Error(fmt::format("backup.json: missing field `{}` (struct Backup)", name));
    if (!v->is_array()) return member_error(name, "a list of texts");
    for (const Json& e : *v) {
      if (!e.is_string()) return member_error(name, "a list of texts");
      out->push_back(e.get<std::string>());
    }
  }
  // Absence is allowed and kept apart from an empty object: the first means no digests were kept,
  // the second that no write was recorded.
  if (const Json* placed = json_find(*doc, "placed")) {
    if (!placed->is_object()) return member_error("placed", "an object of texts");
    b.placed.emplace();
    for (auto it = placed->begin(); it != placed->end(); ++it) {
      if (!it.value().is_string()) return member_error("placed", "an object of texts");
      (*b.placed)[it.key()] = it.value().get<std::string>();
    }
  }
  return b;
}

// Gives one path, the newest finished backup, or nullopt when there is none. Age is judged by
// stamp_key() of the folder's name, not by file times, so "20261216-120000-2" wins over
// "20261216-120000".
std::optional<fs::path> list_optimize_backups(const fs::path& instance_dir) {
  const fs::path root = instance_dir / "optimize-backups";
  std::optional<std::string> best;
  for (const std::string& name : list_names(root)) {
    if (name[0] == '.') continue;  // still being made
    struct stat st {};
    if (::stat((root / name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!best || stamp_key(name) > stamp_key(*best)) best = name;
  }
  if (!best) return std::nullopt;
  return root / *best;
}

// Rewrites the whole record as one atomic replacement. A run cut short in the middle of a save
// leaves the previous complete record for the undo.
Status BackupRecord::save() const {
  const fs::path file = dir / "backup.json";
  if (Status w = write_file_atomic(file, backup_text(backup), 0644, false); !w)
    return file_failure(std::move(w).error(), FileAction::write, file);
  return {};
}

// Fills a folder whose name starts with a dot and gives it its final name as the last act.
// list_optimize_backups() passes over dot names, so it can't pick up a half-made backup. Once the
// folder exists, every failure goes through fail(), which removes it.
Result<BackupRecord> start_backup(const fs::path& instance_dir, std::optional<uint32_t> ram_mb,
                                  std::chrono::system_clock::time_point now, std::stop_token stop) {
  const fs::path root = instance_dir / "optimize-backups";
  const fs::path game = instance_dir / "minecraft";
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return os_error(FileAction::create_folder, root, ec.value());
  const std::string stamp = local_stamp(now, "%Y%m%d-%H%M%S");
  BackupRecord record;
  record.dir = root / ("." + temp_name(stamp, "backup"));
  // A plain mkdir fails when the name exists, where create_directories would accept the folder and
  // mix two backups.
  if (::mkdir(record.dir.c_str(), 0777) != 0) return os_error(FileAction::create_folder, record.dir, errno);
  auto fail = [&](Error e) -> Result<BackupRecord> {
    (void)remove_tree(record.dir);
    return e;
  };
  record.backup.ramMb = ram_mb;
  // Empty from the start, not absent: the undo then knows digests are kept and leaves alone an
  // options file that has none.
  record.backup.placed.emplace();
  record.backup.hadOptions = exists_follow(game / "options.txt");
  record.backup.hadSodium = exists_follow(game / "config" / "sodium-options.json");
  if (record.backup.hadOptions)
    if (Status s = copy_file_to(game / "options.txt", record.dir / "options.txt"); !s) return fail(std::move(s).error());
  // Nothing of the game has been changed up to here, so dropping the copies is all a stop needs.
  if (stop.stop_requested()) return fail(Error::stopped());
  if (record.backup.hadSodium)
    if (Status s = copy_file_to(game / "config" / "sodium-options.json", record.dir / "sodium-options.json"); !s)
      return fail(std::move(s).error());
  if (Status s = record.save(); !s) return fail(std::move(s).error());
  // The stamp counts whole seconds, so a second backup in the same second finds its name taken and
  // tries "-2", then "-3", up to "-1000". The rename never replaces, so an earlier backup is left
  // alone. Errors other than a taken name end the search at once.
  for (int n = 1; n <= 1000; ++n) {
    fs::path target = root / (n == 1 ? stamp : fmt::format("{}-{}", stamp, n));
    int err = rename_noreplace(record.dir, target);
    if (err == 0) {
      // The steps save through dir, so it has to follow the rename.
      record.dir = target;
      return record;
    }
    if (err != EEXIST && err != ENOTEMPTY) return fail(os_error(FileAction::create_folder, target, err));
  }
  return fail(os_error(FileAction::create_folder, root / stamp, EEXIST));
}

// All four lists are written even when empty, as [], so a reader needn't test whether one is
// there.
std::string serialize_optimize_result(const OptimizeResult& r) {
  std::string out = "{\"applied\":";
  json_list(out, r.applied);
  out += ",\"installed\":";
  json_list(out, r.installed);
  out += ",\"unavailable\":";
  json_list(out, r.unavailable);
  out += ",\"skipped\":";
  json_list(out, r.skipped);
  out += '}';
  return out;
}

// Turns mods off by renaming "a.jar" to "a.jar.disabled". Ids of other kinds are passed over,
// since all steps get the same list.
Status disable_step(const fs::path& game_dir, const std::vector<std::string>& ids, BackupRecord& record,
                    OptimizeResult& result, bool english) {
  const fs::path mods = game_dir / "mods";
  for (const std::string& id : ids) {
    if (!id.starts_with("disable:")) continue;
    // "disable:" is 8 characters long, so "disable:a.jar" leaves "a.jar".
    const std::string file = id.substr(8);
    // A name that isn't a content file's, or is no longer in the folder, is dropped without a note
    // in the result.
    if (!content::is_content_file_name(file) || !exists_nofollow(mods / file)) continue;
    const std::string off = file + ".disabled";
    int err = rename_noreplace(mods / file, mods / off);
    // A disabled file of that name is kept, not overwritten. The mod stays on, the user reads why
    // in skipped, and the remaining ids still get their turn.
    if (err == EEXIST) {
      result.skipped.push_back(fmt::format(
          fmt::runtime(english ? "{} stays on: {} already exists" : "{} zůstává zapnutý: {} už existuje"), file, off));
      continue;
    }
    if (err != 0) return os_error(FileAction::rename, mods / file, err);
    // Noted after the rename and saved file by file, so when a later mod fails, the undo still
    // knows those already turned off.
    record.backup.disabledFiles.push_back(file);
    result.applied.push_back(id);
    if (Status s = record.save(); !s) return s;
  }
  return {};
}

// Gathers the changes first, so that options.txt isn't even read when there are none. It also does
// nothing if start_backup() found no such file, as there would be no copy to put back.
Status options_step(const fs::path& game_dir, const std::vector<std::string>& ids, BackupRecord& record,
                    OptimizeResult& result) {
  std::vector<std::pair<std::string, std::string>> changes;
  for (const std::string& id : ids)
    if (auto c = option_change_of_id(id)) changes.push_back(std::move(*c));
  if (changes.empty() || !record.backup.hadOptions) return {};
  const fs::path path = game_dir / "options.txt";
  auto file = read_options_txt(path);
  if (!file) return {};
  // Reporting and writing are decided apart: a key that set_option() accepts is listed as applied
  // even when the file turns out to need no rewrite.
  for (const auto& [key, value] : changes)
    if (set_option(*file, key, value)) result.applied.push_back("opt:" + key);
  if (!any_changed(*file)) return {};
  // Held in a variable so that the bytes written and the bytes digested are the same.
  const std::string text = options_text(*file);
  if (Status w = write_file_atomic(path, text, mode_of(path, 0644)); !w)
    return file_failure(std::move(w).error(), FileAction::write, path);
  return note_placed(record, "options.txt", text);
}

// Up to 4 threads give 1, 5 to 8 give 2, more give 3; 0 also gives 1.
unsigned sodium_threads(unsigned threads) { return threads <= 4 ? 1 : threads <= 8 ? 2 : 3; }

// Runs only for the id "sodium" and only with a copy in the backup. A file that can't be read
// fails the step, while one that isn't a JSON object is left alone without an error.
Status sodium_step(const fs::path& game_dir, const std::vector<std::string>& ids, BackupRecord& record,
                   unsigned threads, OptimizeResult& result) {
  if (std::find(ids.begin(), ids.end(), "sodium") == ids.end() || !record.backup.hadSodium) return {};
  const fs::path path = game_dir / "config" / "sodium-options.json";
  auto text = read_file(path, 16 << 20);
  if (!text) return file_failure(std::move(text).error(), FileAction::read, path);
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return {};
  // A member of another shape is the user's or a newer Sodium's: leave the file alone.
  for (const char* member : {"performance", "advanced"}) {
    const Json& m = json_member(*doc, member);
    if (!m.is_null() && !m.is_object()) {
      log_warn(kLogTarget, "sodium-options.json: \"{}\" is no object; left as it is", member);
      return {};
    }
  }
  // operator[] adds a missing member as null, so missing and null are both turned into an object
  // here. Settings already in the object stay.
  Json& perf = (*doc)["performance"];
  if (perf.is_null()) perf = Json::object();
  perf["chunk_builder_threads"] = sodium_threads(threads);
  Json& adv = (*doc)["advanced"];
  if (adv.is_null()) adv = Json::object();
  adv["use_advanced_staging_buffers"] = false;
  const std::string written = dump_json(*doc, 2);
  if (Status w = write_file_atomic(path, written, mode_of(path, 0644)); !w)
    return file_failure(std::move(w).error(), FileAction::write, path);
  result.applied.push_back("sodium");
  return note_placed(record, "config/sodium-options.json", written);
}

// The first usable id wins, and an unusable one is skipped rather than ending the search.
// "ram:4096" and "ram:+4096" both give 4096; "ram:4294967296" doesn't fit 32 bits, which
// from_chars reports, so it is passed over.
std::optional<uint32_t> ram_of_ids(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (!id.starts_with("ram:")) continue;
    std::string_view n = std::string_view(id).substr(4);
    if (!n.empty() && n[0] == '+') n.remove_prefix(1);
    if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
    if (ec != std::errc() || p != n.data() + n.size()) continue;
    return v;
  }
  return std::nullopt;
}

namespace {

// A file the apply installed: deleted when it is still exactly what was
// placed, else (changed since, or no digest was kept) set aside.
Status take_back(const fs::path& instance_dir, const Backup& backup, const std::string& key, const fs::path& file) {
  if (backup.placed) {
    auto it = backup.placed->find(key);
    // An empty digest proves nothing about the content, so it doesn't count as a match and the
    // file is set aside.
    if (it != backup.placed->end() && !it->second.empty() && instances::file_sha1(file) == it->second) {
      // A file that vanished after the check is already in the wanted state.
      if (::unlink(file.c_str()) != 0 && errno != ENOENT) return os_error(FileAction::remove, file, errno);
      return {};
    }
  }
  auto aside = instances::set_aside_file(instance_dir, file);
  if (!aside) return std::move(aside).error();
  return {};
}

// An options file the backup holds a copy of: put back only when the apply
// rewrote it, and a copy the user changed since is set aside first. An older
// backup without digests puts it back whenever it differs, the user's copy
// set aside.
Status put_back(const fs::path& instance_dir, const Backup& backup, const std::string& key, const fs::path& saved,
                const fs::path& file) {
  const std::string now = instances::file_sha1(file);
  std::string expected;
  if (backup.placed) {
    auto it = backup.placed->find(key);
    if (it == backup.placed->end()) return {};  // the apply left it alone
    expected = it->second;
  } else {
    // With no digests the saved copy is the yardstick: an equal file needs nothing, and a
    // different one is set aside below before the copy goes back.
    expected = instances::file_sha1(saved);
    if (!now.empty() && now == expected) return {};
  }
  // Must come before the restore, which writes over the file. One whose digest can't be had is
  // treated as changed. If setting it aside fails, the undo ends with the file still in place.
  if (exists_nofollow(file) && (now.empty() || now != expected))
    if (auto aside = instances::set_aside_file(instance_dir, file); !aside) return std::move(aside).error();
  return restore_file(saved, file);
}

}  // namespace

// Undoes one backup, the newest, and returns notes on mods that had to stay off. Installed files
// go first, because one of them may hold the name a disabled mod needs back. On an error the
// backup folder stays, so the undo can be run again; mods already removed or renamed are then
// passed over.
Result<std::vector<std::string>> restore_optimize_backup(const fs::path& instance_dir, const UndoPorts& ports,
                                                         bool english, std::stop_token stop) {
  const fs::path game = instance_dir / "minecraft";
  const fs::path mods = game / "mods";
  // Goes round again only after removing a folder without a record; a failed removal returns, so
  // it can't spin on the same one.
  for (;;) {
    auto latest = list_optimize_backups(instance_dir);
    if (!latest) return Error(english ? "Nothing to undo" : "Není co vrátit");
    // The last look at the stop before files change. Once a record has been read, the undo runs on
    // to its end, so a stop can't leave it half done.
    if (stop.stop_requested()) return Error::stopped();
    const fs::path record_file = *latest / "backup.json";
    if (!exists_nofollow(record_file)) {
      // Its apply never got as far as a change: nothing to put back.
      log_warn(kLogTarget, "optimisation backup {} has no backup.json; removed", path_to_utf8(*latest));
      if (Status removed = remove_tree(*latest, stop); !removed)
        return file_failure(std::move(removed).error(), FileAction::remove, *latest);
      continue;
    }
    auto text = read_file(record_file, kBackupJsonCap);
    if (!text) return file_failure(std::move(text).error(), FileAction::read, record_file);
    auto backup = parse_backup(*text);
    if (!backup) return std::move(backup).error();

    for (const std::string& name : backup->installedFiles) {
      if (!content::is_content_file_name(name) || !exists_nofollow(mods / name)) continue;  // gone already: fine
      // Digests are keyed by path within the game folder, hence the "mods/" in front.
      if (Status s = take_back(instance_dir, *backup, "mods/" + name, mods / name); !s) return std::move(s).error();
    }
    if (ports.prune) ports.prune();
    std::vector<std::string> skipped;
    for (const std::string& name : backup->disabledFiles) {
      if (!content::is_content_file_name(name)) continue;
      const fs::path off = mods / (name + ".disabled");
      if (!exists_follow(off)) continue;
      int err = rename_noreplace(off, mods / name);
      if (err == EEXIST) {
        skipped.push_back(fmt::format(
            fmt::runtime(english ? "{} stays off: {} is back in place" : "{} zůstává vypnutý: {} už zase existuje"),
            name + ".disabled", name));
        continue;
      }
      if (err != 0) return os_error(FileAction::rename, off, err);
    }
    if (backup->hadOptions)
      if (Status s = put_back(instance_dir, *backup, "options.txt", *latest / "options.txt", game / "options.txt"); !s)
        return std::move(s).error();
    if (backup->hadSodium)
      if (Status s = put_back(instance_dir, *backup, "config/sodium-options.json", *latest / "sodium-options.json",
                              game / "config" / "sodium-options.json");
          !s)
        return std::move(s).error();
    // Called even when the record holds no value, so the port must cope with an empty ramMb.
    if (ports.set_ram)
      if (Status s = ports.set_ram(backup->ramMb); !s) return std::move(s).error();
    // Last, and without the stop token: the folder is what a repeated undo would need. Once it is
    // gone, the next call takes the backup before it.
    if (Status removed = remove_tree(*latest); !removed)
      return file_failure(std::move(removed).error(), FileAction::remove, *latest);
    return skipped;
  }
}

}  // namespace zarvo::optimizer
