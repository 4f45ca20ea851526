// A friend's world joined through the social service's fake: the host hosts
// (announcement, relay control channel, punch answers), the guest asks for
// the world's status and punches through the relay, and the host's game
// stand-in is reached through the guest's loopback port. Host and guest are
// two players of the service, each with a world service of its own, in one
// process.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/http.hpp"
#include "support/fake_social/fake_social.hpp"
#include "support/run_task.hpp"
#include "support/temp_home.hpp"
#include "support/test_http.hpp"
#include "support/wait_until.hpp"
#include "world/fixture.hpp"
#include "world/hosting.hpp"
#include "world/join.hpp"

namespace zarvo::world {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// The service's requests of one player, as the social client sends them.
SocialRequest as_player(const testing::FakeSocial& fake, std::string token) {
  return [&fake, token](std::string method, std::string path, std::optional<json> body) -> rt::Task<Result<json>> {
    net::HttpRequest req;
    req.method = method;
    req.url = fake.endpoints().at("social.base") + path;
    req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    if (body) req.body = body->dump();
    auto got = co_await net::send(test::http(), std::move(req));
    if (!got) co_return std::move(got).error();
    auto parsed = json::parse(got->body, nullptr, false);
    if (got->status < 200 || got->status > 299)
      co_return Error(parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()
                          ? parsed["error"].get<std::string>()
                          : net::status_text(got->status));
    co_return parsed.is_discarded() ? json() : parsed;
  };
}

std::vector<uint8_t> echoed(uint16_t port, const std::vector<uint8_t>& out) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  std::vector<uint8_t> back(out.size());
  std::thread writer([&] { asio::write(s, asio::buffer(out)); });
  boost::system::error_code ec;
  asio::read(s, asio::buffer(back), ec);
  writer.join();
  if (ec) back.clear();
  return back;
}

class JoinThroughTheService : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.add_player(kHostToken, "u-host", "Host");
    fake.add_player(kGuestToken, "u-guest", "Guest");
    HostingDeps d;
    d.social_request = as_player(fake, kHostToken);
    d.social_token = [] { return std::optional<std::string>(kHostToken); };
    d.relay_base = fake.endpoints().at("social.relay");
    d.trusted_ca_file = testing::FakeServer::ca_file();
    d.clock = &clock;
    d.timing.quiet = 300ms;
    // No router here.
    d.map_port = [](asio::ip::address_v4, uint16_t, std::chrono::milliseconds) -> rt::Task<std::optional<PortMapping>> {
      co_return std::nullopt;
    };
    hosting = std::make_unique<Hosting>(host.p2p, std::move(d));
  }
  void TearDown() override {
    hosting->stop_hosting();
    guest.scope.stop(10s);
    host.scope.stop(30s);
  }

  Result<std::string> host_world() {
    auto hosted = test::run_task(hosting->host_world("World", "1.21.1", "fabric", game.port()));
    if (!hosted) return std::move(hosted).error();
    const std::string id = (*hosted)["id"].get<std::string>();
    if (!test::wait_until([&] { return fake.controls_open(id) == 1; })) return Error("the control channel never opened");
    return id;
  }
  Result<uint16_t> join(const std::string& id) {
    return test::on_scope(guest.scope, join_world(guest.p2p, JoinDeps{as_player(fake, kGuestToken)}, id));
  }

  static constexpr const char* kHostToken = "tok-host";
  static constexpr const char* kGuestToken = "tok-guest";
  test::TempHome home;
  testing::FakeSocial fake;
  FakeClock clock;
  test::LoopbackP2p host, guest;
  rt::TaskScope lan_scope{"lan"};
  test::EchoServer game{lan_scope};
  std::unique_ptr<Hosting> hosting;
};

TEST_F(JoinThroughTheService, TheGuestReachesTheHostsGameThroughItsPortAndASecondJoinGetsAnother) {
  auto id = host_world();
  ASSERT_TRUE(id) << id.error().render();
  auto first = join(*id);
  ASSERT_TRUE(first) << first.error().render();
  auto second = join(*id);
  ASSERT_TRUE(second) << second.error().render();
  EXPECT_NE(*first, *second);
  std::vector<uint8_t> bytes(3 << 20);
  std::mt19937 rng(7);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  EXPECT_EQ(echoed(*first, bytes), bytes);
  EXPECT_EQ(echoed(*second, bytes), bytes);
  // Each join was one punch through the relay, answered by the host.
  size_t answers = 0;
  for (const auto& text : fake.control_received(*id)) answers += text.find("\"punch-answer\"") != std::string::npos;
  EXPECT_EQ(answers, 2u);
}

TEST_F(JoinThroughTheService, AnAnnouncedWorldWithoutItsHostOnTheRelayIsClosed) {
  // The relay turns the host's control channel away: the world is announced, not online.
  fake.set_control_mode(testing::FakeSocial::ControlMode::Refuse);
  auto hosted = test::run_task(hosting->host_world("World", "1.21.1", "fabric", game.port()));
  ASSERT_TRUE(hosted) << hosted.error().render();
  const std::string id = (*hosted)["id"].get<std::string>();
  for (const auto& [lang, text] : {std::pair{"cs", "Hostitel teď svět nemá otevřený"},
                                   std::pair{"en", "The host doesn't have the world open right now"}}) {
    ASSERT_TRUE(home.settings().update([&](Settings& s) { s.language = lang; }));
    auto joined = join(id);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().render(), text);
  }
  EXPECT_TRUE(fake.control_received(id).empty());
}

}  // namespace
}  // namespace zarvo::world
