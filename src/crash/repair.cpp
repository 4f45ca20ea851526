/*
 * Plans mod repairs and does their file work: snapshots, disabled jars, the record of what a
 * repair left, and the undo. build_repair_plan turns the mods folder, the compatibility checks and
 * the last log into actions whose ids, such as "disable:a.jar", come back later as the apply's
 * orders. snapshot_mods must run before any change and record_repair_result after the last one,
 * because undo_repair compares the two states to tell the repair's changes from the user's. They
 * share the repair-backups folder, where a snapshot holds mods, content.json when there was one,
 * and after.json once recorded. Files are put in place by renames that don't replace.
 */
#include "crash/repair.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/stamp.hpp"
#include "content/names.hpp"
#include "core/json.hpp"
#include "instances/instance.hpp"
#include "instances/set_aside.hpp"
#include "settings/os_error.hpp"
#include "settings/settings.hpp"

namespace zarvo::crash {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}
// Disabled jars count as well, so snapshots and digests see "a.jar" and "a.jar.disabled" as two
// separate files.
bool is_jar_name(std::string_view name) { return ends_with(name, ".jar") || ends_with(name, ".jar.disabled"); }

// Takes the Czech text before the English one; swapped arguments would compile and show the wrong
// language.
const char* pick(bool english, const char* cs, const char* en) { return english ? en : cs; }

// The names of a folder's entries in listing order; none when it can't be listed.
std::vector<std::string> list_names(const fs::path& dir) {
  // The names are raw bytes in no sorted order. Callers convert a copy with utf8_lossy to test or
  // show it, but must build paths from the raw name or the file may not be found. A folder that
  // can't be listed looks the same as an empty one.
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  closedir(d);
  return out;
}


// Copies one file's bytes to a new file `to` (never through a link there),
// fsynced, with the source's permission bits.
Status copy_bytes(const fs::path& from, const fs::path& to, std::stop_token stop) {
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the S_ISREG test
  // below then turns the pipe away.
  int in = open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return os_error(FileAction::read, from, errno);
  struct stat st {};
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = errno ? errno : EINVAL;
    close(in);
    return os_error(FileAction::read, from, err);
  }
  // O_EXCL fails on an existing target. Past this point the file at `to` is therefore our own, and
  // the unlink at the end can't remove anybody else's.
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    int err = errno;
    close(in);
    return os_error(FileAction::write, to, err);
  }
  Status result;
  std::vector<char> buf(1 << 20);
  for (;;) {
    // Asked once per block of up to 1 MiB, so a cancelled copy of a large jar ends early.
    if (stop.stop_requested()) {
      result = Error::stopped();
      break;
    }
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = os_error(FileAction::read, from, errno);
      break;
    }
    if (n == 0) {
      if (fsync(out) != 0) result = os_error(FileAction::write, to, errno);
      break;
    }
    // write may take less than it was given: of 1000 bytes it may take 600, and the next round
    // sends the other 400 from offset 600.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = os_error(FileAction::write, to, errno);
        break;
      }
      done += w;
    }
    // The break in the write loop leaves only that loop; this one ends the copy.
    if (!result) break;
  }
  close(in);
  // close can report a late write error. It counts only when nothing failed before, so the first
  // error is the one returned.
  if (close(out) != 0 && result) result = os_error(FileAction::write, to, errno);
  // A failed or stopped copy leaves no partial file behind.
  if (!result) ::unlink(to.c_str());
  return result;
}

bool is_regular(const fs::path& p) {  // a link to a file counts
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// lstat looks at the link itself, so a link whose target is gone still counts as existing.
bool exists_nofollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A snapshot name as (stamp, number): "20261216-120000" is (…, 1),
// "20261216-120000-2" is (…, 2).
std::pair<std::string, unsigned long> stamp_key(const std::string& name) {
  // The number counts only after a second dash. In "20261216-120000" the first and last dash are
  // both at 8, so the whole name is the stamp; in "20261216-120000-2" they are at 8 and 15, which
  // gives number 2. The limit of six digits keeps stoul in range.
  auto dash = name.rfind('-');
  if (dash != std::string::npos && dash + 1 < name.size() && dash > 0 && name.find('-') < dash &&
      name.size() - dash - 1 <= 6 &&
      std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dash + 1), name.end(),
                  [](char c) { return c >= '0' && c <= '9'; }))
    return {name.substr(0, dash), std::stoul(name.substr(dash + 1))};
  return {name, 1};
}

