#include "minecraft/batch_records.hpp"

#include "logger/log.hpp"
#include "minecraft/verified.hpp"
#include "minecraft/versions.hpp"

namespace zarvo::minecraft {

BatchRecords::BatchRecords(BatchRecordsDeps deps) : deps_(std::move(deps)) {
  if (!deps_.sync) deps_.sync = [](const std::filesystem::path& p) { return net::sync_file_system(p); };
}

BatchRecords::~BatchRecords() { scope_.stop(); }

void BatchRecords::stop(std::chrono::milliseconds limit) { scope_.stop(limit); }

void BatchRecords::flush_and_record(const std::function<Status(const std::filesystem::path&)>& sync,
                                    const std::filesystem::path& root, const std::vector<net::DownloadTarget>& list) {
  // Whatever arrived was checked against its digest on the way in; it counts
  // as checked only once it is on the disk for good. A crash before leaves
  // files the record does not vouch for: they are hashed again next time.
  if (Status synced = sync(root); !synced) {
    log_warn(kLogTarget, "cannot flush the game files to disk, not recording them: {}", synced.error().render());
    return;
  }
  for (const auto& t : list)
    if (t.sha1) verified::record(root, t.path.native(), *t.sha1);
  verified::save(root);
}

bool BatchRecords::later(std::filesystem::path root, std::shared_ptr<const std::vector<net::DownloadTarget>> list) {
  {
    std::lock_guard lock(state_->m);
    ++state_->pending;
  }
  // The job ignores the stop token: the files are on disk already, and a
  // stop that waits for it must find them flushed and recorded, not lost.
  auto job = [state = state_, sync = deps_.sync, root = std::move(root), list = std::move(list)](std::stop_token) {
    struct Done {
      State& s;
      ~Done() {
        std::lock_guard lock(s.m);
        if (--s.pending == 0) s.idle.notify_all();
      }
    } done{*state};
    flush_and_record(sync, root, *list);
  };
  if (scope_.post_blocking(std::move(job))) return true;
  // Refused unstarted (the job and its counter went with it).
  std::lock_guard lock(state_->m);
  if (--state_->pending == 0) state_->idle.notify_all();
  return false;
}

void BatchRecords::settle() {
  std::unique_lock lock(state_->m);
  if (state_->pending == 0) return;
  ++state_->settling;
  state_->idle.wait(lock, [this] { return state_->pending == 0; });
  --state_->settling;
}

size_t BatchRecords::settling() const {
  std::lock_guard lock(state_->m);
  return state_->settling;
}

}  // namespace zarvo::minecraft
