/*
 * Keeps each instance as a folder holding an instance.json record, and creates, reads, changes,
 * copies, lists and removes them. A record travels from disk through read_record and
 * decode_instance into an Instance, and back through instance_json and save_unlocked; the folder's
 * name, not the stored text, decides the id. Writers take the mutex that lock_of gives for an id,
 * while load reads without it and locks only when a record needs renaming. New folders come from
 * reserve_id, where the creation of the folder itself settles who owns the name.
 */
#include "instances/instance.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/archive.hpp"
#include "core/fs.hpp"
#include "core/state_file.hpp"
#include "logger/log.hpp"
#include "settings/os_error.hpp"
#include "settings/settings.hpp"

namespace zarvo::instances {

namespace {
constexpr std::string_view kStoreTarget = "zarvo_client_lib";
}  // namespace

namespace {

using ordered = nlohmann::ordered_json;

constexpr const char* kRecordFile = "instance.json";
// A record is a few kilobytes; anything near this is not one.
constexpr uint64_t kMaxRecordBytes = uint64_t{4} << 20;

// The mode is the one save_unlocked writes with. The language is passed as a function, so it is
// looked up when a message is needed and not when the options are built.
StateFileOptions record_options() {
  StateFileOptions o;
  o.mode = 0644;
  o.max_bytes = kMaxRecordBytes;
  o.json = JsonReadOptions{.max_depth = 64, .reject_duplicates = true, .duplicates_max_depth = 1};
  o.english = [] { return is_english(); };
  return o;
}

Error invalid_type(const Json& v, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected));
}

Status get_text(const Json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return {};
}

Status get_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return {};
}

// null clears the value, which is how instance_json writes an unset one. 4294967295 is the largest
// number taken; 4294967296, a negative number or a fraction is an error.
Status get_opt_u32(const Json& v, std::optional<uint32_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    uint64_t n = v.get<uint64_t>();
    if (n > std::numeric_limits<uint32_t>::max())
      return Error(fmt::format("invalid value: integer `{}`, expected u32", n));
    out = static_cast<uint32_t>(n);
    return {};
  }
  // Only negative integers get this far, so the message can print them as signed.
  if (v.is_number_integer()) return Error(fmt::format("invalid value: integer `{}`, expected u32", v.get<int64_t>()));
  return invalid_type(v, "u32");
}

// nlohmann keeps non-negative integers as unsigned, so they are compared with the int64 maximum
// before the cast; a larger value would otherwise turn negative.
Status get_i64(const Json& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Error(fmt::format("invalid value: integer `{}`, expected i64", n));
    out = static_cast<int64_t>(n);
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  return invalid_type(v, "i64");
}

Status get_u64(const Json& v, uint64_t& out) {
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    out = v.get<uint64_t>();
    return {};
  }
  if (v.is_number_integer()) return Error(fmt::format("invalid value: integer `{}`, expected u64", v.get<int64_t>()));
  return invalid_type(v, "u64");
}

// An error can leave out partly filled; decode_instance then drops the whole Instance, so no
// half-read map is used.
Status get_profiles(const Json& v, std::map<std::string, std::vector<std::string>>& out) {
  if (!v.is_object()) return invalid_type(v, "a map");
  out.clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_array()) return invalid_type(it.value(), "a sequence");
    std::vector<std::string> files;
    for (const Json& f : it.value()) {
      if (!f.is_string()) return invalid_type(f, "a string");
      files.push_back(f.get<std::string>());
    }
    out[it.key()] = std::move(files);
  }
  return {};
}

// J is the sorted or the ordered JSON type, so that the nested object matches the one
// instance_json puts it in.
template <class J>
J profiles_json(const Instance& inst) {
  J out = J::object();
  for (const auto& [name, files] : inst.modProfiles) out[name] = files;
  return out;
}

// Records that carry a former product name in their group are renamed once.
bool migrate_former_name(Instance& inst) {
  // The group alone decides. Since it is overwritten below, a second call returns false, and load
  // doesn't write the record again each time.
  if (inst.group != "Torvane" && inst.group != "Quorlin") return false;
  inst.group = "Zarvo";
  std::string_view name = inst.name;
  // Both prefixes are eight bytes, seven letters and a space, so one substr fits either. The new
  // text is complete before it replaces the string that name points into.
  if (name.size() >= 8 && (name.starts_with("Torvane ") || name.starts_with("Quorlin ")))
    inst.name = fmt::format("Zarvo {}", name.substr(8));
  return true;
}

