#pragma once
// The box reader of MP4 and QuickTime files: the movie's duration and its
// number of sound tracks, without running anything. Hostile sizes are
// checked before they are added, and at most 64 MiB of the movie box is read.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::clips {

struct Probe {
  double duration = 0;        // seconds
  uint32_t sound_tracks = 0;
  // The sample entry of the first video track ("avc1", "hvc1", "hev1"...);
  // empty when there is none. A stream copy keeps it, so it tells what a
  // copy trim writes.
  std::string video_entry;
  bool operator==(const Probe&) const = default;
};

// The box reader over any random-access source: `read(offset, buf, len)`
// fills exactly len bytes or fails. Reads only top-level box headers and at
// most 64 MiB of the movie box; none without a movie box.
using ReadAt = std::function<bool(uint64_t offset, char* buf, size_t len)>;
std::optional<Probe> probe_boxes(uint64_t length, const ReadAt& read);
std::optional<Probe> probe_mp4(const std::filesystem::path& file);
std::optional<Probe> probe_mp4_bytes(std::string_view bytes);

}  // namespace zarvo::clips
