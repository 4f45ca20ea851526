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
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <mutex>
#include <stdexcept>
#include <array>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <thread>
#include <vector>

#include "net/erased_stream.hpp"
#include "support/fake_server/test_ca.hpp"

namespace zarvo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The cast matters: std::tolower is undefined for negative char values. Request header names are
// stored in this form, which makes lookups independent of case.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The name must be given in lower case; only the response's own names are converted.
bool has_header(const FakeResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (lower(k) == name) return true;
  return false;
}

// Chunk sizes in hex without a prefix, built from the last digit forward: 26 gives "a", then "1a".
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

namespace websocket = boost::beast::websocket;

// Plain and TLS connections are served through one stream type, so that the
// HTTP and WebSocket code is compiled once rather than once per transport.
using Link = zarvo::net::ErasedStream<tcp::socket>;
using Ws = websocket::stream<Link&>;

// One thing for a connection's writer to do. The code matters only for Close.
struct WsCommand {
  enum class Kind { Text, Ping, Close, Drop, Binary };
  Kind kind;
  std::string data;  // the text, the ping's payload or the close's reason
  uint16_t code = static_cast<uint16_t>(websocket::close_code::normal);
};

// One upgraded connection: commands from test threads and from the route's
// conversation are queued on its strand and written by its writer.
struct WsConn final : FakeWsPeer, std::enable_shared_from_this<WsConn> {
  WsConn(asio::any_io_executor ex, uint64_t id, std::string target)
      : ex(ex), wake(ex), id(id), target_(std::move(target)) {}
  asio::any_io_executor ex;
  // Used as a signal rather than a clock: the writer waits on it with no real expiry and push()
  // cancels that wait.
  asio::steady_timer wake;
  uint64_t id;
  std::string target_;
  std::deque<WsCommand> commands;  // touched on ex only

  // Must run on ex. A writer busy with another command is not waiting, so the cancel does nothing,
  // but it looks at the queue again before it next sleeps and no command is lost.
  void push(WsCommand cmd) {
    commands.push_back(std::move(cmd));
    wake.cancel();
  }
  uint64_t connection() const override { return id; }
  void send_text(std::string text) override { push({WsCommand::Kind::Text, std::move(text)}); }
  void send_binary(std::string bytes) override { push({WsCommand::Kind::Binary, std::move(bytes)}); }
  const std::string& target() const override { return target_; }
  void close(uint16_t code, std::string reason) override {
    push({WsCommand::Kind::Close, std::move(reason), code});
  }
  void drop() override { push({WsCommand::Kind::Drop, {}}); }
  // The handler owns the timer, which keeps it alive until it fires. It holds the connection only
  // weakly, so a pending delay neither prolongs the connection nor runs fn after it is gone.
  void after(std::chrono::milliseconds delay, std::function<void(FakeWsPeer&)> fn) override {
    auto timer = std::make_shared<asio::steady_timer>(ex, delay);
    timer->async_wait([timer, self = weak_from_this(), fn = std::move(fn)](boost::system::error_code) {
      if (auto c = self.lock()) fn(*c);
    });
  }
};

// Either a handler or a list of answers; served is the index of the next answer and stops
// mattering once the last one repeats.
struct Route {
  std::vector<FakeResponse> seq;  // used when handler is empty
  size_t served = 0;
  FakeHandler handler;
};

}  // namespace

// Takes the name in any case. A missing header and one with an empty value both give an empty
// string.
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

// The value goes out exactly as given, so a test may use seconds, a date or something malformed.
FakeResponse FakeResponse::retry_after(int code, std::string value) {
  FakeResponse r;
  r.status = code;
  r.headers.emplace_back("Retry-After", std::move(value));
  return r;
}

