#pragma once
// Copying chosen groups of settings and content from one instance's game
// folder into another's, saving every replaced file (and every replaced
// world, whole) under settings-backup/<stamp> of the target first.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"


namespace zarvo::instances {

class RunningGames;

class InstanceStore;

// Blocking. The number of files copied.
Result<uint64_t> copy_instance_settings(InstanceStore& store, const RunningGames& running,
                                        const std::string& from, const std::string& to,
                                        const std::vector<std::string>& parts);

// Visits every regular file below root (relative paths), judged with lstat:
// links, devices and pipes are passed over, so the walk never leaves the tree
// and cannot loop. Unreadable folders are passed over.
void walk_regular_files(const std::filesystem::path& root,
                        const std::function<void(const std::filesystem::path& rel)>& visit);

// Copies one regular file (never through a link) to dst through a temporary
// file beside it, fsynced and renamed into place; parents are created.
Status copy_file_atomic(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace zarvo::instances
