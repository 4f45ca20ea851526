/*
 * Keeps, per instance, the record of which catalogue project each content file came from, in
 * .zarvo/content.json under the game folder. Nothing is cached: each operation reads the file
 * again, and a change is a load, an edit of a copy and an atomic write, all under the instance's
 * lock. load_unlocked and write_unlocked take no lock themselves, so their caller must hold it
 * across both. A single bad entry is skipped with a warning, while a file that can't be read as a
 * whole is carried along as a problem that can make the write refuse.
 */
#include "content/tracked.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "content/names.hpp"
#include "content/services.hpp"
#include "core/fs.hpp"
#include "core/state_file.hpp"
#include "instances/instance.hpp"
#include "logger/log.hpp"
#include "settings/os_error.hpp"
#include "settings/settings.hpp"

namespace zarvo::content {

namespace {

constexpr std::string_view kTarget = "zarvo_client_lib::content";

StateFileOptions file_options() {
  StateFileOptions o;
  o.log_target = std::string(kTarget);
  o.english = [] { return is_english(); };
  return o;
}

// An absent key is success and leaves out at its default, so records lacking a field still load. A
// key that is present with another type, null included, is an error.
Status read_text(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_string()) return Error(fmt::format("`{}`: expected a string, found {}", key, describe_json_value(*it)));
  out = it->get<std::string>();
  return {};
}

// Removes what is at path without following a link; failures are ignored.
void remove_record_quietly(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link still counts as existing and gets
  // removed, while a link's target is left alone. Directories are passed over because fs::remove
  // would delete an empty one.
  auto st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return;
  fs::remove(path, ec);
}

}  // namespace

// The results must stay among the folders is_valid_tracked_key accepts; a key under any other
// folder would be skipped at the next load.
std::string content_folder(std::string_view kind) {
  if (kind == "shader") return "shaderpacks";
  if (kind == "modpack") return "modpacks";
  if (kind == "resourcepack") return "resourcepacks";
  return "mods";
}

std::string tracked_key(std::string_view folder, std::string_view file) {
  return std::string(folder) + "/" + content_base_name(std::string(file));
}

bool is_valid_tracked_key(std::string_view key) {
  auto slash = key.find('/');
  if (slash == std::string_view::npos) return false;
  auto folder = key.substr(0, slash);
  if (folder != "mods" && folder != "resourcepacks" && folder != "shaderpacks" && folder != "modpacks") return false;
  // Splitting at the first slash leaves any further one in the name, where it is refused:
  // "mods/a.jar" passes, "mods/a/b.jar" doesn't. prune joins keys straight onto the game folder
  // and relies on this.
  return is_content_file_name(key.substr(slash + 1));
}

std::string encode_tracked_record(const TrackedRecord& record) {
  Json out = Json::object();
  for (const auto& [key, t] : record) {
    out[key] = Json{{"source", t.source},   {"projectId", t.projectId},         {"versionId", t.versionId},
                    {"title", t.title},     {"iconUrl", t.iconUrl},             {"kind", t.kind},
                    {"versionNumber", t.versionNumber}, {"pinned", t.pinned}};
    // The two optional texts are written only when set; decode_tracked reads their absence as
    // empty, so a record survives the round trip unchanged.
    if (!t.pinnedBy.empty()) out[key]["pinnedBy"] = t.pinnedBy;
    if (!t.sha1.empty()) out[key]["sha1"] = t.sha1;
  }
  return dump_json(out, 2);
}

Result<Tracked> decode_tracked(const Json& value) {
  if (!value.is_object()) return Error(fmt::format("expected an object, found {}", describe_json_value(value)));
  Tracked t;
  ZV_TRY_STATUS(read_text(value, "source", t.source));
  ZV_TRY_STATUS(read_text(value, "projectId", t.projectId));
  ZV_TRY_STATUS(read_text(value, "versionId", t.versionId));
  ZV_TRY_STATUS(read_text(value, "title", t.title));
  ZV_TRY_STATUS(read_text(value, "iconUrl", t.iconUrl));
  ZV_TRY_STATUS(read_text(value, "kind", t.kind));
  ZV_TRY_STATUS(read_text(value, "versionNumber", t.versionNumber));
  ZV_TRY_STATUS(read_text(value, "pinnedBy", t.pinnedBy));
  ZV_TRY_STATUS(read_text(value, "sha1", t.sha1));
  if (auto it = value.find("pinned"); it != value.end()) {
    if (!it->is_boolean()) return Error(fmt::format("`pinned`: expected a boolean, found {}", describe_json_value(*it)));
    t.pinned = it->get<bool>();
  }
  return t;
}

// A load's entries together with what went wrong with the file as a whole. When problem is set,
// record is empty.
struct TrackedStore::Loaded {
  TrackedRecord record;
  std::optional<StateLoadProblem> problem;
};

TrackedStore::TrackedStore(instances::InstanceStore& instances) : instances_(instances) {}

fs::path TrackedStore::game_dir(std::string_view id) const { return instances_.game_dir(id); }

fs::path TrackedStore::json_path(std::string_view id) const { return game_dir(id) / ".zarvo" / "content.json"; }

