#pragma once
// A loopback HTTP/1.1 (and HTTPS) server standing in for outside services.
//
//   zarvo::testing::FakeServer server;              // FakeServer({.tls = true}) for HTTPS
//   std::string base = server.start();              // "http://127.0.0.1:<port>"
//   server.route("GET", "/v.json", FakeResponse::json(R"({"a":1})"));
//   server.route("GET", "/f.bin", {FakeResponse::code(500), FakeResponse::ok("bytes")});
//                                                  // one answer per request, last one repeats
//   server.prefix_route("GET", "/objects/", [](const FakeRequest& r) { ... return resp; });
//   auto r = FakeResponse::ok(body);
//   r.bytes_per_second = 1000;                      // slow body
//   r.cut_after = 10;                               // close the connection after 10 body bytes
//   r.chunked = true;                               // Transfer-Encoding: chunked
//   server.route("GET", "/busy", FakeResponse::retry_after(429, "2"));
//   server.requests();                              // log: method, path, headers, body, time
//   server.count("GET", "/f.bin");
//   server.body_bytes_sent();                       // body bytes written so far
//   FakeServer::ca_file();                          // PEM of the test CA that signed the HTTPS
//                                                  // server's certificate (127.0.0.1, localhost)
//   FakeServer({.tls = true, .http2 = true});       // also offers HTTP/2 ("h2" by ALPN), as CDNs do
//
// WebSocket upgrades (HTTP/1.1, plain or TLS):
//   server.websocket_route("/ws");                  // accepts upgrades on this path (query ignored)
//   server.websocket_route("/ws", {.handshake = FakeWebSocket::Handshake::Refuse});  // answers 403
//   server.websocket_route("/ws", {.handshake = FakeWebSocket::Handshake::Stall});   // never answers
//   server.websocket_route("/ws", {.silent = true}); // upgrades, then reads nothing: pings go unanswered
//   server.websocket_route("/ws", {.talk = {.text = [](FakeWsPeer& p, const std::string& t) { p.send_text(t); }}});
//                                                  // answers what it reads (FakeWsTalk, FakeWsPeer)
//   server.ws_push_text("{...}");                   // to every open WebSocket connection
//   server.ws_ping("p"); server.ws_close(); server.ws_drop();   // close: orderly; drop: TCP cut
//   server.ws_received();                          // text messages from clients, in order
//   server.ws_open(); server.ws_accepted(); server.ws_pongs(); server.ws_pings();
// The upgrade request is logged with the others (requests(), count()).
//
// Over HTTP/2 an answer goes out whole once its request has ended: delay,
// bytes_per_second, cut_after, chunked and close apply to HTTP/1.1 only.
//
// Unrouted paths answer 404. The server runs on its own thread; routes may be changed
// while it runs. Keep-alive connections are served until the client closes them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarvo::testing {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::string query;   // after '?', empty when none
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;            // empty on a path whose bodies are digested
  uint64_t body_size = 0;      // bytes of the body as received
  std::string body_sha256;     // lower-case hex, on a path whose bodies are digested
  std::chrono::steady_clock::time_point at;  // when the request was read
  uint64_t connection = 0;                   // which connection carried it (1, 2, ...)
  std::string protocol;                      // "HTTP/1.1", "HTTP/1.0" or "h2"

  // The first value of a header (name in any case), empty when absent.
  std::string header(const std::string& name) const;
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;               // Transfer-Encoding: chunked instead of Content-Length
  size_t bytes_per_second = 0;        // 0: as fast as the socket takes it
  std::optional<size_t> cut_after;    // close the connection after this many body bytes
  std::chrono::milliseconds delay{0};  // wait before the status line
  bool close = false;                 // Connection: close after this answer

  static FakeResponse ok(std::string body, std::string content_type = "application/octet-stream");
  static FakeResponse code(int code, std::string body = {});
  static FakeResponse json(std::string json_text, int code = 200);
  static FakeResponse redirect(std::string location, int code = 302);
  // 429 or 503 with a Retry-After value ("2" or an HTTP date).
  static FakeResponse retry_after(int code, std::string value);
  FakeResponse& with_header(std::string name, std::string value);
};

using FakeHandler = std::function<FakeResponse(const FakeRequest&)>;
// A handler whose answer comes later, from any thread: it calls reply once
// (later calls are dropped). The connection waits for it holding no thread.
// HTTP/1.1 only.
using FakeDeferredHandler = std::function<void(const FakeRequest&, std::function<void(FakeResponse)> reply)>;

