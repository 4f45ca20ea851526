/*
 * Carries a local game connection between two machines over a QUIC connection made directly
 * between them by UDP hole punching. On the host, start_host_endpoint gathers candidates, opens an
 * endpoint on the gathered socket and leaves two tasks in the scope: one sends packets toward the
 * guest, the other accepts it and joins its streams to the loopback port. On the guest,
 * connect_to_host races attempts at the host's addresses and keeps the first finished handshake.
 * Both ends copy bytes with proxy_stream. The candidate set is held while the endpoint still has
 * connections, because the addresses it describes belong to the same socket.
 */
#include "world/p2p.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "core/task_scope.hpp"
#include "logger/log.hpp"
#include "settings/settings.hpp"

namespace zarvo::world {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* kP2pTarget = "zarvo_client_lib::p2p";
constexpr size_t kCopyBuffer = 64 * 1024;
// Each wait is slept before its own wave, so the values add up: the waves leave at about 0, 300,
// 1000, 2500 and 5500 ms.
constexpr std::array<std::chrono::milliseconds, 5> kPunchWaves{
    std::chrono::milliseconds(0), std::chrono::milliseconds(300), std::chrono::milliseconds(700),
    std::chrono::milliseconds(1500), std::chrono::milliseconds(3000)};
constexpr auto kPunchAttempt = std::chrono::milliseconds(2000);
constexpr int kGuestWaves = 3;
// Measured from the start of the race: waves at 0, 900 and 1800 ms, which leaves the last one 7200
// ms of kGuestLimit.
constexpr auto kGuestWaveGap = std::chrono::milliseconds(900);
constexpr auto kGuestLimit = std::chrono::milliseconds(9000);

rt::Task<void> sleep_on(asio::any_io_executor ex, std::chrono::milliseconds d) {
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The duplicate refers to the same open socket, so it keeps the port the candidates were gathered
// on. The endpoint owns the duplicate and the candidate set keeps the first descriptor, so closing
// one leaves the other usable.
Result<UniqueFd> dup_socket(const UniqueFd& fd) {
  const int d = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (d < 0) return Error::from_errno(errno);
  return UniqueFd(d);
}

// Holds the handle for at most kPunchAttempt; when the coroutine ends, the handle's destructor
// closes the attempt.
rt::Task<void> await_punch_attempt(ConnectionPtr attempt) {
  // Whatever comes is dropped: only the datagrams sent from our port matter.
  (void)co_await attempt->wait_handshake(kPunchAttempt);
}

// Runs on the endpoint's strand and tries every guest address in each wave. An address that
// connect() refuses is skipped for that wave and does not stop the rest.
rt::Task<void> punch_toward_guest(P2p* p, std::vector<UdpAddr> guests, EndpointPtr ep) {
  for (auto wait : kPunchWaves) {
    co_await sleep_on(ep->executor(), wait);
    for (const auto& to : guests) {
      auto attempt = ep->connect(to, "punch");
      if (!attempt) continue;
      (void)p->scope->spawn_on(ep->executor(), await_punch_attempt(std::move(*attempt)));
    }
  }
}

// Ends one guest stream at the local world. If the TCP connect fails, returning drops the last use
// of the stream here, and its destructor stops both directions so the guest is not left waiting.
rt::Task<void> forward_to_lan(std::shared_ptr<Stream> stream, uint16_t port, asio::any_io_executor ex) {
  tcp::socket sock(ex);
  auto [ec] = co_await sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                          asio::as_tuple(asio::use_awaitable));
  if (ec) {
    log_warn(kP2pTarget, "p2p: local world refused the connection: {}", ec.message());
    co_return;
  }
  co_await proxy_stream(std::move(sock), std::move(stream));
}

// Serves a single guest: waits for its connection, then for the handshake, then starts one
// forwarding task per stream. `cands` is a parameter so that it lives as long as this coroutine.
rt::Task<void> accept_guests(P2p* p, std::string name, EndpointPtr ep, uint16_t port, CandidateSet cands) {
  auto conn = co_await ep->accept(p->accept_limit);
  if (!conn) {
    log_warn(kP2pTarget, "p2p: {} never reached us", name);
    co_return;
  }
  auto hs = co_await (*conn)->wait_handshake();
  if (!hs) {
    log_warn(kP2pTarget, "p2p: handshake with {} failed: {}", name, hs.error().render());
    co_return;
  }
  log_info(kP2pTarget, "p2p: {} connected directly from {}", name, addr_text((*conn)->remote()));
  for (;;) {
    // Fails once the connection has ended and no queued stream is left, so this is also how the
    // guest's departure is noticed.
    auto stream = co_await (*conn)->accept_stream();
    if (!stream) break;
    (void)p->scope->spawn_on(ep->executor(), forward_to_lan(std::move(*stream), port, ep->executor()));
  }
  log_info(kP2pTarget, "p2p: {} left", name);
  conn->reset();
  // The ended connection stays in the endpoint while it drains, and punch attempts may be there
  // too; the candidate set must outlast them.
  co_await ep->wait_idle();
  (void)cands;  // released here: the mapping goes, the first descriptor closes
}

// Owns the guest's candidate set until its endpoint has no connection left.
rt::Task<void> keep_candidates(EndpointPtr ep, CandidateSet set) {
  // Idle means that the endpoint's set of connections is empty, which also covers the losing
  // attempts that are still draining.
  co_await ep->wait_idle();
  set.release();
}

}  // namespace

