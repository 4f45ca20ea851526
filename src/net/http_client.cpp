// The shared client: one libcurl multi handle driven by a thread of its own.
// Requests are handed over through a queue and a wake-up; each one completes as
// an asynchronous operation on the executor of the task that started it.
#include <curl/curl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/module_clock.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "logger/log.hpp"
#include "net/http.hpp"
#include "net/connect_to.hpp"
#include "net/transfer.hpp"
#include "settings/settings.hpp"

namespace zarvo::net {

namespace asio = boost::asio;

std::string reason_phrase(int status);

namespace {

constexpr const char* kUserAgent =
    "ZarvoClient/0.1.0 (https://github.com/zarvo-client; https://www.youtube.com/@zarvo)";
constexpr long kFileBufferSize = 64 * 1024;
constexpr const char* kLaneThreadName = "zarvo-http";
// Bodies of failed answers are kept only for messages and logs.
constexpr size_t kErrorBodyCap = 64 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

class CompletionBase {
 public:
  virtual ~CompletionBase() = default;
  virtual void complete(detail::Outcome out) = 0;
};

// Holds the awaiting task's handler until the transfer ends, then posts it to the
// handler's own executor (never runs it on the client thread).
template <class Handler>
class Completion final : public CompletionBase {
 public:
  explicit Completion(Handler h) : handler_(std::move(h)) {}
  void complete(detail::Outcome out) override {
    auto ex = asio::get_associated_executor(handler_);
    asio::post(ex, [h = std::move(handler_), o = std::move(out)]() mutable {
      // The operation is over: its slot no longer reaches the transfer.
      asio::get_associated_cancellation_slot(h).clear();
      h(std::move(o));
    });
  }

 private:
  Handler handler_;
};

class TransferLane;

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  HttpRequest request;
  detail::TransferOptions opts;
  detail::Outcome out;
  bool status_known = false;
  bool success_body = false;
  bool held = false;
  bool holds_slot = false;  // counted in opts.slots as under way
  bool slot_waits = false;  // counted in opts.slots as waiting for a slot
  size_t lane_index = 0;    // the lane of its client that runs it
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Set from the awaiting task's cancellation slot, on any thread.
  std::shared_ptr<std::atomic<bool>> slot_canceled = std::make_shared<std::atomic<bool>>(false);
  HttpClient::Impl* client = nullptr;
  TransferLane* lane = nullptr;
  std::unique_ptr<CompletionBase> completion;

  bool cancel_requested() const {
    return slot_canceled->load() || (opts.control && opts.control->canceled());
  }
  bool must_hold() const {
    return (opts.control && opts.control->paused()) || (opts.sink && !opts.sink->has_room()) ||
           (reading_held && opts.source && !opts.source->ready());
  }
  bool reading_held = false;  // the body source had nothing yet

