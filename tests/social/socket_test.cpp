// The event log and the live socket against the fake's WebSocket route:
// numbering, dropped frames, pings, reconnect pauses, a stalled link, sign-out
// and a newer sign-in.
#include "social/fixture.hpp"

namespace zarvo::social {
namespace {

TEST(SocialEventLog, KeepsTheNewest200AndAnswersFromANumber) {
  test::TempHome home;
  RecordedEvents page;
  SocialDeps deps;
  deps.settings = &home.settings();
  deps.http = &test::http();
  deps.events = Events(page);
  SocialService social(std::move(deps));
  for (int i = 1; i <= 201; ++i) social.push_event(Json{{"n", i}});
  auto [last, events] = social.events_after(0);
  EXPECT_EQ(last, 201u);
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events.front()["n"], 2);
  EXPECT_EQ(events.back()["n"], 201);
  auto [last2, none] = social.events_after(500);
  EXPECT_EQ(last2, 201u);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(social.events_after(199).second.size(), 2u);
  // The page gets every one of them, in order, paced by its windows.
  ASSERT_TRUE(test::wait_until([&] { return page.all().size() == 201u; }));
  for (size_t i = 0; i < 201; ++i) EXPECT_EQ(page.all()[i].second, (Json{{"n", i + 1}}));
  EXPECT_EQ(page.all()[0], (std::pair<std::string, Json>{"social-event", Json{{"n", 1}}}));

