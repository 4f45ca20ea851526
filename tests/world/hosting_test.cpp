// Hosting a world: the hosting state, starting and stopping hosting against
// the social fake, the relay's control channel and its punch answers, and
// relayed guest sessions through the fake relay to a game stand-in.
#include <ifaddrs.h>

#include "world/hosting_rig.hpp"
#include "world/p2p.hpp"
#include "world/relay.hpp"
#include "world/world.hpp"

namespace zarvo::world {
namespace {

using test::on_scope;
using Json = nlohmann::json;

// ---- the hosting state ----

TEST(HostingState, StartsEmptyWithGenerationZero) {
  FakeClock clock;
  HostingState s(clock);
  EXPECT_FALSE(s.hosted_world());
  // Generation 0 means that no period has begun; advance_generation() returns the number after the
  // step, so the first is 1.
  EXPECT_EQ(s.generation(), 0u);
  EXPECT_FALSE(s.is_offline_guest("alex"));
  EXPECT_EQ(s.advance_generation(), 1u);
}

// Each row gets its own clock and state, so no row sees another's guests. The limit is exclusive:
// 119,999 ms after the note the guest still counts, at 120,000 ms no longer. The match is on the
// whole name, so "alexa" doesn't match "alex".
TEST(HostingState, AnOfflineGuestCountsFor120SecondsInAnyCaseWhileAWorldIsHosted) {
  struct Case {
    const char* noted;
    const char* asked;
    std::chrono::milliseconds after;
    bool hosted;
    bool offline;
  } cases[] = {
      {"alex", "Alex", 0ms, true, true},
      {"alex", "ALEX", 119'999ms, true, true},
      {"alex", "Alex", 120'000ms, true, false},
      {"Alex", "alex", 119'000ms, false, false},  // nothing hosted
      {"ŠTĚPÁN", "štěpán", 1'000ms, true, true},  // Unicode's lower case
      {"alex", "alexa", 0ms, true, false},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    HostingState s(clock);
    // Without a hosted world the answer is false even for a name noted within the limit, which the
    // fourth row checks at 119 seconds.
    if (c.hosted) (void)s.swap_world(HostedWorld{"w1", "World", std::nullopt, 25565});
    s.note_offline_guest(c.noted);
    // Moves the fake time on without waiting, so the row for 120 seconds costs nothing.
    clock.sleep(c.after);
    EXPECT_EQ(s.is_offline_guest(c.asked), c.offline) << c.noted << " / " << c.asked << " after " << c.after.count();
  }
}

TEST(HostingState, TheOfflineListDropsExpiredThenOldestWhenFull) {
  FakeClock clock;
  // Room for three names, so that the fourth note forces a choice. The notes fall at 0 (a), 121
  // (b), 122 (c) and 123 seconds (d and e).
  HostingState s(clock, 3);
  (void)s.swap_world(HostedWorld{"w1", "World", std::nullopt, 25565});
  s.note_offline_guest("a");
  clock.sleep(121s);
  s.note_offline_guest("b");
  clock.sleep(1s);
  s.note_offline_guest("c");
  clock.sleep(1s);
  s.note_offline_guest("d");  // full: "a" has expired and goes
  // At 123 seconds "a" is past the 120-second limit, while "b" is 2 seconds old. Dropping "a"
  // makes room enough, so the other three stay.
  EXPECT_TRUE(s.is_offline_guest("b") && s.is_offline_guest("c") && s.is_offline_guest("d"));
  s.note_offline_guest("e");  // full again: the oldest, "b", goes
  EXPECT_FALSE(s.is_offline_guest("b"));
  EXPECT_TRUE(s.is_offline_guest("c") && s.is_offline_guest("d") && s.is_offline_guest("e"));
  // Noting a known name again takes no new place. If it did, the oldest entry would have to go
  // from a list that is already full.
  s.note_offline_guest("c");  // known already: nothing goes
  EXPECT_TRUE(s.is_offline_guest("d") && s.is_offline_guest("e"));
}

// ---- relay messages and answers ----

TEST(RelayMessages, AreReadAsTheControlChannelReadsThem) {
  using K = RelayMessage::Kind;
  // A field of the wrong type reads as a missing one: conn 7 becomes empty, name 5 becomes none
  // and offline "true" as text is false. The addresses of a punch are handed on unchecked, even as
  // an object, while an open message leaves them null although it carries some.
  struct Case {
    std::string text;
    K kind;
    std::string conn;
    std::optional<std::string> name;
    bool offline;
    Json addrs;
  } cases[] = {
      {R"({"type":"punch","conn":"c1","addrs":[]})", K::punch, "c1", std::nullopt, false, Json::array()},
      {R"({"type":"punch","conn":"c1","guest":{"name":"Alex","offline":true},"addrs":["1.2.3.4:5"]})", K::punch,
       "c1", "Alex", true, Json::array({"1.2.3.4:5"})},
      {R"({"type":"punch"})", K::punch, "", std::nullopt, false, Json()},
      {R"({"type":"punch","conn":7,"guest":{"name":5,"offline":"true"},"addrs":{"a":1}})", K::punch, "",
       std::nullopt, false, Json{{"a", 1}}},
      {R"({"type":"open","conn":"c2","guest":{"name":"Alex","offline":true}})", K::open, "c2", "Alex", true, Json()},
      {R"({"type":"open","conn":"c3","guest":{"offline":true}})", K::open, "c3", std::nullopt, true, Json()},
      {R"({"type":"open","conn":"c4","addrs":["1.2.3.4:5"]})", K::open, "c4", std::nullopt, false, Json()},
      {R"({"type":"hello"})", K::ignored, "", std::nullopt, false, Json()},
      {R"({"type":"PUNCH","conn":"c5"})", K::ignored, "", std::nullopt, false, Json()},
      {R"({"conn":"c6"})", K::ignored, "", std::nullopt, false, Json()},
      {R"(["punch"])", K::ignored, "", std::nullopt, false, Json()},
      {"punch", K::ignored, "", std::nullopt, false, Json()},
      {R"({"type":"open"} trailing)", K::ignored, "", std::nullopt, false, Json()},
      {std::string(200, '[') + std::string(200, ']'), K::ignored, "", std::nullopt, false, Json()},
  };
  for (const auto& c : cases) {
    RelayMessage m = parse_relay_message(c.text);
    EXPECT_EQ(m.kind, c.kind) << c.text;
    // The other fields mean nothing for an ignored message, so they aren't compared.
    if (m.kind == K::ignored) continue;
    EXPECT_EQ(m.conn, c.conn) << c.text;
    EXPECT_EQ(m.name, c.name) << c.text;
    EXPECT_EQ(m.offline, c.offline) << c.text;
    EXPECT_EQ(m.addrs, c.addrs) << c.text;
  }
  // Past the size bound a message is not read at all.
  const std::string big = R"({"type":"open","conn":")" + std::string(100, 'x') + R"("})";
  // The bound is inclusive. The message is 23 + 100 + 2 = 125 bytes long: a limit of 125 reads it,
  // a limit of 124 ignores it.
  EXPECT_EQ(parse_relay_message(big, big.size()).kind, K::open);
  EXPECT_EQ(parse_relay_message(big, big.size() - 1).kind, K::ignored);
}

// The answers are compared as text, so the key order counts: addrs, cert, conn, type, or conn,
// error, type when gathering failed. An empty address list is still written, as [].
TEST(PunchAnswers, AreWrittenWithSortedKeysAndEitherAddressesOrTheError) {
  EXPECT_EQ(punch_answer_text("c1", HostAnswer{{"1.2.3.4:5", "10.0.0.2:6"}, std::string(64, 'a')}),
            R"({"addrs":["1.2.3.4:5","10.0.0.2:6"],"cert":")" + std::string(64, 'a') +
                R"(","conn":"c1","type":"punch-answer"})");
  EXPECT_EQ(punch_answer_text("", HostAnswer{{}, "ff"}), R"({"addrs":[],"cert":"ff","conn":"","type":"punch-answer"})");
  // The context is put in front of the error's text, so the relay gets "gathering: no socket".
  EXPECT_EQ(punch_answer_text("c2", Result<HostAnswer>(Error("no socket").context("gathering"))),
            R"({"conn":"c2","error":"gathering: no socket","type":"punch-answer"})");
}

// ---- starting and stopping hosting ----

using HostWorld = HostingRig;

TEST_F(HostWorld, AnnouncesTheWorldAndOpensTheControlChannel) {
  make();
  auto r = host(25565);
  ASSERT_TRUE(r) << r.error().render();
  // direct is null because the rig's probe address is loopback, so no router is asked for a port.
  EXPECT_EQ(dump_json(*r), R"({"direct":null,"id":"w1"})");
  auto posts = fake_.requests("/worlds");
  ASSERT_EQ(posts.size(), 1u);
  // The announcement carries the loader, the game's version and the name, but not the LAN port,
  // which stays in the local state checked below.
  EXPECT_EQ(posts[0].body, R"({"loader":"fabric","mc":"1.21.1","name":"World"})");
  auto w = hosting_->state().hosted_world();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->id, "w1");
  EXPECT_EQ(w->port, 25565);
  EXPECT_FALSE(w->direct);
  EXPECT_EQ(hosting_->state().generation(), 2u);  // the stop first, then this period
  ASSERT_TRUE(online("w1"));
  EXPECT_NE(read_log().find("world: hosting 'World' (LAN port 25565) as w1"), std::string::npos);
  // The temporary deps live until the end of this statement, and run_task blocks until the reply
  // is in. The coroutine needs that, since it reaches the rig through the callback object.
  auto status = test::run_task(deps().social_request("GET", "/worlds/w1", std::nullopt));
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["online"], true);
}

// The id must be a string under the exact key "id" in an object: a number, "ID", an array and a
// bare string each give "bad reply". Extra fields are passed over and don't show in the result,
// and an error status gives the service's own text.
TEST_F(HostWorld, TakesTheIdOnlyAsTextFromTheAnnouncementsReply) {
  make();
  struct Case {
    int status;
    std::string body;
    std::string answer;  // the reply, or the error's text
    bool ok;
  } cases[] = {
      {200, R"({"id":"w7","extra":true})", R"({"direct":null,"id":"w7"})", true},
      {200, R"({"id":42})", "bad reply", false},
      {200, R"({"ID":"w8"})", "bad reply", false},
      {200, R"(["w9"])", "bad reply", false},
      {200, R"("w9")", "bad reply", false},
      {500, R"({"error":"the service is down"})", "the service is down", false},
  };
  for (const auto& c : cases) {
    fake_.script_world_reply(c.status, c.body);
    auto r = host(25565);
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    EXPECT_EQ(c.ok ? dump_json(*r) : r.error().render(), c.answer) << c.body;
    // The first row leaves w7 hosted, yet the second row must end with no world: hosting again
    // stops the old world first, and a failed announcement puts none in its place.
    EXPECT_EQ(hosting_->state().hosted_world().has_value(), c.ok) << c.body;
  }
}

TEST_F(HostWorld, AgainWithdrawsTheOldWorldAndEndsItsControlChannel) {
  make();
  ASSERT_TRUE(host(25565, "First"));
  ASSERT_TRUE(online("w1"));
  // Taken as a base so that only the second host() is measured. It adds two steps, one for the
  // stop of the old world and one for the new period, so 2 becomes 4.
  const uint64_t first = hosting_->state().generation();
  auto r = host(25566, "Second");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["id"], "w2");
  EXPECT_EQ(hosting_->state().generation(), first + 2);
  EXPECT_EQ(hosting_->state().hosted_world()->name, "Second");
  // host() may return before the withdrawal has reached the fake, so the request is waited for.
  ASSERT_TRUE(test::wait_until([&] { return !fake_.requests("/worlds/w1").empty(); }));
  EXPECT_EQ(fake_.requests("/worlds/w1")[0].method, "DELETE");
  EXPECT_TRUE(test::wait_until([&] { return fake_.controls_open("w1") == 0; }));
  // Still a single opening: the old channel ended for good instead of connecting again to a world
  // that was withdrawn.
  EXPECT_EQ(fake_.control_opens("w1").size(), 1u);
  EXPECT_TRUE(online("w2"));
  EXPECT_NE(read_log().find("world: stopped hosting w1"), std::string::npos);
}

TEST_F(HostWorld, WithoutATokenKeepsTheWorldButOpensNoControlChannel) {
  make();
  // Only social_token comes back empty now. Requests still carry the token, so the announcement
  // succeeds and the missing token shows up when the control channel is due.
  signed_out_ = true;
  auto r = host(25565);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "Nejsi přihlášený do přátel");
  // The error's text follows the language setting at the time of the call, so the same Hosting
  // gives the English text after the change.
  ASSERT_TRUE(home_.settings().update([](Settings& s) { s.language = "en"; }));
  auto again = host(25565);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().render(), "You're not signed in to friends");
  // The id is w2 because both attempts were announced. host() returned an error, yet the world
  // stays the hosted one.
  EXPECT_EQ(hosting_->state().hosted_world()->id, "w2");
  EXPECT_TRUE(fake_.control_opens("w2").empty());
}

