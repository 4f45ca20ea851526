#pragma once
// The instance record, its file instance.json and the store of instance
// folders under <data>/instances. Other modules load records and change them
// only through InstanceStore::patch, which reloads, changes and saves under the
// instance's lock, so no caller can save an old copy over a newer one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"

namespace zarvo::instances {

namespace fs = std::filesystem;

struct Instance {
  std::string id;
  std::string name;
  std::string icon;
  std::string group;
  std::string mcVersion;
  std::string loader;
  std::string loaderVersion;
  std::string installedId;
  std::optional<uint32_t> ramMb;
  std::string javaPath;
  std::string jvmArgs;
  std::string wrapperCommand;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  int64_t created = 0;
  int64_t lastPlayed = 0;
  uint64_t playtimeSecs = 0;
  std::string template_;  // JSON key "template"
  std::string modProfile;
  std::map<std::string, std::vector<std::string>> modProfiles;
  bool recordingMode = false;
  bool lightMode = false;
  bool noZarvoMod = false;

  bool operator==(const Instance&) const = default;
};

// Decodes a JSON object into a record (strict types, duplicate keys refused,
// unknown keys skipped, "noTorvaneMod" read as noZarvoMod).
Result<Instance> decode_instance(const Json& value);
// instance.json: every key, ascending byte order, two-space indent, no final newline.
std::string instance_file_text(const Instance& inst);
// The compact command form, keys in declaration order.
std::string instance_command_json(const Instance& inst);

// The one check for names from the page or a command line that become one
// path component: an instance id, a world, a backup file, a profile name.
bool is_safe_name(std::string_view name);

// Ids the store makes: ASCII lower-case letters, digits and "-", from the name.
std::string instance_id_base(std::string_view name);
// The longest id instance_id_base gives.
inline constexpr size_t kMaxIdBaseBytes = 100;

class InstanceStore {
 public:
  // data_root: where the data folder is now (the settings' data folder in the program).
  explicit InstanceStore(std::function<fs::path()> data_root);
  InstanceStore(const InstanceStore&) = delete;
  InstanceStore& operator=(const InstanceStore&) = delete;

  fs::path data_root() const { return data_root_(); }
  fs::path instances_root() const { return data_root_() / "instances"; }
  // <data>/instances/<id>; the id must be safe (callers check it first).
  fs::path instance_dir(std::string_view id) const;
  fs::path game_dir(std::string_view id) const { return instance_dir(id) / "minecraft"; }

  // Reads <id>/instance.json. Missing, unreadable or not JSON: "Instance {}
  // doesn't exist"; JSON of the wrong shape: the decoder's error. A file that
  // exists but cannot be decoded is kept aside as instance.json.bad with a WARN
  // line, so no later save can replace it with a default record.
  Result<Instance> load(std::string_view id);

  // Reloads the record, runs fn on it and saves it, all under the instance's
  // lock. fn may return Status to abort without saving. The id and the folder
  // stay the instance's own whatever fn does.
  Result<Instance> patch(std::string_view id, const std::function<Status(Instance&)>& fn);

  // Makes a new instance: the id from its name, reserved by creating its
  // folder exclusively (the next number when the folder exists), `created`
  // now, an empty loader as "vanilla", the game folders, the record written.
  Result<Instance> create(Instance inst);

  // Reserves a fresh folder for a copy of instance `id` and copies it there
  // whole (core/fs copy_tree_whole), then saves the copy's record under the
  // new name. A failure or a stop on control.stop leaves no copy behind.
  Result<Instance> duplicate(std::string_view id, const std::string& new_name, const CopyControl& control = {});

  // Every instance whose record loads, newest first (larger of created and
  // lastPlayed), equal keys in the listing's order.
  std::vector<Instance> list();

  // Removes the instance's folder (links are removed, not followed) under its
  // lock. Nothing there is success. The folder is first renamed to a hidden
  // leftover name, so the instance is gone at once and whole; a stop on `stop`
  // leaves the rest of that folder for the sweep of leftovers at next start.
  Status remove(std::string_view id, std::stop_token stop = {});

  // The lock of one instance, for work that must not overlap a change of its
  // record or folder (a restore, a copy into it).
  std::shared_ptr<std::mutex> lock_of(std::string_view id);

 private:
  Status save_unlocked(const Instance& inst) const;
  // Creates <instances>/<base>, <base>-2, ... exclusively; the id it got.
  Result<std::string> reserve_id(std::string_view name) const;

  std::function<fs::path()> data_root_;
  std::mutex locks_mutex_;
  std::unordered_map<std::string, std::weak_ptr<std::mutex>> locks_;
};

// "Instance {} doesn't exist" / "Instance {} neexistuje".
Error instance_missing(std::string_view id);

}  // namespace zarvo::instances
