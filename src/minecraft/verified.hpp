#pragma once
// Inside the game-files module: which present files were already checked
// against their SHA-1. A file is hashed once; its size, modification time and
// digest are kept in <meta>/verified-files.txt (one line per file; the JSON
// record of earlier versions is read once and replaced), so a warm check
// costs one stat per file. Also clears links planted on the way to a file under the
// tree, so that no write goes through them. All calls block.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zarvo::minecraft::verified {

namespace fs = std::filesystem;

// The records of one App's game files in memory (read from and written to
// the file under the root they belong to). The App holds one and hands it to
// every module through GameFiles: two Apps in one process share none.
class Records {
 public:
  Records();
  ~Records();
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  // How many files check() hashed through these records (tests).
  uint64_t hashed_count() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

enum class State {
  verified,   // present, and its digest matches (or none is known and it exists)
  missing,    // absent, or it was wrong and has been removed
  no_digest,  // present, but nothing says what its digest should be
};

// Removes any symbolic link on the way from root down to path (the links
// themselves, never what they point to), with a warning. Paths outside root
// are left alone. root itself may be a link (a data folder moved by its user).
void clear_planted_links(const fs::path& root, const fs::path& path);

// The state of path under root, hashing it only when the record of root's
// cache does not vouch for it (then one stat is all it costs). Before a file
// is removed or left to be fetched, planted links on its way are cleared. A
// present file that does not match sha1 (or size) is removed. With no sha1 and
// no record, a present file is no_digest when must_verify, else verified.
// folder, when not -1, is path's folder opened by the caller (O_PATH will
// do): that stat then looks up the file's own name only, not every folder on
// its way, which is most of its cost for a file deep under the data folder.
State check(Records& records, const fs::path& root, const std::string& path, const std::optional<std::string>& sha1,
            std::optional<uint64_t> size, bool must_verify, int folder = -1);

// Records a file that just arrived checked against sha1.
// A digest that is not 40 hexadecimal digits is not recorded.
void record(Records& records, const fs::path& root, const std::string& path, const std::string& sha1);

// The digest root's record holds for path, when the file is still the one
// that was checked (same size and modification time); nothing otherwise.
// Costs one stat.
std::optional<std::string> vouched_sha1(Records& records, const fs::path& root, const fs::path& path);

// Writes root's record when it changed (atomically).
void save(Records& records, const fs::path& root);

}  // namespace zarvo::minecraft::verified
