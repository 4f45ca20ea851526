// Sign-in through the real dispatcher against the fake service: Microsoft
// accounts by stored token or by the session service's join, offline accounts
// by password, account switches, the token file and the reply texts.
#include <sys/stat.h>

#include "net/http.hpp"
#include "social/fixture.hpp"

namespace zarvo::social {
namespace {

// Without an account the login fails by its own text, the logout still succeeds and a request is
// refused for want of a session. None of the three reaches the service.
TEST_F(SocialTest, NothingToSignInWithAndNoSession) {
  english();
  auto status = call("social_status");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value, (Json{{"signedIn", false}, {"uuid", nullptr}}));
  auto login = call("social_login");
  EXPECT_FALSE(login.ok);
  EXPECT_EQ(login.text(), "Add an account first (top right)");
  // Logging out without any account still clears and tells the page.
  EXPECT_TRUE(call("social_logout").ok);
  // A single event: the failed login before it told the page nothing.
  EXPECT_EQ(event_types(), (std::vector<std::string>{"signed-out"}));
  auto req = test::run_task(social_->request("GET", "/friends"));
  ASSERT_FALSE(req.ok());
  EXPECT_EQ(req.error().render(), "You're not signed in to friends");
  EXPECT_TRUE(fake_.server().requests().empty());
}

TEST_F(SocialTest, MicrosoftWithStoredTokenNeedsOneRequestAndOpensTheSocket) {
  auto a = add_msa("Steve", "0123456789abcdef0123456789abcdef");
  // The account holds the uuid without dashes and the service answers with them. The status
  // further down reports the service's form.
  fake_.add_player("stored-token-1", "01234567-89ab-cdef-0123-456789abcdef", "Steve");
  social_->save_token(a.id, "stored-token-1");
  fake_.server().clear_log();

  auto r = call("social_login");
  ASSERT_TRUE(r.ok) << r.text();
  // The token stays inside the service class and is not part of what the page receives.
  EXPECT_FALSE(r.value.contains("token"));
  EXPECT_EQ(r.value["name"], "Steve");
  // The socket opens after the login has already answered, so its first frame has to be waited
  // for.
  ASSERT_TRUE(test::wait_until([&] { return fake_.server().ws_received().size() == 1; }));
  // The first frame is the presence; before any game it is the default.
  EXPECT_EQ(Json::parse(fake_.server().ws_received()[0]),
            (Json{{"type", "presence"}, {"presence", {{"state", "online"}}}}));
  EXPECT_EQ(fake_.requests("/me").size(), 1u);
  // No challenge means the join was skipped: a stored token that /me accepts is enough.
  EXPECT_TRUE(fake_.requests("/challenge").empty());
  // The token rides percent-encoded in the socket's query, nowhere else.
  const auto upgrades = fake_.requests("/ws");
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].query, "token=stored-token-1");
  EXPECT_EQ(call("social_status").value, (Json{{"signedIn", true}, {"uuid", "01234567-89ab-cdef-0123-456789abcdef"}}));
  const auto types = event_types();
  // Counted instead of comparing the whole list, because the socket adds events of its own.
  EXPECT_EQ(std::count(types.begin(), types.end(), "signed-in"), 1);
}