// One code point from s at i (advancing i); invalid bytes give U+FFFD.
char32_t next_code_point(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length, and 0 marks a byte that can't start a
  // sequence. For the bytes C3 A9, len is 2, the first gives 3, and 3 * 64 + 0x29 makes U+00E9.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      // Only one byte is skipped, so a valid character that follows a broken start is still read.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

}  // namespace

Error instance_missing(std::string_view id) {
  return Error(is_english() ? fmt::format("Instance {} doesn't exist", id) : fmt::format("Instance {} neexistuje", id));
}

// Ids become folder names, so load, patch and remove ask this before they build a path from one.
bool is_safe_name(std::string_view name) { return is_single_component(name); }

// Missing keys keep the defaults of Instance, and unknown keys are passed over. As saving writes
// only the keys of instance_json, an unknown key is gone after the next save; a new field has to
// be added in both places.
Result<Instance> decode_instance(const Json& value) {
  if (!value.is_object()) return invalid_type(value, "struct Instance");
  // Both spellings fill the same field, so a record with both is refused rather than letting the
  // order of the keys decide.
  if (value.contains("noZarvoMod") && value.contains("noTorvaneMod")) return Error("duplicate field `noZarvoMod`");
  Instance inst;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    Status st;
    if (k == "id") st = get_text(v, inst.id);
    else if (k == "name") st = get_text(v, inst.name);
    else if (k == "icon") st = get_text(v, inst.icon);
    else if (k == "group") st = get_text(v, inst.group);
    else if (k == "mcVersion") st = get_text(v, inst.mcVersion);
    else if (k == "loader") st = get_text(v, inst.loader);
    else if (k == "loaderVersion") st = get_text(v, inst.loaderVersion);
    else if (k == "installedId") st = get_text(v, inst.installedId);
    else if (k == "ramMb") st = get_opt_u32(v, inst.ramMb);
    else if (k == "javaPath") st = get_text(v, inst.javaPath);
    else if (k == "jvmArgs") st = get_text(v, inst.jvmArgs);
    else if (k == "wrapperCommand") st = get_text(v, inst.wrapperCommand);
    else if (k == "width") st = get_opt_u32(v, inst.width);
    else if (k == "height") st = get_opt_u32(v, inst.height);
    else if (k == "created") st = get_i64(v, inst.created);
    else if (k == "lastPlayed") st = get_i64(v, inst.lastPlayed);
    else if (k == "playtimeSecs") st = get_u64(v, inst.playtimeSecs);
    else if (k == "template") st = get_text(v, inst.template_);
    else if (k == "modProfile") st = get_text(v, inst.modProfile);
    else if (k == "modProfiles") st = get_profiles(v, inst.modProfiles);
    else if (k == "recordingMode") st = get_bool(v, inst.recordingMode);
    else if (k == "lightMode") st = get_bool(v, inst.lightMode);
    else if (k == "noZarvoMod" || k == "noTorvaneMod") st = get_bool(v, inst.noZarvoMod);
    // The first wrong type rejects the whole record, so a damaged value is never quietly replaced
    // by a default and saved.
    if (!st) return std::move(st).error();
  }
  return inst;
}

namespace {

// The record's keys, the same for the file (sorted) and the page (in this
// order).
template <class J>
J instance_json(const Instance& i) {
  // An unset number is written as null instead of being left out, so the set of keys is the same
  // for every instance.
  auto opt = [](const std::optional<uint32_t>& v) { return v ? J(*v) : J(nullptr); };
  J j = J::object();
  j["id"] = i.id;
  j["name"] = i.name;
  j["icon"] = i.icon;
  j["group"] = i.group;
  j["mcVersion"] = i.mcVersion;
  j["loader"] = i.loader;
  j["loaderVersion"] = i.loaderVersion;
  j["installedId"] = i.installedId;
  j["ramMb"] = opt(i.ramMb);
  j["javaPath"] = i.javaPath;
  j["jvmArgs"] = i.jvmArgs;
  j["wrapperCommand"] = i.wrapperCommand;
  j["width"] = opt(i.width);
  j["height"] = opt(i.height);
  j["created"] = i.created;
  j["lastPlayed"] = i.lastPlayed;
  j["playtimeSecs"] = i.playtimeSecs;
  j["template"] = i.template_;
  j["modProfile"] = i.modProfile;
  j["modProfiles"] = profiles_json<J>(i);
  j["recordingMode"] = i.recordingMode;
  j["lightMode"] = i.lightMode;
  j["noZarvoMod"] = i.noZarvoMod;
  return j;
}

}  // namespace