  ~Transfer();
};

// One transfer lane: a libcurl multi handle driven by a thread of its own,
// with its own connections.
class TransferLane {
 public:
  explicit TransferLane(detail::Waker& waker) : waker_(waker) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("http client");
    multi_ = curl_multi_init();
    if (!multi_) throw std::runtime_error("http client");
    // HTTP/2 multiplexes over one connection where the server offers it;
    // over HTTP/1.1 each transfer in flight to a host gets its own
    // connection, as curl --parallel does, up to the widest batch (48).
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 64L);
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, 128L);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 128L);
    waker_.add(multi_);
    thread_ = std::thread([this] { run(); });
    // Named, so a look at the process (or a test) tells the lanes apart.
    pthread_setname_np(thread_.native_handle(), kLaneThreadName);
  }

  ~TransferLane() {
    stop();
    curl_multi_cleanup(multi_);
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    std::lock_guard join_lock(join_mutex_);
    if (thread_.joinable()) thread_.join();
  }

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        incoming_.push_back(t.release());
      }
    }
    if (t) {
      // Stopped: the request is never sent.
      t->out.canceled = true;
      finish(t.release(), false);
      return;
    }
    curl_multi_wakeup(multi_);
  }

  // Client thread only: a transfer held by its pause or by a full sink.
  void hold(Transfer* t) {
    if (t->held) return;
    t->held = true;
    held_.push_back(t);
  }

 private:
  void run() {
    uint64_t seen_epoch = waker_.epoch();
    for (;;) {
      std::vector<Transfer*> fresh;
      bool stopping = false;
      {
        std::lock_guard lock(mutex_);
        fresh.swap(incoming_);
        stopping = stopping_;
      }
      if (stopping) {
        for (Transfer* t : fresh) {
          t->out.canceled = true;
          finish(t, false);
        }
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      for (Transfer* t : fresh) {
        if (t->cancel_requested()) {
          t->out.canceled = true;
          finish(t, false);
          continue;
        }
        if (t->opts.deadline && *t->opts.deadline <= now) {
          t->out.timed_out = true;
          finish(t, false);
          continue;
        }
        if (t->opts.slots && !waiting_.empty()) {
          // Behind the ones already waiting, whatever batch they belong to.
          waiting_.push_back(t);
          continue;
        }
        start(t);
      }
      if (uint64_t epoch = waker_.epoch(); epoch != seen_epoch) {
        seen_epoch = epoch;
        end_where([](Transfer* t) { return t->cancel_requested(); }, [](Transfer* t) { t->out.canceled = true; });
        end_waiting_where([](Transfer* t) { return t->cancel_requested(); },
                          [](Transfer* t) { t->out.canceled = true; });
      }
      end_where([now](Transfer* t) { return t->opts.deadline && *t->opts.deadline <= now; },
                [](Transfer* t) { t->out.timed_out = true; });
      end_waiting_where([now](Transfer* t) { return t->opts.deadline && *t->opts.deadline <= now; },
                        [](Transfer* t) { t->out.timed_out = true; });
      start_waiting();
      resume_released();

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
        t->out.curl_code = m->data.result;
        detach(t);
        finish(t, true);
      }
      // A slot freed above goes to the next waiting request at once, without
      // waiting for the poll.
      const bool started = start_waiting();
      // Held transfers are looked at every 200 ms besides their wake-ups;
      // otherwise libcurl's own timers, the nearest deadline and wake-ups decide.
      auto wait = std::chrono::milliseconds(started ? 0 : held_.empty() ? 1000 : 200);
      const auto after = std::chrono::steady_clock::now();
      auto nearer = [&wait, after](const std::vector<Transfer*>& list) {
        for (Transfer* t : list) {
          if (!t->opts.deadline) continue;
          auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(*t->opts.deadline - after);
          wait = std::max(std::chrono::milliseconds(0), std::min(wait, left_ms));
        }
      };
      nearer(active_);
      nearer(waiting_);
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    // Stopped: whatever is still running or waiting ends as canceled.
    std::vector<Transfer*> rest;
    rest.swap(active_);
    for (Transfer* t : rest) {
      curl_multi_remove_handle(multi_, t->easy);
      t->out.canceled = true;
      finish(t, true);
    }
    held_.clear();
    std::vector<Transfer*> queued;
    queued.swap(waiting_);
    for (Transfer* t : queued) {
      t->out.canceled = true;
      finish(t, false);
    }
  }

  // Client thread: adds the transfer to the multi handle, or queues it while
  // its batch has no free slot.
  void start(Transfer* t) {
    if (begin(t) == Begun::waits) waiting_.push_back(t);
  }

  // Client thread: starts waiting requests, in the order they came, while
  // their batches have free slots. Whether any started.
  bool start_waiting() {
    if (waiting_.empty()) return false;
    bool any = false;
    std::vector<Transfer*> queued;
    queued.swap(waiting_);
    for (Transfer* t : queued) {
      const Begun b = begin(t);
      if (b == Begun::waits) waiting_.push_back(t);
      any = any || b == Begun::added;
    }
    return any;
  }

  enum class Begun { added, ended, waits };
  // Client thread: one transfer's start. A closed batch ends it unsent; a
  // batch without a free slot leaves it to wait (the caller keeps it).
  Begun begin(Transfer* t) {
    if (t->opts.slots && t->opts.slots->closed()) {
      t->out.canceled = true;
      // Closed because the network is down, unless the batch was canceled.
      t->out.never_started = !t->opts.slots->canceled();
      finish(t, false);
      return Begun::ended;
    }
    if (t->opts.slots) {
      if (!t->opts.slots->try_take(t->lane_index)) return Begun::waits;
      t->slot_waits = false;
      t->holds_slot = true;
    }
    CURLMcode mc = curl_multi_add_handle(multi_, t->easy);
    if (mc != CURLM_OK) {
      t->out.curl_code = CURLE_FAILED_INIT;
      t->out.curl_error = curl_multi_strerror(mc);
      finish(t, false);
      return Begun::ended;
    }
    active_.push_back(t);
    return Begun::added;
  }

  template <class Pred, class Mark>
  void end_waiting_where(Pred pred, Mark mark) {
    if (waiting_.empty()) return;
    std::vector<Transfer*> ending;
    std::erase_if(waiting_, [&](Transfer* t) {
      if (!pred(t)) return false;
      ending.push_back(t);
      return true;
    });
    for (Transfer* t : ending) {
      mark(t);
      finish(t, false);
    }
  }

  void detach(Transfer* t) {
    curl_multi_remove_handle(multi_, t->easy);
    std::erase(active_, t);
    if (t->held) std::erase(held_, t);
  }

  template <class Pred, class Mark>
  void end_where(Pred pred, Mark mark) {
    std::vector<Transfer*> ending;
    for (Transfer* t : active_)
      if (pred(t)) ending.push_back(t);
    for (Transfer* t : ending) {
      detach(t);
      mark(t);
      finish(t, true);
    }
  }

  void resume_released() {
    if (held_.empty()) return;
    std::vector<Transfer*> held;
    held.swap(held_);
    for (Transfer* t : held) {
      if (t->must_hold()) {
        held_.push_back(t);
        continue;
      }
      t->held = false;
      t->reading_held = false;
      // May call the write callback at once, which can hold the transfer again.
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }
  }

  void finish(Transfer* t, bool sent) {
    std::unique_ptr<Transfer> own(t);
    if (t->holds_slot) {
      // Closed before the slot is freed, so no waiting request takes it.
      const CURLcode code = static_cast<CURLcode>(t->out.curl_code);
      if (t->opts.slots->stop_when_unreachable() &&
          (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY))
        t->opts.slots->close();
      t->holds_slot = false;
      t->opts.slots->give_back(t->lane_index);
      if (t->opts.slots->closed()) waker_.wake();
    }
    if (t->slot_waits) {
      t->slot_waits = false;
      t->opts.slots->leave(t->lane_index);
    }
    if (sent) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->out.response.status = static_cast<int>(status);
      t->out.response.reason = reason_phrase(static_cast<int>(status));
      char* eff = nullptr;
      if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff)
        t->out.response.effective_url = eff;
      if (t->out.curl_code != CURLE_OK && t->out.curl_error.empty()) {
        t->out.curl_error = t->errbuf[0] ? std::string(t->errbuf)
                                         : curl_easy_strerror(static_cast<CURLcode>(t->out.curl_code));
      }
      long os_errno = 0;
      if (t->out.curl_code != CURLE_OK && curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK)
        t->out.os_errno = static_cast<int>(os_errno);
    }
    auto completion = std::move(t->completion);
    detail::Outcome out = std::move(t->out);
    auto then = std::move(t->opts.then);
    own.reset();
    if (!then) {
      completion->complete(std::move(out));
      return;
    }
    asio::post(rt::blocking_pool(), [then = std::move(then), c = std::move(completion), o = std::move(out)]() mutable {
      then(o);
      c->complete(std::move(o));
    });
  }

  detail::Waker& waker_;  // the client's; outlives the lane
  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  bool stopping_ = false;            // guarded by mutex_
  std::vector<Transfer*> incoming_;  // guarded by mutex_
  std::vector<Transfer*> active_;    // client thread only
  std::vector<Transfer*> held_;      // client thread only
  std::vector<Transfer*> waiting_;   // client thread only: for a slot, in order
  std::mutex join_mutex_;
  std::thread thread_;
};

}  // namespace

