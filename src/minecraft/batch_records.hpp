#pragma once
// The flush and the record of game-files batches that have already returned.
// A batch's files are placed and checked against their digests when it
// returns; flushing the file system (a second or more behind a busy disk, and
// it waits for every other program's writes to that disk too) only decides
// whether the record may vouch for them after a crash. So it runs here, after
// the caller has gone on, as work of this service's scope: its stop waits for
// a flush under way (which still records what it flushed) and later batches
// flush and record on their own path again.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/error.hpp"
#include "core/service.hpp"
#include "core/task_scope.hpp"
#include "net/http.hpp"

namespace zarvo::minecraft {

struct GameFilesState;
namespace verified {
class Records;
}

struct BatchRecordsDeps {
  // Makes what was written under a folder durable; none: the file system's
  // flush of that folder (zarvo::sync_file_system). Tests hold it or fail it.
  std::function<Status(const std::filesystem::path&)> sync = {};
};

class BatchRecords final : public Service {
 public:
  explicit BatchRecords(BatchRecordsDeps deps = {});
  ~BatchRecords() override;

  std::string_view service_name() const override { return "game-files records"; }
  bool stop(std::chrono::milliseconds limit) override;

  // Flushes root's file system and then records every target of list that
  // has a digest as checked, and saves root's record; a failed flush records
  // nothing (the files are hashed again when next looked at). Runs later on
  // the scope; false when the service is stopping, and the caller does it on
  // its own path then.
  // state: whose record the files go into (kept until then).
  bool later(std::shared_ptr<GameFilesState> state, std::filesystem::path root,
             std::shared_ptr<const std::vector<net::DownloadTarget>> list);

  // Blocking: until no flush and record taken by later() is pending. A batch
  // starts with it, so that its look at the record sees what earlier batches
  // brought, and so does a move of the data folder. A pending one that no
  // thread has begun yet is done here, on the caller's thread: waiting for it
  // instead could hold every blocking thread while it waits in their queue.
  void settle();

  // The same work on the caller's thread, for a caller without this service
  // or after its stop.
  static void flush_and_record(const std::function<Status(const std::filesystem::path&)>& sync,
                               verified::Records& records, const std::filesystem::path& root,
                               const std::vector<net::DownloadTarget>& list);

  // Callers blocked in settle(), and whether stop() began (tests wait for
  // them before they let a held flush go).
  size_t settling() const;
  bool stopping() const { return scope_.stopping(); }

 private:
  // Shared with each pending job, so that one still running after a stop
  // that gave up waiting finds its counters.
  struct State {
    std::mutex m;
    std::condition_variable idle;
    // Taken by later() and begun by no thread, each under its number; guarded by m.
    std::deque<std::pair<uint64_t, std::function<void()>>> queued;
    uint64_t next_id = 0;  // guarded by m
    size_t pending = 0;    // queued and under way; guarded by m
    size_t settling = 0;                       // guarded by m
    // Runs the oldest queued job, if any is left, on this thread.
    static bool run_one(const std::shared_ptr<State>& s);
  };
  BatchRecordsDeps deps_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  rt::TaskScope scope_{"game-files records"};
};

}  // namespace zarvo::minecraft
