#pragma once
// The HTTP client and the file downloads built on it. Every request of the
// back end goes through here and names the client it runs on: the App's (each
// module gets it in its dependencies), or a test's. A client is one libcurl
// multi handle on its own thread, one connection pool, HTTP/2 multiplexing,
// only http and https.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/task.hpp"

namespace zarvo {
class Clock;
}

namespace zarvo::net {

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, POST, PUT, DELETE, PATCH
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};          // sent for POST/PUT/PATCH
};

struct HttpResponse {
  int status = 0;
  std::string reason;          // standard reason phrase of the status
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string effective_url;   // after redirects
};

// "404 Not Found": the status as its code, a blank and its standard reason.
std::string status_text(int status);

// Shared by a caller and the requests it starts: cancel() ends them at once
// (and refuses later ones); pause() holds their bodies through libcurl's pause
// until resume(). Held time counts towards no limit but a deadline.
namespace detail {
class Waker;
}
class TransferControl {
 public:
  void cancel();
  bool canceled() const { return canceled_.load(); }
  void pause();
  void resume();
  bool paused() const { return paused_.load(); }

  // Inside the net module: a client that runs one of its requests, woken by
  // cancel() and resume() (only those clients, never another's).
  void watch(const std::shared_ptr<detail::Waker>& waker);

 private:
  void wake();

  std::atomic<bool> canceled_{false};
  std::atomic<bool> paused_{false};
  std::mutex wakers_mutex_;
  std::vector<std::weak_ptr<detail::Waker>> wakers_;  // guarded by wakers_mutex_
};
using Control = std::shared_ptr<TransferControl>;
inline Control make_control() { return std::make_shared<TransferControl>(); }

// In-memory bodies are capped: an endless answer must not grow memory.
inline constexpr uint64_t kDefaultBodyCap = 16u * 1024 * 1024;
// Metadata documents (manifests, version files, feeds).
inline constexpr uint64_t kDocumentBodyCap = 8u * 1024 * 1024;
inline constexpr std::chrono::seconds kDocumentTimeout{30};

// How a request the server answers as busy (429 Too Many Requests, and 503
// Service Unavailable unless left out) is asked again. The wait before the
// next attempt is the answer's Retry-After (delay seconds or an HTTP date)
// when it has one and the policy honours it, else the next of `schedule`, or
// without one `backoff`, doubled after each busy answer when `growing`;
// never longer than `max_wait`.
struct RetryPolicy {
  int attempts = 1;  // in all, the first included; 1: a busy answer is the answer
  // The waits before the second, third, … attempt (the last one repeats);
  // empty: backoff.
  std::vector<std::chrono::milliseconds> schedule{};
  std::chrono::milliseconds backoff{1000};
  bool growing = true;
  bool honour_retry_after = true;
  bool on_503 = true;
  std::chrono::seconds max_wait{120};
  // A Retry-After past max_wait: the busy answer is the answer (else the
  // wait is cut to max_wait and the request asked again).
  bool longer_gives_up = false;
  // The clock the waits run on; nullptr: the client's.
  Clock* clock = nullptr;
  // send(): the waits run through it instead of the clock, for a module that
  // waits through a sleep of its own.
  std::function<rt::Task<void>(std::chrono::milliseconds)> sleep{};
  // send(): told of each busy answer (the 1-based attempt and its status),
  // also of the last one, which no attempt follows.
  std::function<void(int attempt, int status)> on_busy{};
};

// The wait before the attempt after `attempt` (1-based) that was answered
// `status` with `headers` (names lower-cased); nothing when the policy asks
// no more: not a busy answer, attempts spent, or a pause it will not wait for.
std::optional<std::chrono::nanoseconds> retry_wait(const RetryPolicy& policy, int attempt, int status,
                                                   const std::multimap<std::string, std::string>& headers,
                                                   std::chrono::system_clock::time_point now);

// The rule of file downloads: three attempts per address, 1 s then 2 s apart
// without a Retry-After, at most 120 s.
RetryPolicy file_retry_policy();

