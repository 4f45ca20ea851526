/*
 * Answers the page's commands about instances: records, mod profiles, icons, media, worlds and
 * backups. register_commands ties each command name to a method of Commands, which decodes its
 * arguments, works through the store, the backups or the injected helpers, and answers through the
 * invocation. Short bodies run as plain calls; longer ones are coroutines that hand their file
 * work to rt::run_blocking. Changes to a record go through InstanceStore::patch, so they are made
 * on a fresh copy under the instance's lock. The constructor must have filled the helpers in
 * before a command runs, since the handlers use them without a null check.
 */
#include "instances/module.hpp"

#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "commands/job.hpp"
#include "commands/results.hpp"
#include "contract/args/instances.hpp"
#include "contract/args/launch.hpp"
#include "contract/event_names.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "instances/copy_settings.hpp"
#include "instances/history.hpp"
#include "instances/last_place.hpp"
#include "instances/media.hpp"
#include "logger/log.hpp"
#include "settings/os_error.hpp"
#include "settings/settings.hpp"

namespace zarvo::instances {

namespace {

constexpr std::string_view kTarget = "zarvo_client_lib";

// The answer of a copy or a removal asked for while the module stops.
Error stopping_error() {
  Error e("stopping");
  e.canceled = true;
  return e;
}

void answer_error(Invocation& inv, const Error& e) { respond(inv, CommandResult<Json>(error_text(e))); }

// The record is already JSON text with its keys in declaration order, so it is passed on raw
// instead of being parsed and written again.
void answer_instance(Invocation& inv, const Result<Instance>& r) {
  if (!r) return answer_error(inv, r.error());
  inv.responder.resolve_raw(instance_command_json(*r));
}

// The record from the page, or the argument error answered.
std::optional<Instance> instance_arg(const Json& raw, std::string_view command, Invocation& inv) {
  auto decoded = decode_instance(raw);
  if (!decoded) {
    // This is a rejection of the argument, not a failed command. An empty result means the
    // invocation has its answer, so the caller must return without giving another.
    inv.responder.reject(arg_error(command, "instance", decoded.error().render()));
    return std::nullopt;
  }
  return std::move(*decoded);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// 8 * 1024 * 1024, the 8 MB the messages speak of. A file of exactly this size is still accepted.
constexpr uint64_t kMaxIconBytes = 8388608;

// The lower-cased text after the last dot of a file name; none for a name
// without a dot or whose only dot leads.
std::string extension_of(const std::filesystem::path& p) {
  std::string name = p.filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  for (char& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return ext;
}

Error icon_not_a_picture() {
  return Error(tr("Ikona musí být obrázek (png, jpg, webp, gif)", "The icon must be a picture (png, jpg, webp, gif)"));
}

// Opens the picture the page named, checks that it is a regular file within
// the cap, and reads it; the check and the read see the same file.
Result<std::string> read_icon_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer, and O_NOCTTY keeps
  // a terminal from becoming the process's own. Neither matters for a regular file, and anything
  // else is turned away after the fstat below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return os_error(FileAction::open, path, errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return os_error(FileAction::read, path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return icon_not_a_picture();
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxIconBytes) {
    ::close(fd);
    return Error(tr("Obrázek je moc velký (max 8 MB)", "The picture is too big (max 8 MB)"));
  }
  std::string bytes;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal arrived before any data was read; the read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return os_error(FileAction::read, path, err);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > kMaxIconBytes) {  // grew while we read it
      ::close(fd);
      return Error(tr("Obrázek je moc velký (max 8 MB)", "The picture is too big (max 8 MB)"));
    }
  }
  ::close(fd);
  return bytes;
}

}  // namespace

// The payload is a bare JSON null: the event says that something changed, not what.
void emit_instances_changed(const Events& events) { events.emit_raw(event::kInstancesChanged, "null"); }

Error game_running_error() {
  return Error(tr("Hra této instance právě běží. Nejdřív ji ukonči a pak to zkus znovu.",
                  "This instance's game is running. Close the game first, then try again."));
}

