// The link against FakeVeltrama through a real dispatcher: the lines it
// sends, the status, forwarding, refusals, revocation, reconnect waits,
// requests and replies, the page's calls and the disconnect.
#include <sys/stat.h>

#include "veltrama/fixture.hpp"

namespace zarvo::veltrama {
namespace {

constexpr const char* kHello =
    R"({"id":0,"jsonrpc":"2.0","method":"session.hello","params":{"apiVersion":"1.0","appId":"cz.zarvo.client","token":"tok-1"}})";
constexpr const char* kSubscribe =
    R"({"id":18446744073709551614,"jsonrpc":"2.0","method":"events.subscribe","params":{"positionHz":1,"topics":["player.state","player.track","player.position","queue","lyrics.line"]}})";

TEST_F(LinkTest, HelloAndSubscribeLinesThenTheAcceptedStatus) {
  store_token("tok-1", "  ");
  link_->start_link();
  link_->start_link();  // a second start makes no second link
  // The fake may answer the hello before it has read the subscribe line.
  ASSERT_TRUE(test::wait_until([&] { return link_->status_snapshot().connected && fake_->lines().size() >= 2; }));
  auto lines = fake_->lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, kHello);
  EXPECT_EQ(lines[1].text, kSubscribe);
  EXPECT_EQ(fake_->connections(), 1);

  json s = page_status();
  EXPECT_EQ(s, json::parse(R"({"available":true,"registered":true,"connected":true,"pending":false,)"
                           R"("grantedScopes":["player:read","player:control","queue:read"],"signedIn":true,)"
                           R"("appVersion":"3.2.1","error":null,"retryAfterMs":null})"));
  auto events = recorder_.of("veltrama-status");
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    EXPECT_EQ(e["available"], false);
    EXPECT_EQ(e["registered"], false);
  }
  EXPECT_EQ(events.back()["connected"], true);
  // The token with blanks was read trimmed, never rewritten.
  EXPECT_EQ(read_text(token_file()), "  tok-1  ");
}

