// File downloads with the retry rule, and the JSON fetches.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "logger/log.hpp"
#include "net/http.hpp"
#include "net/transfer.hpp"
#include "settings/settings.hpp"

namespace zarvo::net {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zarvo_client_lib::net";
constexpr int kAttemptsPerAddress = 3;
// Bytes a download may have waiting for its writer before the transfer is
// held: with the piece being gathered, what a transfer in flight can hold
// (48 of them on a machine whose writers fall behind: about 30 MB).
constexpr uint64_t kWriterBacklog = 512 * 1024;
// Bytes of a file fsynced on its own written before its disk writes are
// started ahead of that fsync.
constexpr uint64_t kWritebackStep = 4 * 1024 * 1024;

bool is_aborted(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

// Streams a 2xx body into this writer's own part file. The client thread
// only gathers the bytes as they arrive; pieces of kHandOff bytes go to the
// blocking pool, which hashes and writes them, so a transfer costs a few
// wake-ups rather than one per chunk, and a small body is hashed and written
// whole in the one blocking step that also closes and renames it. The
// client's one thread decrypts every transfer; hashing there too (SHA-512 of
// pack files costs more than the TLS) made it the batch's bottleneck, while
// the writers hash side by side. A backlog past
// kWriterBacklog holds the transfer until the writer has caught up. The part
// file is made when the first bytes are written, and removed unless placed,
// whatever way the download ends.
class FileSink final : public detail::BodySink, public std::enable_shared_from_this<FileSink> {
 public:
  // expected: the body's declared length, when known.
  // waker: the client's, told when a held transfer may go on.
  FileSink(fs::path part, digest::Algo algo, bool sync, std::optional<uint64_t> expected,
           std::shared_ptr<detail::Waker> waker)
      : part_(std::move(part)), sync_(sync), expected_(expected), hasher_(algo), waker_(std::move(waker)) {}
  ~FileSink() override { discard(); }

  // Client thread.
  Take write(const char* data, size_t len) override {
    if (failed_.load()) return Take::failed;
    if (!has_room()) return Take::full;
    // Sized at once to what this piece will hold when the body's length is
    // known: no copies as it grows, and the pieces of all transfers come in
    // two or three sizes that the allocator reuses rather than scatters.
    if (gathered_.capacity() < kHandOff && expected_ && *expected_ > gathered_total_) {
      const uint64_t rest = *expected_ - gathered_total_;
      gathered_.reserve(static_cast<size_t>(std::min<uint64_t>(rest, kHandOff)));
    }
    gathered_.append(data, len);
    gathered_total_ += len;
    if (gathered_.size() < kHandOff) return Take::taken;
    bool schedule = false;
    {
      std::lock_guard lock(queue_mutex_);
      backlog_ += gathered_.size();
      queue_.push_back(std::move(gathered_));
      schedule = !scheduled_;
      scheduled_ = true;
    }
    gathered_ = std::string();
    // The drain belongs to this sink: it holds the sink alive and touches only
    // it, and commit() and discard() wait for the write in progress.
    if (schedule) asio::post(rt::blocking_pool(), [self = shared_from_this()] { self->drain(); });
    return Take::taken;
  }

  bool has_room() const override { return backlog_.load() < kWriterBacklog; }

  // Blocking, once the transfer has ended: writes what is left, fsyncs (unless
  // the caller makes its batch durable), closes, checks the digest and renames
  // the part file onto target. The digest of the body either way.
  Result<std::string> commit(const TargetPath& target, const std::optional<std::string>& want, const char* algo_name) {
    std::lock_guard lock(file_mutex_);
    drain_locked();
    if (!err_ && !gathered_.empty()) {
      hasher_.update(gathered_.data(), gathered_.size());
      write_all(gathered_);
    }
    gathered_ = std::string();
    if (!err_ && fd_ < 0) open_locked();  // an empty body is an empty file
    if (err_) return write_error();
    if (sync_ && ::fsync(fd_) != 0) {
      err_ = errno;
      return write_error();
    }
    // A file of a batch made durable later asks the disk for nothing here:
    // the batch's one flush at its end writes them all. Disk writes started
    // per file while the batch still downloads put the writers in the
    // disk's queue in the middle of the transfers.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      err_ = errno;
      return write_error();
    }
    std::string got = hasher_.finish();
    if (want && !iequals(got, *want)) {
      Error mismatch(std::string(algo_name) + " mismatch (" + got + " != " + *want + ")");
      mismatch.sys = std::make_error_code(std::errc::illegal_byte_sequence);
      return mismatch;
    }
    if (::rename(part_.c_str(), target.c_str()) != 0)
      return Error::from_errno(errno).context(path_to_utf8(target.fs_path()));
    placed_ = true;
    return got;
  }

  // Drops what is queued, closes and removes the part file. Waits at most for
  // the one write in progress.
  void discard() {
    {
      std::lock_guard lock(queue_mutex_);
      queue_.clear();
      backlog_ = 0;
    }
    std::lock_guard lock(file_mutex_);
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (opened_ && !placed_ && !removed_) {
      ::unlink(part_.c_str());
      removed_ = true;
    }
  }

  Error write_error() const { return Error::from_errno(err_).context(path_to_utf8(part_)); }

 private:
  // Gathered on the client thread before a piece goes to the writer; a body
  // no longer than this never leaves it before the end.
  static constexpr size_t kHandOff = 128 * 1024;

  // With file_mutex_ held. The folder is made here, off the transfer's executor.
  void open_locked() {
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0 && errno == ENOENT && part_.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(part_.parent_path(), ec);
      if (ec) {
        err_ = ec.value();
        failed_ = true;
        return;
      }
      fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    if (fd_ < 0) {
      err_ = errno;
      failed_ = true;
      return;
    }
    opened_ = true;
  }

  void drain() {
    std::lock_guard lock(file_mutex_);
    drain_locked();
  }

  void drain_locked() {
    for (;;) {
      std::string piece;
      {
        std::lock_guard lock(queue_mutex_);
        if (queue_.empty()) {
          scheduled_ = false;
          return;
        }
        piece = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!err_ && !removed_) {
        hasher_.update(piece.data(), piece.size());
        write_all(piece);
      }
      const bool was_full = !has_room();
      backlog_ -= std::min<uint64_t>(backlog_.load(), piece.size());
      // A transfer held for this writer may go on.
      if (was_full && has_room()) waker_->wake();
    }
  }

  void write_all(const std::string& piece) {
    if (fd_ < 0) {
      open_locked();
      if (fd_ < 0) return;
    }
    size_t off = 0;
    while (off < piece.size()) {
      ssize_t n = ::write(fd_, piece.data() + off, piece.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        err_ = errno;
        failed_ = true;
        return;
      }
      off += static_cast<size_t>(n);
    }
    // Start the disk writes of a large body fsynced on its own while it still
    // arrives, so that fsync finds little left to write.
    written_ += piece.size();
    if (sync_ && written_ - flushed_ >= kWritebackStep) {
      (void)::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                              SYNC_FILE_RANGE_WRITE);
      flushed_ = written_;
    }
  }

