#include "platform/local_files.hpp"

#include <mutex>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "platform/assets.hpp"
#include "settings/settings.hpp"

namespace zarvo::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  auto r = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

}  // namespace

bool path_is_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::string local_path_from_uri_path(std::string_view uri_path) {
  if (!uri_path.empty() && uri_path.front() == '/') uri_path.remove_prefix(1);
  return percent_decode(uri_path);
}

void LocalFileAccess::add_roots_provider(RootsProvider provider) {
  std::lock_guard lock(mutex_);
  roots_.push_back(std::move(provider));
}

void LocalFileAccess::add_files_provider(RootsProvider provider) {
  std::lock_guard lock(mutex_);
  files_.push_back(std::move(provider));
}

void LocalFileAccess::allow_picked(const fs::path& path) {
  std::lock_guard lock(mutex_);
  picked_.push_back(path);
}

Result<fs::path> LocalFileAccess::check(std::string_view requested) const {
  const std::string shown = utf8_lossy(requested);
  fs::path path(requested);
  if (requested.empty() || !path.is_absolute() || requested.find('\0') != std::string_view::npos)
    return Error(tr(fmt::format("Neplatná cesta k souboru: {}", shown), fmt::format("Invalid file path: {}", shown)));
  auto real = resolved(path);
  if (!real)
    return Error(tr(fmt::format("Soubor {} neexistuje", shown), fmt::format("File {} does not exist", shown)));

  std::vector<RootsProvider> roots, files;
  std::vector<fs::path> picked;
  {
    std::lock_guard lock(mutex_);
    roots = roots_;
    files = files_;
    picked = picked_;
  }
  for (const auto& provider : roots)
    for (const auto& root : provider())
      if (auto r = resolved(root); r && path_is_under(*real, *r)) return *real;
  for (const auto& provider : files)
    for (const auto& file : provider())
      if (auto r = resolved(file); r && *r == *real) return *real;
  for (const auto& p : picked) {
    auto r = resolved(p);
    if (!r) continue;
    std::error_code ec;
    if (*r == *real || (fs::is_directory(*r, ec) && path_is_under(*real, *r))) return *real;
  }
  return Error(tr(fmt::format("Soubor {} není ve složkách, které stránka smí číst", shown),
                  fmt::format("File {} is outside the folders the page may read", shown)));
}

LocalFileAccess& local_file_access() {
  static LocalFileAccess access;
  return access;
}

}  // namespace zarvo::platform