TEST_F(LinkTest, NotificationsUpdateTheStatusAndReachThePageAsData) {
  connect_link();
  struct Row {
    std::string name;
    std::string line;  // pushed raw
    std::optional<json> forwarded;
    std::function<void(const VeltramaStatus&)> check;
  };
  std::vector<Row> rows = {
      {"signed in", R"({"jsonrpc":"2.0","method":"account.changed","params":{"signedIn":true}})",
       json{{"method", "account.changed"}, {"params", {{"signedIn", true}}}},
       [](const VeltramaStatus& s) { EXPECT_TRUE(s.signedIn); }},
      {"\"true\" as a string", R"({"jsonrpc":"2.0","method":"account.changed","params":{"signedIn":"true"}})",
       json{{"method", "account.changed"}, {"params", {{"signedIn", "true"}}}},
       [](const VeltramaStatus& s) { EXPECT_FALSE(s.signedIn); }},
      {"scopes", R"({"jsonrpc":"2.0","method":"session.scopesChanged","params":{"grantedScopes":["a",3,"b"]}})",
       json{{"method", "session.scopesChanged"}, {"params", {{"grantedScopes", {"a", 3, "b"}}}}},
       [](const VeltramaStatus& s) { EXPECT_EQ(s.grantedScopes, (std::vector<std::string>{"a", "b"})); }},
      {"without params", R"({"jsonrpc":"2.0","method":"player.state"})",
       json{{"method", "player.state"}, {"params", nullptr}}, nullptr},
      {"markup stays data", R"({"method":"lyrics.line","params":{"text":"<img src=x onerror=alert(1)>\u2028"}})",
       json{{"method", "lyrics.line"}, {"params", {{"text", "<img src=x onerror=alert(1)>\u2028"}}}}, nullptr},
      {"not JSON", "player.state {", std::nullopt, nullptr},
      {"reply nobody waits for", R"({"id":99,"result":{}})", std::nullopt, nullptr},
      {"negative id", R"({"id":-1,"result":{}})", std::nullopt, nullptr},
      {"fractional id", R"({"id":1.5,"result":{}})", std::nullopt, nullptr},
      {"string id", R"({"id":"1","result":{}})", std::nullopt, nullptr},
      {"error to the subscription", R"({"id":18446744073709551614,"error":{"message":"no"}})", std::nullopt, nullptr},
      {"an array", R"([1,2])", std::nullopt, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t before = recorder_.of("veltrama").size();
    fake_->push_raw(r.line + "\r\n");
    // A marker after each row: once it arrives, the row was handled.
    fake_->push(json{{"method", "marker"}});
    ASSERT_TRUE(test::wait_until([&] {
      auto got = recorder_.of("veltrama");
      return !got.empty() && got.back()["method"] == "marker" && got.size() > before;
    }));
    auto got = recorder_.of("veltrama");
    if (r.forwarded) {
      ASSERT_EQ(got.size(), before + 2);
      EXPECT_EQ(got[before], *r.forwarded);
    } else {
      EXPECT_EQ(got.size(), before + 1);
    }
    if (r.check) r.check(link_->status_snapshot());
    EXPECT_TRUE(link_->status_snapshot().connected);
  }
  EXPECT_EQ(fake_->connections(), 1);
}

TEST_F(LinkTest, HelloRefusals) {
  struct Row {
    std::string name;
    json error;
    bool ends;  // token deleted, "disconnected", no reconnect
  } rows[] = {
      {"Unauthorized", json{{"code", -32001}, {"message", "bad token"}, {"data", {{"name", "Unauthorized"}}}}, true},
      {"NotRegistered", json{{"code", -32002}, {"message", "who?"}, {"data", {{"name", "NotRegistered"}}}}, true},
      {"message unauthorized", json{{"code", -32000}, {"message", "unauthorized"}}, true},
      {"other message", json{{"code", -32000}, {"message", "hello failed"}}, false},
      {"other name", json{{"code", -32000}, {"message", "busy"}, {"data", {{"name", "Busy"}}}}, false},
      {"neither", json{{"code", -32000}}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    build();
    fake_->hello_error(r.error);
    const int before = fake_->connections();
    const size_t waits = backoffs().size();
    store_token("tok-" + r.name);
    link_->start_link();
    if (r.ends) {
      ASSERT_TRUE(test::wait_until([&] {
        return fake_->connections() == before + 1 && !link_->link_running() && !std::filesystem::exists(token_file());
      }));
      EXPECT_FALSE(std::filesystem::exists(token_file()));
      auto s = link_->status_snapshot();
      EXPECT_FALSE(s.connected);
      EXPECT_EQ(s.error, std::optional<std::string>("disconnected"));
      EXPECT_EQ(fake_->connections(), before + 1);
      EXPECT_EQ(backoffs().size(), waits);
    } else {
      ASSERT_TRUE(test::wait_until([&] { return backoffs().size() == waits + 1; }));
      EXPECT_TRUE(std::filesystem::exists(token_file()));
      EXPECT_TRUE(link_->link_running());
      free_backoffs_ = backoffs().size();
      ASSERT_TRUE(test::wait_until([&] { return fake_->connections() == before + 2; }));
      EXPECT_NE(link_->status_snapshot().error, std::optional<std::string>("disconnected"));
    }
    fake_->hello_result(json{{"appVersion", "3.2.1"}});
  }
}

TEST_F(LinkTest, RevokedLinkEndsAndARegistrationRightAfterGetsANewOne) {
  connect_link();
  fake_->push(json{{"jsonrpc", "2.0"}, {"method", "session.revoked"}});
  ASSERT_TRUE(test::wait_until([&] { return !link_->link_running(); }));
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  EXPECT_EQ(link_->status_snapshot().error, std::optional<std::string>("disconnected"));
  for (const auto& e : recorder_.of("veltrama")) EXPECT_NE(e["method"], "session.revoked");

  fake_->registration_script({R"({"jsonrpc":"2.0","method":"registration.resolved","params":{"status":"approved","token":")" +
                              remember("tok-again") + R"("}})"});
  auto a = call("veltrama_connect");
  EXPECT_TRUE(a.ok) << a.raw;
  ASSERT_TRUE(test::wait_until([&] { return link_->status_snapshot().connected; }));
  EXPECT_TRUE(link_->link_running());
  auto hellos = fake_->requests("session.hello");
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_EQ(hellos[1]["params"]["token"], "tok-again");
}

