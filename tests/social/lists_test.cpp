// Skin sync, the reply caches, the page's pass-through calls and the clip
// feed's small commands, through the real dispatcher against the fake service.
#include "social/fixture.hpp"

namespace zarvo::social {
namespace {

// Replaces two of the service's dependencies: the steady clock becomes a counter the tests move by
// hand, and the skin lookup knows exactly one URL. Cache ages and skin uploads are then exact,
// with no real waiting.
class SocialListsTest : public SocialTest {
 protected:
  // The hook is assigned ahead of the base SetUp, while skin_png_ is filled after it, since home_
  // is used only then. That order works because the lambda reads the member through this at the
  // time of the call.
  void SetUp() override {
    tweak_ = [this](SocialDeps& d) {
      d.steady_now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms_.load())); };
      d.skin_file = [this](const std::string& url) -> std::optional<std::filesystem::path> {
        // Other URLs, the empty one included, have no local file. That is what sends sync_skin
        // down its DELETE branch in the cases below.
        if (url != "local-skin") return std::nullopt;
        return skin_png_;
      };
    };
    SocialTest::SetUp();
    skin_png_ = home_.data() / "skin.png";
    std::filesystem::create_directories(home_.data());
    // The length is given explicitly: 8 signature bytes and 12 of "-skin-bytes-" make 20. Binary
    // mode keeps the \r\n pair as written, and the temporary stream closes at the end of the
    // statement, so the file is complete before a test reads it.
    std::ofstream(skin_png_, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n-skin-bytes-", 20);
  }

  // Leaves the session as Alex, uuid u-a, with the token tok-a; later expectations rely on these
  // values. A failing ASSERT returns from this helper only, not from the test that called it.
  void sign_in() {
    offline_with_token();
    auto r = call("social_login");
    ASSERT_TRUE(r.ok) << r.text();
  }
  Json cached(SocialService::CachedList list) { return test::run_task(social_->get_cached(list)); }
  void advance(int64_t ms) { clock_ms_ += ms; }
  // Requests of the REST paths (the live socket's upgrade aside).
  size_t rest_requests() {
    // The socket connects in the background, so its upgrade may be logged before or after a
    // clear_log(). Counting it would make the "nothing sent" checks depend on timing.
    size_t n = 0;
    for (const auto& r : fake_.server().requests())
      if (r.path != std::string(testing::FakeSocial::kBase) + "/ws") ++n;
    return n;
  }

  std::atomic<int64_t> clock_ms_{1'000'000};
  std::filesystem::path skin_png_;
};