// Catalog slugs for mod ids that are published under another name. An id that isn't listed is used
// as its own slug.
const std::map<std::string, std::string, std::less<>>& slug_table() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"owo", "owo-lib"},
      {"fabric", "fabric-api"},
      {"fabric_api", "fabric-api"},
      {"cloth_config", "cloth-config"},
      {"cloth-config2", "cloth-config"},
      {"architectury", "architectury-api"},
      {"fabric_language_kotlin", "fabric-language-kotlin"},
      {"yet_another_config_lib_v3", "yacl"},
  };
  return table;
}

// These count as present whatever the mods folder holds, so a mod that depends on "minecraft" or
// "java" leads to no install action.
bool is_platform_dependency(std::string_view id) {
  static const char* const kIds[] = {"java",          "minecraft",    "mixinextras",       "fabricloader",
                                     "quilt_loader",  "fabric-loader", "quilted_fabric_api"};
  return std::any_of(std::begin(kIds), std::end(kIds), [&](const char* k) { return id == k; });
}

// File names can hold any bytes while JSON must be UTF-8, so invalid bytes are replaced before the
// string is quoted and escaped.
void json_str(std::string& out, const std::string& s) { out += dump_json(Json(utf8_lossy(s))); }

void write_conflicts(std::string& out, const std::vector<Conflict>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += "{\"declarer\":";
    json_str(out, list[i].declarer);
    out += ",\"target\":";
    json_str(out, list[i].target);
    out += ",\"kind\":";
    json_str(out, list[i].kind);
    out += ",\"text\":";
    json_str(out, list[i].text);
    out += '}';
  }
  out += ']';
}

}  // namespace

// Fails with a message rather than reporting success with nothing fixed, so an apply that includes
// this step ends in an error.
rt::Task<Result<FixOutcome>> UnavailableModChecks::fix(std::string, const Job&) {
  co_return Error(tr("Oprava kompatibility modů zatím není k dispozici",
                     "Repairing mod compatibility is not available yet"));
}

rt::Task<Result<FixOutcome>> UnavailableModChecks::repair_mixins(std::string, std::string, const Job&) {
  co_return Error(tr("Oprava kompatibility modů zatím není k dispozici",
                     "Repairing mod compatibility is not available yet"));
}

std::vector<std::string> read_latest_log(const fs::path& game_dir) {
  // A log that is missing, unreadable or not valid UTF-8 gives no lines, the same as an empty one.
  auto text = read_file(game_dir / "logs" / "latest.log");
  if (!text || !is_valid_utf8(*text)) return {};
  std::vector<std::string> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    // Without a newline find gives npos and substr takes the rest, so an unfinished last line is
    // kept. A trailing newline adds no empty line: "a\nb\n" gives two lines.
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Keeps the end of the log, where the crash is, and drops the oldest lines.
  if (lines.size() > kLatestLogLines)
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kLatestLogLines));
  return lines;
}

