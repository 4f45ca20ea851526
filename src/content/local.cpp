/*
 * Lists, toggles, removes, pins and adds the mods, resource packs and shader packs found in an
 * instance's game folder. A listing walks the three content folders and merges each entry with its
 * saved record, opening a mod's archive for a title when the record has none. Changes go through a
 * check of the instance id and the file name before a path is touched. Files are copied or renamed
 * without replacing an existing one, and record edits run inside the tracked store's update call.
 * The command handlers at the end wrap these methods, and a smaller mods-only class shares the
 * toggle code.
 */
#include "content/local.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <toml++/toml.h>

#include "commands/dispatcher.hpp"
#include "commands/invocation.hpp"
#include "commands/results.hpp"
#include "content/names.hpp"
#include "contract/args/content.hpp"
#include "core/archive.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "instances/instance.hpp"
#include "settings/os_error.hpp"
#include "settings/settings.hpp"

namespace zarvo::content {

namespace {

// Metadata entries are small; a bigger one is not read into memory.
constexpr uint64_t kMetadataCap = 1u << 20;

bool ends_with(std::string_view s, std::string_view tail) { return s.size() >= tail.size() && s.ends_with(tail); }

// Drops the tail as often as it repeats, so "pack.zip.zip" becomes "pack". An empty tail would
// match forever, hence the first condition.
std::string strip_all(std::string s, std::string_view tail) {
  while (!tail.empty() && ends_with(s, tail)) s.resize(s.size() - tail.size());
  return s;
}


// The title is the first one found of "name", "metadata.name" and "id"; with none of them there is
// no metadata at all, even if a version is given. The nested form serves the "quilt_loader" object
// that read_mod_metadata passes in.
std::optional<ModMetadata> from_mod_json(const Json& obj) {
  if (!obj.is_object()) return std::nullopt;
  std::optional<std::string> title = json_opt_text(obj, "name");
  if (!title) title = json_opt_text(json_member(obj, "metadata"), "name");
  if (!title) title = json_opt_text(obj, "id");
  if (!title) return std::nullopt;
  return ModMetadata{*title, json_text(obj, "version")};
}

// Makes the sort key for titles. GLib's function needs valid UTF-8, so bad bytes are replaced
// first, and the string it returns has to be released with g_free.
std::string lower(std::string_view s) {
  const std::string valid = utf8_lossy(s);
  gchar* low = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string out(low ? low : "");
  g_free(low);
  return out;
}

Error both_forms_exist(std::string_view base) {
  return Error(tr(fmt::format("{0} i {0}.disabled existují zároveň; jeden z nich nejdřív odstraň", base),
                  fmt::format("Both {0} and {0}.disabled exist; remove one of them first", base)));
}

Error already_there(std::string_view name, std::string_view folder) {
  return Error(tr(fmt::format("Soubor {} už ve složce {} je; nic nebylo přepsáno", name, folder),
                  fmt::format("A file named {} is already in {}; nothing was replaced", name, folder)));
}

Error not_a_regular_file(const fs::path& p) {
  const std::string shown = path_to_utf8(p);
  return Error(tr(fmt::format("{} není obyčejný soubor", shown), fmt::format("{} is not a regular file", shown)));
}

// Looks at the entry itself without following a link, so a dangling link still counts as taking
// the name.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool zip_has_shaders(const fs::path& path) {
  if (has_nul(path)) return false;
  std::error_code ec;
  // Only regular files are opened: a pipe named like a zip would block for good.
  if (!fs::is_regular_file(path, ec)) return false;
  // The walk's status is thrown away and this flag carries the answer. An archive that cannot be
  // read therefore gives false, and add_local_files files it under resource packs.
  bool found = false;
  (void)archive::for_each_entry(path, {}, [&found](const archive::Entry& e) -> Status {
    if (!e.name.starts_with("shaders/")) return {};
    found = true;
    return Error("found");  // no need to read further
  });
  return found;
}

// Copies through a temporary file beside the target and moves it onto the
// name only when no file has it, so a failed or refused copy leaves neither a
// half file nor a replaced one.
Status copy_noreplace(const fs::path& from, const fs::path& to, std::string_view folder) {
  // O_NONBLOCK: a pipe is refused below instead of waiting for a writer.
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return os_error(FileAction::open, from, errno);
  // The type is taken from the open descriptor, not from the path, so it describes the very file
  // that will be read even if the path changes meanwhile.
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return os_error(FileAction::read, from, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    // Opening a directory for reading succeeds, so it has to be turned away here, with the usual
    // system message for a directory.
    if (S_ISDIR(st.st_mode)) return os_error(FileAction::copy, from, EISDIR);
    return not_a_regular_file(from);
  }
  const fs::path temp = part_path_for(to);
  // O_EXCL makes the open fail if something already has the temporary name, so another copy's
  // half-written file is not overwritten.
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return os_error(FileAction::write, to, err);
  }
  int err = 0;
  bool reading = false;  // whether err came from reading the source
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      reading = true;
      break;
    }
    if (n == 0) break;
    // A write may accept fewer bytes than asked. With n = 1000 and a first write of 600, off
    // becomes 600 and the next round sends the remaining 400.
    for (ssize_t off = 0; off < n && !err;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = errno;
      else off += w;
    }
    if (err) break;
  }
  // The data is flushed before the rename, so the final name does not appear ahead of its contents
  // after a crash. A failed close counts as a write error too, but an earlier error is kept
  // because it is the cause.
  if (!err && ::fsync(out) != 0) err = errno;
  if (::close(out) != 0 && !err) err = errno;
  ::close(in);
  // The move itself refuses an existing target, which covers a file that appeared after the
  // caller's own check. That case comes back as EEXIST and is reported as a name already taken.
  if (!err) err = rename_noreplace(temp, to);
  if (err) {
    ::unlink(temp.c_str());
    if (err == EEXIST) return already_there(to.filename().string(), folder);
    if (reading) return os_error(FileAction::read, from, err);
    return os_error(FileAction::write, to, err);
  }
  return {};
}

