// Joining a friend's world on loopback, against the social fake and a host of
// the same process: `join_world` until its port is bound and connected to
// the host, against the sum of the round trips it is made of, each timed on
// its own in the same run: the world's status request, the punch request
// with the host's answer through the relay, and one QUIC handshake to the
// host's endpoint.
//
//   join_bench [rounds]   (default 15)
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "bench_util.hpp"
#include "core/clock.hpp"
#include "net/http.hpp"
#include "support/fake_social/fake_social.hpp"
#include "support/temp_home.hpp"
#include "support/test_http.hpp"
#include "world/fixture.hpp"
#include "world/hosting.hpp"
#include "world/join.hpp"

namespace zarvo {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

world::SocialRequest as_player(const testing::FakeSocial& fake, std::string token) {
  return [&fake, token](std::string method, std::string path, std::optional<json> body) -> rt::Task<Result<json>> {
    net::HttpRequest req;
    req.method = method;
    req.url = fake.endpoints().at("social.base") + path;
    req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    if (body) req.body = body->dump();
    auto got = co_await net::send(test::http(), std::move(req));
    if (!got) co_return std::move(got).error();
    if (got->status < 200 || got->status > 299) co_return Error(net::status_text(got->status));
    co_return json::parse(got->body, nullptr, false);
  };
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The three round trips of one join, each timed alone, in milliseconds.
struct Parts {
  double status = 0, punch = 0, handshake = 0;
};

rt::Task<Result<Parts>> parts(world::P2p& guest, world::SocialRequest social, std::string id) {
  Parts t;
  auto t0 = Clock::now();
  // Each call is made before its co_await: g++ 12 cannot keep a literal's array in a coroutine's frame.
  auto asking = social(std::string("GET"), "/worlds/" + id, std::nullopt);
  auto status = co_await std::move(asking);
  t.status = ms_since(t0);
  if (!status) co_return std::move(status).error();
  auto set = co_await world::gather(guest);
  if (!set) co_return std::move(set).error();
  t0 = Clock::now();
  auto punching = social(std::string("POST"), "/worlds/" + id + "/punch", json{{"addrs", set->addrs}});
  auto reply = co_await std::move(punching);
  t.punch = ms_since(t0);
  if (!reply) co_return std::move(reply).error();
  t0 = Clock::now();
  auto link = co_await world::connect_to_host(guest, *reply, std::move(*set));
  t.handshake = ms_since(t0);
  if (!link) co_return std::move(link).error();
  link->conn->close(0, "bye");
  co_await link->endpoint->wait_idle();
  co_return t;
}

int run(int rounds) {
  test::TempHome home;
  testing::FakeSocial fake;
  fake.add_player("tok-host", "u-host", "Host");
  fake.add_player("tok-guest", "u-guest", "Guest");
  FakeClock clock;
  test::LoopbackP2p host, guest;
  rt::TaskScope lan_scope("lan");
  test::EchoServer game(lan_scope);
  world::HostingDeps d;
  d.social_request = as_player(fake, "tok-host");
  d.social_token = [] { return std::optional<std::string>("tok-host"); };
  d.relay_base = fake.endpoints().at("social.relay");
  d.trusted_ca_file = testing::FakeServer::ca_file();
  d.clock = &clock;
  d.map_port = [](boost::asio::ip::address_v4, uint16_t, std::chrono::milliseconds)
      -> rt::Task<std::optional<world::PortMapping>> { co_return std::nullopt; };
  world::Hosting hosting(host.p2p, std::move(d));
  auto hosted = bench::run(hosting.host_world("World", "1.21.1", "fabric", game.port()));
  if (!hosted) {
    std::fprintf(stderr, "hosting failed: %s\n", hosted.error().render().c_str());
    return 1;
  }
  const std::string id = (*hosted)["id"].get<std::string>();
  for (int i = 0; i < 2000 && fake.controls_open(id) != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto social = as_player(fake, "tok-guest");

  std::vector<double> joins, sums, status, punch, handshake;
  for (int r = 0; r < rounds + 1; ++r) {
    auto p = test::on_scope(guest.scope, parts(guest.p2p, social, id));
    const auto t0 = Clock::now();
    auto port = test::on_scope(guest.scope, world::join_world(guest.p2p, world::JoinDeps{social}, id));
    const double join_ms = ms_since(t0);
    if (!p || !port) {
      std::fprintf(stderr, "round failed: %s\n", (!p ? p.error() : port.error()).render().c_str());
      return 1;
    }
    if (r == 0) continue;  // the first round warms the client's connection and the caches
    joins.push_back(join_ms);
    status.push_back(p->status);
    punch.push_back(p->punch);
    handshake.push_back(p->handshake);
    sums.push_back(p->status + p->punch + p->handshake);
  }
  const double j = bench::median(joins), s = bench::median(sums);
  std::printf("world_join to a ready port: median %.2f ms over %d rounds (load %s)\n", j, rounds,
              bench::load_average().c_str());
  std::printf("its round trips: status %.2f ms + punch and answer %.2f ms + QUIC handshake %.2f ms = %.2f ms\n",
              bench::median(status), bench::median(punch), bench::median(handshake), s);
  std::printf("ratio %.2f (goal at most 1.3)\n", j / s);
  hosting.stop_hosting();
  guest.scope.stop(std::chrono::seconds(10));
  host.scope.stop(std::chrono::seconds(30));
  return 0;
}

}  // namespace
}  // namespace zarvo

int main(int argc, char** argv) { return zarvo::run(argc > 1 ? std::atoi(argv[1]) : 15); }
