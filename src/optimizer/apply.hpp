#pragma once
// Applying chosen optimisation changes after a backup, and undoing the newest
// apply from its backup. Blocking file work for the blocking pool; the module
// orders it per instance and does the installs.
//
// Each apply gets a folder <instance>/optimize-backups/<stamp> ("%Y%m%d-%H%M%S",
// "-2", "-3" … when a second holds several) holding copies of options.txt and
// sodium-options.json and backup.json. The folder is made under a hidden name
// and put in place with its backup.json, which is rewritten after every step,
// so an apply that fails midway is still undone to the last file. A folder
// without backup.json therefore changed nothing: the undo clears it away.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zarvo::optimizer {

namespace fs = std::filesystem;

struct Backup {
  std::optional<uint32_t> ramMb;
  bool hadOptions = false;
  bool hadSodium = false;
  std::vector<std::string> installedFiles;
  std::vector<std::string> disabledFiles;
  // The SHA-1 of each file the apply placed or rewrote, by its path under the
  // game folder ("mods/x.jar", "options.txt", "config/sodium-options.json"):
  // the undo removes or replaces only a file that still has it and sets any
  // other aside. Absent in backups made before it was kept.
  std::optional<std::map<std::string, std::string>> placed = std::nullopt;
  bool operator==(const Backup&) const = default;
};

// backup.json's text: two-space indent, list elements on lines of their own,
// no newline at the end.
std::string backup_text(const Backup& backup);
// Strict: required members, each once, of their types; nothing after the
// object. Errors name the member.
Result<Backup> parse_backup(std::string_view text);
inline constexpr uint64_t kBackupJsonCap = 4 << 20;

// The newest backup folder of an instance (hidden ones are unfinished and not
// counted); none when there is none.
std::optional<fs::path> list_optimize_backups(const fs::path& instance_dir);

// One apply's backup folder and its record.
struct BackupRecord {
  fs::path dir;
  Backup backup;
  // Rewrites backup.json atomically.
  Status save() const;
};

// Notes what exists, copies the two files and puts the folder in place with
// its backup.json, before anything is changed.
Result<BackupRecord> start_backup(const fs::path& instance_dir, std::optional<uint32_t> ram_mb,
                                  std::chrono::system_clock::time_point now, std::stop_token stop = {});

struct OptimizeResult {
  std::vector<std::string> applied;
  std::vector<std::string> installed;
  std::vector<std::string> unavailable;
  // Changes left undone because a file was in the way, named for the user.
  std::vector<std::string> skipped;
};
// {"applied":[…],"installed":[…],"unavailable":[…],"skipped":[…]}
std::string serialize_optimize_result(const OptimizeResult& result);

// The "disable:" ids in order: each jar renamed to "<name>.disabled", never
// over a file of that name (such a clash is skipped and named). backup.json
// is rewritten after each rename.
Status disable_step(const fs::path& game_dir, const std::vector<std::string>& ids, BackupRecord& record,
                    OptimizeResult& result, bool english);
// The "opt:" ids set the first line of their key; the file is written
// atomically, and only when a value changed.
Status options_step(const fs::path& game_dir, const std::vector<std::string>& ids, BackupRecord& record,
                    OptimizeResult& result);
// Chunk builder threads for the processor: 1 up to 4 threads, 2 up to 8, 3 above.
unsigned sodium_threads(unsigned threads);
Status sodium_step(const fs::path& game_dir, const std::vector<std::string>& ids, BackupRecord& record,
                   unsigned threads, OptimizeResult& result);
// The first valid "ram:" id's MiB ("+" allowed, at most 4294967295).
std::optional<uint32_t> ram_of_ids(const std::vector<std::string>& ids);

// What the undo does outside the folder: drop content records of removed
// files, and set the instance's memory.
struct UndoPorts {
  std::function<void()> prune;
  std::function<Status(std::optional<uint32_t>)> set_ram;
};
// Undoes the newest apply and removes its folder. Answers the re-enables it
// skipped because a jar of that name was back in place. A file the apply
// placed or rewrote that changed since (or, in an older backup without
// digests, any installed jar and any changed options file) is set aside
// (instances::set_aside_file), never deleted or overwritten. "Nothing to undo"
// when no folder is left.
Result<std::vector<std::string>> restore_optimize_backup(const fs::path& instance_dir, const UndoPorts& ports,
                                                         bool english, std::stop_token stop = {});

}  // namespace zarvo::optimizer
