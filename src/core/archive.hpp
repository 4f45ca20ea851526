#pragma once
// Reading and unpacking tar (optionally gzip-compressed) and zip archives.
// Unpacking writes only beneath its target folder as the file system resolves
// each path (not by the text of the names): entries never pass through a link,
// and every link must resolve to something beneath the folder, so a chain of
// links that points out is refused. All calls block; run them off the window's
// thread.
#include <cstdint>
#include <filesystem>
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
};

// The entries in archive order. Zip is recognised by its signature, anything
// else is read as tar (gzip-compressed or not). Fails on a damaged archive and
// when the limits are exceeded.
Result<std::vector<Entry>> list(const fs::path& archive, const Limits& limits = {});

// Unpacks into dir (created when missing; what it holds may be replaced).
// Refused, failing the whole unpack: absolute names, "..", names through a
// link, links that are absolute, dangling or resolve outside dir, hard links
// to anything but a file beneath dir, devices, fifos, sockets, and archives
// beyond the limits. Modes are masked to 0777 (no set-id or sticky bits).
// On failure dir holds a partial unpack: use extract() unless the caller
// removes it itself.
Status extract_into(const fs::path& archive, const fs::path& dir, const Limits& limits = {});

// Unpacks into the staging folder staging_path_for(dest) and renames it to
// dest only when whole; dest must not exist. On failure nothing is left.
Status extract(const fs::path& archive, const fs::path& dest, const Limits& limits = {});

// ".<dest name>.unpack-<unique suffix>" beside dest (core/leftovers sweeps
// those a killed run left).
fs::path staging_path_for(const fs::path& dest);

// Removes a file or a whole tree without following links, first giving the
// owner access to folders an unpack left without it (mode 0000, 0500).
Status remove_tree(const fs::path& path);

// libzip's text for one of its error codes (zip_open's).
std::string zip_error_text(int code);

// Tests only: resolve paths without openat2, as on kernels that lack it.
void use_portable_resolution_for_tests(bool on);

}  // namespace zarvo::archive
