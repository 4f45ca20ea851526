#pragma once
// Which local files the page may load through the local-file scheme
// (asset://localhost/<percent-encoded path>). Only places the back end chose
// are allowed: the data folder as it was resolved when the shell started,
// folders other modules register (the clip folder), and paths the user picked
// in a native file dialog. Nothing the page writes (settings included) widens
// the list: background pictures are copied into the data folder when picked.
//
// A file is opened relative to its allowed folder without following links out
// of it, and judged on the open descriptor (a regular file, under the folder),
// so a link swapped in between a check and the open cannot lead elsewhere.
//
// From the folders (the data folder, registered folders) the page gets only
// what it shows: pictures, videos and sounds, by their name's extension and by
// what their first bytes are, and nothing inside or named like a hidden
// (dot) folder or file. The data folder is a setting the page writes, so a
// folder such as ~/.ssh may be one; its keys are still never served. A file
// the user picked is served whatever it is.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zarvo::platform {

// An open descriptor, closed with its owner.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

struct OpenedLocalFile {
  OwnedFd fd;                  // read-only, at offset 0
  std::filesystem::path path;  // the resolved path
  std::uint64_t size = 0;
};

class LocalFileAccess {
 public:
  using RootsProvider = std::function<std::vector<std::filesystem::path>()>;

  // A folder whose whole tree is allowed, fixed for the process. A folder
  // that holds the whole file system or the whole home (a data folder set to
  // "/" or "~") is refused: false. Thread-safe.
  bool add_root(const std::filesystem::path& root);
  // Folders asked for on every request (a module whose folder may move). Only
  // for values the back end decides, never for ones the page can write.
  void add_roots_provider(RootsProvider provider);
  // A path the user picked in a file dialog: a file, or a folder's tree.
  void allow_picked(const std::filesystem::path& path);
  // Whether `file` (resolved) is a file the user picked itself; blocking.
  bool picked_file(const std::filesystem::path& file) const;

  // Opens the file when the page may read it; blocking (disk work).
  Result<OpenedLocalFile> open(std::string_view requested) const;

 private:
  struct Place {
    std::filesystem::path root;  // resolved folder
    std::string only;            // when set: the one name allowed in it
    bool media_only = false;     // only pictures, videos and sounds, nothing hidden
  };
  std::vector<Place> places() const;

  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> roots_;
  std::vector<RootsProvider> providers_;
  std::vector<std::filesystem::path> picked_;
};

// The process's instance, set up by the shell.
LocalFileAccess& local_file_access();

// A name the page may be served from a folder: an extension of a picture,
// video or sound, and no component (beneath the folder) that starts with ".".
bool is_media_name(const std::filesystem::path& relative);
// The first bytes of a picture, video or sound (as the page's elements play them).
bool is_media_content(std::string_view head);

// Under root (both already resolved), compared by whole components.
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& root);

// The path inside an asset:// address's path part ("/%2Fhome%2Fa.png" -> "/home/a.png").
std::string local_path_from_uri_path(std::string_view uri_path);

// Where picked background pictures are kept, inside the data folder.
inline constexpr const char* kBackgroundsFolder = "backgrounds";

// Copies a picture the user picked into <data>/backgrounds under a fresh
// name (written atomically) and returns the copy's path, which the page then
// stores and shows. Only regular files are copied. Blocking.
Result<std::filesystem::path> keep_picked_copy(const std::filesystem::path& picked,
                                               const std::filesystem::path& data_folder);

}  // namespace zarvo::platform