// The lanes of one client. Each request goes to one lane for its whole life:
// single requests to the first, a batch's by its TransferSlots.
struct HttpClient::Impl {
  explicit Impl(const ClientOptions& options)
      : connect_to(options.connect_to), limits(options.limits), extra_ca(options.extra_ca_file) {
    const size_t count = std::clamp<size_t>(options.lanes, 1, TransferSlots::kMaxLanes);
    for (size_t i = 0; i < count; ++i) lanes.push_back(std::make_unique<TransferLane>(*waker));
  }
  ~Impl() {
    {
      std::lock_guard lock(spare_mutex);
      closing = true;
    }
    stop();
    // A control or a sink that outlives the client wakes nothing from now on.
    waker->close();
    for (CURL* e : spare) curl_easy_cleanup(e);
  }

  void stop() {
    for (auto& lane : lanes) lane->stop();
  }

  // The endpoints' connect-to map this client was made with (tests only).
  const std::vector<std::pair<std::string, std::string>> connect_to;
  const TransferLimits limits;
  const std::string extra_ca;  // empty: the system's trust store
  // Wakes this client's lanes and no other client's.
  const std::shared_ptr<detail::Waker> waker = std::make_shared<detail::Waker>();

  // A handle of an ended transfer, reset, or none. Taking one over making one
  // spares each transfer libcurl's allocation of the handle and its receive
  // buffer; those were made on the caller's thread and freed on the lane's,
  // which spread them over the allocator's per-thread arenas.
  CURL* take_easy() {
    std::lock_guard lock(spare_mutex);
    if (spare.empty()) return nullptr;
    CURL* e = spare.back();
    spare.pop_back();
    return e;
  }

