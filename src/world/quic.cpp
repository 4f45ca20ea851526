/*
 * Runs QUIC connections over one UDP socket, with ngtcp2 for the protocol and GnuTLS for TLS, and
 * offers them as coroutine handles. A datagram goes from receive_batch through the connection-id
 * table to ConnState::on_packet, ngtcp2's callbacks store what arrived, and a flush per connection
 * sends the replies and wakes the waiters. In the other direction, Stream::write queues bytes that
 * flush packs into the endpoint's send batch. State is shared without locks, so everything
 * belonging to an endpoint must run on its one strand. Endpoint, connections and streams refer to
 * each other through shared pointers, and removing a connection is what breaks those cycles.
 */
#include "world/quic.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarvo::world {

namespace asio = boost::asio;
using asio::ip::udp;

// ---------------------------------------------------------------- fingerprints

std::string cert_fingerprint(std::span<const uint8_t> der) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // High half first, so byte 0x3f becomes "3f". The 32 bytes give 64 lowercase digits, and pins
  // are compared as exact text, so an uppercase pin would not match.
  for (unsigned char b : md) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// An empty pin fails before anything is hashed, so a client configured without a fingerprint
// accepts no server.
Status verify_pinned_certificate(std::string_view fp, std::span<const uint8_t> der) {
  if (fp.empty() || cert_fingerprint(der) != fp) return Error(std::string(kCertMismatch));
  return {};
}

std::shared_ptr<const TransportConfig> transport_config() { return std::make_shared<const TransportConfig>(); }

namespace {

class SteadyQuicClock final : public QuicClock {
 public:
  class SteadyTimer final : public Timer {
   public:
    explicit SteadyTimer(asio::any_io_executor ex) : t_(std::move(ex)) {}
    // `at` is an absolute time on the clock that now() reads. Setting a new expiry cancels the
    // pending wait, whose handler then gets an error and does not fire.
    void wait_until(std::chrono::nanoseconds at, std::function<void()> fire) override {
      t_.expires_at(asio::steady_timer::time_point(std::chrono::duration_cast<asio::steady_timer::duration>(at)));
      t_.async_wait([f = std::move(fire)](boost::system::error_code ec) {
        if (!ec) f();
      });
    }
    void cancel() override { t_.cancel(); }

   private:
    asio::steady_timer t_;
  };
  std::chrono::nanoseconds now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
  std::unique_ptr<Timer> make_timer(asio::any_io_executor strand) override {
    return std::make_unique<SteadyTimer>(std::move(strand));
  }
};

}  // namespace

std::shared_ptr<QuicClock> steady_quic_clock() {
  // One instance serves every endpoint that is not handed a clock; it holds no state of its own.
  static const auto clock = std::make_shared<SteadyQuicClock>();
  return clock;
}

// ---------------------------------------------------------------- credentials

namespace {
// TLS 1.3 only, the library's default suites and groups. Compatibility mode
// (fake ChangeCipherSpec) has no place in QUIC.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
// A peer certificate larger than this is refused before it is hashed.
constexpr size_t kMaxPeerCert = 16 * 1024;

Error tls_error(std::string_view what, int rv) {
  return Error(std::string(what) + ": " + gnutls_strerror(rv));
}
}  // namespace

// Owns the GnuTLS credentials, which is why copying is forbidden: two owners would free them
// twice. The DER bytes and their fingerprint are kept beside them.
class ServerCredentials {
 public:
  ServerCredentials() = default;
  ~ServerCredentials() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
  ServerCredentials(const ServerCredentials&) = delete;
  ServerCredentials& operator=(const ServerCredentials&) = delete;
  gnutls_certificate_credentials_t cred = nullptr;
  std::vector<uint8_t> der;
  std::string fp;
};

std::string fingerprint_of(const ServerCredentials& c) { return c.fp; }
std::vector<uint8_t> der_of(const ServerCredentials& c) { return c.der; }

// Makes a new P-256 key and a certificate signed with that same key. No authority vouches for it;
// the other side recognises it by its fingerprint.
Result<std::shared_ptr<ServerCredentials>> make_host_credentials() {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // Holds references, so it sees the handles that the init calls fill in later and frees them on
  // every return. That is right on success too, because gnutls_certificate_set_x509_key leaves the
  // caller free to release both.
  struct Free {
    gnutls_x509_privkey_t& k;
    gnutls_x509_crt_t& c;
    ~Free() {
      if (c) gnutls_x509_crt_deinit(c);
      if (k) gnutls_x509_privkey_deinit(k);
    }
  } free_them{key, crt};
  int rv = gnutls_x509_privkey_init(&key);
  if (rv == 0)
    rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv < 0) return tls_error("certificate key", rv);
  rv = gnutls_x509_crt_init(&crt);
  if (rv < 0) return tls_error("certificate", rv);
  unsigned char serial[16];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  // DER integers are signed; clearing the top bit keeps the serial number positive, for example
  // 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  const time_t now = time(nullptr);
  static constexpr char kName[] = "torvane";
  // The chain stops at the first failing call and leaves its code in rv. The validity runs from an
  // hour ago to 30 days ahead, though pinned_verify compares the fingerprint and does not look at
  // dates.
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0 || (rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, now - 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, now + 30L * 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, kName, sizeof kName - 1)) < 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, kName, sizeof kName - 1, GNUTLS_FSAN_SET)) <
          0 ||
      (rv = gnutls_x509_crt_set_key(crt, key)) < 0 || (rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0)) < 0)
    return tls_error("certificate", rv);
  gnutls_datum_t der{};
  rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der);
  if (rv < 0) return tls_error("certificate", rv);
  auto out = std::make_shared<ServerCredentials>();
  out->der.assign(der.data, der.data + der.size);
  // The library allocated this buffer, so it must go back through gnutls_free; the bytes were
  // copied just before.
  gnutls_free(der.data);
  // Hashed from the exported DER, the same bytes the client receives in the handshake and hashes
  // for its comparison.
  out->fp = cert_fingerprint(out->der);
  rv = gnutls_certificate_allocate_credentials(&out->cred);
  if (rv == 0) rv = gnutls_certificate_set_x509_key(out->cred, &crt, 1, key);
  if (rv < 0) return tls_error("certificate", rv);
  return out;
}

Result<std::shared_ptr<const ClientConfig>> pinned_client_config(std::string fp) {
  auto c = std::make_shared<ClientConfig>();
  c->fp = std::move(fp);
  c->transport = transport_config();
  return std::shared_ptr<const ClientConfig>(std::move(c));
}

// ---------------------------------------------------------------- state

