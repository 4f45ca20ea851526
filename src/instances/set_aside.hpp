#pragma once
// Where undo and replace put a file of the user's they would otherwise have
// deleted or overwritten: a file we placed that the user changed since, or
// one they added. Nothing is deleted that we did not make unchanged (its
// recorded digest tells); the rest moves to <instance>/set-aside, where the
// user finds it again.
#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace zarvo::instances {

inline constexpr const char* kSetAsideFolder = "set-aside";

// <instance_dir>/set-aside.
std::filesystem::path set_aside_dir(const std::filesystem::path& instance_dir);

// Moves `file` (a file or link, never followed) into the set-aside folder
// under its own name, or "<stem> (2)<ext>", "(3)" … when taken, never
// replacing anything there; a WARN line names both places. Returns the new
// path. Blocking.
Result<std::filesystem::path> set_aside_file(const std::filesystem::path& instance_dir,
                                             const std::filesystem::path& file);

// The file's SHA-1 as lower-case hex; empty when it is no regular file or
// can't be read. Blocking.
std::string file_sha1(const std::filesystem::path& file);

}  // namespace zarvo::instances
