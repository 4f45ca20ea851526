/*
 * Moves a file into a per-instance folder by renaming it, under the first free name there, and
 * hashes files by content. The target folder is created on demand, and a failure comes back as an
 * error naming the folder or file concerned.
 */
#include "instances/set_aside.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/fs.hpp"
#include "logger/log.hpp"
#include "settings/os_error.hpp"

namespace zarvo::instances {

namespace {
constexpr std::string_view kSetAsideTarget = "zarvo_client_lib::instances";
}

std::filesystem::path set_aside_dir(const std::filesystem::path& instance_dir) {
  return instance_dir / kSetAsideFolder;
}

Result<std::filesystem::path> set_aside_file(const std::filesystem::path& instance_dir,
                                             const std::filesystem::path& file) {
  const std::filesystem::path dir = set_aside_dir(instance_dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return os_error(FileAction::create_folder, dir, ec.value());
  const std::string name = file.filename().string();
  // "a.jar.disabled" keeps its whole tail after the number: "a (2).jar.disabled".
  const auto dot = name.find('.', 1);
  // The dot search starts at index 1, so a leading dot stays in the stem: a second ".index"
  // becomes ".index (2)".
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string tail = dot == std::string::npos ? std::string() : name.substr(dot);
  for (int n = 1; n <= 1000; ++n) {
    const std::filesystem::path target = dir / (n == 1 ? name : fmt::format("{} ({}){}", stem, n, tail));
    // The rename itself finds out whether the name is free, leaving no gap between a check and the
    // move.
    const int err = rename_noreplace(file, target);
    if (err == 0) {
      log_warn(kSetAsideTarget, "set aside {} as {}: changed or added since it was placed", path_to_utf8(file),
               path_to_utf8(target));
      return target;
    }
    // Only a taken name leads to the next number; another error ends the search at once.
    if (err != EEXIST && err != ENOTEMPTY) return os_error(FileAction::rename, file, err);
  }
  return os_error(FileAction::rename, file, EEXIST);
}

// Empty when the file is missing, not a regular file (lstat does not follow symlinks) or cannot be
// hashed, so two empty results do not mean equal content.
std::string file_sha1(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto hex = digest::file_hex(digest::Algo::sha1, file);
  return hex ? *hex : std::string();
}

}  // namespace zarvo::instances
