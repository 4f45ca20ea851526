// The status ping: the protocol's pieces as tables, then whole pings against
// a loopback game server and a DNS-over-HTTPS fake, and how they fail.
#include <gtest/gtest.h>

#include <future>

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "servers/module.hpp"
#include "servers/ping.hpp"
#include "settings/settings.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_doh.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/fake_slp.hpp"
#include "support/run_task.hpp"
#include "support/temp_home.hpp"
#include "support/test_http.hpp"
#include "support/wait_until.hpp"

namespace zarvo::servers {
namespace {

using testing::FakeDoh;
using testing::FakeServer;
using testing::FakeSlpServer;
using namespace std::chrono_literals;

// Tests the ping from the inside out: tables pin the byte, address, DNS and text helpers one at a
// time, then the fixture sends ping_server through the dispatcher. There a fake game server plays
// back the answer a test has set and logs what it received, while a fake resolver on a web server
// can lead a name to it. Tests set the answer or DNS record before they ping and read the logs
// afterwards. The deadline test goes below the module and calls the exchange itself with a short
// limit.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

TEST(PingProtocol, VarIntsBothWays) {
  struct Case {
    int32_t value;
    std::string wire;
  };
  // Seven bits a byte, lowest first, with the top bit set while more follow. 25565 is 0x5d + 71 *
  // 128, which gives 0xdd; 71 is 0x47 and gives 0xc7 only because 199 = 71 + 128 leaves a final
  // 0x01. A negative value is sent as its unsigned 32 bits, so it always takes five bytes, the
  // last holding the top four bits.
  const std::vector<Case> cases{
      {0, bytes({0x00})},
      {1, bytes({0x01})},
      {127, bytes({0x7f})},
      {128, bytes({0x80, 0x01})},
      {25565, bytes({0xdd, 0xc7, 0x01})},
      {2097151, bytes({0xff, 0xff, 0x7f})},
      {2147483647, bytes({0xff, 0xff, 0xff, 0xff, 0x07})},
      {-1, bytes({0xff, 0xff, 0xff, 0xff, 0x0f})},
      {-2147483647 - 1, bytes({0x80, 0x80, 0x80, 0x80, 0x08})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(varint(c.value), c.wire);
    // take_varint moves the view past what it read, so an empty view afterwards means that the
    // whole encoding was used.
    std::string_view in = c.wire;
    auto got = take_varint(in);
    // Two layers: an empty optional asks for more bytes, while a filled one holds either the value
    // or an error. Both must be tested before the value is read.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, c.value);
    EXPECT_TRUE(in.empty());
  }
  // Incomplete: more bytes needed, nothing taken.
  std::string_view part = "\xff\xff";
  EXPECT_FALSE(take_varint(part).has_value());
  // The view has to stay put, so that the same bytes can be tried again once more have arrived.
  EXPECT_EQ(part.size(), 2u);
  // A fifth byte that still continues.
  std::string_view runaway = "\x80\x80\x80\x80\x80\x01";
  auto bad = take_varint(runaway);
  ASSERT_TRUE(bad.has_value());
  // The five bytes with their top bit set already decide it; the final 0x01 would have ended a
  // longer number.
  ASSERT_FALSE(*bad);
  EXPECT_EQ(bad->error().render(), "varint too long");
  // Bits past the 32nd are dropped, not an error.
  std::string_view high = "\xff\xff\xff\xff\x7f";
  auto dropped = take_varint(high);
  ASSERT_TRUE(dropped && *dropped);
  // The fifth byte adds seven bits at position 28, of which four fit: 0x7f counts as 0x0f, and the
  // result is all ones, or -1.
  EXPECT_EQ(**dropped, -1);
}

TEST(PingProtocol, PacketsOnTheWire) {
  // The length in front counts the packet id 0x00 as well as the payload, so an empty payload has
  // length 1 and "ab" has 3.
  EXPECT_EQ(frame_packet(""), bytes({0x01, 0x00}));
  EXPECT_EQ(frame_packet("ab"), bytes({0x03, 0x00, 'a', 'b'}));
  // 200 + 1 = 201 needs a two-byte length: 73 with the top bit set is 0xc9, then 0x01. The id
  // follows as the third byte.
  EXPECT_EQ(frame_packet(std::string(200, 'x')).substr(0, 3), bytes({0xc9, 0x01, 0x00}));
  // Handshake for "a.b" on 25565, then the status request.
  EXPECT_EQ(status_request_bytes("a.b", 25565),
            bytes({0x0d, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x03, 'a', '.', 'b', 0x63, 0xdd, 0x01, 0x01, 0x00}));
}

TEST(PingProtocol, AddressesSplitAtTheirLastColon) {
  struct Case {
    const char* address;
    const char* host;
    uint16_t port;
    // Decides the route of a ping: with a port the server is contacted directly, without one the
    // SRV record is looked up first.
    bool explicit_port;
  };
  // Blanks around the text are trimmed and the part after the last colon is tried as a port:
  // digits with at most one plus sign, no larger than 65535. If that fails, the colon stays in the
  // host and the port is 25565, not explicit. So 65535 splits off, while 65536 leaves
  // "play.example:65536" whole.
  const std::vector<Case> cases{
      {"play.example", "play.example", 25565, false},
      {"  play.example:25570\t", "play.example", 25570, true},
      {"play.example:+80", "play.example", 80, true},
      {"play.example:0", "play.example", 0, true},
      {"play.example:65535", "play.example", 65535, true},
      {"play.example:65536", "play.example:65536", 25565, false},
      {"play.example:", "play.example:", 25565, false},
      {"play.example:-1", "play.example:-1", 25565, false},
      {"play.example:++1", "play.example:++1", 25565, false},
      {"play.example:1x", "play.example:1x", 25565, false},
      {"a:b:25566", "a:b", 25566, true},
      {"10.0.0.1", "10.0.0.1", 25565, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    HostPort hp = split_address(c.address);
    EXPECT_EQ(hp.host, c.host);
    EXPECT_EQ(hp.port, c.port);
    EXPECT_EQ(hp.explicit_port, c.explicit_port);
  }
  // All trailing dots go, not just one, and a name of dots alone becomes empty.
  EXPECT_EQ(trim_dns_dot("mc.example..."), "mc.example");
  EXPECT_EQ(trim_dns_dot("..."), "");
  EXPECT_EQ(trim_dns_dot("a.b"), "a.b");
}

TEST(PingProtocol, TheFirstSrvAnswerDecides) {
  struct Case {
    const char* what;
    const char* reply;
    std::optional<std::pair<std::string, uint16_t>> target;
  };
  // Only entries whose type is the number 33 count, and the first of them settles it, even when it
  // is unusable and a good one follows. Its data is split at runs of blanks into priority, weight,
  // port and target: "0 5 25566 mc.example.net." gives host mc.example.net and port 25566, without
  // the final dot.
  const std::vector<Case> cases{
      {"usable", R"({"Answer":[{"type":33,"data":"0 5 25566 mc.example.net."}]})", {{"mc.example.net", 25566}}},
      {"after a CNAME", R"({"Answer":[{"type":5,"data":"x."},{"type":33,"data":"1  1\t25570 t.example"}]})", {{"t.example", 25570}}},
      {"three fields, later complete", R"({"Answer":[{"type":33,"data":"0 5 25566"},{"type":33,"data":"0 5 1 b."}]})", std::nullopt},
      {"bad port", R"({"Answer":[{"type":33,"data":"0 5 70000 t.example."}]})", std::nullopt},
      {"no data", R"({"Answer":[{"type":33},{"type":33,"data":"0 5 1 b."}]})", std::nullopt},
      {"type as text", R"({"Answer":[{"type":"33","data":"0 5 1 b."}]})", std::nullopt},
      {"no answer", R"({"Status":3})", std::nullopt},
      {"answer not a list", R"({"Answer":{"type":33}})", std::nullopt},
      {"not an object", R"([1])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = srv_target(Json::parse(c.reply));
    // Stops the test on a mismatch, since the branch below reads c.target without checking it
    // again.
    ASSERT_EQ(got.has_value(), c.target.has_value());
    if (got) {
      EXPECT_EQ(got->host, c.target->first);
      EXPECT_EQ(got->port, c.target->second);
    }
  }
}

TEST(PingProtocol, ChatComponentsFlatten) {
  struct Case {
    const char* what;
    const char* json;
    std::string text;
  };
  const std::vector<Case> cases{
      {"plain with codes", R"("\u00a7aHi \u00a7lthere")", "\u00a7aHi \u00a7lthere"},
      {"gold bold with hex extra", R"({"text":"A","color":"gold","bold":true,"extra":[{"text":"B","color":"#ff0000"}]})",
       "\u00a76\u00a7lAB"},
      {"array", R"(["a",{"text":"b","color":"dark_gray"},3,null])", "a\u00a78b"},
      {"bold not true", R"({"text":"x","bold":"true"})", "x"},
      {"unknown colour", R"({"text":"x","color":"pink"})", "x"},
      {"extra as string", R"({"text":"x","extra":"y"})", "xy"},
      {"every colour", R"([{"color":"black"},{"color":"dark_blue"},{"color":"dark_green"},{"color":"dark_aqua"},{"color":"dark_red"},{"color":"dark_purple"},{"color":"gold"},{"color":"gray"},{"color":"dark_gray"},{"color":"blue"},{"color":"green"},{"color":"aqua"},{"color":"red"},{"color":"light_purple"},{"color":"yellow"},{"color":"white"}])",
       "\u00a70\u00a71\u00a72\u00a73\u00a74\u00a75\u00a76\u00a77\u00a78\u00a79\u00a7a\u00a7b\u00a7c\u00a7d\u00a7e\u00a7f"},
      {"number", "5", ""},
      {"null", "null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(flatten_chat_component(Json::parse(c.json)), c.text);
  }
}

TEST(PingProtocol, StatusBecomesTheResultInItsKeyOrder) {
  struct Case {
    const char* what;
    const char* status;
    const char* result;
  };
  // Comparing text pins the order of the keys. A value of the wrong kind reads like a missing one:
  // -4 players and a maximum of 2.5 both become 0, a version that is plain text becomes "", and an
  // icon that is a number becomes null.
  const std::vector<Case> cases{
      {"full", R"({"players":{"online":3,"max":20},"description":"hi","version":{"name":"1.21.11"},"favicon":"data:image/png;base64,AA"})",
       R"({"online":3,"max":20,"motd":"hi","version":"1.21.11","icon":"data:image/png;base64,AA","pingMs":7})"},
      {"bare", R"({})", R"({"online":0,"max":0,"motd":"","version":"","icon":null,"pingMs":7})"},
      {"odd types", R"({"players":{"online":-4,"max":2.5},"version":"1.8","favicon":7})",
       R"({"online":0,"max":0,"motd":"","version":"","icon":null,"pingMs":7})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ping_result_text(Json::parse(c.status), 7), c.result);
  }
}

// A game server and a resolver on loopback, and the module between them.
class Ping : public ::testing::Test {
 protected:
  // The game server is started first to learn its port, and the web server before the resolver
  // that is built on it. The discovery URL is a dead end, as no test here asks for the list.
  void SetUp() override {
    slp_port_ = slp_.start();
    web_.start();
    doh_ = std::make_unique<FakeDoh>(web_);
    module_ = std::make_unique<ServersModule>(ServersDeps{
        .settings = &home_.settings(),
        .http = &test::http(),
        .discovery_url = "http://127.0.0.1:1/discover.json",
        .doh_url = doh_->url(),
        .ping_deadline = deadline_,
    });
    module_->register_commands(dispatcher_);
  }
  void TearDown() override {
    dispatcher_.close();
    module_->stop(5s);
  }
  // Blocks until the command has answered, so a test that must act while the ping is running
  // cannot use it.
  test::Answer ping(const std::string& address) { return test::call(dispatcher_, "ping_server", {{"address", address}}); }
  // An address with its port, which keeps DNS out of the ping.
  std::string loopback() const { return "127.0.0.1:" + std::to_string(slp_port_); }

  test::TempHome home_;
  FakeSlpServer slp_;
  uint16_t slp_port_ = 0;
  FakeServer web_;
  // Built on web_ and therefore declared after it, so that it is destroyed first.
  std::unique_ptr<FakeDoh> doh_;
  // Read when SetUp builds the module.
  std::chrono::milliseconds deadline_ = kPingDeadline;
  Dispatcher dispatcher_{JobRegistry::create()};
  // Declared last and so destroyed first, while the settings it points to still exist.
  std::unique_ptr<ServersModule> module_;
};

TEST_F(Ping, AnAddressWithAPortIsPingedDirectly) {
  // The arguments are the players online, the maximum, the description, the icon and the version
  // name.
  slp_.answer({.status = FakeSlpServer::status(3, 20, R"({"text":"A","color":"gold","bold":true,"extra":[{"text":"B"}]})",
                                               "data:image/png;base64,iVBOR", "Paper 1.21.11")});
  // The blanks around the address must be trimmed, or the port would not be followed by the end of
  // the text.
  auto r = ping(" " + loopback() + " ");
  ASSERT_TRUE(r.ok) << r.text();
  EXPECT_EQ(r.value["online"], 3);
  EXPECT_EQ(r.value["max"], 20);
  EXPECT_EQ(r.value["motd"], "\u00a76\u00a7lAB");
  EXPECT_EQ(r.value["version"], "Paper 1.21.11");
  EXPECT_EQ(r.value["icon"], "data:image/png;base64,iVBOR");
  // Only the kind is checked, because a ping over loopback may well take 0 ms.
  EXPECT_TRUE(r.value["pingMs"].is_number_unsigned());
  // The parsed value would not show the order of the keys, so the raw reply is checked.
  EXPECT_TRUE(r.raw.starts_with(R"({"online":3,"max":20,"motd":)")) << r.raw;
  EXPECT_EQ(web_.count("GET", "/dns-query"), 0u);
  auto reqs = slp_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // -1 stands for no particular protocol version, as a status request needs none; next state 1
  // asks for the status rather than a login.
  EXPECT_EQ(reqs[0].protocol, -1);
  EXPECT_EQ(reqs[0].host, "127.0.0.1");
  EXPECT_EQ(reqs[0].port, slp_port_);
  EXPECT_EQ(reqs[0].next_state, 1);
  EXPECT_TRUE(reqs[0].status_request);
  // Exactly the handshake and the status request, nothing more.
  EXPECT_EQ(reqs[0].bytes, status_request_bytes("127.0.0.1", slp_port_));
}

TEST_F(Ping, AHostNameIsResolvedAndEachAddressTried) {
  // localhost comes from the hosts file, often ::1 before 127.0.0.1, where
  // alone the fake listens.
  auto r = ping("localhost:" + std::to_string(slp_port_));
  ASSERT_TRUE(r.ok) << r.text();
  auto reqs = slp_.requests();
  // One request only: an address that refuses the connection must not leave a second exchange
  // behind.
  ASSERT_EQ(reqs.size(), 1u);
  // The handshake carries the name as it was typed, not the address it resolved to.
  EXPECT_EQ(reqs[0].host, "localhost");
  EXPECT_EQ(reqs[0].port, slp_port_);
}

TEST_F(Ping, WithoutAPortTheSrvRecordIsAskedFirst) {
  // The record leads to the fake on its port; the handshake names the target.
  doh_->srv("_minecraft._tcp.play.example", 0, 5, slp_port_, "127.0.0.1...");
  auto r = ping("play.example");
  ASSERT_TRUE(r.ok) << r.text();
  auto asked = web_.requests();
  // Exactly one DNS question goes out, and its answer is used without another lookup.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "name=_minecraft._tcp.play.example&type=SRV");
  EXPECT_EQ(asked[0].header("accept"), "application/dns-json");
  auto reqs = slp_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The target was given as "127.0.0.1...", so its trailing dots are gone before it is used.
  EXPECT_EQ(reqs[0].host, "127.0.0.1");
  EXPECT_EQ(reqs[0].port, slp_port_);
}

TEST_F(Ping, AnUnusableSrvAnswerFallsBackToTheHostOnTheDefaultPort) {
  // Nothing listens on 25565 of 127.0.0.2 in a test (loopback only): the
  // connection is refused, which shows which host and port were tried.
  struct Case {
    const char* what;
    std::string reply;
  };
  // In the second case the later record is complete and leads to the fake. A ping that skipped the
  // broken first one would succeed and fail the test.
  const std::vector<Case> cases{
      {"NXDOMAIN", R"({"Status":3,"Question":[{"name":"_minecraft._tcp.127.0.0.2.","type":33}]})"},
      {"three fields first", R"({"Answer":[{"type":33,"data":"0 5 )" + std::to_string(slp_port_) +
                                 R"("},{"type":33,"data":"0 5 )" + std::to_string(slp_port_) + R"( 127.0.0.1."}]})"},
      {"not JSON", "<html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the log so that the count and the first request below belong to this case alone.
    web_.clear_log();
    doh_->reply("_minecraft._tcp.127.0.0.2", c.reply);
    auto r = ping("127.0.0.2");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(web_.count("GET", "/dns-query"), 1u);
    EXPECT_EQ(web_.requests().at(0).query, "name=_minecraft._tcp.127.0.0.2&type=SRV");
  }
  // The unusable records named the fake's port; no request there means that nothing was taken from
  // them.
  EXPECT_TRUE(slp_.requests().empty());
  // A resolver that cannot be reached is no failure either: the address's host is used.
  ServersModule unreachable(ServersDeps{.settings = &home_.settings(), .http = &test::http(),
                                        .discovery_url = "", .doh_url = "http://127.0.0.1:1/dns-query"});
  // Run without the dispatcher, which gives the error itself with its system code and not just the
  // text of a reply.
  auto r = test::run_task(unreachable.ping("127.0.0.1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sys, std::error_code(ECONNREFUSED, std::system_category())) << r.error().render();
}

TEST_F(Ping, AnAddressEndingInAColonIsLookedUpWhole) {
  // Neither ending is a valid port, so the colon belongs to the host and to the name asked for.
  // Records under just those names lead to the fake, so the pings succeed only if the whole text
  // was looked up.
  doh_->srv("_minecraft._tcp.odd.example:", 0, 5, slp_port_, "127.0.0.1.");
  doh_->srv("_minecraft._tcp.odd.example:65536", 0, 5, slp_port_, "127.0.0.1.");
  ASSERT_TRUE(ping("odd.example:").ok);
  ASSERT_TRUE(ping("odd.example:65536").ok);
  EXPECT_EQ(doh_->asked(), (std::vector<std::string>{"_minecraft._tcp.odd.example:", "_minecraft._tcp.odd.example:65536"}));
  auto asked = web_.requests();
  ASSERT_EQ(asked.size(), 2u);
  // The colon is escaped as %3A in the query, while the resolver's own list above shows it
  // decoded.
  EXPECT_EQ(asked[0].query, "name=_minecraft._tcp.odd.example%3A&type=SRV");
  EXPECT_EQ(asked[1].query, "name=_minecraft._tcp.odd.example%3A65536&type=SRV");
}

TEST_F(Ping, TheStatusSizeCap) {
  // Exactly the cap is read whole.
  std::string big = R"({"description":")" + std::string(kMaxStatusBytes - 18, 'x') + R"("})";
  // The wrapping takes 18 characters: 16 up to and including the quote that opens the text, and 2
  // to close it.
  ASSERT_EQ(big.size(), kMaxStatusBytes);
  slp_.answer({.status = big});
  auto r = ping(loopback());
  // Cut to 200 characters, as a failure could otherwise print the whole status.
  ASSERT_TRUE(r.ok) << r.text().substr(0, 200);
  EXPECT_EQ(r.value["motd"].get<std::string>().size(), kMaxStatusBytes - 18);
  // One byte more is refused on its announcement, before any of it is read.
  struct Case {
    const char* language;
    const char* text;
  };
  for (const Case& c : {Case{"en", "the response is too large"}, Case{"cs", "odpověď je moc velká"}}) {
    ASSERT_TRUE(home_.settings().update([&](Settings& s) { s.language = c.language; }));
    // Announces one byte over the cap but has only "{}" to send, so the refusal has to come from
    // the number alone.
    slp_.answer({.status = "{}", .announce = kMaxStatusBytes + 1});
    auto over = ping(loopback());
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.text(), c.text);
  }
}

TEST_F(Ping, BrokenAnswers) {
  struct Case {
    const char* what;
    FakeSlpServer::Answer answer;
    std::string text;  // the answer's text starts with it
  };
  // The three varints of a reply are the packet length, the packet id and the length of the text.
  // In the second case 0x10 and 0x00 are fine and the third runs past five bytes. "cut short"
  // promises 500 bytes and closes after far fewer. The expected texts are Czech because no
  // language is set here.
  const std::vector<Case> cases{
      {"runaway length", {.raw = bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01})}, "varint too long"},
      {"runaway third varint", {.raw = bytes({0x10, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})}, "varint too long"},
      {"cut short", {.status = R"({"description":"hello"})", .announce = 500, .close = true}, "spojení skončilo předčasně"},
      {"nothing at all", {.raw = std::string(), .close = true}, "spojení skončilo předčasně"},
      {"cut inside the length", {.raw = bytes({0x80}), .close = true}, "spojení skončilo předčasně"},
      {"not JSON", {.status = "{nope"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    slp_.answer(c.answer);
    auto r = ping(loopback());
    EXPECT_FALSE(r.ok) << r.raw;
    EXPECT_TRUE(r.text().starts_with(c.text)) << r.text();
  }
}

TEST_F(Ping, ARefusedConnectionAndABlankHostFail) {
  // Started and stopped just to get a port on which nothing listens any more.
  FakeSlpServer closed;
  const uint16_t port = closed.start();
  closed.stop();
  auto r = ping("127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(r.ok);
  // A blank address is refused rather than resolved as the local machine.
  for (const char* blank : {"   ", ":25565"}) {
    // The second address has a port but nothing before it, so the check must look at the host
    // after splitting, not at the whole text.
    auto r2 = ping(blank);
    EXPECT_FALSE(r2.ok);
    EXPECT_EQ(r2.text(), "Zadej adresu serveru");
  }
  // The fixture's own server was not contacted by any of these pings.
  EXPECT_EQ(slp_.connections(), 0u);
}

TEST(PingDeadline, ASilentServerFailsAfterTheDeadline) {
  test::TempHome home;
  FakeSlpServer slp;
  const uint16_t port = slp.start();
  slp.answer({.silent = true});
  struct Case {
    const char* language;
    const char* text;
  };
  for (const Case& c : {Case{"en", "The server isn't responding"}, Case{"cs", "Server neodpovídá"}}) {
    // status_exchange is given no settings, yet its error is rendered in the language set here.
    ASSERT_TRUE(home.settings().update([&](Settings& s) { s.language = c.language; }));
    // The deadline is injected short; the production one is five seconds.
    const auto start = std::chrono::steady_clock::now();
    auto r = test::run_task(status_exchange("127.0.0.1", port, 300ms));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), c.text);
    // Only the lower bound is checked, so a busy machine cannot fail the test by being slow.
    EXPECT_GE(took, 300ms);
  }
  EXPECT_EQ(kPingDeadline, 5s);
  // A slow server within the deadline is answered.
  slp.answer({.delay = 100ms});
  auto slow = test::run_task(status_exchange("127.0.0.1", port, 5s));
  ASSERT_TRUE(slow) << slow.error().render();
  // The fake's delay of 100 ms falls within the measured time.
  EXPECT_GE(slow->ping_ms, 100u);
}

TEST_F(Ping, ACancelledPingClosesItsConnection) {
  slp_.answer({.silent = true});
  std::promise<test::Answer> got;
  // Put together by hand because ping() returns only with the answer, and this test has to cancel
  // before there is one.
  Invocation inv;
  inv.name = "ping_server";
  inv.args = {{"address", loopback()}};
  // Shared, so the callback keeps the promise alive for as long as it exists itself.
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  inv.responder = Responder([promise](bool, std::string json) { promise->set_value(json); });
  dispatcher_.dispatch(std::move(inv));
  // Waits until the request has arrived and the connection is open, so that the cancel hits a ping
  // waiting for its answer and not one still on its way.
  ASSERT_TRUE(test::wait_until([&] { return slp_.in_flight() == 1 && !slp_.requests().empty(); }));
  dispatcher_.jobs().cancel_all();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(Json::parse(future.get()), "Operace byla zrušena");
  // The fake notices the closed connection in its own time, hence the wait instead of a single
  // check.
  EXPECT_TRUE(test::wait_until([&] { return slp_.in_flight() == 0; }));
}

TEST_F(Ping, ManyPingsAtOnce) {
  // The delay keeps each connection open long enough for others to overlap with it.
  slp_.answer({.status = FakeSlpServer::status(1, 2, R"("x")"), .delay = 50ms});
  std::vector<std::future<test::Answer>> all;
  // ping() blocks, so each call needs its own thread; the launch policy rules out running them one
  // by one at get().
  for (int i = 0; i < 12; ++i) all.push_back(std::async(std::launch::async, [this] { return ping(loopback()); }));
  for (auto& f : all) EXPECT_TRUE(f.get().ok);
  // How many of the twelve overlap depends on scheduling, so more than one is all that is asked.
  EXPECT_GT(slp_.most_in_flight(), 1u);
}

}  // namespace
}  // namespace zarvo::servers
