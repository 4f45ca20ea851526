#pragma once
// Preparations once a version's files are present: its native libraries, its
// own client jar and the Java it needs; and which Java runs the game.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "minecraft/game_files.hpp"


namespace zarvo {
class Job;
}

namespace zarvo::launch {

namespace fs = std::filesystem;

// Unpacks the files of each jar (in order) flat into natives_dir, by their bare
// file names; META-INF and folders are skipped and a file already there is
// never replaced (the first jar wins). Unpacking goes through the archive
// module's checks, so a jar with an entry that escapes its folder fails.
// Blocking.
Status extract_natives(const std::vector<fs::path>& jars, const fs::path& natives_dir);

// The client jar to put on the class path for the version: its own, or a copy
// of the jar of the version it runs (made again when the sizes differ), in the
// meta folder `meta`. Blocking.
Result<fs::path> ensure_version_jar(const fs::path& meta, std::string_view version_id);

// "javaVersion" "majorVersion" when a non-negative integer, else 8 (unmapped).
uint32_t required_java_major(const Json& version);

struct JavaChoice {
  fs::path program;
  std::optional<uint32_t> major;  // known for the managed runtime only
};

// The instance's javaPath when it names an existing program, or a folder with
// java (or bin/java) inside; a javaPath that is missing or holds no java falls
// back, with a warning, to the managed runtime of required_major mapped by
// java::normalize_major (fetched into files' data folder when missing,
// progress through the job).
rt::Task<Result<JavaChoice>> choose_java(const minecraft::GameFiles& files, std::string java_path, uint32_t required_major,
                                         const Job& job);

}  // namespace zarvo::launch