  // A wait set up before a push is woken by it; one after it waits for the next.
  const uint64_t epoch = social.event_epoch();
  std::thread pusher([&] { social.push_event(Json{{"n", 202}}); });
  EXPECT_TRUE(social.wait_for_event(epoch, std::chrono::seconds(30)));
  pusher.join();
  EXPECT_FALSE(social.wait_for_event(social.event_epoch(), 1ms));
  // Nothing open: a message is dropped without a sound.
  social.socket_send(Json{{"type", "typing"}, {"to", "x"}});
}

// The page's share of the events, on a clock of the test's own: a window's
// share goes out at once, the rest waits in order; a held state (presence,
// typing, party) gives way to its newer self.
TEST(SocialPageEvents, BurstsArePacedAndStatesCoalesced) {
  using namespace std::chrono;
  const auto t0 = steady_clock::time_point{} + hours(1);
  auto presence = [](const std::string& uuid, int n) {
    return Json{{"type", "presence"}, {"uuid", uuid}, {"online", true}, {"n", n}};
  };
  auto message = [](int n) { return Json{{"type", "message"}, {"message", {{"id", n}}}}; };
  struct Step {
    milliseconds at;
    std::optional<Json> push;  // none: a flush
    std::vector<Json> out;
    bool flush_later;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"under the share: at once",
       {{0ms, message(1), {message(1)}, false}, {1ms, presence("a", 1), {presence("a", 1)}, false}}},
      {"one friend's presence twice in a window: the latest at its end",
       {{0ms, presence("a", 1), {presence("a", 1)}, false},
        {1ms, presence("a", 2), {}, true},
        {2ms, presence("a", 3), {}, false},
        {3ms, presence("b", 1), {}, false},  // behind a held event: waits, keeps the order
        {100ms, std::nullopt, {presence("a", 3), presence("b", 1)}, false}}},
      {"over the share: the rest in order, nothing lost",
       {{0ms, message(1), {message(1)}, false},
        {1ms, message(2), {message(2)}, false},
        {2ms, message(3), {}, true},
        {3ms, message(4), {}, false},
        {4ms, message(5), {}, false},
        {100ms, std::nullopt, {message(3), message(4)}, true},
        {200ms, std::nullopt, {message(5)}, false},
        {300ms, message(6), {message(6)}, false}}},
      {"a new window lets events through again",
       {{0ms, message(1), {message(1)}, false},
        {1ms, message(2), {message(2)}, false},
        {150ms, message(3), {message(3)}, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageEventGate gate(PageEventGate::Limits{.window = 100ms, .per_window = 2, .held_cap = 10});
    for (const Step& step : c.steps) {
      auto out = step.push ? gate.push(*step.push, t0 + step.at) : gate.flush(t0 + step.at);
      EXPECT_EQ(out.now, step.out) << step.at.count();
      EXPECT_EQ(out.flush_later, step.flush_later) << step.at.count();
    }
  }

  // Keys: only states the page reads as "the latest" are coalesced.
  struct Key {
    Json event;
    std::optional<std::string> key;
  };
  for (const Key& k : std::vector<Key>{{presence("a", 1), "presence/a"},
                                       {Json{{"type", "typing"}, {"from", "b"}}, "typing/b"},
                                       {Json{{"type", "party"}, {"party", nullptr}}, "party"},
                                       {Json{{"type", "signed-out"}}, std::nullopt},
                                       {Json{{"type", "dnd"}, {"on", true}}, std::nullopt},
                                       {message(1), std::nullopt},
                                       {Json{{"type", "friend-request"}}, std::nullopt},
                                       {Json{{"type", "clip"}}, std::nullopt},
                                       {Json(42), std::nullopt}})
    EXPECT_EQ(PageEventGate::coalesce_key(k.event), k.key) << k.event.dump();

  // Past the holding cap the oldest held gives way, counted once.
  PageEventGate small(PageEventGate::Limits{.window = 100ms, .per_window = 1, .held_cap = 3});
  for (int i = 1; i <= 6; ++i) (void)small.push(message(i), t0);
  auto out = small.flush(t0 + 100ms);
  EXPECT_EQ(out.now, std::vector<Json>{message(4)});
  EXPECT_EQ(out.dropped, 2u);
}

// A hostile service floods the socket: the page sees a paced stream that
// ends with every friend's latest presence, and the log keeps its newest 200.
TEST(SocialPageEvents, AFloodReachesThePagePacedWithTheLatestStates) {
  test::TempHome home;
  RecordedEvents page;
  SocialDeps deps;
  deps.settings = &home.settings();
  deps.http = &test::http();
  deps.events = Events(page);
  deps.page_events = PageEventGate::Limits{.window = 50ms, .per_window = 20, .held_cap = 100};
  SocialService social(std::move(deps));
  const auto start = std::chrono::steady_clock::now();
  constexpr int kFriends = 10;
  constexpr int kRounds = 10000;
  for (int round = 1; round <= kRounds; ++round)
    for (int f = 0; f < kFriends; ++f)
      social.push_event(Json{{"type", "presence"}, {"uuid", "f" + std::to_string(f)}, {"online", true}, {"n", round}});
  social.push_event(Json{{"type", "message"}, {"message", {{"id", 1}}}});
  auto latest = [&] {
    std::map<std::string, int> seen;
    bool message = false;
    for (const auto& [name, e] : page.all()) {
      if (e.value("type", "") == "message") message = true;
      if (e.value("type", "") == "presence") seen[e.value("uuid", "")] = e.value("n", 0);
    }
    return std::pair{seen, message};
  };
  ASSERT_TRUE(test::wait_until([&] {
    auto [seen, message] = latest();
    if (!message || seen.size() != kFriends) return false;
    for (const auto& [uuid, n] : seen)
      if (n != kRounds) return false;
    return true;
  }));
  const auto took = std::chrono::steady_clock::now() - start;
  // At most a window's share per window that passed (and the first one).
  const auto windows = std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 50 + 2;
  EXPECT_LE(page.all().size(), static_cast<size_t>(windows * 20)) << page.all().size();
  EXPECT_EQ(social.events_after(0).first, static_cast<uint64_t>(kFriends * kRounds + 1));
  EXPECT_EQ(social.events_after(0).second.size(), SocialService::kEventLogSize);
}

TEST_F(SocialTest, ServiceFramesBecomeNumberedEvents) {
  offline_with_token();
  signed_in_with_socket();
  auto& server = fake_.server();
  server.ws_push_text(R"({"type":"message","text":"hi"})");
  server.ws_push_text("{broken");
  server.ws_ping("are-you-there");
  server.ws_push_text("42");
  server.ws_push_text(R"({"type":"friend-online"})");
  ASSERT_TRUE(test::wait_until([&] { return count_events("friend-online") == 1; }));
  auto [last, events] = social_->events_after(0);
  std::vector<Json> tail(events.end() - 3, events.end());
  EXPECT_EQ(tail, (std::vector<Json>{Json{{"type", "message"}, {"text", "hi"}}, Json(42), Json{{"type", "friend-online"}}}));
  EXPECT_TRUE(test::wait_until([&] { return server.ws_pongs() == 1; }));
  // The page got the same events, as pushed: it hears each one just after the
  // log takes it, so wait for it rather than read it in between.
  EXPECT_TRUE(test::wait_until([&] {
    const auto all = recorder_.all();
    return !all.empty() && all.back().second == Json{{"type", "friend-online"}};
  }));
}

TEST_F(SocialTest, AnOrderlyCloseReconnectsAfterTwoSeconds) {
  offline_with_token();
  signed_in_with_socket();
  ASSERT_TRUE(test::wait_until([&] { return fake_.server().ws_received().size() == 1; }));
  fake_.server().ws_close();
  ASSERT_TRUE(test::wait_until([&] { return count_events("connected") == 2; }));
  EXPECT_EQ(count_events("offline"), 1u);
  EXPECT_EQ(sleeps(), (std::vector<std::chrono::milliseconds>{2s}));
  EXPECT_EQ(count_in_log("social: connection lost"), 0u);
  // The presence goes out again on the new connection.
  ASSERT_TRUE(test::wait_until([&] { return fake_.server().ws_received().size() == 2; }));
  EXPECT_EQ(Json::parse(fake_.server().ws_received()[1])["type"], "presence");
}

TEST_F(SocialTest, RefusedConnectsPauseLongerUpToAMinute) {
  fake_.server().websocket_route(std::string(testing::FakeSocial::kBase) + "/ws",
                                 {.handshake = testing::FakeWebSocket::Handshake::Refuse, .talk = {}});
  offline_with_token();
  free_sleeps_ = 8;  // the ninth pause holds
  held_ = true;
  ASSERT_TRUE(call("social_login").ok);
  ASSERT_TRUE(test::wait_until([&] { return sleeps().size() == 9; }));
  EXPECT_EQ(sleeps(), (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s}));
  EXPECT_EQ(count_in_log("social: connection lost: "), 9u);
  EXPECT_EQ(count_events("offline"), 9u);
  EXPECT_EQ(count_events("connected"), 0u);
  // Signed out during the pause: the task ends when the pause is over.
  ASSERT_TRUE(call("social_logout").ok);
  held_ = false;
  const auto accepted = fake_.server().requests().size();
  social_->stop(std::chrono::seconds(30));
  EXPECT_EQ(fake_.server().requests().size(), accepted);
  EXPECT_EQ(sleeps().size(), 9u);
}

TEST_F(SocialTest, AStalledLinkIsCaughtByThePingDeadline) {
  SocketTiming t = test_timing();
  t.ping_interval = 50ms;
  t.pong_deadline = 200ms;
  build(t);
  english();
  fake_.server().websocket_route(std::string(testing::FakeSocial::kBase) + "/ws", {.silent = true, .talk = {}});
  offline_with_token();
  signed_in_with_socket();
  ASSERT_TRUE(test::wait_until([&] { return count_events("offline") >= 1; }));
  EXPECT_GE(count_in_log("social: connection lost: no answer to the ping"), 1u);
  ASSERT_TRUE(test::wait_until([&] { return count_events("connected") >= 2; }));
}

TEST_F(SocialTest, PingsAnsweredKeepTheLinkUp) {
  SocketTiming t = test_timing();
  t.ping_interval = 20ms;
  t.pong_deadline = 5s;
  build(t);
  offline_with_token();
  signed_in_with_socket();
  ASSERT_TRUE(test::wait_until([&] { return fake_.server().ws_pings() >= 5; }));
  EXPECT_EQ(count_events("offline"), 0u);
  EXPECT_EQ(fake_.sockets(), 1u);
}

TEST_F(SocialTest, SignOutClosesAtOnceWithoutOffline) {
  offline_with_token();
  signed_in_with_socket();
  ASSERT_TRUE(test::wait_until([&] { return fake_.server().ws_received().size() == 1; }));
  ASSERT_TRUE(call("social_logout").ok);
  ASSERT_TRUE(test::wait_until([&] { return fake_.server().ws_open() == 0; }));
  EXPECT_EQ(count_events("offline"), 0u);
  EXPECT_EQ(event_types().back(), "signed-out");
  EXPECT_FALSE(social_->load_token("offline-Alex").has_value());
  // Messages now go nowhere.
  call("social_typing", {{"to", "u-b"}});
  EXPECT_EQ(fake_.server().ws_received().size(), 1u);
}

TEST_F(SocialTest, ANewerSignInReplacesTheSocket) {
  offline_with_token();
  signed_in_with_socket();
  ASSERT_TRUE(call("social_login").ok);
  ASSERT_TRUE(test::wait_until([&] { return count_events("connected") == 2; }));
  ASSERT_TRUE(test::wait_until([&] { return fake_.server().ws_open() == 1; }));
  EXPECT_EQ(count_events("offline"), 0u);
  // Typing goes over the one open connection.
  ASSERT_TRUE(call("social_typing", {{"to", "u-b"}}).ok);
  ASSERT_TRUE(test::wait_until([&] {
    auto got = fake_.server().ws_received();
    return !got.empty() && Json::parse(got.back()) == Json{{"type", "typing"}, {"to", "u-b"}};
  }));
  EXPECT_FALSE(call("social_typing", Json::object()).ok);
}

}  // namespace
}  // namespace zarvo::social