  // Keeps an ended transfer's handle for the next; false when it is not
  // kept (the client is going, or enough are kept) and the caller ends it.
  bool give_easy(CURL* e) {
    curl_easy_reset(e);
    std::lock_guard lock(spare_mutex);
    if (closing || spare.size() >= kSpareHandles) return false;
    spare.push_back(e);
    return true;
  }

  // More than the transfers a batch keeps in flight.
  static constexpr size_t kSpareHandles = 128;
  std::mutex spare_mutex;
  std::vector<CURL*> spare;  // guarded by spare_mutex
  bool closing = false;      // guarded by spare_mutex

  void submit(std::unique_ptr<Transfer> t) {
    size_t i = 0;
    if (t->opts.slots) {
      i = t->opts.slots->assign(lanes.size());
      t->slot_waits = true;
    }
    t->lane_index = i;
    t->lane = lanes[i].get();
    t->lane->submit(std::move(t));
  }

  std::vector<std::unique_ptr<TransferLane>> lanes;
};

Transfer::~Transfer() {
  // The handle goes back to its client for the next transfer (removed from
  // its lane's multi handle by now); without one it ends here.
  if (easy && !(client && client->give_easy(easy))) curl_easy_cleanup(easy);
  if (header_list) curl_slist_free_all(header_list);
  if (connect_to) curl_slist_free_all(connect_to);
}

HttpClient::HttpClient() : HttpClient(real_clock()) {}
HttpClient::HttpClient(Clock& clock, ClientOptions options)
    : clock_(&clock), options_(std::move(options)), impl_(std::make_unique<Impl>(options_)) {}
HttpClient::~HttpClient() = default;
void HttpClient::stop() { impl_->stop(); }
size_t HttpClient::lanes() const { return impl_->lanes.size(); }


void TransferControl::cancel() {
  canceled_ = true;
  wake();
}

void TransferControl::pause() { paused_ = true; }

void TransferControl::resume() {
  paused_ = false;
  wake();
}

void TransferControl::watch(const std::shared_ptr<detail::Waker>& waker) {
  std::lock_guard lock(wakers_mutex_);
  std::erase_if(wakers_, [](const std::weak_ptr<detail::Waker>& w) { return w.expired(); });
  for (const auto& w : wakers_)
    if (w.lock() == waker) return;
  wakers_.push_back(waker);
}

void TransferControl::wake() {
  std::vector<std::shared_ptr<detail::Waker>> wakers;
  {
    std::lock_guard lock(wakers_mutex_);
    for (const auto& w : wakers_)
      if (auto waker = w.lock()) wakers.push_back(std::move(waker));
  }
  for (const auto& waker : wakers) waker->wake();
}

