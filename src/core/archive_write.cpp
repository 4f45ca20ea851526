// Zip writing for backups and snapshots. A streaming writer of our own rather
// than libzip's: libzip reads its sources only when the archive is closed, so
// a file the game renames or deletes in the meantime failed the whole archive
// without naming it, and it finishes through a temporary of its own that a
// killed run leaves behind. Here each file is read when its entry is written,
// into the one file the caller named.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/archive.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"

namespace zarvo::archive {

namespace {

// These two are both the largest values of the 32-bit and 16-bit header fields and the markers
// that say "look in the ZIP64 data instead". A real value equal to one would be misread, so the
// tests against them use >= and not >.
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFFu;
// Files from this size on get 64-bit sizes in their local header: their size
// is known before they are read, and deflate may grow incompressible data a
// little, so the switch comes well before the 32-bit limit.
constexpr uint64_t kZip64FileSize = 0xF0000000u;
// DOS dates pack years since 1980, month and day into 7, 4 and 5 bits: here 0, 1 and 1, which
// gives 33.
constexpr uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr uint16_t kUtf8Flag = 0x0800;
// 262,144 bytes: the size of each read, of the deflate output buffer and the fill at which
// StreamWriter flushes.
constexpr size_t kChunk = 1 << 18;

Error plain_failure(ZipStep step, const fs::path& file, int err) {
  return Error::from_errno(err).context((step == ZipStep::read_source ? "read " : "write ") + path_to_utf8(file));
}

// The error of a failure of the system on file, as the caller wants it said.
Error failure(const ZipWriteOptions& options, ZipStep step, const fs::path& file, int err) {
  Error e = options.failure ? options.failure(step, file, err) : plain_failure(step, file, err);
  if (!e.sys) e.sys = std::error_code(err, std::generic_category());
  return e;
}

// The put functions append the low byte first whatever the host's byte order, as zip requires:
// 0x04034b50 becomes 50 4b 03 04, "PK" and two bytes.
void put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put64(std::string& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// What add_file learns about one entry, kept until finish() because the central directory repeats
// it after all the data. The offset is that of the local header, not of the data behind it.
struct CentralEntry {
  std::string name;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t csize = 0, usize = 0, offset = 0;
  unsigned mode = 0644;
  bool zip64_sizes = false;  // the local header carried 64-bit sizes
};

// Appends to the archive through a buffer and can go back to fill in a header. After a failed
// write the buffer still holds bytes that may have reached the file, so a writer that failed must
// not be used again. It keeps references to the path and options, which must outlive it.
class StreamWriter {
 public:
  StreamWriter(int fd, const fs::path& path, const ZipWriteOptions& options)
      : fd_(fd), path_(path), options_(options) {}

  // Position in the finished file, counting bytes still buffered, so it can be recorded as an
  // entry's offset before anything is flushed.
  uint64_t offset() const { return flushed_ + buf_.size(); }

  Status write(const char* p, size_t n) {
    buf_.append(p, n);
    if (buf_.size() >= kChunk) return flush();
    return {};
  }
  Status write(const std::string& s) { return write(s.data(), s.size()); }

  Status flush() {
    size_t off = 0;
    while (off < buf_.size()) {
      ssize_t w = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return failure(options_, ZipStep::write_archive, path_, errno);
      }
      // A write may take only part of the buffer; the loop goes on from there.
      off += static_cast<size_t>(w);
    }
    flushed_ += buf_.size();
    buf_.clear();
    return {};
  }

  // Rewrites bytes already written (a local header's sizes).
  Status patch(uint64_t at, const std::string& bytes) {
    // The bytes to rewrite may still be in the buffer, so they must reach the file first. pwrite
    // leaves the descriptor's own position alone, so the next flush still appends at the end.
    ZV_TRY_STATUS(flush());
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t w = ::pwrite(fd_, bytes.data() + off, bytes.size() - off, static_cast<off_t>(at + off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return failure(options_, ZipStep::write_archive, path_, errno);
      }
      off += static_cast<size_t>(w);
    }
    return {};
  }

 private:
  int fd_;
  const fs::path& path_;
  const ZipWriteOptions& options_;
  std::string buf_;
  uint64_t flushed_ = 0;
};

// Builds the archive in one pass: add_source for each source, then finish() once. Each file goes
// out as local header, data, then a patch of that header, and leaves a CentralEntry in central_.
// The read and deflate buffers are shared by all entries, so one file is handled at a time. Any
// error leaves the output incomplete, and write_zip then discards it.
class ZipStream {
 public:
  ZipStream(int fd, const fs::path& path, const ZipWriteOptions& options, std::stop_token stop)
      : out_(fd, path, options), options_(options), stop_(std::move(stop)) {
    in_.resize(kChunk);
    deflated_.resize(kChunk);
  }

