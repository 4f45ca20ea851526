#pragma once
// The art of the current track as a URL the page can show, read once per
// track.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::media {

// Local art larger than this is not shown (a cover is a few hundred KiB).
inline constexpr size_t kMaxArtBytes = 8u << 20;

// The thumb an art URL gives: http(s) and data: URLs as they are; a file://
// URL as a data: URL of the file's bytes when it is a regular file of at most
// kMaxArtBytes that starts like a PNG, JPEG, GIF or WebP picture; otherwise
// none. The file is opened without blocking, so a FIFO or a device named by a
// player never stalls the read.
std::optional<std::string> resolve_art_url(std::string_view url);

// The one kept thumb: the track it belongs to (bus name, title, artist) and
// the thumb, which may be none. The art is resolved outside the lock; only
// the comparison and the store take it.
class ThumbCache {
 public:
  struct Key {
    std::string id, title, artist;
    bool operator==(const Key&) const = default;
  };

  std::optional<std::string> thumb(const Key& key, std::string_view art_url);

 private:
  std::mutex mutex_;
  std::optional<Key> key_;
  std::optional<std::string> thumb_;
};

}  // namespace zarvo::media
