/*
 * Opens one UDP socket and collects the addresses a peer could reach it by. STUN requests and the
 * router mapping run as two lanes over that socket's port; their results and the LAN address are
 * merged into one list without duplicates. The socket is then detached from the event loop and
 * handed over with the list and the mapping, so the addresses stay tied to the port they were
 * found for.
 */
#include "world/discovery.hpp"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"
#include "core/task_scope.hpp"
#include "logger/log.hpp"

namespace zarvo::world {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
constexpr const char* kP2pLog = "zarvo_client_lib::p2p";
// A server that resolves but stays silent takes up to 2 x 900 ms = 1.8 s before the next one is
// asked.
constexpr auto kStunAttempt = std::chrono::milliseconds(900);
constexpr int kStunAttempts = 2;
constexpr size_t kStunWanted = 2;
constexpr auto kMappingLimit = std::chrono::milliseconds(3000);
}  // namespace

// Connecting a UDP socket sends no packet; it makes the system choose a route, and the socket's
// local address is then the source address for that route. A probe that is not IPv4 address text
// gives none.
std::optional<asio::ip::address_v4> local_ip(const std::string& probe) {
  auto target = parse_addr_text(probe);
  if (!target || !target->address().is_v4()) return std::nullopt;
  asio::io_context io;
  udp::socket s(io);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  if (ec) return std::nullopt;
  s.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) return std::nullopt;
  s.connect(*target, ec);
  if (ec) return std::nullopt;
  auto local = s.local_endpoint(ec);
  if (ec || !local.address().is_v4()) return std::nullopt;
  auto v4 = local.address().to_v4();
  if (v4.is_unspecified() || v4.to_bytes()[0] == 127) return std::nullopt;
  return v4;
}

namespace {

// One datagram within `limit`, or none (time out, error, cancellation of the
// wait by the timer). The timer and the socket share the caller's strand.
rt::Task<std::optional<std::pair<size_t, udp::endpoint>>> receive_for(udp::socket& sock, std::span<uint8_t> buf,
                                                                      std::chrono::milliseconds limit) {
  asio::steady_timer timer(sock.get_executor(), limit);
  bool timed_out = false;
  timer.async_wait([&](boost::system::error_code ec) {
    if (!ec) {
      timed_out = true;
      sock.cancel();
    }
  });
  udp::endpoint from;
  auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                                  asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  // The flag also discards a datagram that was received just as the limit passed.
  if (ec || timed_out) co_return std::nullopt;
  co_return std::make_pair(n, from);
}

// The host may be a name here, unlike in parse_addr_text. Only IPv4 results are used, because the
// socket that sends to them was opened for IPv4.
rt::Task<std::optional<udp::endpoint>> resolve_v4(const std::string& entry) {
  const size_t colon = entry.rfind(':');
  if (colon == std::string::npos) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  udp::resolver resolver(ex);
  auto [ec, results] = co_await resolver.async_resolve(udp::v4(), entry.substr(0, colon), entry.substr(colon + 1),
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  for (const auto& r : results)
    if (r.endpoint().address().is_v4()) co_return r.endpoint();
  co_return std::nullopt;
}

rt::Task<std::vector<UdpAddr>> stun_branch(udp::socket& sock, const std::vector<std::string>& servers) {
  std::vector<UdpAddr> found;
  std::array<uint8_t, 512> buf{};
  for (const auto& entry : servers) {
    auto server = co_await resolve_v4(entry);
    if (!server) continue;
    StunTxid txid{};
    // Both attempts share one id, so a late answer to the first still matches while the second is
    // waiting.
    if (RAND_bytes(txid.data(), static_cast<int>(txid.size())) != 1) continue;
    const auto req = stun_binding_request(txid);
    std::optional<UdpAddr> got;
    bool answered = false;
    for (int attempt = 0; attempt < kStunAttempts && !answered; ++attempt) {
      auto [sec, sent] = co_await sock.async_send_to(asio::buffer(req), *server, asio::as_tuple(asio::use_awaitable));
      if (sec) break;
      auto d = co_await receive_for(sock, buf, kStunAttempt);
      if (!d) continue;
      std::span<const uint8_t> datagram(buf.data(), d->first);
      // A stray datagram uses up the attempt: the request is sent again at once if one is left.
      if (d->second != *server || !stun_matches(datagram, txid)) continue;
      // A matching answer ends the attempts even if it holds no IPv4 address; the server then adds
      // nothing to the list.
      answered = true;
      got = parse_stun_response(datagram);
    }
    if (got) found.push_back(*got);
    if (found.size() >= kStunWanted) break;
  }
  co_return found;
}

}  // namespace

rt::Task<Result<CandidateSet>> gather_candidates(const DiscoveryConfig& cfg, rt::TaskScope& scope) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(udp::v4(), ec);
  if (!ec) sock.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) co_return Error::from_code(ec).context("UDP");
  const auto local = sock.local_endpoint(ec);
  if (ec) co_return Error::from_code(ec);
  const uint16_t port = local.port();
  const auto lan = local_ip(cfg.local_ip_probe);

  std::vector<UdpAddr> stun;
  std::optional<PortMapping> mapping;
  // STUN has to use this very socket, since a router may give another socket a different public
  // port. Without a LAN address the second lane has nothing to map.
  co_await rt::all_lanes(ex, 2, [&](size_t lane) -> rt::Task<void> {
    if (lane == 0)
      stun = co_await stun_branch(sock, cfg.stun_servers);
    else if (lan)
      mapping = co_await upnp_map_port(scope, Proto::udp, *lan, port, kMappingLimit);
  });

  std::vector<std::string> addrs;
  auto add = [&addrs](const UdpAddr& a) {
    auto t = addr_text(a);
    if (std::find(addrs.begin(), addrs.end(), t) == addrs.end()) addrs.push_back(std::move(t));
  };
  // The order is router mapping, STUN, LAN. If STUN reports the same address and port as the
  // mapping, the text appears once, in the mapping's place.
  if (mapping) add(mapping->external);
  for (const auto& a : stun) add(a);
  if (lan) add(UdpAddr(*lan, port));
  log_debug(kP2pLog, "p2p: candidates {}", addrs_debug(addrs));

  // Out of the event loop: the caller's QUIC endpoint takes it over.
  const int fd = sock.release(ec);
  if (ec) {
    // No CandidateSet owns the mapping yet, so this path has to start its removal itself.
    if (mapping) upnp_unmap(scope, std::move(*mapping), Proto::udp);
    co_return Error::from_code(ec);
  }
  // The set keeps this pointer for its unmap call, so the scope must outlive the set.
  rt::TaskScope* sp = &scope;
  co_return CandidateSet(std::move(addrs), std::move(mapping), UniqueFd(fd),
                         [sp](PortMapping m) { upnp_unmap(*sp, std::move(m), Proto::udp); });
}

}  // namespace zarvo::world
