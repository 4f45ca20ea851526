#pragma once
// A WebSocket client (RFC 6455) for the long-lived links of the back end.
//
//   auto got = co_await net::WebSocket::connect("wss://host/path?key=v");
//   if (!got) ...;                      // refused, unreachable, bad certificate, timed out
//   net::WebSocket& ws = **got;
//   co_await ws.send_text(R"({"type":"hello"})");
//   auto in = co_await ws.read();       // the next text message, or Closed
//   co_await ws.close();                // orderly close, best effort
//
// ws:// and wss:// only. wss verifies the peer's certificate chain and that it
// names the host (or the IP address) of the URL, and sends the host by SNI;
// the trust store is the system's, or only the test CA file the options name
// (the one the caller's HTTP client trusts). No header is added beyond
// the protocol's own.
//
// Usage rules, as Beast's stream has them: one object is used from one strand
// (the coroutine that connected it, or tasks of the same strand); at most one
// read() and one write (send_text, ping or close) are outstanding at a time,
// and a read may overlap a write. Every operation ends as canceled when the
// awaiting coroutine's cancellation slot fires (the losing side of `||` with a
// timer, a task scope's stop); after that the link is unusable.
//
// Pings from the server are answered inside read() with a pong carrying the
// same payload; pongs and binary messages are skipped. A message longer than
// max_message_bytes fails read() (and the server is told 1009, too big), so a
// peer cannot grow memory without bound.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/task.hpp"

namespace zarvo::net {

struct WebSocketOptions {
  // TCP connect, TLS handshake and the HTTP upgrade together.
  std::chrono::milliseconds connect_limit{15000};
  uint64_t max_message_bytes = 1u << 20;
  // Hand binary messages to read() (as Kind::Binary) instead of skipping them.
  bool binary_messages = false;
  // A CA file trusted instead of the system store; none or empty: the
  // system's. The caller points at its HTTP client's extra_ca_file(), so a
  // test's links trust what its requests trust; it outlives connect(). A
  // pointer, so the options stay trivially destructible: g++ 12 can destroy
  // a temporary argument of a coroutine twice.
  const std::string* trusted_ca_file = nullptr;
};

class WebSocket {
 public:
  struct Incoming {
    enum class Kind {
      Text,    // `text` holds a whole text message
      Closed,  // the server closed the link in order, or ended the stream
      Binary,  // `text` holds a whole binary message's bytes (binary_messages only)
    };
    Kind kind = Kind::Closed;
    std::string text;
  };

  // Connects and upgrades. Fails on an address that is not ws:// or wss://,
  // when the server cannot be reached, when its certificate is not trusted or
  // does not name the host, when it refuses the upgrade (the status is in
  // Error::http_status), when connect_limit passes first (timed out), or when
  // canceled.
  static rt::Task<Result<std::unique_ptr<WebSocket>>> connect(std::string url, WebSocketOptions options = {});

  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  rt::Task<Result<Incoming>> read();
  rt::Task<Status> send_text(std::string text);
  rt::Task<Status> send_binary(std::string bytes);
  rt::Task<Status> ping(std::string payload = {});
  // Sends a close frame and waits (within connect_limit) for the server's;
  // then, or on any failure, the connection is shut. Never fails.
  rt::Task<void> close();

  // Counted as read() meets them; for a caller's own keep-alive.
  uint64_t pongs_received() const;
  uint64_t pings_answered() const;

  struct Impl;

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarvo::net
