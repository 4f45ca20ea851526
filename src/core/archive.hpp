#pragma once
// Reading and unpacking tar (optionally gzip-compressed) and zip archives.
// Unpacking writes only beneath its target folder as the file system resolves
// each path (not by the text of the names): entries never pass through a link,
// and every link must resolve to something beneath the folder, so a chain of
// links that points out is refused. All calls block; run them off the window's
// thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zarvo::archive {

namespace fs = std::filesystem;

enum class EntryType { file, dir, symlink, hardlink, special };

struct Entry {
  std::string name;         // as stored in the archive
  EntryType type = EntryType::file;
  uint64_t size = 0;        // uncompressed bytes of a file
  unsigned mode = 0;        // permission bits as stored (set-id bits included)
  std::string link_target;  // symlink text or hard-link target name
};

// Against archives built to exhaust the disk or the memory.
struct Limits {
  uint64_t max_entries = 200'000;
  uint64_t max_total_bytes = 8ull << 30;  // uncompressed, all entries together
  // Uncompressed bytes per archive byte, judged once the archive has unpacked
  // more than ratio_floor bytes (small archives of text compress well).
  uint64_t max_ratio = 200;
  uint64_t ratio_floor = 16ull << 20;
  // Count only deflated entries against max_ratio: stored entries cannot be
  // smaller than what they unpack to.
  bool ratio_of_deflated_only = false;
  // Resolve names one component at a time even where the kernel offers
  // openat2 (the way taken anyway on kernels without it).
  bool portable_resolution = false;
};

// Limits for the program's own backups: whatever a backup of a world or an
// instance can hold (tens of GB, millions of files). The disk, not a fixed
// size, bounds them: callers check the free space against the listed sizes.
// The ratio sits above what deflate can reach (about 1032 to 1), so only
// entries that share their data (a bomb) exceed it.
Limits backup_limits();

// The entries in archive order. Zip is recognised by its signature, anything
// else is read as tar (gzip-compressed or not). Fails on a damaged archive and
// when the limits are exceeded.
Result<std::vector<Entry>> list(const fs::path& archive, const Limits& limits = {});

// The same walk without keeping the entries: each goes to `visit` (which may
// fail the walk) in archive order.
Status for_each_entry(const fs::path& archive, const Limits& limits, const std::function<Status(const Entry&)>& visit);

// One file entry of a zip archive (a jar), read whole; nullopt when the archive
// has no entry of that name. An entry longer than cap, or a damaged archive or
// entry, fails.
Result<std::optional<std::string>> read_entry(const fs::path& archive, std::string_view name, uint64_t cap);

// Unpacks into dir (created when missing; what it holds may be replaced).
// Refused, failing the whole unpack: absolute names, "..", names through a
// link, links that are absolute, dangling or resolve outside dir, hard links
// to anything but a file beneath dir, devices, fifos, sockets, and archives
// beyond the limits. Modes are masked to 0777 (no set-id or sticky bits) and
// then by the process's umask, as files the program makes itself are.
// On failure dir holds a partial unpack: use extract() unless the caller
// removes it itself.
// Folders keep owner rwx and files owner rw whatever the archive says, so
// what was unpacked can always be read, backed up and removed again.
// A stop request ends the unpack between entries and between chunks of data.
Status extract_into(const fs::path& archive, const fs::path& dir, const Limits& limits = {},
                    std::stop_token stop = {});

// Unpacks into the staging folder staging_path_for(dest) and renames it to
// dest only when whole; dest must not exist. On failure nothing is left.
Status extract(const fs::path& archive, const fs::path& dest, const Limits& limits = {},
               std::stop_token stop = {});

// Writing zip archives. Each source is a file or a folder on disk and its
// entry name; a folder gives one entry per file at any depth ("<name>/<child>"),
// folders themselves get none. The source itself is looked at through a link;
// below it links, devices, fifos and sockets store nothing, so a walk never
// leaves the tree. Every file is opened when its entry is written and only the
// bytes it had then are read: a file that vanished meanwhile is left out and
// named in the report, a file that can't be read fails the write naming it.
// Entries carry 1980-01-01 00:00:00 and the file's permission bits (masked to
// 0777); ZIP64 where the archive needs it.
struct ZipSource {
  fs::path path;
  std::string name;
};