std::string instance_file_text(const Instance& i) { return dump_json(instance_json<Json>(i), 2); }

// Invalid UTF-8 is replaced while dumping; with nlohmann's default handler it would throw.
std::string instance_command_json(const Instance& i) {
  return instance_json<ordered>(i).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ASCII letters and digits are kept in lower case, and nearly every other character becomes one
// hyphen, without merging: "My  World!" gives "my--world". Dots go too, so an id never starts with
// one and list won't take it for a hidden folder. A name with nothing usable gives "instance".
std::string instance_id_base(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    char32_t cp = next_code_point(name, i);
    // The range check must come first, as isalnum is defined only for unsigned char values and
    // EOF.
    if (cp < 0x80 && std::isalnum(static_cast<int>(cp))) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp));
    } else if (cp == 0x212A) {  // KELVIN SIGN lower-cases to an ASCII k
      out.push_back('k');
    } else if (cp == 0x0130) {  // dotted capital I lower-cases to i and a combining dot
      out += "i-";
    } else {
      out.push_back('-');
    }
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "instance";
  // Long names give ids of a bounded length (the text is ASCII here), so the
  // folder, a duplicate's "-<n>" and the names built from an id stay well
  // within a file name's 255 bytes.
  out = out.substr(b, kMaxIdBaseBytes);
  // Trailing hyphens are cut after the shortening, since the cut may itself end on one. The text
  // starts with another character here, so the search always finds something.
  return out.substr(0, out.find_last_not_of('-') + 1);
}

InstanceStore::InstanceStore(std::function<fs::path()> data_root) : data_root_(std::move(data_root)) {}

// Joins without checking, so an id from outside must pass is_safe_name first.
fs::path InstanceStore::instance_dir(std::string_view id) const { return instances_root() / std::string(id); }

// The map holds weak pointers, so a mutex lives only as long as some caller keeps the returned
// pointer. Hold that pointer for as long as the lock, declared before the guard, so that the guard
// unlocks before the mutex can go.
std::shared_ptr<std::mutex> InstanceStore::lock_of(std::string_view id) {
  std::lock_guard g(locks_mutex_);
  auto& slot = locks_[std::string(id)];
  if (auto m = slot.lock()) return m;
  auto m = std::make_shared<std::mutex>();
  // Stored before the clean-up below, and m keeps it alive, so the new entry is not among those
  // erased.
  slot = m;
  // Forget the locks nobody holds any more, so ids seen once do not pile up.
  if (locks_.size() > 256)
    std::erase_if(locks_, [](const auto& kv) { return kv.second.expired(); });
  return m;
}

namespace {

Result<Instance> read_record(const fs::path& file, std::string_view id) {
  const StateFileOptions opts = record_options();
  detail::StateRead got = detail::state_read(file, opts);
  if (got.problem || !got.text) return instance_missing(id);
  Result<Json> parsed = detail::state_parse(*got.text, opts);
  if (!parsed) {
    // Text that isn't JSON is reported and then treated as a missing instance, while a readable
    // record with a wrong field returns its own error.
    detail::state_undecodable(file, parsed.error(), opts);
    return instance_missing(id);
  }
  Result<Instance> decoded = decode_instance(*parsed);
  if (!decoded) {
    detail::state_undecodable(file, decoded.error(), opts);
    return std::move(decoded).error();
  }
  // A copied or renamed folder may carry another id in its record; the folder's name wins, since
  // later paths are built from the id.
  decoded->id = std::string(id);
  return decoded;
}

}  // namespace

// May take the id's lock through patch, and std::mutex can't be locked twice by one thread, so
// never call this while holding that lock.
Result<Instance> InstanceStore::load(std::string_view id) {
  if (!is_safe_name(id)) return instance_missing(id);
  Result<Instance> inst = read_record(instance_dir(id) / kRecordFile, id);
  if (!inst) return inst;
  // The rename is tried on a copy, which is still returned with the new name when writing it
  // fails.
  Instance probe = *inst;
  if (migrate_former_name(probe)) {
    // The rename is written under the lock from the newest record; a failure
    // to write it never makes loading fail.
    auto saved = patch(id, [](Instance&) { return Status{}; });
    if (saved) return saved;
    return probe;
  }
  return inst;
}

