/*
 * Works out the per-user folders from the environment, with the password database as the fallback
 * for the home folder. The product folders build on the user folders, and those on home_dir. When
 * none is known the product path is relative, so it then depends on the working directory.
 */
#include "core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace zarvo {

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  // A user without an entry yields 0 with out null, so both are tested. pw_dir points into buf,
  // hence the copy into a path before returning.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir &&
      *out->pw_dir)
    return std::filesystem::path(out->pw_dir);
  return std::nullopt;
}

namespace {
std::optional<std::filesystem::path> xdg_dir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  // A relative or empty value is treated as unset.
  if (v && v[0] == '/') return std::filesystem::path(v);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}
}  // namespace

std::optional<std::filesystem::path> user_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> user_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path product_config_dir() {
  auto dir = user_config_dir();
  return (dir ? *dir : std::filesystem::path(".")) / kProductFolder;
}

std::filesystem::path default_data_dir() {
  auto dir = user_data_dir();
  return (dir ? *dir : std::filesystem::path(".")) / kProductFolder;
}

}  // namespace zarvo