// Appends and never replaces: adding Content-Type to a json() answer sends two of them.
FakeResponse& FakeResponse::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// The state and coroutines behind FakeServer. accept_loop() starts a session() per connection;
// that does the TLS handshake if there is one and hands over to serve() for HTTP/1 or serve_h2().
// Both get ordinary answers from answer(), and serve() passes matching upgrades to serve_ws().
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
  // Zero until start() has bound the acceptor.
  uint16_t port = 0;
  bool running = false;

  // Guards the routes, the logs and the connection list. It is not held across a co_await, where
  // the coroutine might resume on another thread, nor while a handler or callback runs, since
  // those may call back into the server.
  mutable std::mutex mutex;
  // Keyed by method and path, the path without its query.
  std::map<std::pair<std::string, std::string>, Route> exact;
  // Paths only: the method makes no difference here.
  std::set<std::string> digest_paths;
  std::map<std::pair<std::string, std::string>, FakeHandler> prefixes;
  std::map<std::pair<std::string, std::string>, FakeDeferredHandler> deferred;
  std::vector<FakeRequest> log;
  // Also the source of connection ids, which therefore start at 1.
  std::atomic<uint64_t> connections{0};
  std::atomic<uint64_t> body_bytes{0};

  std::map<std::string, FakeWebSocket> ws_routes;
  // Weak, so that being listed does not keep a finished connection alive.
  std::vector<std::weak_ptr<WsConn>> ws_conns;
  std::vector<std::string> ws_texts;
  std::atomic<uint64_t> ws_accepted{0};
  std::atomic<uint64_t> ws_pongs{0};
  std::atomic<uint64_t> ws_pings{0};

  // Looks the connection up under the lock, then posts to its strand, because the command queue
  // has no lock of its own. An id that is unknown or has ended is ignored.
  void ws_send_to(uint64_t id, WsCommand cmd) {
    std::shared_ptr<WsConn> target;
    {
      std::lock_guard lock(mutex);
      for (auto& w : ws_conns)
        if (auto c = w.lock(); c && c->id == id) target = std::move(c);
    }
    if (target) asio::post(target->ex, [target, cmd = std::move(cmd)]() mutable { target->push(std::move(cmd)); });
  }

  // Reaches the connections listed at this moment, each with its own copy of the command. It
  // returns once the commands are posted, not when they are written.
  void ws_broadcast(WsCommand cmd) {
    std::vector<std::shared_ptr<WsConn>> live;
    {
      std::lock_guard lock(mutex);
      for (auto& w : ws_conns)
        if (auto c = w.lock()) live.push_back(std::move(c));
    }
    for (auto& c : live) asio::post(c->ex, [c, cmd] { c->push(cmd); });
  }

  asio::awaitable<void> ws_reader(Ws& ws, WsConn& conn, const FakeWebSocket& opt) {
    if (opt.silent) {  // a link whose far end has gone quiet: nothing is read, so no pong goes out
      // Sleeps until the writer ends, which cancels this wait through the || in serve_upgrade().
      asio::steady_timer forever(ws.get_executor(), std::chrono::hours(24));
      co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    beast::flat_buffer buffer;
    for (;;) {
      // as_tuple returns the error as a value, so a client going away is an ordinary result here
      // and not an exception.
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        // Only a proper close handshake is reported; a cut connection ends the read with another
        // error and shows up only in talk.ended.
        if (ec == websocket::error::closed && opt.talk.client_closed) opt.talk.client_closed(conn);
        co_return;
      }
      if (ws.got_text()) {
        std::string text = beast::buffers_to_string(buffer.data());
        {
          // Stored before the callback runs, so whoever reacts to the callback already finds the
          // text in ws_received().
          std::lock_guard lock(mutex);
          ws_texts.push_back(text);
        }
        if (opt.talk.text) opt.talk.text(conn, text);
      } else if (opt.talk.binary) {
        // Binary messages are not kept in ws_texts; without a callback they are read and dropped.
        opt.talk.binary(conn, beast::buffers_to_string(buffer.data()));
      }
      // async_read appends to the buffer, so without this the next message would begin with the
      // bytes of this one.
      buffer.clear();
    }
  }

  // The only place that sends messages, pings and closes after the upgrade. Beast allows one such
  // write at a time, so everything goes through the queue and is written in order.
  asio::awaitable<void> ws_writer(Ws& ws, tcp::socket& socket, WsConn& conn) {
    for (;;) {
      // A loop, because a wake-up alone does not prove that there is a command. Nothing suspends
      // between the check and the wait, so a push on the same strand cannot slip in between.
      while (conn.commands.empty()) {
        conn.wake.expires_at(asio::steady_timer::time_point::max());
        co_await conn.wake.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      // Moved into this frame, which keeps the data alive until the write that reads from it has
      // finished.
      WsCommand cmd = std::move(conn.commands.front());
      conn.commands.pop_front();
      boost::system::error_code ec;
      switch (cmd.kind) {
        case WsCommand::Kind::Text:
        case WsCommand::Kind::Binary: {
          // The stream remembers the message type, so it is set before every write; otherwise a
          // text after a binary message would go out as binary.
          ws.text(cmd.kind == WsCommand::Kind::Text);
          auto [e, n] = co_await ws.async_write(asio::buffer(cmd.data), asio::as_tuple(asio::use_awaitable));
          (void)n;
          ec = e;
          break;
        }
        case WsCommand::Kind::Ping: {
          // The WebSocket standard limits a ping's payload to 125 bytes.
          auto [e] = co_await ws.async_ping(websocket::ping_data(cmd.data.c_str(), cmd.data.size()),
                                            asio::as_tuple(asio::use_awaitable));
          ec = e;
          break;
        }
        case WsCommand::Kind::Close: {
          // The reader sees the client's answer and ends the connection;
          // ending here would cancel it halfway through the handshake.
          auto [e] = co_await ws.async_close(
              websocket::close_reason(static_cast<websocket::close_code>(cmd.code), cmd.data),
              asio::as_tuple(asio::use_awaitable));
          ec = e;
          break;
        }
        // Acts on the TCP socket beneath any TLS, so the client gets neither a close frame nor a
        // close_notify.
        case WsCommand::Kind::Drop: {
          boost::system::error_code ignored;
          socket.shutdown(tcp::socket::shutdown_both, ignored);
          socket.close(ignored);
          co_return;
        }
      }
      // A failed write ends the writer, and with it the reader and the connection.
      if (ec) co_return;
    }
  }

  // Told when the connection ends by itself, not from a frame destroyed with
  // the server: by then what the callback reaches may be gone.
  asio::awaitable<void> serve_ws(Link& stream, tcp::socket& socket, http::request<http::string_body>& req,
                                 FakeWebSocket opt, uint64_t conn_id) {
    // opt is this coroutine's own copy, so replacing the route later does not change a connection
    // already being served.
    co_await serve_upgrade(stream, socket, req, opt, conn_id);
    // Reached however the upgrade went: refused, stalled until the client left, failed, or served
    // to its end.
    if (opt.talk.ended) opt.talk.ended(conn_id);
  }

  asio::awaitable<void> serve_upgrade(Link& stream, tcp::socket& socket, http::request<http::string_body>& req,
                                      const FakeWebSocket& opt, uint64_t conn_id) {
    // The connection's strand, given to its socket in accept_loop().
    auto ex = co_await asio::this_coro::executor;
    // Zero means go ahead, anything else is the HTTP status to refuse with. A route set to Refuse
    // does not ask admit.
    int refusal = opt.handshake == FakeWebSocket::Handshake::Refuse ? opt.refuse_status : 0;
    if (!refusal && opt.admit) {
      // Only what is known from the request head is filled in, with the target split at the first
      // '?': "/a?x=1" gives the path "/a" and the query "x=1".
      FakeRequest seen;
      seen.method = std::string(req.method_string());
      seen.target = std::string(req.target());
      const auto q = seen.target.find('?');
      seen.path = seen.target.substr(0, q);
      if (q != std::string::npos) seen.query = seen.target.substr(q + 1);
      for (const auto& f : req) seen.headers.emplace(lower(std::string(f.name_string())), std::string(f.value()));
      seen.connection = conn_id;
      refusal = opt.admit(seen);
    }
    if (refusal) {
      // Written by hand because no WebSocket stream exists yet. After the return, session() closes
      // the socket, as the header announces.
      std::string reason(http::obsolete_reason(static_cast<http::status>(refusal)));
      std::string out = "HTTP/1.1 " + std::to_string(refusal) + " " + reason +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    if (opt.handshake == FakeWebSocket::Handshake::Stall) {
      // Holds the connection until the client gives up on it, never answering.
      std::array<char, 4096> discard;
      for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(discard), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return;
      }
    }
    Ws ws(stream);
    // Messages of up to 64 MiB are accepted; a longer one fails the read and ends the connection.
    ws.read_message_max(64u * 1024 * 1024);
    // Beast reports control frames while a message is being read, so a silent route, which never
    // reads, counts none. Beast answers pings by itself.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++ws_pongs;
      if (kind == websocket::frame_type::ping) ++ws_pings;
    });
    // Listed before the upgrade's answer goes out: a client that has its
    // answer may push at once, and what it is sent then waits in the queue.
    auto conn = std::make_shared<WsConn>(ex, conn_id, std::string(req.target()));
    {
      std::lock_guard lock(mutex);
      std::erase_if(ws_conns, [](const std::weak_ptr<WsConn>& w) { return w.expired(); });
      ws_conns.push_back(conn);
    }
    // serve() has already read the request off the stream, so the parsed request is passed in for
    // the handshake.
    auto [ec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::lock_guard lock(mutex);
      std::erase_if(ws_conns, [&](const std::weak_ptr<WsConn>& w) { return w.lock() == conn || w.expired(); });
      co_return;
    }
    ++ws_accepted;
    // Called before the reader starts, so what it sends is queued ahead of any reply to the
    // client's first message.
    if (opt.talk.opened) opt.talk.opened(*conn);
    using namespace asio::experimental::awaitable_operators;
    // Whichever of the two ends first cancels the other. Both run on the connection's strand, so
    // callbacks and queue accesses never overlap.
    co_await (ws_reader(ws, *conn, opt) || ws_writer(ws, socket, *conn));
    std::lock_guard lock(mutex);
    std::erase_if(ws_conns, [&](const std::weak_ptr<WsConn>& w) { return w.lock() == conn || w.expired(); });
  }

  // The longest matching prefix wins: for "/a/b/c", "/a/b" beats "/a". The >= lets an empty prefix
  // match when nothing longer does. The handler is returned as a copy, to be called without the
  // lock.
  FakeDeferredHandler deferred_for(const FakeRequest& req) {
    std::lock_guard lock(mutex);
    FakeDeferredHandler found;
    size_t best = 0;
    for (const auto& [key, h] : deferred) {
      if (key.first == req.method && req.path.compare(0, key.second.size(), key.second) == 0 &&
          key.second.size() >= best) {
        best = key.second.size();
        found = h;
      }
    }
    return found;
  }

  // The connection's coroutine waits on a timer of its strand that the reply
  // cancels; the reply may come from any thread, at most once.
  asio::awaitable<FakeResponse> answer_later(const FakeDeferredHandler& handler, const FakeRequest& req) {
    // Shared by the waiting coroutine and the reply function given to the handler.
    struct Pending {
      explicit Pending(asio::any_io_executor ex) : ex(ex), wake(ex) {}
      asio::any_io_executor ex;
      asio::steady_timer wake;
      std::optional<FakeResponse> resp;  // touched on ex only
    };
    auto pending = std::make_shared<Pending>(co_await asio::this_coro::executor);
    // The handler may keep its reply function longer than the connection lasts; a reply that comes
    // too late finds nothing and is ignored.
    auto weak = std::weak_ptr<Pending>(pending);
    handler(req, [weak](FakeResponse r) {
      auto p = weak.lock();
      if (!p) return;
      // Moves to the connection's strand, where resp can be used without a lock. The first reply
      // stays and later ones are dropped.
      asio::post(p->ex, [p, r = std::move(r)]() mutable {
        if (p->resp) return;
        p->resp = std::move(r);
        p->wake.cancel();
      });
    });
    // Waits again after a cancel that brought no answer. A reply made inside the handler itself is
    // only posted, so it arrives during the first wait. There is no time limit: a handler that
    // never replies leaves the client waiting.
    while (!pending->resp) {
      pending->wake.expires_at(asio::steady_timer::time_point::max());
      auto [ec] = co_await pending->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec && ec != asio::error::operation_aborted) break;
    }
    co_return pending->resp ? std::move(*pending->resp) : FakeResponse::code(500, "no answer");
  }

  // Logs the request, then tries the exact route, then the longest matching prefix, then gives
  // 404. Both HTTP versions come through here.
  FakeResponse answer(const FakeRequest& req) {
    FakeHandler handler;
    {
      std::lock_guard lock(mutex);
      // Before the lookup, so requests that match no route are logged too.
      log.push_back(req);
      auto it = exact.find({req.method, req.path});
      if (it != exact.end()) {
        Route& r = it->second;
        if (!r.handler) {
          // An exact route with an empty list answers 404 without trying the prefixes. The check
          // also keeps size() - 1 below from wrapping round.
          if (r.seq.empty()) return FakeResponse::code(404, "Not Found");
          // The last answer repeats: with two answers the calls get index 0, 1, 1 and so on.
          size_t i = std::min(r.served, r.seq.size() - 1);
          ++r.served;
          return r.seq[i];
        }
        // Copied out, so the route can be replaced while its handler is running.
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

  // Serves one HTTP/1 connection, request after request, until either side wants it closed, a read
  // or write fails, or it becomes a WebSocket.
  asio::awaitable<void> serve(Link& stream, tcp::socket& socket, uint64_t conn_id) {
    // Lives across requests, because a read may already have taken in the start of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      // A Beast parser handles a single message, so each request needs a new one.
      http::request_parser<http::string_body> parser;
      // Raises Beast's much smaller default to 1 GiB, so tests can upload large bodies.
      parser.body_limit(uint64_t{1} << 30);
      // The header is read on its own, since the path decides whether the body is kept or only
      // hashed.
      auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)hn;
      if (hec) co_return;
      const std::string head_target(parser.get().target());
      bool digest = false;
      {
        std::lock_guard lock(mutex);
        digest = digest_paths.count(head_target.substr(0, head_target.find('?'))) > 0;
      }
      uint64_t digested = 0;
      std::string sha256_hex;
      if (digest) {
        // Hashed as it arrives and dropped: a large upload costs no memory here.
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
        while (!parser.is_done()) {
          auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
          (void)n;
          if (ec) co_return;
          // Holds what the last read step added; clearing it after hashing keeps the body from
          // building up in memory.
          std::string& part = parser.get().body();
          EVP_DigestUpdate(md.get(), part.data(), part.size());
          digested += part.size();
          part.clear();
        }
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(md.get(), out, &len);
        static constexpr char kHex[] = "0123456789abcdef";
        for (unsigned i = 0; i < len; ++i) {
          // High four bits first, then the low four: byte 0x3f becomes "3f".
          sha256_hex.push_back(kHex[out[i] >> 4]);
          sha256_hex.push_back(kHex[out[i] & 15]);
        }
      } else if (!parser.is_done()) {
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)n;
        // A client that leaves before its request is complete gets no answer and no log entry.
        if (ec) co_return;
      }
      auto& msg = parser.get();
      FakeRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      auto q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      for (const auto& f : msg) req.headers.emplace(lower(std::string(f.name_string())), std::string(f.value()));
      req.body = msg.body();
      // For a hashed path the body is empty by now, so the size comes from the bytes counted on
      // the way.
      req.body_size = digest ? digested : req.body.size();
      req.body_sha256 = std::move(sha256_hex);
      // The moment the whole request was in, not when it began.
      req.at = std::chrono::steady_clock::now();
      req.connection = conn_id;
      // Beast stores the version as major times ten plus minor, so 10 is HTTP/1.0.
      req.protocol = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
      bool keep_alive = msg.keep_alive();

      // An upgrade request for a path without a WebSocket route carries on below as an ordinary
      // request.
      if (websocket::is_upgrade(msg)) {
        std::optional<FakeWebSocket> ws_route;
        {
          std::lock_guard lock(mutex);
          if (auto it = ws_routes.find(req.path); it != ws_routes.end()) {
            ws_route = it->second;
            log.push_back(req);
          }
        }
        if (ws_route) {
          co_await serve_ws(stream, socket, msg, *ws_route, conn_id);
          // The connection no longer speaks HTTP once serve_ws() has had it, so the loop must not
          // go on.
          co_return;
        }
      }

      FakeResponse resp;
      // Deferred handlers come before exact and prefix routes.
      if (FakeDeferredHandler later = deferred_for(req)) {
        {
          std::lock_guard lock(mutex);
          // answer() does its own logging, so only this branch needs it.
          log.push_back(req);
        }
        resp = co_await answer_later(later, req);
      } else {
        resp = answer(req);
      }
      asio::steady_timer timer(stream.get_executor());
      // The delay comes before the status line, so the client sees nothing at all until it is
      // over.
      if (resp.delay.count() > 0) {
        timer.expires_after(resp.delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      keep_alive = keep_alive && !resp.close;
      const bool head = req.method == "HEAD";
      // These statuses carry no body and get no length header. HEAD is kept apart because its
      // answer still announces the length without sending the body.
      const bool bodyless = resp.status == 204 || resp.status == 304 || resp.status < 200;

      std::string reason(http::obsolete_reason(static_cast<http::status>(resp.status)));
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason + "\r\n";
      for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
      if (!bodyless) {
        // A route that sets its own Content-Length keeps it, so a test can announce a length that
        // differs from the body's.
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
        // cut_after is capped at the body's size; zero sends the head and then cuts.
        size_t limit = resp.cut_after ? std::min(*resp.cut_after, resp.body.size()) : resp.body.size();
        // A throttled body goes out in about twenty slices a second: 100000 bytes a second gives
        // slices of 5000. Rates below 20 would give zero and never advance, hence the minimum of
        // 1.
        size_t slice = resp.bytes_per_second ? std::max<size_t>(1, resp.bytes_per_second / 20) : 256 * 1024;
        size_t pos = 0;
        while (pos < limit) {
          size_t len = std::min(slice, limit - pos);
          // Slices go out straight from the body: no copy per slice.
          std::string head_line = resp.chunked ? hex(len) + "\r\n" : std::string();
          // The size line, the data and the line end go out in one write, each slice being its own
          // chunk. Without chunking the outer two buffers are empty.
          std::array<asio::const_buffer, 3> parts{asio::buffer(head_line), asio::buffer(resp.body.data() + pos, len),
                                                  asio::buffer(resp.chunked ? "\r\n" : "", resp.chunked ? 2 : 0)};
          auto [e, m] = co_await asio::async_write(stream, parts, asio::as_tuple(asio::use_awaitable));
          (void)m;
          if (e) co_return;
          pos += len;
          // Counts body bytes only, without headers or chunk framing.
          body_bytes += len;
          if (resp.bytes_per_second && pos < limit) {
            // The time this slice should take at the set rate: 5000 bytes at 100000 a second wait
            // 50000 microseconds. Nothing is waited after the last slice.
            auto wait = std::chrono::microseconds(1'000'000ull * len / resp.bytes_per_second);
            timer.expires_after(wait);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          }
        }
        // Tests whether a cut was asked for, not whether bytes were left out: a cut_after beyond
        // the body's end sends the whole body and still cuts the connection.
        if (resp.cut_after) {
          // Cut without a TLS close_notify or a final chunk: the client sees a broken body.
          boost::system::error_code ignored;
          socket.shutdown(tcp::socket::shutdown_both, ignored);
          socket.close(ignored);
          co_return;
        }
        // The zero-length chunk that ends the body. For an empty chunked body it is the only one
        // sent.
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

  // ---- HTTP/2 ----

  struct H2Stream {
    FakeRequest req;
    // Must stay here until the stream closes, because h2_read_body() copies from it piece by piece
    // in later calls.
    FakeResponse resp;
    // Bytes of resp.body already handed to nghttp2.
    size_t sent = 0;
  };

  // What the nghttp2 callbacks get as their user pointer. They run inside the session calls of
  // serve_h2(), so the streams need no lock.
  struct H2Connection {
    Impl* server = nullptr;
    uint64_t id = 0;
    std::map<int32_t, H2Stream> streams;
  };

  static int h2_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<H2Connection*>(user);
    // Only a request's opening HEADERS creates an entry; trailers belong to a stream that already
    // exists.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      H2Stream& st = c->streams[frame->hd.stream_id];
      st.req.connection = c->id;
      st.req.protocol = "h2";
    }
    return 0;
  }

  // Called once per header field. The pseudo-headers fill in method, target, path and query; one
  // not handled here, such as :scheme, is left out.
  static int h2_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* c = static_cast<H2Connection*>(user);
    auto it = c->streams.find(frame->hd.stream_id);
    if (it == c->streams.end()) return 0;
    FakeRequest& req = it->second.req;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      req.method = v;
    } else if (n == ":path") {
      req.target = v;
      auto q = v.find('?');
      req.path = v.substr(0, q);
      if (q != std::string::npos) req.query = v.substr(q + 1);
    } else if (n == ":authority") {
      // Stored as host, so a handler finds the name under the same key as with HTTP/1.1.
      req.headers.emplace("host", v);
    } else if (!n.empty() && n[0] != ':') {
      // HTTP/2 field names are lower case by definition, so they need no lower().
      req.headers.emplace(std::move(n), std::move(v));
    }
    return 0;
  }

  static int h2_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user) {
    auto* c = static_cast<H2Connection*>(user);
    auto it = c->streams.find(stream_id);
    if (it != c->streams.end()) it->second.req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  // nghttp2 calls this whenever it can send more, asking for at most length bytes. A body of 20000
  // with a length of 16384 gives 16384 bytes, then 3616 with the end flag.
  static ssize_t h2_read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source*, void* user) {
    auto* c = static_cast<H2Connection*>(user);
    auto it = c->streams.find(stream_id);
    // Resets this one stream and leaves the rest of the connection running.
    if (it == c->streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    H2Stream& st = it->second;
    const size_t n = std::min(length, st.resp.body.size() - st.sent);
    std::copy_n(st.resp.body.data() + st.sent, n, buf);
    st.sent += n;
    c->server->body_bytes += n;
    // Set along with the last bytes; an empty body gets it at once, with a count of zero.
    if (st.sent == st.resp.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // The request has ended: its whole answer is queued.
  static int h2_frame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<H2Connection*>(user);
    // A request ends on its HEADERS when it has no body, otherwise usually on its last DATA frame.
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return 0;
    auto it = c->streams.find(frame->hd.stream_id);
    if (it == c->streams.end()) return 0;
    H2Stream& st = it->second;
    st.req.at = std::chrono::steady_clock::now();
    // Runs inside the nghttp2 callback, so a slow handler holds up every stream of this
    // connection. Only the status, headers and body of the answer are used for HTTP/2.
    st.resp = c->server->answer(st.req);
    const bool bodyless = st.resp.status == 204 || st.resp.status == 304 || st.req.method == "HEAD";
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(st.resp.status));
    for (const auto& [k, v] : st.resp.headers) {
      // HTTP/2 requires lower-case field names, whatever the route wrote.
      const std::string name = lower(k);
      // Connection-specific fields do not exist in HTTP/2.
      if (name == "connection" || name == "transfer-encoding" || name == "keep-alive") continue;
      fields.emplace_back(name, v);
    }
    if (!bodyless && !has_header(st.resp, "content-length"))
      fields.emplace_back("content-length", std::to_string(st.resp.body.size()));
    // Points into the strings of fields, so it is filled only when fields is complete; growing
    // that vector later would move them. nghttp2 copies names and values on submit, so neither has
    // to outlive this call.
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : fields)
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider body{};
    body.read_callback = h2_read_body;
    // Without a body provider the headers themselves end the stream.
    nghttp2_submit_response(session, frame->hd.stream_id, nva.data(), nva.size(), bodyless ? nullptr : &body);
    return 0;
  }

  static int h2_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    // Frees the request and its answer. Callbacks that still name this stream find no entry and
    // handle that.
    static_cast<H2Connection*>(user)->streams.erase(stream_id);
    return 0;
  }

  // Runs one HTTP/2 connection. nghttp2 does no input or output itself: bytes read from the link
  // are fed to the session, whose callbacks queue the answers, and whatever the session wants to
  // send is written back.
  asio::awaitable<void> serve_h2(Link& stream, uint64_t conn_id) {
    H2Connection conn;
    conn.server = this;
    conn.id = conn_id;
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) co_return;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, h2_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, h2_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, h2_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, h2_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, h2_stream_close);
    nghttp2_session* raw = nullptr;
    const int made = nghttp2_session_server_new(&raw, callbacks, &conn);
    // The session has its own copy of the callbacks, so they are freed before the result is
    // checked and neither outcome leaks them.
    nghttp2_session_callbacks_del(callbacks);
    if (made != 0) co_return;
    std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> session(raw, nghttp2_session_del);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128}};
    // Queued before anything else, as a server's SETTINGS must be the first frame it sends.
    nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, settings, 1);
    std::array<uint8_t, 16 * 1024> in{};
    std::string out;
    for (;;) {
      // Everything the session has to send goes out before the next read.
      out.clear();
      for (;;) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(raw, &data);
        if (n < 0) co_return;
        if (n == 0) break;
        // Copied because the pointer is valid only until the next mem_send call. Collecting
        // several frames also saves small writes.
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        // Stops collecting at about 1 MiB, so a large body is sent in parts and does not pile up
        // in memory.
        if (out.size() >= 1024 * 1024) break;
      }
      if (!out.empty()) {
        auto [ec, w] = co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        (void)w;
        if (ec) co_return;
        // There may be more to send after a full batch, so the session is asked again before
        // anything is read.
        continue;
      }
      // The session wants neither direction once it has been shut down and its streams are done.
      if (!nghttp2_session_want_read(raw) && !nghttp2_session_want_write(raw)) co_return;
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(in), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Runs the callbacks above for each frame received; the answers they queue go out at the top
      // of the loop.
      if (nghttp2_session_mem_recv(raw, in.data(), n) < 0) co_return;
    }
  }

  // Owns the socket for the whole connection; everything it calls works on references into this
  // frame.
  asio::awaitable<void> session(tcp::socket socket) {
    uint64_t conn_id = ++connections;
    boost::system::error_code nd;
    // Small writes such as paced slices leave at once instead of being held back to be merged.
    socket.set_option(tcp::no_delay(true), nd);
    if (tls) {
      // Wraps a reference, so code further down can still cut the raw socket beneath TLS.
      asio::ssl::stream<tcp::socket&> stream(socket, *tls);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                   asio::as_tuple(asio::use_awaitable));
      // A failed TLS handshake has already been counted as a connection.
      if (ec) co_return;
      const unsigned char* alpn = nullptr;
      unsigned alpn_len = 0;
      // The length stays zero when no protocol was agreed, which leads to HTTP/1 below.
      SSL_get0_alpn_selected(stream.native_handle(), &alpn, &alpn_len);
      Link link(std::make_unique<Link::Of<asio::ssl::stream<tcp::socket&>&>>(stream));
      if (alpn_len == 2 && alpn[0] == 'h' && alpn[1] == '2')
        co_await serve_h2(link, conn_id);
      else
        co_await serve(link, socket, conn_id);
      // A connection cut on purpose has its socket closed already and must not send a
      // close_notify.
      if (socket.is_open()) {
        co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
      }
    } else {
      Link link(std::make_unique<Link::Of<tcp::socket&>>(socket));
      co_await serve(link, socket, conn_id);
    }
    boost::system::error_code ignored;
    if (socket.is_open()) {
      // Ends the sending direction in order before the socket is closed.
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      socket.close(ignored);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Each socket gets its own strand, which keeps one connection's steps in sequence although
      // several threads run the context.
      auto [ec, socket] =
          co_await acceptor->async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // stop() closes the acceptor, which ends the loop; any other error concerns a single
        // attempt and the next one is awaited.
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;
      }
      // Fetched first, because the socket is moved away in the same call that needs its executor.
      auto ex = socket.get_executor();
      asio::co_spawn(ex, session(std::move(socket)), asio::detached);
    }
  }
};