// A stop always begins a new generation, even with no world to withdraw. It must neither call the
// service nor write a log line in that case.
TEST_F(HostWorld, StopWithNothingHostedOnlyMovesTheGeneration) {
  make();
  hosting_->stop_hosting();
  EXPECT_EQ(hosting_->state().generation(), 1u);
  EXPECT_EQ(social_calls_, 0);
  EXPECT_EQ(read_log().find("stopped hosting"), std::string::npos);
}

TEST_F(HostWorld, StopForgetsAtOnceAndTheIdleChannelClosesWithoutReconnecting) {
  make();
  ASSERT_TRUE(host(25565));
  ASSERT_TRUE(online("w1"));
  // Taken before the stop, so the bound below covers the whole path from the call to the closed
  // channel. 5 seconds leaves a slow machine ample room over the 300 ms check.
  const auto stopped = std::chrono::steady_clock::now();
  hosting_->stop_hosting();
  EXPECT_FALSE(hosting_->state().hosted_world());
  ASSERT_TRUE(test::wait_until([&] { return fake_.controls_open("w1") == 0; }));
  // The channel noticed at its next quiet check (300 ms here), not later.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
  // With no task left in the scope nothing can reconnect or log any more, so the counts that
  // follow are final.
  ASSERT_TRUE(test::wait_until([&] { return lp_.scope.running() == 0; }));
  EXPECT_EQ(fake_.control_opens("w1").size(), 1u);
  // Each reconnect is preceded by a wait on this clock, so an empty list shows that none was
  // begun.
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_EQ(count_of(read_log(), "control connection lost"), 0u);
  ASSERT_TRUE(test::wait_until([&] { return !fake_.requests("/worlds/w1").empty(); }));
}

