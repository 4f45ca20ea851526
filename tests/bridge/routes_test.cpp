// The companion's read routes through the bridge, against the fake social
// service and a session bus with fake media players.
#include <cmath>
#include <future>

#include "media/media.hpp"
#include "support/fake_mpris.hpp"
#include "bridge/rig.hpp"

namespace zarvo::bridge {
namespace {

using nlohmann::json;

// Asks the bridge for its GET routes over HTTP and compares the status and JSON with what the
// session, the fake service and the fixture's state call for. A test sets up accounts or service
// routes, starts the bridge, then mostly goes through get(), which checks the status and returns
// the parsed body. What the service was asked is read back from fake_.requests(), so a test can
// also show that no request went out. Fixture fields such as world_, library_ and guest_asked_ are
// touched under mutex_ once the bridge runs.
class BridgeRoutes : public BridgeRig {
 protected:
  // A wrong status fails the test without ending it, so the body is still returned and compared,
  // and the message shows the whole reply. With the default of 200 a plain get() also asserts
  // success.
  json get(const std::string& path, int want_status = 200) {
    const std::string reply = curl_json(path);
    EXPECT_EQ(status_of(reply), want_status) << path << "\n" << reply;
    return body_of(reply);
  }
  // The fake's routes are registered under the base path plus the route, while fake_.requests()
  // takes the route alone.
  std::string service(const std::string& path) const { return std::string(testing::FakeSocial::kBase) + path; }
};

// The offline account exists but has no social session, so the five social routes must answer 400
// with an error text instead of asking the service.
TEST_F(BridgeRoutes, SocialReadsNeedASignedInPlayer) {
  add_offline("Alex");
  start();
  const std::vector<std::string> paths = {"/party", "/friends", "/announcements", "/messages/abc",
                                          "/clips/feed?offset=3"};
  // english() runs while the bridge is up, so the second pass shows that the error's language is
  // chosen per request and not fixed at start().
  for (const auto& p : paths) EXPECT_EQ(get(p, 400), (json{{"error", "Nejsi přihlášený do přátel"}})) << p;
  english();
  for (const auto& p : paths) EXPECT_EQ(get(p, 400), (json{{"error", "You're not signed in to friends"}})) << p;
  // The cached lists never fail; /state and /events answer all the same.
  for (const char* p : {"/pets", "/capes", "/skins"}) EXPECT_EQ(get(p), json::object()) << p;
  // The name is null although the account "Alex" was added: /state tells of the social session,
  // not of the launcher's accounts.
  EXPECT_EQ(get("/state"), (json{{"dnd", false}, {"name", nullptr}, {"signedIn", false}, {"uuid", nullptr},
                                 {"world", nullptr}}));
  // Position 9 lies ahead of an empty log; the reply carries the real position, 0.
  EXPECT_EQ(get("/events?after=9"), (json{{"events", json::array()}, {"seq", 0}}));
  // Nothing reached the service.
  for (const auto& p : {"/friends", "/pets"}) EXPECT_TRUE(fake_.requests(p).empty()) << p;
}

TEST_F(BridgeRoutes, PassesTheServiceRepliesOnWithTheQueryDropped) {
  sign_in();
  const json party{{"members", json::array({"Alex", "Bea"})}, {"leader", "Alex"}};
  fake_.server().route("GET", service("/party"), testing::FakeResponse::json(party.dump()));
  fake_.server().route("GET", service("/announcements"), testing::FakeResponse::json(R"([{"id":1,"text":"hi"}])"));
  // The handler echoes the path it was asked for, so the reply itself shows which path reached the
  // service.
  fake_.server().prefix_route("GET", service("/messages/"), [](const testing::FakeRequest& r) {
    return testing::FakeResponse::json(json{{"thread", r.path}}.dump());
  });
  start();
  EXPECT_EQ(get("/party?x=1"), party);
  EXPECT_EQ(get("/friends"), json::array({json{{"uuid", "f1"}, {"name", "Alex"}, {"online", true}}}));
  EXPECT_EQ(get("/announcements"), (json::array({json{{"id", 1}, {"text", "hi"}}})));
  EXPECT_EQ(get("/messages/abc?page=2"), (json{{"thread", service("/messages/abc")}}));
  const auto asked = fake_.requests("/messages/abc");
  // Must hold before asked[0] is read; a failed ASSERT leaves the test here.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "");
  EXPECT_EQ(asked[0].header("authorization"), "Bearer tok-Alex");
  for (const auto& p : {"/party", "/friends"}) EXPECT_EQ(fake_.requests(p).at(0).query, "") << p;
  // A thread path the service must never see is refused before any request.
  EXPECT_EQ(get("/messages/..%2Fme", 400), (json{{"error", "Neplatná cesta požadavku na přátele"}}));
  // A service error comes back as the route's error.
  fake_.server().route("GET", service("/party"), testing::FakeResponse::json(R"({"error":"not in a party"})", 404));
  // The service said 404, yet the bridge answers 400: the service's status is not passed on.
  EXPECT_EQ(status_of(curl_json("/party")), 400);
}

// The feed query always carries all four keys; only the offset is taken from the page's request.
TEST_F(BridgeRoutes, AsksTheFeedAtItsOffset) {
  sign_in();
  start();
  // 4294967296 is 2^32, one more than 32 unsigned bits can hold, and falls back to 0 like a
  // missing offset. "+7" is read as 7, and of two offsets the first counts, so the 9 is ignored.
  struct Case {
    std::string path, query;
  } cases[] = {
      {"/clips/feed?offset=20", "offset=20&hashtag=&player=&mine=false"},
      {"/clips/feed", "offset=0&hashtag=&player=&mine=false"},
      {"/clips/feed?offset=4294967296", "offset=0&hashtag=&player=&mine=false"},
      {"/clips/feed?offset=+7&offset=9", "offset=7&hashtag=&player=&mine=false"},
  };
  for (const auto& c : cases) {
    // Without this the requests of earlier cases would still be in the log and the count of one
    // below would fail.
    fake_.server().clear_log();
    EXPECT_EQ(get(c.path), (json{{"clips", json::array()}})) << c.path;
    const auto asked = fake_.requests("/clips/feed");
    ASSERT_EQ(asked.size(), 1u) << c.path;
    EXPECT_EQ(asked[0].query, c.query) << c.path;
  }
}

// The test never waits, so its repeated reads fall within the cache's minute.
TEST_F(BridgeRoutes, CachesPetsCapesAndSkinsForAMinute) {
  sign_in();
  start();
  const json pets = get("/pets");
  EXPECT_EQ(pets["list"], "/pets");
  EXPECT_EQ(get("/pets"), pets);
  // Two reads of /pets made one request; the second was answered from the cache.
  EXPECT_EQ(fake_.requests("/pets").size(), 1u);
  EXPECT_EQ(get("/capes")["list"], "/capes");
  // A failing service answers the cached reply, or {} when there is none.
  fake_.fail_lists(true);
  EXPECT_EQ(get("/pets"), pets);
  social_->clear_skins_cache();
  // /skins was not read before the service began to fail, so there is nothing to fall back on: an
  // empty object, still with status 200.
  EXPECT_EQ(get("/skins").size(), 0u);
}

// Takes one player through three states: an offline account without a local skin file, the same
// account with one, and a Microsoft account with the same uuid. The service's answer stays the
// same throughout, so each change in the reply comes from the bridge's side.
TEST_F(BridgeRoutes, ShowsTheOwnOfflineSkinAsTheLocalCopyHasIt) {
  const std::string uuid = accounts::offline_uuid("Alex");
  // The service's list is keyed by the uuid without dashes, so the player's own entry is found
  // only under this form.
  std::string key = uuid;
  std::erase(key, '-');
  fake_.server().route("GET", service("/skins"), [key](const testing::FakeRequest&) {
    return testing::FakeResponse::json(
        json{{key, {{"url", "https://old"}}}, {"other", {{"url", "https://skins.test/o.png"}}}}.dump());
  });
  auto a = add_offline("Alex", "https://skins.test/alex.png", "SLIM");
  fake_.add_player("tok-a", "u-a", "Alex");
  // The token is stored under the account's id, and known to the fake, before sign_in() runs; the
  // sign-in has to succeed for /skins to be asked at all.
  social_->save_token(a.id, "tok-a");
  ASSERT_TRUE(test::run_task(social_->sign_in()).ok());
  start();
  // Not kept locally: the service's entry for the player goes.
  EXPECT_EQ(get("/skins"), (json{{"other", {{"url", "https://skins.test/o.png"}}}}));
  fs::create_directories(home_.root() / "skins");
  ASSERT_TRUE(write_file_atomic(home_.root() / "skins" / "alex.png", "png"));
  // The reply before this one is still cached and would hide the new file.
  social_->clear_skins_cache();
  EXPECT_EQ(get("/skins"),
            (json{{key,
                   {{"file", (home_.root() / "skins" / "alex.png").string()},
                    {"slim", true},
                    {"url", "https://skins.test/alex.png"}}},
                  {"other", {{"url", "https://skins.test/o.png"}}}}));
  // A Microsoft account's list is passed on as the service gave it.
  accounts::Account m;
  m.id = "msa-1";
  m.kind = "msa";
  m.username = "Alex";
  // The same uuid gives the same key in the service's list, so only the account's kind can explain
  // a different reply.
  m.uuid = uuid;
  m.accessToken = "t";
  m.skinUrl = "https://skins.test/alex.png";
  ASSERT_TRUE(accounts_->store_account(m));
  // The last check means something only if the stored account has become the active one.
  ASSERT_EQ(active()->kind, "msa");
  social_->clear_skins_cache();
  EXPECT_EQ(get("/skins"), (json{{key, {{"url", "https://old"}}}, {"other", {{"url", "https://skins.test/o.png"}}}}));
}

TEST_F(BridgeRoutes, StateShowsTheSessionTheHostedWorldAndDoNotDisturb) {
  sign_in();
  start();
  EXPECT_EQ(get("/state"), (json{{"dnd", false}, {"name", "Alex"}, {"signedIn", true}, {"uuid", "u-Alex"},
                                 {"world", nullptr}}));
  {
    // The bridge answers on other threads, so the world is changed under the lock. The block ends
    // before the next request, which leaves the mutex free while that request is answered.
    std::lock_guard lock(mutex_);
    world_ = HostedWorldView{"w-1", "Castle", std::string("203.0.113.5:25565")};
  }
  // -1 means on with no end. Other values are an end time in milliseconds: one behind the clock
  // reads as off, one ahead of it as on.
  social_->set_dnd(-1);
  EXPECT_EQ(get("/state"),
            (json{{"dnd", true}, {"name", "Alex"}, {"signedIn", true}, {"uuid", "u-Alex"},
                  {"world", {{"direct", "203.0.113.5:25565"}, {"id", "w-1"}, {"name", "Castle"}}}}));
  {
    std::lock_guard lock(mutex_);
    world_ = HostedWorldView{"w-2", "Farm", std::nullopt};
  }
  social_->set_dnd(now_ms_.load() - 1);  // a time that has passed
  const json state = get("/state");
  EXPECT_EQ(state["dnd"], false);
  // A world without a direct address keeps the key "direct" with null instead of leaving it out.
  EXPECT_EQ(state["world"], (json{{"direct", nullptr}, {"id", "w-2"}, {"name", "Farm"}}));
  social_->set_dnd(now_ms_.load() + 60000);
  EXPECT_EQ(get("/state")["dnd"], true);
}

// A reply is due at once when events lie after the asked position, and also when that position is
// ahead of the log.
TEST_F(BridgeRoutes, EventsAnswerAtOnceWhenThereIsSomethingToSay) {
  start();
  // Each push raises seq by one, so event "t5" has position 5 and seq ends at 12.
  for (int i = 1; i <= 12; ++i) social_->push_event(json{{"type", "t" + std::to_string(i)}});
  // 500 is ahead of seq 12: no events, but the true seq, from which a client can go on.
  EXPECT_EQ(get("/events?after=500"), (json{{"events", json::array()}, {"seq", 12}}));
  // "after" is exclusive: after=10 gives 11 and 12.
  EXPECT_EQ(get("/events?after=10"), (json{{"events", {{{"type", "t11"}}, {{"type", "t12"}}}}, {"seq", 12}}));
  // Other keys are skipped and the first "after" counts; with 11 only "t12" would come back.
  EXPECT_EQ(get("/events?x=1&after=10&after=11"),
            (json{{"events", {{{"type", "t11"}}, {{"type", "t12"}}}}, {"seq", 12}}));
  EXPECT_EQ(get("/events?after=+11")["events"].size(), 1u);
  // Only the newest 200 are kept.
  for (int i = 13; i <= 250; ++i) social_->push_event(json{{"type", "t" + std::to_string(i)}});
  // An "after" without a value counts as 0 and so asks for everything still kept.
  const json all = get("/events?after");
  EXPECT_EQ(all["seq"], 250);
  ASSERT_EQ(all["events"].size(), 200u);
  // 250 pushed and 200 kept leaves positions 51 to 250, so the oldest is "t51".
  EXPECT_EQ(all["events"][0]["type"], "t51");
}

TEST_F(BridgeRoutes, EventsWaitForTheNextOneOrTheirLimit) {
  // The hook changes the deps before the bridge starts; a short wait lets the timeout itself be
  // tested.
  start({}, [](BridgeDeps& d) { d.routes.events_wait = 600ms; });
  // Nothing new: the reply comes after the wait, still empty.
  for (const char* p : {"/events?after=abc", "/events"}) {
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(get(p), (json{{"events", json::array()}, {"seq", 0}})) << p;
    // 50 ms less than the configured wait, to leave room for timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 550ms) << p;
  }
  // Brings seq to 1, so that after=1 below has nothing new to report. The log lives in social_ and
  // outlasts the second start().
  social_->push_event(json{{"type", "first"}});
  // A push during the wait ends it at once.
  start({}, [](BridgeDeps& d) { d.routes.events_wait = 60s; });
  auto waiting = std::async(std::launch::async, [&] { return curl_json("/events?after=1"); });
  // An open connection shows only that the client arrived, not that its request is waiting yet;
  // the pause below covers that.
  ASSERT_TRUE(test::wait_until([&] { return bridge_->connections() == 1; }));
  // The poll reached its wait (it holds no lock while it waits).
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  const auto pushed = std::chrono::steady_clock::now();
  social_->push_event(json{{"type", "second"}});
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  // Far below the 60 s limit, so it was the push that ended the wait and not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - pushed, 10s);
  EXPECT_EQ(body_of(waiting.get()), (json{{"events", {{{"type", "second"}}}}, {"seq", 2}}));
}

// Waiting polls must not use up what the bridge needs to answer other requests.
TEST_F(BridgeRoutes, ManyLongPollsWaitTogether) {
  start({}, [](BridgeDeps& d) { d.routes.events_wait = 60s; });
  std::vector<std::future<std::string>> polls;
  // The async policy gives each client a thread at once; a deferred one would not connect until
  // its future was waited on.
  for (int i = 0; i < 40; ++i) polls.push_back(std::async(std::launch::async, [&] { return curl_json("/events"); }));
  ASSERT_TRUE(test::wait_until([&] { return bridge_->connections() == 40; }, 30s));
  // Still answered while they wait.
  EXPECT_EQ(status_of(curl_json("/state")), 200);
  // One push has to wake all forty, and each must get the same event.
  social_->push_event(json{{"type", "go"}});
  for (auto& p : polls) {
    ASSERT_EQ(p.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(body_of(p.get())["events"], (json::array({json{{"type", "go"}}})));
  }
}

TEST_F(BridgeRoutes, ListsTheClipsInTheCompanionsForm) {
  start();
  EXPECT_EQ(get("/clips/mine"), (json{{"clips", json::array()}}));
  clips::Clip a;
  a.path = "/c/Game 2026-01-02 10-11-12.mp4";
  a.name = "Game 2026-01-02 10-11-12";
  a.game = "Game";
  a.size = 1234;
  a.modified = 1700000000000;
  a.duration = 12.5;
  a.audioTracks = 2;
  a.thumb = "/c/.thumbs/x.jpg";
  clips::Clip b = a;
  b.path = "/c/b.mp4";
  // JSON has no NaN, so an unknown duration must come out as null; the missing thumb does too.
  b.duration = std::nan("");
  b.thumb.reset();
  {
    std::lock_guard lock(mutex_);
    library_ = {a, b};
  }
  const std::string reply = curl_json("/clips/mine");
  // Compared as text and not as parsed JSON, so the order of the keys and the form of the numbers
  // are checked as well.
  const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
  EXPECT_EQ(body,
            R"({"clips":[{"audioTracks":2,"duration":12.5,"game":"Game","modified":1700000000000,)"
            R"("name":"Game 2026-01-02 10-11-12","path":"/c/Game 2026-01-02 10-11-12.mp4","size":1234,)"
            R"("thumb":"/c/.thumbs/x.jpg"},{"audioTracks":2,"duration":null,"game":"Game","modified":1700000000000,)"
            R"("name":"Game 2026-01-02 10-11-12","path":"/c/b.mp4","size":1234,"thumb":null}]})");
}

// The name goes to the guest check still percent-encoded, "Steve%20X" and not "Steve X". A missing
// name is asked about as an empty string.
TEST_F(BridgeRoutes, AsksAboutOfflineGuestsByTheNameAsSent) {
  start();
  EXPECT_EQ(get("/world/offline-guest?name=Steve%20X"), (json{{"offline", true}}));
  EXPECT_EQ(get("/world/offline-guest?name=Steve"), (json{{"offline", false}}));
  EXPECT_EQ(get("/world/offline-guest"), (json{{"offline", false}}));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(guest_asked_, (std::vector<std::string>{"Steve%20X", "Steve", ""}));
}

TEST_F(BridgeRoutes, MediaShowsThePlayerWithoutItsArt) {
  // A bus of its own keeps the desktop's real players out of the replies.
  test::PrivateBus bus;
  if (!bus.ok()) GTEST_SKIP() << "dbus-daemon did not start";
  auto media = media::MediaModule::create(media::MediaDeps{[&] { return std::optional<std::string>(bus.address()); },
                                                           std::chrono::milliseconds(2000)});
  start({}, [&](BridgeDeps& d) {
    d.routes.now_playing = [media](std::stop_token stop) {
      return media->read_now_playing(std::nullopt, std::string("*"), stop);
    };
  });
  // No player is on the bus yet: that is a normal reply with an empty title, not an error.
  EXPECT_EQ(get("/media"), (json{{"playing", false}, {"title", ""}}));
  test::FakeMprisPlayer player(bus.address(), "vlc");
  ASSERT_TRUE(player.ok());
  player.set("PlaybackStatus", "'Playing'");
  // MPRIS gives the length in microseconds: 180000000 / 1000000 is the 180.0 seconds expected
  // below. The art URL is set so that the null thumb proves the route leaves it out.
  player.set("Metadata",
             "{'xesam:title': <'Song'>, 'xesam:artist': <['A', 'B']>, 'mpris:length': <int64 180000000>, "
             "'mpris:artUrl': <'https://art.test/cover.jpg'>}");
  player.set("Identity", "'VLC'");
  const json got = get("/media");
  EXPECT_EQ(got["title"], "Song");
  EXPECT_EQ(got["playing"], true);
  EXPECT_EQ(got["source"], "VLC");
  EXPECT_EQ(got["duration"], 180.0);
  EXPECT_TRUE(got["thumb"].is_null());
  const auto direct = media->read_now_playing(std::nullopt, std::string("*"));
  // Both the result and the optional inside it must hold a value before **direct is read.
  ASSERT_TRUE(direct.ok() && *direct);
  EXPECT_EQ(got, media::serialize_now_playing(**direct));
  media->stop(5s);
}

}  // namespace
}  // namespace zarvo::bridge