FakeServer::FakeServer() : FakeServer(Options{}) {}

// Nothing listens yet, so routes can be set before start().
FakeServer::FakeServer(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = options; }

FakeServer::~FakeServer() { stop(); }

// Calling it while the server runs changes nothing and returns the same URL.
std::string FakeServer::start() {
  Impl& s = *impl_;
  if (s.running) return base_url();
  if (s.options.tls) {
    const auto& files = test_cert_files();
    s.tls.emplace(asio::ssl::context::tls_server);
    s.tls->use_certificate_chain_file(files.server_cert);
    s.tls->use_private_key_file(files.server_key, asio::ssl::context::pem);
    // HTTP/2 is chosen only through ALPN, so without TLS this option has no effect.
    if (s.options.http2) {
      // The server's order wins: h2 when the client offers it.
      SSL_CTX_set_alpn_select_cb(
          s.tls->native_handle(),
          [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
             void*) -> int {
            // Each name is preceded by its length in one byte, and the sizeof - 1 leaves out the
            // literal's NUL. Without a common protocol the handshake goes on with none chosen.
            static const unsigned char kOffered[] = "\x02h2\x08http/1.1";
            unsigned char* chosen = nullptr;
            if (SSL_select_next_proto(&chosen, outlen, kOffered, sizeof kOffered - 1, in, inlen) !=
                OPENSSL_NPN_NEGOTIATED)
              return SSL_TLSEXT_ERR_NOACK;
            *out = chosen;
            return SSL_TLSEXT_ERR_OK;
          },
          nullptr);
    }
  }
  // Port 0 lets the system pick a free one, so several fakes can run side by side; the next line
  // reads which it was.
  s.acceptor.emplace(s.accept_strand, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  s.port = s.acceptor->local_endpoint().port();
  // Spawned before the threads start: io.run() returns as soon as there is no work, and the
  // waiting accept is what keeps it going.
  asio::co_spawn(s.accept_strand, s.accept_loop(), asio::detached);
  s.running = true;
  for (int i = 0; i < 4; ++i) s.threads.emplace_back([&s] { s.io.run(); });
  return base_url();
}

// Stops accepting, then stops the context and joins the threads. Must not be called from a handler
// or callback, as a server thread cannot join itself. A second call does nothing.
void FakeServer::stop() {
  Impl& s = *impl_;
  if (!s.running) return;
  s.running = false;
  std::promise<void> closed;
  // The accept loop uses the acceptor on this strand, so it is closed there too. Waiting for the
  // promise keeps the captured locals alive until that is done.
  asio::post(s.accept_strand, [&s, &closed] {
    boost::system::error_code ignored;
    s.acceptor->close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
  // Open connections are not finished: their coroutines stay suspended until the context is
  // destroyed, and their talk.ended is not called.
  s.io.stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
}

std::string FakeServer::base_url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

uint16_t FakeServer::port() const { return impl_->port; }

// A list of one, so the same answer is given every time.
void FakeServer::route(const std::string& method, const std::string& path, FakeResponse response) {
  route(method, path, std::vector<FakeResponse>{std::move(response)});
}

void FakeServer::route(const std::string& method, const std::string& path, std::vector<FakeResponse> seq) {
  std::lock_guard lock(impl_->mutex);
  Route r;
  r.seq = std::move(seq);
  // Replaces the whole route, a handler included, and starts counting from the first answer again.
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

void FakeServer::deferred_prefix_route(const std::string& method, const std::string& prefix,
                                       FakeDeferredHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->deferred[{method, prefix}] = std::move(handler);
}

// Leaves the WebSocket routes, the hashed paths and the log as they are.
void FakeServer::clear_routes() {
  std::lock_guard lock(impl_->mutex);
  impl_->exact.clear();
  impl_->prefixes.clear();
  impl_->deferred.clear();
}

void FakeServer::websocket_route(const std::string& path, FakeWebSocket options) {
  std::lock_guard lock(impl_->mutex);
  // Applies to upgrades from now on; open connections keep the copy they started with.
  impl_->ws_routes[path] = options;
}

void FakeServer::ws_push_text(const std::string& text) { impl_->ws_broadcast({WsCommand::Kind::Text, text}); }
void FakeServer::ws_ping(const std::string& payload) { impl_->ws_broadcast({WsCommand::Kind::Ping, payload}); }
// Closes with the command's default code, the normal one.
void FakeServer::ws_close() { impl_->ws_broadcast({WsCommand::Kind::Close, {}}); }
void FakeServer::ws_drop() { impl_->ws_broadcast({WsCommand::Kind::Drop, {}}); }

// The id is the one a request or a FakeWsPeer reports as its connection.
void FakeServer::ws_send_text_to(uint64_t connection, std::string text) {
  impl_->ws_send_to(connection, {WsCommand::Kind::Text, std::move(text)});
}
void FakeServer::ws_send_binary_to(uint64_t connection, std::string bytes) {
  impl_->ws_send_to(connection, {WsCommand::Kind::Binary, std::move(bytes)});
}
void FakeServer::ws_close_to(uint64_t connection, uint16_t code, std::string reason) {
  impl_->ws_send_to(connection, {WsCommand::Kind::Close, std::move(reason), code});
}

std::vector<std::string> FakeServer::ws_received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ws_texts;
}

// A connection counts from just before its upgrade is answered until its coroutine lets go of it.
size_t FakeServer::ws_open() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<size_t>(std::count_if(impl_->ws_conns.begin(), impl_->ws_conns.end(),
                                           [](const std::weak_ptr<WsConn>& w) { return !w.expired(); }));
}

uint64_t FakeServer::ws_accepted() const { return impl_->ws_accepted.load(); }
uint64_t FakeServer::ws_pongs() const { return impl_->ws_pongs.load(); }
uint64_t FakeServer::ws_pings() const { return impl_->ws_pings.load(); }

// A copy, so the caller can go through it while requests keep arriving.
std::vector<FakeRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

// Compares the path without its query, so "/a?x=1" counts for "/a".
size_t FakeServer::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<size_t>(std::count_if(impl_->log.begin(), impl_->log.end(), [&](const FakeRequest& r) {
    return r.method == method && r.path == path;
  }));
}

// Empties only the request log; the counters and the received WebSocket texts stay.
void FakeServer::clear_log() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

// Includes connections that failed their TLS handshake or never sent a request.
uint64_t FakeServer::connections_accepted() const { return impl_->connections.load(); }
// Bodies sent to this path over HTTP/1 are then hashed and not kept: the log shows their size and
// SHA-256 with an empty body.
void FakeServer::digest_bodies(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  impl_->digest_paths.insert(path);
}

uint64_t FakeServer::body_bytes_sent() const { return impl_->body_bytes.load(); }

const std::string& FakeServer::ca_file() { return test_cert_files().ca_cert; }

}  // namespace zarvo::testing