TEST_F(SocialTest, MicrosoftJoinWaitsOutRateLimitsThenLogsIn) {
  auto a = add_msa("Steve", "0123456789abcdef0123456789abcdef");
  // A stored token the service no longer knows: the challenge follows quietly.
  social_->save_token(a.id, "forgotten");
  // The fake's join endpoint gives these statuses in order, here two refusals and then success.
  fake_.script_join({429, 429, 204});
  auto r = call("social_login");
  ASSERT_TRUE(r.ok) << r.text();
  EXPECT_FALSE(r.value.contains("token"));
  EXPECT_EQ(count_in_log("social: Mojang join rate-limited, retrying"), 2u);
  // The pauses go through the fixture, which records them. With no Retry-After the schedule is 4
  // seconds, then 10.
  EXPECT_EQ(sleeps(), (std::vector<std::chrono::milliseconds>{4s, 10s}));
  const auto joins = fake_.join_requests();
  ASSERT_EQ(joins.size(), 3u);
  const Json join = Json::parse(joins[0].body);
  // The serverId comes from the challenge and returns in the /login body below; this shared id
  // ties the join to the sign-in.
  EXPECT_EQ(join, (Json{{"accessToken", "game-token-Steve"},
                        {"selectedProfile", "0123456789abcdef0123456789abcdef"},
                        {"serverId", "srv-1"}}));
  // The game token belongs in the body only, and the stale token of the friends service must not
  // reach the session service as a header.
  EXPECT_EQ(joins[0].header("authorization"), "");
  ASSERT_EQ(fake_.requests("/login").size(), 1u);
  EXPECT_EQ(Json::parse(fake_.requests("/login")[0].body), (Json{{"name", "Steve"}, {"serverId", "srv-1"}}));
  // The new token is stored for the account, in a file only the user reads.
  const Json stored = tokens_on_disk();
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored[a.id], fake_.tokens().back());
  struct stat st {};
  ASSERT_EQ(::stat(tokens_file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions; 0600 is read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(test::wait_until([&] { return fake_.sockets() == 1; }));
}

// One way for the join to be refused. The last status of the script repeats, so {429} alone means
// refused every time, and warnings is the number of rate-limit lines expected in the log.
struct JoinRefusal {
  const char* name;
  std::vector<int> script;
  const char* english;
  size_t warnings;
};

class JoinRefused : public SocialTest, public ::testing::WithParamInterface<JoinRefusal> {};

TEST_P(JoinRefused, GivesItsTextAndNoLogin) {
  english();
  add_msa("Steve", "0123456789abcdef0123456789abcdef");
  fake_.script_join(GetParam().script);
  auto r = call("social_login");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text(), GetParam().english);
  // /login must not be asked, as the service could not confirm a join that never succeeded.
  EXPECT_TRUE(fake_.requests("/login").empty());
  EXPECT_EQ(count_in_log("social: Mojang join rate-limited, retrying"), GetParam().warnings);
  EXPECT_FALSE(social_->session().ok());
}

