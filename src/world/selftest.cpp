/*
 * Tests a peer-to-peer link by playing both host and guest in one process. A TCP echo server on
 * the loopback address stands in for the game: the guest's QUIC stream reaches it through the host
 * endpoint, and the payload has to come back unchanged. A second attempt then offers the guest a
 * fingerprint that isn't the host's and prints whether it was refused. run_p2p_selftest starts
 * this as a task in the world-sharing scope, blocks until its result arrives and turns that into
 * an exit code.
 */
#include <future>
#include <iostream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "world/world.hpp"

namespace zarvo::world {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Many times the echo buffer, so the data crosses the link in many pieces.
constexpr size_t kPayload = 100'000;
constexpr size_t kEchoBuffer = 4096;

rt::Task<void> selftest_echo(tcp::socket sock) {
  std::vector<uint8_t> buf(kEchoBuffer);
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return;
    auto [wec, w] = co_await asio::async_write(sock, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

// Runs until the acceptor is closed, which makes the pending accept return an error.
rt::Task<void> selftest_echo_listener(rt::TaskScope* scope, std::shared_ptr<tcp::acceptor> listener) {
  for (;;) {
    auto [ec, sock] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    (void)scope->spawn(selftest_echo(std::move(sock)));
  }
}

// Decimal in the largest unit whose whole part is at least 1, trailing zero
// decimals left out.
std::string rtt_text(std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  const char* unit = "ns";
  double v = ns;
  if (ns >= 1e9) {
    v = ns / 1e9;
    unit = "s";
  } else if (ns >= 1e6) {
    v = ns / 1e6;
    unit = "ms";
  } else if (ns >= 1e3) {
    v = ns / 1e3;
    unit = "µs";
  }
  // Six decimals first, then trimmed: 1,234,500 ns gives 1.234500 and ends as 1.2345ms, and
  // 2,000,000 ns ends as 2ms. The decimal point stops the loop, so zeros of the whole part stay
  // and 0 gives 0ns.
  std::string t = fmt::format("{:.6f}", v);
  while (t.back() == '0') t.pop_back();
  if (t.back() == '.') t.pop_back();
  return t + unit;
}

nlohmann::json as_json(const std::vector<std::string>& addrs) {
  auto a = nlohmann::json::array();
  for (const auto& s : addrs) a.push_back(s);
  return a;
}

}  // namespace

rt::Task<Status> p2p_selftest(P2p& p, std::ostream& out) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  listener->open(tcp::v4(), ec);
  // Port 0 lets the system pick a free port, which is read back below. The steps share ec, and
  // each runs only if those before it succeeded.
  if (!ec) listener->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return Error::from_code(ec).context("echo server");
  const uint16_t port = listener->local_endpoint(ec).port();
  if (ec) co_return Error::from_code(ec).context("echo server");
  if (!p.scope->spawn(selftest_echo_listener(p.scope, listener))) co_return Error::stopped();
  // Closes the acceptor on every way out of the function, early returns included; otherwise the
  // accept loop would go on waiting in the scope.
  struct CloseListener {
    std::shared_ptr<tcp::acceptor> l;
    ~CloseListener() {
      boost::system::error_code e;
      l->close(e);
    }
  } close_listener{listener};

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto ms = [&start] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  auto g1 = co_await gather(p);
  if (!g1) co_return std::move(g1).error();
  out << fmt::format("guest candidates: {} ({} ms)", addrs_debug(g1->addrs), ms()) << std::endl;
  // Has to come before connect_to_host, which is given g1 by move; the host needs the guest's
  // addresses while they are still here.
  auto h1 = co_await start_host_endpoint(p, "selftest", as_json(g1->addrs), port);
  if (!h1) co_return std::move(h1).error();
  out << fmt::format("host candidates:  {}", addrs_debug(h1->addrs)) << std::endl;
  // The same addrs and cert keys that a punch answer carries, so the guest side is driven as if
  // the relay had delivered it.
  const nlohmann::json reply{{"addrs", as_json(h1->addrs)}, {"cert", h1->fingerprint}};
  auto link = co_await connect_to_host(p, reply, std::move(*g1));
  if (!link) co_return std::move(link).error();
  out << fmt::format("connected to {} ({} ms)", addr_text(link->conn->remote()), ms()) << std::endl;

  {
    auto stream = co_await link->conn->open_stream();
    if (!stream) co_return std::move(stream).error();
    const std::vector<uint8_t> payload(kPayload, 7);
    std::vector<uint8_t> back;
    back.reserve(kPayload);
    // Written and read side by side: the echo answers while the payload is
    // still going out, and neither side buffers all of it.
    Status wrote;
    // The lanes use this frame's locals by reference, which holds because the function waits here
    // for both of them.
    co_await rt::all_lanes(ex, 2, [&](size_t lane) -> rt::Task<void> {
      if (lane == 0) {
        wrote = co_await (*stream)->write(payload);
        co_return;
      }
      std::vector<uint8_t> buf(16384);
      while (back.size() < kPayload) {
        // Never asks for more than is missing, so back can't grow past kPayload: after 98,304
        // bytes the next read takes at most 1,696.
        auto got = co_await (*stream)->read(std::span<uint8_t>(buf.data(), std::min(buf.size(), kPayload - back.size())));
        // An error or an early end just stops reading; the shorter back then fails the comparison
        // below.
        if (!got || *got == 0) break;
        back.insert(back.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*got));
      }
    });
    // Looked at before the comparison, since a failed write would otherwise be reported as a mere
    // mismatch.
    if (!wrote) co_return std::move(wrote).error();
    if (back != payload) co_return Error("echo mismatch");
    (*stream)->finish();
    out << fmt::format("100 kB round trip OK, rtt {}", rtt_text(link->conn->rtt())) << std::endl;
  }