namespace {

size_t on_header(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim 1xx): only the last one's headers count.
    t->out.response.headers.clear();
    t->status_known = false;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0)
    t->out.response.headers.emplace(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  if (t->cancel_requested()) {
    t->out.canceled = true;
    return 0;
  }
  if (t->opts.control && t->opts.control->paused()) {
    t->lane->hold(t);
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!t->status_known) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->success_body = status >= 200 && status <= 299;
    t->status_known = true;
    // An answer that announces more than the cap ends before its body is read.
    curl_off_t announced = -1;
    if (t->success_body && t->opts.max_body_bytes &&
        curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0 &&
        static_cast<uint64_t>(announced) > t->opts.max_body_bytes) {
      t->out.too_large = true;
      return 0;
    }
  }
  if (!t->success_body) {
    std::string& body = t->out.response.body;
    if (body.size() < kErrorBodyCap) body.append(data, std::min(len, kErrorBodyCap - body.size()));
    return len;
  }
  if (t->opts.max_body_bytes && t->out.received + len > t->opts.max_body_bytes) {
    t->out.too_large = true;
    return 0;
  }
  if (t->opts.sink) {
    switch (t->opts.sink->write(data, len)) {
      case detail::BodySink::Take::taken: break;
      case detail::BodySink::Take::full:
        // The writer is behind: curl keeps these bytes and offers them again.
        t->lane->hold(t);
        return CURL_WRITEFUNC_PAUSE;
      case detail::BodySink::Take::failed: t->out.sink_failed = true; return 0;
    }
  } else {
    t->out.response.body.append(data, len);
  }
  t->out.received += len;
  if (t->opts.done) t->opts.done->fetch_add(len, std::memory_order_relaxed);
  return len;
}

size_t on_read(char* out, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->cancel_requested()) {
    t->out.canceled = true;
    return CURL_READFUNC_ABORT;
  }
  const detail::BodySource::Piece piece = t->opts.source->read(out, size * n);
  if (piece.failed) {
    t->out.sink_failed = true;
    return CURL_READFUNC_ABORT;
  }
  if (piece.len == 0 && !piece.end) {
    // The reader is behind: the transfer waits without spinning.
    t->reading_held = true;
    t->lane->hold(t);
    return CURL_READFUNC_PAUSE;
  }
  t->reading_held = false;
  return piece.len;
}

std::unique_ptr<Transfer> make_transfer(HttpRequest request, detail::TransferOptions opts, HttpClient::Impl& client) {
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->opts = std::move(opts);
  CURL* e = client.take_easy();
  if (!e) e = curl_easy_init();
  if (!e) throw std::runtime_error("curl_easy_init");
  t->easy = e;
  const HttpRequest& r = t->request;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  // Only the web: no file://, ftp:// or others through an address from outside.
  const char* protocols = t->opts.https_only ? "https" : "http,https";
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, t->opts.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, client.limits.connect_secs);
  // A stalled transfer fails; a slow but moving one may take as long as it needs.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, client.limits.low_speed_bytes);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, client.limits.low_speed_secs);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (r.url.size() >= 8 && lower(r.url.substr(0, 8)) == "https://") curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  if (const std::string& ca = client.extra_ca; !ca.empty()) {
    for (const auto& line : detail::connect_to_lines(client.connect_to, ca))
      t->connect_to = curl_slist_append(t->connect_to, line.c_str());
    if (t->connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to);
    // Tests reach only their own loopback servers, so the test CA is the
    // whole trust store then: loading the system's ~140 roots for every new
    // connection (the store may not be cached while a hook adds to it) made
    // each TLS handshake cost a tenth of a second, seconds under TSan. curl
    // caches the store by file name, so clearing the hook brings the system's
    // roots back for later transfers.
    curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  // A file's body comes in reads of up to 64 KiB instead of libcurl's 16 KiB:
  // a quarter of the receive calls and of the calls into the sink (hash and
  // gather), for 48 KiB more per transfer in flight.
  if (t->opts.sink) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kFileBufferSize);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  // A header without a value takes away the one libcurl would add itself
  // (a body sent without a Content-Type).
  for (const auto& [name, value] : r.headers)
    t->header_list = curl_slist_append(t->header_list, (value.empty() ? name + ":" : name + ": " + value).c_str());
  // A streamed body goes at once, without waiting for a "100 Continue".
  if (t->opts.source) t->header_list = curl_slist_append(t->header_list, "Expect:");
  if (t->header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  const std::string& m = r.method;
  if (t->opts.source) {
    const auto size = static_cast<curl_off_t>(t->opts.source->size());
    curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    if (m == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
    } else {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, size);
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (!r.body.empty() || m == "PUT" || m == "PATCH") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    }
  }
  return t;
}