// Three tries all refused log three warnings, the last one included. Any other refusal ends the
// sign-in at once: {429, 599} logs one warning and then fails, and 599 has no standard phrase,
// hence the placeholder in its text.
INSTANTIATE_TEST_SUITE_P(
    Social, JoinRefused,
    ::testing::Values(JoinRefusal{"rate_limited_thrice", {429}, "Mojang is rate-limiting sign-ins right now (429). Try again in a minute.", 3},
                      JoinRefusal{"forbidden", {403}, "Mojang didn't confirm the account (403 Forbidden)", 0},
                      JoinRefusal{"no_phrase", {429, 599}, "Mojang didn't confirm the account (599 <unknown status code>)", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The join's waits follow the service's Retry-After up to a minute; a longer
// one, or one that cannot be read, never stretches the sign-in.
struct JoinWait {
  const char* name;
  std::vector<int> script;
  // nullptr sends no Retry-After header at all, which differs from one that cannot be read.
  const char* retry_after;
  std::vector<std::chrono::milliseconds> sleeps;
  // Expected join requests, which is one more than the pauses, since each pause is followed by
  // another try.
  size_t joins;
  const char* english;  // nullptr: signed in
};

class JoinWaits : public SocialTest, public ::testing::WithParamInterface<JoinWait> {};

TEST_P(JoinWaits, FollowTheRetryAfter) {
  const JoinWait& c = GetParam();
  english();
  add_msa("Steve", "0123456789abcdef0123456789abcdef");
  // The pointer is tested first because a std::string cannot be built from nullptr.
  fake_.script_join(c.script, c.retry_after ? std::optional<std::string>(c.retry_after) : std::nullopt);
  auto r = call("social_login");
  if (c.english) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text(), c.english);
    EXPECT_TRUE(fake_.requests("/login").empty());
  } else {
    EXPECT_TRUE(r.ok) << r.text();
    EXPECT_EQ(fake_.requests("/login").size(), 1u);
  }
  EXPECT_EQ(sleeps(), c.sleeps);
  EXPECT_EQ(fake_.join_requests().size(), c.joins);
  size_t refusals = 0;
  // Counts the 429 answers the joins should have met, with the index held at the script's last
  // entry. For {429} and 3 joins it reads entry 0 three times and gives 3; for {429, 204} and 2
  // joins it gives 1.
  for (size_t i = 0; i < c.joins; ++i) refusals += c.script[std::min(i, c.script.size() - 1)] == 429;
  EXPECT_EQ(count_in_log("social: Mojang join rate-limited, retrying"), refusals);
}

// A wait of 3600 seconds ends the sign-in after one join, although the next would have succeeded.
// With "2" there are three joins but two pauses, since nothing is waited for after the last. A 503
// is not retried at all.
INSTANTIATE_TEST_SUITE_P(
    Social, JoinWaits,
    ::testing::Values(
        JoinWait{"seconds_asked", {429, 204}, "7", {7s}, 2, nullptr},
        JoinWait{"asked_each_time", {429, 429, 204}, "1", {1s, 1s}, 3, nullptr},
        JoinWait{"past_a_minute_gives_up_at_once", {429, 204}, "3600", {}, 1,
                 "Mojang is rate-limiting sign-ins right now (429). Try again in a minute."},
        JoinWait{"unreadable_keeps_the_schedule", {429, 429, 204}, "soon", {4s, 10s}, 3, nullptr},
        JoinWait{"thrice_with_waits_asked_gives_up", {429}, "2", {2s, 2s}, 3,
                 "Mojang is rate-limiting sign-ins right now (429). Try again in a minute."},
        JoinWait{"busy_service_is_no_rate_limit", {503, 204}, nullptr, {}, 1,
                 "Mojang didn't confirm the account (503 Service Unavailable)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply to /login that lacks the token must leave no trace: no session, no new generation, no
// socket, and the token file as it was.
TEST_F(SocialTest, LoginReplyWithoutTokenChangesNothing) {
  english();
  auto a = add_msa("Steve", "0123456789abcdef0123456789abcdef");
  // An entry of another account, to show that the file is not rewritten or emptied by the failure.
  social_->save_token("someone-else", "kept");
  fake_.login_without_token(true);
  auto r = call("social_login");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text(), "bad login reply");
  EXPECT_FALSE(social_->session().ok());
  EXPECT_EQ(social_->generation(), 0u);
  EXPECT_EQ(tokens_on_disk(), (Json{{"someone-else", "kept"}}));
  EXPECT_EQ(fake_.sockets(), 0u);
}

// Walks an offline account through its whole life: a first login that asks for a password, a
// refused registration, a good one, a later start by token and a wrong password.
TEST_F(SocialTest, OfflineAccountRegistersAndLoadsItsFriends) {
  english();
  auto a = add_offline("Alex");
  auto first = call("social_login");
  EXPECT_FALSE(first.ok);
  // A marker and not a sentence, so it stays the same even though English is set. With no stored
  // token it is given before anything is sent.
  EXPECT_EQ(first.text(), "ZARVO_NEEDS_PASSWORD");
  EXPECT_TRUE(fake_.server().requests().empty());

  auto short_password = call("social_login_password", {{"password", "abc"}, {"register", true}});
  EXPECT_FALSE(short_password.ok);
  EXPECT_EQ(short_password.text(), "The password needs at least 6 characters");

  auto registered = call("social_login_password", {{"password", "hunter22"}, {"register", true}});
  ASSERT_TRUE(registered.ok) << registered.text();
  EXPECT_FALSE(registered.value.contains("token"));
  EXPECT_EQ(registered.value["name"], "Alex");
  // Exactly one sync, for this account: the attempts that failed before it started none.
  EXPECT_EQ(skin_syncs_, (std::vector<std::string>{a.id}));
  auto friends = test::run_task(social_->request("GET", "/friends"));
  ASSERT_TRUE(friends.ok()) << friends.error().render();
  EXPECT_EQ((*friends)[0]["name"], "Alex");
  // Waits for the socket before the session is cleared, so that the connection is not still being
  // opened at that point.
  ASSERT_TRUE(test::wait_until([&] { return fake_.sockets() == 1; }));

  // A later start signs in with the stored token alone.
  social_->clear_session();
  fake_.server().clear_log();
  auto again = call("social_login");
  ASSERT_TRUE(again.ok) << again.text();
  EXPECT_EQ(fake_.requests("/me").size(), 1u);
  // The registration stored its token, so /me alone restores the session and the password is not
  // needed again.
  EXPECT_TRUE(fake_.requests("/login/password").empty());

  auto wrong = call("social_login_password", {{"password", "nope-nope"}, {"register", false}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.text(), "Wrong password");
}

// A stored token counts only if the service knows it and names the same player as the account.
// Names are compared without regard to case, so "alex" serves the account Alex.
TEST_F(SocialTest, OfflineTokenOfAnotherPlayerOrRefusedIsDropped) {
  auto a = add_offline("Alex");
  // A token of the right player in other letter case counts.
  fake_.add_player("tok-case", "u-1", "alex");
  social_->save_token(a.id, "tok-case");
  EXPECT_TRUE(call("social_login").ok);
  social_->clear_session();
  // Another player's token, then an unknown one: removed, the password asked.
  for (const char* token : {"tok-other", "tok-unknown"}) {
    // Only the first token is made known to the service, as Bob's. The second stays unknown, so
    // the loop covers both a wrong owner and a refusal.
    if (std::string(token) == "tok-other") fake_.add_player(token, "u-2", "Bob");
    social_->save_token(a.id, token);
    auto r = call("social_login");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text(), "ZARVO_NEEDS_PASSWORD") << token;
    // A useless token is removed at once; otherwise each later login would try it again.
    EXPECT_FALSE(social_->load_token(a.id).has_value()) << token;
  }
}

TEST_F(SocialTest, PasswordLoginRefusesMicrosoftAccounts) {
  english();
  add_msa("Steve", "0123456789abcdef0123456789abcdef");
  auto r = call("social_login_password", {{"password", "hunter22"}, {"register", false}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text(), "Microsoft accounts sign in by themselves, no password needed");
  // Refused by the kind of the account before anything is sent, so the password never leaves the
  // program.
  EXPECT_TRUE(fake_.server().requests().empty());
  auto bad_args = call("social_login_password", {{"password", 5}});
  EXPECT_FALSE(bad_args.ok);
}

// Both accounts have stored tokens, so the switch needs no input: the notification alone has to
// end Steve's session and open one for Alex.
TEST_F(SocialTest, AnAccountSwitchSignsOutThenInForTheNewAccount) {
  auto steve = add_msa("Steve", "0123456789abcdef0123456789abcdef");
  fake_.add_player("tok-steve", "0123456789abcdef0123456789abcdef", "Steve");
  social_->save_token(steve.id, "tok-steve");
  signed_in_with_socket();
  auto alex = add_offline("Alex");
  fake_.add_player("tok-alex", "u-alex", "Alex");
  social_->save_token(alex.id, "tok-alex");
  ASSERT_TRUE(accounts_->store_account(steve));  // Steve active again, quietly
  // Events up to here belong to the setup; they are cut off below so that only the switch is
  // compared.
  const size_t before = event_types().size();

  // Unlike store_account above, this call tells its listeners, and that is what starts the
  // sign-out and the new sign-in.
  ASSERT_TRUE(accounts_->change_and_notify([&] { return accounts_->set_active(alex.id); }));
  // Any identity ends this wait, so the check after it relies on Steve's being gone when the
  // notification returns.
  ASSERT_TRUE(test::wait_until([&] { return social_->identity().has_value(); }));
  EXPECT_EQ(social_->identity()->second, "Alex");
  auto types = event_types();
  types.erase(types.begin(), types.begin() + static_cast<std::ptrdiff_t>(before));
  // The old socket ended without "offline"; the new one connects.
  ASSERT_TRUE(test::wait_until([&] { return count_events("connected") == 2; }));
  // Read again because "connected" comes after the identity is set. The count of 2 includes the
  // connection of Steve's first session.
  types = event_types();
  types.erase(types.begin(), types.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(types, (std::vector<std::string>{"signed-out", "signed-in", "connected"}));
  // One open connection means that the old socket was closed and not left beside the new one.
  EXPECT_TRUE(test::wait_until([&] { return fake_.server().ws_open() == 1; }));
}

// Two sign-ins overlap. Steve's is stopped between two joins, Alex's runs to its end, and then
// Steve's goes on and succeeds at the join. Its result must be discarded, because the session has
// moved on since it began.
TEST_F(SocialTest, ASlowSignInOfTheOldAccountNeverWins) {
  add_msa("Steve", "0123456789abcdef0123456789abcdef");
  fake_.script_join({429, 204});
  held_ = true;  // Steve's sign-in waits in the join's pause
  std::atomic<bool> done{false};
  test::Answer slow;
  std::thread first([&] {
    slow = call("social_login");
    done = true;
  });
  // The recorded pause proves that the first login is in the middle of its join; going on earlier
  // could let it start after the switch.
  ASSERT_TRUE(test::wait_until([&] { return sleeps().size() == 1; }));
  auto alex = add_offline("Alex");
  fake_.add_player("tok-alex", "u-alex", "Alex");
  social_->save_token(alex.id, "tok-alex");
  auto quick = call("social_login");
  ASSERT_TRUE(quick.ok) << quick.text();
  held_ = false;
  // slow is written by the thread, so it may be read only after the join.
  first.join();
  EXPECT_FALSE(slow.ok);
  ASSERT_TRUE(social_->identity().has_value());
  EXPECT_EQ(social_->identity()->second, "Alex");
  // The late sign-in must not store its token either, or the discarded result would come back at
  // the next start.
  EXPECT_FALSE(social_->load_token("msa-0123456789abcdef0123456789abcdef").has_value());
  EXPECT_EQ(count_events("signed-in"), 1u);
}

// A 401 on an ordinary request ends the session, tells the page once and closes the socket. The
// close is deliberate, so it is not reported as "offline".
TEST_F(SocialTest, AnUnauthorisedReplyEndsTheSessionOnce) {
  english();
  auto a = add_offline("Alex");
  fake_.add_player("tok-a", "u-a", "Alex");
  social_->save_token(a.id, "tok-a");
  signed_in_with_socket();
  // The service forgets the token: the next call ends the session.
  fake_.server().route("GET", std::string(testing::FakeSocial::kBase) + "/friends",
                       testing::FakeResponse::json(R"({"error":"session expired"})", 401));
  auto r = test::run_task(social_->request("GET", "/friends"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render(), "Your session expired, sign in again");
  EXPECT_FALSE(social_->session().ok());
  EXPECT_EQ(count_events("signed-out"), 1u);
  // Its socket closes at once, without "offline".
  ASSERT_TRUE(test::wait_until([&] { return fake_.server().ws_open() == 0; }));
  EXPECT_EQ(count_events("offline"), 0u);
}

TEST_F(SocialTest, RequestPathsOutsideTheServiceAreRefusedUnsent) {
  english();
  auto a = add_offline("Alex");
  fake_.add_player("tok-a", "u-a", "Alex");
  social_->save_token(a.id, "tok-a");
  signed_in_with_socket();
  // Waiting for the first frame puts the socket's upgrade into the log before it is cleared. Only
  // then can the check after the loop demand that no request at all was made.
  ASSERT_TRUE(test::wait_until([&] { return !fake_.server().ws_received().empty(); }));
  fake_.server().clear_log();
  // Escaped slashes, backslashes and dots are refused like the plain ones, and a control character
  // is refused even behind the question mark.
  for (const char* bad : {"friends", "/../admin", "/a//b", "/a\\b", "/a#b", "/a b", "/a\tb", "/%2e%2e/x", "/a%2Fb",
                          "/a%5cb", "", "/x?\x01"}) {
    auto r = test::run_task(social_->request("GET", bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().render(), "Invalid path of a friends request") << bad;
  }
  EXPECT_TRUE(fake_.server().requests().empty());
  // A query stays as it is.
  fake_.server().prefix_route("GET", std::string(testing::FakeSocial::kBase) + "/messages/",
                              [](const testing::FakeRequest&) { return testing::FakeResponse::json("[]"); });
  // Colons and dots in the query are legal and must arrive unchanged.
  auto ok = test::run_task(social_->request("GET", "/messages/u-b?before=2026-12-01T10:00:00.000Z"));
  ASSERT_TRUE(ok.ok()) << ok.error().render();
  ASSERT_EQ(fake_.server().requests().size(), 1u);
  EXPECT_EQ(fake_.server().requests()[0].query, "before=2026-12-01T10:00:00.000Z");
  EXPECT_EQ(fake_.server().requests()[0].header("authorization"), "Bearer tok-a");
}

TEST_F(SocialTest, TheBearerNeverFollowsARedirect) {
  auto a = add_offline("Alex");
  fake_.add_player("tok-a", "u-a", "Alex");
  social_->save_token(a.id, "tok-a");
  ASSERT_TRUE(call("social_login").ok);
  // A second server that would answer the redirected request with success. The failure below can
  // then only come from the redirect not being followed.
  testing::FakeServer elsewhere({.tls = true});
  elsewhere.start();
  elsewhere.route("GET", "/steal", testing::FakeResponse::json("{}"));
  fake_.server().route("GET", std::string(testing::FakeSocial::kBase) + "/moved",
                       testing::FakeResponse::redirect(elsewhere.url("/steal")));
  auto r = test::run_task(social_->request("GET", "/moved"));
  EXPECT_FALSE(r.ok());
  // Checks for no contact at all, which is stronger than a request without the header.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(SocialTest, ADamagedTokenFileIsKeptAside) {
  std::filesystem::create_directories(tokens_file().parent_path());
  { std::ofstream(tokens_file()) << "{not json"; }
  // A file that cannot be parsed counts as having no tokens and is not an error for the caller.
  EXPECT_FALSE(social_->load_token("x").has_value());
  social_->save_token("x", "tok-x");
  // The unreadable text survives under another name, so saving a new token does not destroy what
  // was there.
  EXPECT_EQ(read_text(tokens_file().string() + ".bad"), "{not json");
  EXPECT_EQ(tokens_on_disk(), (Json{{"x", "tok-x"}}));
  // Removing the last entry leaves an empty object.
  social_->save_token("x", std::nullopt);
  EXPECT_EQ(tokens_on_disk(), Json::object());
}

}  // namespace
}  // namespace zarvo::social

namespace zarvo::social {
namespace {

// No token is stored, so the self-test signs in through the join and then makes its two calls. The
// replies are printed as quoted strings, which is why their inner quotes are escaped.
TEST_F(SocialTest, SelfTestPrintsTheLoginAndTwoCalls) {
  add_msa("Steve", "0123456789abcdef0123456789abcdef");
  std::ostringstream out;
  Status st = test::run_task(social_->self_test(out));
  ASSERT_TRUE(st.ok()) << st.error().render();
  EXPECT_EQ(out.str(),
            "login ok: \"Steve\" \"0123456789abcdef0123456789abcdef\"\n"
            "me: Ok(\"{\\\"name\\\":\\\"Steve\\\",\\\"uuid\\\":\\\"0123456789abcdef0123456789abcdef\\\"}\")\n"
            "friends: Ok(\"[{\\\"name\\\":\\\"Alex\\\",\\\"online\\\":true,\\\"uuid\\\":\\\"f1\\\"}]\")\n");
  // The last recorded pause is 3 seconds; the join was accepted at once and added none.
  EXPECT_EQ(sleeps().back(), 3s);

  // Without an account the first line says why.
  ASSERT_TRUE(accounts_->delete_account("msa-0123456789abcdef0123456789abcdef"));
  std::ostringstream failed;
  EXPECT_FALSE(test::run_task(social_->self_test(failed)).ok());
  // The text is Czech because english() is not called, and the output ends there: without a login
  // the two calls are not made.
  EXPECT_EQ(failed.str(), "login failed: Nejdřív přidej účet (vpravo nahoře)\n");
}

}  // namespace
}  // namespace zarvo::social
