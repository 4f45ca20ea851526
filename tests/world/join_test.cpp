// The guest's side of a shared world on loopback: the status check and the
// punch request through a scripted social service, the direct connection to a
// host that answers each punch with an endpoint of its own, and the guest
// session that serves the host's world to the game on a loopback port.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "support/dispatch_call.hpp"
#include "support/temp_home.hpp"
#include "support/wait_until.hpp"
#include "world/fixture.hpp"
#include "world/commands.hpp"
#include "world/guest_host.hpp"
#include "world/world.hpp"

namespace zarvo::world {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

// A blocking client of the guest's port, as the game is one.
struct GameConnection {
  asio::io_context io;
  tcp::socket sock{io};
  explicit GameConnection(uint16_t port) { sock.connect({asio::ip::address_v4::loopback(), port}); }

  // Sends bytes and reads the same number back (the host's world echoes).
  std::vector<uint8_t> round_trip(const std::vector<uint8_t>& out) {
    std::vector<uint8_t> back(out.size());
    std::thread writer([&] { asio::write(sock, asio::buffer(out)); });
    boost::system::error_code ec;
    asio::read(sock, asio::buffer(back), ec);
    writer.join();
    if (ec) back.clear();
    return back;
  }
  // Whether the guest closed this connection (end of stream or reset).
  bool closed_by_guest() {
    uint8_t b;
    boost::system::error_code ec;
    sock.read_some(asio::buffer(&b, 1), ec);
    return static_cast<bool>(ec);
  }
};

bool port_refuses(uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  return ec == asio::error::connection_refused;
}

std::vector<uint8_t> random_bytes(size_t n) {
  std::mt19937 rng(42);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::string log_text() {
  std::ifstream f(test::TempHome::current().product_config() / "launcher.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool logged(const std::string& part) {
  return test::wait_until([&] { return log_text().find(part) != std::string::npos; });
}

class GuestJoin : public ::testing::Test {
 protected:
  test::TempHome home;
  test::LoopbackP2p net;
  rt::TaskScope lan_scope{"lan"};  // apart, so the world's scope empties when nothing of a join is left
  test::EchoServer lan{lan_scope};
  test::TestHost host{net.p2p, lan.port()};
  test::ScriptedSocial social{host};
  test::IdleSwitch idle;

  // The sessions use what the fixture holds: they end first.
  void TearDown() override { net.scope.stop(std::chrono::seconds(10)); }

  JoinDeps deps() { return JoinDeps{social.request(), GuestTiming{.idle_limit = std::chrono::seconds(1800), .idle_wait = idle.wait()}}; }
  Result<uint16_t> join(std::string world) { return test::on_scope(net.scope, join_world(net.p2p, deps(), std::move(world))); }
  void set_language(const char* lang) {
    ASSERT_TRUE(home.settings().update([&](Settings& s) { s.language = lang; }));
  }
};

TEST_F(GuestJoin, TheGameReachesTheHostsWorldThroughTheReturnedPort) {
  auto port = join("w-1");
  ASSERT_TRUE(port) << port.error().render();
  ASSERT_NE(*port, 0);
  EXPECT_TRUE(logged("world: joining w-1 directly through 127.0.0.1:" + std::to_string(*port)));
  const auto calls = social.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].path, "/worlds/w-1");
  EXPECT_EQ(calls[1].method, "POST");
  EXPECT_EQ(calls[1].path, "/worlds/w-1/punch");
  ASSERT_TRUE(calls[1].body["addrs"].is_array());
  EXPECT_EQ(calls[1].body.size(), 1u);
  EXPECT_EQ(calls[1].body["addrs"][0].get<std::string>().rfind("127.0.0.1:", 0), 0u) << calls[1].body.dump();

  // Two game connections side by side travel on the one QUIC connection.
  GameConnection a(*port), b(*port);
  const auto big = random_bytes(1 << 20), small = random_bytes(1000);
  std::vector<uint8_t> back_b;
  std::thread other([&] { back_b = b.round_trip(small); });
  EXPECT_EQ(a.round_trip(big), big);
  other.join();
  EXPECT_EQ(back_b, small);
  EXPECT_EQ(host.guests(), 1u);
  EXPECT_EQ(social.punches(), 1u);
}

TEST_F(GuestJoin, TwoJoinsOfOneWorldGetTwoPortsAndTwoConnections) {
  auto first = join("same");
  auto second = join("same");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  GameConnection a(*first), b(*second);
  const auto bytes = random_bytes(4096);
  EXPECT_EQ(a.round_trip(bytes), bytes);
  EXPECT_EQ(b.round_trip(bytes), bytes);
  EXPECT_EQ(host.guests(), 2u);
  EXPECT_EQ(social.punches(), 2u);
}

TEST_F(GuestJoin, FailuresReachTheCallerAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    Result<json> status;
    std::optional<Result<json>> punch;  // none: the host answers
    bool no_candidates;
    const char* cs;
    const char* en;
    bool punched;
  };
  const char* closed_cs = "Hostitel teď svět nemá otevřený";
  const char* closed_en = "The host doesn't have the world open right now";
  const Case cases[] = {
      {"online as text", json{{"online", "true"}}, {}, false, closed_cs, closed_en, false},
      {"online as number", json{{"online", 1}}, {}, false, closed_cs, closed_en, false},
      {"online false", json{{"online", false}}, {}, false, closed_cs, closed_en, false},
      {"no online", json::object(), {}, false, closed_cs, closed_en, false},
      {"an array", json::array({json{{"online", true}}}), {}, false, closed_cs, closed_en, false},
      {"null", json(), {}, false, closed_cs, closed_en, false},
      {"status call fails", Error("Nejsi přihlášený do přátel"), {}, false, "Nejsi přihlášený do přátel",
       "Nejsi přihlášený do přátel", false},
      {"no candidate address", json{{"online", true}}, {}, true,
       "Nepodařilo se zjistit tvou adresu na internetu (je PC připojené?)",
       "Couldn't find your internet address (is the PC online?)", false},
      {"punch call fails", json{{"online", true}}, Result<json>(Error("relay down")), false, "relay down", "relay down", true},
      {"host refuses", json{{"online", true}}, Result<json>(json{{"error", "Svět je plný"}}), false, "Svět je plný",
       "Svět je plný", true},
      {"host refuses without a word", json{{"online", true}}, Result<json>(json{{"error", ""}}), false, "", "", true},
      {"no certificate", json{{"online", true}}, Result<json>(json{{"addrs", {"127.0.0.1:9"}}}), false,
       "Hostitel neposlal svou adresu", "The host didn't send its address", true},
  };
  const auto stun = net.p2p.discovery.stun_servers;
  for (const auto& c : cases) {
    for (const char* lang : {"cs", "en"}) {
      set_language(lang);
      social.set_status(c.status);
      social.set_punch(c.punch);
      net.p2p.discovery.stun_servers = c.no_candidates ? std::vector<std::string>{} : stun;
      const size_t before = social.punches();
      auto got = join("w");
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().render(), std::string(lang == std::string("en") ? c.en : c.cs)) << c.name << " " << lang;
      EXPECT_EQ(social.punches() - before, c.punched ? 1u : 0u) << c.name;
      // No session, no keeper, no endpoint is left running.
      EXPECT_TRUE(test::wait_until([&] { return net.scope.running() == 0; })) << c.name;
    }
  }
}

