#pragma once
// The outside programs of the clip recorder: finding ffmpeg and
// gpu-screen-recorder, running ffmpeg for one result, and what the thumbnail
// job passes to it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/task.hpp"

namespace zarvo::clips {

// Where programs are looked for; the real ones come from the process, tests
// pass their own.
struct SearchPlaces {
  std::optional<std::string> path_env;          // $PATH; none: unset
  std::optional<std::filesystem::path> exe_dir;  // the folder of our own program

  static SearchPlaces from_environment();
};

// Only an absolute path to a regular executable file counts. A configured
// path (trimmed) that fails this gives none, never the automatic search.
std::optional<std::filesystem::path> find_ffmpeg(std::string_view configured, const SearchPlaces& places);
std::optional<std::filesystem::path> find_gpu_screen_recorder(const SearchPlaces& places);
// The first executable regular file `name` in the PATH entries, made absolute.
std::optional<std::filesystem::path> find_in_path(std::string_view name, const std::optional<std::string>& path_env);
bool is_executable_file(const std::filesystem::path& p);

std::string ffmpeg_not_found_error();

// The last three non-blank lines of ffmpeg's error output, joined by "\n".
std::string ffmpeg_error_tail(std::string_view stderr_bytes);

// Runs program with "-hide_banner -nostdin -loglevel error -y" and args; a
// non-zero exit fails with the error tail.
rt::Task<Status> run_ffmpeg(std::filesystem::path program, std::vector<std::string> args);

// Moves a file to the desktop's trash (gio), or deletes it when that fails.
// Blocks while gio runs.
Status trash_file(const std::filesystem::path& path);

// "57.02" for 60.016 s: three seconds before the end of a longer clip, the
// middle of a shorter one.
std::string thumbnail_seek(double duration);
std::vector<std::string> thumbnail_args(double duration, const std::filesystem::path& clip,
                                        const std::filesystem::path& thumb);

}  // namespace zarvo::clips