TEST_F(SocialListsTest, ListsAreServedFromMemoryForAMinute) {
  sign_in();
  // The first read finds an empty slot and fetches. The fake names the list in its reply and gives
  // each fetch another version, so equal values mean the same reply.
  const Json first = cached(SocialService::CachedList::skins);
  EXPECT_EQ(first["list"], "/skins");
  // The limit is strict: at an age of 59,900 ms the list still comes from memory, and 100 ms
  // later, at exactly 60,000, it is fetched again.
  advance(59'900);
  EXPECT_EQ(cached(SocialService::CachedList::skins), first);
  EXPECT_EQ(fake_.requests("/skins").size(), 1u);
  advance(100);  // 60 s: stale
  const Json second = cached(SocialService::CachedList::skins);
  EXPECT_EQ(fake_.requests("/skins").size(), 2u);
  EXPECT_NE(second["version"], first["version"]);
  // Each list has its own slot.
  EXPECT_EQ(cached(SocialService::CachedList::pets)["list"], "/pets");
  EXPECT_EQ(cached(SocialService::CachedList::capes)["list"], "/capes");
  // One request, although the skins were fetched twice: refreshing one list leaves the others
  // alone.
  EXPECT_EQ(fake_.requests("/pets").size(), 1u);
}

TEST_F(SocialListsTest, AFailedFetchAnswersTheStaleListOrAnEmptyObject) {
  sign_in();
  const Json old = cached(SocialService::CachedList::pets);
  fake_.fail_lists(true);
  // Ten minutes put the pets far past their minute, so the next read has to try the service and
  // meets the failure instead of answering from memory.
  advance(10 * 60'000);
  EXPECT_EQ(cached(SocialService::CachedList::pets), old);
  // The capes were never fetched, so there is no stale copy to fall back on and the answer is an
  // empty object, not an error.
  EXPECT_EQ(cached(SocialService::CachedList::capes), Json::object());
  // The second request shows that the old pets were returned after a failed attempt, not because
  // they still counted as fresh.
  EXPECT_EQ(fake_.requests("/pets").size(), 2u);
  EXPECT_GE(count_in_log("social: /capes: "), 1u);
}

TEST_F(SocialListsTest, SigningOutEmptiesTheListsSoTheNextAccountNeverSeesThem) {
  sign_in();
  const Json alex = cached(SocialService::CachedList::capes);
  EXPECT_EQ(alex["for"], "Alex");
  ASSERT_TRUE(call("social_logout").ok);
  // Not signed in: nothing is asked, and nothing of the last player is left.
  EXPECT_EQ(cached(SocialService::CachedList::capes), Json::object());
  // Still the single request from before the logout: without a session the cache answers by
  // itself.
  EXPECT_EQ(fake_.requests("/capes").size(), 1u);

  // Bob becomes the account the next login uses. The clock has not moved since Alex's capes were
  // fetched, so only the emptied slot can lead to a list made for Bob.
  auto b = add_offline("Bob");
  fake_.add_player("tok-b", "u-b", "Bob");
  social_->save_token(b.id, "tok-b");
  ASSERT_TRUE(call("social_login").ok);
  EXPECT_EQ(cached(SocialService::CachedList::capes)["for"], "Bob");
}

TEST_F(SocialListsTest, A401EmptiesTheListsToo) {
  sign_in();
  (void)cached(SocialService::CachedList::skins);
  // The 401 comes from an unrelated path, which shows that the lists depend on the session as a
  // whole and not on their own requests.
  fake_.server().route("GET", std::string(testing::FakeSocial::kBase) + "/friends",
                       testing::FakeResponse::json(R"({"error":"session expired"})", 401));
  EXPECT_FALSE(call("social_get", {{"path", "/friends"}}).ok);
  // A merely failed fetch would have answered the stale skins here; an empty object means the slot
  // itself was cleared.
  EXPECT_EQ(cached(SocialService::CachedList::skins), Json::object());
}

// Runs sync_skin over accounts that differ in kind, uuid, skin URL and variant. The clock stands
// still throughout, so a second fetch of the skins can only mean that the sync emptied their slot,
// never that the list grew old.
TEST_F(SocialListsTest, SkinSyncCases) {
  sign_in();
  struct Case {
    const char* what;
    std::string kind, uuid, skin_url, variant;
    std::string method;  // "" : nothing sent
    std::string query;
  };
  // The account must be offline and its uuid must match the signed-in u-a with dashes ignored, so
  // "u--a" passes and "u-b" does not. The variant is compared exactly: "SLIM" gives slim=true,
  // while "slim" gives slim=false.
  const std::vector<Case> cases{
      {"a Microsoft account sends nothing", "msa", "u-a", "local-skin", "SLIM", "", ""},
      {"another player's uuid sends nothing", "offline", "u-b", "local-skin", "SLIM", "", ""},
      {"slim skin", "offline", "u-a", "local-skin", "SLIM", "PUT", "slim=true"},
      {"uuid with dashes, lower-case slim", "offline", "u--a", "local-skin", "slim", "PUT", "slim=false"},
      {"classic skin", "offline", "u-a", "local-skin", "CLASSIC", "PUT", "slim=false"},
      {"no skin of the service", "offline", "u-a", "", "CLASSIC", "DELETE", ""},
      {"a skin elsewhere", "offline", "u-a", "https://example.invalid/x.png", "SLIM", "DELETE", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing first makes sent[0] below belong to this case and not to an earlier one.
    fake_.server().clear_log();
    (void)cached(SocialService::CachedList::skins);
    // Taken after the list has been filled. It is 1 in the first pass, which fetches, and 0 once
    // an earlier pass has left the list in memory, so the checks below compare against it instead
    // of a fixed number.
    const size_t before = fake_.requests("/skins").size();
    // Built by hand and not stored: the decision rests on the fields set here, compared with the
    // signed-in player.
    accounts::Account a;
    a.id = "x";
    a.kind = c.kind;
    a.uuid = c.uuid;
    a.skinUrl = c.skin_url;
    a.skinVariant = c.variant;
    test::run_task(social_->sync_skin(a));
    // The path is matched whole, so requests for /skins do not count here.
    auto sent = fake_.requests("/skin");
    if (c.method.empty()) {
      EXPECT_TRUE(sent.empty());
      // The cached skins stay.
      (void)cached(SocialService::CachedList::skins);
      EXPECT_EQ(fake_.requests("/skins").size(), before);
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, c.method);
    EXPECT_EQ(sent[0].query, c.query);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-a");
    if (c.method == "PUT") {
      // The file goes out byte for byte as the whole body, with no content type header; the
      // variant travels in the query instead.
      EXPECT_EQ(sent[0].body, read_text(skin_png_));
      EXPECT_EQ(sent[0].header("content-type"), "");
    }
    // A sync that went through empties the skins list.
    (void)cached(SocialService::CachedList::skins);
    EXPECT_EQ(fake_.requests("/skins").size(), before + 1);
  }
}

TEST_F(SocialListsTest, AFailedSkinSyncIsLoggedAndKeepsTheList) {
  sign_in();
  (void)cached(SocialService::CachedList::skins);
  fake_.server().route("DELETE", std::string(testing::FakeSocial::kBase) + "/skin",
                       testing::FakeResponse::json(R"({"error":"too many attempts, try again in 10 minutes"})", 429));
  // skinUrl stays empty, so the sync chooses DELETE, which is the route that was just made to
  // fail.
  accounts::Account a;
  a.kind = "offline";
  a.uuid = "u-a";
  test::run_task(social_->sync_skin(a));
  // The service's code is translated before it is logged. The text is Czech because this test does
  // not call english().
  EXPECT_EQ(count_in_log("social: skin upload failed: Moc pokusů, zkus to za 10 minut"), 1u);
  (void)cached(SocialService::CachedList::skins);
  // Only a sync that succeeded may empty the list; after the 429 the first copy still answers.
  EXPECT_EQ(fake_.requests("/skins").size(), 1u);
}

// A player's cape can change through a PUT to /me, so that call drops the cached capes. The test
// fixes how narrow the rule is: the path must be exactly "/me" and the call must succeed.
TEST_F(SocialListsTest, PutClearsTheCapesOnlyAfterASuccessfulPutOfExactlyMe) {
  sign_in();
  struct Case {
    std::string path;
    bool fail;
    bool clears;
  };
  // "/me?x=1" and "/ME" both miss the exact comparison, and the failing "/me" matches but gets a
  // 500. Just the first row clears.
  const std::vector<Case> cases{{"/me", false, true}, {"/me?x=1", false, false}, {"/ME", false, false},
                                {"/me", true, false}, {"/friends", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.fail ? " failing" : ""));
    (void)cached(SocialService::CachedList::capes);
    // The log is not cleared between rows, so the count grows. In the first row it goes from 1 to
    // 2; the second row starts at 2 and stays there.
    const size_t before = fake_.requests("/capes").size();
    if (c.fail)
      fake_.server().route("PUT", std::string(testing::FakeSocial::kBase) + "/me",
                           testing::FakeResponse::json(R"({"error":"error"})", 500));
    (void)call("social_put", {{"path", c.path}, {"body", {{"cape", "x"}}}});
    // Puts a succeeding route back, so that the failure does not carry over into the rows that
    // follow.
    if (c.fail)
      fake_.server().route("PUT", std::string(testing::FakeSocial::kBase) + "/me",
                           testing::FakeResponse::json(R"({"ok":true})"));
    (void)cached(SocialService::CachedList::capes);
    EXPECT_EQ(fake_.requests("/capes").size(), before + (c.clears ? 1 : 0));
  }
}

TEST_F(SocialListsTest, PassThroughCallsKeepQueryAndBody) {
  sign_in();
  fake_.server().clear_log();
  // The query holds an escape on purpose: %20 must arrive as %20, neither decoded to a space nor
  // encoded again to %2520.
  auto got = call("social_get", {{"path", "/friends?online=1&x=%20"}});
  ASSERT_TRUE(got.ok) << got.text();
  EXPECT_EQ(got.value[0]["name"], "Alex");
  ASSERT_EQ(fake_.requests("/friends").size(), 1u);
  EXPECT_EQ(fake_.requests("/friends")[0].query, "online=1&x=%20");

  // An explicit null counts as a body and is sent as the four characters "null" with the JSON
  // content type. Leaving the argument out, as at the end of this test, is an error instead.
  auto post = call("social_post", {{"path", "/party/warp"}, {"body", nullptr}});
  ASSERT_TRUE(post.ok) << post.text();
  auto warps = fake_.requests("/party/warp");
  ASSERT_EQ(warps.size(), 1u);
  EXPECT_EQ(warps[0].body, "null");
  EXPECT_EQ(warps[0].header("content-type"), "application/json");

  auto del = call("social_delete", {{"path", "/skin"}});
  ASSERT_TRUE(del.ok) << del.text();
  EXPECT_EQ(fake_.requests("/skin")[0].method, "DELETE");
  EXPECT_EQ(fake_.requests("/skin")[0].body, "");

  // A body is required, null included.
  auto missing = call("social_post", {{"path", "/party/warp"}});
  EXPECT_FALSE(missing.ok);
}

TEST_F(SocialListsTest, A401FromAPassThroughCallSignsOut) {
  // Chosen before the call, because the error is compared in its English wording.
  english();
  sign_in();
  fake_.server().route("GET", std::string(testing::FakeSocial::kBase) + "/friends",
                       testing::FakeResponse::json(R"({"error":"session expired"})", 401));
  auto got = call("social_get", {{"path", "/friends"}});
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.text(), "Your session expired, sign in again");
  // One event and a status without a session: the page learns of the sign-out although it only
  // asked for its friends.
  EXPECT_EQ(count_events("signed-out"), 1u);
  EXPECT_EQ(call("social_status").value["signedIn"], false);
}

TEST_F(SocialListsTest, HostilePathsAreRefusedWithNothingSent) {
  english();
  sign_in();
  fake_.server().clear_log();
  // One path per rule: no leading slash, dot segments, a double slash, a backslash, a fragment, a
  // space, escaped dots, an escaped slash, a line break and the empty path.
  for (const char* path : {"friends", "/../admin", "//evil.example/x", "/a\\b", "/a#b", "/a b", "/%2e%2e/x",
                           "/a%2Fb", "/a\nb", ""}) {
    SCOPED_TRACE(path);
    for (const char* name : {"social_get", "social_delete"}) {
      auto r = call(name, {{"path", path}});
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.text(), "Invalid path of a friends request");
    }
    // The body is valid, so the path is the only thing left to refuse.
    auto r = call("social_post", {{"path", path}, {"body", Json::object()}});
    EXPECT_EQ(r.text(), "Invalid path of a friends request");
  }
  EXPECT_EQ(rest_requests(), 0u);
}