// The id becomes part of a path, so an unsafe one is answered as a missing instance before any
// folder is looked up.
Status check_instance(std::string_view id) {
  if (!instances::is_safe_name(id)) return instances::instance_missing(id);
  return {};
}

}  // namespace

std::string local_item_json(const LocalItem& item) {
  nlohmann::ordered_json o;
  o["file"] = item.file;
  o["kind"] = item.kind;
  o["enabled"] = item.enabled;
  o["title"] = item.title;
  o["version"] = item.version;
  o["iconUrl"] = item.iconUrl;
  o["source"] = item.source;
  o["projectId"] = item.projectId;
  o["size"] = item.size;
  o["pinned"] = item.pinned;
  // Invalid UTF-8 in a value is replaced in the output; the library's default handler would throw
  // from dump instead.
  return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string local_items_json(const std::vector<LocalItem>& items) {
  std::string out = "[";
  for (const LocalItem& item : items) {
    if (out.size() > 1) out += ',';
    out += local_item_json(item);
  }
  out += ']';
  return out;
}

// Line-based fallback for text that is not valid TOML. It ignores tables and returns the first
// line where the key is followed by an equals sign, with the outer quotes removed. For key
// "version", the line `versionRange="[1,)"` leaves `Range=...` after the key and is passed over.
std::optional<std::string> read_toml_string(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Moving one past the end stops the loop after a last line that has no newline, while that
    // line is still examined.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.starts_with(key)) continue;
    std::string_view rest = trim(line.substr(key.size()));
    if (!rest.starts_with('=')) continue;
    rest = trim(rest.substr(1));
    while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
    return std::string(rest);
  }
  return std::nullopt;
}

std::optional<ModMetadata> read_mods_toml(std::string_view text) {
  std::optional<ModMetadata> out;
  try {
    toml::table doc = toml::parse(text);
    // The first entry of the "mods" array speaks for the whole jar. A missing array or entry
    // yields an empty view, so the lookups below find nothing and do not fail.
    const toml::node_view first = doc["mods"][0];
    if (auto title = first["displayName"].value<std::string>()) {
      out = ModMetadata{*title, first["version"].value<std::string>().value_or("")};
    }
  } catch (const toml::parse_error&) {
    // Not every mod's file is valid TOML; the loaders read such files line
    // by line, and so does the listing.
    if (auto title = read_toml_string(text, "displayName"))
      out = ModMetadata{*title, read_toml_string(text, "version").value_or("")};
  }
  // A version that still holds a "${...}" placeholder was meant to be filled in elsewhere, so it
  // is blanked and the title is kept.
  if (out && out->version.find("${") != std::string::npos) out->version.clear();
  return out;
}