// The machine's first IPv4 address other than loopback, as the LAN address
// probe: a UDP connect toward it picks it and sends nothing.
std::optional<std::string> own_lan_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> out;
  // Stops at the first match, since out then holds a value.
  for (ifaddrs* i = list; i && !out; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is checked before the family is
    // read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    out = text;
  }
  ::freeifaddrs(list);
  return out;
}

TEST_F(HostWorld, MapsTheLanPortWhenTheRouterAllowsAndRemovesItAtTheStop) {
  auto lan = own_lan_address();
  if (!lan) GTEST_SKIP() << "no IPv4 address but loopback on this machine";
  // Set before hosting starts: with the rig's loopback probe there would be no LAN address to map,
  // and map_port would not be asked.
  lp_.p2p.discovery.local_ip_probe = *lan + ":9";
  std::mutex m;
  // The callbacks hold these locals by reference, so the test stops hosting itself while they
  // still exist instead of leaving the stop to TearDown.
  std::vector<std::string> asked, removed;
  std::chrono::milliseconds limit{0};
  make([&](HostingDeps& d) {
    d.map_port = [&](boost::asio::ip::address_v4 at, uint16_t port,
                     std::chrono::milliseconds within) -> rt::Task<std::optional<PortMapping>> {
      std::lock_guard lock(m);
      asked.push_back(at.to_string() + ":" + std::to_string(port));
      limit = within;
      co_return PortMapping{"http://gw/ctl", "urn:WANIPConnection:1",
                            UdpAddr(boost::asio::ip::make_address("203.0.113.7"), 40000)};
    };
    d.unmap_port = [&](PortMapping pm) {
      std::lock_guard lock(m);
      removed.push_back(addr_text(pm.external));
    };
  });
  auto r = host(25565);
  ASSERT_TRUE(r) << r.error().render();
  // The address given out is the mapping's external one, with port 40000, not the LAN port 25565
  // that was asked for.
  EXPECT_EQ(dump_json(*r), R"({"direct":"203.0.113.7:40000","id":"w1"})");
  EXPECT_EQ(hosting_->state().hosted_world()->direct, "203.0.113.7:40000");
  hosting_->stop_hosting();
  // There is no wait between the stop and this check, so unmap_port must have run by the time
  // stop_hosting() returns.
  std::lock_guard lock(m);
  EXPECT_EQ(asked, std::vector<std::string>{*lan + ":25565"});
  EXPECT_EQ(limit, 4000ms);
  EXPECT_EQ(removed, std::vector<std::string>{"203.0.113.7:40000"});
}

