#pragma once
// World backups and instance snapshots as ZIP archives under
// <data>/backups/<id>/{worlds,snapshots}, the worlds of an instance, and
// restoring a backup without ever removing the live state before the new one
// is whole.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/events.hpp"
#include "core/error.hpp"
#include "core/task.hpp"
#include "core/task_scope.hpp"


namespace zarvo::instances {

class RunningGames;

class InstanceStore;

struct WorldInfo {
  std::string name;
  std::string path;
  int64_t modified = 0;  // level.dat's time, Unix seconds; 0 when unknown or before 1970
  uint64_t size = 0;
  std::optional<std::string> icon;
};

// Bytes of the regular files below path, judged with lstat: links count as
// themselves and are never followed, so the walk cannot loop or leave.
uint64_t dir_size(const std::filesystem::path& path);

// Writes the sources (path on disk, entry name) into <dir>/<base>.zip through
// core/archive: a part file unique to this writer first (mode 0600), fsynced,
// then linked to the final name without replacing anything (a "-2", "-3" ...
// suffix when the name is taken). Region files, archives and media are
// stored, the rest deflated at level 3; each file keeps its permission bits.
// A file the game removed meanwhile is left out with a WARN naming it. The
// final path, or the error (the part file is removed; also on a stop request).
Result<std::filesystem::path> zip_sources(const std::vector<std::pair<std::filesystem::path, std::string>>& sources,
                                          const std::filesystem::path& dir, const std::string& base,
                                          std::stop_token stop = {});

class Backups {
 public:
  // events: where a failed world backup is told (none: only the log).
  Backups(InstanceStore& store, const RunningGames& running, Events events = {});

  std::filesystem::path backups_dir(const std::string& id) const;

  // A world linked from elsewhere (saves/<name> -> a folder) is backed up
  // through its link.
  Result<std::string> zip_world(const std::string& id, const std::string& world, std::stop_token stop = {});
  Result<std::string> make_snapshot(const std::string& id, const std::string& label, std::stop_token stop = {});
  std::vector<WorldInfo> scan_worlds(const std::string& id) const;
  std::string worlds_json(const std::vector<WorldInfo>& worlds) const;

  // Every world played within 30 days; a failure costs a WARN line and a
  // "backup-failed" event, and the next world goes on. A stop requested on
  // `stop` ends it before the next world.
  uint64_t backup_recent_worlds(const std::string& id, std::stop_token stop = {});
  // The game-exit watcher's backup of every world; stops at the first failure,
  // which also reaches the page as a "backup-failed" event.
  Status backup_all_worlds(const std::string& id);
  // Before catalogue content is updated: a snapshot, then the recent worlds.
  Result<std::string> pre_update_backup(const std::string& id);

  // The backup after a change of game version runs on the blocking pool, in
  // this object's scope; a launch of that instance waits for it first.
  void start_version_change_backup(const std::string& id);
  // Completes once no such backup of the instance is pending (at once when
  // none is). Holds no thread while it waits; cancelling the caller ends the
  // wait (operation_aborted).
  rt::Task<void> pending_backup_done(std::string id);
  bool has_pending_backup(const std::string& id);
  // Ends the pending backups (between worlds) and waits for them up to
  // `limit`; a backup asked for later is not made.
  bool stop(std::chrono::milliseconds limit);

  // Finished .zip archives, newest first.
  std::string list_backups_json(const std::string& id) const;
  Status delete_backup(const std::string& id, const std::string& file);
  // Checks the whole archive first (the program's own backup limits, then
  // the free space), unpacks it beside its target and swaps.
  Status restore(const std::string& id, const std::string& file, std::stop_token stop = {});

  // Free bytes of the file system holding a path; nullopt when unknown.
  using FreeSpace = std::function<std::optional<uint64_t>(const std::filesystem::path&)>;
  // Tests only: a file system's free space as the test decides.
  void use_free_space(FreeSpace f);

 private:
  Result<std::filesystem::path> backup_file_path(const std::string& id, const std::string& file) const;
  Status restore_world(const std::string& id, const std::filesystem::path& archive, std::stop_token stop);
  Status restore_snapshot(const std::string& id, const std::filesystem::path& archive, std::stop_token stop);
  Status check_free_space(const std::filesystem::path& where, uint64_t need) const;

  InstanceStore& store_;
  const RunningGames& running_;
  const Events events_;
  std::mutex pending_mutex_;
  struct PendingWaiter;
  std::unordered_map<std::string, int> pending_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<PendingWaiter>>> waiters_;
  FreeSpace free_space_;
  // Last: it stops before the members its work uses go.
  rt::TaskScope scope_{"backups"};
};

}  // namespace zarvo::instances