template <class Token>
auto async_perform(std::unique_ptr<Transfer> t, Token&& token) {
  return asio::async_initiate<Token, void(detail::Outcome)>(
      [](auto handler, std::unique_ptr<Transfer> transfer) {
        using H = std::decay_t<decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          // Any kind of cancellation ends the transfer; the flag outlives it.
          Slots batch = transfer->opts.slots && transfer->opts.slots->canceled_as_one() ? transfer->opts.slots : nullptr;
          slot.assign([flag = transfer->slot_canceled, batch,
                       waker = transfer->client->waker](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            // Before the flag: by the time the client's thread sees this cancel,
            // no request of the batch may start any more.
            if (batch) batch->cancel();
            flag->store(true);
            waker->wake();
          });
        }
        transfer->completion = std::make_unique<Completion<H>>(std::move(handler));
        transfer->client->submit(std::move(transfer));
      },
      token, std::move(t));
}

}  // namespace

namespace detail {

void Waker::wake() {
  epoch_.fetch_add(1);
  std::lock_guard lock(mutex_);
  for (void* multi : multis_) curl_multi_wakeup(static_cast<CURLM*>(multi));
}

void Waker::add(void* multi) {
  std::lock_guard lock(mutex_);
  if (!closed_) multis_.push_back(multi);
}

void Waker::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  multis_.clear();
}

std::shared_ptr<Waker> waker_of(HttpClient& client) { return client.impl().waker; }

rt::Task<Outcome> perform(HttpClient& client, HttpRequest request, TransferOptions options) {
  // Before the transfer is handed over: a cancel from then on wakes this client.
  if (options.control) options.control->watch(client.impl().waker);
  auto t = make_transfer(std::move(request), std::move(options), client.impl());
  t->client = &client.impl();
  co_return co_await async_perform(std::move(t), asio::use_awaitable);
}

Error canceled_error() {
  Error e("canceled");
  e.canceled = true;
  return e;
}

Error timed_out_error() {
  Error e(tr("Server neodpověděl včas", "The server didn't answer in time"));
  e.sys = std::make_error_code(std::errc::timed_out);
  return e;
}

bool is_connection_failure(const Error& e) {
  return e.sys == std::errc::host_unreachable || e.sys == std::errc::connection_refused ||
         e.sys == std::errc::network_unreachable || e.sys == std::errc::network_down;
}

Error transfer_error(const Outcome& out) {
  if (out.canceled) return canceled_error();
  if (out.timed_out) return timed_out_error();
  if (out.too_large)
    return Error(tr("Odpověď serveru je větší, než je dovoleno", "The server's answer is larger than allowed"));
  Error e(out.curl_error.empty() ? std::string("transfer failed") : out.curl_error);
  switch (out.curl_code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: e.sys = std::make_error_code(std::errc::host_unreachable); break;
    case CURLE_COULDNT_CONNECT:
      if (out.os_errno == ENETUNREACH || out.os_errno == ENETDOWN || out.os_errno == EHOSTUNREACH)
        e.sys = std::error_code(out.os_errno, std::generic_category());
      else
        e.sys = std::make_error_code(std::errc::connection_refused);
      break;
    default: break;
  }
  return e;
}

}  // namespace detail

std::string user_agent() { return kUserAgent; }

std::string extra_ca_from_environment() {
  const char* ca = std::getenv("ZARVO_EXTRA_CA_FILE");
  return ca ? std::string(ca) : std::string();
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
  std::string v(trim(value));
  if (v.empty()) return std::nullopt;
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (v.size() > 9) return std::chrono::seconds(999'999'999);
    return std::chrono::seconds(std::stol(v));
  }
  time_t when = curl_getdate(v.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  auto diff = std::chrono::system_clock::from_time_t(when) - now;
  if (diff <= std::chrono::seconds(0)) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(diff);
}

