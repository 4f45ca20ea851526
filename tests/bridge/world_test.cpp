// Hosting through the companion's routes, end to end on loopback: the real
// social service and hosting against the social fake and its relay, a guest
// that joins directly with the host's punch answer, and a guest the relay
// carries, both reaching a game stand-in.
#include <boost/asio/this_coro.hpp>

#include "bridge/rig.hpp"
#include "core/runtime.hpp"
#include "net/http.hpp"
#include "world/fixture.hpp"
#include "world/hosting.hpp"
#include "world/hosting_rig.hpp"
#include "world/p2p.hpp"

namespace zarvo::bridge {
namespace {

using nlohmann::json;

// The bridge's routes and the hosting under test share one Hosting object. The routes hold it as a
// raw pointer, so it must stay alive until the base fixture has taken the bridge down.
class BridgeWorld : public BridgeRig {
 protected:
  // The order matters: hosting is stopped first, the scope then gets up to 30 seconds to finish,
  // and only after that does the base fixture go. The null check covers a test that ends before
  // start_hosting has built the object.
  void TearDown() override {
    if (hosting_) hosting_->stop_hosting();
    lp_.scope.stop(30s);
    BridgeRig::TearDown();
  }

  // Signed in as Host, with hosting on the bridge's routes.
  void start_hosting() {
    sign_in("Host");
    secrets_.push_back("tok-Host");
    world::HostingDeps d;
    social::SocialService* social = social_.get();
    // Hosting talks to the signed-in social service through these two callbacks. They capture a
    // plain pointer, so social_ has to outlive each call hosting makes.
    d.social_request = [social](std::string method, std::string path, std::optional<Json> body) {
      return social->request(std::move(method), std::move(path), std::move(body));
    };
    d.social_token = [social] { return social->token(); };
    d.relay_base = fake_.endpoints().at("social.relay");
    d.trusted_ca_file = testing::FakeServer::ca_file();
    d.clock = &real_clock();
    d.timing.quiet = 300ms;
    hosting_ = std::make_unique<world::Hosting>(lp_.p2p, std::move(d));
    world::Hosting* h = hosting_.get();
    start({}, [h](BridgeDeps& deps) {
      deps.routes.host_world = [h](std::string name, std::string mc, std::string loader, uint16_t port) {
        return h->host_world(std::move(name), std::move(mc), std::move(loader), port);
      };
      deps.routes.stop_hosting = [h] { h->stop_hosting(); };
      // No hosted world becomes nullopt here, which /state shows as a null "world". The view
      // carries only id, name and direct, so a test that needs the port has to ask hosting_
      // itself.
      deps.routes.hosted_world = [h]() -> std::optional<HostedWorldView> {
        auto w = h->state().hosted_world();
        if (!w) return std::nullopt;
        return HostedWorldView{w->id, w->name, w->direct};
      };
      deps.routes.is_offline_guest = [h](const std::string& name) { return h->state().is_offline_guest(name); };
    });
  }

  // A wrong status is recorded without stopping the test, and the failure prints both the request
  // and the whole reply. The body is returned either way, so callers can still compare it.
  json post(const std::string& path, const std::string& body, int want_status = 200) {
    const std::string reply = curl_post(path, body);
    EXPECT_EQ(status_of(reply), want_status) << path << " " << body << "\n" << reply;
    return body_of(reply);
  }