namespace {

// Length of the connection ids made here. Packets with a short header do not carry the length, so
// on_datagram parses them with this value; ids of another length would not be found.
constexpr size_t kCidLen = 18;
constexpr size_t kStreamSendBuffer = 1024 * 1024;  // queued and unacknowledged bytes per stream
// Stream bytes are kept in chunks of this size, appended to in place; an
// endpoint keeps a few spent ones for reuse, as fresh memory costs a page
// fault per page on its first write.
constexpr size_t kChunk = 64 * 1024;
// Caps the memory held for reuse at 16 times 64 KiB, which is 1 MiB per endpoint.
constexpr size_t kSpareChunks = 16;
constexpr size_t kMaxPacketsPerFlush = 64;
constexpr size_t kMaxPacket = 1500;
// Receiving: datagrams per recvmmsg call, each slot large enough for what the
// kernel coalesces (UDP_GRO), and calls per wake-up before the others on the
// strand get their turn.
constexpr size_t kRxSlots = 8;
constexpr size_t kRxSlotSize = 65536;
// With 8 slots per call this is at most 64 received messages before the strand is given up.
constexpr int kRxRounds = 8;
// Sending: segments of one coalesced send (UDP_SEGMENT) and its size limit,
// and messages per sendmmsg call.
constexpr size_t kGsoMaxSegments = 64;
// Stays under 65,507 bytes, the largest UDP payload IPv4 can carry.
constexpr size_t kGsoMaxBytes = 65000;
constexpr size_t kTxMessages = 64;
// 64 packets of 1500 bytes are 96,000 bytes, enough for one full flush.
constexpr size_t kTxBytes = kMaxPacketsPerFlush * kMaxPacket;
// Kernel buffers the socket asks for (the system's maximum caps them): a
// burst of coalesced datagrams must not overrun the default 208 KiB.
constexpr int kSocketBuffer = 4 * 1024 * 1024;
constexpr size_t kMaxReason = 256;
// Incoming connections an endpoint holds at once (it serves one; the others
// are attempts it turns away after their handshake).
constexpr size_t kMaxServerConns = 8;

void fill_random(uint8_t* p, size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

// Many waiters, one notify: the timer never expires, cancel() wakes them all.
// Callers re-check their condition after every wake-up.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : t_(ex, asio::steady_timer::time_point::max()) {}
  void notify() { t_.cancel(); }
  // A wake-up arrives as the timer's cancellation error, so the result is dropped instead of
  // thrown. A notify with nobody waiting is not remembered: check the condition and then wait
  // without suspending in between.
  rt::Task<void> wait() { (void)co_await t_.async_wait(asio::as_tuple(asio::use_awaitable)); }

 private:
  asio::steady_timer t_;
};

class ChunkPool {
 public:
  std::vector<uint8_t> take() {
    if (spare_.empty()) {
      std::vector<uint8_t> v;
      v.reserve(kChunk);
      return v;
    }
    auto v = std::move(spare_.back());
    spare_.pop_back();
    return v;
  }
  void give(std::vector<uint8_t>&& v) {
    // Chunks of another capacity are let go, as append_rx and append_tx depend on the capacity to
    // know when a chunk is full.
    if (v.capacity() != kChunk || spare_.size() >= kSpareChunks) return;
    v.clear();
    spare_.push_back(std::move(v));
  }

 private:
  std::vector<std::vector<uint8_t>> spare_;
};

UdpAddr to_udp(const ngtcp2_addr& a) {
  UdpAddr out;
  std::memcpy(out.data(), a.addr, std::min<size_t>(a.addrlen, sizeof(sockaddr_storage)));
  out.resize(a.addrlen);
  return out;
}

}  // namespace

// The working state behind an Endpoint handle. Connections hold a shared pointer to it and it
// holds them in `conns`, a cycle that lasts until remove() takes the connection out. Pending
// socket operations keep it alive as well.
struct Endpoint::Impl : std::enable_shared_from_this<Endpoint::Impl> {
  Impl(asio::any_io_executor e, std::shared_ptr<QuicClock> c) : ex(e), sock(e), changed(e), clock(std::move(c)) {}
  asio::any_io_executor ex;
  udp::socket sock;
  UdpAddr local;
  std::shared_ptr<ServerCredentials> server;
  std::shared_ptr<const ClientConfig> client;
  std::shared_ptr<const TransportConfig> tc = transport_config();
  // Several keys can lead to one connection, since each side may use more than one id during its
  // life.
  std::map<std::string, std::shared_ptr<ConnState>> by_cid;
  // Ended connections stay here until their drain time is over; wait_idle and the limit on
  // incoming connections count them too.
  std::set<std::shared_ptr<ConnState>> conns;
  std::deque<std::shared_ptr<ConnState>> incoming;
  bool accepting = false;
  // Set by the first incoming connection and not cleared again, so `incoming` receives a single
  // entry in the endpoint's life.
  bool first_seen = false;
  bool closed = false;
  Signal changed;
  std::shared_ptr<QuicClock> clock;
  std::vector<std::shared_ptr<ConnState>> dirty;  // to flush after the current batch
  ChunkPool chunks;

  // Receiving: one recvmmsg fills several slots; with UDP_GRO a slot holds a
  // run of equal datagrams from one sender, cut apart by the segment size the
  // kernel reports.
  bool gro = false;
  // Left uninitialised: only what the kernel fills is ever touched.
  std::unique_ptr<uint8_t[]> rxbuf{new uint8_t[kRxSlots * kRxSlotSize]};
  std::array<mmsghdr, kRxSlots> rxmsg{};
  std::array<iovec, kRxSlots> rxiov{};
  std::array<sockaddr_storage, kRxSlots> rxaddr{};
  // The union gives the byte buffer the alignment of cmsghdr. It is sized for the int that UDP_GRO
  // reports, and the smaller uint16_t for UDP_SEGMENT fits as well.
  union Control {
    cmsghdr align;
    char buf[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kRxSlots> rxctl{};
  // Target of the pending one-byte peek, so it must live as long as the operation does.
  uint8_t peek = 0;

  // Sending: the packets of one flush wait here and leave in one sendmmsg,
  // runs of equal size to one address as one datagram the kernel cuts up
  // (UDP_SEGMENT) where it can.
  struct TxPacket {
    size_t off;
    size_t len;
    UdpAddr to;
  };
  bool gso = false;
  std::unique_ptr<uint8_t[]> txbuf{new uint8_t[kTxBytes]};
  std::vector<TxPacket> txq;
  size_t tx_used = 0;

  ngtcp2_tstamp now() const { return static_cast<ngtcp2_tstamp>(clock->now().count()); }
  void start_receive();
  void receive_batch();
  void on_datagram(const uint8_t* data, size_t n, const UdpAddr& from);
  // Room for one more packet in the send batch (kMaxPacket bytes).
  uint8_t* tx_slot() { return txbuf.get() + tx_used; }
  // Tests for a whole packet's space: with 94,500 bytes used one more still fits, with 94,501 it
  // does not.
  bool tx_full() const { return tx_used + kMaxPacket > kTxBytes; }
  // Packets are laid end to end without gaps. send_queued relies on this when it passes a run of
  // them to the kernel as one piece of memory.
  void tx_commit(size_t n, const UdpAddr& to) {
    txq.push_back({tx_used, n, to});
    tx_used += n;
  }
  void send_queued();
  // Sends at once, outside the batch; used for the packet that closes a connection.
  void send(const uint8_t* data, size_t n, const UdpAddr& to) {
    boost::system::error_code ec;
    // Non-blocking: a datagram the kernel cannot take now is lost like any
    // other; QUIC's loss recovery sends it again.
    sock.send_to(asio::buffer(data, n), to, 0, ec);
  }
  void remove(const std::shared_ptr<ConnState>& c);
  void close_all();
};

// State of one stream, shared by the Stream handle and the connection's map. It also holds its
// connection, so a handle the caller keeps stays readable after the map has dropped the stream.
class StreamState {
 public:
  StreamState(std::shared_ptr<ConnState> c, int64_t id) : c(std::move(c)), id(id) {}
  std::shared_ptr<ConnState> c;
  int64_t id;
  std::deque<std::vector<uint8_t>> rx;
  // Bytes of the front chunk already handed to the reader; rx_bytes counts what is left unread
  // over all chunks.
  size_t rx_front_off = 0;
  size_t rx_bytes = 0;
  bool rx_fin = false;
  bool reset = false;
  // Bytes the reader has taken but whose flow-control credit has not yet been returned to the
  // peer; Stream::read returns it on its next call.
  uint64_t credit_pending = 0;
  // The bytes from stream offset tx_base on; those below tx_acked are
  // acknowledged, those from tx_sent on not yet sent. ngtcp2 points into these
  // chunks until the bytes are acknowledged, so a chunk is only ever appended
  // to within the capacity it was made with, never moved.
  std::deque<std::vector<uint8_t>> tx;
  // The offsets keep the order tx_base <= tx_acked <= tx_sent <= tx_end, and differences are taken
  // unsigned, so breaking that order would give huge numbers.
  uint64_t tx_base = 0;
  uint64_t tx_acked = 0;
  uint64_t tx_sent = 0;
  uint64_t tx_end = 0;
  // The first chunk that ends past tx_sent (tx.size() when none) and its
  // stream offset.
  size_t unsent_chunk = 0;
  uint64_t unsent_chunk_off = 0;
  // fin_queued means finish() was called, fin_sent that ngtcp2 has taken the end marker,
  // write_shut that sending is over early, and closed that the connection no longer tracks the
  // stream.
  bool fin_queued = false;
  bool fin_sent = false;
  bool write_shut = false;
  bool closed = false;
  bool blocked = false;  // within one flush