// How many transfers of one batch move bytes at once, apart from how many
// downloads the batch runs. A request over the limit waits on the client's
// thread and starts there the moment another transfer of the batch ends,
// while that one's file is still being checked, flushed and renamed, so the
// batch keeps its transfers in flight without a hop per file. Shared by the
// requests of one client.
//
// A client has a few transfer lanes (a thread, a multi handle and its
// connections each). The limit is split between the lanes a batch uses, each
// lane holding at most its share, so the batch never has more than `limit`
// transfers under way whichever lanes run them. A lane's share is at least
// kMinShare; a request is given to the first lane with a free share, else to
// the one with the fewest waiting, so a narrow or short batch stays on one
// connection and a large one spreads.
class TransferSlots {
 public:
  static constexpr size_t kMaxLanes = 8;
  // A lane carries at least this many of a batch's transfers: a batch
  // narrower than twice this stays on one lane (one connection over HTTP/2).
  // 16: a second lane pays off where one thread's decryption bounds a wide
  // batch (48 asset objects or content files); the modpack import's 16 small
  // files on two lanes of 8 only paid a second connection and more CPU.
  static constexpr size_t kMinShare = 16;
  // stop_when_unreachable: once a transfer fails to reach its server at all,
  // the requests still waiting end without a connection attempt (a batch that
  // starts nothing more when the network is down).
  // canceled_as_one: the requests are one batch's and are only ever canceled
  // together. The first cancel closes the slots, so that a request still
  // waiting cannot take a slot a canceled transfer frees before its own
  // cancel has reached the client's thread.
  explicit TransferSlots(size_t limit, bool stop_when_unreachable = false, bool canceled_as_one = false)
      : limit_(std::max<size_t>(1, limit)),
        stop_when_unreachable_(stop_when_unreachable),
        canceled_as_one_(canceled_as_one) {}
  size_t limit() const { return limit_; }
  bool stop_when_unreachable() const { return stop_when_unreachable_; }
  bool canceled_as_one() const { return canceled_as_one_; }
  void close() { closed_ = true; }
  bool closed() const { return closed_.load(); }
  // The batch was canceled: closed, and what still waits ends as canceled.
  void cancel() {
    canceled_ = true;
    closed_ = true;
  }
  bool canceled() const { return canceled_.load(); }

  // The client, as a request is handed over: the lane (below `lanes`, the
  // client's count) that runs it. The batch keeps the lane count of its first
  // request.
  size_t assign(size_t lanes) {
    size_t want = std::clamp<size_t>(lanes, 1, std::min(std::max<size_t>(1, limit_ / kMinShare), kMaxLanes));
    size_t none = 0;
    lanes_.compare_exchange_strong(none, want);
    const size_t n = lanes_.load();
    size_t pick = 0;
    bool found = false;
    for (size_t i = 0; i < n && !found; ++i)
      if (lane_active_[i].load() + lane_waiting_[i].load() < share(i)) {
        pick = i;
        found = true;
      }
    if (!found) {
      for (size_t i = 1; i < n; ++i)
        if (lane_waiting_[i].load() < lane_waiting_[pick].load()) pick = i;
    }
    lane_waiting_[pick].fetch_add(1);
    return pick;
  }
  // The lane's thread: takes a slot of the lane's share when one is free.
  bool try_take(size_t lane = 0) {
    const size_t cap = share(lane);
    size_t n = lane_active_[lane].load();
    while (n < cap) {
      if (lane_active_[lane].compare_exchange_weak(n, n + 1)) {
        lane_waiting_[lane].fetch_sub(1);
        active_.fetch_add(1);
        return true;
      }
    }
    return false;
  }
  // A request that ends while it waits (canceled, timed out, batch closed).
  void leave(size_t lane = 0) { lane_waiting_[lane].fetch_sub(1); }
  void give_back(size_t lane = 0) {
    active_.fetch_sub(1);
    lane_active_[lane].fetch_sub(1);
  }
  // Transfers of the batch under way, on every lane together.
  size_t active() const { return active_.load(); }
  // The most transfers lane `i` runs at once for this batch.
  size_t share(size_t lane) const {
    const size_t n = std::max<size_t>(1, lanes_.load());
    return limit_ / n + (lane < limit_ % n ? 1 : 0);
  }

 private:
  const size_t limit_;
  const bool stop_when_unreachable_;
  const bool canceled_as_one_;
  std::atomic<size_t> lanes_{0};
  std::atomic<size_t> active_{0};
  std::array<std::atomic<size_t>, kMaxLanes> lane_active_{};
  std::array<std::atomic<size_t>, kMaxLanes> lane_waiting_{};
  std::atomic<bool> closed_{false};
  std::atomic<bool> canceled_{false};
};
using Slots = std::shared_ptr<TransferSlots>;

// The limits and extras of one request. Besides `control`, a request also ends
// as canceled when the awaiting coroutine's cancellation slot fires (for
// example the losing side of `||` with a timer).
struct RequestOptions {
  // The request fails (Error::timed_out) when it has not completed by then.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  uint64_t max_body_bytes = kDefaultBodyCap;  // 0: no cap; ignored for file downloads
  Control control{};
  std::vector<std::pair<std::string, std::string>> headers{};  // added to the request's own
  // Refuses plain http, for the request and every redirect.
  bool https_only = false;
  // Answers a redirect as it is instead of following it (a request carrying a
  // key must not hand it to another host).
  bool follow_redirects = true;
  // Busy answers asked again. send(): none unless given, and a deadline is
  // then each attempt's own, as far from its start as the first one's.
  // download_file(): file_retry_policy() unless given (its attempt count is
  // the per-address one, shared with other failures).
  std::optional<RetryPolicy> retry{};
  // Shared with the other requests of a batch: this one's transfer waits
  // for a free slot (see TransferSlots).
  Slots slots{};