  // Declared before hosting_, which is built from lp_.p2p: members are destroyed in reverse order,
  // so hosting_ goes first.
  test::LoopbackP2p lp_;
  std::unique_ptr<world::Hosting> hosting_;
};

// The port must be a JSON integer that is not negative, and it is reduced modulo 65536 before the
// zero check. So 91101 becomes 91101 - 65536 = 25565 and is accepted, while 65536 becomes 0 and
// counts as missing. A name of the wrong type falls back to "World", and mc or loader to an empty
// string.
TEST_F(BridgeWorld, HostTakesTheLanPortOnlyAsANonNegativeIntegerModulo65536) {
  start_hosting();
  struct Case {
    std::string body;
    std::optional<uint16_t> port;  // none: "missing port"
    std::string name, mc, loader;
  } cases[] = {
      {R"({"port": 0})", std::nullopt, "", "", ""},
      {R"({"port": -25565})", std::nullopt, "", "", ""},
      {R"({"port": 25565.0})", std::nullopt, "", "", ""},
      {R"({"port": "25565"})", std::nullopt, "", "", ""},
      {R"({"port": 65536})", std::nullopt, "", "", ""},
      {R"({"name": "Castle"})", std::nullopt, "", "", ""},
      {R"(not json)", std::nullopt, "", "", ""},
      {R"({"port": 91101})", 25565, "World", "", ""},
      {R"({"port": 25565, "name": 5, "mc": 1})", 25565, "World", "", ""},
      {R"({"port": 40000, "name": "Castle", "mc": "1.21.1", "loader": "fabric"})", 40000, "Castle", "1.21.1",
       "fabric"},
  };
  // Counts the accepted cases, so a refused body can be shown to have sent nothing to the social
  // service.
  size_t announced = 0;
  for (const auto& c : cases) {
    json reply = post("/world/host", c.body, c.port ? 200 : 400);
    if (!c.port) {
      EXPECT_EQ(reply, (json{{"error", "missing port"}})) << c.body;
      EXPECT_EQ(fake_.requests("/worlds").size(), announced) << c.body;
      continue;
    }
    ++announced;
    // The fake numbers worlds in the order they are announced, so the three accepted cases get w1,
    // w2 and w3.
    const std::string id = "w" + std::to_string(announced);
    // Comparing the text rather than parsed JSON also pins that "direct" is present as null and
    // not left out.
    EXPECT_EQ(reply.dump(), R"({"direct":null,"id":")" + id + "\"}") << c.body;
    EXPECT_EQ(hosting_->state().hosted_world()->port, *c.port) << c.body;
    auto w = fake_.world(id);
    ASSERT_TRUE(w) << c.body;
    EXPECT_EQ(w->name, c.name);
    EXPECT_EQ(w->mc, c.mc);
    EXPECT_EQ(w->loader, c.loader);
  }
  // Each new world withdrew the one before.
  EXPECT_EQ(fake_.worlds().size(), 1u);
}

// Walks one world through its life: invites are refused before hosting, accepted during it, and
// the world is gone after stop. The refusal comes in Czech until english() switches the language.
TEST_F(BridgeWorld, InviteNeedsAHostedWorldAndStopEndsIt) {
  start_hosting();
  EXPECT_EQ(post("/world/invite", R"({"uuid": "u-f"})", 400), (json{{"error", "Nemáš otevřený svět"}}));
  english();
  EXPECT_EQ(post("/world/invite", R"({"uuid": "u-f"})", 400), (json{{"error", "You don't have a world open"}}));
  EXPECT_TRUE(fake_.worlds().empty());
  ASSERT_EQ(post("/world/host", R"({"port": 25565})")["id"], "w1");
  EXPECT_EQ(post("/world/invite", R"({"uuid": "u-f"})"), (json{{"ok", true}}));
  // A uuid that is not a string is not refused; it reaches the social service as an empty string,
  // the second entry in the invited list below.
  EXPECT_EQ(post("/world/invite", R"({"uuid": 7})"), (json{{"ok", true}}));
  EXPECT_EQ(fake_.world("w1")->invited, (std::vector<std::string>{"u-f", ""}));
  EXPECT_EQ(body_of(curl_json("/state"))["world"], (json{{"direct", nullptr}, {"id", "w1"}, {"name", "World"}}));

  EXPECT_EQ(post("/world/stop", "{}"), (json{{"ok", true}}));
  EXPECT_EQ(body_of(curl_json("/state"))["world"], nullptr);
  // Polled, because the reply to stop is no proof that the withdrawal has already reached the
  // fake.
  ASSERT_TRUE(test::wait_until([&] { return fake_.worlds().empty(); }));
  // Stopping with nothing hosted still answers ok, and the count below shows it sends no second
  // withdrawal.
  EXPECT_EQ(post("/world/stop", "{}"), (json{{"ok", true}}));
  EXPECT_EQ(fake_.requests("/worlds/w1/invite").size(), 2u);
  // The fake matches the exact path: the two invites beneath it are not counted here.
  EXPECT_EQ(fake_.requests("/worlds/w1").size(), 1u);  // withdrawn once
}

// A guest of world `id` as World sharing I builds one: its candidates in a
// punch request (with its own token), then the connection the answer names,
// then one stream carrying `bytes` to the game and back.
rt::Task<Result<std::string>> direct_guest(world::P2p* p, std::string social_base, std::string token, std::string id,
                                           std::string bytes) {
  auto set = co_await rt::on_own_strand(world::gather(*p));
  if (!set) co_return std::move(set).error();
  net::HttpRequest req;
  req.method = "POST";
  req.url = social_base + "/worlds/" + id + "/punch";
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  // The addresses are copied into the body before the gathered set is moved into connect_to_host
  // below, so these steps cannot change places.
  req.body = json{{"addrs", set->addrs}}.dump();
  auto got = co_await net::send(test::http(), std::move(req));
  if (!got) co_return std::move(got).error();
  if (got->status != 200) co_return Error("punch: " + got->body);
  auto link = co_await world::connect_to_host(*p, json::parse(got->body), std::move(*set));
  if (!link) co_return std::move(link).error();
  auto stream = co_await link->conn->open_stream();
  if (!stream) co_return std::move(stream).error();
  // The span points into bytes, a by-value parameter kept in the coroutine frame, so it stays
  // valid while the write is suspended.
  auto wrote = co_await (*stream)->write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!wrote) co_return std::move(wrote).error();
  std::string back;
  std::vector<uint8_t> buf(65536);
  // A read may return any part of the echo, so the loop goes by total length. An early end of
  // stream leaves back short, and the caller's comparison then fails.
  while (back.size() < bytes.size()) {
    auto n = co_await (*stream)->read(buf);
    if (!n) co_return std::move(n).error();
    if (*n == 0) break;
    back.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  link->conn->close(0, "bye");
  co_return back;
}

TEST_F(BridgeWorld, AGuestJoinsDirectlyWithThePunchAnswerAndReachesTheGame) {
  world::GameStandIn game(world::GameStandIn::Mode::echo);
  start_hosting();
  fake_.add_player("tok-g", "u-g", "Guest");
  ASSERT_EQ(post("/world/host", R"({"port": )" + std::to_string(game.port()) + "}")["id"], "w1");
  // The host route answers with the id before the world is sure to be online, and the guest must
  // not punch until it is.
  ASSERT_TRUE(test::wait_until([&] { return fake_.world("w1") && fake_.world("w1")->online; }));
  // 300,000 bytes do not fit the guest's 65,536-byte buffer, so at least five reads are needed.
  // The pattern repeats every 251 bytes, which does not divide the buffer size, so a lost or
  // swapped block shows up.
  std::string bytes(300'000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  auto back = test::on_scope(lp_.scope, direct_guest(&lp_.p2p, fake_.endpoints().at("social.base"), "tok-g", "w1",
                                                     bytes));
  ASSERT_TRUE(back) << back.error().render();
  // Compared inside EXPECT_TRUE so that a mismatch does not print both 300,000-byte strings.
  EXPECT_TRUE(*back == bytes);
  const std::string log = read_text(log_file_path());
  EXPECT_NE(log.find("world: Guest wants to join, punching"), std::string::npos);
  EXPECT_NE(log.find("p2p: Guest connected directly from 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(game.accepted(), 1);
}

TEST_F(BridgeWorld, AnOpenGuestPlaysThroughTheRelayAndIsKnownAsOffline) {
  world::GameStandIn game(world::GameStandIn::Mode::echo);
  start_hosting();
  fake_.add_offline_player("tok-g", "u-g", "Guest");
  ASSERT_EQ(post("/world/host", R"({"port": )" + std::to_string(game.port()) + "}")["id"], "w1");
  ASSERT_TRUE(test::wait_until([&] { return fake_.world("w1") && fake_.world("w1")->online; }));
  // The lambda captures nothing and takes the relay address by value: parameters are copied into
  // the coroutine frame, whereas captures would live in the temporary closure.
  auto run = test::on_scope(lp_.scope, [](std::string relay) -> rt::Task<Result<std::string>> {
    auto g = co_await world::RelayedGuest::join(relay, "tok-g", "w1");
    if (!g) co_return std::move(g).error();
    std::string back;
    for (const char* part : {"handshake", "login"}) {
      auto sent = co_await g->ws->send_binary(part);
      if (!sent) co_return std::move(sent).error();
    }
    // The replies are counted in bytes, not messages, so the test does not depend on how the echo
    // is split: "handshake" is 9 and "login" is 5, 14 together. A frame that is not binary ends
    // the loop early and fails the comparison.
    while (back.size() < 14) {
      auto in = co_await g->ws->read();
      if (!in) co_return std::move(in).error();
      if (in->kind != net::WebSocket::Incoming::Kind::Binary) break;
      back += in->text;
    }
    co_await g->ws->close();
    co_return back;
  }(fake_.endpoints().at("social.relay")));
  ASSERT_TRUE(run) << run.error().render();
  EXPECT_EQ(*run, "handshakelogin");
  // The guest joined as "Guest", so asking for "GUEST" shows that the lookup ignores case.
  EXPECT_EQ(body_of(curl_json("/world/offline-guest?name=GUEST")), (json{{"offline", true}}));
  EXPECT_EQ(body_of(curl_json("/world/offline-guest?name=Host")), (json{{"offline", false}}));
}

}  // namespace
}  // namespace zarvo::bridge
