/*
 * Turns a path the page asks for into an open descriptor or a translated error. open() resolves
 * the request, walks the list that places() builds from fixed roots, provider folders and picked
 * paths, opens the file beneath a matching folder, and then judges the descriptor before handing
 * it over. The three stored lists share one mutex, held only while they are copied or appended to,
 * so disk work and provider calls run unlocked. keep_picked_copy() stands apart: it copies a
 * picture into the data folder and touches none of the lists.
 */
#include "platform/local_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "platform/assets.hpp"
#include "platform/mime.hpp"
#include "settings/settings.hpp"

namespace zarvo::platform {

namespace fs = std::filesystem;

namespace {

// canonical() needs the whole path to exist, so a missing file or a dangling link gives nullopt.
std::optional<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  auto r = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

// Opens `relative` beneath the folder `dir` without following any link out of
// it, nor a link as the last step. Falls back to a plain no-follow open on
// kernels without openat2; the descriptor is judged afterwards either way.
int open_beneath(int dir, const fs::path& relative) {
  // Must start zeroed: openat2 rejects a non-zero mode when no file is being created.
  open_how how{};
  // O_NONBLOCK keeps the open from hanging on a pipe that has no writer; O_NOCTTY keeps a terminal
  // from becoming the process's controlling one.
  how.flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how));
  // Only ENOSYS leads here; other failures leave errno for open() to read. openat applies
  // O_NOFOLLOW to the last component alone, so the path_of_fd() comparison in open() matters most
  // on this route.
  if (fd < 0 && errno == ENOSYS) fd = openat(dir, relative.c_str(), static_cast<int>(how.flags));
  return fd;
}

// Where the descriptor really is, as the kernel names it.
std::optional<fs::path> path_of_fd(int fd) {
  std::error_code ec;
  auto p = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec) return std::nullopt;
  return p;
}

// What <img>, <video>, <audio> and CSS backgrounds of the page show.
constexpr std::string_view kMediaExtensions[] = {
    "png", "jpg", "jpeg", "webp", "gif", "ico", "avif",               // pictures
    "mp4", "m4v", "webm", "mkv", "mov",                               // videos
    "mp3", "ogg", "oga", "opus", "wav", "flac", "m4a",                // sounds
};

}  // namespace

// Refusing a leading dot also refuses ".." steps. "a/b.PNG" passes, ".cache/b.png" does not, and
// "a/" fails on its empty last component.
bool is_media_name(const fs::path& relative) {
  if (relative.empty()) return false;
  for (const auto& part : relative) {
    const std::string text = part.string();
    if (text.empty() || text.front() == '.') return false;
  }
  const std::string name = relative.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view known : kMediaExtensions)
    if (ext == known) return true;
  return false;
}

bool is_media_content(std::string_view head) {
  // Judged by the bytes alone (no name), so only the signatures count.
  const std::string_view type = mime_type_for("", head);
  // The broad class is enough: an avif or m4a file carries "ftyp" at offset 4, comes back as
  // video/mp4 and passes. SVG is known to mime_type_for() by name only, so it fails here.
  return type.starts_with("image/") || type.starts_with("video/") || type.starts_with("audio/");
}

// Without the self check, a self-move would close the descriptor and then keep its stale number.
OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

// A path equal to the root counts as under it. Comparing components rather than text keeps
// "/data/ab" from passing for the root "/data/a".
bool path_is_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// One slash is removed before decoding, so an encoded leading slash survives. "/home/a.png"
// becomes the relative "home/a.png", which open() refuses.
std::string local_path_from_uri_path(std::string_view uri_path) {
  if (!uri_path.empty() && uri_path.front() == '/') uri_path.remove_prefix(1);
  return percent_decode(uri_path);
}

bool LocalFileAccess::add_root(const fs::path& root) {
  // A folder that does not exist yet cannot be resolved, so its cleaned-up text is judged instead.
  const fs::path real = resolved(root).value_or(root.lexically_normal());
  if (!real.is_absolute() || real == real.root_path()) return false;
  if (const char* home = std::getenv("HOME"); home && *home) {
    const fs::path home_real = resolved(home).value_or(fs::path(home).lexically_normal());
    // The home is the first argument: with HOME=/home/u, both "/home/u" and "/home" are refused,
    // while "/home/u/data" is accepted.
    if (path_is_under(home_real, real)) return false;  // the home itself or a folder above it
  }
  std::lock_guard lock(mutex_);
  // Stored as given and resolved again in places(), so a folder created later starts to count
  // then.
  roots_.push_back(root);
  return true;
}

void LocalFileAccess::add_roots_provider(RootsProvider provider) {
  std::lock_guard lock(mutex_);
  providers_.push_back(std::move(provider));
}

// Nothing is checked here; the path is resolved at each use and skipped while it does not resolve.
void LocalFileAccess::allow_picked(const fs::path& path) {
  std::lock_guard lock(mutex_);
  picked_.push_back(path);
}

// Matches the picked path itself only; a file inside a picked folder gives false.
bool LocalFileAccess::picked_file(const fs::path& file) const {
  std::vector<fs::path> picked;
  {
    std::lock_guard lock(mutex_);
    picked = picked_;
  }
  for (const auto& p : picked) {
    std::error_code ec;
    // canonical() returns an empty path on error; testing ec afterwards keeps that from matching
    // an empty `file`.
    if (fs::canonical(p, ec) == file && !ec) return true;
  }
  return false;
}