  const fs::path part_;
  const bool sync_;
  const std::optional<uint64_t> expected_;
  std::string gathered_;        // client thread, then the commit
  uint64_t gathered_total_ = 0;  // every byte taken so far; client thread
  std::mutex queue_mutex_;
  std::deque<std::string> queue_;  // guarded by queue_mutex_
  bool scheduled_ = false;         // a drain is posted; guarded by queue_mutex_
  std::atomic<uint64_t> backlog_{0};
  std::atomic<bool> failed_{false};
  std::mutex file_mutex_;  // the descriptor and the state below
  int fd_ = -1;
  int err_ = 0;
  bool opened_ = false;
  bool placed_ = false;
  bool removed_ = false;
  uint64_t written_ = 0;  // bytes in the part file
  uint64_t flushed_ = 0;  // bytes whose disk writes were started
  digest::Hasher hasher_;  // the writer, under file_mutex_
  const std::shared_ptr<detail::Waker> waker_;
};

// The digest a target is checked against: SHA-512 when given, else SHA-256,
// else SHA-1.
const std::optional<std::string>& expected_digest(const DownloadTarget& t) {
  return t.sha512 ? t.sha512 : t.sha256 ? t.sha256 : t.sha1;
}
digest::Algo digest_algo(const DownloadTarget& t) {
  return t.sha512 ? digest::Algo::sha512 : t.sha256 ? digest::Algo::sha256 : digest::Algo::sha1;
}
bool must_verify_present(const DownloadTarget& t) { return t.verify_present && expected_digest(t).has_value(); }

