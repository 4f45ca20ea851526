// File downloads with the retry rule, the JSON fetches and the SHA-1 helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "logger/log.hpp"
#include "net/http.hpp"
#include "net/transfer.hpp"

namespace zarvo::net {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zarvo_client_lib::net";
constexpr int kAttemptsPerAddress = 3;
// A server may ask for a long pause; beyond this the attempt is made anyway.
constexpr std::chrono::seconds kMaxRetryAfter{120};

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string to_hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

class Sha1 {
 public:
  Sha1() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr) != 1) throw std::runtime_error("sha1");
  }
  void update(const void* p, size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    return to_hex(md, len);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx_;
};

// Streams a 2xx body into this writer's own part file, hashing as it goes.
class FileSink final : public detail::BodySink {
 public:
  explicit FileSink(fs::path part) : part_(std::move(part)) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status open() {
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return Error::from_errno(errno).context(path_to_utf8(part_));
    return {};
  }

  bool write(const char* data, size_t len) override {
    size_t off = 0;
    while (off < len) {
      ssize_t n = ::write(fd_, data + off, len - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        err_ = errno;
        return false;
      }
      off += static_cast<size_t>(n);
    }
    sha1_.update(data, len);
    return true;
  }

  Status close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Error::from_errno(errno).context(path_to_utf8(part_));
    return {};
  }

  Error write_error() const { return Error::from_errno(err_).context(path_to_utf8(part_)); }
  std::string digest() { return sha1_.hex(); }
  const fs::path& part() const { return part_; }

 private:
  fs::path part_;
  int fd_ = -1;
  int err_ = 0;
  Sha1 sha1_;
};

// Length of the file when it counts as already downloaded.
std::optional<uint64_t> present_length(const DownloadTarget& t) {
  std::error_code ec;
  if (!fs::is_regular_file(t.path, ec)) return std::nullopt;
  uint64_t len = fs::file_size(t.path, ec);
  if (ec) return std::nullopt;
  if (t.size ? len == *t.size : len != 0) return len;
  return std::nullopt;
}

struct AttemptInfo {
  int status = 0;
  std::optional<std::chrono::seconds> retry_after;
};

rt::Task<Status> attempt(const std::string& url, const DownloadTarget& target, const DoneCounter& done,
                         const Control& control, AttemptInfo& info) {
  std::error_code ec;
  if (target.path.has_parent_path()) {
    fs::create_directories(target.path.parent_path(), ec);
    if (ec) co_return Error::from_code(ec).context(path_to_utf8(target.path.parent_path()));
  }
  auto sink = std::make_shared<FileSink>(part_file_for(target.path));
  ZV_CO_TRY_STATUS(sink->open());

  detail::TransferOptions opts;
  opts.sink = sink;
  opts.control = control;
  opts.done = done;
  HttpRequest req;
  req.url = url;
  detail::Outcome out = co_await detail::perform(std::move(req), std::move(opts));

  auto fail = [&](Error e) -> Status {
    // The bytes of a failed attempt were never kept: take them back out of the count.
    if (done && out.received) done->fetch_sub(out.received, std::memory_order_relaxed);
    std::error_code ignored;
    fs::remove(sink->part(), ignored);
    return e;
  };

  info.status = out.response.status;
  if (out.sink_failed) co_return fail(sink->write_error());
  if (out.curl_code != 0 || out.canceled) co_return fail(detail::transfer_error(out));
  if (out.response.status < 200 || out.response.status > 299) {
    Error e("HTTP " + status_text(out.response.status));
    e.http_status = out.response.status;
    if (out.response.status == 429 || out.response.status == 503) {
      auto it = out.response.headers.find("retry-after");
      if (it != out.response.headers.end()) info.retry_after = parse_retry_after(it->second, clock().wall());
    }
    co_return fail(std::move(e));
  }
  if (Status s = sink->close(); !s) co_return fail(std::move(s).error());
  std::string got = sink->digest();
  if (target.sha1 && !iequals(got, *target.sha1))
    co_return fail(Error("sha1 mismatch (" + got + " != " + *target.sha1 + ")"));
  if (::rename(sink->part().c_str(), target.path.c_str()) != 0)
    co_return fail(Error::from_errno(errno).context(path_to_utf8(target.path)));
  co_return Status{};
}

std::chrono::nanoseconds wait_before(int k, const AttemptInfo& last) {
  using namespace std::chrono;
  if (last.status == 429 || last.status == 503) {
    if (last.retry_after) return std::min<nanoseconds>(*last.retry_after, kMaxRetryAfter);
    return seconds(1) * (1 << (k - 1));  // 1 s, then 2 s
  }
  return milliseconds(500) * k;
}