  // A deadline `d` from now.
  RequestOptions& within(std::chrono::steady_clock::duration d) {
    deadline = std::chrono::steady_clock::now() + d;
    return *this;
  }
};

// Transfer lanes of a client unless it asks for another count. Two: one
// lane's thread decrypts a whole batch's connection and bounds it at about
// curl's time; two carry a large batch over two connections in about two
// thirds of curl's (20,000 asset objects), where four cost more CPU for
// little more. Their memory stays within the program's goal only because the
// programs' mains cap glibc's malloc arenas (each lane's thread kept the
// bodies it had gathered in an arena of its own); see docs/performance.md.
inline constexpr size_t kTransferLanes = 2;

// A transfer that moves fewer than low_speed_bytes per second for low_speed_secs
// fails (paused time does not count); there is no limit on the total time.
// JSON documents must be answered within document_timeout (see get_json).
struct TransferLimits {
  long connect_secs = 15;
  long low_speed_bytes = 100;
  long low_speed_secs = 30;
  std::chrono::milliseconds document_timeout = kDocumentTimeout;
  // A file download whose target declares no size stops past this many bytes.
  uint64_t undeclared_file_cap = uint64_t{4} << 30;
};

// What a client is made with besides its clock; production takes the defaults.
struct ClientOptions {
  // Transfer lanes, 1 to TransferSlots::kMaxLanes.
  size_t lanes = kTransferLanes;
  // The endpoints' connect-to map (Endpoints::connect_to), applied only as
  // connect_to.hpp says.
  std::vector<std::pair<std::string, std::string>> connect_to{};
  // A test makes a stalled transfer fail within the test with shorter ones.
  TransferLimits limits{};
  // A CA certificate file (PEM) trusted instead of the system store, for
  // tests, which reach only their own loopback servers (whole-process tests
  // name it in ZARVO_EXTRA_CA_FILE: extra_ca_from_environment()). Empty: the
  // system store.
  std::string extra_ca_file{};
};

// The CA file a whole-process test names in ZARVO_EXTRA_CA_FILE, for the
// program's own client; empty when it names none (production).
std::string extra_ca_from_environment();

// A few transfer lanes, each a libcurl multi handle on its own thread with its
// own connections. Single requests run on the first lane; a batch sharing
// TransferSlots spreads over the lanes once it has more transfers than one
// lane's share (see TransferSlots), so a large batch to one host is carried by
// several connections, decrypted on several threads. The App owns one client
// and hands it to its modules; nothing reaches a client that was not handed to
// it.
class HttpClient {
 public:
  // On real time, with the default options.
  HttpClient();
  // The waits of its retries and fallbacks, and the wall time that Retry-After
  // dates and cache ages are read against, run on clock (a test's fake one
  // makes them instant); it outlives the client.
  explicit HttpClient(Clock& clock, ClientOptions options = {});
  ~HttpClient();  // stop()s
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Stops and joins the lanes' threads; every outstanding and later request
  // completes as canceled. Safe to call twice.
  void stop();

  size_t lanes() const;

  // One request on this client (as the free send() on it).
  rt::Task<Result<HttpResponse>> send(HttpRequest request, RequestOptions options = {});

  Clock& clock() const { return *clock_; }
  const TransferLimits& limits() const { return options_.limits; }
  // The CA file trusted instead of the system store (empty: the system's);
  // the WebSocket links of the same modules trust what this client trusts.
  const std::string& extra_ca_file() const { return options_.extra_ca_file; }

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  Clock* clock_;
  const ClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

// Every function below that makes a request runs it on `client`, which
// outlives the call; once the client stopped, requests fail as canceled.

// One request, whole body in memory. Fails only when the request could not be
// sent or the body not read (over the cap, past the deadline, canceled); any
// HTTP status is a response. Retries busy answers only by options.retry.
rt::Task<Result<HttpResponse>> send(HttpClient& client, HttpRequest request, RequestOptions options = {});

// A target's path kept as its text alone. A std::filesystem::path also holds
// its parsed components (hundreds of bytes for a deep path under the data
// folder), which a batch of tens of thousands of targets would carry for
// nothing; the few operations a download needs work on the text.
class TargetPath {
 public:
  TargetPath() = default;
  TargetPath(const std::filesystem::path& p) : text_(p.native()) {}  // NOLINT: converts like a path
  explicit TargetPath(std::string text) : text_(std::move(text)) {}
  operator std::filesystem::path() const { return std::filesystem::path(text_); }  // NOLINT

  const std::string& native() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  std::string string() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::filesystem::path fs_path() const { return std::filesystem::path(text_); }
  std::filesystem::path filename() const { return fs_path().filename(); }
  std::filesystem::path parent_path() const { return fs_path().parent_path(); }

