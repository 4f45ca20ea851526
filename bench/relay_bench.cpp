// A relayed guest session against the direct path, on loopback: 50 MB from a
// guest through the relay (the social fake's relay over TLS WebSockets, the
// host's data connection, TCP to a sink standing in for the game) against the
// same bytes through one stream of a direct connection (guest stream, QUIC,
// the host's endpoint, TCP to the same sink). Not a test: run by hand; its
// figures go into docs/performance.md. `relay_bench [rounds]`.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/module_clock.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"
#include "support/fake_social/fake_social.hpp"
#include "support/temp_home.hpp"
#include "support/test_http.hpp"
#include "world/fixture.hpp"
#include "world/hosting.hpp"
#include "world/world.hpp"
#include "bench_util.hpp"
#include "tcp_sink.hpp"

namespace zarvo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Both sizes are whole multiples of kChunk (32 and 1,600 chunks), so the send loops stop exactly
// at kBulk. Another size would send past it, and the surplus could still be arriving when the next
// measurement takes its baseline.
const size_t kBulk = zarvo::bench::smoke_or<size_t>(1u << 20, 50u * 1024 * 1024);
constexpr size_t kChunk = 32768;  // what one read of the game's side carries at most

using Sink = bench::TcpSink;
using bench::cpu_s;

// Polls the sink's count every 200 microseconds, suspending the coroutine instead of blocking its
// thread, so a measured time can run over by about one tick. The target is an absolute count,
// which is why callers add their baseline. There is no time limit: if bytes are lost, this keeps
// waiting.
rt::Task<void> until_sink_has(Sink* sink, size_t target) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (sink->got() < target) {
    tick.expires_after(std::chrono::microseconds(200));
    co_await tick.async_wait(asio::use_awaitable);
  }
}

rt::Task<Result<double>> relayed(std::string relay, Sink* sink) {
  auto ws = co_await net::WebSocket::connect(relay + "/guest?token=tok-g&world=w1",
                                             net::WebSocketOptions{.connect_limit = std::chrono::milliseconds(10000),
                                                                   .max_message_bytes = 1u << 20,
                                                                   .binary_messages = true,
                                                                   .trusted_ca_file = &testing::FakeServer::ca_file()});
  if (!ws) co_return std::move(ws).error();
  // The sink's count runs on across measurements, so each one starts from its own baseline, read
  // before the first byte is sent.
  const size_t before = sink->got();
  const std::string chunk(kChunk, 'x');
  const auto start = Clock::now();
  for (size_t sent = 0; sent < kBulk; sent += chunk.size()) {
    auto st = co_await (*ws)->send_binary(chunk);
    if (!st) co_return Error("after " + std::to_string(sent) + " bytes: " + st.error().render());
  }
  // A finished send does not show that the bytes have come out at the far end, so the clock runs
  // until the sink has them all. Closing comes after the time is taken.
  co_await until_sink_has(sink, before + kBulk);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  co_await (*ws)->close();
  co_return secs;
}

// Runs both ends in this process: the gathered addresses go to the host endpoint, whose own
// addresses and fingerprint form the reply the guest connects with. All of that setup, and opening
// the stream, happens before the clock starts.
rt::Task<Result<double>> direct(world::P2p* p, Sink* sink) {
  auto g = co_await world::gather(*p);
  if (!g) co_return g.error();
  auto h = co_await world::start_host_endpoint(*p, "bench", json(g->addrs), sink->port());
  if (!h) co_return h.error();
  json reply = json::object();
  reply["addrs"] = h->addrs;
  reply["cert"] = h->fingerprint;
  // The gathered result is moved away here, so its addresses must be read before this, as the host
  // endpoint's start does.
  auto link = co_await world::connect_to_host(*p, reply, std::move(*g));
  if (!link) co_return link.error();
  auto s = co_await link->conn->open_stream();
  if (!s) co_return s.error();
  std::vector<uint8_t> chunk(kChunk, 'x');
  const size_t before = sink->got();
  const auto start = Clock::now();
  for (size_t sent = 0; sent < kBulk; sent += chunk.size()) {
    auto st = co_await (*s)->write(chunk);
    if (!st) co_return Error("after " + std::to_string(sent) + " bytes: " + st.error().render());
  }
  (*s)->finish();
  co_await until_sink_has(sink, before + kBulk);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  link->conn->close(0, "done");
  co_await link->endpoint->wait_idle();
  co_return secs;
}