std::optional<fs::path> latest_repair_backup(const fs::path& instance_dir) {
  const fs::path root = instance_dir / "repair-backups";
  std::optional<std::string> best;
  for (const std::string& name : list_names(root)) {
    // Hidden names are snapshots still being made.
    if (name.empty() || name[0] == '.') continue;
    struct stat st {};
    if (::stat((root / name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Pairs compare by stamp first and then by number as a number, so "-10" is newer than "-2",
    // which plain text order would get wrong.
    if (!best || stamp_key(name) > stamp_key(*best)) best = name;
  }
  if (!best) return std::nullopt;
  return root / *best;
}

// Changes nothing on disk. The actions are built only for Fabric and Quilt instances; the crash
// explanation and undoAvailable are filled in for other loaders too.
RepairPlan build_repair_plan(const PlanInput& in) {
  RepairPlan plan;
  const bool en = in.english;
  const fs::path game = in.instance_dir / "minecraft";
  plan.supported = in.instance->loader == "fabric" || in.instance->loader == "quilt";
  if (plan.supported) {
    // The enabled jars with readable Fabric metadata, in listing order, and
    // beside them every mod they bundle (which the loader loads as well).
    std::vector<std::pair<ModJar, std::string>> jars;
    // jars serves the search for duplicates and holds only mods that are files of their own, since
    // a bundled copy can't be disabled by renaming. all also counts bundled mods as providers and
    // as dependents.
    std::vector<std::pair<ModJar, std::string>> all;
    const bool quilt = in.instance->loader == "quilt";
    for (const std::string& raw : list_names(game / "mods")) {
      std::string name = utf8_lossy(raw);
      if (!ends_with(name, ".jar")) continue;
      std::vector<ModJar> mods = in.checks->read_mods(game / "mods" / raw, quilt);
      if (mods.empty()) continue;
      for (ModJar& m : mods) all.emplace_back(std::move(m), name);
      // Moving the elements out leaves the size of mods as it was, so this index is the first
      // entry just added for this jar. With 5 entries before and 3 mods in the jar, all has 8 and
      // the index is 5.
      if (!all[all.size() - mods.size()].first.bundled) jars.push_back(all[all.size() - mods.size()]);
    }

    // Older copies of one mod id: all but the newest are disabled.
    std::map<std::string, std::vector<std::size_t>> by_id;
    for (std::size_t i = 0; i < jars.size(); ++i) by_id[jars[i].first.id].push_back(i);
    for (auto& [id, copies] : by_id) {
      if (copies.size() < 2) continue;
      // Sorts oldest first, so the last copy is kept: 1.0, 1.2 and 1.1 become 1.0, 1.1, 1.2 and
      // the first two get a disable action. Copies of equal version stay in listing order and the
      // last listed is kept.
      std::stable_sort(copies.begin(), copies.end(), [&](std::size_t a, std::size_t b) {
        return in.checks->compare_versions(jars[a].first.version, jars[b].first.version) < 0;
      });
      const std::string& kept = jars[copies.back()].first.version;
      for (std::size_t k = 0; k + 1 < copies.size(); ++k) {
        const auto& [meta, file] = jars[copies[k]];
        plan.actions.push_back(RepairAction{
            "disable:" + file, "duplicate",
            fmt::format(fmt::runtime(pick(en, "Vypnout starší {} {}", "Disable older {} {}")), id, meta.version),
            fmt::format(fmt::runtime(pick(en, "{} je tam dvakrát; nechávám {} a vypínám tuhle starší verzi.",
                                          "{} is installed twice; keeping {} and disabling this older copy.")),
                        id, kept),
            "error", true});
      }
    }

    // Required mods nobody declares or provides.
    std::set<std::string, std::less<>> provided;
    // Collected from every jar before any dependency is looked at, because the listing order says
    // nothing about which mod comes first.
    for (const auto& [meta, file] : all) {
      provided.insert(meta.id);
      provided.insert(meta.provides.begin(), meta.provides.end());
    }
    std::set<std::string, std::less<>> proposed;
    for (const auto& [meta, file] : all) {
      for (const std::string& dep : meta.depends) {
        // proposed gives one action per missing id. When two mods need the same one, the text
        // names the first that was met.
        if (provided.count(dep) || is_platform_dependency(dep) || proposed.count(dep)) continue;
        proposed.insert(dep);
        auto slug = slug_table().find(dep);
        // A missing "owo" gives the id "install:owo-lib", while the title keeps the mod id "owo".
        plan.actions.push_back(RepairAction{
            "install:" + (slug == slug_table().end() ? dep : slug->second), "missing",
            fmt::format(fmt::runtime(pick(en, "Doinstalovat {}", "Install {}")), dep),
            fmt::format(fmt::runtime(pick(en, "Potřebuje ho {} – stáhnu ho z Modrinthu pro tvou verzi.",
                                          "{} needs it – I'll grab it from Modrinth for your version.")),
                        meta.id),
            "error", true});
      }
    }

    auto conflicts = in.checks->conflicts(in.instance->id);
    // One action stands for all the conflicts, with their texts joined line by line as its detail,
    // as they are repaired in one go.
    if (!conflicts.empty()) {
      std::string detail;
      for (std::size_t i = 0; i < conflicts.size(); ++i) {
        if (i) detail += '\n';
        detail += conflicts[i].text;
      }
      plan.actions.push_back(RepairAction{
          "fix-conflicts", "conflict",
          fmt::format(fmt::runtime(pick(en, "Vyřešit konflikty verzí ({})", "Resolve version conflicts ({})")),
                      conflicts.size()),
          std::move(detail), "warn", true});
    }
  }

  // The last crash, when anything shows there was one.
  auto lines = read_latest_log(game);
  std::string log;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) log += '\n';
    log += lines[i];
  }
  // One entry of any name in crash-reports is enough, so the loop stops at the first.
  bool reports = false;
  if (DIR* d = opendir((game / "crash-reports").c_str())) {
    errno = 0;
    while (dirent* e = readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") {
        reports = true;
        break;
      }
    }
    closedir(d);
  }
  const bool mixin = log.find("Mixin apply for mod") != std::string::npos;
  // A crash report, a mixin failure or an exception in the main thread is enough. Without any of
  // them plan.crash stays as it was made.
  if (reports || mixin || log.find("Exception in thread \"main\"") != std::string::npos) {
    CrashInfo info = analyze_crash_report(lines, game, in.now, en, in.instance->loader);
    // Masked here, before the plan is serialized, because the explanation may quote the log.
    plan.crash = in.mask ? masked(std::move(info), in.mask) : std::move(info);
  }
  // Depends on the log alone: a crash report without the mixin line brings an explanation but not
  // this action.
  if (plan.supported && mixin)
    plan.actions.push_back(RepairAction{
        "repair-crash", "crash", pick(en, "Opravit konflikt z posledního pádu", "Fix the conflict from the last crash"),
        pick(en, "Log ukazuje selhání mixinu; sladím verze modů, které se perou.",
             "The log shows a mixin failure; I'll match the versions of the mods that clash."),
        "error", true});
  plan.undoAvailable = latest_repair_backup(in.instance_dir).has_value();
  return plan;
}