  friend bool operator==(const TargetPath& a, const TargetPath& b) { return a.text_ == b.text_; }
  // As paths compare (by component), without the conversion being ambiguous.
  friend bool operator==(const TargetPath& a, const std::filesystem::path& b) { return a.fs_path() == b; }

 private:
  std::string text_;
};

// One file to fetch.
struct DownloadTarget {
  std::string url{};
  std::vector<std::string> fallback_urls{};
  TargetPath path{};
  std::optional<std::string> sha1{};  // hex, compared case-insensitively
  // Decides whether the file is present, and the most bytes its download may
  // bring (a longer body fails the attempt as soon as it passes this).
  std::optional<uint64_t> size{};
  // Hex, compared case-insensitively; when given it is checked instead of sha1.
  std::optional<std::string> sha512{};
  // Hex, hashed as the body streams and checked instead of sha1 (sha512, when
  // given, wins). Every digest mismatch fails with sys illegal_byte_sequence.
  std::optional<std::string> sha256{};
  // A file already at path counts as present only when its digest (sha512,
  // else sha1) matches as well; otherwise it is fetched again and replaced.
  bool verify_present = false;
  // Named by its content and checked by a record the caller keeps: written
  // without an fsync of its own; the caller makes the batch durable
  // (zarvo::sync_file_system in core/fs.hpp) before it records the files as
  // checked, so a crash before that leaves files the record does not vouch for.
  bool batch_durable = false;
};

// Bytes received, shared with the download list.
using DoneCounter = std::shared_ptr<std::atomic<uint64_t>>;

// Whether the file at target.path counts as downloaded, by the rule
// download_file applies before it fetches anything: the target's size when
// given (else a file that is not empty), and with verify_present its digest,
// read on the blocking pool.
rt::Task<bool> target_present(const DownloadTarget& target);

// Streams to a part file unique to this writer, never past the target's size
// (else the client's limits().undeclared_file_cap); the disk writes and the hash
// run on the blocking pool (the transfer is held while the writer is behind).
// The part file is fsynced (unless batch_durable) and renamed into place only
// when whole and right.
// Retries by the retry rule, then the fallback addresses. options.control,
// options.deadline (for the whole download, retries included) and the
// caller's cancellation slot end it as canceled / timed out; a canceled or
// failed download leaves no part file.
rt::Task<Status> download_file(HttpClient& client, const DownloadTarget& target, RequestOptions options = {});
rt::Task<Status> download_file_with_progress(HttpClient& client, const DownloadTarget& target, DoneCounter done,
                                             Control control);
// The same with the request's own options (options.control pauses and
// cancels; https_only holds every redirect to https as well).
rt::Task<Status> download_file_with_progress(HttpClient& client, const DownloadTarget& target, DoneCounter done,
                                             RequestOptions options);

// Fetches many targets with at most `parallel` transfers at once. Progress is
// reported through on_progress(done_files, total_files, bytes) when given.
// The first failure is returned after the others have ended. When a transfer
// fails to reach its server at all (name not resolved, connection refused,
// network unreachable) no further file is started and the batch fails with
// one text saying the network is unavailable.
using BatchProgress = std::function<void(uint64_t done_files, uint64_t total_files, uint64_t bytes)>;
rt::Task<Status> download_all(HttpClient& client, std::vector<DownloadTarget> targets, size_t parallel,
                              BatchProgress on_progress = {}, Control control = {});

// As download_all, for targets the caller has already judged missing (each
// is fetched, none looked at first) and keeps alive until this ends.
rt::Task<Status> download_each(HttpClient& client, std::span<const DownloadTarget> targets, size_t parallel,
                               BatchProgress on_progress = {}, Control control = {});

// A JSON document. Without options: capped at kDocumentBodyCap and answered
// within the client's limits().document_timeout (kDocumentTimeout).
rt::Task<Result<Json>> get_json(HttpClient& client, std::string url);
rt::Task<Result<Json>> get_json(HttpClient& client, std::string url, RequestOptions options);
rt::Task<Result<Json>> get_json_cached(HttpClient& client, std::string url, std::filesystem::path cache_file,
                                       uint64_t max_age_secs);

// The options get_json uses on this client when given none.
RequestOptions document_options(const HttpClient& client);

// ---- Additions beyond the first interface ----

// "ZarvoClient/0.1.0 (<code page>; <video channel>)".
std::string user_agent();

// How long a Retry-After value (delay seconds or an HTTP date) asks to wait,
// counted from now; nothing when the value is neither.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

// The part file of one writer: the target's full name, ".part" and a suffix
// unique to this call, in the target's folder.
std::filesystem::path part_file_for(const std::filesystem::path& target);

}  // namespace zarvo::net
