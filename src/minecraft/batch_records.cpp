#include "minecraft/batch_records.hpp"

#include <algorithm>

#include "core/fs.hpp"
#include "logger/log.hpp"
#include "minecraft/files_state.hpp"
#include "minecraft/versions.hpp"

namespace zarvo::minecraft {

std::shared_ptr<GameFilesState> new_game_files_state() { return std::make_shared<GameFilesState>(); }

BatchRecords::BatchRecords(BatchRecordsDeps deps) : deps_(std::move(deps)) {
  if (!deps_.sync) deps_.sync = [](const std::filesystem::path& p) { return zarvo::sync_file_system(p); };
}

BatchRecords::~BatchRecords() { scope_.stop(); }

bool BatchRecords::stop(std::chrono::milliseconds limit) { return scope_.stop(limit); }

void BatchRecords::flush_and_record(const std::function<Status(const std::filesystem::path&)>& sync,
                                    verified::Records& records, const std::filesystem::path& root,
                                    const std::vector<net::DownloadTarget>& list) {
  // Whatever arrived was checked against its digest on the way in; it counts
  // as checked only once it is on the disk for good. A crash before leaves
  // files the record does not vouch for: they are hashed again next time.
  if (Status synced = sync(root); !synced) {
    log_warn(kLogTarget, "cannot flush the game files to disk, not recording them: {}", synced.error().render());
    return;
  }
  for (const auto& t : list)
    if (t.sha1) verified::record(records, root, t.path.native(), *t.sha1);
  verified::save(records, root);
}

bool BatchRecords::State::run_one(const std::shared_ptr<State>& s) {
  std::function<void()> job;
  {
    std::lock_guard lock(s->m);
    if (s->queued.empty()) return false;
    job = std::move(s->queued.front().second);
    s->queued.pop_front();
  }
  struct Done {
    State& s;
    ~Done() {
      std::lock_guard lock(s.m);
      if (--s.pending == 0) s.idle.notify_all();
    }
  } done{*s};
  job();
  return true;
}

bool BatchRecords::later(std::shared_ptr<GameFilesState> files, std::filesystem::path root,
                         std::shared_ptr<const std::vector<net::DownloadTarget>> list) {
  // Queued before a thread is asked for it, so that a settle() in between
  // finds it and does it itself.
  uint64_t id = 0;
  {
    std::lock_guard lock(state_->m);
    id = state_->next_id++;
    state_->queued.emplace_back(id, [sync = deps_.sync, files = std::move(files), root = std::move(root),
                                     list = std::move(list)] {
      flush_and_record(sync, files->verified, root, *list);
    });
    ++state_->pending;
  }
  // The job ignores the stop token: the files are on disk already, and a
  // stop that waits for it must find them flushed and recorded, not lost.
  // The thread takes whichever job is oldest; a settle() may have taken this one.
  if (scope_.post_blocking([state = state_](std::stop_token) { State::run_one(state); })) return true;
  // Refused (the service is stopping): the caller does its own, unless a
  // settle() took it meanwhile.
  std::lock_guard lock(state_->m);
  auto& q = state_->queued;
  auto own = std::find_if(q.begin(), q.end(), [id](const auto& j) { return j.first == id; });
  if (own == q.end()) return true;
  q.erase(own);
  if (--state_->pending == 0) state_->idle.notify_all();
  return false;
}

void BatchRecords::settle() {
  while (State::run_one(state_)) {
  }
  std::unique_lock lock(state_->m);
  if (state_->pending == 0) return;
  // What is left is under way on other threads, which need nothing more to finish it.
  ++state_->settling;
  state_->idle.wait(lock, [this] { return state_->pending == 0; });
  --state_->settling;
}

size_t BatchRecords::settling() const {
  std::lock_guard lock(state_->m);
  return state_->settling;
}

}  // namespace zarvo::minecraft