  void append_rx(ChunkPool& pool, const uint8_t* data, size_t len) {
    while (len > 0) {
      if (rx.empty() || rx.back().size() == rx.back().capacity()) rx.push_back(pool.take());
      auto& back = rx.back();
      // Never asks for more than the spare capacity, so the insert does not reallocate. With
      // 60,000 of 65,536 bytes used and 10,000 arriving, 5,536 go here and 4,464 into the next
      // chunk.
      const size_t take = std::min(len, back.capacity() - back.size());
      back.insert(back.end(), data, data + take);
      data += take;
      len -= take;
      rx_bytes += take;
    }
  }
  // Takes up to n bytes of data into the send queue; how many it took.
  size_t append_tx(ChunkPool& pool, const uint8_t* data, size_t n) {
    // Fills at most the rest of one chunk, so the caller must loop on the returned count.
    if (tx.empty() || tx.back().size() == tx.back().capacity()) {
      tx.push_back(pool.take());
    } else if (unsent_chunk == tx.size()) {
      // The last chunk was all sent; what is added to it is not.
      --unsent_chunk;
      // Example: one chunk of 100 bytes, all sent, has unsent_chunk 1 and offset 100. Adding 50
      // bytes moves them back to 0 and 0, and unsent_vecs then skips the 100 sent bytes.
      unsent_chunk_off -= tx.back().size();
    }
    auto& back = tx.back();
    const size_t take = std::min(n, back.capacity() - back.size());
    back.insert(back.end(), data, data + take);
    tx_end += take;
    return take;
  }
  void on_sent(uint64_t n) {
    // Moves the unsent position past chunks that are now sent completely; a partly sent chunk
    // stays the current one.
    tx_sent += n;
    while (unsent_chunk < tx.size() && unsent_chunk_off + tx[unsent_chunk].size() <= tx_sent)
      unsent_chunk_off += tx[unsent_chunk++].size();
  }
  // Acknowledged up to acked_to: drops the chunks wholly below it; the bytes
  // newly acknowledged.
  uint64_t on_acked(ChunkPool& pool, uint64_t acked_to) {
    // A repeated acknowledgement frees nothing. Without this test the subtraction below would wrap
    // around.
    if (acked_to <= tx_acked) return 0;
    const uint64_t freed = acked_to - tx_acked;
    tx_acked = acked_to;
    // Acknowledged bytes were sent, so these chunks lie before unsent_chunk.
    while (!tx.empty() && unsent_chunk > 0 && tx_base + tx.front().size() <= tx_acked) {
      tx_base += tx.front().size();
      pool.give(std::move(tx.front()));
      tx.pop_front();
      --unsent_chunk;
    }
    return freed;
  }
  uint64_t unacked() const { return tx_end - tx_acked; }
  // Describes the unsent bytes without copying them. For a 100-byte chunk with tx_sent 40 bytes
  // into it, the entry starts at byte 40 and is 60 long. The const_cast is there for ngtcp2_vec's
  // type.
  size_t unsent_vecs(ngtcp2_vec* v, size_t max) const {
    size_t n = 0;
    uint64_t off = unsent_chunk_off;
    for (size_t k = unsent_chunk; k < tx.size() && n < max; ++k) {
      const auto& chunk = tx[k];
      const size_t skip = tx_sent > off ? static_cast<size_t>(tx_sent - off) : 0;
      if (skip < chunk.size()) {
        v[n].base = const_cast<uint8_t*>(chunk.data() + skip);
        v[n].len = chunk.size() - skip;
        ++n;
      }
      off += chunk.size();
    }
    return n;
  }
  // A queued end marker counts even when no data is left, otherwise a finish() after the last byte
  // went out would not be sent.
  bool wants_send() const { return !closed && !write_shut && (tx_sent < tx_end || (fin_queued && !fin_sent)); }
};

// One ngtcp2 connection with its TLS session. Both libraries keep a raw pointer to this object or
// its members, so it must stay at its address for as long as they exist.
class ConnState : public std::enable_shared_from_this<ConnState> {
 public:
  ConnState(std::shared_ptr<Endpoint::Impl> ep, bool server)
      : ep(std::move(ep)),
        is_server(server),
        timer(this->ep->clock->make_timer(this->ep->ex)),
        drain(this->ep->ex),
        changed(this->ep->ex) {}
  ~ConnState() {
    // The connection goes first, as it still holds the TLS session as its native handle.
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
  std::shared_ptr<Endpoint::Impl> ep;
  bool is_server;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  // GnuTLS's session pointer leads here, and the callbacks find the connection through it.
  ngtcp2_crypto_conn_ref ref{};
  std::shared_ptr<const ClientConfig> client;
  sockaddr_storage local_sa{};
  socklen_t local_len = 0;
  UdpAddr remote;
  bool handshake_done = false;
  // `ended` means the connection is over but may still be draining; `gone` means remove() has
  // taken it out of the endpoint's tables.
  bool ended = false;
  bool gone = false;
  bool accepts_streams = false;
  // A later incoming connection: it completes its handshake (so that its
  // client sees our certificate and can refuse it) and is then closed.
  bool turn_away = false;
  // The first reason recorded is kept, so a specific text such as the certificate mismatch is not
  // replaced by a general one.
  std::string error;
  // Ids registered for this connection, including ones ngtcp2 has since retired; remove() uses the
  // list to sweep by_cid.
  std::vector<std::string> cids;
  std::unique_ptr<QuicClock::Timer> timer;
  // Whether a timer wait is pending, with the expiry it was set for; arm_timer compares the two to
  // avoid setting it again.
  bool armed = false;
  ngtcp2_tstamp armed_expiry = 0;
  bool expiry_posted = false;
  // Set by ngtcp2's callbacks; the waiters are woken once the packets at hand
  // are handled (flush), not once per packet.
  bool woken = false;
  asio::steady_timer drain;
  Signal changed;
  std::map<int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming;
  std::vector<int64_t> refuse;  // peer streams to stop once the packet is processed
  // Bytes queued and not yet acknowledged over all the connection's streams; Stream::write holds
  // back when it reaches the send window.
  uint64_t unacked = 0;
  // Id of the stream served last; -1 lets the first search begin at the lowest id.
  int64_t rr_last = -1;

  void flush();
  void arm_timer();
  void on_expiry();
  void on_packet(const uint8_t* data, size_t n, const UdpAddr& from);
  void fail(int liberr, std::string text);
  void end_now(std::string text, bool send_close, const ngtcp2_connection_close_error* cc);
  void schedule_removal();
  void wake() { woken = true; }
  void deliver_wake() {
    if (!woken) return;
    woken = false;
    changed.notify();
  }
  void register_cid(const uint8_t* p, size_t n) {
    std::string key(reinterpret_cast<const char*>(p), n);
    cids.push_back(key);
    ep->by_cid[key] = shared_from_this();
  }
  StreamState* next_sendable() {
    if (streams.empty()) return nullptr;
    // Takes turns so that one busy stream does not starve the rest. With streams 0, 4 and 8 and
    // rr_last 4, the order tried is 8, 0, 4. It also works when the last served stream is gone.
    auto it = streams.upper_bound(rr_last);
    for (size_t i = 0; i < streams.size(); ++i, ++it) {
      if (it == streams.end()) it = streams.begin();
      if (it->second->wants_send() && !it->second->blocked) {
        rr_last = it->first;
        return it->second.get();
      }
    }
    return nullptr;
  }
};

namespace {

ConnState* state_of(void* user_data) { return static_cast<ConnState*>(user_data); }

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnState*>(ref->user_data)->conn; }

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); }

// The new id must be in by_cid before the peer starts using it, or its packets would look like
// those of an unknown connection.
int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  cid->datalen = cidlen;
  fill_random(cid->data, cidlen);
  fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  state_of(ud)->register_cid(cid->data, cidlen);
  return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = state_of(ud);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  c->ep->by_cid.erase(key);
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  auto* c = state_of(ud);
  // The server checked the protocol in its ClientHello hook; the client
  // checks what the server chose.
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &proto) != 0 ||
      std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != kAlpn) {
    // The text is set before the failure is returned, because fail() keeps an error that is
    // already there.
    c->error = "the peer speaks another protocol";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->handshake_done = true;
  // Waiters on the connection are woken at the next flush, while those on the endpoint, such as a
  // caller racing several attempts, are notified directly.
  c->wake();
  c->ep->changed.notify();
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len, void* ud,
                        void*) {
  auto* c = state_of(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;  // a stream we refused
  auto& s = *it->second;
  // No credit is returned to the peer here. That happens when the reader comes back for more, so a
  // slow reader limits how much can pile up.
  if (len) s.append_rx(c->ep->chunks, data, len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.rx_fin = true;
  c->wake();
  return 0;
}

int acked_cb(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
  auto* c = state_of(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  // The acknowledged range ends at offset + len: offset 1000 and length 500 move the mark to 1500.
  const uint64_t freed = it->second->on_acked(c->ep->chunks, offset + len);
  // The minimum keeps the unsigned counter from wrapping below zero.
  c->unacked -= std::min(c->unacked, freed);
  c->wake();
  return 0;
}

int stream_open_cb(ngtcp2_conn*, int64_t id, void* ud) {
  auto* c = state_of(ud);
  // Bit 0x2 of a QUIC stream id marks a one-way stream: 0 and 4 are two-way, 2 and 3 are not. On
  // the client side accepts_streams stays false, so streams opened by the server are refused.
  const bool bidi = (id & 0x2) == 0;
  if (!bidi || !c->accepts_streams) {
    c->refuse.push_back(id);
    return 0;
  }
  auto s = std::make_shared<StreamState>(c->shared_from_this(), id);
  c->streams[id] = s;
  c->incoming.push_back(std::move(s));
  c->wake();
  return 0;
}

void drop_stream(ConnState* c, int64_t id) {
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return;
  auto& s = *it->second;
  s.closed = true;
  // Gives the stream's share of the send budget back, so that writers on other streams are not
  // held up by bytes nobody will acknowledge. Received data stays in the state for a handle that
  // is still reading.
  c->unacked -= std::min(c->unacked, s.unacked());
  s.tx.clear();
  c->streams.erase(it);
}

int stream_close_cb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  auto* c = state_of(ud);
  auto it = c->streams.find(id);
  // An error code other than zero before the end marker makes the reader see a reset. With code 0
  // it sees an ordinary end, through `closed`.
  if (it != c->streams.end() && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && code != 0 &&
      !it->second->rx_fin)
    it->second->reset = true;
  drop_stream(c, id);
  c->wake();
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
  auto* c = state_of(ud);
  auto it = c->streams.find(id);
  if (it != c->streams.end()) it->second->reset = true;
  c->wake();
  return 0;
}

int stop_sending_cb(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  auto* c = state_of(ud);
  auto it = c->streams.find(id);
  // Stops our sending only; data from the peer can still be read.
  if (it != c->streams.end()) it->second->write_shut = true;
  c->wake();
  return 0;
}

int wake_streams_cb(ngtcp2_conn*, uint64_t, void* ud) {
  // The peer allows more streams, so a waiting open_stream can try again.
  state_of(ud)->wake();
  return 0;
}

int wake_stream_data_cb(ngtcp2_conn*, int64_t, uint64_t, void* ud, void*) {
  state_of(ud)->wake();
  return 0;
}

// The cryptography is left to ngtcp2's GnuTLS helper functions. The callbacks written here keep
// the id table and the stream states in step with ngtcp2.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server)
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.stream_stop_sending = stop_sending_cb;
  cb.extend_max_local_streams_bidi = wake_streams_cb;
  cb.extend_max_stream_data = wake_stream_data_cb;
  return cb;
}

// Fills both structures from their defaults first, then converts the configured milliseconds to
// ngtcp2's nanoseconds: 10 ms becomes 10,000,000. The initial windows get the same values as the
// maximum ones.
void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const TransportConfig& tc, ngtcp2_tstamp now) {
  ngtcp2_settings_default(&s);
  ngtcp2_transport_params_default(&p);
  s.initial_ts = now;
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.initial_rtt = static_cast<ngtcp2_duration>(tc.initial_rtt.count()) * NGTCP2_MILLISECONDS;
  s.max_tx_udp_payload_size = tc.max_udp_payload;
  s.max_stream_window = tc.stream_window;
  s.max_window = tc.conn_window;
  s.handshake_timeout = static_cast<ngtcp2_duration>(tc.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  p.initial_max_stream_data_bidi_local = tc.stream_window;
  p.initial_max_stream_data_bidi_remote = tc.stream_window;
  p.initial_max_stream_data_uni = tc.stream_window;
  p.initial_max_data = tc.conn_window;
  p.initial_max_streams_bidi = tc.max_streams_bidi;
  p.initial_max_streams_uni = tc.max_streams_uni;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(tc.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  // Zero tells the peer that DATAGRAM frames are not supported; data travels in streams.
  p.max_datagram_frame_size = 0;
}

// Only the one protocol; a client that offers none is refused here, since
// GnuTLS lets it through otherwise.
int alpn_hook(gnutls_session_t s, unsigned, unsigned when, unsigned, const gnutls_datum_t*) {
  // The selection can be read only after the ClientHello has been processed.
  if (when != GNUTLS_HOOK_POST) return 0;
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(s, &proto) != 0 ||
      std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != kAlpn)
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

// Replaces the usual checks of chain and name: the first certificate, the server's own, must have
// the pinned fingerprint. A connection without client settings has an empty pin and so refuses
// everything.
int pinned_verify(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  auto* c = static_cast<ConnState*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  const std::string fp = c->client ? c->client->fp : std::string();
  if (!certs || n == 0 || certs[0].size > kMaxPeerCert ||
      !verify_pinned_certificate(fp, std::span<const uint8_t>(certs[0].data, certs[0].size))) {
    c->error = std::string(kCertMismatch);
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

// Needs c.conn to exist, since the session is attached to it at the end, and must be done before
// the first packet is handled. On failure the session is freed by ConnState's destructor.
Status setup_tls(ConnState& c, std::string_view server_name) {
  // QUIC does not use TLS's EndOfEarlyData message, so GnuTLS is told to leave it out.
  const unsigned flags = (c.is_server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  int rv = gnutls_init(&c.tls, flags);
  if (rv < 0) return tls_error("TLS", rv);
  const char* prio = kPriority;
  std::string alpn(kAlpn);
  if (!c.is_server && c.client) {
    if (!c.client->priority_override.empty()) prio = c.client->priority_override.c_str();
    if (!c.client->alpn_override.empty()) alpn = c.client->alpn_override;
  }
  if ((rv = gnutls_priority_set_direct(c.tls, prio, nullptr)) < 0) return tls_error("TLS", rv);
  if (c.is_server) {
    if (ngtcp2_crypto_gnutls_configure_server_session(c.tls) != 0) return Error("TLS: QUIC set-up failed");
    if ((rv = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, c.ep->server->cred)) < 0) return tls_error("TLS", rv);
    gnutls_handshake_set_hook_function(c.tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, alpn_hook);
    // The client is not asked for a certificate.
    gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_IGNORE);
  } else {
    if (ngtcp2_crypto_gnutls_configure_client_session(c.tls) != 0) return Error("TLS: QUIC set-up failed");
    // Credentials of this session alone: the verify function reads the
    // connection through the session.
    static gnutls_certificate_credentials_t client_cred = [] {
      // Made on first use and then shared by the client sessions. This works because pinned_verify
      // finds its connection through the session pointer, not through the credentials.
      gnutls_certificate_credentials_t cr = nullptr;
      gnutls_certificate_allocate_credentials(&cr);
      gnutls_certificate_set_verify_function(cr, pinned_verify);
      return cr;
    }();
    if ((rv = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, client_cred)) < 0) return tls_error("TLS", rv);
    if ((rv = gnutls_server_name_set(c.tls, GNUTLS_NAME_DNS, server_name.data(), server_name.size())) < 0)
      return tls_error("TLS", rv);
  }
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size())};
  if ((rv = gnutls_alpn_set_protocols(c.tls, &proto, 1, GNUTLS_ALPN_MANDATORY)) < 0) return tls_error("TLS", rv);
  c.ref.get_conn = get_conn_cb;
  c.ref.user_data = &c;
  gnutls_session_set_ptr(c.tls, &c.ref);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return {};
}