// Tries the loaders' metadata files in the order listed, and the first one present decides. If
// that one is not valid UTF-8, not valid JSON or has no title, the later names are not tried and
// the caller falls back to the file name.
std::optional<ModMetadata> read_mod_metadata(const fs::path& jar) {
  static constexpr const char* kNames[] = {"fabric.mod.json", "quilt.mod.json", "META-INF/mods.toml",
                                           "META-INF/neoforge.mods.toml"};
  for (const char* name : kNames) {
    auto entry = archive::read_entry(jar, name, kMetadataCap);
    // Two layers are checked: a failed read ends the search, while an empty optional moves on to
    // the next name.
    if (!entry) return std::nullopt;
    if (!*entry) continue;
    std::optional<std::string> text = std::move(*entry);
    if (!is_valid_utf8(*text)) return std::nullopt;
    const std::string_view n(name);
    if (n.ends_with(".toml")) return read_mods_toml(*text);
    Result<Json> parsed = parse_json(*text);
    if (!parsed) return std::nullopt;
    if (n == "quilt.mod.json") return from_mod_json(json_member(*parsed, "quilt_loader"));
    return from_mod_json(*parsed);
  }
  return std::nullopt;
}

// Builds the listing for one game folder from the files on disk; a record without a file adds no
// item. The result is sorted by title without regard to case.
std::vector<LocalItem> scan_game_dir(const fs::path& game_dir, const TrackedRecord& record) {
  struct Folder {
    const char* name;
    const char* kind;
  };
  static constexpr Folder kFolders[] = {{"mods", "mod"}, {"resourcepacks", "resourcepack"}, {"shaderpacks", "shader"}};
  std::vector<LocalItem> items;
  for (const Folder& folder : kFolders) {
    const fs::path dir = game_dir / folder.name;
    const bool mods = std::string_view(folder.name) == "mods";
    std::error_code ec;
    // A folder that does not exist sets ec and is skipped. An error midway ends that folder's walk
    // but keeps the items already found.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path path = it->path();
      const std::string name = path_to_utf8(path.filename());
      const std::string base = content_base_name(name);
      std::error_code dec;
      const bool archive = base.size() > 3 && (ends_with(base, ".jar") || ends_with(base, ".zip"));
      // Mods must be archives, whereas resource packs and shader packs may also be unpacked
      // directories.
      if (!archive && (mods || !fs::is_directory(path, dec))) continue;
      LocalItem item;
      item.file = name;
      item.kind = folder.kind;
      item.enabled = !ends_with(name, ".disabled");
      // The key uses the base name, so one record serves a file in both its enabled and its
      // disabled form.
      const auto entry = record.find(std::string(folder.name) + "/" + base);
      const Tracked* tracked = entry == record.end() ? nullptr : &entry->second;
      // A recorded title spares opening the jar. A record with an empty title still supplies the
      // icon, source, project and pin further down.
      if (tracked && !tracked->title.empty()) {
        item.title = tracked->title;
        item.version = tracked->versionNumber;
      } else if (!mods) {
        item.title = strip_all(base, ".zip");
      } else if (auto meta = read_mod_metadata(path)) {
        item.title = meta->title;
        item.version = meta->version;
      } else {
        item.title = strip_all(base, ".jar");
      }
      if (tracked) {
        item.iconUrl = tracked->iconUrl;
        item.source = tracked->source;
        item.projectId = tracked->projectId;
        item.pinned = tracked->pinned;
      }
      struct stat st {};
      // lstat gives the size of the entry itself: for a link the link, and for an unpacked pack
      // the directory entry, not its contents.
      if (::lstat(path.c_str(), &st) == 0) item.size = static_cast<uint64_t>(st.st_size);
      items.push_back(std::move(item));
    }
  }
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(items.size());
  // Lowercase keys are computed once per item and paired with its index, so sorting does not
  // repeat the conversion. "Zoom" and "atlas" become ("zoom", 0) and ("atlas", 1), which puts
  // atlas first; equal titles keep their scan order.
  for (size_t i = 0; i < items.size(); ++i) keys.emplace_back(lower(items[i].title), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<LocalItem> sorted;
  sorted.reserve(items.size());
  for (const auto& k : keys) sorted.push_back(std::move(items[k.second]));
  return sorted;
}