// Length of the file when it counts as already downloaded by its length
// alone; a target that must verify its digest is checked afterwards.
std::optional<uint64_t> present_length(const DownloadTarget& t) {
  struct stat st {};
  if (::stat(t.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const uint64_t len = static_cast<uint64_t>(st.st_size);
  if (t.size ? len == *t.size : len != 0) return len;
  return std::nullopt;
}

// Blocking: whether the present file's digest is the expected one. A file
// that cannot be read counts as not present, so it is fetched again.
bool digest_matches(const DownloadTarget& t) {
  auto got = digest::file_hex(digest_algo(t), t.path);
  return got && iequals(*got, *expected_digest(t));
}

rt::Task<std::optional<uint64_t>> present_checked(const DownloadTarget& t) {
  auto len = present_length(t);
  if (!len || !must_verify_present(t)) co_return len;
  const DownloadTarget* target = &t;
  auto check_job = [target] { return digest_matches(*target); };
  bool same = co_await rt::run_blocking(check_job);
  co_return same ? len : std::nullopt;
}

struct AttemptInfo {
  int attempt = 1;  // 1-based, at this address
  int status = 0;
  std::optional<std::chrono::nanoseconds> busy_wait;  // a busy answer: the policy's wait
  bool too_large = false;  // the body passed what the target allows
  bool never_started = false;  // the batch found the network down while it waited
};

// The most bytes a target's body may have: its declared size, else a cap far
// above any file the program fetches, so an endless answer cannot fill the disk.
uint64_t file_cap(const DownloadTarget& t, const TransferLimits& limits) {
  if (t.size && *t.size > 0) return *t.size;
  return limits.undeclared_file_cap;
}

Error too_large_error(const DownloadTarget& t, const TransferLimits& limits) {
  const std::string n = std::to_string(file_cap(t, limits));
  if (t.size && *t.size > 0)
    return Error(tr("Soubor je větší než ohlášených " + n + " bajtů", "The file is larger than its declared " + n + " bytes"));
  return Error(tr("Soubor je větší než " + n + " bajtů", "The file is larger than " + n + " bytes"));
}

// Shared by the downloads of one batch: set once the network is found down.
struct BatchState {
  std::atomic<bool> offline{false};
};

rt::Task<Status> attempt(HttpClient& client, const std::string& url, const DownloadTarget& target, const DoneCounter& done,
                         const RequestOptions& options, AttemptInfo& info) {
  auto sink = std::make_shared<FileSink>(part_file_for(target.path), digest_algo(target), !target.batch_durable, target.size,
                                         detail::waker_of(client));

  detail::TransferOptions opts;
  opts.sink = sink;
  opts.max_body_bytes = file_cap(target, client.limits());
  opts.control = options.control;
  opts.deadline = options.deadline;
  opts.done = done;
  opts.https_only = options.https_only;
  opts.follow_redirects = options.follow_redirects;
  opts.slots = options.slots;
  // A whole, good answer is written out, checked and placed on the blocking
  // pool straight from the client's thread; the caller resumes once it is done.
  struct Committed {
    std::optional<Result<std::string>> got;
  };
  auto committed = std::make_shared<Committed>();
  {
    const TargetPath* into = &target.path;
    const std::optional<std::string>* want = &expected_digest(target);
    const char* algo_name = target.sha512 ? "sha512" : target.sha256 ? "sha256" : "sha1";
    opts.then = [sink, committed, into, want, algo_name](detail::Outcome& out) {
      const bool whole = out.curl_code == 0 && !out.canceled && !out.timed_out && !out.too_large &&
                         !out.sink_failed && out.response.status >= 200 && out.response.status <= 299;
      if (!whole) return;
      try {
        committed->got = sink->commit(*into, *want, algo_name);
      } catch (const std::exception& e) {
        committed->got = Error(e.what());
      }
    };
  }
  HttpRequest req;
  req.url = url;
  req.headers = options.headers;
  detail::Outcome out = co_await detail::perform(client, std::move(req), std::move(opts));

  auto fail = [&](Error e) -> Status {
    // The bytes of a failed attempt were never kept: take them back out of the count.
    if (done && out.received) done->fetch_sub(out.received, std::memory_order_relaxed);
    sink->discard();
    return e;
  };

  info.status = out.response.status;
  if (out.never_started) {
    info.never_started = true;
    co_return fail(detail::canceled_error());
  }
  if (out.too_large) {
    info.too_large = true;
    co_return fail(too_large_error(target, client.limits()));
  }
  if (out.sink_failed) co_return fail(sink->write_error());
  if (out.curl_code != 0 || out.canceled || out.timed_out) co_return fail(detail::transfer_error(out));
  if (out.response.status < 200 || out.response.status > 299) {
    Error e("HTTP " + status_text(out.response.status));
    e.http_status = out.response.status;
    // The attempt count is the download's own; the policy only shapes the wait.
    RetryPolicy policy = options.retry.value_or(file_retry_policy());
    policy.attempts = std::numeric_limits<int>::max();
    Clock& c = policy.clock ? *policy.clock : client.clock();
    info.busy_wait = retry_wait(policy, info.attempt, out.response.status, out.response.headers, c.wall());
    co_return fail(std::move(e));
  }
  // The last writes, the fsync, the digest and the rename ran in the
  // transfer's completion (see opts.then).
  if (!committed->got) co_return fail(Error("not committed"));
  if (!*committed->got) co_return fail(std::move(*committed->got).error());
  co_return Status{};
}

std::chrono::nanoseconds wait_before(int k, const AttemptInfo& last) {
  if (last.busy_wait) return *last.busy_wait;
  return std::chrono::milliseconds(500) * k;
}

Error offline_error() {
  Error e(tr("Nelze se připojit k serveru. Zkontrolujte připojení k internetu.",
             "Couldn't connect to the server. Check your internet connection."));
  e.sys = std::make_error_code(std::errc::network_unreachable);
  return e;
}

rt::Task<bool> coroutine_canceled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

bool stop_asked(const RequestOptions& options) { return options.control && options.control->canceled(); }

rt::Task<Status> download(HttpClient& client, const DownloadTarget& target, DoneCounter done, RequestOptions options,
                          bool log_failure, BatchState* batch, bool judged = false) {
  std::optional<uint64_t> len;
  try {
    if (!judged) len = co_await present_checked(target);
  } catch (const boost::system::system_error& e) {
    if (!is_aborted(e)) throw;
    co_return detail::canceled_error();
  }
  if (len) {
    if (done) done->fetch_add(*len, std::memory_order_relaxed);
    co_return Status{};
  }
  Error last("no attempt");
  std::vector<const std::string*> addresses{&target.url};
  for (const auto& f : target.fallback_urls) addresses.push_back(&f);
  int tried = 0;
  for (const std::string* address : addresses) {
    AttemptInfo info;
    for (int k = 0; k < kAttemptsPerAddress; ++k) {
      if (stop_asked(options) || co_await coroutine_canceled()) co_return detail::canceled_error();
      if (batch && batch->offline.load()) co_return offline_error();
      if (k > 0) {
        try {
          // The fallbacks' waits run on the request's clock as its retries do.
          Clock& on = options.retry && options.retry->clock ? *options.retry->clock : client.clock();
          co_await detail::sleep_on(on, wait_before(k, info));
        } catch (const boost::system::system_error& e) {
          if (!is_aborted(e)) throw;
          co_return detail::canceled_error();
        }
        if (stop_asked(options)) co_return detail::canceled_error();
        if (batch && batch->offline.load()) co_return offline_error();
      }
      info = AttemptInfo{};
      info.attempt = k + 1;
      Status s = Error("no attempt");
      try {
        s = co_await attempt(client, *address, target, done, options, info);
      } catch (const boost::system::system_error& e) {
        if (!is_aborted(e)) throw;
        co_return detail::canceled_error();
      }
      if (s) co_return s;
      last = std::move(s).error();
      if (info.never_started && batch) {
        // Another transfer of the batch could not reach the network.
        batch->offline = true;
        co_return offline_error();
      }
      ++tried;
      log_debug(kTarget, "attempt {} of {} failed: {}", tried, *address, last.render());
      if (last.canceled) co_return last;
      // Past the deadline every further attempt would fail the same way.
      if (last.sys == std::errc::timed_out && options.deadline) co_return std::move(last).context("download " + target.url);
      if (batch && detail::is_connection_failure(last)) {
        // The network is down: the batch starts nothing more and this file is not retried.
        batch->offline = true;
        co_return std::move(last).context("download " + target.url);
      }
      // A missing file stays missing, an oversized one stays oversized: go
      // straight to the next address.
      if (last.http_status == 404 || info.too_large) break;
    }
  }
  if (log_failure) log_warn(kTarget, "download failed {}: {}", target.url, last.render());
  co_return std::move(last).context("download " + target.url);
}

}  // namespace

rt::Task<bool> target_present(const DownloadTarget& target) {
  co_return (co_await present_checked(target)).has_value();
}

fs::path part_file_for(const fs::path& target) { return part_path_for(target); }

rt::Task<Status> download_file(HttpClient& client, const DownloadTarget& target, RequestOptions options) {
  co_return co_await download(client, target, nullptr, std::move(options), true, nullptr);
}

rt::Task<Status> download_file_with_progress(HttpClient& client, const DownloadTarget& target, DoneCounter done,
                                             Control control) {
  RequestOptions options;
  options.control = std::move(control);
  co_return co_await download(client, target, std::move(done), std::move(options), false, nullptr);
}

rt::Task<Status> download_file_with_progress(HttpClient& client, const DownloadTarget& target, DoneCounter done,
                                             RequestOptions options) {
  co_return co_await download(client, target, std::move(done), std::move(options), false, nullptr);
}

namespace {

// The lanes of a batch over targets that stay alive (keep holds them when the
// batch owns them); judged: presence was decided by the caller.
rt::Task<Status> run_batch(HttpClient& client, std::shared_ptr<const void> keep, std::vector<const DownloadTarget*> todo,
                           size_t parallel, BatchProgress on_progress, Control control, bool judged) {
  if (todo.empty()) co_return Status{};
  const uint64_t total = todo.size();
  log_debug(kTarget, "downloading {} files ({} at a time)", total, parallel);

  struct Shared {
    HttpClient* client = nullptr;
    std::shared_ptr<const void> keep;
    std::vector<const DownloadTarget*> todo;
    bool judged = false;
    std::atomic<size_t> next{0};
    DoneCounter bytes = std::make_shared<std::atomic<uint64_t>>(0);
    std::mutex mutex;  // serialises the progress calls and guards first_error
    uint64_t finished = 0;
    std::optional<Error> first_error;
    BatchProgress progress;
    Control control;
    BatchState batch;
    std::atomic<bool> canceled{false};
    Slots slots;
  };
  auto shared = std::make_shared<Shared>();
  shared->client = &client;
  shared->keep = std::move(keep);
  shared->todo = std::move(todo);
  shared->judged = judged;
  shared->progress = std::move(on_progress);
  shared->control = std::move(control);
  shared->slots = std::make_shared<TransferSlots>(std::max<size_t>(1, parallel), true, true);
  if (shared->progress) shared->progress(0, total, 0);

  auto worker = [](std::shared_ptr<Shared> sh, uint64_t total) -> rt::Task<void> {
    for (;;) {
      if (sh->batch.offline.load() || sh->canceled.load()) co_return;
      size_t i = sh->next.fetch_add(1);
      if (i >= sh->todo.size()) co_return;
      RequestOptions options;
      options.control = sh->control;
      options.slots = sh->slots;
      Status s =
          co_await download(*sh->client, *sh->todo[i], sh->bytes, std::move(options), true, &sh->batch, sh->judged);
      std::lock_guard lock(sh->mutex);
      ++sh->finished;
      if (!s) {
        if (s.error().canceled) sh->canceled = true;
        if (!sh->first_error) sh->first_error = std::move(s).error();
      }
      if (sh->progress) sh->progress(sh->finished, total, sh->bytes->load());
    }
  };

  // Twice as many lanes as transfers: while one lane's file is checked and
  // placed, another's request already waits on the client's thread and takes
  // the freed slot there at once (at most `parallel` transfers move bytes).
  size_t lanes = std::max<size_t>(1, std::min<size_t>(2 * std::max<size_t>(1, parallel), shared->todo.size()));
  // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
  std::function<rt::Task<void>(size_t)> each = [shared, total, worker](size_t) { return worker(shared, total); };
  auto ex = co_await asio::this_coro::executor;
  co_await rt::all_lanes(ex, lanes, std::move(each));
  if (shared->batch.offline.load() && !shared->canceled.load()) {
    // One text for the whole batch rather than one per file.
    std::string cause = shared->first_error ? shared->first_error->render() : std::string("connection failed");
    log_warn(kTarget, "network unavailable, {} of {} files not fetched: {}", total - shared->finished, total, cause);
    co_return offline_error();
  }
  if (shared->canceled.load()) co_return detail::canceled_error();
  if (shared->first_error) co_return std::move(*shared->first_error);
  co_return Status{};
}

}  // namespace

rt::Task<Status> download_all(HttpClient& client, std::vector<DownloadTarget> targets, size_t parallel,
                              BatchProgress on_progress, Control control) {
  // Only what is missing is fetched and counted; a target whose digest must
  // be checked is judged when its turn comes.
  auto owned = std::make_shared<std::vector<DownloadTarget>>();
  owned->reserve(targets.size());
  for (auto& t : targets)
    if (must_verify_present(t) || !present_length(t)) owned->push_back(std::move(t));
  targets = {};
  std::vector<const DownloadTarget*> todo;
  todo.reserve(owned->size());
  for (const auto& t : *owned) todo.push_back(&t);
  co_return co_await run_batch(client, std::move(owned), std::move(todo), parallel, std::move(on_progress),
                               std::move(control), false);
}

rt::Task<Status> download_each(HttpClient& client, std::span<const DownloadTarget> targets, size_t parallel,
                               BatchProgress on_progress, Control control) {
  std::vector<const DownloadTarget*> todo;
  todo.reserve(targets.size());
  for (const auto& t : targets) todo.push_back(&t);
  co_return co_await run_batch(client, nullptr, std::move(todo), parallel, std::move(on_progress), std::move(control),
                               true);
}

RequestOptions document_options(const HttpClient& client) {
  RequestOptions options;
  options.max_body_bytes = kDocumentBodyCap;
  options.within(client.limits().document_timeout);
  return options;
}

rt::Task<Result<Json>> get_json(HttpClient& client, std::string url) {
  // Named: g++ 12 can destroy a temporary argument of a coroutine twice.
  RequestOptions options = document_options(client);
  co_return co_await get_json(client, std::move(url), std::move(options));
}

rt::Task<Result<Json>> get_json(HttpClient& client, std::string url, RequestOptions options) {
  HttpRequest req;
  req.url = url;
  auto resp = co_await send(client, std::move(req), std::move(options));
  if (!resp) {
    Error e = std::move(resp).error().context("GET " + url);
    log_warn(kTarget, "{}", e.render());
    co_return e;
  }
  std::string line = "GET " + url + " -> " + status_text(resp->status);
  log_debug(kTarget, "{}", line);
  if (resp->status < 200 || resp->status > 299) {
    Error e(line);
    e.http_status = resp->status;
    co_return e;
  }
  co_return parse_json(resp->body);
}

rt::Task<Result<Json>> get_json_cached(HttpClient& client, std::string url, fs::path cache_file,
                                       uint64_t max_age_secs) {
  std::error_code ec;
  auto mtime = fs::last_write_time(cache_file, ec);
  if (!ec) {
    auto age = client.clock().wall() - std::chrono::file_clock::to_sys(mtime);
    if (age >= std::chrono::seconds(0) &&
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count()) < max_age_secs) {
      auto cached = read_json_file(cache_file);
      if (cached) co_return std::move(*cached);
    }
  }
  auto fetched = co_await get_json(client, url);
  if (fetched) {
    // The value is good whether or not the cache can keep it.
    if (Status w = write_json_file(cache_file, *fetched); !w)
      log_warn(kTarget, "cache write failed {}: {}", path_to_utf8(cache_file), w.error().render());
    co_return fetched;
  }
  auto stale = read_json_file(cache_file);
  if (stale) co_return std::move(*stale);
  co_return fetched;
}

}  // namespace zarvo::net