  // The first set of candidates went into the open link, so the second attempt gathers its own.
  auto g2 = co_await gather(p);
  if (!g2) co_return std::move(g2).error();
  auto h2 = co_await start_host_endpoint(p, "selftest-bad", as_json(g2->addrs), port);
  if (!h2) co_return std::move(h2).error();
  // Real addresses of a running host endpoint; what differs from the first reply is the
  // fingerprint.
  const nlohmann::json bad{{"addrs", as_json(h2->addrs)}, {"cert", std::string(64, '0')}};
  auto wrong = co_await connect_to_host(p, bad, std::move(*g2));
  out << fmt::format("wrong certificate refused: {}", !wrong.ok()) << std::endl;

  link->conn->close(0, "done");
  // Lets the closed connection drain before the link and its endpoint are dropped.
  co_await link->endpoint->wait_idle();
  co_return Status{};
}

// Blocks the calling thread, so it must not be called on a thread the test needs in order to run.
int run_p2p_selftest(WorldSharing& world) {
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  // On the service's network thread, where a guest's link runs best.
  auto& p2p = world.p2p();
  const auto strand = p2p.net ? asio::any_io_executor(asio::make_strand(p2p.net))
                              : asio::any_io_executor(asio::make_strand(rt::workers()));
  // The lambda captures nothing and takes its values as parameters: those are copied into the
  // coroutine's frame, while captures would vanish with the temporary lambda.
  const bool started = world.scope().spawn_on(strand, [](P2p* p, std::shared_ptr<std::promise<Status>> d) -> rt::Task<void> {
    try {
      d->set_value(co_await p2p_selftest(*p, std::cout));
    } catch (const std::exception& e) {
      // An exception has to become a value too: this function also holds the promise, so a task
      // that ended without setting it would leave get() waiting forever.
      d->set_value(Error(e.what()));
    }
  }(&world.p2p(), done));
  // When the scope took no task nobody will fill the promise, so the future isn't touched.
  Status st = started ? result.get() : Status(Error::stopped());
  if (!st) {
    std::cerr << "P2P ERROR: " << st.error().render() << std::endl;
    return 1;
  }
  std::cout << "P2P OK" << std::endl;
  return 0;
}

}  // namespace zarvo::world
