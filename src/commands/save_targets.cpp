/*
 * Decides whether a command may write to a path, and remembers the paths picked in the save
 * dialog. Both note_chosen and check bring a path to the same form through resolved_target, so a
 * choice is recognised later even if its folder is spelled differently. The list of choices is
 * shared between threads under the mutex and only grows, so a choice lasts as long as the object.
 */
#include "commands/save_targets.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "settings/settings.hpp"

namespace zarvo {

namespace {

// The path with its folder resolved as the file system does (links included)
// and its last name as written, so a link named as the target is judged as
// itself; empty when the folder can't be resolved.
fs::path resolved_target(const fs::path& path) {
  std::error_code ec;
  fs::path parent = fs::weakly_canonical(path.parent_path(), ec);
  if (ec) return {};
  return parent / path.filename();
}

// Compares whole path components, not characters: /data/mods is under /data, but /database is not,
// because "database" differs from "data". A path equal to the root counts as under it.
bool is_under(const fs::path& path, const fs::path& root) {
  if (root.empty()) return false;
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Unlike resolved_target this follows a link in the last name too, since the folder's real place
// is what targets are compared with.
fs::path resolved_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(folder, ec);
  return ec ? fs::path() : out;
}

}  // namespace

SaveTargets::SaveTargets(std::function<fs::path()> data_dir, std::function<fs::path()> config_dir)
    : data_dir_(std::move(data_dir)), config_dir_(std::move(config_dir)) {}

void SaveTargets::note_chosen(const fs::path& path) {
  if (path.empty() || has_nul(path) || !path.is_absolute()) return;
  fs::path resolved = resolved_target(path);
  if (resolved.empty()) return;
  // Locked only after the path is resolved, so slow file system work never holds up other threads.
  std::lock_guard lock(mutex_);
  if (std::find(chosen_.begin(), chosen_.end(), resolved) == chosen_.end()) chosen_.push_back(std::move(resolved));
}

// Expects a path that already went through resolved_target; a raw one could miss its entry.
bool SaveTargets::chosen(const fs::path& resolved) const {
  std::lock_guard lock(mutex_);
  return std::find(chosen_.begin(), chosen_.end(), resolved) != chosen_.end();
}

Status SaveTargets::check(const fs::path& path) const {
  const std::string shown = path_to_utf8(path);
  // A path ending in a separator has an empty last name, and "." or ".." names a folder, so none
  // of them names a file. A NUL would cut the path short in the lstat call below.
  if (path.empty() || has_nul(path) || !path.is_absolute() || path.filename().empty() || path.filename() == "." ||
      path.filename() == "..")
    return Error(fmt::format(fmt::runtime(tr("Do {} se uložit nedá: chybí celá cesta k souboru",
                                             "Can't save to {}: a whole path to a file is needed")),
                             shown));
  const fs::path target = resolved_target(path);
  if (target.empty())
    return Error(fmt::format(fmt::runtime(tr("Do {} se uložit nedá: složka neexistuje",
                                             "Can't save to {}: the folder doesn't exist")),
                             shown));
  const Error own(fmt::format(fmt::runtime(tr("Do {} se uložit nedá: je to soubor nebo složka launcheru",
                                              "Can't save to {}: it is the launcher's own file or folder")),
                              shown));
  struct stat st {};
  // lstat doesn't follow a link in the last name, so even a link whose target is gone counts as
  // existing.
  const bool exists = ::lstat(target.c_str(), &st) == 0;
  // Both folder tests come before the look at the chosen paths, so picking one of the launcher's
  // own files in the dialog doesn't unlock it. The configuration folder refuses new files as well;
  // the data folder test needs an existing one.
  if (config_dir_ && is_under(target, resolved_folder(config_dir_()))) return own;
  if (data_dir_ && exists && is_under(target, resolved_folder(data_dir_()))) return own;
  if (!exists || chosen(target)) return {};
  return Error(fmt::format(fmt::runtime(tr("{} už existuje a nebyl vybrán v dialogu pro uložení, nepřepíšu ho",
                                           "{} already exists and wasn't chosen in the save dialog; not replacing it")),
                           shown));
}

}  // namespace zarvo