  ZipWriteReport report;

  // One source: the source itself is looked at through a link, what lies
  // below it is not.
  Status add_source(const ZipSource& source) {
    struct stat st {};
    if (::stat(source.path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {};  // an absent source adds nothing
      return failure(options_, ZipStep::read_source, source.path, errno);
    }
    if (S_ISDIR(st.st_mode)) return add_dir(source.path, source.name, 0);
    if (!S_ISREG(st.st_mode)) return {};
    return add_file(source.path, source.name, true);
  }

  // Writes the central directory and the end records, so no entry may be added afterwards. With no
  // entries the result is just the 22-byte end record.
  Status finish() {
    const uint64_t cd_start = out_.offset();
    for (const auto& e : central_) ZV_TRY_STATUS(out_.write(central_record(e)));
    const uint64_t cd_end = out_.offset();
    const uint64_t count = central_.size(), cd_size = cd_end - cd_start;
    std::string tail;
    // 65,535 entries already need ZIP64, as that count is the marker itself. Once one value is too
    // large, all of the end record's count, size and offset fields get markers and readers take
    // the real ones from the ZIP64 record.
    const bool zip64 = count >= kMax16 || cd_start >= kMax32 || cd_size >= kMax32;
    if (zip64) {
      put32(tail, 0x06064b50);
      // The bytes of this record that follow this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
      put64(tail, 44);
      put16(tail, (3 << 8) | 45);
      put16(tail, 45);
      put32(tail, 0);
      put32(tail, 0);
      put64(tail, count);
      put64(tail, count);
      put64(tail, cd_size);
      put64(tail, cd_start);
      put32(tail, 0x07064b50);
      put32(tail, 0);
      // The locator points at the ZIP64 record, which is the first thing in tail and so starts
      // where the central directory ended.
      put64(tail, cd_end);
      put32(tail, 1);
    }
    put32(tail, 0x06054b50);
    put16(tail, 0);
    put16(tail, 0);
    put16(tail, zip64 ? kMax16 : static_cast<uint16_t>(count));
    put16(tail, zip64 ? kMax16 : static_cast<uint16_t>(count));
    put32(tail, zip64 ? kMax32 : static_cast<uint32_t>(cd_size));
    put32(tail, zip64 ? kMax32 : static_cast<uint32_t>(cd_start));
    put16(tail, 0);
    ZV_TRY_STATUS(out_.write(tail));
    return out_.flush();
  }

 private:
  Status check_stop() const {
    if (stop_.stop_requested()) return Error::stopped();
    return {};
  }

  Status add_dir(const fs::path& dir, const std::string& name, int depth) {
    // Bounds the recursion. The source folder has depth 0, so a folder 256 levels below it is
    // still accepted and one more level fails the write.
    if (depth > 256) return Error(fmt::format("{}: folders nested too deep", path_to_utf8(dir)));
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      if (errno == ENOENT || errno == ENOTDIR) {
        report.vanished.push_back(dir);
        return {};
      }
      return failure(options_, ZipStep::read_source, dir, errno);
    }
    // The names are collected and the folder closed before any child is visited, so a deep tree
    // does not hold one open descriptor per level.
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* ent = ::readdir(d)) {
      if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
      names.emplace_back(ent->d_name);
    }
    ::closedir(d);
    for (const auto& child : names) {
      ZV_TRY_STATUS(check_stop());
      // The path keeps the name's raw bytes so the file can be opened; only the entry name goes
      // through utf8_lossy.
      const fs::path p = dir / child;
      const std::string entry = name + "/" + utf8_lossy(child);
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) {
          report.vanished.push_back(p);
          continue;
        }
        return failure(options_, ZipStep::read_source, p, errno);
      }
      if (S_ISDIR(st.st_mode)) ZV_TRY_STATUS(add_dir(p, entry, depth + 1));
      else if (S_ISREG(st.st_mode)) ZV_TRY_STATUS(add_file(p, entry, false));
    }
    return {};
  }

  Status add_file(const fs::path& path, const std::string& name, bool follow) {
    const std::string file_name = path.filename().string();
    // Only files are tested against skip; a folder's name never is.
    if (options_.skip && options_.skip(file_name)) return {};
    // The path may have changed since it was examined. O_NONBLOCK keeps the open from hanging on a
    // fifo put in its place, and the fstat below, on the descriptor itself, turns away what is not
    // a regular file. O_NOFOLLOW makes a link fail with ELOOP, except for the source itself.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW)));
    if (!fd.ok()) {
      // Gone, or turned into a link, since the folder was listed: the game
      // saved meanwhile. Nothing of it is stored.
      if (errno == ENOENT || errno == ELOOP) {
        report.vanished.push_back(path);
        return {};
      }
      return failure(options_, ZipStep::read_source, path, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failure(options_, ZipStep::read_source, path, errno);
    if (!S_ISREG(st.st_mode)) return {};
    const bool stored = options_.stored && options_.stored(file_name);
    CentralEntry e;
    e.name = name;
    e.method = stored ? 0 : 8;
    e.mode = st.st_mode & 0777;
    e.offset = out_.offset();
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Decided before the data is read, because the local header must reserve its extra field now;
    // it cannot be inserted later.
    e.zip64_sizes = size >= kZip64FileSize;
    ZV_TRY_STATUS(out_.write(local_header(e)));

    z_stream z{};
    bool deflating = false;
    if (!stored) {
      // Negative window bits give raw deflate data without zlib's header and checksum, which is
      // what a zip entry holds.
      if (deflateInit2(&z, options_.level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return Error("out of memory");
      deflating = true;
    }
    // Ends the deflate state on every way out of the function, including the early returns hidden
    // in ZV_TRY_STATUS.
    struct End {
      z_stream* z;
      bool* on;
      ~End() {
        if (*on) deflateEnd(z);
      }
    } end{&z, &deflating};

    uLong crc = crc32(0, nullptr, 0);
    uint64_t left = size;  // bytes the file had when it was opened; more is not read
    for (;;) {
      ZV_TRY_STATUS(check_stop());
      // Capped by what is left of the opening size, so a file that keeps growing still ends. With
      // 600,000 bytes and full reads, the rounds take 262,144, 262,144 and 75,712, then want is 0.
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, in_.size()));
      ssize_t n = 0;
      if (want > 0) {
        n = ::read(fd.get(), in_.data(), want);
        if (n < 0) {
          if (errno == EINTR) continue;
          return failure(options_, ZipStep::read_source, path, errno);
        }
      }
      // True when all the bytes were read or when the file became shorter meanwhile. The second
      // case is no error: crc and sizes count what was actually read.
      const bool last = n == 0;
      crc = crc32(crc, reinterpret_cast<const Bytef*>(in_.data()), static_cast<uInt>(n));
      e.usize += static_cast<uint64_t>(n);
      left -= static_cast<uint64_t>(n);
      if (!deflating) {
        ZV_TRY_STATUS(out_.write(in_.data(), static_cast<size_t>(n)));
        e.csize += static_cast<uint64_t>(n);
      } else {
        z.next_in = reinterpret_cast<Bytef*>(in_.data());
        z.avail_in = static_cast<uInt>(n);
        int rc = Z_OK;
        // A full output buffer means deflate may hold more, so it is called again. In the last
        // round it goes on until Z_STREAM_END, otherwise the stream would lack its end.
        do {
          z.next_out = reinterpret_cast<Bytef*>(deflated_.data());
          z.avail_out = static_cast<uInt>(deflated_.size());
          rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
          if (rc == Z_STREAM_ERROR) return Error(fmt::format("compress {}", path_to_utf8(path)));
          const size_t produced = deflated_.size() - z.avail_out;
          ZV_TRY_STATUS(out_.write(deflated_.data(), produced));
          e.csize += produced;
        } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
      }
      if (last) break;
    }
    e.crc = static_cast<uint32_t>(crc);
    // Only the compressed size can get here: usize stays below kZip64FileSize when zip64_sizes is
    // false, and deflate would have to add some 268 million bytes.
    if (!e.zip64_sizes && (e.csize >= kMax32 || e.usize >= kMax32))
      return Error(fmt::format("{} grew past what its entry can hold", path_to_utf8(path)));
    std::string sizes;
    put32(sizes, e.crc);
    put32(sizes, e.zip64_sizes ? kMax32 : static_cast<uint32_t>(e.csize));
    put32(sizes, e.zip64_sizes ? kMax32 : static_cast<uint32_t>(e.usize));
    // The crc sits behind signature (4), version, flags, method, time and date (2 each): 4 + 5 * 2
    // = 14. Both sizes follow it directly, compressed first.
    ZV_TRY_STATUS(out_.patch(e.offset + 14, sizes));
    if (e.zip64_sizes) {
      std::string wide;
      put64(wide, e.usize);
      put64(wide, e.csize);
      // Behind the name: the extra field's id and length come first.
      ZV_TRY_STATUS(out_.patch(e.offset + 30 + e.name.size() + 4, wide));
    }
    // Recorded only once the entry is complete, so the central directory and the report count the
    // same entries.
    central_.push_back(std::move(e));
    ++report.entries;
    return {};
  }

  static std::string local_header(const CentralEntry& e) {
    std::string b;
    put32(b, 0x04034b50);
    put16(b, e.zip64_sizes ? 45 : 20);
    put16(b, kUtf8Flag);
    put16(b, e.method);
    put16(b, 0);
    put16(b, kDosDate);
    put32(b, 0);  // crc and sizes follow once the data is written
    put32(b, e.zip64_sizes ? kMax32 : 0);
    put32(b, e.zip64_sizes ? kMax32 : 0);
    put16(b, static_cast<uint16_t>(e.name.size()));
    // 20 bytes of extra field: id and length (2 + 2) and two 8-byte sizes, zero until add_file
    // patches them.
    put16(b, e.zip64_sizes ? 20 : 0);
    b += e.name;
    if (e.zip64_sizes) {
      put16(b, 0x0001);
      put16(b, 16);
      put64(b, 0);
      put64(b, 0);
    }
    return b;
  }

  static std::string central_record(const CentralEntry& e) {
    const bool wide_sizes = e.zip64_sizes;
    const bool wide_offset = e.offset >= kMax32;
    std::string extra;
    // The extra field holds just the values whose 32-bit fields carry the marker, in the fixed
    // order usize, csize, offset. A small file that starts beyond 4 GiB thus has a body of 8
    // bytes, the offset alone.
    if (wide_sizes || wide_offset) {
      std::string body;
      if (wide_sizes) {
        put64(body, e.usize);
        put64(body, e.csize);
      }
      if (wide_offset) put64(body, e.offset);
      put16(extra, 0x0001);
      put16(extra, static_cast<uint16_t>(body.size()));
      extra += body;
    }
    std::string b;
    put32(b, 0x02014b50);
    put16(b, (3 << 8) | 45);  // made on Unix: the external attributes hold a mode
    put16(b, (wide_sizes || wide_offset) ? 45 : 20);
    put16(b, kUtf8Flag);
    put16(b, e.method);
    put16(b, 0);
    put16(b, kDosDate);
    put32(b, e.crc);
    put32(b, wide_sizes ? kMax32 : static_cast<uint32_t>(e.csize));
    put32(b, wide_sizes ? kMax32 : static_cast<uint32_t>(e.usize));
    put16(b, static_cast<uint16_t>(e.name.size()));
    put16(b, static_cast<uint16_t>(extra.size()));
    put16(b, 0);
    put16(b, 0);
    put16(b, 0);
    // The Unix mode takes the upper 16 bits: a regular file with 0644 is 0x81A4, stored as
    // 0x81A40000.
    put32(b, static_cast<uint32_t>((S_IFREG | (e.mode & 0777)) << 16));
    put32(b, wide_offset ? kMax32 : static_cast<uint32_t>(e.offset));
    b += e.name;
    b += extra;
    return b;
  }

  StreamWriter out_;
  const ZipWriteOptions& options_;
  std::stop_token stop_;
  std::vector<CentralEntry> central_;
  std::string in_, deflated_;
};

}  // namespace