// The same bytes straight into the sink over loopback TCP, for scale.
double straight(Sink& sink) {
  // The calls on this socket are synchronous, so the context is never run.
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), sink.port()));
  const std::string chunk(kChunk, 'x');
  const size_t before = sink.got();
  const auto start = Clock::now();
  for (size_t sent = 0; sent < kBulk; sent += chunk.size()) asio::write(s, asio::buffer(chunk));
  s.shutdown(tcp::socket::shutdown_send);
  while (sink.got() < before + kBulk) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace
}  // namespace zarvo

int main(int argc, char** argv) {
  using namespace zarvo;
  // atoi gives 0 for text that is not a number; the lower bound of 1 then keeps the ratios from
  // being empty when the median is indexed.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  test::TempHome home;
  testing::FakeSocial fake;
  fake.add_player("tok-host", "u-host", "Host");
  fake.add_player("tok-g", "u-g", "Guest");
  test::LoopbackP2p t;
  Sink sink;

  world::HostingDeps d;
  // The closure refers to the fake, which is declared before hosting and so is destroyed after it.
  // The parameters are taken by value because a coroutine keeps its own copies of those across
  // suspensions.
  d.social_request = [&fake](std::string method, std::string path, std::optional<Json> body) -> rt::Task<Result<Json>> {
    net::HttpRequest req;
    req.method = method;
    req.url = fake.endpoints().at("social.base") + path;
    req.headers = {{"Authorization", "Bearer tok-host"}, {"Content-Type", "application/json"}};
    if (body) req.body = body->dump();
    auto got = co_await net::send(test::http(), std::move(req));
    if (!got) co_return std::move(got).error();
    if (got->status != 200) co_return Error(got->body);
    co_return json::parse(got->body);
  };
  d.social_token = [] { return std::optional<std::string>("tok-host"); };
  d.relay_base = fake.endpoints().at("social.relay");
  d.trusted_ca_file = testing::FakeServer::ca_file();
  d.clock = &real_clock();
  world::Hosting hosting(t.p2p, std::move(d));
  // The sink's port is given as the game's, so relayed bytes end up there. The wait below looks
  // for world w1, the same id that the guest's URL in relayed() names.
  auto hosted = test::on_scope(t.scope, hosting.host_world("Bench", "", "", sink.port()));
  if (!hosted) {
    std::fprintf(stderr, "hosting failed: %s\n", hosted.error().render().c_str());
    return 1;
  }
  while (!(fake.world("w1") && fake.world("w1")->online)) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const double mb = static_cast<double>(kBulk) / (1024 * 1024);
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    // The readings cover the whole process, so each path's CPU time includes both of its ends. The
    // plain TCP run comes after the last reading and is not counted.
    const double c0 = cpu_s(RUSAGE_SELF);
    auto rel = test::on_scope(t.scope, relayed(fake.endpoints().at("social.relay"), &sink));
    const double c1 = cpu_s(RUSAGE_SELF);
    auto dir = test::on_scope(t.scope, direct(&t.p2p, &sink));
    const double c2 = cpu_s(RUSAGE_SELF);
    const double tcp_secs = straight(sink);
    if (!rel || !dir) {
      std::fprintf(stderr, "failed: %s\n", (!rel ? rel.error() : dir.error()).render().c_str());
      return 1;
    }
    std::printf("round %d: relayed %.2f s (%.0f MB/s, %.2f ms CPU/MB incl. the fake relay), direct %.2f s (%.0f MB/s, "
                "%.2f ms CPU/MB), plain TCP %.3f s (%.0f MB/s); relayed/direct throughput %.2f, relayed/TCP %.2f\n",
                r + 1, *rel, mb / *rel, (c1 - c0) * 1000 / mb, *dir, mb / *dir, (c2 - c1) * 1000 / mb, tcp_secs,
                mb / tcp_secs, *dir / *rel, tcp_secs / *rel);
    // Both paths carry the same bytes, so the throughput ratio is the times' ratio turned over:
    // 0.5 s direct against 2 s relayed gives 0.25. Pairing within a round lets a change in load
    // touch both sides.
    ratios.push_back(*dir / *rel);
  }
  std::sort(ratios.begin(), ratios.end());
  // With an even number of rounds this takes the upper of the two middle values: index 2 of 4.
  std::printf("median relayed/direct throughput: %.2f (goal at least 0.30)\n", ratios[ratios.size() / 2]);
  // Hosting was started on this scope, so it is stopped before the scope is.
  hosting.stop_hosting();
  t.scope.stop(std::chrono::seconds(10));
  return 0;
}