// ---- the control channel ----

using ControlChannel = HostingRig;

// Keeps the order in which the relay received the answers. Text that isn't JSON makes parse throw.
std::vector<Json> answers(testing::FakeSocial& fake, const std::string& world) {
  std::vector<Json> out;
  for (const auto& t : fake.control_received(world)) out.push_back(Json::parse(t));
  return out;
}
// Gives the first answer for conn, or none so far, so a test can poll it until the answer arrives.
std::optional<Json> answer_for(testing::FakeSocial& fake, const std::string& world, const std::string& conn) {
  for (auto& a : answers(fake, world))
    if (a["conn"] == conn) return a;
  return std::nullopt;
}
// Takes all that follows "conn=" in the query, so conn must be present and be the last parameter:
// a query ending in "&conn=c2" gives "c2".
std::vector<std::string> data_conns(testing::FakeSocial& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.server().requests())
    if (r.path == std::string(testing::FakeSocial::kRelay) + "/data") out.push_back(r.query.substr(r.query.find("conn=") + 5));
  return out;
}

TEST_F(ControlChannel, AnswersPunchesNotesOfflinePlayersAndIgnoresTheRest) {
  make();
  ASSERT_TRUE(host(25565));
  ASSERT_TRUE(online("w1"));
  // The three messages to be ignored go first, so the later answers also show that such messages
  // don't end the connection.
  for (const char* m : {R"({"type":"hello"})", "not json", R"([1,2])",
                        R"({"type":"punch","conn":"c1","addrs":[]})",
                        R"({"type":"open","conn":"c2","guest":{"name":"Alex","offline":true}})",
                        R"({"type":"open","conn":"c3","guest":{"offline":true}})",
                        R"({"type":"punch","conn":"c4","guest":{"offline":true}})"})
    ASSERT_TRUE(fake_.relay_send("w1", m));
  const std::string long_name(65, 'n');  // longer than any player's name
  ASSERT_TRUE(fake_.relay_send(
      "w1", R"({"type":"open","conn":"c5","guest":{"offline":true,"name":")" + long_name + "\"}}"));
  // Waits for both punches, which are answered by tasks of their own and in no fixed order.
  // Gathering addresses takes time, hence the longer limit.
  ASSERT_TRUE(test::wait_until(
      [&] { return answer_for(fake_, "w1", "c1").has_value() && answer_for(fake_, "w1", "c4").has_value(); }, 20s));
  Json a = *answer_for(fake_, "w1", "c1");
  EXPECT_EQ(a["type"], "punch-answer");
  EXPECT_TRUE(a["addrs"].is_array());
  ASSERT_TRUE(a["cert"].is_string());
  EXPECT_EQ(a["cert"].get<std::string>().size(), 64u);
  // Two punches, two answers: the open messages and the ignored ones get none.
  EXPECT_EQ(answers(fake_, "w1").size(), 2u);
  const std::string log = read_log();
  EXPECT_EQ(count_of(log, "world: guest wants to join, punching"), 2u);
  EXPECT_EQ(count_of(log, "world: offline player Alex is joining"), 1u);
  EXPECT_EQ(count_of(log, "world: offline player " + long_name + " is joining"), 1u);
  // Only the two offline guests with a name, Alex and the long one, get a line. The nameless c3
  // and c4 get none.
  EXPECT_EQ(count_of(log, "is joining"), 2u);
  EXPECT_TRUE(hosting_->state().is_offline_guest("alex"));
  EXPECT_TRUE(hosting_->state().is_offline_guest("GUEST"));  // the offline punch without a name
  // The long name is logged but not kept in the list of offline guests.
  EXPECT_FALSE(hosting_->state().is_offline_guest(long_name));
  // A relayed session started for each open message, and for nothing else.
  ASSERT_TRUE(test::wait_until([&] { return data_conns(fake_).size() == 3; }));
  auto conns = data_conns(fake_);
  // The sessions start side by side, so the order of their requests isn't fixed.
  std::sort(conns.begin(), conns.end());
  EXPECT_EQ(conns, (std::vector<std::string>{"c2", "c3", "c5"}));
}

