#pragma once
// Which local files the page may load through the local-file scheme
// (asset://localhost/<percent-encoded path>): files under the data folder and
// the clip folder, paths the user picked in a dialog, and the background
// pictures stored in the settings. Links are resolved before the check, so a
// link inside an allowed folder cannot point the page outside it.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zarvo::platform {

class LocalFileAccess {
 public:
  using RootsProvider = std::function<std::vector<std::filesystem::path>()>;

  // Folders whose whole tree is allowed (data folder, clip folder); asked on
  // every check so a moved folder is followed. Thread-safe.
  void add_roots_provider(RootsProvider provider);
  // Single files allowed (the stored background pictures). Thread-safe.
  void add_files_provider(RootsProvider provider);
  // A path the user picked in a file dialog: a file, or a folder's tree.
  void allow_picked(const std::filesystem::path& path);

  // The resolved path when the page may read it; blocking (resolves links).
  Result<std::filesystem::path> check(std::string_view requested) const;

 private:
  mutable std::mutex mutex_;
  std::vector<RootsProvider> roots_;
  std::vector<RootsProvider> files_;
  std::vector<std::filesystem::path> picked_;
};

// The process's instance, set up by the shell.
LocalFileAccess& local_file_access();

// Under root (both already resolved), compared by whole components.
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& root);

// The path inside an asset:// address's path part ("/%2Fhome%2Fa.png" -> "/home/a.png").
std::string local_path_from_uri_path(std::string_view uri_path);

}  // namespace zarvo::platform