// The result borrows its addresses: both `c` and `remote` must outlive the use of the path.
ngtcp2_path path_of(ConnState& c, const UdpAddr& remote) {
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c.local_sa);
  p.local.addrlen = c.local_len;
  p.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
  p.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  return p;
}

}  // namespace

// ---------------------------------------------------------------- connection work

void ConnState::flush() {
  // Safe to reach from any state: without a connection, or once it has ended, there is nothing to
  // write.
  if (!conn || ended || gone) return;
  auto& im = *ep;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = im.now();
  // As many packets as pacing lets out at once; the timer brings the rest.
  const size_t path_max = std::max<size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), 1);
  // A send quantum of 15,000 bytes with 1,200-byte packets gives 12 packets. The clamp allows at
  // least one, so that an acknowledgement can leave even when the quantum is less than a packet.
  const size_t quantum = ngtcp2_conn_get_send_quantum(conn) / path_max;
  const size_t max_packets = std::clamp<size_t>(quantum, 1, kMaxPacketsPerFlush);
  // tx_slot() promises room for kMaxPacket bytes and no more.
  const size_t max_len = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn), kMaxPacket);
  // The peer may have granted credit since the last flush, so each stream gets a new chance.
  for (auto& [id, s] : streams) s->blocked = false;
  size_t packets = 0;
  while (packets < max_packets && !im.tx_full()) {
    // Until the handshake is done no stream is offered; with id -1 ngtcp2 writes handshake data,
    // acknowledgements and the like.
    StreamState* s = handshake_done ? next_sendable() : nullptr;
    std::array<ngtcp2_vec, 16> vec{};
    size_t vcnt = 0;
    int64_t sid = -1;
    // Lets ngtcp2 keep a packet open while it has room, so data of several streams can share it.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      sid = s->id;
      vcnt = s->unsent_vecs(vec.data(), vec.size());
      uint64_t in_vecs = 0;
      for (size_t i = 0; i < vcnt; ++i) in_vecs += vec[i].len;
      // The end marker may accompany only the last bytes. With 17 unsent chunks, the 16 entries do
      // not reach tx_end, so it waits for a later round.
      if (s->fin_queued && s->tx_sent + in_vecs == s->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    const ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, im.tx_slot(), max_len, &ndatalen,
                                                          flags, sid, vcnt ? vec.data() : nullptr, vcnt, ts);
    // Counted before the error check, because the data is taken even when the call returns
    // NGTCP2_ERR_WRITE_MORE. Zero is a real result, an end marker without data; -1 means nothing
    // was taken.
    if (s && ndatalen >= 0) {
      s->on_sent(static_cast<uint64_t>(ndatalen));
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_sent == s->tx_end) s->fin_sent = true;
    }
    if (nwrite < 0) {
      // The packet is unfinished. Nothing was committed, so tx_slot() gives the same buffer on the
      // next round, as ngtcp2 requires.
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (s && (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
                nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // Only this stream is passed over for the rest of the flush. When no sendable one is left,
        // the next call has no stream and finishes the open packet.
        s->blocked = true;
        if (nwrite != NGTCP2_ERR_STREAM_DATA_BLOCKED) s->write_shut = true;
        continue;
      }
      // Packets already built leave before the close, and the shared batch is empty for the next
      // connection.
      im.send_queued();
      fail(static_cast<int>(nwrite), ngtcp2_strerror(static_cast<int>(nwrite)));
      return;
    }
    // Nothing more to send, or congestion control does not allow it now.
    if (nwrite == 0) break;
    // The destination comes from the path ngtcp2 chose, which need not be the address the
    // connection began with.
    im.tx_commit(static_cast<size_t>(nwrite), to_udp(ps.path.remote));
    ++packets;
  }
  im.send_queued();
  // Pacing is worked out from this time, so it has to come before arm_timer asks for the next
  // expiry.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  deliver_wake();
  arm_timer();
}

