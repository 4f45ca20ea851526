// The shared client: one libcurl multi handle driven by a thread of its own.
// Requests are handed over through a queue and a wake-up; each one completes as
// an asynchronous operation on the executor of the task that started it.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "logger/log.hpp"
#include "net/http.hpp"
#include "net/transfer.hpp"
#include "settings/settings.hpp"

namespace zarvo::net {

namespace asio = boost::asio;

std::string reason_phrase(int status);

namespace {

constexpr const char* kUserAgent =
    "ZarvoClient/0.1.0 (https://github.com/zarvo-client; https://www.youtube.com/@zarvo)";
// Bodies of failed answers are kept only for messages and logs.
constexpr size_t kErrorBodyCap = 64 * 1024;

std::atomic<long> g_connect_secs{15};
std::atomic<long> g_low_speed_bytes{100};
std::atomic<long> g_low_speed_secs{30};

std::mutex g_ca_mutex;
std::string g_extra_ca;  // PEM file trusted besides the system store (tests)

std::string extra_ca_file() {
  std::lock_guard lock(g_ca_mutex);
  return g_extra_ca;
}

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
    asio::post(ex, [h = std::move(handler_), o = std::move(out)]() mutable { h(std::move(o)); });
  }

 private:
  Handler handler_;
};

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpRequest request;
  detail::TransferOptions opts;
  detail::Outcome out;
  bool status_known = false;
  bool success_body = false;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<CompletionBase> completion;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
};

CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* file) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (X509_STORE_load_file(store, static_cast<const char*>(file)) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace

class HttpClient {
 public:
  HttpClient() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("http client");
    multi_ = curl_multi_init();
    if (!multi_) throw std::runtime_error("http client");
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 32L);
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, 96L);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 96L);
    if (const char* ca = std::getenv("ZARVO_EXTRA_CA_FILE"); ca && *ca) {
      std::lock_guard lock(g_ca_mutex);
      if (g_extra_ca.empty()) g_extra_ca = ca;
    }
    thread_ = std::thread([this] { run(); });
  }

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(t.release());
    }
    curl_multi_wakeup(multi_);
  }

  void wake() { curl_multi_wakeup(multi_); }

  // Client thread only: a transfer held by its control value.
  void hold(Transfer* t) { held_.push_back(t); }

 private:
  void run() {
    for (;;) {
      std::vector<Transfer*> fresh;
      {
        std::lock_guard lock(mutex_);
        fresh.swap(incoming_);
      }
      for (Transfer* t : fresh) {
        CURLMcode mc = curl_multi_add_handle(multi_, t->easy);
        if (mc != CURLM_OK) {
          t->out.curl_code = CURLE_FAILED_INIT;
          t->out.curl_error = curl_multi_strerror(mc);
          finish(t, false);
        } else {
          ++active_;
        }
      }
      resume_released();

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
        t->out.curl_code = m->data.result;
        curl_multi_remove_handle(multi_, m->easy_handle);
        --active_;
        held_.erase(std::remove(held_.begin(), held_.end(), t), held_.end());
        finish(t, true);
      }
      // Held transfers are looked at every 200 ms; otherwise libcurl's own timers
      // and the wake-up decide.
      int timeout_ms = held_.empty() ? 1000 : 200;
      curl_multi_poll(multi_, nullptr, 0, timeout_ms, nullptr);
    }
  }

  void resume_released() {
    if (held_.empty()) return;
    std::vector<Transfer*> held;
    held.swap(held_);
    for (Transfer* t : held) {
      if (t->opts.control && t->opts.control->load() == 1) {
        held_.push_back(t);
        continue;
      }
      // May call the write callback at once, which can hold the transfer again.
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
    }
  }

  void finish(Transfer* t, bool sent) {
    std::unique_ptr<Transfer> own(t);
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
    }
    auto completion = std::move(t->completion);
    detail::Outcome out = std::move(t->out);
    own.reset();
    completion->complete(std::move(out));
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::vector<Transfer*> incoming_;
  std::vector<Transfer*> held_;  // client thread only
  size_t active_ = 0;
  std::thread thread_;
};