TEST_F(ControlChannel, ReconnectsAfter2_4_8_16AndThenEvery30SecondsWithoutLogLines) {
  // The relay accepts each connection and closes it straight away, so no attempt lasts long enough
  // to reset the wait.
  fake_.set_control_mode(testing::FakeSocial::ControlMode::CloseAtOnce);
  make();
  ASSERT_TRUE(host(25565));
  ASSERT_TRUE(test::wait_until([&] { return clock_.sleeps().size() >= 7; }));
  hosting_->stop_hosting();
  auto s = clock_.sleeps();
  // The channel can add further waits before it notices the stop, so only the first seven are
  // compared. The waits double from 2 to 16 seconds; the next would be 32 and is held to 30.
  s.resize(7);
  EXPECT_EQ(s, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  EXPECT_GE(fake_.control_opens("w1").size(), 7u);
  // A connection that the relay closes in order is not reported as lost, unlike a refused one in
  // the next test.
  EXPECT_EQ(count_of(read_log(), "control connection lost"), 0u);
}

TEST_F(ControlChannel, ARelayDownFromTheStartCostsOneWarningPerAttempt) {
  // Refused connections are failures, so here each attempt has to leave a warning.
  fake_.set_control_mode(testing::FakeSocial::ControlMode::Refuse);
  make();
  ASSERT_TRUE(host(25565));
  ASSERT_TRUE(test::wait_until([&] { return clock_.sleeps().size() >= 3; }));
  hosting_->stop_hosting();
  // The counts below are compared with each other, so the channel's task must have ended and no
  // further attempt may slip in between them.
  ASSERT_TRUE(test::wait_until([&] { return lp_.scope.running() == 0; }));
  // Counted from the requests the fake's server received, which include the refused ones.
  const size_t attempts = fake_.server().count("GET", std::string(testing::FakeSocial::kRelay) + "/host");
  EXPECT_EQ(count_of(read_log(), "world: control connection lost: "), attempts);
  // The first attempt was made at once: a wait follows each attempt, but
  // the last may have been cut short by the stop.
  const size_t waits = clock_.sleeps().size();
  // Four attempts go with three waits when the stop came before the last wait, or with four when
  // that wait was still recorded.
  EXPECT_TRUE(waits + 1 == attempts || waits == attempts) << waits << " waits, " << attempts << " attempts";
}

TEST_F(ControlChannel, AnAnswerIsSentOnlyOnTheConnectionItsRequestCameOn) {
  lp_.stun.set_mode(test::FakeStun::Mode::silent);  // each answer takes the STUN wait
  make();
  ASSERT_TRUE(host(25565));
  ASSERT_TRUE(online("w1"));
  ASSERT_TRUE(fake_.relay_send("w1", R"({"type":"punch","conn":"lost","addrs":[]})"));
  // A STUN request shows that the first answer is being gathered, so the link is cut while that
  // answer is still on its way.
  ASSERT_TRUE(test::wait_until([&] { return lp_.stun.requests() > 0; }));
  fake_.server().ws_drop();
  // Two openings with one still open mean that the channel is back on a new connection. Only then
  // can the second punch be sent.
  ASSERT_TRUE(test::wait_until([&] { return fake_.control_opens("w1").size() == 2 && fake_.controls_open("w1") == 1; }));
  // Asked later, answered later: once this answer is in, the first one has
  // been dropped rather than sent.
  ASSERT_TRUE(fake_.relay_send("w1", R"({"type":"punch","conn":"kept","addrs":[]})"));
  ASSERT_TRUE(test::wait_until([&] { return answer_for(fake_, "w1", "kept").has_value(); }, 20s));
  // Checked after "kept" has arrived: before that, a missing "lost" could just mean that it is
  // late.
  EXPECT_FALSE(answer_for(fake_, "w1", "lost"));
  // A cut link is the end of the stream: reconnected without a line.
  EXPECT_EQ(count_of(read_log(), "world: control connection lost"), 0u);
}

TEST_F(ControlChannel, BoundsConcurrentPunchAnswersAndMessageSizes) {
  // A silent STUN server makes gathering slow, so p1 and p2 still hold both places when p3 comes
  // in.
  lp_.stun.set_mode(test::FakeStun::Mode::silent);
  make([](HostingDeps& d) {
    d.limits.punch_answers = 2;
    d.limits.control_message = 1024;
  });
  ASSERT_TRUE(host(25565));
  ASSERT_TRUE(online("w1"));
  for (const char* conn : {"p1", "p2", "p3"})
    ASSERT_TRUE(fake_.relay_send("w1", std::string(R"({"type":"punch","addrs":[],"conn":")") + conn + "\"}"));
  ASSERT_TRUE(test::wait_until([&] { return answers(fake_, "w1").size() == 3; }, 20s));
  auto got = answers(fake_, "w1");
  EXPECT_EQ(got[0]["conn"], "p3");  // at once, while the other two gather
  EXPECT_EQ(got[0]["error"], "the host is busy answering other guests, try again");
  // p1 and p2 finish in either order, so only their certificates are checked, not which came
  // first.
  EXPECT_TRUE(got[1].contains("cert") && got[2].contains("cert"));
  // A message over the bound ends the connection; the channel comes back.
  ASSERT_TRUE(fake_.relay_send("w1", R"({"type":"hello","pad":")" + std::string(2000, 'x') + "\"}"));
  ASSERT_TRUE(test::wait_until([&] { return fake_.control_opens("w1").size() == 2 && fake_.controls_open("w1") == 1; }));
  // A message over the bound counts as a lost connection and gets a warning, while a cut link or
  // an orderly close gets none.
  EXPECT_EQ(count_of(read_log(), "world: control connection lost: "), 1u);
}