void ConnState::arm_timer() {
  if (!conn || ended) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  const ngtcp2_tstamp now = ep->now();
  if (expiry <= now) {
    // Due already (pacing let the next packets out, an acknowledgement is
    // owed): the strand's queue, not a timer's round trip through the kernel.
    if (expiry_posted) return;
    expiry_posted = true;
    asio::post(ep->ex, [w = weak_from_this()] {
      auto self = w.lock();
      if (!self) return;
      // Cleared first, because on_expiry can end in another flush that needs to post again.
      self->expiry_posted = false;
      self->on_expiry();
    });
    return;
  }
  // A wait that ends no later than needed stays: one that ends early only
  // finds nothing due and waits again. Setting the timer on every flush
  // costs a system call each time.
  if (armed && expiry >= armed_expiry) return;
  armed = true;
  armed_expiry = expiry;
  // ngtcp2 reports the largest 64-bit value when no timer is pending, which would not fit the
  // signed nanoseconds. Waking after an hour for nothing does no harm: the wait is simply set
  // again.
  const ngtcp2_tstamp at = std::min<ngtcp2_tstamp>(expiry, now + NGTCP2_SECONDS * 3600);
  timer->wait_until(std::chrono::nanoseconds(at), [w = weak_from_this()] {
    auto self = w.lock();
    if (!self) return;
    self->armed = false;
    self->on_expiry();
  });
}

void ConnState::on_expiry() {
  if (!conn || ended || gone) return;
  // Handles whatever is due, such as loss detection or a delayed acknowledgement. It produces no
  // packet itself, so the flush at the end is what sends the result.
  const int rv = ngtcp2_conn_handle_expiry(conn, ep->now());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    // Ends in silence: after an idle timeout QUIC sends no closing packet.
    end_now("the connection timed out", false, nullptr);
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    end_now("the handshake timed out", false, nullptr);
    return;
  }
  if (rv != 0) {
    fail(rv, ngtcp2_strerror(rv));
    return;
  }
  flush();
}

// Ends the connection over a local error and tells the peer why: a TLS failure goes out as its
// alert, other library errors as the matching transport error.
void ConnState::fail(int liberr, std::string text) {
  if (ended) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  if (liberr == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
  if (error.empty()) error = std::move(text);
  end_now(error, true, &cc);
}

// Every way a connection ends comes through here, and only the first call counts. It records the
// reason, sends the closing packet if asked to, wakes all waiters and starts the drain time.
void ConnState::end_now(std::string text, bool send_close, const ngtcp2_connection_close_error* cc) {
  if (ended) return;
  if (error.empty()) error = std::move(text);
  // A connection already closing or draining must not start another close.
  if (send_close && conn && !ngtcp2_conn_is_in_closing_period(conn) && !ngtcp2_conn_is_in_draining_period(conn)) {
    std::array<uint8_t, 1500> buf{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), cc, ep->now());
    if (n > 0) ep->send(buf.data(), static_cast<size_t>(n), to_udp(ps.path.remote));
  }
  ended = true;
  timer->cancel();
  // The notify below wakes everyone, so a wake-up still owed would be redundant.
  woken = false;
  changed.notify();
  ep->changed.notify();
  schedule_removal();
}

void ConnState::schedule_removal() {
  // Closing and draining last three probe timeouts; packets of the
  // connection that still arrive meanwhile are taken by it and dropped.
  const auto pto = conn ? std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn)) : std::chrono::nanoseconds(0);
  // With a probe timeout of 100 ms the connection stays for 300 ms; without an ngtcp2 connection
  // it is removed at once.
  drain.expires_after(3 * pto);
  // The handler ignores the error, so a cancelled wait also calls remove(), which does nothing the
  // second time. The captured pointer keeps the connection alive until then.
  drain.async_wait([self = shared_from_this()](boost::system::error_code) { self->ep->remove(self); });
}