TrackedStore::Loaded TrackedStore::load_unlocked(std::string_view id) {
  Loaded out;
  const fs::path path = json_path(id);
  const StateFileOptions opts = file_options();
  zarvo::detail::StateRead got = zarvo::detail::state_read(path, opts);
  if (got.problem) {
    out.problem = std::move(got.problem);
    return out;
  }
  // Neither text nor problem means there is nothing to read: the record is empty and a later write
  // is allowed.
  if (!got.text) return out;
  Result<Json> parsed = zarvo::detail::state_parse(*got.text, opts);
  // Valid JSON of the wrong shape, such as an array, is handled like a syntax error, so it too
  // ends up as a problem and not as an empty record.
  if (parsed && !parsed->is_object())
    parsed = Error(fmt::format("expected an object, found {}", describe_json_value(*parsed)));
  if (!parsed) {
    out.problem = zarvo::detail::state_undecodable(path, parsed.error(), opts);
    return out;
  }
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (!is_valid_tracked_key(it.key())) {
      log_warn(kTarget, "{}: entry {:?} skipped: not a content file key", path_to_utf8(path), utf8_lossy(it.key()));
      continue;
    }
    Result<Tracked> t = decode_tracked(it.value());
    if (!t) {
      log_warn(kTarget, "{}: entry {:?} skipped: {}", path_to_utf8(path), it.key(), t.error().render());
      continue;
    }
    out.record.emplace(it.key(), std::move(*t));
  }
  return out;
}

Status TrackedStore::write_unlocked(std::string_view id, const Loaded& loaded, const TrackedRecord& record) {
  const StateFileOptions opts = file_options();
  // Without this check, a file that couldn't be read would be overwritten by a record that started
  // out empty. loaded must therefore come from the same hold of the lock.
  if (loaded.problem && loaded.problem->saves_refused())
    return zarvo::detail::state_save_refused(*loaded.problem, opts);
  const std::filesystem::path file = json_path(id);
  Status written = write_file_atomic(file, encode_tracked_record(record), opts.mode);
  if (!written) return file_failure(std::move(written).error(), FileAction::write, file);
  return {};
}

// Never reports a failure: an unsafe id or an unreadable file gives an empty record, which callers
// can't tell from an instance with no tracked content.
TrackedRecord TrackedStore::load(std::string_view id) {
  if (!instances::is_safe_name(id)) return {};
  auto lock = instances_.lock_of(id);
  std::lock_guard guard(*lock);
  return load_unlocked(id).record;
}

Status TrackedStore::update(std::string_view id, const std::function<Status(TrackedRecord&)>& fn) {
  if (!instances::is_safe_name(id)) return instances::instance_missing(id);
  auto lock = instances_.lock_of(id);
  std::lock_guard guard(*lock);
  Loaded loaded = load_unlocked(id);
  // fn edits a copy while the lock is held. If it returns an error, nothing is written and the
  // file stays as it was; if it succeeds, the file is written even when nothing changed.
  TrackedRecord next = loaded.record;
  ZV_TRY_STATUS(fn(next));
  return write_unlocked(id, loaded, next);
}

// Replaces the whole record, yet goes through update so that the existing file is loaded first and
// its problem can still refuse the save.
Status TrackedStore::save(std::string_view id, const TrackedRecord& record) {
  return update(id, [&](TrackedRecord& r) {
    r = record;
    return Status{};
  });
}

std::unordered_set<std::string> TrackedStore::projects(std::string_view id) {
  std::unordered_set<std::string> out;
  for (const auto& [key, t] : load(id)) out.insert(t.projectId);
  return out;
}

Status TrackedStore::remove_project_files(std::string_view id, std::string_view folder, std::string_view project) {
  // For an unsafe id the path stays empty and is never used, because update rejects the same id
  // before it runs the lambda.
  const fs::path game = instances::is_safe_name(id) ? game_dir(id) : fs::path();
  const bool folder_ok = is_content_file_name(folder);
  return update(id, [&](TrackedRecord& record) {
    const std::string prefix = std::string(folder) + "/";
    for (auto it = record.begin(); it != record.end();) {
      if (it->second.projectId != project) {
        ++it;
        continue;
      }
      // Only files directly in the folder are deleted; an entry of another
      // folder only loses its entry.
      std::string_view file(it->first);
      // For folder "mods", the key "mods/a.jar" is cut to "a.jar", and both mods/a.jar and
      // mods/a.jar.disabled are deleted. The view points into the map's key, so it must not be
      // used after the erase below.
      if (folder_ok && file.starts_with(prefix)) {
        file.remove_prefix(prefix.size());
        if (is_content_file_name(file)) {
          remove_record_quietly(game / std::string(folder) / std::string(file));
          remove_record_quietly(game / std::string(folder) / (std::string(file) + ".disabled"));
        }
      }
      it = record.erase(it);
    }
    return Status{};
  });
}

void TrackedStore::prune(std::string_view id) {
  if (!instances::is_safe_name(id)) return;
  const fs::path game = game_dir(id);
  auto lock = instances_.lock_of(id);
  std::lock_guard guard(*lock);
  Loaded loaded = load_unlocked(id);
  TrackedRecord next = loaded.record;
  size_t dropped = 0;
  for (auto it = next.begin(); it != next.end();) {
    const fs::path p = game / it->first;
    // A switched-off file still counts as present: the entry for "mods/a.jar" stays if either
    // a.jar or a.jar.disabled exists.
    if (exists_quiet(p) || exists_quiet(fs::path(p.string() + ".disabled"))) {
      ++it;
    } else {
      it = next.erase(it);
      ++dropped;
    }
  }
  // Avoids rewriting an unchanged file. A load with a problem ends here too, since its empty
  // record has nothing to drop.
  if (dropped == 0) return;
  // The caller gets no error, only the log does; the entries remain in the file and the next prune
  // tries again.
  if (Status st = write_unlocked(id, loaded, next); !st)
    log_warn(kTarget, "{}: not saved after pruning: {}", path_to_utf8(json_path(id)), st.error().render());
}

}  // namespace zarvo::content