// ---- relayed sessions ----

using RelayedSession = HostingRig;

struct GuestRun {
  std::vector<std::string> messages;  // binary messages received, in order
  bool closed = false;                // the relay closed the link
};

// A relayed guest of world w1 that sends `out` (binary; "text:" sends a text
// message instead; "close" closes) and reads until `want` bytes came or the
// link closed.
rt::Task<Result<GuestRun>> guest_script(std::string relay, std::string token, std::vector<std::string> out,
                                        size_t want) {
  auto joined = co_await RelayedGuest::join(relay, token, "w1");
  if (!joined) co_return std::move(joined).error();
  // Refers into joined, which stays in the coroutine's frame until the script returns.
  net::WebSocket& ws = *joined->ws;
  GuestRun run;
  for (auto& m : out) {
    Status sent;
    // The guest's own close ends the script without reading, so closed stays false: it stands for
    // a close from the relay's side only.
    if (m == "close") {
      co_await ws.close();
      co_return run;
    }
    if (m.starts_with("text:"))
      sent = co_await ws.send_text(m.substr(5));
    else
      sent = co_await ws.send_binary(m);
    if (!sent) co_return std::move(sent).error();
  }
  size_t got = 0;
  // Counts bytes, not messages, because the far side may split or join what it sends. The last
  // message may carry the total past want.
  while (got < want) {
    auto in = co_await ws.read();
    // A failed read is returned as an error; only an orderly close ends the loop with the messages
    // so far.
    if (!in) co_return std::move(in).error();
    if (in->kind == net::WebSocket::Incoming::Kind::Closed) {
      run.closed = true;
      break;
    }
    got += in->text.size();
    run.messages.push_back(in->text);
  }
  co_return run;
}

