// World sharing's tunnel against plain TCP forwarding by socat, side by side
// on loopback: 200 MB through one stream (guest stream, QUIC, host, TCP to a
// sink) against the same bytes through socat's TCP forwarding to the same
// sink. Not a test: run by hand (needs socat); its figures go into
// docs/performance.md.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <nlohmann/json.hpp>

#include "world/fixture.hpp"
#include "world/world.hpp"

namespace zarvo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t kBulk = 200u * 1024 * 1024;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A TCP sink on loopback counting what it got, on a thread of its own.
struct Sink {
  asio::io_context io;
  tcp::acceptor acc{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::thread t;
  std::atomic<size_t> got{0};
  std::atomic<bool> stop{false};
  Sink() {
    t = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket s(io);
        acc.accept(s, ec);
        if (ec || stop) return;
        std::vector<char> buf(1 << 16);
        for (;;) {
          size_t n = s.read_some(asio::buffer(buf), ec);
          if (ec) break;
          got += n;
        }
      }
    });
  }
  ~Sink() {
    // A blocked accept ends with one more connection.
    stop = true;
    asio::io_context wake_io;
    tcp::socket wake(wake_io);
    boost::system::error_code ec;
    wake.connect(acc.local_endpoint(), ec);
    t.join();
  }
  uint16_t port() const { return acc.local_endpoint().port(); }
};

// TCP from a client through socat to target; seconds for kBulk bytes.
double socat_bulk(uint16_t target, Sink& sink) {
  const uint16_t port = static_cast<uint16_t>(20000 + (::getpid() % 20000));
  const std::string cmd = "socat TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr TCP:127.0.0.1:" +
                          std::to_string(target) + " & echo $! > /tmp/zarvo-socat.pid";
  std::system(cmd.c_str());
  asio::io_context io;
  tcp::socket s(io);
  for (int i = 0; i < 500; ++i) {
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) break;
    s = tcp::socket(io);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const size_t before = sink.got;
  std::vector<char> chunk(1 << 16, 'x');
  const auto start = Clock::now();
  for (size_t sent = 0; sent < kBulk; sent += chunk.size()) asio::write(s, asio::buffer(chunk));
  s.shutdown(tcp::socket::shutdown_send);
  while (sink.got - before < kBulk) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::system("kill $(cat /tmp/zarvo-socat.pid) 2>/dev/null");
  return secs;
}

}  // namespace
}  // namespace zarvo

int main() {
  using namespace zarvo;
  test::LoopbackP2p t;
  Sink sink;
  const double cpu0 = cpu_seconds();
  auto quic = test::on_scope(t.scope, [](test::LoopbackP2p* t, Sink* sink) -> rt::Task<Result<double>> {
    auto g = co_await world::gather(t->p2p);
    if (!g) co_return g.error();
    auto h = co_await world::start_host_endpoint(t->p2p, "bench", nlohmann::json(g->addrs), sink->port());
    if (!h) co_return h.error();
    nlohmann::json reply = nlohmann::json::object();
    reply["addrs"] = h->addrs;
    reply["cert"] = h->fingerprint;
    auto link = co_await world::connect_to_host(t->p2p, reply, std::move(*g));
    if (!link) co_return link.error();
    auto s = co_await link->conn->open_stream();
    if (!s) co_return s.error();
    std::vector<uint8_t> chunk(1 << 16, 'x');
    const size_t before = sink->got;
    const auto start = Clock::now();
    for (size_t sent = 0; sent < kBulk; sent += chunk.size()) {
      auto st = co_await (*s)->write(chunk);
      if (!st) co_return Error("after " + std::to_string(sent) + " bytes: " + st.error().render());
    }
    (*s)->finish();
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (sink->got - before < kBulk) {
      if (link->conn->ended()) co_return Error("the connection ended: " + link->conn->error_text());
      tick.expires_after(std::chrono::microseconds(200));
      co_await tick.async_wait(asio::use_awaitable);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    link->conn->close(0, "done");
    co_await link->endpoint->wait_idle();
    co_return secs;
  }(&t, &sink));
  const double cpu_quic = cpu_seconds() - cpu0;
  if (!quic) {
    std::fprintf(stderr, "tunnel failed: %s\n", quic.error().render().c_str());
    return 1;
  }
  const double cpu1 = cpu_seconds();
  const double socat = socat_bulk(sink.port(), sink);
  const double cpu_client = cpu_seconds() - cpu1;
  const double mb = static_cast<double>(kBulk) / (1024 * 1024);
  std::printf("200 MB through the tunnel: %.2f s (%.0f MB/s), CPU of both ends %.2f ms/MB\n", *quic, mb / *quic,
              cpu_quic * 1000 / mb);
  std::printf("200 MB through socat:      %.2f s (%.0f MB/s), CPU of the client %.2f ms/MB\n", socat, mb / socat,
              cpu_client * 1000 / mb);
  std::printf("tunnel / socat throughput: %.2f\n", socat / *quic);
  return 0;
}