// The caller must hold the lock of inst.id, as create, patch and duplicate do, and inst.id must
// already be a checked folder name, because both paths come from it.
Status InstanceStore::save_unlocked(const Instance& inst) const {
  std::error_code ec;
  fs::create_directories(game_dir(inst.id), ec);
  if (ec) return os_error(FileAction::create_folder, game_dir(inst.id), ec);
  const fs::path file = instance_dir(inst.id) / kRecordFile;
  Status written = write_file_atomic(file, instance_file_text(inst), 0644);
  if (!written) return file_failure(std::move(written).error(), FileAction::write, file);
  return {};
}

// Reads, changes and writes under one lock, so two patches of an instance can't lose each other's
// changes. fn runs inside that lock and must not call patch or load for the same id.
Result<Instance> InstanceStore::patch(std::string_view id, const std::function<Status(Instance&)>& fn) {
  if (!is_safe_name(id)) return instance_missing(id);
  auto lock = lock_of(id);
  std::lock_guard g(*lock);
  Result<Instance> current = read_record(instance_dir(id) / kRecordFile, id);
  if (!current) return current;
  Instance next = std::move(*current);
  migrate_former_name(next);
  // An error from fn returns before anything is written, so it leaves the record as it was.
  ZV_TRY_STATUS(fn(next));
  // fn may have changed the id, and save_unlocked would then write into another instance's folder.
  next.id = std::string(id);
  ZV_TRY_STATUS(save_unlocked(next));
  return next;
}

// Tries base, then base-2, base-3 and so on: with test and test-2 present, "Test" gets test-3. The
// caller owns the empty folder afterwards and must remove it if the creation fails.
Result<std::string> InstanceStore::reserve_id(std::string_view name) const {
  const fs::path root = instances_root();
  std::error_code ec;
  // mkdir makes a single level, so the parent has to exist before the loop.
  fs::create_directories(root, ec);
  if (ec) return os_error(FileAction::create_folder, root, ec);
  const std::string base = instance_id_base(name);
  for (uint64_t n = 1;; ++n) {
    std::string candidate = n == 1 ? base : fmt::format("{}-{}", base, n);
    const fs::path dir = root / candidate;
    // Creating the folder is the reservation: two creations of one name can
    // never both get it.
    if (::mkdir(dir.c_str(), 0777) == 0) return candidate;
    // Only a taken name moves on to the next number; another error, such as a full disk, would
    // repeat for every candidate and never end the loop.
    if (errno != EEXIST) return os_error(FileAction::create_folder, dir, errno);
  }
}

Result<Instance> InstanceStore::create(Instance inst) {
  std::string id = ZV_TRY(reserve_id(inst.name));
  auto lock = lock_of(id);
  std::lock_guard g(*lock);
  inst.id = id;
  inst.created = static_cast<int64_t>(::time(nullptr));
  if (inst.loader.empty()) inst.loader = "vanilla";
  // A folder left by a failed creation would take the name from the next one.
  auto undo = [&](Error e) -> Result<Instance> {
    std::error_code ec;
    fs::remove_all(instance_dir(id), ec);
    if (ec)
      write_log_line("WARN", "zarvo_client_lib",
                     fmt::format("cannot remove the unfinished instance {}: {}",
                                 path_to_utf8(instance_dir(id)), ec.message()));
    return e;
  };
  for (const char* sub : {"mods", "resourcepacks", "shaderpacks", "saves", "config", "screenshots"}) {
    std::error_code ec;
    fs::create_directories(game_dir(id) / sub, ec);
    if (ec) return undo(os_error(FileAction::create_folder, game_dir(id) / sub, ec));
  }
  // The record comes last: until it exists load fails for this folder, so list doesn't show a
  // half-made instance.
  if (Status saved = save_unlocked(inst); !saved) return undo(std::move(saved).error());
  return inst;
}