TEST_F(RelayedSession, CarriesBytesBothWaysAndSkipsTextFromTheRelay) {
  GameStandIn game(GameStandIn::Mode::echo);
  fake_.add_offline_player("tok-g", "u-g", "Guest");
  make();
  ASSERT_TRUE(host(game.port()));
  ASSERT_TRUE(online("w1"));
  // The 12 bytes wanted are "hello " and the six of "wor\0ld"; the text message must not come
  // back. The explicit length keeps the zero byte, at which a plain literal would end.
  auto run = on_scope(lp_.scope, guest_script(fake_.endpoints().at("social.relay"), "tok-g",
                                              {"hello ", "text:noise", std::string("wor\0ld", 6)}, 12));
  ASSERT_TRUE(run) << run.error().render();
  // The echo may arrive cut differently from how it was sent, so the pieces are joined before
  // comparing.
  std::string echoed;
  for (auto& m : run->messages) echoed += m;
  EXPECT_EQ(echoed, std::string("hello wor\0ld", 12));
  EXPECT_EQ(fake_.relays_paired(), 1u);
  // The fake knows this player as offline, and that reaches the hosting state through the relay's
  // open message.
  EXPECT_TRUE(hosting_->state().is_offline_guest("GUEST"));
  EXPECT_NE(read_log().find("world: guest r1 connected"), std::string::npos);
}

TEST_F(RelayedSession, TheGameClosingSendsACloseAndEndsTheSessionAfterItsLastRead) {
  GameStandIn game(GameStandIn::Mode::greet_and_close, "12345");
  fake_.add_player("tok-g", "u-g", "Guest");
  make();
  ASSERT_TRUE(host(game.port()));
  ASSERT_TRUE(online("w1"));
  // A megabyte is far more than the five bytes the game sends, so the guest can stop reading only
  // when the relay closes.
  auto run = on_scope(lp_.scope, guest_script(fake_.endpoints().at("social.relay"), "tok-g", {}, 1 << 20));
  ASSERT_TRUE(run) << run.error().render();
  EXPECT_EQ(run->messages, std::vector<std::string>{"12345"});  // one read, one message of exactly its bytes
  EXPECT_TRUE(run->closed);
  // The host ends its side in its own time after the guest has seen the close, so the line is
  // waited for.
  EXPECT_TRUE(test::wait_until([&] { return read_log().find("world: guest r1 left") != std::string::npos; }));
  // This guest was added as a signed-in player, so joining must not put the name on the offline
  // list.
  EXPECT_FALSE(hosting_->state().is_offline_guest("guest"));
}

TEST_F(RelayedSession, ARelayCloseHalfClosesTheGamesConnection) {
  GameStandIn game(GameStandIn::Mode::sink);
  fake_.add_player("tok-g", "u-g", "Guest");
  make();
  ASSERT_TRUE(host(game.port()));
  ASSERT_TRUE(online("w1"));
  auto joined = test::start_task(RelayedGuest::join(fake_.endpoints().at("social.relay"), "tok-g", "w1"));
  // The guest may send only once the relay has paired it with the host's data connection, so that
  // the close is seen by a running session.
  ASSERT_TRUE(test::wait_until([&] { return fake_.relays_paired() == 1; }));
  auto guest = joined.get();
  ASSERT_TRUE(guest) << guest.error().render();
  // The lambda captures nothing and gets the socket as an argument, which the coroutine's frame
  // keeps. guest outlives the task because on_scope blocks.
  auto sent = on_scope(lp_.scope, [](net::WebSocket* ws) -> rt::Task<Status> {
    auto st = co_await ws->send_binary("abc");
    co_await ws->close();
    co_return st;
  }(guest->ws.get()));
  ASSERT_TRUE(sent);
  ASSERT_TRUE(test::wait_until([&] { return game.saw_end(); }));
  // Read after the end of the stream, so the bytes sent just before the close must have been
  // passed on first.
  EXPECT_EQ(game.received(), "abc");
  EXPECT_TRUE(test::wait_until([&] { return read_log().find("world: guest r1 left") != std::string::npos; }));
}