HttpClient& http_client() {
  static HttpClient* client = [] {
    try {
      return new HttpClient();
    } catch (const std::exception&) {
      std::fputs("http client\n", stderr);
      std::abort();
    }
  }();
  return *client;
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
  if (t->opts.control) {
    uint8_t c = t->opts.control->load();
    if (c == 2) {
      t->out.canceled = true;
      return 0;
    }
    if (c == 1) {
      http_client().hold(t);
      return CURL_WRITEFUNC_PAUSE;
    }
  }
  if (!t->status_known) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->success_body = status >= 200 && status <= 299;
    t->status_known = true;
  }
  if (!t->success_body) {
    std::string& body = t->out.response.body;
    if (body.size() < kErrorBodyCap) body.append(data, std::min(len, kErrorBodyCap - body.size()));
    return len;
  }
  if (t->opts.sink) {
    if (!t->opts.sink->write(data, len)) {
      t->out.sink_failed = true;
      return 0;
    }
  } else {
    std::string& body = t->out.response.body;
    if (t->opts.max_body_bytes && body.size() + len > t->opts.max_body_bytes) {
      t->out.too_large = true;
      return 0;
    }
    body.append(data, len);
  }
  t->out.received += len;
  if (t->opts.done) t->opts.done->fetch_add(len, std::memory_order_relaxed);
  return len;
}

int on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->opts.control && t->opts.control->load() == 2) {
    t->out.canceled = true;
    return 1;
  }
  return 0;
}

std::unique_ptr<Transfer> make_transfer(HttpRequest request, detail::TransferOptions opts) {
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->opts = std::move(opts);
  CURL* e = curl_easy_init();
  if (!e) throw std::runtime_error("curl_easy_init");
  t->easy = e;
  const HttpRequest& r = t->request;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  // Only the web: no file://, ftp:// or others through an address from outside.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, g_connect_secs.load());
  // A stalled transfer fails; a slow but moving one may take as long as it needs.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, g_low_speed_bytes.load());
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, g_low_speed_secs.load());
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (r.url.size() >= 8 && lower(r.url.substr(0, 8)) == "https://") curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  if (std::string ca = extra_ca_file(); !ca.empty()) {
    // Every name ever set stays stored, so a transfer's callback argument never dangles.
    static std::mutex m;
    static std::set<std::string> names;
    const char* ca_name = nullptr;
    {
      std::lock_guard lock(m);
      ca_name = names.insert(ca).first->c_str();
    }
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, ca_name);
    // The callback adds to the certificate store; a cached store would carry the
    // extra CA over to later transfers after the hook is cleared.
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (t->opts.control) {
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  }
  for (const auto& [name, value] : r.headers)
    t->header_list = curl_slist_append(t->header_list, (name + ": " + value).c_str());
  if (t->header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  const std::string& m = r.method;
  if (m == "HEAD") {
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
        transfer->completion = std::make_unique<Completion<H>>(std::move(handler));
        http_client().submit(std::move(transfer));
      },
      token, std::move(t));
}

}  // namespace

namespace detail {

rt::Task<Outcome> perform(HttpRequest request, TransferOptions options) {
  auto t = make_transfer(std::move(request), std::move(options));
  co_return co_await async_perform(std::move(t), asio::use_awaitable);
}

Error canceled_error() {
  Error e("canceled");
  e.canceled = true;
  return e;
}

Error transfer_error(const Outcome& out) {
  if (out.canceled) return canceled_error();
  if (out.too_large)
    return Error(tr("Odpověď serveru je větší, než je dovoleno", "The server's answer is larger than allowed"));
  return Error(out.curl_error.empty() ? std::string("transfer failed") : out.curl_error);
}

}  // namespace detail

std::string user_agent() { return kUserAgent; }

TransferLimits transfer_limits() {
  return {g_connect_secs.load(), g_low_speed_bytes.load(), g_low_speed_secs.load()};
}

void set_transfer_limits_for_tests(TransferLimits limits) {
  g_connect_secs = limits.connect_secs;
  g_low_speed_bytes = limits.low_speed_bytes;
  g_low_speed_secs = limits.low_speed_secs;
}

void set_extra_ca_file_for_tests(std::string pem_file) {
  std::lock_guard lock(g_ca_mutex);
  g_extra_ca = std::move(pem_file);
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

rt::Task<Result<HttpResponse>> send(HttpRequest request, SendOptions options) {
  detail::TransferOptions opts;
  opts.max_body_bytes = options.max_body_bytes;
  detail::Outcome out = co_await detail::perform(std::move(request), std::move(opts));
  if (out.curl_code != CURLE_OK || out.canceled) co_return detail::transfer_error(out);
  co_return std::move(out.response);
}

rt::Task<Result<HttpResponse>> send(HttpRequest request) { co_return co_await send(std::move(request), SendOptions{}); }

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