TEST_F(LinkTest, ReconnectWaitsGrowToAMinuteAndACloseStartsAgainAtOneSecond) {
  fake_->go_away();
  store_token("tok-1");
  link_->start_link();
  const std::vector<uint64_t> want = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
  ASSERT_TRUE(test::wait_until([&] {
    if (backoffs().size() > free_backoffs_.load()) free_backoffs_ = backoffs().size();
    return backoffs().size() >= want.size();
  }));
  free_backoffs_ = 1u << 30;
  auto got = backoffs();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_GE(got[i].count(), int64_t(want[i] * 8 / 10)) << i;
    EXPECT_LE(got[i].count(), int64_t(want[i] * 12 / 10)) << i;
  }
  auto s = page_status();
  EXPECT_EQ(s["connected"], false);
  EXPECT_EQ(s["available"], true);  // the discovery file stays, the socket is gone
  EXPECT_EQ(s["error"], nullptr);
  EXPECT_EQ(fake_->connections(), 0);

  free_backoffs_ = backoffs().size();
  fake_->come_back();
  free_backoffs_ = 1u << 30;
  ASSERT_TRUE(test::wait_until([&] { return link_->status_snapshot().connected; }));
  free_backoffs_ = backoffs().size();
  const size_t before = backoffs().size();
  fake_->close_clients();
  ASSERT_TRUE(test::wait_until([&] { return backoffs().size() == before + 1; }));
  auto after_close = backoffs().back().count();
  EXPECT_GE(after_close, 800);
  EXPECT_LE(after_close, 1200);
  EXPECT_FALSE(link_->status_snapshot().connected);
  free_backoffs_ = 1u << 30;
  ASSERT_TRUE(test::wait_until([&] { return link_->status_snapshot().connected; }));
}

// The app quitting while a line of ours is still unread ends the connection
// with a reset, not an orderly close: the link was up all the same, so its
// waits start again from one second, not from an earlier outage's minute.
TEST_F(LinkTest, AResetAfterAnOutageStartsAgainAtOneSecond) {
  fake_->go_away();
  store_token("tok-1");
  link_->start_link();
  ASSERT_TRUE(test::wait_until([&] {
    if (backoffs().size() > free_backoffs_.load()) free_backoffs_ = backoffs().size();
    return backoffs().size() >= 7;  // the waits have grown to a minute
  }));
  free_backoffs_ = 1u << 30;
  fake_->come_back();
  ASSERT_TRUE(test::wait_until([&] { return link_->status_snapshot().connected; }));
  free_backoffs_ = backoffs().size();
  const size_t before = backoffs().size();
  ASSERT_GE(backoffs().back().count(), 48000);

  fake_->hold_reads(true);
  auto pending = call_async("veltrama_call", json{{"method", "player.next"}});
  ASSERT_TRUE(test::wait_until([&] { return fake_->unread_bytes() > 0; }));
  fake_->close_clients();
  fake_->hold_reads(false);
  ASSERT_TRUE(test::wait_until([&] { return backoffs().size() == before + 1; }));
  EXPECT_GE(backoffs().back().count(), 800);
  EXPECT_LE(backoffs().back().count(), 1200);
  EXPECT_FALSE(pending.get().ok);
  free_backoffs_ = 1u << 30;
  ASSERT_TRUE(test::wait_until([&] { return link_->status_snapshot().connected; }));
}

