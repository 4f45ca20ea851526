#pragma once
// The record of an instance's content that came from a catalogue:
// <game folder>/.zarvo/content.json, keyed "<folder>/<file name without every
// trailing .disabled>". The file is the only copy: every change loads it,
// changes it and writes it back whole, atomically and under the instance's
// lock (InstanceStore::lock_of), so two writers never lose each other's
// entries. Never call these while holding that lock yourself.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/error.hpp"
#include "core/json.hpp"

namespace zarvo::instances {
class InstanceStore;
}

namespace zarvo::content {

struct Tracked {
  std::string source;         // "modrinth" or "curseforge"
  std::string projectId;
  std::string versionId;
  std::string title;
  std::string iconUrl;
  std::string kind;           // "mod", "resourcepack", "shader", "modpack"
  std::string versionNumber;
  bool pinned = false;
  // Who pinned it: "compat" when the compatibility fixer did (a later run may
  // choose again); empty, and absent from the file, when the user did.
  std::string pinnedBy;
  // The SHA-1 of the file as the installer placed it: a replace or removal
  // deletes the file only while it still has it, and sets it aside otherwise.
  // Empty, and absent from the file, when none was recorded.
  std::string sha1 = {};

  bool operator==(const Tracked&) const = default;
};

using TrackedRecord = std::map<std::string, Tracked>;

// The content folder of a kind name: "shader" -> "shaderpacks", "modpack" ->
// "modpacks", "resourcepack" -> "resourcepacks", anything else -> "mods".
std::string content_folder(std::string_view kind);
// "mods/a.jar" from ("mods", "a.jar.disabled").
std::string tracked_key(std::string_view folder, std::string_view file);
// A key as read back: one of the four content folders, "/", and a file name
// that passes the shared name check.
bool is_valid_tracked_key(std::string_view key);

// content.json's text: keys in byte order, members alphabetical, two-space
// indent, "{}" when empty.
std::string encode_tracked_record(const TrackedRecord& record);
// One entry; a text member that is not a string or a pinned that is not a
// boolean is an error, a missing member its default.
Result<Tracked> decode_tracked(const Json& value);

class TrackedStore {
 public:
  explicit TrackedStore(instances::InstanceStore& instances);

  // <data>/instances/<id>/minecraft; the id must pass the instance id rule.
  std::filesystem::path game_dir(std::string_view id) const;
  std::filesystem::path json_path(std::string_view id) const;

  // Never fails: a missing file is the empty record; an entry that cannot be
  // read is left out with a WARN line; a file that cannot be read at all is
  // kept aside as content.json.bad (WARN) and reads as empty.
  TrackedRecord load(std::string_view id);

  // Loads, runs fn and writes the result, all under the instance's lock. fn
  // may fail to abort without writing. When an unreadable file could not be
  // kept aside, nothing is written over it and the save fails.
  Status update(std::string_view id, const std::function<Status(TrackedRecord&)>& fn);
  // Replaces the whole record (under the lock, with the same protection).
  Status save(std::string_view id, const TrackedRecord& record);

  // The projectId of every entry.
  std::unordered_set<std::string> projects(std::string_view id);
  // Removes every entry of the project and its file in either form; deletion
  // failures are ignored, the save's result is returned.
  Status remove_project_files(std::string_view id, std::string_view folder, std::string_view project);
  // Drops the entries whose file exists in neither form; writes only when one
  // was dropped and ignores a failed write.
  void prune(std::string_view id);

 private:
  struct Loaded;
  Loaded load_unlocked(std::string_view id);
  Status write_unlocked(std::string_view id, const Loaded& loaded, const TrackedRecord& record);

  instances::InstanceStore& instances_;
};

}  // namespace zarvo::content