// Accepts either form of the name and renames between "x.jar" and "x.jar.disabled". The contents
// are not touched.
Status set_enabled_in(const fs::path& folder, std::string_view file, bool enabled) {
  ZV_TRY_STATUS(check_local_entry_name(file));
  const std::string base = content_base_name(std::string(file));
  // The stripped name is what the paths are built from, so it needs its own check: "...disabled"
  // without its suffix would be "..", the parent folder.
  ZV_TRY_STATUS(check_local_entry_name(base));
  const fs::path on = folder / base;
  const fs::path off = folder / (base + ".disabled");
  const fs::path& from = enabled ? off : on;
  const fs::path& to = enabled ? on : off;
  // Nothing to rename counts as success, whether the file is already in the wanted state or does
  // not exist, so repeating a toggle does no harm.
  if (!present(from)) return {};
  if (present(to)) return both_forms_exist(base);
  const int err = rename_noreplace(from, to);
  // The other form can appear between the check above and the rename; the rename refuses to
  // replace it and the same message is given.
  if (err == EEXIST) return both_forms_exist(base);
  if (err) return os_error(FileAction::rename, from, err);
  return {};
}

Result<std::vector<LocalItem>> LocalContent::scan(std::string_view id) {
  ZV_TRY_STATUS(check_instance(id));
  const TrackedRecord record = tracked_.load(id);
  return scan_game_dir(tracked_.game_dir(id), record);
}

// Only the file is renamed. The record needs no update because the listing looks it up by base
// name.
Status LocalContent::set_enabled(std::string_view id, std::string_view kind, std::string_view file, bool enabled) {
  ZV_TRY_STATUS(check_instance(id));
  return set_enabled_in(tracked_.game_dir(id) / content_folder(kind), file, enabled);
}

// Deletes the file first and the record second, so a failed deletion leaves the record in place.
// If the file is already gone, the record is still erased.
Status LocalContent::remove(std::string_view id, std::string_view kind, std::string_view file) {
  ZV_TRY_STATUS(check_instance(id));
  ZV_TRY_STATUS(check_local_entry_name(file));
  const std::string folder = content_folder(kind);
  const fs::path path = tracked_.game_dir(id) / folder / std::string(file);
  std::error_code ec;
  // A link is removed itself, never what it points to.
  const fs::file_status st = fs::symlink_status(path, ec);
  if (!ec && fs::exists(st)) {
    // The status describes the entry itself, so a link to a directory is not seen as a directory
    // here and takes the single-file removal.
    if (fs::is_directory(st)) fs::remove_all(path, ec);
    else fs::remove(path, ec);
    if (ec) return os_error(FileAction::remove, path, ec);
  }
  const std::string key = tracked_key(folder, file);
  return tracked_.update(id, [&](TrackedRecord& record) {
    record.erase(key);
    return Status{};
  });
}

// Works in two passes: the first checks each path and plans its target, the second copies. A
// refusal in the first pass leaves the game folder unchanged, while a copy failing in the second
// leaves the earlier copies in place. No record is written for these files.
Result<uint64_t> LocalContent::add_local_files(std::string_view id, const std::vector<std::string>& paths) {
  ZV_TRY_STATUS(check_instance(id));
  const fs::path game = tracked_.game_dir(id);
  struct Planned {
    fs::path from;
    std::string name;
    std::string folder;
  };
  std::vector<Planned> plan;
  // Folder and name pairs already planned. With "/a/x.jar" and "/b/x.jar" in one call, neither
  // exists in mods yet, but the second insertion fails and the call is refused before copying.
  std::set<std::pair<std::string, std::string>> taken;
  for (const std::string& text : paths) {
    if (text.empty() || has_nul(text)) return Error("bad path");
    const fs::path p(text);
    const std::string name = p.filename().string();
    if (name.empty() || name == "." || name == "..") return Error("bad path");
    const size_t dot = name.rfind('.');
    // A leading dot does not start an extension: ".jar" gives an empty one and is skipped, while
    // "a.b.ZIP" gives "ZIP", lowered to "zip" below.
    std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string folder;
    if (ext == "jar") folder = "mods";
    else if (ext == "zip") folder = zip_has_shaders(p) ? "shaderpacks" : "resourcepacks";
    else continue;
    ZV_TRY_STATUS(check_content_file_name(name));
    // The page names only files the user handed over; any other path (a page
    // that was made to ask for one) is refused before anything is copied.
    if (handed_over_) {
      std::error_code ec;
      // Links and ".." are resolved first, so the check sees the real file. A path that cannot be
      // resolved is refused as well.
      const fs::path real = fs::canonical(p, ec);
      if (ec || !handed_over_(real))
        return Error(tr(fmt::format("Soubor {} nebyl přetažen do okna ani vybrán", name),
                        fmt::format("{} was neither dropped on the window nor picked", name)));
    }
    // Refused before anything is copied; the move onto the name checks again.
    if (present(game / folder / name) || !taken.emplace(folder, name).second) return already_there(name, folder);
    plan.push_back({p, name, folder});
  }
  uint64_t copied = 0;
  for (const Planned& f : plan) {
    const fs::path dir = game / f.folder;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return os_error(FileAction::create_folder, dir, ec);
    ZV_TRY_STATUS(copy_noreplace(f.from, dir / f.name, f.folder));
    ++copied;
  }
  // Reached with zero when each path had another extension or the list was empty. Unsupported
  // files mixed with supported ones are passed over silently.
  if (copied == 0)
    return Error(tr("Podporované jsou jen soubory .jar a .zip", "Only .jar and .zip files are supported"));
  return copied;
}