// Feeds one packet to ngtcp2 and deals with the outcome. On success it sends nothing itself, but
// marks the connection for the flush that follows the batch.
void ConnState::on_packet(const uint8_t* data, size_t n, const UdpAddr& from) {
  if (ended || !conn) return;
  ngtcp2_path path = path_of(*this, from);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, n, ep->now());
  for (int64_t id : refuse) ngtcp2_conn_shutdown_stream(conn, id, 0);
  refuse.clear();
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(conn, &cc);
      std::string why = "closed by the peer";
      if (cc.reasonlen) why += ": " + std::string(reinterpret_cast<const char*>(cc.reason), std::min(cc.reasonlen, kMaxReason));
      // The peer has closed the connection, and QUIC forbids answering in the draining state, so
      // no close is sent. The peer's reason is cut to kMaxReason bytes.
      end_now(why, false, nullptr);
      return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
      end_now("connection dropped", false, nullptr);
      return;
    }
    if (rv == NGTCP2_ERR_CRYPTO)
      fail(rv, error.empty() ? "TLS handshake failed" : error);
    else
      fail(rv, ngtcp2_strerror(rv));
    return;
  }
  // Checked after the packet was read, since that packet may be the one that completes the
  // handshake.
  if (turn_away && handshake_done) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
    end_now("turned away", true, &cc);
    return;
  }
  // Added once however many packets arrive: fifty datagrams for one connection lead to one flush.
  if (std::find(ep->dirty.begin(), ep->dirty.end(), shared_from_this()) == ep->dirty.end())
    ep->dirty.push_back(shared_from_this());
}

// ---------------------------------------------------------------- endpoint

void Endpoint::Impl::start_receive() {
  if (closed) return;
  // A one-byte peek that leaves the datagram where it is: Asio tries it at
  // once before it waits, so a datagram that came after the last batch is
  // never left waiting for the next one (a plain readiness wait would miss
  // it on an edge-triggered poll).
  sock.async_receive(asio::buffer(&peek, 1), udp::socket::message_peek,
                     [self = shared_from_this()](boost::system::error_code ec, size_t) {
                       // Only closing or cancellation ends the receive loop; after any other error
                       // it tries again.
                       if (self->closed || ec == asio::error::operation_aborted) return;
                       self->receive_batch();
                       self->start_receive();
                     });
}

void Endpoint::Impl::receive_batch() {
  const int fd = sock.native_handle();
  for (int round = 0; round < kRxRounds && !closed; ++round) {
    for (size_t i = 0; i < kRxSlots; ++i) {
      // The headers are written anew for each round, because the kernel overwrites the name
      // length, control length and flags with its results.
      rxiov[i].iov_base = rxbuf.get() + i * kRxSlotSize;
      rxiov[i].iov_len = kRxSlotSize;
      auto& h = rxmsg[i].msg_hdr;
      h.msg_name = &rxaddr[i];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_iov = &rxiov[i];
      h.msg_iovlen = 1;
      h.msg_control = rxctl[i].buf;
      h.msg_controllen = sizeof rxctl[i].buf;
      h.msg_flags = 0;
    }
    const int got = ::recvmmsg(fd, rxmsg.data(), kRxSlots, MSG_DONTWAIT, nullptr);
    if (got <= 0) break;
    for (int i = 0; i < got && !closed; ++i) {
      auto& h = rxmsg[static_cast<size_t>(i)].msg_hdr;
      const size_t len = rxmsg[static_cast<size_t>(i)].msg_len;
      // A truncated message has lost bytes, so it is dropped like a lost datagram.
      if ((h.msg_flags & MSG_TRUNC) || h.msg_namelen > sizeof(sockaddr_storage)) continue;
      UdpAddr from;
      if (h.msg_namelen > from.capacity()) continue;
      std::memcpy(from.data(), h.msg_name, h.msg_namelen);
      from.resize(h.msg_namelen);
      // Without a UDP_GRO message the whole buffer is one datagram. With 3,000 bytes and a
      // reported size of 1,200, the loop below cuts it into 1,200, 1,200 and 600.
      size_t seg = len;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(cm), sizeof size);
          if (size > 0) seg = static_cast<size_t>(size);
        }
      }
      const auto* base = static_cast<const uint8_t*>(h.msg_iov->iov_base);
      for (size_t off = 0; off < len && !closed; off += seg) on_datagram(base + off, std::min(seg, len - off), from);
    }
    // Fewer messages than slots means the queue was empty, so another call would only cost time.
    if (static_cast<size_t>(got) < kRxSlots) break;
  }
  // Each connection answers once for the whole batch rather than once per
  // datagram.
  auto batch = std::move(dirty);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly before the next
  // batch fills it.
  dirty.clear();
  for (const auto& c : batch) c->flush();
}

void Endpoint::Impl::send_queued() {
  const int fd = sock.native_handle();
  std::array<mmsghdr, kTxMessages> msgs{};
  std::array<iovec, kTxMessages> iovs{};
  std::array<Control, kTxMessages> ctls{};
  // For each message, the index in txq of its first packet, which is where sending resumes after a
  // partial or failed call.
  std::array<size_t, kTxMessages> firsts{};
  size_t i = 0;
  while (i < txq.size() && !closed) {
    size_t m = 0;
    for (; m < kTxMessages && i < txq.size(); ++m) {
      firsts[m] = i;
      const auto& first = txq[i];
      size_t total = first.len;
      size_t segs = 1;
      ++i;
      // A run of packets the size of the first to the same address (the last
      // may be shorter) leaves as one datagram the kernel cuts up.
      while (gso && i < txq.size() && segs < kGsoMaxSegments && txq[i].to == first.to && txq[i].len <= first.len &&
             total + txq[i].len <= kGsoMaxBytes) {
        // Lengths 1200, 1200, 1200, 700, 1200 to one address become a message of 4,300 bytes with
        // segment size 1,200; the last packet starts the next message.
        total += txq[i].len;
        ++segs;
        const bool shorter = txq[i].len < first.len;
        ++i;
        // The kernel cuts at a fixed size, so only the final piece may be shorter; anything added
        // after it would be cut in the wrong place.
        if (shorter) break;
      }
      iovs[m].iov_base = txbuf.get() + first.off;
      iovs[m].iov_len = total;
      auto& h = msgs[m].msg_hdr;
      // Cleared so that control data from an earlier round does not remain on a message that has
      // none.
      h = msghdr{};
      h.msg_name = const_cast<sockaddr*>(first.to.data());
      h.msg_namelen = static_cast<socklen_t>(first.to.size());
      h.msg_iov = &iovs[m];
      h.msg_iovlen = 1;
      if (segs > 1) {
        h.msg_control = ctls[m].buf;
        h.msg_controllen = sizeof ctls[m].buf;
        cmsghdr* cm = CMSG_FIRSTHDR(&h);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto size = static_cast<uint16_t>(first.len);
        std::memcpy(CMSG_DATA(cm), &size, sizeof size);
        // CMSG_FIRSTHDR needed the full buffer length to find room for the header; now the length
        // is reduced to what is in use.
        h.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
      }
    }
    const int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(m), 0);
    if (sent >= 0 && static_cast<size_t>(sent) == m) continue;
    // If 3 of 10 messages left, sending goes on from the packet that began the fourth.
    if (sent > 0) {
      // The rest again: the call reports the failing message's error.
      i = firsts[static_cast<size_t>(sent)];
      continue;
    }
    const int err = errno;
    if (gso && (err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP)) {
      // The device cannot cut datagrams up: one packet per message from now on.
      gso = false;
      i = firsts[0];
      continue;
    }
    if (err == EINTR) {
      // A signal interrupted the call before anything was sent, so the same messages are built and
      // tried again.
      i = firsts[0];
      continue;
    }
    // A full buffer or an unreachable peer: what is left is lost like any
    // other datagram, and QUIC's loss recovery sends it again.
    break;
  }
  // Done whatever the result was, since the next flush writes from the start of txbuf.
  txq.clear();
  tx_used = 0;
}