// One upgraded connection, as a conversing route's callbacks see it. Every
// callback of a connection runs on that connection's strand, one at a time, so
// a conversation's own state needs no lock; these calls are made from them.
class FakeWsPeer {
 public:
  virtual ~FakeWsPeer() = default;
  // FakeRequest::connection of the upgrade (1, 2, ... in the order accepted).
  virtual uint64_t connection() const = 0;
  // Queued behind what is queued already, and written in that order.
  virtual void send_text(std::string text) = 0;
  virtual void send_binary(std::string bytes) = 0;
  // The upgrade request's target: path and query as sent.
  virtual const std::string& target() const = 0;
  virtual void close(uint16_t code, std::string reason) = 0;  // a close frame with this code
  virtual void drop() = 0;                                     // cuts the TCP connection
  // fn runs on the connection's strand after delay, unless the connection has
  // ended by then; what the client sends meanwhile is still read.
  virtual void after(std::chrono::milliseconds delay, std::function<void(FakeWsPeer&)> fn) = 0;
};

// A route that answers what it reads (a protocol's server) rather than only
// what the test pushes. Empty callbacks do nothing.
struct FakeWsTalk {
  std::function<void(FakeWsPeer&)> opened;                    // the upgrade's answer has gone out
  std::function<void(FakeWsPeer&, const std::string&)> text;  // a text message from the client
  std::function<void(FakeWsPeer&, const std::string&)> binary;  // a binary message from the client
  std::function<void(FakeWsPeer&)> client_closed;             // the client's close frame came
  // The connection is over, whichever side ended it; also one whose upgrade
  // was refused or stalled.
  std::function<void(uint64_t connection)> ended;
};

struct FakeWebSocket {
  enum class Handshake { Accept, Refuse, Stall };
  Handshake handshake = Handshake::Accept;
  int refuse_status = 403;
  bool silent = false;
  // Decides each upgrade by its request: 0 accepts, any other value is the
  // refusal's status. Empty: `handshake` alone decides.
  std::function<int(const FakeRequest&)> admit = {};
  // Defaulted, so that a designated initialiser naming only the handshake
  // compiles under g++'s -Werror=missing-field-initializers too.
  FakeWsTalk talk{};
};

class FakeServer {
 public:
  struct Options {
    bool tls = false;  // serve HTTPS with a certificate of the test CA
    // With tls: offer HTTP/2 besides HTTP/1.1 (ALPN "h2", then "http/1.1").
    bool http2 = false;
  };
  FakeServer();
  explicit FakeServer(Options options);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Listens on 127.0.0.1 at a free port; returns the base URL without a trailing slash
  // ("http://127.0.0.1:<port>" or "https://127.0.0.1:<port>").
  std::string start();
  void stop();  // closes every connection; also done by the destructor
  std::string base_url() const;
  std::string url(const std::string& path) const { return base_url() + path; }
  uint16_t port() const;

  // A route for an exact path (query ignored). Later calls replace earlier ones.
  void route(const std::string& method, const std::string& path, FakeResponse response);
  // A scripted sequence: the n-th request gets the n-th answer, the last one repeats.
  void route(const std::string& method, const std::string& path, std::vector<FakeResponse> seq);
  void route(const std::string& method, const std::string& path, FakeHandler handler);
  // Every path starting with prefix (longest prefix wins; exact routes win over prefixes).
  void prefix_route(const std::string& method, const std::string& prefix, FakeHandler handler);
  // A deferred handler for every path starting with prefix (checked before
  // the other routes).
  void deferred_prefix_route(const std::string& method, const std::string& prefix, FakeDeferredHandler handler);
  void clear_routes();

  // WebSocket upgrades on an exact path. Later calls replace earlier ones.
  void websocket_route(const std::string& path, FakeWebSocket options = {});
  // Sent to every WebSocket connection open now, in the order called.
  void ws_push_text(const std::string& text);
  void ws_ping(const std::string& payload = {});
  void ws_close();
  void ws_drop();
  std::vector<std::string> ws_received() const;
  // To one connection (FakeWsPeer::connection()), from any thread; nothing
  // when it has ended.
  void ws_send_text_to(uint64_t connection, std::string text);
  void ws_send_binary_to(uint64_t connection, std::string bytes);
  void ws_close_to(uint64_t connection, uint16_t code, std::string reason);
  size_t ws_open() const;       // connections upgraded and not ended
  uint64_t ws_accepted() const; // upgrades accepted so far
  uint64_t ws_pongs() const;    // pongs the clients sent
  uint64_t ws_pings() const;    // pings the clients sent (answered unless silent)

  std::vector<FakeRequest> requests() const;
  size_t count(const std::string& method, const std::string& path) const;
  void clear_log();
  uint64_t connections_accepted() const;
  // Body bytes handed to the sockets so far, over all answers: lets a test wait
  // until a held client has demonstrably been sent more.
  uint64_t body_bytes_sent() const;
  // Request bodies to this path (query ignored) are hashed as they arrive and
  // not kept: FakeRequest::body_sha256 and body_size tell what came.
  void digest_bodies(const std::string& path);

  // The test CA's certificate (PEM), made once per process in a temporary folder.
  static const std::string& ca_file();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarvo::testing