// A file without a record has nowhere to keep the pin, so nothing changes and the call still
// succeeds.
Status LocalContent::set_pinned(std::string_view id, std::string_view kind, std::string_view file, bool pinned) {
  ZV_TRY_STATUS(check_instance(id));
  ZV_TRY_STATUS(check_local_entry_name(file));
  const std::string key = tracked_key(content_folder(kind), file);
  return tracked_.update(id, [&](TrackedRecord& record) {
    if (auto it = record.find(key); it != record.end()) it->second.pinned = pinned;
    return Status{};
  });
}

void LocalContent::register_commands(Dispatcher& d) {
  // The handlers keep this plain pointer, so the object has to outlive the dispatcher's use of
  // them.
  LocalContent* c = this;
  // Each reads or changes the instance's content under its lock, or copies
  // files in: the contract runs them in the instance's lane, so no other
  // command waits for them.
  d.add("list_content", sync([c](Invocation& inv) {
          auto a = decode_args<args::ListContent>(inv);
          if (!a) return;
          auto items = c->scan(a->instance);
          if (!items) return answer(inv, Status(std::move(items).error()));
          // The list is already JSON text, so it is sent as it is instead of being encoded again.
          inv.responder.resolve_raw(local_items_json(*items));
        }));
  d.add("toggle_content", sync([c](Invocation& inv) {
          auto a = decode_args<args::ToggleContent>(inv);
          if (!a) return;
          answer(inv, c->set_enabled(a->instance, a->kind, a->file, a->enabled));
        }));
  d.add("remove_content", sync([c](Invocation& inv) {
          auto a = decode_args<args::RemoveContent>(inv);
          if (!a) return;
          answer(inv, c->remove(a->instance, a->kind, a->file));
        }));
  d.add("add_local_files", sync([c](Invocation& inv) {
          auto a = decode_args<args::AddLocalFiles>(inv);
          if (!a) return;
          auto n = c->add_local_files(a->instance, a->paths);
          if (!n) return answer(inv, Status(std::move(n).error()));
          inv.responder.resolve(Json(*n));
        }));
  d.add("set_pinned", sync([c](Invocation& inv) {
          auto a = decode_args<args::SetPinned>(inv);
          if (!a) return;
          answer(inv, c->set_pinned(a->instance, a->kind, a->file, a->pinned));
        }));
}

// A lighter listing than scan_game_dir: it opens no archives, reads no records and returns the
// files in directory order, unsorted.
std::vector<ContentItem> LocalModFiles::scan_mods(const fs::path& game_dir) const {
  std::vector<ContentItem> out;
  std::error_code ec;
  for (fs::directory_iterator it(game_dir / "mods", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = path_to_utf8(it->path().filename());
    const std::string base = content_base_name(file);
    if (!(base.size() > 3 && (ends_with(base, ".jar") || ends_with(base, ".zip")))) continue;
    // The name equals its base name when there is no disabled suffix, which is what marks the mod
    // as enabled.
    out.push_back({file, "mod", file == base});
  }
  return out;
}

// Follows the same rules as the toggle command, but takes the game folder directly and so makes no
// instance check.
Status LocalModFiles::set_mod_enabled(const fs::path& game_dir, const std::string& file, bool enabled) const {
  return set_enabled_in(game_dir / "mods", file, enabled);
}

}  // namespace zarvo::content