// Measures the nearest existing ancestor, so a folder that is yet to be made can be asked about:
// for /data/new/sub with only /data present, the answer is for /data. An empty path, a NUL or a
// failed statvfs gives no value.
std::optional<uint64_t> free_space(const std::filesystem::path& path) {
  if (has_nul(path) || path.empty()) return std::nullopt;
  std::filesystem::path p = path;
  while (true) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) break;
    // The root is its own parent, so without this test the climb would not end there.
    if (!p.has_relative_path() || p.parent_path() == p) return std::nullopt;
    p = p.parent_path();
    // A relative path runs out into an empty one: "a/b" goes to "a" and then to nothing.
    if (p.empty()) return std::nullopt;
  }
  struct statvfs st{};
  if (::statvfs(p.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts the blocks open to ordinary users, without those reserved for root, and
  // f_frsize is the unit it is counted in.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

// The command bodies. It holds just a reference to the module, so the module must outlive every
// call. When decode_args yields nothing, the handler returns without an answer of its own.
struct InstancesModule::Commands {
  InstancesModule& m;

  // True means the refusal has been sent already and the caller must return at once.
  bool refuse_running(Invocation& inv, std::string_view id) {
    if (!m.running().is_running(id)) return false;
    answer_error(inv, game_running_error());
    return true;
  }

  void get_instance(Invocation& inv) {
    auto a = decode_args<args::GetInstance>(inv);
    if (!a) return;
    auto id = std::move(a->id);
    answer_instance(inv, m.store().load(id));
  }

  // Loading the source first gives the copy its name and lets a missing instance fail before
  // anything is copied.
  void duplicate_instance(Invocation& inv) {
    auto a = decode_args<args::DuplicateInstance>(inv);
    if (!a) return;
    auto id = std::move(a->id);
    if (refuse_running(inv, id)) return;
    auto source = m.store().load(id);
    if (!source) return answer_error(inv, source.error());
    // The copy's name is Czech whatever the language, as the page expects.
    const std::string name = fmt::format("{} (kopie)", source->name);
    // Starts out as the stopping error. If run_file_work doesn't run the lambda because the module
    // is stopping, this value is what gets answered; otherwise the lambda overwrites it.
    Result<Instance> copy = stopping_error();
    (void)m.run_file_work([&](std::stop_token stop) { copy = m.store().duplicate(id, name, m.copy_control(stop)); });
    answer_instance(inv, copy);
  }

  // Has the suffix because a member called free_space would hide the namespace function it calls.
  // Space that can't be found out is answered with null, not with an error.
  void free_space_cmd(Invocation& inv) {
    auto a = decode_args<args::FreeSpace>(inv);
    if (!a) return;
    auto path = std::move(a->path);
    auto bytes = free_space(path);
    inv.responder.resolve(bytes ? Json(*bytes) : Json(nullptr));
  }

  void copy_settings(Invocation& inv) {
    auto a = decode_args<args::CopyInstanceSettings>(inv);
    if (!a) return;
    auto from = std::move(a->from);
    auto to = std::move(a->to);
    auto parts = std::move(a->parts);
    auto count = copy_instance_settings(m.store(), m.running(), from, to, parts);
    if (!count) return answer_error(inv, count.error());
    inv.responder.resolve(Json(*count));
  }

  Error profile_missing(const std::string& name) {
    return Error(tr(fmt::format("Profil {} neexistuje", name), fmt::format("Profile {} doesn't exist", name)));
  }

  // Stores the mods enabled now under the given name and makes that profile the current one. A
  // profile of the same name is replaced.
  void save_mod_profile(Invocation& inv) {
    auto a = decode_args<args::SaveModProfile>(inv);
    if (!a) return;
    auto id = std::move(a->instance);
    auto name = std::move(a->name);
    // A profile's name is only a key of the record, compared byte for byte and
    // never a path: any text is one.
    const auto game = m.store().game_dir(id);
    const ModFiles& files = *m.deps_.mod_files;
    // The mods folder is scanned inside the patch, so under the same lock that apply_mod_profile
    // holds while it renames. The list therefore can't catch a profile half applied.
    auto saved = m.store().patch(id, [&](Instance& i) {
      std::vector<std::string> enabled;
      for (const auto& item : files.scan_mods(game))
        if (item.kind == "mod" && item.enabled) enabled.push_back(item.file);
      i.modProfiles[name] = std::move(enabled);
      i.modProfile = name;
      return Status{};
    });
    if (!saved) return answer_error(inv, saved.error());
    inv.responder.resolve(Json(nullptr));
  }

  // The renames and the record's save happen under the instance's lock.
  void apply_mod_profile(Invocation& inv) {
    auto a = decode_args<args::ApplyModProfile>(inv);
    if (!a) return;
    auto id = std::move(a->instance);
    auto name = std::move(a->name);
    const auto game = m.store().game_dir(id);
    const ModFiles& files = *m.deps_.mod_files;
    auto saved = m.store().patch(id, [&](Instance& i) -> Status {
      auto profile = i.modProfiles.find(name);
      // An unknown profile aborts the patch here, before any file is touched.
      if (profile == i.modProfiles.end()) return profile_missing(name);
      std::set<std::string> wanted;
      // Both the stored names and the scanned ones go through content_base_name, so they are
      // compared in the same form whether a mod is switched on or off at the moment.
      for (const auto& f : profile->second) wanted.insert(content_base_name(f));
      for (const auto& item : files.scan_mods(game)) {
        if (item.kind != "mod") continue;
        // The profile is the full list: with a and b wanted, a and c on and b off, b is switched
        // on, c off and a left alone. A wanted mod that is no longer in the folder is passed over.
        const bool want = wanted.count(content_base_name(item.file)) > 0;
        // An error ends the patch without a save, so the record goes on naming the earlier
        // profile; files switched before the error stay switched.
        if (want != item.enabled) ZV_TRY_STATUS(files.set_mod_enabled(game, item.file, want));
      }
      i.modProfile = name;
      return Status{};
    });
    if (!saved) return answer_error(inv, saved.error());
    inv.responder.resolve(Json(nullptr));
  }

  // Only the record changes; the mods stay on or off as they are. Deleting a name that isn't there
  // succeeds, and the current profile is cleared only when it is the one deleted.
  void delete_mod_profile(Invocation& inv) {
    auto a = decode_args<args::DeleteModProfile>(inv);
    if (!a) return;
    auto id = std::move(a->instance);
    auto name = std::move(a->name);
    auto saved = m.store().patch(id, [&](Instance& i) {
      i.modProfiles.erase(name);
      if (i.modProfile == name) i.modProfile.clear();
      return Status{};
    });
    if (!saved) return answer_error(inv, saved.error());
    inv.responder.resolve(Json(nullptr));
  }

  void list_instances(Invocation& inv) {
    std::string out = "[";
    for (const Instance& i : m.store().list()) {
      // A length above 1 means an element follows the opening bracket already, so a comma is due.
      // Without instances the answer is "[]".
      if (out.size() > 1) out += ",";
      out += instance_command_json(i);
    }
    out += "]";
    inv.responder.resolve_raw(std::move(out));
  }

  // Copies the editable fields alone from the page's record. Play time, last played, creation
  // time, template and mod profiles stay as stored, so a page that has been open for a while can't
  // set them back. A field added to Instance has to be added to the list below before the page can
  // change it.
  void update_instance(Invocation& inv) {
    auto a = decode_args<args::UpdateInstance>(inv);
    if (!a) return;
    auto edited = instance_arg(a->instance, args::UpdateInstance::kCommand, inv);
    if (!edited) return;
    const Instance& e = *edited;
    bool version_changed = false;
    auto stored = m.store().patch(e.id, [&](Instance& s) {
      // Both this comparison and the copy of the old version must come before the assignments,
      // which overwrite the stored values.
      const bool changed = e.mcVersion != s.mcVersion || e.loader != s.loader || e.loaderVersion != s.loaderVersion;
      const std::string old_version = s.mcVersion;
      s.name = e.name;
      s.icon = e.icon;
      s.group = e.group;
      s.mcVersion = e.mcVersion;
      s.loader = e.loader;
      s.loaderVersion = e.loaderVersion;
      s.ramMb = e.ramMb;
      s.javaPath = e.javaPath;
      s.jvmArgs = e.jvmArgs;
      s.wrapperCommand = e.wrapperCommand;
      s.width = e.width;
      s.height = e.height;
      s.recordingMode = e.recordingMode;
      s.lightMode = e.lightMode;
      s.noZarvoMod = e.noZarvoMod;
      // The installed id was recorded for the former combination of game version, loader and
      // loader version, so any change among the three drops it.
      if (changed) s.installedId.clear();
      // Only another game version calls for a backup. Going from fabric to quilt on the same
      // version clears installedId but leaves this false.
      version_changed = changed && e.mcVersion != old_version;
      return Status{};
    });
    // Worlds played lately are backed up before a launch can open them with
    // the new version: the launch waits for this backup.
    if (version_changed) m.backups().start_version_change_backup(e.id);
    answer_instance(inv, stored);
  }

  void delete_instance(Invocation& inv) {
    auto a = decode_args<args::DeleteInstance>(inv);
    if (!a) return;
    auto id = std::move(a->id);
    if (refuse_running(inv, id)) return;
    // As in duplicate_instance, this is the answer if the removal doesn't get to run.
    Status removed = stopping_error();
    (void)m.run_file_work([&](std::stop_token stop) { removed = m.store().remove(id, stop); });
    answer(inv, std::move(removed));
  }

  // Answers with the path of a folder in the instance's game folder and creates it if needed. A
  // missing or empty sub stands for the game folder itself.
  void instance_path(Invocation& inv) {
    auto a = decode_args<args::InstancePath>(inv);
    if (!a) return;
    auto id = std::move(a->id);
    auto sub = std::move(a->sub);
    // The store expects a safe id when it builds a path, so this check has to come before load and
    // game_dir.
    if (!is_safe_name(id))
      return answer_error(inv, Error(tr("Neplatné ID instance", "Invalid instance id")));
    // Folders are made only inside an instance that exists.
    if (auto existing = m.store().load(id); !existing) return answer_error(inv, existing.error());
    std::filesystem::path target = m.store().game_dir(id);
    if (sub && !sub->empty()) {
      // join_under gives nothing for a sub path that would lead out of the game folder.
      auto joined_path = join_under(target, *sub);
      if (!joined_path)
        return answer_error(inv, Error(tr("Cesta musí zůstat ve složce instance",
                                          "The path must stay inside the instance's folder")));
      target = *joined_path;
    }
    std::error_code ec;
    std::filesystem::create_directories(target, ec);
    if (ec) return answer_error(inv, os_error(FileAction::create_folder, target, ec));
    inv.responder.resolve(Json(path_to_utf8(target)));
  }

  // The new picture is written and the record saved before the earlier
  // pictures go, so a failure never leaves the record naming a missing file.
  void set_instance_icon(Invocation& inv) {
    auto a = decode_args<args::SetInstanceIcon>(inv);
    if (!a) return;
    auto id = std::move(a->id);
    auto path = std::move(a->path);
    // The extension is judged before the file is opened, and it is reused for the name of the
    // stored copy.
    const std::string ext = extension_of(path);
    if (ext != "png" && ext != "jpg" && ext != "jpeg" && ext != "webp" && ext != "gif")
      return answer_error(inv, icon_not_a_picture());
    // Read before the patch, so the instance's lock isn't held while a slow disk delivers the
    // picture.
    auto bytes = read_icon_file(path);
    if (!bytes) return answer_error(inv, bytes.error());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // The time in the name sets the new picture apart from the earlier one, so writing it leaves
    // in place the file that the record still names.
    const std::string file = fmt::format("icon-{}.{}", ms, ext);
    const std::filesystem::path dir = m.store().instance_dir(id);
    // Tells a failed write from a failed save. Only after a finished write is there a new file to
    // take back when the patch fails.
    bool written = false;
    auto saved = m.store().patch(id, [&](Instance& i) -> Status {
      ZV_TRY_STATUS(write_file_atomic(dir / file, *bytes, 0644, false));
      written = true;
      // The record holds the bare file name behind "img:", for example "img:icon-5000.png", and
      // not a full path.
      i.icon = "img:" + file;
      return Status{};
    });
    std::error_code ec;
    if (!saved) {
      if (written) std::filesystem::remove(dir / file, ec);
      return answer_error(inv, saved.error());
    }
    // Removes earlier pictures by their "icon-" prefix, sparing the new one and any folder. Errors
    // are ignored because the record is saved by now and the command has succeeded.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code rec;
      if (name.starts_with("icon-") && name != file && !it->is_directory(rec)) std::filesystem::remove(it->path(), rec);
    }
    answer_instance(inv, saved);
  }

  // Builds the array like list_instances does; write_session_json appends each session straight to
  // the text.
  void play_history(Invocation& inv) {
    std::string out = "[";
    for (const Session& s : read_history(m.store().data_root())) {
      if (out.size() > 1) out += ",";
      write_session_json(s, out);
    }
    out += "]";
    inv.responder.resolve_raw(std::move(out));
  }

  rt::Task<void> instance_last_place(Invocation& inv, Job&) {
    auto a = decode_args<args::InstanceLastPlace>(inv);
    if (!a) co_return;
    auto id = std::move(a->id);
    if (!is_safe_name(id)) {
      // An id that isn't safe gets the same null as an instance without a last place, so the page
      // sees no error.
      inv.responder.resolve(Json(nullptr));
      co_return;
    }
    std::filesystem::path game = m.store().game_dir(id);
    // The path is captured by value because the lambda runs apart from this coroutine's own code.
    auto read = [game] { return read_last_place(game); };
    auto place = co_await rt::run_blocking(std::move(read));
    if (place) inv.responder.resolve_raw(last_place_json(*place));
    else inv.responder.resolve(Json(nullptr));
  }

  rt::Task<void> list_media(Invocation& inv, Job&) {
    auto a = decode_args<args::ListMedia>(inv);
    if (!a) co_return;
    auto kind = std::move(a->kind);
    // The module owns the store, so this plain pointer is good only while the module lives. The
    // JSON is built in the blocking work as well, which leaves just the answer for the coroutine.
    InstanceStore* store = &m.store();
    auto scan = [store, kind] { return media_list_json(scan_media(*store, kind)); };
    auto json = co_await rt::run_blocking(std::move(scan));
    inv.responder.resolve_raw(std::move(json));
  }

  // Named with a suffix for the same reason as free_space_cmd: a member called delete_media would
  // hide the function it calls.
  void delete_media_cmd(Invocation& inv) {
    auto a = decode_args<args::DeleteMedia>(inv);
    if (!a) return;
    auto path = std::move(a->path);
    answer(inv, delete_media(m.store(), path));
  }

  void list_worlds(Invocation& inv) {
    auto a = decode_args<args::ListWorlds>(inv);
    if (!a) return;
    auto id = std::move(a->instance);
    inv.responder.resolve_raw(m.backups().worlds_json(m.backups().scan_worlds(id)));
  }

  void list_backups(Invocation& inv) {
    auto a = decode_args<args::ListBackups>(inv);
    if (!a) return;
    auto id = std::move(a->instance);
    inv.responder.resolve_raw(m.backups().list_backups_json(id));
  }

  void delete_backup(Invocation& inv) {
    auto a = decode_args<args::DeleteBackup>(inv);
    if (!a) return;
    auto id = std::move(a->instance);
    auto file = std::move(a->file);
    answer(inv, m.backups().delete_backup(id, file));
  }

  rt::Task<void> backup_world(Invocation& inv, Job&) {
    auto a = decode_args<args::BackupWorld>(inv);
    if (!a) co_return;
    auto id = std::move(a->instance);
    auto world = std::move(a->world);
    Backups* b = &m.backups();
    // The id and the world are copied into the work, and the stop token is handed on so that the
    // zipping can be asked to end early.
    auto work = [b, id, world](std::stop_token stop) { return b->zip_world(id, world, stop); };
    auto r = co_await rt::run_blocking(std::move(work));
    respond(inv, command_result_string(std::move(r)));
  }

  rt::Task<void> snapshot_instance(Invocation& inv, Job&) {
    auto a = decode_args<args::SnapshotInstance>(inv);
    if (!a) co_return;
    auto id = std::move(a->instance);
    Backups* b = &m.backups();
    // "rucni" is Czech for "by hand": it is the label given to a snapshot asked for through this
    // command.
    auto work = [b, id](std::stop_token stop) { return b->make_snapshot(id, "rucni", stop); };
    auto r = co_await rt::run_blocking(std::move(work));
    respond(inv, command_result_string(std::move(r)));
  }

  rt::Task<void> restore_backup(Invocation& inv, Job&) {
    auto a = decode_args<args::RestoreBackup>(inv);
    if (!a) co_return;
    auto id = std::move(a->instance);
    auto file = std::move(a->file);
    Backups* b = &m.backups();
    // The restore gets the stop token too. Its result is a plain Status, so it is answered without
    // a value.
    auto work = [b, id, file](std::stop_token stop) { return b->restore(id, file, stop); };
    auto r = co_await rt::run_blocking(std::move(work));
    answer(inv, std::move(r));
  }

  // A new instance, then the preset mods; whatever could not be done is named
  // in "problems" of the answer rather than passed over.
  rt::Task<void> create_instance(Invocation& inv, Job& job) {
    auto a = decode_args<args::CreateInstance>(inv);
    if (!a) co_return;
    auto wanted = instance_arg(a->instance, args::CreateInstance::kCommand, inv);
    if (!wanted) co_return;
    auto packs = std::move(a->packs);
    auto optimize = a->optimize;

    InstanceStore* store = &m.store();
    Instance draft = std::move(*wanted);
    auto make = [store, draft]() { return store->create(draft); };
    Result<Instance> made = co_await rt::run_blocking(std::move(make));
    if (!made) co_return answer_error(inv, made.error());
    Instance inst = std::move(*made);
    // The id is known only now that the store has reserved a folder, so the job can't be given it
    // any earlier.
    job.set_task(inst.id);
    std::vector<std::string> problems;
    // Logs a problem and keeps it for the answer. The text is moved into the list last, after the
    // log line has used it.
    auto note = [&](std::string text) {
      write_log_line("WARN", kTarget, fmt::format("create_instance {}: {}", inst.id, text));
      problems.push_back(std::move(text));
    };

    // Without packs and without optimize the instance stays plain, and just the compatibility step
    // below may still run.
    if (!packs.empty() || optimize) {
      auto slugs = m.deps_.presets->preset_mod_slugs(packs, inst.loader, optimize);
      if (!slugs) {
        // From here on the instance exists, so a failed lookup is noted and the command goes on to
        // a successful answer. An empty slug list skips the whole preset part, the template and
        // the shader included.
        note(slugs.error().render());
      } else if (!slugs->empty()) {
        const bool cinematic = std::find(packs.begin(), packs.end(), "cinematic") != packs.end();
        // The first pack gives the template, and optimize alone counts as "fps". For example,
        // packs "smp" and "cinematic" give the template "smp" with recordingMode on.
        const std::string tmpl = packs.empty() ? std::string("fps") : packs.front();
        const std::string id = inst.id;
        // The outer lambda owns copies because it runs elsewhere; the inner one may use references
        // because patch calls it before returning.
        auto save = [store, id, tmpl, cinematic]() {
          return store->patch(id, [&](Instance& s) {
            s.template_ = tmpl;
            s.recordingMode = cinematic;
            return Status{};
          });
        };
        Result<Instance> saved = co_await rt::run_blocking(std::move(save));
        if (!saved) {
          // The answer is a failure: no half-made instance stays behind it.
          auto drop = [store, id] { return store->remove(id); };
          if (Status dropped = co_await rt::run_blocking(std::move(drop)); !dropped)
            write_log_line("WARN", kTarget, fmt::format("create_instance {}: {}", id, dropped.error().render()));
          co_return answer_error(inv, saved.error());
        }
        // The saved record replaces the first one, so the answer at the end shows the template and
        // the recording mode.
        inst = std::move(*saved);

        std::vector<std::string> slug_list = *slugs;
        // Awaitables are made before co_await: g++ 12 mishandles temporaries inside it.
        auto mods_task = m.deps_.installer->install_mod_slugs(id, std::move(slug_list), ContentKind::Mod, job);
        auto mods = co_await std::move(mods_task);
        // Two kinds of trouble: the whole installation failed, or it finished but left some mods
        // out, which are then listed by name.
        if (!mods) note(mods.error().render());
        else if (!mods->skipped.empty())
          note(tr("Tyto mody se nepodařilo nainstalovat: ", "These mods could not be installed: ") +
               joined(mods->skipped));

        // A shader pack comes with "smp" or "cinematic" and is installed only for the fabric and
        // quilt loaders. With another loader it is passed over without a note.
        const bool shader_pack = std::find(packs.begin(), packs.end(), "smp") != packs.end() || cinematic;
        if (shader_pack && (inst.loader == "fabric" || inst.loader == "quilt")) {
          std::string source = "modrinth", project = "complementary-reimagined";
          auto shader_task = m.deps_.installer->install_projects(id, std::move(source), std::move(project),
                                                                 ContentKind::Shader, std::nullopt, job);
          auto shader = co_await std::move(shader_task);
          if (!shader) note(shader.error().render());
          else if (!shader->skipped.empty())
            note(tr("Shader pack se nepodařilo nainstalovat", "The shader pack could not be installed"));
        }
        job.progress("", 1, 0);
      }
    }
    // Mods that clash are swapped where a fitting version exists; the answer
    // names the conflicts left. A fixer that cannot run is no problem of the
    // new instance: it runs again before each launch.
    if (inst.loader == "fabric" || inst.loader == "quilt") {
      auto fix_task = m.deps_.fixer->fix_mod_compat(inst.id, job);
      auto fixed = co_await std::move(fix_task);
      if (!fixed)
        write_log_line("WARN", kTarget, fmt::format("create_instance {}: {}", inst.id, fixed.error().render()));
      else
        for (std::string& text : fixed->failed) note(std::move(text));
      job.progress("", 1, 0);
    }
    std::string out = instance_command_json(inst);
    // Takes off the closing brace so that one more key can be added to the finished text:
    // {"id":"a"} becomes {"id":"a","problems":[...]}. This relies on the text ending in the brace
    // and holding at least one key, which the comma needs.
    out.pop_back();
    Json list = problems;
    out += ",\"problems\":" + dump_json(list) + "}";
    inv.responder.resolve_raw(std::move(out));
  }
};

// The data folder is the one dependency without a substitute. The five helpers below get a default
// object when they are null, so the handlers can use them directly.
InstancesModule::InstancesModule(InstancesDeps deps) : deps_(std::move(deps)) {
  if (!deps_.data_root) throw std::invalid_argument("the instances module needs its data folder");
  if (!deps_.running) deps_.running = std::make_shared<NoRunningGames>();
  if (!deps_.mod_files) deps_.mod_files = std::make_shared<ModFiles>();
  if (!deps_.installer) deps_.installer = std::make_shared<UnavailableInstaller>();
  if (!deps_.presets) deps_.presets = std::make_shared<UnavailablePresets>();
  if (!deps_.fixer) deps_.fixer = std::make_shared<UnavailableFixer>();
  // The store must be made first, because the backups take a reference to it and to the
  // running-games object settled above.
  store_ = std::make_unique<InstanceStore>(deps_.data_root);
  backups_ = std::make_unique<Backups>(*store_, *deps_.running, deps_.events);
}

InstancesModule::~InstancesModule() = default;

bool InstancesModule::stop(std::chrono::milliseconds limit) {
  // One limit for both: the copies and removals first, the backups with
  // what is left of it.
  const auto until = std::chrono::steady_clock::now() + limit;
  const bool copies = scope_.stop(limit);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  // The backups stand on the left of && so that they are told to stop even if the copies did not
  // end in time; the other way round, a false would skip them. Time used up beyond the limit
  // counts as 0. With a limit of 5000 ms and 3000 ms spent on the copies, the backups get 2000 ms.
  return backups_->stop(std::max(left, std::chrono::milliseconds(0))) && copies;
}

// The handlers registered here refer to this module, so the dispatcher must not run them once the
// module is gone.
void InstancesModule::register_commands(Dispatcher& d) {
  // Each handler holds a share of this one object, which keeps it alive for as long as a handler
  // is registered.
  auto c = std::make_shared<Commands>(Commands{*this});
  // Turns a pointer to a plain member into a synchronous handler; the coroutine members also need
  // a Job and are wrapped with task instead.
  auto bind = [c](void (Commands::*fn)(Invocation&)) {
    return sync([c, fn](Invocation& inv) { ((*c).*fn)(inv); });
  };
  // Where each runs (an instance's lane for the bodies that copy, delete or
  // scan its files or take its lock) is the contract's.
  d.add("get_instance", bind(&Commands::get_instance));
  d.add("duplicate_instance", bind(&Commands::duplicate_instance));
  d.add("free_space", bind(&Commands::free_space_cmd));
  d.add("copy_instance_settings", bind(&Commands::copy_settings));
  d.add("list_instances", bind(&Commands::list_instances));
  d.add("update_instance", bind(&Commands::update_instance));
  d.add("delete_instance", bind(&Commands::delete_instance));
  d.add("instance_path", bind(&Commands::instance_path));
  d.add("play_history", bind(&Commands::play_history));
  d.add("save_mod_profile", bind(&Commands::save_mod_profile));
  d.add("apply_mod_profile", bind(&Commands::apply_mod_profile));
  d.add("delete_mod_profile", bind(&Commands::delete_mod_profile));
  d.add("set_instance_icon", bind(&Commands::set_instance_icon));
  // The lambda is no coroutine itself: it just passes on the member's task. The captured pointer
  // stays in the registered handler, so the object the coroutine runs on doesn't depend on a
  // temporary.
  d.add("instance_last_place",
        task([c](Invocation& inv, Job& job) -> rt::Task<void> { return c->instance_last_place(inv, job); }));
  // Looks through every instance's media before it deletes: its own lane.
  d.add("delete_media", bind(&Commands::delete_media_cmd));
  d.add("list_media", task([c](Invocation& inv, Job& job) -> rt::Task<void> { return c->list_media(inv, job); }));
  d.add("list_worlds", bind(&Commands::list_worlds));
  d.add("list_backups", bind(&Commands::list_backups));
  d.add("delete_backup", bind(&Commands::delete_backup));
  d.add("backup_world", task([c](Invocation& inv, Job& job) -> rt::Task<void> { return c->backup_world(inv, job); }));
  d.add("snapshot_instance",
        task([c](Invocation& inv, Job& job) -> rt::Task<void> { return c->snapshot_instance(inv, job); }));
  d.add("restore_backup",
        task([c](Invocation& inv, Job& job) -> rt::Task<void> { return c->restore_backup(inv, job); }));
  d.add("create_instance",
        task([c](Invocation& inv, Job& job) -> rt::Task<void> { return c->create_instance(inv, job); }));
}

}  // namespace zarvo::instances
