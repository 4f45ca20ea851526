#pragma once
// Our own temporaries that a killed run left behind. Every one carries the
// marker of temp_name (core/fs): "<name>.<kind>.zarvo-<pid>-<n>-<random>",
// hidden ones with a leading "." (unpack staging, set-aside and restore
// folders, copies of worlds). Nothing else is ever taken for ours, whatever it
// looks like, and only in the folders where we make temporaries. Only what is
// older than this process is removed: anything newer may belong to work in
// progress. All calls block.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace zarvo::leftovers {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;
// Told each path a sweep removed (the caller logs it).
using OnRemoved = std::function<void(const fs::path&)>;

// When this process started, as the kernel counts it.
TimePoint process_start();

// Whether a file name has the shape of one of our temporaries.
bool is_temporary_name(std::string_view name);

// What an earlier version wrote while making a backup archive: its part file
// ".<name>.zip.part-<suffix>" and libzip's own temporary beside it
// ("<that>.XXXXXX"). Only looked for in the backups' folders, which hold
// nothing of the user's.
bool is_former_backup_temporary(std::string_view name);

// Removes the temporaries in dir (and in its sub-folders when recursive) whose
// modification time is before `before`. Folders are removed whole, after their
// owner is given access. Links are never followed. Returns how many went.
size_t sweep_folder(const fs::path& dir, bool recursive, TimePoint before, const OnRemoved& removed = {});

// Removes the part files of one download target older than `before` (ours,
// and the "<target>.part-<suffix>" of earlier versions), so an interrupted
// run's attempts don't pile up beside it.
size_t sweep_parts_of(const fs::path& target, TimePoint before, const OnRemoved& removed = {});

// The sweep at start: the configuration folder and the data folder itself,
// its cache and java folders, the whole game-files tree (meta), each
// instance's folder, game folder, saves, mods and config, and its backup
// folders (with what earlier versions left there).
size_t sweep_at_start(const fs::path& config_dir, const fs::path& data_dir, const OnRemoved& removed = {},
                      TimePoint before = process_start());

}  // namespace zarvo::leftovers