rt::Task<Result<CandidateSet>> gather(P2p& p) { co_return co_await gather_candidates(p.discovery, *p.scope); }

// Returns as soon as both tasks are started; the guest needs this answer before it can connect, so
// nothing here waits for it.
rt::Task<Result<HostAnswer>> start_host_endpoint(P2p& p, std::string guest_name, const nlohmann::json& guest_addrs,
                                                 uint16_t lan_port) {
  // Gathering's socket and timers share one strand of their own.
  auto set = co_await rt::on_own_strand(gather(p));
  if (!set) co_return std::move(set).error();
  auto creds = make_host_credentials();
  if (!creds) co_return std::move(creds).error();
  // Read before the credentials are moved into the endpoint below.
  const std::string fp = fingerprint_of(**creds);
  auto dup = dup_socket(set->socket);
  if (!dup) co_return std::move(dup).error();
  asio::any_io_executor strand = p.net ? asio::any_io_executor(asio::make_strand(p.net))
                                       : asio::any_io_executor(asio::make_strand(rt::workers()));
  auto ep = Endpoint::create(strand, std::move(*dup), std::move(*creds));
  if (!ep) co_return std::move(ep).error();
  // connect() refuses to work without client settings, hence this config. Its empty pin matches no
  // certificate, so a punch attempt cannot turn into a usable connection.
  auto client = pinned_client_config("");
  if (!client) co_return std::move(client).error();
  (*ep)->set_client_config(std::move(*client));
  // With no address parsed, the punching task sends nothing, but accept_guests still waits for the
  // guest.
  auto guests = parse_addrs(guest_addrs);
  HostAnswer answer{set->addrs, fp};
  // Nothing awaits these two; they live in the scope, so stopping the
  // service ends them before what they use goes.
  if (!p.scope->spawn_on(strand, punch_toward_guest(&p, std::move(guests), *ep)) ||
      !p.scope->spawn_on(strand, accept_guests(&p, std::move(guest_name), *ep, lan_port, std::move(*set))))
    co_return Error::stopped();
  co_return answer;
}

// Two lanes share the socket and the stream, one per direction. When one direction ends it passes
// on a half-close, and the other goes on until its own end.
rt::Task<void> proxy_stream(tcp::socket sock, std::shared_ptr<Stream> stream) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  auto ex = sock.get_executor();
  co_await rt::all_lanes(ex, 2, [&](size_t lane) -> rt::Task<void> {
    std::vector<uint8_t> buf(kCopyBuffer);
    if (lane == 0) {
      for (;;) {
        auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (rec || n == 0) break;
        // Suspends while the stream's send buffer is full, which stops the TCP reads and so slows
        // the local sender down.
        auto st = co_await stream->write(std::span<const uint8_t>(buf.data(), n));
        if (!st) break;
      }
      stream->finish();
    } else {
      for (;;) {
        auto got = co_await stream->read(buf);
        // Zero is the peer's end of stream, not an empty read.
        if (!got || *got == 0) break;
        auto [wec, w] = co_await asio::async_write(sock, asio::buffer(buf.data(), *got),
                                                   asio::as_tuple(asio::use_awaitable));
        if (wec) break;
      }
      boost::system::error_code sec;
      // Closes the sending half alone: the local program sees the end of the data and can still
      // send its remaining bytes.
      sock.shutdown(tcp::socket::shutdown_send, sec);
    }
  });
}