// The JSON is put together by hand, so the keys come out in the order written here; strings still
// go through json_str for escaping.
std::string serialize_repair_plan(const RepairPlan& plan) {
  std::string out = "{\"actions\":[";
  for (std::size_t i = 0; i < plan.actions.size(); ++i) {
    const RepairAction& a = plan.actions[i];
    if (i) out += ',';
    out += "{\"id\":";
    json_str(out, a.id);
    out += ",\"group\":";
    json_str(out, a.group);
    out += ",\"title\":";
    json_str(out, a.title);
    out += ",\"detail\":";
    json_str(out, a.detail);
    out += ",\"sevuzoza\":";
    json_str(out, a.severity);
    out += a.checked ? ",\"checked\":true}" : ",\"checked\":false}";
  }
  out += "],";
  out += serialize_crash_field(plan.crash);
  out += plan.undoAvailable ? ",\"undoAvailable\":true" : ",\"undoAvailable\":false";
  out += plan.supported ? ",\"supported\":true}" : ",\"supported\":false}";
  return out;
}

// An outcome with nothing in it gives two empty arrays, so the reader finds both keys either way.
std::string serialize_fix_outcome(const FixOutcome& outcome) {
  std::string out = "{\"fixed\":[";
  for (std::size_t i = 0; i < outcome.fixed.size(); ++i) {
    if (i) out += ',';
    json_str(out, outcome.fixed[i]);
  }
  out += "],\"remaining\":";
  write_conflicts(out, outcome.remaining);
  out += '}';
  return out;
}

