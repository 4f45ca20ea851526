#pragma once
// World sharing's QUIC: TLS 1.3 with one application protocol, a self-signed
// certificate per guest, a client check that trusts exactly one certificate by
// its SHA-256 fingerprint, and a small endpoint layer over ngtcp2 on an Asio
// UDP socket. An endpoint, its connections and its streams belong to one
// strand: every call below is made from a coroutine running on it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/error.hpp"
#include "core/task.hpp"
#include "core/unique_fd.hpp"
#include "world/addr.hpp"

namespace zarvo::world {

inline constexpr std::string_view kAlpn = "torvane-p2p/1";
inline constexpr std::string_view kCertMismatch = "certificate doesn't match the host";

// 64 lower-case hexadecimal digits of the SHA-256 of the DER bytes.
std::string cert_fingerprint(std::span<const uint8_t> der);
// Accepts only when fp is the fingerprint of der, byte for byte; an empty fp
// accepts nothing. The refusal's text is kCertMismatch.
Status verify_pinned_certificate(std::string_view fp, std::span<const uint8_t> der);

// The transport settings both ends use.
struct TransportConfig {
  std::chrono::milliseconds idle_timeout{25000};
  std::chrono::milliseconds keep_alive{4000};
  uint64_t max_streams_bidi = 100;
  uint64_t max_streams_uni = 100;
  uint64_t stream_window = 1'250'000;
  uint64_t conn_window = (uint64_t{1} << 62) - 1;
  uint64_t send_window = 10'000'000;  // unacknowledged bytes a connection holds for sending
  std::chrono::milliseconds initial_rtt{333};
  size_t max_udp_payload = 1452;  // path-MTU discovery's upper bound; it starts at 1200
  std::chrono::milliseconds handshake_timeout{10000};
};
std::shared_ptr<const TransportConfig> transport_config();

// A host certificate with its key, made in memory (P-256, ECDSA-SHA256, one
// DNS name "torvane"), never written anywhere.
class ServerCredentials;
Result<std::shared_ptr<ServerCredentials>> make_host_credentials();
std::string fingerprint_of(const ServerCredentials& c);
std::vector<uint8_t> der_of(const ServerCredentials& c);

// Client settings whose certificate check pins fp.
struct ClientConfig {
  std::string fp;
  std::shared_ptr<const TransportConfig> transport;
  // Tests only: offer this protocol list / version set instead.
  std::string alpn_override;
  std::string priority_override;
};
Result<std::shared_ptr<const ClientConfig>> pinned_client_config(std::string fp);

// The time an endpoint's connections live by: the monotonic time their packets
// are stamped with and one deadline timer per connection. The steady one reads
// the steady clock and waits on Asio timers; a test brings its own to step
// through long silences at once.
class QuicClock {
 public:
  class Timer {
   public:
    virtual ~Timer() = default;
    // Replaces any earlier wait: fire runs on the endpoint's strand once `at`
    // has come, unless cancelled or replaced before.
    virtual void wait_until(std::chrono::nanoseconds at, std::function<void()> fire) = 0;
    virtual void cancel() = 0;
  };
  virtual ~QuicClock() = default;
  virtual std::chrono::nanoseconds now() = 0;
  virtual std::unique_ptr<Timer> make_timer(boost::asio::any_io_executor strand) = 0;
};
std::shared_ptr<QuicClock> steady_quic_clock();

class Endpoint;
class ConnState;
class StreamState;

// A bidirectional stream. read() hands out received bytes; the credit for them
// goes back to the peer at the next read (the caller has written them on by
// then), so a reader that stops reading stops the peer.
class Stream {
 public:
  explicit Stream(std::shared_ptr<StreamState> s);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Bytes read (0 at the end of the stream), or the stream's or connection's error.
  rt::Task<Result<size_t>> read(std::span<uint8_t> buf);
  // Queues all of data, waiting while the send window is full.
  rt::Task<Status> write(std::span<const uint8_t> data);
  // Ends the sending half (the peer reads the end of the stream).
  void finish();
  int64_t id() const;

 private:
  std::shared_ptr<StreamState> s_;
};

// One QUIC connection. Dropping the last handle closes it.
class Connection {
 public:
  explicit Connection(std::shared_ptr<ConnState> c);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  UdpAddr remote() const;
  std::chrono::nanoseconds rtt() const;
  // Whether the connection has ended (closed by either side, timed out, lost).
  bool ended() const;
  bool handshake_complete() const;
  std::string error_text() const;
  // Until the handshake completed, or why it failed (or `limit` passed).
  rt::Task<Status> wait_handshake(std::chrono::milliseconds limit = std::chrono::hours(24));
  rt::Task<Result<std::shared_ptr<Stream>>> open_stream();
  // The next bidirectional stream the peer opens.
  rt::Task<Result<std::shared_ptr<Stream>>> accept_stream();
  void close(uint64_t code, std::string_view reason);

 private:
  std::shared_ptr<ConnState> c_;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// A UDP socket with its connections. Server credentials make it accept
// connections; client settings let it start them.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Takes the descriptor over; ex must be a strand. Without a clock the
  // connections live by the steady clock.
  static Result<std::shared_ptr<Endpoint>> create(boost::asio::any_io_executor ex, UniqueFd fd,
                                                  std::shared_ptr<ServerCredentials> server,
                                                  std::shared_ptr<QuicClock> clock = nullptr);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  boost::asio::any_io_executor executor() const;
  void set_client_config(std::shared_ptr<const ClientConfig> cfg);
  // Starts a connection; none (with the reason) when it cannot be started.
  Result<ConnectionPtr> connect(const UdpAddr& to, std::string_view server_name);
  // The next incoming connection (handshake not yet complete), or none when
  // `limit` passes or the endpoint closes. After one was handed out the
  // endpoint accepts no further connection.
  rt::Task<std::optional<ConnectionPtr>> accept(std::chrono::milliseconds limit);
  // Waits until no connection is left (closed ones drained).
  rt::Task<void> wait_idle();
  // Wakes when a connection of this endpoint completes its handshake or ends,
  // or after `limit`.
  rt::Task<void> wait_change(std::chrono::milliseconds limit);
  size_t connection_count() const;
  // Stops receiving and closes every connection at once.
  void close();

  struct Impl;

 private:
  Endpoint() = default;
  std::shared_ptr<Impl> impl_;
};
using EndpointPtr = std::shared_ptr<Endpoint>;

}  // namespace zarvo::world