TEST_F(RelayedSession, AClosedLanPortIsOneWarningAndTheGuestIsCut) {
  uint16_t closed_port;
  {
    // Borrows a free port and gives it back at the end of the block, so the host's connect finds
    // no listener of this test there.
    GameStandIn gone(GameStandIn::Mode::sink);
    closed_port = gone.port();
  }
  fake_.add_player("tok-g", "u-g", "Guest");
  make();
  ASSERT_TRUE(host(closed_port));
  ASSERT_TRUE(online("w1"));
  // Wants one byte that won't come, so the script reads until the relay closes the link.
  auto run = on_scope(lp_.scope, guest_script(fake_.endpoints().at("social.relay"), "tok-g", {}, 1));
  ASSERT_TRUE(run) << run.error().render();
  EXPECT_TRUE(run->closed);
  EXPECT_EQ(count_of(read_log(), "world: guest connection failed: "), 1u);
  // The line about a connected guest belongs to a working game connection, so a failed connect
  // must not write it.
  EXPECT_EQ(read_log().find("world: guest r1 connected"), std::string::npos);
}

TEST_F(RelayedSession, OnlyTheBoundedNumberRunAtOnce) {
  GameStandIn game(GameStandIn::Mode::echo);
  fake_.add_player("tok-g", "u-g", "Guest");
  make([](HostingDeps& d) { d.limits.relayed_sessions = 1; });
  ASSERT_TRUE(host(game.port()));
  ASSERT_TRUE(online("w1"));
  const std::string relay = fake_.endpoints().at("social.relay");
  // The first guest holds its session open while the second asks.
  auto first = test::start_task(RelayedGuest::join(relay, "tok-g", "w1"));
  // The second guest starts only after the first is paired, which fixes who is r1 and who is the
  // refused r2.
  ASSERT_TRUE(test::wait_until([&] { return fake_.relays_paired() == 1; }));
  auto second = test::start_task(RelayedGuest::join(relay, "tok-g", "w1"));
  ASSERT_TRUE(test::wait_until(
      [&] { return read_log().find("world: 1 relayed connections already run, guest r2 refused") != std::string::npos; }));
  // The refused guest must not have been paired, so the count stays at one.
  EXPECT_EQ(fake_.relays_paired(), 1u);
  // Both joins succeed, since the limit is applied by the host and not when a guest connects to
  // the relay. Collecting the results also ends both tasks within the test.
  for (auto* f : {&first, &second}) {
    auto held = f->get();
    ASSERT_TRUE(held) << held.error().render();
  }
}

// ---- the service ----

using WorldService = HostingRig;

TEST_F(WorldService, StoppingItEndsTheControlChannelAndTheRelayedSessions) {
  GameStandIn game(GameStandIn::Mode::echo);
  fake_.add_player("tok-g", "u-g", "Guest");
  // This test builds its own service instead of calling make(), so hosting_ stays null and
  // TearDown has no hosting to stop.
  WorldDeps wd;
  wd.stun_servers = lp_.p2p.discovery.stun_servers;
  wd.local_ip_probe = lp_.p2p.discovery.local_ip_probe;
  wd.hosting = deps();
  wd.hosting.timing.quiet = 60s;  // the stop, not the generation check, must end it
  // A local, so it is destroyed before the rig's clock and fake, to which its dependencies point.
  WorldSharing world(std::move(wd));
  auto hosted = test::run_task(world.hosting().host_world("World", "", "", game.port()));
  ASSERT_TRUE(hosted) << hosted.error().render();
  ASSERT_TRUE(online("w1"));
  auto guest = test::start_task(RelayedGuest::join(fake_.endpoints().at("social.relay"), "tok-g", "w1"));
  // The session must be running before the stop, or the test would show only the end of the
  // control channel.
  ASSERT_TRUE(test::wait_until([&] { return fake_.relays_open() == 1; }));
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_TRUE(world.scope().stop(10s));
  // Far below the 60 seconds of the quiet check, so the end can only have come from stopping the
  // scope.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  EXPECT_TRUE(test::wait_until([&] { return fake_.controls_open("w1") == 0 && fake_.relays_open() == 0; }));
  // Hosting was not stopped: the world is still the hosted one.
  EXPECT_EQ(world.hosting().state().hosted_world()->id, "w1");
  // The future has held the guest's link until here, so the relayed session above was ended from
  // the host's side, not by the guest leaving.
  ASSERT_TRUE(guest.get());
}

}  // namespace
}  // namespace zarvo::world
