/*
 * Reads a movie's duration, sound track count and video entry type out of its box tree. probe_mp4
 * and probe_mp4_bytes each wrap their source in a ReadAt callback for probe_boxes, which steps
 * over top-level headers until it meets "moov", loads that box and hands it to read_moov. From
 * there walk runs on the buffer in memory, one nested call per level. A bad top-level size gives
 * no result at all, while a bad child size only ends that walk and keeps what was found before it.
 */
#include "clips/boxes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/fs.hpp"
#include "core/unique_fd.hpp"

namespace zarvo::clips {
namespace fs = std::filesystem;

namespace {

// A longer movie box is read up to this many bytes; walk then drops the child that crosses the
// cut.
constexpr uint64_t kMoovCap = uint64_t{64} << 20;

// Box fields are big-endian: bytes 00 00 01 02 give 258. The caller must have checked that four
// bytes are there.
uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t be64(const unsigned char* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }

// The payload points into the walked buffer, so a Box must not outlive it. The type has no
// terminating NUL.
struct Box {
  char type[4];
  const unsigned char* payload;
  size_t payload_size;
};

// Walks the child boxes of one payload; stops at the first box that does not
// fit in what remains.
template <class F>
void walk(const unsigned char* data, size_t len, F&& visit) {
  size_t off = 0;
  // off never passes len, because each accepted size fits in what remains, so the subtraction
  // cannot wrap.
  while (len - off >= 8) {
    const unsigned char* p = data + off;
    const size_t remaining = len - off;
    uint64_t size = be32(p);
    size_t header = 8;
    // Size 1 means the real size follows as 64 bits, which makes the header 16 bytes; size 0 means
    // the box runs to the end.
    if (size == 1) {
      if (remaining < 16) return;
      size = be64(p + 8);
      header = 16;
    } else if (size == 0) {
      size = remaining;
    }
    // A size below the header would wrap payload_size, and a zero one would keep the loop in
    // place.
    if (size < header || size > remaining) return;
    Box box;
    std::memcpy(box.type, p + 4, 4);
    box.payload = p + header;
    box.payload_size = static_cast<size_t>(size) - header;
    visit(box);
    off += static_cast<size_t>(size);
  }
}

bool is(const Box& b, const char* type) { return std::memcmp(b.type, type, 4) == 0; }

Probe read_moov(const unsigned char* data, size_t len) {
  Probe probe;
  walk(data, len, [&](const Box& box) {
    if (is(box, "mvhd") && box.payload_size >= 32) {
      const unsigned char* p = box.payload;
      uint32_t scale;
      uint64_t duration;
      // Version 1 stores the two dates before the scale in 8 bytes each instead of 4, which moves
      // the scale from 12 to 20 and widens the duration.
      if (p[0] == 1) {
        scale = be32(p + 20);
        duration = be64(p + 24);
      } else {
        scale = be32(p + 12);
        duration = be32(p + 16);
      }
      // A duration of 90000 at scale 600 is 150 seconds; scale 0 leaves the duration at 0.
      if (scale != 0) probe.duration = static_cast<double>(duration) / static_cast<double>(scale);
    } else if (is(box, "trak")) {
      // Gathered over the whole track and judged after the walk, since "hdlr" and "minf" may come
      // in either order.
      bool sound = false;
      bool video = false;
      std::string entry;
      walk(box.payload, box.payload_size, [&](const Box& mdia) {
        if (!is(mdia, "mdia")) return;
        walk(mdia.payload, mdia.payload_size, [&](const Box& child) {
          if (is(child, "hdlr") && child.payload_size >= 12) {
            if (std::memcmp(child.payload + 8, "soun", 4) == 0) sound = true;
            if (std::memcmp(child.payload + 8, "vide", 4) == 0) video = true;
          } else if (is(child, "minf")) {
            walk(child.payload, child.payload_size, [&](const Box& stbl) {
              if (!is(stbl, "stbl")) return;
              walk(stbl.payload, stbl.payload_size, [&](const Box& stsd) {
                // Version and flags, the entry count, then the first entry's
                // size and type.
                if (is(stsd, "stsd") && stsd.payload_size >= 16 && be32(stsd.payload + 4) > 0)
                  entry.assign(reinterpret_cast<const char*>(stsd.payload + 12), 4);
              });
            });
          }
        });
      });
      if (sound) ++probe.sound_tracks;
      if (video && probe.video_entry.empty()) probe.video_entry = entry;
    }
  });
  return probe;
}

}  // namespace

std::optional<Probe> probe_boxes(uint64_t length, const ReadAt& read) {
  uint64_t offset = 0;
  // The sum is checked before it is used: a hostile size never wraps around.
  while (length >= 8 && offset <= length - 8) {
    unsigned char head[16];
    if (!read(offset, reinterpret_cast<char*>(head), 8)) return std::nullopt;
    uint64_t size = be32(head);
    uint64_t header = 8;
    if (size == 1) {
      if (length - offset < 16 || !read(offset + 8, reinterpret_cast<char*>(head + 8), 8)) return std::nullopt;
      size = be64(head + 8);
      header = 16;
    } else if (size == 0) {
      size = length - offset;
    }
    if (size < header) return std::nullopt;
    if (std::memcmp(head + 4, "moov", 4) == 0) {
      // A movie box cut short by the end of the file reads as nothing.
      if (size - header > length - offset - header) return std::nullopt;
      const uint64_t want = std::min(size - header, kMoovCap);
      std::string payload(static_cast<size_t>(want), '\0');
      if (want > 0 && !read(offset + header, payload.data(), payload.size())) return std::nullopt;
      return read_moov(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    }
    // Checked before the addition, so offset stays within length; a box that ends exactly there
    // ends the loop.
    if (size > length - offset) return std::nullopt;
    offset += size;
  }
  return std::nullopt;
}

std::optional<Probe> probe_mp4(const fs::path& file) {
  // c_str() ends at the first NUL, so such a path would open another file.
  if (has_nul(file)) return std::nullopt;
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  struct ::stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  return probe_boxes(static_cast<uint64_t>(st.st_size), [&](uint64_t off, char* buf, size_t len) {
    size_t done = 0;
    while (done < len) {
      const ssize_t n = ::pread(fd.get(), buf + done, len - done, static_cast<off_t>(off + done));
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes means the file ended before the size fstat gave.
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  });
}

std::optional<Probe> probe_mp4_bytes(std::string_view bytes) {
  return probe_boxes(bytes.size(), [&](uint64_t off, char* buf, size_t len) {
    // The offset is compared first so that the subtraction cannot wrap.
    if (off > bytes.size() || len > bytes.size() - off) return false;
    std::memcpy(buf, bytes.data() + off, len);
    return true;
  });
}

}  // namespace zarvo::clips
