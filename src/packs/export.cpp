/*
 * Exports an instance as a zip made of a zarvo.json spec and chosen entries of the game folder
 * under overrides/. The export first collects pairs of disk path and zip name, then has one
 * write_zip call read them into a part file, and finally renames that file over the destination.
 * The spec sits in a staging folder that must last until the zip is written; a guard removes it
 * when the function returns. Entry kinds are tested with lstat, so a link among the tested entries
 * is neither a file nor a folder and stays out.
 */
#include "packs/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "content/tracked.hpp"
#include "core/archive.hpp"
#include "core/fs.hpp"
#include "instances/instance.hpp"
#include "logger/log.hpp"
#include "packs/shared_pack.hpp"
#include "packs/read_helpers.hpp"
#include "settings/os_error.hpp"
#include "settings/settings.hpp"

namespace zarvo::packs {

namespace fs = std::filesystem;
using detail::kTarget;

bool account_switcher_file(std::string_view name) {
  return name == "ias.json" || name == ".ias" || name == "_IAS_ACCOUNTS_DO_NOT_SEND_TO_ANYONE";
}

namespace {

// "none" also stands for a path that lstat fails on for another reason, so such an entry is left
// out instead of failing the export.
enum class Node { none, file, folder, other };

// What is at path itself, a link being "other" (never followed).
Node node_at(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Node::none;
  if (S_ISREG(st.st_mode)) return Node::file;
  if (S_ISDIR(st.st_mode)) return Node::folder;
  return Node::other;
}

// Picks files whose formats are already compressed, where deflating again costs time and saves
// next to nothing. The extension is compared in lower case, so "A.PNG" counts; a name without a
// dot is compressed normally.
bool stored(std::string_view file) {
  std::string name = instances::content_base_name(std::string(file));
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = detail::lower(std::string_view(name).substr(dot + 1));
  return ext == "jar" || ext == "zip" || ext == "png" || ext == "ogg";
}

// The entries of a folder, in listing order; an unreadable folder has none.
std::vector<fs::path> listed(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error_code overloads keep this from throwing; an error partway ends the loop and keeps the
  // entries found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

// Removes its folder on destruction. Don't copy it: each copy would remove the folder when it
// goes. The result is dropped because a destructor can't return it.
struct StagingGuard {
  fs::path path;
  ~StagingGuard() {
    if (!path.empty()) (void)remove_tree(path);
  }
};

}  // namespace

Status export_instance_pack(instances::InstanceStore& store, content::TrackedStore& tracked,
                            const std::string& instance_id, const fs::path& dest, std::stop_token stop) {
  // Comes first because the id becomes part of paths below, including the staging folder's name.
  if (!instances::is_safe_name(instance_id)) return instances::instance_missing(instance_id);
  auto inst = store.load(instance_id);
  if (!inst) return std::move(inst).error();
  const std::string dest_text = dest.native();
  // A NUL would cut the path short in the C calls below, which would then act on another file. A
  // path such as "out/" has no file name to write to.
  if (dest.empty() || dest_text.find('\0') != std::string::npos || !dest.has_filename() ||
      dest.filename() == "." || dest.filename() == "..")
    return Error(tr("Neplatný cíl exportu", "Invalid export destination"));

  // One snapshot of the record feeds both the spec and the test for tracked files below, so the
  // two work from the same set even if the store changes meanwhile.
  const content::TrackedRecord record = tracked.load(instance_id);
  const std::string spec = pack_spec_text(build_pack_spec(*inst, record));
  const fs::path game = store.game_dir(instance_id);

  // A staging folder of this export alone: two exports of one instance never
  // write each other's zarvo.json.
  const fs::path staging = store.data_root() / "cache" / ("export-" + instance_id + "-" + unique_suffix());
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return os_error(FileAction::create_folder, staging, ec);
  // From here on, each return, early or not, removes the staging folder.
  StagingGuard guard{staging};
  if (Status s = write_file_atomic(staging / "zarvo.json", spec, 0644); !s)
    return file_failure(std::move(s).error(), FileAction::write, staging / "zarvo.json");

  std::vector<archive::ZipSource> sources;
  sources.push_back({staging / "zarvo.json", "zarvo.json"});
  std::vector<std::string> overrides;
  // The list of names serves the log alone; the name is copied there before it is moved into the
  // source.
  auto add = [&](const fs::path& path, std::string name) {
    overrides.push_back(name);
    sources.push_back({path, std::move(name)});
  };
  if (node_at(game / "config") == Node::folder)
    for (const fs::path& entry : listed(game / "config")) {
      // The raw name is what gets compared; just the name inside the zip is made valid UTF-8.
      const std::string name = entry.filename().string();
      const Node n = node_at(entry);
      if (account_switcher_file(name) || (n != Node::file && n != Node::folder)) continue;
      add(entry, "overrides/config/" + utf8_lossy(name));
    }
  for (const char* file : {"options.txt", "servers.dat"})
    if (node_at(game / file) == Node::file) add(game / file, std::string("overrides/") + file);
  for (const char* folder : {"mods", "resourcepacks", "shaderpacks"}) {
    if (node_at(game / folder) != Node::folder) continue;
    for (const fs::path& entry : listed(game / folder)) {
      const std::string name = entry.filename().string();
      const Node n = node_at(entry);
      if (n != Node::file && n != Node::folder) continue;
      // A tracked file is left out of the overrides, since its record already went into the spec.
      // A jar the user dropped into mods has no record and is added as "overrides/mods/<name>".
      if (record.count(content::tracked_key(folder, name))) continue;
      add(entry, fmt::format("overrides/{}/{}", folder, utf8_lossy(name)));
    }
  }
  // Global datapacks live beside the game's other folders; no catalogue
  // record names them, so they travel whole.
  if (node_at(game / "datapacks") == Node::folder)
    for (const fs::path& entry : listed(game / "datapacks")) {
      const Node n = node_at(entry);
      if (n != Node::file && n != Node::folder) continue;
      add(entry, "overrides/datapacks/" + utf8_lossy(entry.filename().string()));
    }
  for (const auto& name : overrides) log_info(kTarget, "export {}: override {}", instance_id, name);

  archive::ZipWriteOptions options;
  options.stored = stored;
  options.level = 6;
  options.mode = 0644;
  // A read failure names the source file; other steps name the destination the user chose, not the
  // part file they never see.
  options.failure = [&dest](archive::ZipStep step, const fs::path& file, int err) {
    if (step == archive::ZipStep::read_source) return os_error(FileAction::read, file, err);
    return os_error(FileAction::write, dest, err);
  };
  // A destination folder that isn't there yet is made, as the user named it.
  if (dest.has_parent_path()) {
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return os_error(FileAction::create_folder, dest.parent_path(), ec);
  }
  const fs::path part = part_path_for(dest);
  auto written = archive::write_zip(part, sources, options, std::move(stop));
  if (!written) return std::move(written).error();
  // A file deleted during the export is a warning, and the zip is still finished without it.
  for (const auto& gone : written->vanished)
    log_warn(kTarget, "export {}: {} vanished while it was read, left out", instance_id, path_to_utf8(gone));
  // rename swaps the finished zip in as one step, so a reader of dest sees the old file or the new
  // one and never a half-written one.
  if (std::rename(part.c_str(), dest.c_str()) != 0) {
    // Saved at once, because the unlink that follows may overwrite errno.
    const int err = errno;
    ::unlink(part.c_str());
    return os_error(FileAction::rename, dest, err);
  }
  // The rename itself survives a crash once the folder is flushed.
  const fs::path dir = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  // By now the zip is in place, so a folder that can't be opened or flushed doesn't fail the
  // export.
  if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
  log_info(kTarget, "export {}: {} entries to {}", instance_id, written->entries, path_to_utf8(dest));
  return {};
}

}  // namespace zarvo::packs