// Copies into a hidden staging folder and renames it when complete, so a snapshot with a visible
// name is a whole one. Any failure or stop removes the staging folder and leaves the mods as they
// were.
Result<fs::path> snapshot_mods(const fs::path& instance_dir, std::chrono::system_clock::time_point now,
                               std::stop_token stop) {
  const fs::path root = instance_dir / "repair-backups";
  const fs::path mods = instance_dir / "minecraft" / "mods";
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return os_error(FileAction::create_folder, root, ec.value());
  const std::string stamp = local_stamp(now, "%Y%m%d-%H%M%S");
  // The leading dot is what makes latest_repair_backup pass over an unfinished copy.
  const fs::path staging = root / ("." + temp_name(stamp, "copy"));
  if (::mkdir(staging.c_str(), 0777) != 0 || ::mkdir((staging / "mods").c_str(), 0777) != 0) {
    int err = errno;
    (void)remove_tree(staging);
    return os_error(FileAction::create_folder, staging, err);
  }
  auto fail = [&](Error e) -> Result<fs::path> {
    (void)remove_tree(staging);
    return e;
  };
  for (const std::string& raw : list_names(mods)) {
    if (stop.stop_requested()) return fail(Error::stopped());
    // Links to jars are copied as the files they point to; folders and dangling links named like
    // jars are left out.
    if (!is_jar_name(utf8_lossy(raw)) || !is_regular(mods / raw)) continue;
    if (Status copied = copy_bytes(mods / raw, staging / "mods" / raw, stop); !copied)
      return fail(std::move(copied).error());
  }
  const fs::path content = instance_dir / "minecraft" / ".zarvo" / "content.json";
  // An instance without content.json gets a snapshot without one, and undo_repair reads that
  // absence as a state of its own.
  if (is_regular(content)) {
    if (Status copied = copy_bytes(content, staging / "content.json", stop); !copied)
      return fail(std::move(copied).error());
  }
  // Whole: into place under the first free stamp.
  for (int n = 1; n <= 1000; ++n) {
    fs::path target = root / (n == 1 ? stamp : fmt::format("{}-{}", stamp, n));
    // Two snapshots in the same second don't collide: when the plain stamp is taken, the rename
    // fails and the next try uses "-2". Errors other than a taken name end the search at once.
    int err = rename_noreplace(staging, target);
    if (err == 0) return target;
    if (err != EEXIST && err != ENOTEMPTY)
      return fail(os_error(FileAction::create_folder, target, err));
  }
  return fail(os_error(FileAction::create_folder, root / stamp, EEXIST));
}

// Renames each chosen jar to its ".disabled" name and returns one message per jar. A failure keeps
// the renames already done, so the caller needs its snapshot to go back.
Result<std::vector<std::string>> disable_jars(const fs::path& mods_dir, const std::vector<std::string>& ids,
                                              bool english) {
  std::vector<std::string> done;
  for (const std::string& id : ids) {
    std::string_view rest = id;
    // Ids of other kinds are skipped, as the whole list of chosen actions is passed in. substr at
    // position 0 is valid for ids shorter than eight characters too.
    if (rest.substr(0, 8) != "disable:") continue;
    rest.remove_prefix(8);
    // A name the content checks take for a file of the folder, nothing else.
    if (!content::is_content_file_name(rest)) continue;
    const fs::path from = mods_dir / std::string(rest);
    // A jar that has gone is no error. It may have been removed since the plan was made, or its id
    // may be listed twice.
    if (!exists_nofollow(from)) continue;
    const std::string to_name = fmt::format("{}.disabled", rest);
    // Refuses to replace an existing "a.jar.disabled", which may be a different version the user
    // still wants.
    int err = rename_noreplace(from, mods_dir / to_name);
    if (err == EEXIST)
      return Error(fmt::format(fmt::runtime(english ? "Can't disable {}: {} already exists"
                                                    : "Nelze vypnout {}: {} už existuje"),
                               rest, to_name));
    if (err != 0) return os_error(FileAction::rename, from, err);
    done.push_back(fmt::format(fmt::runtime(english ? "Disabled: {}" : "Vypnuto: {}"), rest));
  }
  return done;
}

