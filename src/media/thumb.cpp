/*
 * Turns the art address a player gives into a URL that can be shown, and remembers the last
 * answer. Web and data URLs pass straight through, while a local file is read, checked by its
 * first bytes and inlined as base64. Each failure on that way ends as none, without a reason.
 * ThumbCache calls the resolver only when the track differs from the kept one.
 */
#include "media/thumb.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace zarvo::media {

namespace {
bool looks_like_picture(std::string_view b) {
  auto starts = [&](std::string_view sig) { return b.substr(0, sig.size()) == sig; };
  // RIFF also opens other formats such as WAV, so the name at byte 8 decides. The size test comes
  // first because substr throws when its start is past the end.
  return starts(std::string_view("\x89PNG\r\n\x1a\n", 8)) || starts("\xFF\xD8\xFF") || starts("GIF87a") ||
         starts("GIF89a") || (starts("RIFF") && b.size() >= 12 && b.substr(8, 4) == "WEBP");
}

// The file's bytes when it is a regular file within the limit; none otherwise.
std::optional<std::string> read_art_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.ok()) return std::nullopt;
  // Asks the open descriptor, not the path, so the file examined is the one read.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxArtBytes))
    return std::nullopt;
  // The size may change while the player rewrites the file: read one byte
  // past the limit to notice a file that grew beyond it.
  std::string bytes;
  bytes.resize(kMaxArtBytes + 1);
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxArtBytes) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}
}  // namespace


std::optional<std::string> resolve_art_url(std::string_view url) {
  auto starts = [&](std::string_view p) { return url.substr(0, p.size()) == p; };
  if (starts("http://") || starts("https://") || starts("data:")) return std::string(url);
  if (!starts("file://")) return std::nullopt;
  std::string path = utf8_lossy(percent_decode(url.substr(7)));
  // A %00 decodes to NUL, where c_str() would end: the file opened would not be the path whose
  // ending is tested below.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  auto bytes = read_art_file(path);
  if (!bytes || !looks_like_picture(*bytes)) return std::nullopt;
  std::string_view type = ends_with(path, ".png") ? "image/png" : "image/jpeg";
  return fmt::format("data:{};base64,{}", type, base64_encode(*bytes));
}

std::optional<std::string> ThumbCache::thumb(const Key& key, std::string_view art_url) {
  {
    std::lock_guard lock(mutex_);
    // A kept none is a hit too.
    if (key_ && *key_ == key) return thumb_;
  }
  std::optional<std::string> resolved = resolve_art_url(art_url);
  std::lock_guard lock(mutex_);
  key_ = key;
  thumb_ = resolved;
  return resolved;
}

}  // namespace zarvo::media