TEST_F(LinkTest, OversizeAndNonUtf8LinesFailTheConnection) {
  VeltramaTiming timing;
  timing.max_line_bytes = 4096;
  build(timing);
  connect_link();
  struct Row {
    std::string name;
    std::string bytes;
    bool fails;
  } rows[] = {
      {"at the cap", std::string(4096, 'x') + "\n", false},
      {"over the cap", std::string(4097, 'x') + "\n", true},
      {"over the cap without a line end", std::string(8000, 'x'), true},
      {"not UTF-8", "{\"method\":\"x\",\"params\":\"\xff\xfe\"}\n", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const int before = fake_->connections();
    const size_t waits = backoffs().size();
    fake_->push_raw(r.bytes);
    fake_->push(json{{"method", "marker"}});
    if (r.fails) {
      ASSERT_TRUE(test::wait_until([&] { return backoffs().size() == waits + 1; }));
      EXPECT_FALSE(link_->status_snapshot().connected);
      free_backoffs_ = backoffs().size();
      ASSERT_TRUE(test::wait_until([&] { return fake_->connections() == before + 1 && link_->status_snapshot().connected; }));
    } else {
      ASSERT_TRUE(test::wait_until([&] {
        auto got = recorder_.of("veltrama");
        return !got.empty() && got.back()["method"] == "marker";
      }));
      EXPECT_EQ(fake_->connections(), before);
    }
  }
  for (const auto& e : recorder_.of("veltrama")) EXPECT_EQ(e["method"], "marker");
}

TEST_F(LinkTest, RequestsQueuedBeforeTheHelloReplyFollowTheSubscription) {
  fake_->hello_silent();
  store_token("tok-1");
  link_->start_link();
  ASSERT_TRUE(test::wait_until([&] { return fake_->lines().size() == 2; }));
  // The link takes requests once both lines are written and its queue is in
  // place, which its "connected" log line follows.
  ASSERT_TRUE(test::wait_until(
      [&] { return read_text(log_file_path()).find("veltrama: connected") != std::string::npos; }));
  auto answer = call_async("veltrama_call", json{{"method", "app.info"}});
  ASSERT_TRUE(test::wait_until([&] { return fake_->lines().size() == 3; }));
  EXPECT_EQ(fake_->lines()[2].text, R"({"id":1,"jsonrpc":"2.0","method":"app.info","params":{}})");
  auto a = answer.get();
  EXPECT_TRUE(a.ok) << a.raw;
  EXPECT_FALSE(link_->status_snapshot().connected);
}

TEST_F(LinkTest, RepliesFindTheirCallByIdWhateverTheOrder) {
  connect_link();
  fake_->reply("queue.get", {test::FakeVeltrama::Reply::Kind::none, {}});
  std::vector<std::future<test::Answer>> answers;
  for (int i = 0; i < 3; ++i) {
    answers.push_back(call_async("veltrama_call", json{{"method", "queue.get"}, {"params", {{"n", i}}}}));
    ASSERT_TRUE(test::wait_until([&] { return fake_->requests("queue.get").size() == size_t(i + 1); }));
  }
  auto sent = fake_->requests("queue.get");
  for (int i = 2; i >= 0; --i)
    fake_->push(json{{"jsonrpc", "2.0"}, {"id", sent[i]["id"]}, {"result", {{"n", sent[i]["params"]["n"]}}}});
  for (int i = 0; i < 3; ++i) {
    auto a = answers[i].get();
    EXPECT_TRUE(a.ok) << a.raw;
    EXPECT_EQ(a.value, json({{"n", i}}));
  }
  // Ids grow and are never reused.
  EXPECT_LT(sent[0]["id"].get<uint64_t>(), sent[1]["id"].get<uint64_t>());
  EXPECT_LT(sent[1]["id"].get<uint64_t>(), sent[2]["id"].get<uint64_t>());
}

TEST_F(LinkTest, CallTable) {
  connect_link();
  using Reply = test::FakeVeltrama::Reply;
  fake_->reply("queue.add", {Reply::Kind::error, json{{"code", 1}, {"message", "full"}, {"data", {{"name", "QueueFull"}}}}});
  fake_->reply("queue.remove", {Reply::Kind::error, json{{"code", 1}, {"message", "no such item"}}});
  fake_->reply("queue.move", {Reply::Kind::error, json{{"code", 1}}});
  fake_->reply("rating.set", {Reply::Kind::result, nullptr});
  struct Row {
    std::string name;
    json args;
    bool ok;
    json answer;  // the value, or the error text
    std::optional<std::string> sent;  // the line's params, compact; none: nothing sent
  };
  std::vector<Row> rows = {
      {"params absent", {{"method", "player.getState"}}, true,
       json{{"method", "player.getState"}, {"params", json::object()}}, "{}"},
      {"params null", {{"method", "player.play"}, {"params", nullptr}}, true,
       json{{"method", "player.play"}, {"params", json::object()}}, "{}"},
      {"params as given", {{"method", "search.query"}, {"params", {{"q", "<b>x</b>"}, {"limit", 5}}}}, true,
       json{{"method", "search.query"}, {"params", {{"limit", 5}, {"q", "<b>x</b>"}}}},
       R"({"limit":5,"q":"<b>x</b>"})"},
      {"refused by name", {{"method", "queue.add"}, {"params", {{"id", "t1"}}}}, false, "QueueFull", R"({"id":"t1"})"},
      {"refused by message", {{"method", "queue.remove"}}, false, "no such item", "{}"},
      {"refused with neither", {{"method", "queue.move"}}, false, "error", "{}"},
      {"no result", {{"method", "rating.set"}}, true, nullptr, "{}"},
      {"letter case", {{"method", "player.Play"}}, false, "method not allowed: player.Play", std::nullopt},
      {"not in the list", {{"method", "app.unregister"}}, false, "method not allowed: app.unregister", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t before = fake_->lines().size();
    auto a = call("veltrama_call", r.args);
    EXPECT_EQ(a.ok, r.ok) << a.raw;
    EXPECT_EQ(a.value, r.answer);
    auto lines = fake_->lines();
    if (r.sent) {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(json::parse(lines.back().text)["params"].dump(), *r.sent);
      EXPECT_EQ(json::parse(lines.back().text)["method"], r.args["method"]);
    } else {
      EXPECT_EQ(lines.size(), before);
    }
  }
  // Without "method": the argument error, nothing sent.
  const size_t before = fake_->lines().size();
  auto a = call("veltrama_call", json{{"params", json::object()}});
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.text().find("method"), std::string::npos) << a.raw;
  EXPECT_EQ(fake_->lines().size(), before);
}

TEST_F(LinkTest, NotConnectedInBothLanguages) {
  for (bool english : {true, false}) {
    Language lang(home_.settings(), english);
    auto a = call("veltrama_call", json{{"method", "player.getState"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text(), english ? "Veltrama isn't connected" : "Veltrama není připojený");
  }
}

TEST_F(LinkTest, NoReplyIsATimeoutAfterThirtySecondsOrAtOnceWhenTheConnectionEnds) {
  connect_link();
  fake_->reply("player.next", {test::FakeVeltrama::Reply::Kind::none, {}});
  auto waiting = call_async("veltrama_call", json{{"method", "player.next"}});
  ASSERT_TRUE(test::wait_until([&] { return deadline_waiting(30s); }));
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  expire(30s);
  auto a = waiting.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text(), "Timeout");

  {
    std::lock_guard lock(mutex_);
    expired_.clear();
  }
  auto second = call_async("veltrama_call", json{{"method", "player.next"}});
  ASSERT_TRUE(test::wait_until([&] { return fake_->requests("player.next").size() == 2; }));
  fake_->close_clients();
  auto b = second.get();
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.text(), "Timeout");
}

TEST_F(LinkTest, DisconnectWithALinkUnregistersAndForwardsNothingAfter) {
  connect_link();
  auto a = call("veltrama_disconnect");
  EXPECT_TRUE(a.ok) << a.raw;
  EXPECT_EQ(a.value, nullptr);
  EXPECT_EQ(fake_->requests("app.unregister").size(), 1u);
  EXPECT_EQ(fake_->requests("app.unregister")[0]["params"], json::object());
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  auto s = link_->status_snapshot();
  EXPECT_FALSE(s.connected);
  EXPECT_TRUE(s.grantedScopes.empty());
  EXPECT_EQ(s.error, std::nullopt);
  ASSERT_TRUE(test::wait_until([&] { return !link_->link_running(); }));
  ASSERT_TRUE(test::wait_until([&] { return fake_->links_open() == 0; }));
  fake_->push(json{{"method", "player.state"}});
  EXPECT_TRUE(recorder_.of("veltrama").empty());
  EXPECT_EQ(page_status()["registered"], false);
}

TEST_F(LinkTest, DisconnectWaitsThreeSecondsForAnUnansweredUnregister) {
  connect_link();
  fake_->reply("app.unregister", {test::FakeVeltrama::Reply::Kind::none, {}});
  auto answer = call_async("veltrama_disconnect");
  ASSERT_TRUE(test::wait_until([&] { return deadline_waiting(3s); }));
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  expire(3s);
  auto a = answer.get();
  EXPECT_TRUE(a.ok) << a.raw;
  EXPECT_FALSE(std::filesystem::exists(token_file()));
}

TEST_F(LinkTest, DisconnectWithoutALinkStillForgetsTheToken) {
  store_token("tok-1");
  auto a = call("veltrama_disconnect");
  EXPECT_TRUE(a.ok) << a.raw;
  EXPECT_EQ(a.value, nullptr);
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  EXPECT_TRUE(fake_->lines().empty());
  EXPECT_TRUE(deadlines().empty());
  auto events = recorder_.of("veltrama-status");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["connected"], false);
  EXPECT_EQ(events[0]["grantedScopes"], json::array());
  EXPECT_EQ(events[0]["error"], nullptr);
}

TEST_F(LinkTest, TheTokenGoesOnlyToASocketOfOurUserAtAnAbsolutePath) {
  store_token("tok-secret");
  struct Row {
    std::string name;
    std::string discovery;
  } rows[] = {
      {"relative path", R"({"path":"veltrama/sock"})"},
      {"empty path", R"({"path":""})"},
      {"path too long", json{{"path", "/" + std::string(120, 'a')}}.dump()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake_->write_discovery(r.discovery);
    auto a = call("veltrama_connect");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text().rfind("connect ", 0), 0u) << a.raw;
  }
  if (::geteuid() == 0) {
    auto other_run = home_.root() / "other";
    test::FakeVeltrama other(other_run, /*other_user=*/true);
    ASSERT_TRUE(other.ok());
    set_runtime(other_run);
    auto a = call("veltrama_connect");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text(), "connect " + other.socket_path().string() + ": the socket belongs to another user");
    link_->start_link();
    ASSERT_TRUE(test::wait_until([&] { return !backoffs().empty(); }));
    EXPECT_TRUE(other.lines().empty());
  }
  EXPECT_TRUE(fake_->lines().empty());
}

}  // namespace
}  // namespace zarvo::veltrama