void Endpoint::Impl::on_datagram(const uint8_t* data, size_t n, const UdpAddr& from) {
  ngtcp2_version_cid vc{};
  // Anything that does not parse as a QUIC packet of a supported version is ignored without an
  // answer.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen) != 0) return;
  std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (auto it = by_cid.find(key); it != by_cid.end()) {
    auto c = it->second;  // the packet may end the connection and its entry
    c->on_packet(data, n, from);
    return;
  }
  // An unknown id can only start a connection on an endpoint that has credentials and is still
  // open.
  if (!server || !accepting) return;
  // Connections that are draining are counted too, so the limit bounds all state held for incoming
  // peers.
  size_t server_conns = 0;
  for (const auto& c : conns) server_conns += c->is_server ? 1 : 0;
  if (server_conns >= kMaxServerConns) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  auto c = std::make_shared<ConnState>(shared_from_this(), true);
  // The first connection is the only one this endpoint serves.
  c->turn_away = first_seen;
  c->accepts_streams = !first_seen;
  std::memcpy(&c->local_sa, local.data(), local.size());
  c->local_len = static_cast<socklen_t>(local.size());
  c->remote = from;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, *tc, now());
  // The client compares this with the id it chose for its first packet, and gives up if they
  // differ.
  params.original_dcid = hd.dcid;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  fill_random(scid.data, kCidLen);
  ngtcp2_path path = path_of(*c, from);
  const auto cb = make_callbacks(true);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, c.get()) !=
      0)
    return;
  ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(tc->keep_alive.count()) * NGTCP2_MILLISECONDS);
  if (!setup_tls(*c, "")) return;
  // Entered in the tables only after every set-up step succeeded; on the earlier returns the
  // object just disappears.
  conns.insert(c);
  c->register_cid(scid.data, scid.datalen);
  // The client keeps using the id it made up until it has seen ours. Without this entry its
  // repeated first packets would each create another connection.
  c->register_cid(hd.dcid.data, hd.dcid.datalen);
  if (!first_seen) {
    first_seen = true;
    // Queued before its handshake is done, so whoever accepts it still has to call wait_handshake.
    incoming.push_back(c);
    changed.notify();
  }
  c->on_packet(data, n, from);
}

// Takes the connection out of the endpoint for good. The argument must not be the element of
// `conns` itself, since erasing that would destroy it during the call.
void Endpoint::Impl::remove(const std::shared_ptr<ConnState>& c) {
  if (c->gone) return;
  c->gone = true;
  c->timer->cancel();
  for (const auto& k : c->cids) {
    // An id may have been retired already, or may now belong to another connection; only our own
    // entries are erased.
    auto it = by_cid.find(k);
    if (it != by_cid.end() && it->second == c) by_cid.erase(it);
  }
  c->cids.clear();
  // The stream states point back at the connection; nothing reads them now.
  for (auto& [id, s] : c->streams) s->closed = true;
  // Ends the cycle between the connection and its streams, so that both can be freed when the last
  // handle goes.
  c->streams.clear();
  c->incoming.clear();
  conns.erase(c);
  changed.notify();
}

void Endpoint::Impl::close_all() {
  if (closed) return;
  closed = true;
  accepting = false;
  boost::system::error_code ec;
  sock.close(ec);
  // A copy, because remove() erases from `conns` during the loop.
  auto all = conns;
  for (const auto& c : all) {
    if (!c->ended) {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      c->end_now("the endpoint closed", true, &cc);
    }
    // The drain time is not waited for; the connection is removed at once.
    c->drain.cancel();
    remove(c);
  }
  incoming.clear();
  changed.notify();
}

Result<std::shared_ptr<Endpoint>> Endpoint::create(asio::any_io_executor ex, UniqueFd fd,
                                                   std::shared_ptr<ServerCredentials> server,
                                                   std::shared_ptr<QuicClock> clock) {
  std::shared_ptr<Endpoint> ep(new Endpoint());
  ep->impl_ = std::make_shared<Impl>(ex, clock ? std::move(clock) : steady_quic_clock());
  auto& im = *ep->impl_;
  boost::system::error_code ec;
  im.sock.assign(udp::v4(), fd.get(), ec);
  if (ec) return Error::from_code(ec);
  // The socket object owns the descriptor only after a successful assign. Until then the UniqueFd
  // closes it on an early return; from here on it must not.
  fd.release();
  im.sock.non_blocking(true, ec);
  if (!ec) im.local = im.sock.local_endpoint(ec);
  if (ec) return Error::from_code(ec);
  // Larger kernel buffers, coalesced receiving and sending where this kernel
  // has them; without them the socket works as before, packet by packet.
  const int fd_ = im.sock.native_handle();
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    int have = 0;
    socklen_t len = sizeof have;
    // Only ever raises a size; a buffer that is already larger is left alone.
    if (::getsockopt(fd_, SOL_SOCKET, opt, &have, &len) == 0 && have < kSocketBuffer)
      (void)::setsockopt(fd_, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer);
  }
  const int on = 1;
  im.gro = ::setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  int segment = 0;
  socklen_t seglen = sizeof segment;
  // Reading the option is enough to learn whether the kernel knows it; send_queued turns it off
  // later if a send shows that it does not work.
  im.gso = ::getsockopt(fd_, SOL_UDP, UDP_SEGMENT, &segment, &seglen) == 0;
  im.server = std::move(server);
  im.accepting = im.server != nullptr;
  im.start_receive();
  return ep;
}

// Connections may keep the Impl alive for longer, but from here on it is closed and serves nobody.
Endpoint::~Endpoint() {
  if (impl_) impl_->close_all();
}

asio::any_io_executor Endpoint::executor() const { return impl_->ex; }
void Endpoint::set_client_config(std::shared_ptr<const ClientConfig> cfg) { impl_->client = std::move(cfg); }
size_t Endpoint::connection_count() const { return impl_->conns.size(); }
void Endpoint::close() { impl_->close_all(); }

// Starts a client connection and returns before its handshake; callers watch it with
// wait_handshake or handshake_complete.
Result<ConnectionPtr> Endpoint::connect(const UdpAddr& to, std::string_view server_name) {
  auto& im = *impl_;
  if (im.closed) return Error("the endpoint is closed");
  if (!im.client) return Error("no client settings");
  if (to.address().is_v6()) return Error("IPv6 addresses are not reached from this socket");
  auto c = std::make_shared<ConnState>(impl_, false);
  c->client = im.client;
  std::memcpy(&c->local_sa, im.local.data(), im.local.size());
  c->local_len = static_cast<socklen_t>(im.local.size());
  c->remote = to;
  const auto& tc = im.client->transport ? *im.client->transport : *im.tc;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, tc, im.now());
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  fill_random(dcid.data, kCidLen);
  fill_random(scid.data, kCidLen);
  ngtcp2_path path = path_of(*c, to);
  const auto cb = make_callbacks(false);
  const int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                        nullptr, c.get());
  if (rv != 0) return Error(std::string("QUIC: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(tc.keep_alive.count()) * NGTCP2_MILLISECONDS);
  ZV_TRY_STATUS(setup_tls(*c, server_name));
  // Listed before the flush, as a connection that fails while flushing is taken out again through
  // end_now and remove().
  im.conns.insert(c);
  c->register_cid(scid.data, scid.datalen);
  // The first packet leaves here rather than when somebody waits, so calling connect() alone
  // already sends a datagram to the address.
  c->flush();
  if (c->ended) return Error(c->error);
  return std::make_shared<Connection>(c);
}

rt::Task<std::optional<ConnectionPtr>> Endpoint::accept(std::chrono::milliseconds limit) {
  auto im = impl_;
  bool timed_out = false;
  asio::steady_timer deadline(im->ex, limit);
  deadline.async_wait([&timed_out, im](boost::system::error_code ec) {
    if (!ec) {
      timed_out = true;
      im->changed.notify();
    }
  });
  for (;;) {
    // Looked at before the timeout, so a connection that arrives together with the deadline is
    // still handed out.
    if (!im->incoming.empty()) {
      auto c = std::move(im->incoming.front());
      im->incoming.pop_front();
      deadline.cancel();
      co_return std::make_shared<Connection>(std::move(c));
    }
    if (im->closed || timed_out) {
      deadline.cancel();
      co_return std::nullopt;
    }
    co_await im->changed.wait();
  }
}

// Returns after any change or when the limit is up, without saying which, so the caller must check
// its condition before each call and after it.
rt::Task<void> Endpoint::wait_change(std::chrono::milliseconds limit) {
  auto im = impl_;
  asio::steady_timer t(im->ex, limit);
  t.async_wait([im](boost::system::error_code ec) {
    if (!ec) im->changed.notify();
  });
  co_await im->changed.wait();
}

rt::Task<void> Endpoint::wait_idle() {
  // The copy keeps the Impl alive even if the Endpoint handle goes during the wait; closing
  // empties the set and ends the loop.
  auto im = impl_;
  while (!im->conns.empty()) co_await im->changed.wait();
}

// ---------------------------------------------------------------- handles

Connection::Connection(std::shared_ptr<ConnState> c) : c_(std::move(c)) {}
Connection::~Connection() {
  // Dropping the handle closes the connection with code 0, so the handle must be kept for as long
  // as its streams are needed.
  if (c_ && !c_->ended) close(0, "");
}
UdpAddr Connection::remote() const { return c_->remote; }
std::chrono::nanoseconds Connection::rtt() const {
  if (!c_->conn) return {};
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(c_->conn, &st);
  return std::chrono::nanoseconds(st.smoothed_rtt);
}
bool Connection::ended() const { return c_->ended; }
bool Connection::handshake_complete() const { return c_->handshake_done && !c_->ended; }
std::string Connection::error_text() const { return c_->error; }

// A timeout only stops the waiting; the connection goes on until it is closed or its handle is
// dropped.
rt::Task<Status> Connection::wait_handshake(std::chrono::milliseconds limit) {
  auto c = c_;
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer deadline(c->ep->ex, limit);
  deadline.async_wait([timed_out, c](boost::system::error_code ec) {
    if (!ec) {
      *timed_out = true;
      c->changed.notify();
    }
  });
  for (;;) {
    // Tested before `ended`, so a connection that finished its handshake and has since ended still
    // reports success here, unlike in handshake_complete().
    if (c->handshake_done) co_return Status{};
    if (c->ended) co_return Error(c->error.empty() ? "the handshake failed" : c->error);
    if (*timed_out) co_return Error("the handshake timed out");
    co_await c->changed.wait();
  }
}

void Connection::close(uint64_t code, std::string_view reason) {
  auto& c = *c_;
  if (c.ended) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                       reason.size());
  // A server whose handshake is not complete ends without sending a close; a client sends one
  // either way.
  c.end_now("closed", c.handshake_done || !c.is_server, &cc);
}