std::optional<std::chrono::nanoseconds> retry_wait(const RetryPolicy& policy, int attempt, int status,
                                                   const std::multimap<std::string, std::string>& headers,
                                                   std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const bool busy = status == 429 || (status == 503 && policy.on_503);
  if (!busy || attempt < 1 || attempt >= policy.attempts) return std::nullopt;
  if (policy.honour_retry_after) {
    if (auto it = headers.find("retry-after"); it != headers.end()) {
      if (auto asked = parse_retry_after(it->second, now)) {
        if (*asked <= policy.max_wait) return nanoseconds(*asked);
        if (policy.longer_gives_up) return std::nullopt;
        return nanoseconds(policy.max_wait);
      }
    }
  }
  nanoseconds wait = policy.backoff;
  if (!policy.schedule.empty())
    wait = policy.schedule[std::min(static_cast<size_t>(attempt), policy.schedule.size()) - 1];
  else if (policy.growing)
    wait *= int64_t{1} << std::min(attempt - 1, 20);
  return std::min<nanoseconds>(wait, policy.max_wait);
}

RetryPolicy file_retry_policy() {
  RetryPolicy p;
  p.attempts = 3;
  return p;
}

namespace detail {

rt::Task<void> sleep_on(Clock& on, std::chrono::nanoseconds d) {
  if (on.instant()) {
    on.sleep(d);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace detail

namespace {

constexpr std::string_view kNetTarget = "zarvo_client_lib::net";

rt::Task<Result<HttpResponse>> send_on(HttpClient& client, HttpRequest request, RequestOptions options) {
  for (auto& h : options.headers) request.headers.push_back(std::move(h));
  const RetryPolicy policy = options.retry.value_or(RetryPolicy{});
  // Each attempt gets as long as the first was given.
  std::optional<std::chrono::steady_clock::duration> budget;
  if (options.deadline) budget = *options.deadline - std::chrono::steady_clock::now();
  for (int attempt = 1;; ++attempt) {
    detail::TransferOptions opts;
    opts.max_body_bytes = options.max_body_bytes;
    opts.https_only = options.https_only;
    opts.follow_redirects = options.follow_redirects;
    opts.control = options.control;
    opts.deadline = attempt == 1 || !budget ? options.deadline
                                            : std::optional(std::chrono::steady_clock::now() + *budget);
    const bool last = attempt >= policy.attempts;
    // Named: g++ 12 can destroy a temporary argument of a coroutine twice.
    HttpRequest req = last ? std::move(request) : request;
    detail::Outcome out = co_await detail::perform(client, std::move(req), std::move(opts));
    if (out.curl_code != CURLE_OK || out.canceled || out.timed_out || out.too_large)
      co_return detail::transfer_error(out);
    Clock& c = policy.clock ? *policy.clock : client.clock();
    const int status = out.response.status;
    if (policy.on_busy && (status == 429 || (status == 503 && policy.on_503))) policy.on_busy(attempt, status);
    auto wait = retry_wait(policy, attempt, status, out.response.headers, c.wall());
    if (!wait) co_return std::move(out.response);
    log_debug(kNetTarget, "{} {} -> {}, asking again in {} ms", request.method, request.url, status_text(status),
              std::chrono::duration_cast<std::chrono::milliseconds>(*wait).count());
    try {
      if (policy.sleep)
        co_await policy.sleep(std::chrono::ceil<std::chrono::milliseconds>(*wait));
      else
        co_await detail::sleep_on(c, *wait);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
      co_return detail::canceled_error();
    }
    if (options.control && options.control->canceled()) co_return detail::canceled_error();
  }
}
}  // namespace

rt::Task<Result<HttpResponse>> HttpClient::send(HttpRequest request, RequestOptions options) {
  co_return co_await send_on(*this, std::move(request), std::move(options));
}

rt::Task<Result<HttpResponse>> send(HttpClient& client, HttpRequest request, RequestOptions options) {
  co_return co_await send_on(client, std::move(request), std::move(options));
}

namespace {
const char* reason_phrase_of(int status) {
  const char* reason = "";
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: reason = "<unknown status code>"; break;
  }
  return reason;
}
}  // namespace

std::string reason_phrase(int status) { return reason_phrase_of(status); }

std::string status_text(int status) { return std::to_string(status) + " " + reason_phrase_of(status); }

}  // namespace zarvo::net
