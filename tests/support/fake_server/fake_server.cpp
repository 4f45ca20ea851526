// The whole fake server lives in this one file: Beast parses requests, answers are
// written by hand so that slow, chunked and cut bodies can be produced exactly.
#include "support/fake_server/fake_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <mutex>
#include <stdexcept>
#include <array>
#include <thread>

#include "support/fake_server/test_ca.hpp"

namespace zarvo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool has_header(const FakeResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (lower(k) == name) return true;
  return false;
}

std::string hex(size_t n) {
  static const char* digits = "0123456789abcdef";
  if (n == 0) return "0";
  std::string s;
  while (n) {
    s.insert(s.begin(), digits[n % 16]);
    n /= 16;
  }
  return s;
}

struct Route {
  std::vector<FakeResponse> seq;  // used when handler is empty
  size_t served = 0;
  FakeHandler handler;
};

}  // namespace

std::string FakeRequest::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

FakeResponse FakeResponse::ok(std::string body, std::string content_type) {
  FakeResponse r;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

FakeResponse FakeResponse::code(int code, std::string body) {
  FakeResponse r;
  r.status = code;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "text/plain");
  return r;
}

FakeResponse FakeResponse::json(std::string json_text, int code) {
  FakeResponse r;
  r.status = code;
  r.body = std::move(json_text);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

FakeResponse FakeResponse::redirect(std::string location, int code) {
  FakeResponse r;
  r.status = code;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

FakeResponse FakeResponse::retry_after(int code, std::string value) {
  FakeResponse r;
  r.status = code;
  r.headers.emplace_back("Retry-After", std::move(value));
  return r;
}

FakeResponse& FakeResponse::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

struct FakeServer::Impl {
  Options options;
  // Destroyed in reverse order: the acceptor, then the context (with the sessions
  // still suspended in it), then the TLS context they used.
  std::optional<asio::ssl::context> tls;
  asio::io_context io;
  // The acceptor is touched by the accept loop and by stop(), which run on different
  // threads of the context: both go through this strand.
  asio::strand<asio::io_context::executor_type> accept_strand = asio::make_strand(io);
  std::optional<tcp::acceptor> acceptor;
  // Several threads, so the fake is not the bottleneck of transfer benchmarks;
  // each connection's coroutine still runs one step at a time.
  std::vector<std::thread> threads;
  uint16_t port = 0;
  bool running = false;

  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Route> exact;
  std::map<std::pair<std::string, std::string>, FakeHandler> prefixes;
  std::vector<FakeRequest> log;
  std::atomic<uint64_t> connections{0};
  std::atomic<uint64_t> body_bytes{0};

  FakeResponse answer(const FakeRequest& req) {
    FakeHandler handler;
    {
      std::lock_guard lock(mutex);
      log.push_back(req);
      auto it = exact.find({req.method, req.path});
      if (it != exact.end()) {
        Route& r = it->second;
        if (!r.handler) {
          if (r.seq.empty()) return FakeResponse::code(404, "Not Found");
          size_t i = std::min(r.served, r.seq.size() - 1);
          ++r.served;
          return r.seq[i];
        }
        handler = r.handler;
      } else {
        size_t best = 0;
        for (const auto& [key, h] : prefixes) {
          if (key.first == req.method && req.path.compare(0, key.second.size(), key.second) == 0 &&
              key.second.size() >= best) {
            best = key.second.size();
            handler = h;
          }
        }
      }
    }
    if (!handler) return FakeResponse::code(404, "Not Found");
    return handler(req);  // outside the lock: handlers may look at the server
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, tcp::socket& socket, uint64_t conn_id) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(256u * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
      auto& msg = parser.get();
      FakeRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      auto q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      for (const auto& f : msg) req.headers.emplace(lower(std::string(f.name_string())), std::string(f.value()));
      req.body = msg.body();
      req.at = std::chrono::steady_clock::now();
      req.connection = conn_id;
      bool keep_alive = msg.keep_alive();

      FakeResponse resp = answer(req);
      asio::steady_timer timer(stream.get_executor());
      if (resp.delay.count() > 0) {
        timer.expires_after(resp.delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      keep_alive = keep_alive && !resp.close;
      const bool head = req.method == "HEAD";
      const bool bodyless = resp.status == 204 || resp.status == 304 || resp.status < 200;

      std::string reason(http::obsolete_reason(static_cast<http::status>(resp.status)));
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason + "\r\n";
      for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
      if (!bodyless) {
        if (resp.chunked)
          out += "Transfer-Encoding: chunked\r\n";
        else if (!has_header(resp, "content-length"))
          out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
      }
      out += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
      out += "\r\n";
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec) co_return;

      if (!head && !bodyless) {
        size_t limit = resp.cut_after ? std::min(*resp.cut_after, resp.body.size()) : resp.body.size();
        size_t slice = resp.bytes_per_second ? std::max<size_t>(1, resp.bytes_per_second / 20) : 256 * 1024;
        size_t pos = 0;
        while (pos < limit) {
          size_t len = std::min(slice, limit - pos);
          // Slices go out straight from the body: no copy per slice.
          std::string head_line = resp.chunked ? hex(len) + "\r\n" : std::string();
          std::array<asio::const_buffer, 3> parts{asio::buffer(head_line), asio::buffer(resp.body.data() + pos, len),
                                                  asio::buffer(resp.chunked ? "\r\n" : "", resp.chunked ? 2 : 0)};
          auto [e, m] = co_await asio::async_write(stream, parts, asio::as_tuple(asio::use_awaitable));
          (void)m;
          if (e) co_return;
          pos += len;
          body_bytes += len;
          if (resp.bytes_per_second && pos < limit) {
            auto wait = std::chrono::microseconds(1'000'000ull * len / resp.bytes_per_second);
            timer.expires_after(wait);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          }
        }
        if (resp.cut_after) {
          // Cut without a TLS close_notify or a final chunk: the client sees a broken body.
          boost::system::error_code ignored;
          socket.shutdown(tcp::socket::shutdown_both, ignored);
          socket.close(ignored);
          co_return;
        }
        if (resp.chunked) {
          static const std::string last = "0\r\n\r\n";
          auto [e, m] = co_await asio::async_write(stream, asio::buffer(last), asio::as_tuple(asio::use_awaitable));
          (void)m;
          if (e) co_return;
        }
      }
      if (!keep_alive) co_return;
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    uint64_t conn_id = ++connections;
    boost::system::error_code nd;
    socket.set_option(tcp::no_delay(true), nd);
    if (tls) {
      asio::ssl::stream<tcp::socket&> stream(socket, *tls);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                   asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await serve(stream, socket, conn_id);
      if (socket.is_open()) {
        co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
      }
    } else {
      co_await serve(socket, socket, conn_id);
    }
    boost::system::error_code ignored;
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      socket.close(ignored);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor->async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;
      }
      auto ex = socket.get_executor();
      asio::co_spawn(ex, session(std::move(socket)), asio::detached);
    }
  }
};

FakeServer::FakeServer() : FakeServer(Options{}) {}

FakeServer::FakeServer(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = options; }

FakeServer::~FakeServer() { stop(); }

std::string FakeServer::start() {
  Impl& s = *impl_;
  if (s.running) return base_url();
  if (s.options.tls) {
    const auto& files = test_cert_files();
    s.tls.emplace(asio::ssl::context::tls_server);
    s.tls->use_certificate_chain_file(files.server_cert);
    s.tls->use_private_key_file(files.server_key, asio::ssl::context::pem);
  }
  s.acceptor.emplace(s.accept_strand, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  s.port = s.acceptor->local_endpoint().port();
  asio::co_spawn(s.accept_strand, s.accept_loop(), asio::detached);
  s.running = true;
  for (int i = 0; i < 4; ++i) s.threads.emplace_back([&s] { s.io.run(); });
  return base_url();
}

void FakeServer::stop() {
  Impl& s = *impl_;
  if (!s.running) return;
  s.running = false;
  std::promise<void> closed;
  asio::post(s.accept_strand, [&s, &closed] {
    boost::system::error_code ignored;
    s.acceptor->close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
  s.io.stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
}

std::string FakeServer::base_url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

uint16_t FakeServer::port() const { return impl_->port; }

void FakeServer::route(const std::string& method, const std::string& path, FakeResponse response) {
  route(method, path, std::vector<FakeResponse>{std::move(response)});
}

void FakeServer::route(const std::string& method, const std::string& path, std::vector<FakeResponse> seq) {
  std::lock_guard lock(impl_->mutex);
  Route r;
  r.seq = std::move(seq);
  impl_->exact[{method, path}] = std::move(r);
}

void FakeServer::route(const std::string& method, const std::string& path, FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  Route r;
  r.handler = std::move(handler);
  impl_->exact[{method, path}] = std::move(r);
}

void FakeServer::prefix_route(const std::string& method, const std::string& prefix, FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->prefixes[{method, prefix}] = std::move(handler);
}

void FakeServer::clear_routes() {
  std::lock_guard lock(impl_->mutex);
  impl_->exact.clear();
  impl_->prefixes.clear();
}

std::vector<FakeRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

size_t FakeServer::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<size_t>(std::count_if(impl_->log.begin(), impl_->log.end(), [&](const FakeRequest& r) {
    return r.method == method && r.path == path;
  }));
}

void FakeServer::clear_log() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

uint64_t FakeServer::connections_accepted() const { return impl_->connections.load(); }
uint64_t FakeServer::body_bytes_sent() const { return impl_->body_bytes.load(); }

const std::string& FakeServer::ca_file() { return test_cert_files().ca_cert; }

}  // namespace zarvo::testing