// feed_path is a plain function of its arguments, so neither a sign-in nor the fake service is
// needed.
TEST_F(SocialListsTest, FeedPathsAreEncoded) {
  struct Case {
    uint32_t offset;
    std::string hashtag, player;
    bool mine;
    std::string path;
  };
  // Empty values keep their names in the query. "é" is two UTF-8 bytes and becomes %C3%A9, "#"
  // becomes %23, and the unreserved characters ~-._ stay. A slash inside a value becomes %2F, so
  // it cannot change the path.
  const std::vector<Case> cases{
      {20, "#pvp", "", false, "/clips/feed?offset=20&hashtag=%23pvp&player=&mine=false"},
      {0, "", "Steve_2", true, "/clips/feed?offset=0&hashtag=&player=Steve_2&mine=true"},
      {4294967295u, "a b&c=d", "é", false,
       "/clips/feed?offset=4294967295&hashtag=a%20b%26c%3Dd&player=%C3%A9&mine=false"},
      {1, "x/../y?", "~-._", false, "/clips/feed?offset=1&hashtag=x%2F..%2Fy%3F&player=~-._&mine=false"},
  };
  for (const auto& c : cases) EXPECT_EQ(feed_path(c.offset, c.hashtag, c.player, c.mine), c.path);
}

TEST_F(SocialListsTest, FeedCommandsSendTheirRequests) {
  sign_in();
  auto feed = call("clips_feed", {{"offset", 20}, {"hashtag", "#pvp"}, {"player", ""}, {"mine", false}});
  ASSERT_TRUE(feed.ok) << feed.text();
  // target is the path and query as received, so this also shows that the escaped hashtag passes
  // the path check unchanged.
  EXPECT_EQ(fake_.requests("/clips/feed")[0].target,
            std::string(testing::FakeSocial::kBase) + "/clips/feed?offset=20&hashtag=%23pvp&player=&mine=false");
  ASSERT_TRUE(call("clips_like", {{"id", "c1"}}).ok);
  // Bodies are compared after parsing, so the order of the keys does not matter.
  EXPECT_EQ(Json::parse(fake_.requests("/clips/like")[0].body), (Json{{"id", "c1"}}));
  ASSERT_TRUE(call("clips_report", {{"id", "c1"}, {"reason", "spam"}}).ok);
  EXPECT_EQ(Json::parse(fake_.requests("/clips/report")[0].body), (Json{{"id", "c1"}, {"reason", "spam"}}));
  ASSERT_TRUE(call("clips_feed_delete", {{"id", "c1"}}).ok);
  EXPECT_EQ(Json::parse(fake_.requests("/clips/delete")[0].body), (Json{{"id", "c1"}}));
  // Argument errors send nothing.
  fake_.server().clear_log();
  EXPECT_FALSE(call("clips_feed", {{"offset", -1}, {"hashtag", ""}, {"player", ""}, {"mine", false}}).ok);
  // 4294967296 is one more than a uint32_t can hold. It has to be refused, since wrapping round
  // would silently ask for offset 0.
  EXPECT_FALSE(call("clips_feed", {{"offset", 4294967296ull}, {"hashtag", ""}, {"player", ""}, {"mine", false}}).ok);
  EXPECT_FALSE(call("clips_like", {{"id", 5}}).ok);
  EXPECT_EQ(rest_requests(), 0u);
}

}  // namespace
}  // namespace zarvo::social
