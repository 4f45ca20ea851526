#pragma once
// Inside the net module: one transfer on a client's libcurl thread, awaited as
// an asynchronous operation. Not for other modules.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <atomic>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/task.hpp"
#include "net/http.hpp"

namespace zarvo::net::detail {

// Takes the body of a 2xx answer on the client's thread.
class BodySink {
 public:
  enum class Take { taken, full, failed };
  virtual ~BodySink() = default;
  // full: not taken, offered again once has_room(); failed: the transfer ends
  // and the sink keeps its own reason.
  virtual Take write(const char* data, size_t len) = 0;
  virtual bool has_room() const { return true; }
};

// Gives a request body to the client's thread as the transfer asks for it.
class BodySource {
 public:
  struct Piece {
    size_t len = 0;
    bool end = false;     // every byte was given
    bool failed = false;  // the body cannot be given whole: the transfer ends
  };
  virtual ~BodySource() = default;
  virtual uint64_t size() const = 0;
  // Client thread: up to len bytes; none without end or failed: ask again
  // once ready().
  virtual Piece read(char* out, size_t len) = 0;
  virtual bool ready() const = 0;
};

struct Outcome {
  int curl_code = 0;       // CURLcode; 0 when the transfer completed
  std::string curl_error;  // libcurl's own text for the failure
  int os_errno = 0;        // the system's error of a failed connect, when known
  HttpResponse response;   // status and headers; body when no sink took it
  uint64_t received = 0;   // 2xx body bytes counted into done
  bool canceled = false;   // control, the cancellation slot or stop() ended it
  bool timed_out = false;  // the deadline passed
  bool too_large = false;  // max_body_bytes was exceeded
  bool sink_failed = false;
  bool never_started = false;  // its slots were closed while it waited
};

struct TransferOptions {
  // Memory and sink bodies alike: past it the transfer ends as too_large (a
  // declared length beyond it fails before any byte is taken). 0: no limit.
  uint64_t max_body_bytes = 0;
  std::shared_ptr<BodySink> sink;     // 2xx bodies go here instead of memory
  std::shared_ptr<BodySource> source; // the request body instead of request.body
  Control control;                    // cancel and pause
  DoneCounter done;                   // 2xx body bytes are added as they arrive
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool https_only = false;            // no plain http, also for redirects
  bool follow_redirects = true;
  Slots slots;                        // the transfer starts once it holds one
  // Runs on the blocking pool once the transfer has ended, before the caller
  // resumes: the file's last writes and its placing go straight from the
  // client's thread to the pool instead of through the caller's executor.
  std::function<void(Outcome&)> then = {};
};

// Runs the request and resumes on the caller's executor. The caller's
// cancellation slot, options.control and options.deadline end it early.
rt::Task<Outcome> perform(HttpClient& client, HttpRequest request, TransferOptions options);

// The error of an outcome that did not complete (curl_code != 0, canceled,
// timed out, too large). A failure to reach the server at all carries its
// system error in Error::sys (see is_connection_failure).
Error transfer_error(const Outcome& out);

Error canceled_error();
Error timed_out_error();

// The server could not be reached at all: its name did not resolve, or the
// connection was refused or had no route.
bool is_connection_failure(const Error& e);

// Waits d on the clock; a fake clock returns at once, the real one waits on
// a timer that honours cancellation.
rt::Task<void> sleep_on(Clock& clock, std::chrono::nanoseconds d);

// Wakes the threads of one client's lanes to look again at their transfers'
// cancels, pauses, sinks and sources. Each client has its own, shared with
// whatever may outlive it (a control, a sink, a cancellation slot): once the
// client is gone a wake reaches nothing.
class Waker {
 public:
  // Raised by every wake: a lane that sees it change looks through its
  // transfers for cancels.
  uint64_t epoch() const { return epoch_.load(); }
  void wake();
  // The client's own: a lane's multi handle (a CURLM*), until close().
  void add(void* multi);
  void close();

 private:
  std::atomic<uint64_t> epoch_{0};
  std::mutex mutex_;
  std::vector<void*> multis_;  // guarded by mutex_
  bool closed_ = false;        // guarded by mutex_
};

// The waker of the client.
std::shared_ptr<Waker> waker_of(HttpClient& client);

}  // namespace zarvo::net::detail