namespace {

using Digests = std::map<std::string, std::string>;  // jar name -> SHA-1 ("?" when not a regular file)

// The jars of a mods folder with their digests.
Digests jar_digests(const fs::path& mods) {
  Digests out;
  for (const std::string& raw : list_names(mods)) {
    if (!is_jar_name(utf8_lossy(raw))) continue;
    std::string sha1 = instances::file_sha1(mods / raw);
    // The mark keeps "there but without a digest" apart from "not there", which digest_of reports
    // as an empty string.
    out[raw] = sha1.empty() ? "?" : sha1;
  }
  return out;
}

std::string digest_of(const Digests& d, const std::string& name) {
  auto it = d.find(name);
  return it == d.end() ? std::string() : it->second;
}

// "mods/a.jar" for "a.jar" and "a.jar.disabled": the record's key of a jar.
std::string record_key(std::string name) {
  // ".disabled" has 9 characters: "a.jar.disabled" shrinks from 14 to 5 and becomes "mods/a.jar".
  if (ends_with(name, ".disabled")) name.resize(name.size() - 9);
  return "mods/" + name;
}

struct AfterRecord {
  Digests mods;
  std::string content;  // content.json's SHA-1, empty when there was none
};

// Gives nothing when the record is missing, malformed or has no mods object, and the undo then
// works without it. Names with a slash are dropped, because the undo joins them to the mods folder
// and may delete what they name.
std::optional<AfterRecord> read_after(const fs::path& snapshot) {
  auto text = read_file(snapshot / "after.json", 16 << 20);
  if (!text) return std::nullopt;
  auto doc = parse_json(*text, {.max_depth = 8});
  if (!doc || !doc->is_object()) return std::nullopt;
  AfterRecord out;
  const Json& mods = json_member(*doc, "mods");
  if (!mods.is_object()) return std::nullopt;
  for (auto it = mods.begin(); it != mods.end(); ++it)
    if (it.value().is_string() && is_jar_name(it.key()) && it.key().find('/') == std::string::npos)
      out.mods[it.key()] = it.value().get<std::string>();
  const Json& content = json_member(*doc, "content");
  if (content.is_string()) out.content = content.get<std::string>();
  return out;
}

}  // namespace

// Writes the digests of the folder as the repair left it to after.json in the snapshot. Call it
// before others may change the mods, or their changes will count as the repair's.
Result<bool> record_repair_result(const fs::path& instance_dir, const fs::path& snapshot, bool drop_if_unchanged) {
  const fs::path mods = instance_dir / "minecraft" / "mods";
  const Digests now = jar_digests(mods);
  const std::string content = instances::file_sha1(instance_dir / "minecraft" / ".zarvo" / "content.json");
  // Compares names and digests, so a renamed jar counts as a change although its bytes are the
  // same.
  if (drop_if_unchanged && now == jar_digests(snapshot / "mods") &&
      content == instances::file_sha1(snapshot / "content.json")) {
    if (Status removed = remove_tree(snapshot); !removed)
      return file_failure(std::move(removed).error(), FileAction::remove, snapshot);
    // False tells the caller that the snapshot is gone; true means that the record was written.
    return false;
  }
  Json doc = Json::object();
  Json& listed = doc["mods"] = Json::object();
  for (const auto& [name, sha1] : now) listed[name] = sha1;
  doc["content"] = content;
  const fs::path file = snapshot / "after.json";
  if (Status w = write_file_atomic(file, dump_json(doc), 0644, false); !w)
    return file_failure(std::move(w).error(), FileAction::write, file);
  return true;
}