// Waits for the handshake and, if the peer's stream limit is reached, until the peer raises it.
// Nothing is sent yet: the peer learns of the stream with its first bytes or its end marker.
rt::Task<Result<std::shared_ptr<Stream>>> Connection::open_stream() {
  auto c = c_;
  for (;;) {
    if (c->ended) co_return Error(c->error);
    if (c->handshake_done) {
      int64_t id = -1;
      const int rv = ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr);
      if (rv == 0) {
        auto s = std::make_shared<StreamState>(c, id);
        c->streams[id] = s;
        co_return std::make_shared<Stream>(std::move(s));
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return Error(std::string("QUIC: ") + ngtcp2_strerror(rv));
    }
    co_await c->changed.wait();
  }
}

rt::Task<Result<std::shared_ptr<Stream>>> Connection::accept_stream() {
  auto c = c_;
  for (;;) {
    // Queued streams are handed out before the end of the connection is reported, unless remove()
    // has already cleared the queue.
    if (!c->incoming.empty()) {
      auto s = std::move(c->incoming.front());
      c->incoming.pop_front();
      co_return std::make_shared<Stream>(std::move(s));
    }
    if (c->ended) co_return Error(c->error);
    co_await c->changed.wait();
  }
}

Stream::Stream(std::shared_ptr<StreamState> s) : s_(std::move(s)) {}
int64_t Stream::id() const { return s_->id; }

// Dropping the handle must not cut off data already queued: after finish(), the remaining bytes
// are still delivered without it.
Stream::~Stream() {
  auto& s = *s_;
  auto& c = *s.c;
  if (s.closed || c.ended || !c.conn) return;
  // Unfinished halves are stopped so that the peer stops sending and the
  // stream ends; finished ones are left to complete their delivery.
  if (!s.rx_fin) ngtcp2_conn_shutdown_stream_read(c.conn, s.id, 0);
  if (!s.fin_queued) ngtcp2_conn_shutdown_stream_write(c.conn, s.id, 0);
  c.flush();
}

// Returns as soon as there is some data, up to the size of buf; 0 is the end of the stream. An
// empty buf would also give 0, so callers must pass room.
rt::Task<Result<size_t>> Stream::read(std::span<uint8_t> buf) {
  auto s = s_;
  auto c = s->c;
  // Credit for the previous read is returned now that the reader has come back for more, at stream
  // and at connection level, and the flush sends it. A reader that stops calling thus stops the
  // peer.
  if (s->credit_pending && !c->ended && !s->closed && c->conn) {
    ngtcp2_conn_extend_max_stream_offset(c->conn, s->id, s->credit_pending);
    ngtcp2_conn_extend_max_offset(c->conn, s->credit_pending);
    s->credit_pending = 0;
    c->flush();
  }
  for (;;) {
    // Data that has arrived is handed out before any end, reset or connection error is reported.
    if (s->rx_bytes > 0) {
      size_t n = 0;
      while (n < buf.size() && s->rx_bytes > n) {
        auto& front = s->rx.front();
        const size_t take = std::min(buf.size() - n, front.size() - s->rx_front_off);
        std::memcpy(buf.data() + n, front.data() + s->rx_front_off, take);
        n += take;
        s->rx_front_off += take;
        if (s->rx_front_off == front.size()) {
          s->rx_front_off = 0;
          if (s->rx.size() == 1) {
            // Clearing keeps the capacity, so the next data needs no new memory.
            front.clear();  // the last chunk is filled again from its start
          } else {
            c->ep->chunks.give(std::move(front));
            s->rx.pop_front();
          }
        }
      }
      s->rx_bytes -= n;
      s->credit_pending += n;
      co_return n;
    }
    // The order matters: a complete stream ends normally even if a reset or the end of the
    // connection followed.
    if (s->rx_fin) co_return size_t{0};
    if (s->reset) co_return Error("the peer reset the stream");
    if (c->ended) co_return Error(c->error);
    if (s->closed) co_return size_t{0};
    co_await c->changed.wait();
  }
}

// Returns when all the data has been copied into the send queue, not when it has been delivered.
// The caller may reuse its buffer then, but success does not mean the peer has it.
rt::Task<Status> Stream::write(std::span<const uint8_t> data) {
  auto s = s_;
  auto c = s->c;
  const uint64_t window = c->client && c->client->transport ? c->client->transport->send_window : c->ep->tc->send_window;
  size_t off = 0;
  while (off < data.size()) {
    // Checked again after each wait, because the stream or the connection may have ended in the
    // meantime; part of the data may have been queued by then.
    if (c->ended) co_return Error(c->error);
    if (s->closed || s->write_shut || s->fin_queued) co_return Error("the stream is closed for writing");
    const uint64_t queued = s->unacked();
    // Two limits hold the writer back: 1 MiB for this stream and the send window for all streams
    // together. Acknowledgements and dropped streams make room and wake it.
    if (queued >= kStreamSendBuffer || c->unacked >= window) {
      co_await c->changed.wait();
      continue;
    }
    // With 1,000,000 bytes queued the stream takes 48,576 more. The connection's window is not
    // part of this sum, so one pass may go past it by up to the stream's room.
    size_t room = std::min(data.size() - off, static_cast<size_t>(kStreamSendBuffer - queued));
    while (room > 0) {
      const size_t took = s->append_tx(c->ep->chunks, data.data() + off, room);
      off += took;
      room -= took;
      c->unacked += took;
    }
    c->flush();
  }
  co_return Status{};
}

// Marks the end after the bytes already queued; later writes fail and reading is not affected. A
// second call does nothing.
void Stream::finish() {
  auto& s = *s_;
  if (s.fin_queued || s.closed) return;
  s.fin_queued = true;
  s.c->flush();
}

}  // namespace zarvo::world