std::vector<LocalFileAccess::Place> LocalFileAccess::places() const {
  std::vector<fs::path> roots, picked;
  std::vector<RootsProvider> providers;
  {
    std::lock_guard lock(mutex_);
    roots = roots_;
    providers = providers_;
    picked = picked_;
  }
  // Runs on the thread that called open(), with mutex_ released, so a provider may call back into
  // this object.
  for (const auto& provider : providers)
    for (auto& root : provider()) roots.push_back(std::move(root));
  std::vector<Place> out;
  for (const auto& root : roots)
    if (auto r = resolved(root)) out.push_back({*r, {}, true});
  // A picked file becomes its parent folder limited to one name: "/p/a.txt" gives root "/p" and
  // only "a.txt". Picked places come last and carry no media limit, so open() can still accept
  // there what a folder refused.
  for (const auto& p : picked) {
    auto r = resolved(p);
    if (!r) continue;
    std::error_code ec;
    if (fs::is_directory(*r, ec)) out.push_back({*r, {}});
    else out.push_back({r->parent_path(), r->filename().string()});
  }
  return out;
}

Result<OpenedLocalFile> LocalFileAccess::open(std::string_view requested) const {
  const std::string shown = utf8_lossy(requested);
  fs::path path(requested);
  // A NUL byte would cut the name short in the C calls below, so a different file could be opened
  // than the one named.
  if (requested.empty() || !path.is_absolute() || requested.find('\0') != std::string_view::npos)
    return Error(tr(fmt::format("Neplatná cesta k souboru: {}", shown), fmt::format("Invalid file path: {}", shown)));
  auto real = resolved(path);
  if (!real)
    return Error(tr(fmt::format("Soubor {} neexistuje", shown), fmt::format("File {} does not exist", shown)));
  const Error outside(tr(fmt::format("Soubor {} není ve složkách, které stránka smí číst", shown),
                         fmt::format("File {} is outside the folders the page may read", shown)));
  const Error not_media(tr(fmt::format("Soubor {} není obrázek, video ani zvuk, které by stránka ukazovala", shown),
                           fmt::format("File {} is not a picture, video or sound the page shows", shown)));

  bool refused = false;  // under a folder, but not a kind of file the page shows
  for (const auto& place : places()) {
    if (!path_is_under(*real, place.root) || *real == place.root) continue;
    const fs::path relative = real->lexically_relative(place.root);
    if (!place.only.empty() && relative != fs::path(place.only)) continue;
    // A file the user picked inside the folder may still be allowed below.
    if (place.media_only && !is_media_name(relative)) {
      refused = true;
      continue;
    }
    OwnedFd dir(::open(place.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) continue;
    OwnedFd fd(open_beneath(dir.get(), relative));
    if (fd.get() < 0) {
      // Saved at once, because building the messages may overwrite errno.
      const int e = errno;
      if (e == ELOOP || e == EXDEV) return outside;  // a link on the way, swapped in or pointing out
      return Error(tr(fmt::format("Soubor {} nelze otevřít: {}", shown, std::strerror(e)),
                      fmt::format("Cannot open file {}: {}", shown, std::strerror(e))));
    }
    struct stat st {};
    // Directories and pipes can be opened with these flags too; they are turned away here.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
      return Error(tr(fmt::format("{} není soubor", shown), fmt::format("{} is not a file", shown)));
    auto where = path_of_fd(fd.get());
    if (!where || !path_is_under(*where, place.root)) return outside;
    if (!place.only.empty() && *where != place.root / place.only) return outside;
    if (place.media_only) {
      char head[64];
      // pread leaves the file offset at 0, as OpenedLocalFile promises. The longest look
      // mime_type_for() takes is 12 bytes, so 64 suffice; an empty file gives n = 0 and is
      // refused.
      const ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
      if (!is_media_name(where->lexically_relative(place.root)) || n <= 0 ||
          !is_media_content(std::string_view(head, static_cast<size_t>(n)))) {
        refused = true;
        continue;
      }
    }
    // The descriptor was opened without waiting on a pipe; reading blocks normally.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return OpenedLocalFile{std::move(fd), *where, static_cast<std::uint64_t>(st.st_size)};
  }
  // The media message is given only when some folder held the file but refused its kind and no
  // later place allowed it.
  return refused ? not_media : outside;
}

LocalFileAccess& local_file_access() {
  static LocalFileAccess access;
  return access;
}

Result<fs::path> keep_picked_copy(const fs::path& picked, const fs::path& data_folder) {
  const std::string shown = path_to_utf8(picked);
  std::error_code ec;
  if (!fs::is_regular_file(picked, ec))
    return Error(tr(fmt::format("{} není soubor", shown), fmt::format("{} is not a file", shown)));
  auto bytes = read_file(picked);
  if (!bytes) return std::move(bytes).error().context(tr("Obrázek nelze načíst", "Cannot read the picture"));
  std::string stem = picked.stem().string();
  if (stem.empty() || !is_single_component(stem)) stem = "picture";
  // The suffix keeps a second picture of the same name from replacing the first: "sea.jpg" becomes
  // "sea-<suffix>.jpg".
  const fs::path target =
      data_folder / kBackgroundsFolder / (stem + "-" + unique_suffix() + picked.extension().string());
  if (auto st = write_file_atomic(target, *bytes, 0644); !st)
    return std::move(st).error().context(tr("Obrázek nelze uložit do složky dat", "Cannot store the picture in the data folder"));
  return target;
}

}  // namespace zarvo::platform