// A failure of the system while writing an archive: reading one of its
// files, or writing the archive itself; the file and errno.
enum class ZipStep { read_source, write_archive };
using ZipFailure = std::function<Error(ZipStep step, const fs::path& file, int err)>;

struct ZipWriteOptions {
  // Files stored rather than deflated, by file name (none when empty).
  std::function<bool(std::string_view file_name)> stored;
  int level = 3;  // deflate level
  // Files left out, by file name (none when empty).
  std::function<bool(std::string_view file_name)> skip;
  unsigned mode = 0600;  // of the archive file
  // How a failure of the system reads. Unset: "read <file>" or "write
  // <file>" before the system's text, in English; a caller that knows the
  // user's language says it in their words.
  ZipFailure failure;
};

struct ZipWriteReport {
  uint64_t entries = 0;
  std::vector<fs::path> vanished;  // files gone before they could be read
};

// Writes a new archive at `path` (which must not exist), fsynced when whole.
// On any failure, and when stop is requested (an error with canceled set),
// the file is removed.
Result<ZipWriteReport> write_zip(const fs::path& path, const std::vector<ZipSource>& sources,
                                 const ZipWriteOptions& options = {}, std::stop_token stop = {});


struct NestedZip;

// What a read of a zip archive held inside another does once a wanted entry
// has been read: read on, stop there, or read the archive whole.
enum class NestedStep { more, stop, whole };

// A zip archive (a jar) opened once to read several entries, from a regular
// file or from bytes already in memory (a jar bundled inside another jar).
// The same checks as read_entry: an entry past its cap, or a damaged
// archive or entry, fails. One thread at a time (as libzip's archives).
class ZipEntries {
 public:
  struct Impl;  // the open archive's state, seen only by its own reader

  ZipEntries(ZipEntries&&) noexcept;
  ZipEntries& operator=(ZipEntries&&) noexcept;
  ~ZipEntries();
  static Result<ZipEntries> open(const fs::path& archive);
  static Result<ZipEntries> open_bytes(std::string bytes);
  // The entry read whole; nullopt when there is none of that name.
  Result<std::optional<std::string>> read(std::string_view name, uint64_t cap) const;
  bool contains(std::string_view name) const;

  // The zip archive stored as entry `name` (a bundled jar), read from its
  // start as it unpacks, without waiting for its directory at the end: each
  // entry whose name `want` accepts is read (at most text_cap bytes), and
  // `next` then says whether to go on. Only what checks out is believed (a
  // known method, sizes and CRC-32 that agree, a data descriptor that
  // matches what was read); anything else, an archive that ends before
  // `next` stops, or `next` asking for it, reads the archive whole and opens
  // it as open_bytes does. Bytes unpacked from a skipped entry to find its
  // end count against cap too. nullopt when there is no such entry; an
  // archive longer than cap, or a damaged entry, fails.
  Result<std::optional<NestedZip>> read_nested(
      std::string_view name, uint64_t cap, uint64_t text_cap, const std::function<bool(std::string_view)>& want,
      const std::function<NestedStep(const std::map<std::string, std::string>&)>& next) const;

 private:
  explicit ZipEntries(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct NestedZip {
  // Uncompressed bytes of the archive: as its outer entry declares them when
  // read in part, as read when whole.
  uint64_t size = 0;
  // Read in part: the wanted entries met before `next` stopped, by name.
  bool partial = false;
  std::map<std::string, std::string> texts;
  // Read whole, when the bytes are a zip archive.
  std::optional<ZipEntries> whole;
};

// ".<dest name>.unpack-<unique suffix>" beside dest (core/leftovers sweeps
// those a killed run left).
fs::path staging_path_for(const fs::path& dest);

// zarvo::remove_tree (core/fs): removes a file or a whole tree without
// following links, first giving the owner access to folders an unpack left
// without it (mode 0000, 0500); a stop ends it between entries.
Status remove_tree(const fs::path& path, std::stop_token stop = {});

// libzip's text for one of its error codes (zip_open's).
std::string zip_error_text(int code);

}  // namespace zarvo::archive
