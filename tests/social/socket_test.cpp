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
  ASSERT_EQ(page.all().size(), 201u);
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
  // The page got the same events, as pushed.
  EXPECT_EQ(recorder_.all().back().second, (Json{{"type", "friend-online"}}));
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