TEST_F(GuestJoin, TheWorldIdIsOnePathSegment) {
  social.set_status(json{{"online", false}});
  for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
           {"abc-123_x.y~z", "/worlds/abc-123_x.y~z"},
           {"../friends", "/worlds/..%2Ffriends"},
           {"a b?c=1#d", "/worlds/a%20b%3Fc%3D1%23d"},
           {"x/invite", "/worlds/x%2Finvite"}}) {
    (void)join(id);
    EXPECT_EQ(social.calls().back().path, path) << id;
  }
}

TEST_F(GuestJoin, TheSessionEndsAfterTheIdleLimitWithByeAndFreesThePort) {
  auto port = join("idle");
  ASSERT_TRUE(port) << port.error().render();
  ASSERT_TRUE(test::wait_until([&] { return idle.asked().size() == 1; }));
  EXPECT_EQ(idle.asked()[0], std::chrono::seconds(1800));
  GameConnection game(*port);
  const auto bytes = random_bytes(2048);
  ASSERT_EQ(game.round_trip(bytes), bytes);
  // Each accepted connection starts the wait afresh.
  ASSERT_TRUE(test::wait_until([&] { return idle.asked().size() == 2; }));
  idle.fire();
  // The game is still connected: the close ends its stream with the session.
  ASSERT_TRUE(test::wait_until([&] { return !host.ended().empty() && !host.ended()[0].empty(); }));
  EXPECT_EQ(host.ended()[0], "closed by the peer: bye");
  EXPECT_TRUE(game.closed_by_guest());
  EXPECT_TRUE(test::wait_until([&] { return port_refuses(*port); }));
  // Once the game lets go of its end too, nothing of the join is left.
  game.sock.close();
  EXPECT_TRUE(test::wait_until([&] { return net.scope.running() == 0; }));
}

