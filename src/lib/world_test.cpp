/*
 * Checks the relay end to end inside one process: a loopback echo server plays the game, and a
 * patterned payload sent to the joined port must come back unchanged. Each stage feeds the next:
 * the listener's port goes to hosting, the hosted id to joining, the joined port to the socket.
 * The echo tasks run in the world's task scope beside the test. Failures of sign-in, hosting,
 * joining or the relay are printed but still end with kModeOk.
 */
#include "lib/world_test.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/runtime.hpp"
#include "core/task_scope.hpp"
#include "lib/mode_job.hpp"
#include "lib/notation.hpp"
#include "social/social.hpp"
#include "world/world.hpp"

namespace zarvo {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Larger than kEchoBuffer, so the echo needs at least four reads (200000 / 65536 is just over 3)
// and the order of the pieces is tested too.
constexpr size_t kPayload = 200'000;
constexpr size_t kEchoBuffer = 65'536;
constexpr auto kBeforeJoin = std::chrono::seconds(2);
constexpr auto kReadLimit = std::chrono::milliseconds(20000);
constexpr auto kAfterStop = std::chrono::seconds(1);

rt::Task<void> pause(std::chrono::seconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

rt::Task<void> world_test_echo(tcp::socket sock) {
  std::vector<uint8_t> buf(kEchoBuffer);
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return;
    // Sends all n bytes before the next read, so the buffer can be reused and the order holds; a
    // peer that stops reading therefore stops this loop from reading too.
    auto [wec, w] = co_await asio::async_write(sock, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec || w == 0) co_return;
  }
}

// The shared pointer keeps the acceptor alive while this loop runs; the scope is borrowed and must
// outlive it. Each connection gets its own task, so a slow one does not hold up the next accept.
rt::Task<void> world_test_echo_listener(rt::TaskScope* scope, std::shared_ptr<tcp::acceptor> listener) {
  for (;;) {
    auto [ec, sock] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    (void)scope->spawn(world_test_echo(std::move(sock)));
  }
}

}  // namespace

rt::Task<std::string> world_test_read_back(tcp::socket& sock, const std::vector<uint8_t>& payload,
                                           std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<uint8_t> back(payload.size(), 0);
  std::string outcome;
  auto ex = co_await asio::this_coro::executor;
  // Writing and reading run side by side: the echo does not read while its own write is blocked,
  // so sending everything first could fill the buffers on the way and stall both ends. A failed
  // write shows up in the reading lane, which alone sets outcome.
  co_await rt::all_lanes(ex, 2, [&](size_t lane) -> rt::Task<void> {
    if (lane == 0) {
      (void)co_await asio::async_write(sock, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    asio::steady_timer timer(ex, limit);
    // The first to finish cancels the other: index 0 is the read, index 1 the timer. With as_tuple
    // a read error is a value, not an exception, so it counts as finishing and is reported without
    // waiting for the limit.
    auto got = co_await (asio::async_read(sock, asio::buffer(back), asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (got.index() == 1) {
      outcome = "nothing complete within " + duration_notation(limit);
      boost::system::error_code ec;
      sock.close(ec);  // ends the writer too
      co_return;
    }
    auto [ec, n] = std::get<0>(got);
    if (ec == asio::error::eof)
      outcome = fmt::format("early eof after {} of {} bytes", n, payload.size());
    else if (ec)
      outcome = ec.message();
    else if (back != payload)
      outcome = fmt::format("{} bytes came back, but different from those sent", n);
  });
  co_return outcome;
}

namespace {

rt::Task<int> world_relay_test(world::WorldSharing& world, social::SocialService& social) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  listener->open(tcp::v4(), ec);
  // Port 0 lets the system choose a free port, read back below. Each step runs only while ec is
  // clear, so the message names the first failure.
  if (!ec) listener->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
  uint16_t lan_port = 0;
  if (!ec) lan_port = listener->local_endpoint(ec).port();
  if (ec) {
    out_line(fmt::format("world test: the echo server cannot listen: {}", ec.message()));
    co_return kModeFailed;
  }
  if (!world.scope().spawn(world_test_echo_listener(&world.scope(), listener))) co_return kModeFailed;

  auto signed_in = co_await social.sign_in();
  if (!signed_in) {
    out_line("login failed: " + error_notation(signed_in.error()));
    co_return kModeOk;
  }
  auto hosting = world.hosting().host_world("Relay test", "1.21.11", "fabric", lan_port);
  auto hosted = co_await std::move(hosting);
  if (!hosted) {
    out_line("host failed: " + error_notation(hosted.error()));
    co_return kModeOk;
  }
  std::string id;
  if (auto it = hosted->find("id"); hosted->is_object() && it != hosted->end() && it->is_string()) id = it->get<std::string>();
  co_await pause(kBeforeJoin);
  auto joined = co_await world.join_world(id);
  if (!joined) {
    out_line("join failed: " + error_notation(joined.error()));
    co_return kModeOk;
  }
  tcp::socket sock(ex);
  auto [cec] = co_await sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), *joined),
                                            asio::as_tuple(asio::use_awaitable));
  if (cec) {
    out_line(fmt::format("world test: cannot connect to 127.0.0.1:{}: {}", *joined, cec.message()));
    co_return kModeFailed;
  }
  std::vector<uint8_t> payload(kPayload);
  // 251 does not divide the echo's buffer size: the byte at 65536 is 25, not 0, so a lost or
  // swapped block of that size fails the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i % 251);
  const auto start = std::chrono::steady_clock::now();
  const std::string failure = co_await world_test_read_back(sock, payload, kReadLimit);
  const auto took = std::chrono::steady_clock::now() - start;
  if (failure.empty())
    out_line("WORLD RELAY OK: 200 KB round trip in " + duration_notation(took));
  else
    out_line("WORLD RELAY FAILED: " + failure);
  world.hosting().stop_hosting();
  co_await pause(kAfterStop);
  co_return kModeOk;
}

}  // namespace

int run_world_test_mode(App& app) {
  auto status = run_mode_job(app, "world-test", [&app](Job&) { return world_relay_test(app.world(), app.social()); });
  if (!status) {
    out_line("world test: " + error_notation(status.error()));
    return kModeFailed;
  }
  return *status;
}

}  // namespace zarvo
