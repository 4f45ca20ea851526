#pragma once
// The one HTTP client and the file downloads built on it. Every request of the
// back end goes through here: one libcurl multi handle on its own thread, one
// connection pool, HTTP/2 multiplexing, only http and https.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"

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

// The process-wide client (built on first use; thread-safe).
class HttpClient;
HttpClient& http_client();

// One request, whole body in memory. Fails only when the request could not be
// sent or the body not read; any HTTP status is a response. Never retries.
rt::Task<Result<HttpResponse>> send(HttpRequest request);

// One file to fetch.
struct DownloadTarget {
  std::string url{};
  std::vector<std::string> fallback_urls{};
  std::filesystem::path path{};
  std::optional<std::string> sha1{};  // hex, compared case-insensitively
  std::optional<uint64_t> size{};     // decides only whether the file is present
};

// Shared with the download list: bytes received, and 0 run / 1 pause / 2 cancel.
using DoneCounter = std::shared_ptr<std::atomic<uint64_t>>;
using Control = std::shared_ptr<std::atomic<uint8_t>>;

// Streams to a part file unique to this writer while hashing, then renames it
// into place; retries by the retry rule, then the fallback addresses.
rt::Task<Status> download_file(const DownloadTarget& target);
rt::Task<Status> download_file_with_progress(const DownloadTarget& target, DoneCounter done,
                                             Control control);

// Fetches many targets with at most `parallel` transfers at once. Progress is
// reported through on_progress(done_files, total_files, bytes) when given.
// The first failure is returned after the others have ended.
using BatchProgress = std::function<void(uint64_t done_files, uint64_t total_files, uint64_t bytes)>;
rt::Task<Status> download_all(std::vector<DownloadTarget> targets, size_t parallel,
                              BatchProgress on_progress = {}, Control control = {});

rt::Task<Result<Json>> get_json(std::string url);
rt::Task<Result<Json>> get_json_cached(std::string url, std::filesystem::path cache_file,
                                       uint64_t max_age_secs);

std::string sha1_hex(std::string_view bytes);
Result<std::string> file_sha1(const std::filesystem::path& path);
Result<std::string> file_sha256(const std::filesystem::path& path);

// ---- Additions beyond the first interface ----

// Extra limits of one request.
struct SendOptions {
  uint64_t max_body_bytes = 0;  // 0: no limit; a longer body fails the request
};
rt::Task<Result<HttpResponse>> send(HttpRequest request, SendOptions options);

// "ZarvoClient/0.1.0 (<code page>; <video channel>)".
std::string user_agent();

// How long a Retry-After value (delay seconds or an HTTP date) asks to wait,
// counted from now; nothing when the value is neither.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

// The part file of one writer: the target's full name, ".part" and a suffix
// unique to this call, in the target's folder.
std::filesystem::path part_file_for(const std::filesystem::path& target);

// A transfer that moves fewer than low_speed_bytes per second for low_speed_secs
// fails (paused time does not count); there is no limit on the total time.
struct TransferLimits {
  long connect_secs = 15;
  long low_speed_bytes = 100;
  long low_speed_secs = 30;
};
TransferLimits transfer_limits();
// Tests only: shorter limits so that a stalled transfer fails within a test.
void set_transfer_limits_for_tests(TransferLimits limits);

// Tests only: trust one more CA certificate file (PEM) besides the system store.
// Whole-process tests name it in the environment variable ZARVO_EXTRA_CA_FILE.
void set_extra_ca_file_for_tests(std::string pem_file);

}  // namespace zarvo::net