TEST_F(GuestJoin, AnEndedConnectionIsReplacedWhenTheGameConnectsAgain) {
  auto port = join("again");
  ASSERT_TRUE(port) << port.error().render();
  const auto bytes = random_bytes(4096);
  auto host_closes = [&](size_t i) {
    GameConnection open(*port);
    ASSERT_EQ(open.round_trip(bytes), bytes);
    ASSERT_EQ(host.guests(), i + 1);
    host.close(i, "host left");
    // The game's connection ends once the guest has heard of the close.
    ASSERT_TRUE(open.closed_by_guest());
  };
  host_closes(0);
  {
    GameConnection next(*port);
    EXPECT_EQ(next.round_trip(bytes), bytes);
    EXPECT_EQ(social.punches(), 2u);
    EXPECT_EQ(host.guests(), 2u);
  }
  // A reconnect that fails closes the game's connection; the session waits on.
  host_closes(1);
  social.set_punch(Result<json>(json{{"error", "world closed"}}));
  {
    GameConnection refused(*port);
    EXPECT_TRUE(refused.closed_by_guest());
    EXPECT_TRUE(logged("world: reconnect failed: world closed"));
  }
  social.set_punch(std::nullopt);
  GameConnection later(*port);
  EXPECT_EQ(later.round_trip(bytes), bytes);
  EXPECT_EQ(social.punches(), 4u);
}

TEST(WorldService, StoppingItEndsItsGuestSessions) {
  test::TempHome home;
  test::FakeStun stun;
  rt::TaskScope lan_scope{"lan"};
  test::EchoServer lan{lan_scope};
  P2p where;  // the addresses both sides discover with
  where.discovery.stun_servers = {"127.0.0.1:" + std::to_string(stun.port())};
  where.discovery.local_ip_probe = "127.0.0.1:9";
  test::TestHost host{where, lan.port()};
  test::ScriptedSocial social{host};
  WorldDeps deps;
  deps.stun_servers = where.discovery.stun_servers;
  deps.local_ip_probe = where.discovery.local_ip_probe;
  deps.join.social = social.request();
  WorldSharing world(std::move(deps));
  auto port = test::on_scope(world.scope(), world.join_world("w"));
  ASSERT_TRUE(port) << port.error().render();
  GameConnection game(*port);
  const auto bytes = random_bytes(1000);
  ASSERT_EQ(game.round_trip(bytes), bytes);
  // The App's stop: the session, its stream and its keeper end within the limit.
  world.stop(std::chrono::seconds(10));
  EXPECT_EQ(world.scope().running(), 0u);
  EXPECT_TRUE(game.closed_by_guest());
  EXPECT_TRUE(port_refuses(*port));
}

TEST(WorldJoinCommand, TakesTheWorldIdAsTextAndAnswersWithTheJoinsText) {
  test::TempHome home;
  static std::atomic<int> asked{0};
  // The program's dispatcher keeps the command, and so this service, to the end of the run.
  static WorldSharing* world = [] {
    WorldDeps deps;
    deps.join.social = [](std::string, std::string, std::optional<json>) -> rt::Task<Result<json>> {
      ++asked;
      co_return json{{"online", false}};
    };
    auto* made = new WorldSharing(std::move(deps));
    register_world_commands(test::dispatcher(), *made);
    return made;
  }();
  (void)world;
  const std::string refused = "invalid args `world` for command `world_join`: ";
  for (const json& args : {json::object(), json{{"world", nullptr}}, json{{"world", 5}}, json{{"world", {{"id", "w"}}}}}) {
    auto a = test::call("world_join", args);
    EXPECT_FALSE(a.ok) << args.dump();
    EXPECT_EQ(a.text().rfind(refused, 0), 0u) << a.text();
  }
  EXPECT_EQ(asked, 0);
  auto closed = test::call("world_join", json{{"world", "w-9"}});
  EXPECT_FALSE(closed.ok);
  EXPECT_EQ(closed.text(), "Hostitel teď svět nemá otevřený");
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(logged(" ERROR zarvo_client_lib] Hostitel teď svět nemá otevřený"));
}

}  // namespace
}  // namespace zarvo::world