// Puts back what the repair changed, then removes the snapshot. The snapshot goes last, so an undo
// that failed or was stopped can run again: files already restored match and are skipped.
Status undo_repair(const fs::path& instance_dir, const std::shared_ptr<std::mutex>& content_lock,
                   const std::function<void()>& after_restore, bool english, std::stop_token stop) {
  auto snapshot = latest_repair_backup(instance_dir);
  if (!snapshot) return Error(english ? "Nothing to undo" : "Není co vrátit");
  const fs::path mods = instance_dir / "minecraft" / "mods";
  const Digests saved = jar_digests(*snapshot / "mods");
  const Digests current = jar_digests(mods);
  const std::optional<AfterRecord> after = read_after(*snapshot);

  // What the repair changed: where the state it left differs from the
  // snapshot. Without its record, wherever the folder differs now.
  std::set<std::string> changed;
  // When a repair disabled a.jar, saved has "a.jar" and left has "a.jar.disabled", so both names
  // are in changed. The loop below then copies the first back and removes the second.
  const Digests& left = after ? after->mods : current;
  for (const auto& [name, sha1] : saved)
    if (digest_of(left, name) != sha1) changed.insert(name);
  for (const auto& [name, sha1] : left)
    if (!saved.count(name)) changed.insert(name);

  if (!changed.empty()) {
    std::error_code ec;
    fs::create_directories(mods, ec);
    if (ec) return os_error(FileAction::create_folder, mods, ec.value());
  }
  for (const std::string& name : changed) {
    if (stop.stop_requested()) return Error::stopped();
    const std::string now = digest_of(current, name);
    const std::string want = digest_of(saved, name);
    // Already as the snapshot had it, or absent in both; nothing to do for this name.
    if (now == want) continue;
    if (!now.empty()) {
      // Ours only when it is exactly what the repair left there.
      const bool ours = after && now != "?" && digest_of(after->mods, name) == now;
      if (ours) {
        if (::unlink((mods / name).c_str()) != 0 && errno != ENOENT) return os_error(FileAction::remove, mods / name, errno);
      } else if (auto aside = instances::set_aside_file(instance_dir, mods / name); !aside) {
        return std::move(aside).error();
      }
    }
    // The snapshot had no such file: the repair added it, and clearing it away was the whole undo.
    if (want.empty()) continue;
    // Beside its place first, then renamed onto the name, which is free now.
    const fs::path part = mods / ("." + temp_name(name, "part"));
    if (Status copied = copy_bytes(*snapshot / "mods" / name, part, stop); !copied) return copied;
    // If another file took the name in the meantime, the undo fails rather than overwrite it, and
    // the copied part is removed.
    if (int err = rename_noreplace(part, mods / name); err != 0) {
      ::unlink(part.c_str());
      return os_error(FileAction::write, mods / name, err);
    }
  }
  {
    const fs::path content = instance_dir / "minecraft" / ".zarvo" / "content.json";
    const fs::path saved_content = *snapshot / "content.json";
    // Held across reading, merging and writing content.json, so that an update made by another
    // holder in between isn't lost.
    std::unique_lock<std::mutex> lock;
    if (content_lock) lock = std::unique_lock<std::mutex>(*content_lock);
    // With the repair's record: the snapshot's entries of the jars put back,
    // every other entry as it is now (content installed since stays known).
    std::optional<Json> merged;
    if (after && is_regular(content)) {
      auto now = read_json_file(content);
      if (now && now->is_object()) {
        Json before = Json::object();
        if (is_regular(saved_content)) {
          auto old = read_json_file(saved_content);
          if (old && old->is_object()) before = std::move(*old);
        }
        // If the repair installed b.jar and the user later added c.jar, only b.jar is in changed:
        // its entry is erased because the snapshot had none, and the entry of c.jar stays.
        for (const std::string& name : changed) {
          const std::string key = record_key(name);
          if (before.contains(key)) (*now)[key] = before[key];
          else now->erase(key);
        }
        merged = std::move(*now);
      }
    }
    std::optional<Json> saved_record;
    if (is_regular(saved_content))
      if (auto old = read_json_file(saved_content); old && old->is_object()) saved_record = std::move(*old);
    // The snapshot's own bytes when the merge gives its very record.
    if (merged && !(saved_record && *merged == *saved_record)) {
      struct stat st {};
      // Keeps the permission bits of the file being replaced, with 0644 when they can't be read.
      unsigned mode = ::stat(content.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
      if (Status written = write_file_atomic(content, dump_json(*merged, 2), mode); !written)
        return file_failure(std::move(written).error(), FileAction::write, content);
    } else if (is_regular(saved_content)) {
      // Reached when the merge equals the saved record or when there was no merge, for lack of a
      // repair record or of a readable content.json.
      auto bytes = read_file(saved_content);
      if (!bytes) return file_failure(std::move(bytes).error(), FileAction::read, saved_content);
      struct stat st {};
      unsigned mode = ::stat(saved_content.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
      if (Status written = write_file_atomic(content, *bytes, mode); !written)
        return file_failure(std::move(written).error(), FileAction::write, content);
    } else if (!after && ::unlink(content.c_str()) != 0 && errno != ENOENT) {
      // Without a record the whole state goes back to the snapshot's, which had no content.json. A
      // file that is already absent is fine.
      return os_error(FileAction::remove, content, errno);
    }
  }
  // The content lock was released at the end of the block above, so the callback can take the same
  // mutex, which isn't recursive.
  if (after_restore) after_restore();
  // With this snapshot gone, the next undo takes the one before it.
  if (Status removed = remove_tree(*snapshot); !removed)
    return file_failure(std::move(removed).error(), FileAction::remove, *snapshot);
  return {};
}

}  // namespace zarvo::crash
