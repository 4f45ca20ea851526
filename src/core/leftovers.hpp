#pragma once
// Our own temporaries that a killed run left behind: part files of downloads
// ("<name>.part-<suffix>"), temporary files of the atomic writer
// ("<name>.tmp-<suffix>"), replacements of version documents
// ("<id>.incoming-<suffix>.json") and unpack staging or set-aside folders
// (".<name>.unpack-<suffix>", ".<name>.old-<suffix>"), restores and copies of
// worlds (".<world>.restore-<suffix>", ".<world>.copy-<suffix>",
// ".restore-<suffix>"). Only what is older than
// this process is removed: anything newer may belong to work in progress.
// All calls block.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace zarvo::leftovers {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

// When this process started, as the kernel counts it.
TimePoint process_start();

// Whether a file name has the shape of one of our temporaries.
bool is_temporary_name(std::string_view name);

// Removes the temporaries in dir (and in its sub-folders when recursive) whose
// modification time is before `before`. Folders are removed whole, after their
// owner is given access. Links are never followed. Returns how many went.
size_t sweep_folder(const fs::path& dir, bool recursive, TimePoint before);

// Removes the part files of one download target ("<target>.part-*") older
// than `before`, so an interrupted run's attempts don't pile up beside it.
size_t sweep_parts_of(const fs::path& target, TimePoint before);

// The sweep at start: the configuration folder and the data folder itself,
// its cache and java folders, the whole game-files tree (meta), and each
// instance's folder, game folder and saves, and its backup folders.
size_t sweep_at_start(const fs::path& config_dir, const fs::path& data_dir);

}  // namespace zarvo::leftovers