Result<ZipWriteReport> write_zip(const fs::path& path, const std::vector<ZipSource>& sources,
                                 const ZipWriteOptions& options, std::stop_token stop) {
  if (has_nul(path)) return Error("path holds a NUL byte");
  // O_EXCL makes sure the file is one this call created, which is why the failure path may unlink
  // it.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode));
  if (!fd.ok()) return failure(options, ZipStep::write_archive, path, errno);
  // Closes and removes the partial archive. Callers build the Error from errno before this runs,
  // so the close and unlink cannot change it.
  auto fail = [&](Error e) -> Result<ZipWriteReport> {
    fd.reset();
    ::unlink(path.c_str());
    return e;
  };
  // The umask may have narrowed the mode asked for.
  if (::fchmod(fd.get(), options.mode) != 0) return fail(failure(options, ZipStep::write_archive, path, errno));
  ZipStream zip(fd.get(), path, options, stop);
  for (const auto& source : sources) {
    if (Status s = zip.add_source(source); !s) return fail(std::move(s).error());
  }
  if (Status s = zip.finish(); !s) return fail(std::move(s).error());
  // Must follow finish(), which flushes the last buffered bytes. The close is checked too, since
  // some file systems report a write error only then.
  if (::fsync(fd.get()) != 0) return fail(failure(options, ZipStep::write_archive, path, errno));
  if (fd.close_now() != 0) return fail(failure(options, ZipStep::write_archive, path, errno));
  return std::move(zip.report);
}

}  // namespace zarvo::archive
