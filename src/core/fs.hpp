#pragma once
// File helpers every module shares: whole-file reads, atomic writes, lossy
// UTF-8 of paths, the recursive copy and the checks for names from outside.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zarvo {

namespace fs = std::filesystem;

// Reads a whole file. Errors carry the OS text (and Error::sys). A file longer
// than max_bytes fails with Error::sys EFBIG instead of filling memory.
Result<std::string> read_file(const fs::path& path,
                              uint64_t max_bytes = std::numeric_limits<uint64_t>::max());

// A file a user named (on the command line, in a dialog): opened without
// blocking (a FIFO with no writer, a device) and accepted only as a regular
// file, read whole up to max_bytes (larger fails with EFBIG). Anything else
// fails with "not a regular file" (Error::sys EINVAL).
Result<std::string> read_regular_file(const fs::path& path, uint64_t max_bytes);
// The same check without reading: the path names a regular file now.
Status check_regular_file(const fs::path& path);

// Every helper here refuses a path holding a NUL byte before looking at it:
// the system calls would silently cut the path there.
bool has_nul(std::string_view text);
bool has_nul(const fs::path& path);
inline bool has_nul(const std::string& text) { return has_nul(std::string_view(text)); }
inline bool has_nul(const char* text) = delete;  // a C string cannot hold one

// Renames without ever replacing the target: 0, or the errno (EEXIST when the
// target exists). File systems without RENAME_NOREPLACE get a hard link and an
// unlink for files, which refuse an existing target just the same; folders,
// which cannot be linked there, are renamed after a check that the target is
// absent. The descriptor forms take AT_FDCWD or an open folder.
int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to);
int rename_noreplace(const fs::path& from, const fs::path& to);

// Writes through a temporary file in the same folder (unique per writer),
// fsyncs it, renames it over the target and fsyncs the folder, so a crash
// leaves either the old or the new content. Creates missing parent folders.
// The file gets exactly `mode` (also when it existed with another mode).
Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode = 0644,
                         bool create_parents = true);

// Moves an unreadable state file aside so that writing fresh defaults never
// destroys what the user had: as "<name>.bad", or when that name is taken
// "<name>.bad-2", "<name>.bad-3" ... up to kKeptAsideLimit, never over an
// earlier kept copy. Returns the name it was kept under.
inline constexpr int kKeptAsideLimit = 100;
Result<fs::path> keep_aside_bad(const fs::path& path);

// Blocking: makes a folder's entries durable (fsync of the folder).
Status sync_folder(const fs::path& folder);
// Blocking: flushes the whole file system that holds folder (syncfs), making
// every file a batch wrote there without its own fsync durable.
Status sync_file_system(const fs::path& folder);

// A path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_to_utf8(const fs::path& path);

// UTF-8 text with invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// What a tree copy may be stopped by, and who hears of each file it copied
// (tests gate or slow a copy there).
struct CopyControl {
  std::stop_token stop;
  std::function<void(const fs::path& copied_from, const std::stop_token& stop)> copied;
};

// Recursive copy that merges into the destination; stops at the first failure
// (what was copied stays). Nothing below `from` is followed: symbolic links,
// devices, sockets and pipes are skipped, so the walk never leaves the tree
// (nor writes out of `to` through a link already there). Files keep their mode.
// A stop requested on control.stop ends it between files (and between 8 MiB
// chunks of a large file) with an Error marked canceled.
Status copy_dir_recursive(const fs::path& from, const fs::path& to, const CopyControl& control = {});

// The copy as a whole: `to` (which must be absent or an empty folder) appears
// only once every file is copied. The files go to a staging folder beside it
// ("." + temp_name(<name>, "copy"), which core/leftovers sweeps when a killed
// run left it) that is renamed into place; on a failure or a stop the staging
// folder is removed and `to` is left as it was.
Status copy_tree_whole(const fs::path& from, const fs::path& to, const CopyControl& control = {});

// Removes a file or a whole tree without following links, first giving the
// owner access to folders left without it (an unpack's mode 0000 or 0500).
// Everything that can go goes; the error names (the first few of) what stayed.
// A stop requested on `stop` ends it between entries with an Error marked
// canceled (what is left stays). A missing path is no failure.
Status remove_tree(const fs::path& path, std::stop_token stop = {});

// A name from outside (page, network, archive, stored file) that should be one
// normal path component: not empty, not "." or "..", no '/', no NUL.
bool is_single_component(std::string_view name);

// Joins a relative path from outside under root, refusing absolute paths and
// any path that leaves root after normalisation.
Result<fs::path> join_under(const fs::path& root, std::string_view relative);

// A short random suffix, unique per call, for temporary and part files.
std::string unique_suffix();

// The name of a temporary that stands for `target_name` while one writer
// makes it: "<target_name>.<kind>.zarvo-<pid>-<counter>-<random>", kind being
// one of those core/leftovers knows ("part", "tmp", "unpack", "old",
// "restore", "copy", "incoming"). The fixed marker is what lets the sweep at
// start remove what a killed run of ours left and never a file of the user's
// that merely looks alike (a world "Castle.part-2").
std::string temp_name(std::string_view target_name, std::string_view kind);

// The part file a download or an archive is written to before it is renamed
// to `target`: beside it, the target's full name, ".part" and a suffix unique
// to the writer (temp_name(<its name>, "part")). Two writers of one target
// never share one.
fs::path part_path_for(const fs::path& target);

// Whether path exists (following links); a failed query counts as absent.
bool exists_quiet(const fs::path& path);

}  // namespace zarvo