Result<Instance> InstanceStore::duplicate(std::string_view id, const std::string& new_name,
                                          const CopyControl& control) {
  // Loaded before either lock is taken, because load may need the source's lock itself.
  Instance source = ZV_TRY(load(id));
  std::string new_id = ZV_TRY(reserve_id(new_name));
  auto target_lock = lock_of(new_id);
  std::lock_guard tg(*target_lock);
  auto drop_copy = [&] {
    // A half copy would list as a second instance with the old record.
    Status dropped = remove_tree(instance_dir(new_id));
    if (!dropped) log_warn(kStoreTarget, "copy {} not removed: {}", new_id, dropped.error().render());
  };
  Status copied;
  {
    // The source is locked only while its files are copied, so that its record can't be patched
    // midway.
    auto source_lock = lock_of(id);
    std::lock_guard sg(*source_lock);
    // Into the reserved (empty) folder only once whole.
    copied = copy_tree_whole(instance_dir(id), instance_dir(new_id), control);
  }
  if (!copied) {
    drop_copy();
    return std::move(copied).error();
  }
  Instance copy = std::move(source);
  copy.id = new_id;
  copy.name = new_name;
  copy.created = static_cast<int64_t>(::time(nullptr));
  copy.lastPlayed = 0;
  copy.playtimeSecs = 0;
  // Replaces the source's record that came along with the copied files.
  Status saved = save_unlocked(copy);
  if (!saved) {
    drop_copy();
    return std::move(saved).error();
  }
  return copy;
}

std::vector<Instance> InstanceStore::list() {
  std::vector<Instance> out;
  std::error_code ec;
  fs::directory_iterator it(instances_root(), ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // Hidden folders are copies still being made and removals under way.
    if (!is_safe_name(name) || !is_valid_utf8(name) || name.starts_with('.')) continue;
    auto inst = load(name);
    // A folder whose record can't be read is left out, and the others are still listed.
    if (inst) out.push_back(std::move(*inst));
  }
  // Newest first by the later of creation and last play: created 50 and played 200 comes before
  // created 100 and never played (0). Equal times keep the order of the directory.
  std::stable_sort(out.begin(), out.end(), [](const Instance& a, const Instance& b) {
    return std::max(a.created, a.lastPlayed) > std::max(b.created, b.lastPlayed);
  });
  return out;
}

// Removing an instance that doesn't exist, or an id that isn't a safe name, counts as success, so
// a repeated call does no harm.
Status InstanceStore::remove(std::string_view id, std::stop_token stop) {
  if (!is_safe_name(id)) return {};
  auto lock = lock_of(id);
  std::lock_guard g(*lock);
  const fs::path dir = instance_dir(id);
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link with a missing target still counts as
  // present and is removed.
  if (!fs::exists(fs::symlink_status(dir, ec))) return {};
  // Gone from the list in one step, whatever the removal below gets through;
  // what a stop or a failure leaves there goes with the sweep at next start.
  const fs::path doomed = instances_root() / ("." + temp_name(std::string(id), "old"));
  if (::rename(dir.c_str(), doomed.c_str()) != 0) return os_error(FileAction::remove, dir, errno);
  // Everything that can go goes (also folders an archive left without owner
  // access); what stays is named as the user knew it.
  Status removed = remove_tree(doomed, stop);
  // A stop is reported as success because the rename has already taken the instance out of the
  // list.
  if (!removed && removed.error().canceled) {
    log_info(kStoreTarget, "removal of {} stopped; the rest goes at the next start", path_to_utf8(doomed));
    return {};
  }
  if (!removed) {
    const Error& e = removed.error();
    std::string left = e.message();
    // The seven bytes of "remove " are dropped, as os_error is given the action separately.
    if (left.starts_with("remove ")) left.erase(0, 7);
    const std::string hidden = path_to_utf8(doomed), shown = path_to_utf8(dir);
    // The search goes on behind the inserted text, so the loop ends even if the shown path were to
    // contain the hidden one.
    for (size_t at = left.find(hidden); at != std::string::npos; at = left.find(hidden, at + shown.size()))
      left.replace(at, hidden.size(), shown);
    // EIO stands in when the error carries no system code.
    return os_error(FileAction::remove, fs::path(left), e.sys ? e.sys.value() : EIO)
        .context(tr("Instanci se nepodařilo smazat celou", "The instance couldn't be deleted completely"));
  }
  return {};
}

}  // namespace zarvo::instances