rt::Task<Result<GuestLink>> connect_to_host(P2p& p, const nlohmann::json& reply, CandidateSet set) {
  if (reply.is_object()) {
    auto e = reply.find("error");
    if (e != reply.end() && e->is_string()) co_return Error(e->get<std::string>());
  }
  std::string fp;
  std::vector<UdpAddr> hosts;
  if (reply.is_object()) {
    if (auto c = reply.find("cert"); c != reply.end() && c->is_string()) fp = c->get<std::string>();
    if (auto a = reply.find("addrs"); a != reply.end()) hosts = parse_addrs(*a);
  }
  // Both are needed: without an address there is nowhere to connect, and an empty fingerprint
  // would reject every certificate.
  if (hosts.empty() || fp.empty()) co_return Error(tr("Hostitel neposlal svou adresu", "The host didn't send its address"));
  auto dup = dup_socket(set.socket);
  if (!dup) co_return std::move(dup).error();
  auto ex = co_await asio::this_coro::executor;
  // No server credentials, so this endpoint accepts no incoming connections.
  auto ep_r = Endpoint::create(ex, std::move(*dup), nullptr);
  if (!ep_r) co_return std::move(ep_r).error();
  EndpointPtr ep = std::move(*ep_r);
  auto client = pinned_client_config(fp);
  if (!client) co_return std::move(client).error();
  ep->set_client_config(std::move(*client));

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + kGuestLimit;
  struct Attempt {
    UdpAddr to;
    Clock::time_point at;
    ConnectionPtr conn;
    bool started = false;
    bool failed = false;
  };
  std::vector<Attempt> attempts;
  // Two hosts give six attempts, due at 0, 0, 900, 900, 1800 and 1800 ms. A later wave retries an
  // address without giving up the earlier try.
  for (int k = 0; k < kGuestWaves; ++k)
    for (const auto& h : hosts) attempts.push_back({h, start + k * kGuestWaveGap, nullptr});
  ConnectionPtr winner;
  for (;;) {
    const auto now = Clock::now();
    // The earliest moment that needs action: the deadline, or the start of an attempt not yet
    // made.
    Clock::time_point next = deadline;
    // Stays false when every attempt has been started and has failed, which ends the race before
    // the deadline.
    bool open = false;
    for (auto& a : attempts) {
      if (!a.started && a.at <= now) {
        a.started = true;
        auto c = ep->connect(a.to, "torvane");
        if (c)
          a.conn = std::move(*c);
        else
          a.failed = true;
      }
      if (!a.started) {
        next = std::min(next, a.at);
        open = true;
        continue;
      }
      if (a.failed) continue;
      if (a.conn->ended()) {
        a.failed = true;
        a.conn.reset();
        continue;
      }
      open = true;
    }
    // In the order they were made: the first whose handshake completed.
    for (auto& a : attempts)
      if (!winner && a.conn && !a.failed && a.conn->handshake_complete())
        winner = a.conn;
    if (winner || !open || now >= deadline) break;
    // The cast drops fractions: 0.4 ms would become a wait of 0 and the loop would spin until the
    // time came. A finished handshake or an ended attempt wakes it sooner.
    co_await ep->wait_change(std::chrono::duration_cast<std::chrono::milliseconds>(next - now) +
                             std::chrono::milliseconds(1));
  }
  for (auto& a : attempts)
    if (a.conn != winner) a.conn.reset();  // dropping closes the half-open ones
  if (!winner)
    co_return Error(
        "Direct connection failed: one of you is probably behind a shared connection (mobile data, CGNAT, school "
        "network). Ask the host for the direct IP from the Host window.");
  log_info(kP2pTarget, "p2p: connected directly to {}", addr_text(winner->remote()));
  if (!p.scope->spawn_on(ex, keep_candidates(ep, std::move(set)))) co_return Error::stopped();
  co_return GuestLink{ep, winner};
}

}  // namespace zarvo::world