rt::Task<Status> download(const DownloadTarget& target, DoneCounter done, Control control, bool log_failure) {
  if (auto len = present_length(target)) {
    if (done) done->fetch_add(*len, std::memory_order_relaxed);
    co_return Status{};
  }
  Error last("no attempt");
  std::vector<const std::string*> addresses{&target.url};
  for (const auto& f : target.fallback_urls) addresses.push_back(&f);
  for (const std::string* address : addresses) {
    AttemptInfo info;
    for (int k = 0; k < kAttemptsPerAddress; ++k) {
      if (control && control->load() == 2) co_return detail::canceled_error();
      if (k > 0) {
        co_await rt::sleep_for(wait_before(k, info));
        if (control && control->load() == 2) co_return detail::canceled_error();
      }
      info = AttemptInfo{};
      Status s = co_await attempt(*address, target, done, control, info);
      if (s) co_return s;
      last = std::move(s).error();
      if (last.canceled) co_return last;
      // A missing file stays missing: go straight to the next address.
      if (last.http_status == 404) break;
    }
  }
  if (log_failure) log_warn(kTarget, "download failed {}: {}", target.url, last.render());
  co_return std::move(last).context("download " + target.url);
}

}  // namespace

fs::path part_file_for(const fs::path& target) {
  fs::path part = target;
  part += ".part-" + unique_suffix();
  return part;
}

rt::Task<Status> download_file(const DownloadTarget& target) {
  co_return co_await download(target, nullptr, nullptr, true);
}

rt::Task<Status> download_file_with_progress(const DownloadTarget& target, DoneCounter done, Control control) {
  co_return co_await download(target, std::move(done), std::move(control), false);
}

rt::Task<Status> download_all(std::vector<DownloadTarget> targets, size_t parallel, BatchProgress on_progress,
                              Control control) {
  // Only what is missing is fetched and counted.
  std::vector<DownloadTarget> todo;
  todo.reserve(targets.size());
  for (auto& t : targets)
    if (!present_length(t)) todo.push_back(std::move(t));
  if (todo.empty()) co_return Status{};
  const uint64_t total = todo.size();
  log_debug(kTarget, "downloading {} files ({} at a time)", total, parallel);

  struct Shared {
    std::vector<DownloadTarget> todo;
    std::atomic<size_t> next{0};
    DoneCounter bytes = std::make_shared<std::atomic<uint64_t>>(0);
    std::mutex mutex;  // serialises the progress calls and guards first_error
    uint64_t finished = 0;
    std::optional<Error> first_error;
    BatchProgress progress;
    Control control;
  };
  auto shared = std::make_shared<Shared>();
  shared->todo = std::move(todo);
  shared->progress = std::move(on_progress);
  shared->control = std::move(control);
  if (shared->progress) shared->progress(0, total, 0);

  auto worker = [](std::shared_ptr<Shared> sh, uint64_t total) -> rt::Task<void> {
    for (;;) {
      size_t i = sh->next.fetch_add(1);
      if (i >= sh->todo.size()) co_return;
      Status s = co_await download(sh->todo[i], sh->bytes, sh->control, true);
      std::lock_guard lock(sh->mutex);
      ++sh->finished;
      if (!s && !sh->first_error) sh->first_error = std::move(s).error();
      if (sh->progress) sh->progress(sh->finished, total, sh->bytes->load());
    }
  };

  size_t lanes = std::max<size_t>(1, std::min<size_t>(parallel, shared->todo.size()));
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, worker(shared, total), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(lanes);
  for (size_t i = 0; i < lanes; ++i) ops.push_back(asio::co_spawn(ex, worker(shared, total), asio::deferred));
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (auto& ep : errors)
    if (ep) std::rethrow_exception(ep);
  if (shared->first_error) co_return std::move(*shared->first_error);
  co_return Status{};
}

rt::Task<Result<Json>> get_json(std::string url) {
  HttpRequest req;
  req.url = url;
  auto resp = co_await send(std::move(req));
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

rt::Task<Result<Json>> get_json_cached(std::string url, fs::path cache_file, uint64_t max_age_secs) {
  std::error_code ec;
  auto mtime = fs::last_write_time(cache_file, ec);
  if (!ec) {
    auto age = clock().wall() - std::chrono::file_clock::to_sys(mtime);
    if (age >= std::chrono::seconds(0) &&
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count()) < max_age_secs) {
      auto cached = read_json_file(cache_file);
      if (cached) co_return std::move(*cached);
    }
  }
  auto fetched = co_await get_json(url);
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

std::string sha1_hex(std::string_view bytes) {
  Sha1 h;
  h.update(bytes.data(), bytes.size());
  return h.hex();
}

namespace {
// Digest of a whole file read in large blocks; "read <path>" names a failure.
Result<std::string> file_digest(const fs::path& path, const EVP_MD* md) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno).context("read " + path_to_utf8(path));
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    ::close(fd);
    return Error("digest unavailable");
  }
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error::from_errno(err).context("read " + path_to_utf8(path));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  return to_hex(out, len);
}
}  // namespace

Result<std::string> file_sha1(const fs::path& path) { return file_digest(path, EVP_sha1()); }
Result<std::string> file_sha256(const fs::path& path) { return file_digest(path, EVP_sha256()); }

}  // namespace zarvo::net
