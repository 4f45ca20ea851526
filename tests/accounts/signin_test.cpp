// Microsoft sign-in, the token chain, the game profile and token refresh,
// against the faked services on loopback.
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "accounts/fixture.hpp"
#include "core/endpoints.hpp"
#include "support/wait_until.hpp"

namespace zarvo::accounts {
namespace {

using namespace std::chrono_literals;
using testing::FakeMsServices;
using testing::FakeResponse;
using testing::FakeServer;

// Fixture for the sign-in tests. SetUp has already asked for a device code once and then emptied
// the server log, so request counts and positions such as reqs[0] begin with what the test itself
// sends.
class SignIn : public AccountsTest {
 protected:
  // The cancel flag lives as long as the module: a start clears what an
  // earlier test left.
  void SetUp() override {
    // The base set-up has to come first, because start() goes through call(), which the base class
    // provides.
    AccountsTest::SetUp();
    ASSERT_TRUE(start().ok);
    ms_.server().clear_log();
  }
  test::Answer start() { return call("ms_login_start"); }
  // Runs the whole chain and returns when it has ended, not after a single request. The interval
  // is in seconds and is waited before the first request too.
  test::Answer poll(uint64_t interval = 5) {
    return call("ms_login_poll", {{"deviceCode", FakeMsServices::kDeviceCode}, {"interval", interval}});
  }
  // Only the profile path is looked up as a GET. Another path that is fetched with GET would count
  // as 0 here.
  size_t count(const std::string& path) { return ms_.server().count(path == "/minecraft/profile" ? "GET" : "POST", path); }
};

TEST_F(SignIn, WholeChainStoresTheAccountAndMakesItActive) {
  // An offline account is put in first, so the test can see that the new record goes behind it and
  // takes over as the active one.
  ASSERT_TRUE(call("add_offline_account", {{"name", "Steve"}}).ok);
  // Reset after the offline account was added, so the 1 expected further down belongs to the
  // sign-in alone.
  social_calls_ = 0;
  auto s = start();
  ASSERT_TRUE(s.ok) << s.text();
  // The raw text is compared, not the parsed value, so the order of the keys is part of the check.
  EXPECT_EQ(s.raw, std::string(R"({"userCode":"ABCD-EFGH","verificationUri":"https://www.microsoft.com/link","deviceCode":")") +
                       FakeMsServices::kDeviceCode + R"(","interval":5,"expiresIn":900})");
  ms_.script_polls({FakeMsServices::ms_error("authorization_pending"), FakeMsServices::ms_error("slow_down"),
                    FakeMsServices::ms_error("slow_down"), FakeMsServices::ms_success()});
  // The clock adds up its sleeps over the whole test, so the wait of this poll is taken as a
  // difference.
  auto before = clock_.slept();
  auto p = poll(5);
  ASSERT_TRUE(p.ok) << p.text();
  // 5, then 5 (pending), then 10 and 15 after each slow_down.
  EXPECT_EQ(clock_.slept() - before, std::chrono::seconds(5 + 5 + 10 + 15));
  // Four scripted replies and four requests: each reply was used once and polling stopped at the
  // success.
  EXPECT_EQ(ms_.device_polls(), 4u);
  // The account id is built from the Minecraft profile id with "msa-" in front, which is why a
  // second sign-in finds the same record.
  std::string id = std::string("msa-") + FakeMsServices::kProfileId;
  // The answer describes the account without its access token or refresh token. Those are checked
  // in the stored record below.
  EXPECT_EQ(p.raw, R"({"id":")" + id + R"(","kind":"msa","username":"Notch","uuid":")" + FakeMsServices::kProfileId +
                       R"(","skinUrl":"http://textures.example/skin/abc","skinVariant":"SLIM","active":true})");
  EXPECT_EQ(social_calls_, 1);

  auto store = module().load();
  // ASSERT rather than EXPECT, because back() on an empty list would be undefined.
  ASSERT_EQ(store->accounts.size(), 2u);
  const Account& a = store->accounts.back();
  EXPECT_EQ(store->active, id);
  EXPECT_EQ(a.refreshToken, FakeMsServices::refresh_token(1));
  EXPECT_EQ(a.xuid, FakeMsServices::kXuid);
  // The stored expiry lies 300 s before the end of the token's life, so a token of 3600 s counts
  // as usable for 3300 s.
  EXPECT_EQ(a.expiresAt, now() + 3600 - 300);
  EXPECT_TRUE(token_has_java_profile(a.accessToken));

  // What was sent: form bodies in order, the scope with "+".
  auto reqs = ms_.server().requests();
  // The requests are in the order they were sent: reqs[0] asks for the device code and reqs[1] is
  // the first poll. The client id is taken from the settings, so the test holds for whichever id
  // they carry.
  EXPECT_EQ(reqs[0].body, "client_id=" + ms_client_id(*home_.settings().snapshot()) + "&scope=XboxLive.signin+offline_access");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The colons of the grant type must arrive as %3A, since the body is form-encoded. Comparing the
  // full string also fixes the order of the fields.
  EXPECT_EQ(reqs[1].body, "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id=" + ms_client_id(*home_.settings().snapshot()) +
                              "&device_code=" + FakeMsServices::kDeviceCode);
  // The profile request is the one step that carries the token in a header. The others send what
  // they need in the body, so an Authorization header there would hand a token to a service that
  // did not ask for it.
  for (const auto& r : reqs)
    if (r.path != "/minecraft/profile") {
      EXPECT_EQ(r.header("Authorization"), "") << r.path;
    }

  // Signing in again replaces the record and moves it to the end.
  ASSERT_TRUE(call("set_active_account", {{"id", "offline-" + offline_uuid("Steve")}}).ok);
  // No new start is needed before this poll. The fake goes on giving its last scripted reply,
  // which is the success.
  ASSERT_TRUE(poll(1).ok);
  store = module().load();
  // Still two records: the second sign-in took the place of the first one instead of adding a
  // third.
  ASSERT_EQ(store->accounts.size(), 2u);
  EXPECT_EQ(store->accounts.back().id, id);
  EXPECT_EQ(store->active, id);
}

TEST_F(SignIn, DeviceCodeReplies) {
  // An error reply without error_description does not fail the command. Missing fields are filled
  // in: empty codes, the link from the endpoint table, an interval of 5 and a life of 900.
  ms_.script_device_code(FakeResponse::json(R"({"error":"invalid_client"})", 400));
  auto a = start();
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.raw, R"({"userCode":"","verificationUri":")" + ms_.server().url("/link") +
                       R"(","deviceCode":"","interval":5,"expiresIn":900})");
  // With an error_description the same status becomes a failure, and the description is shown
  // after "Microsoft: ".
  ms_.script_device_code(FakeResponse::json(R"({"error":"invalid_client","error_description":"AADSTS700016: no app"})", 400));
  EXPECT_EQ(start().text(), "Microsoft: AADSTS700016: no app");
  // Values of the wrong kind count as missing. The negative interval becomes 5, and the "9" that
  // is a string and not a number becomes 900.
  ms_.script_device_code(FakeResponse::json(R"({"user_code":"X","device_code":"Y","interval":-3,"expires_in":"9"})"));
  EXPECT_EQ(start().raw, R"({"userCode":"X","verificationUri":")" + ms_.server().url("/link") +
                             R"(","deviceCode":"Y","interval":5,"expiresIn":900})");
}

// Goes through the replies that end polling for good, and checks the sentence for each and that no
// account file appears.
TEST_F(SignIn, PollFailuresStoreNothing) {
  english();
  struct Case {
    FakeResponse reply;
    std::string text;
  };
  for (const auto& c : {Case{FakeMsServices::ms_error("expired_token"), "The code expired, try again"},
                        Case{FakeMsServices::ms_error("authorization_declined"), "Sign-in was declined"},
                        Case{FakeMsServices::ms_error("bad_verification_code", "Code unknown"), "Microsoft: Code unknown"},
                        Case{FakeMsServices::ms_error("odd_error"), "Microsoft: odd_error"},
                        Case{FakeResponse::code(503, "<html>"),
                             "The Microsoft service is unavailable right now: 503 Service Unavailable"},
                        Case{FakeResponse::ok("<html>", "text/html"), "The Microsoft service is unavailable right now"}}) {
    SCOPED_TRACE(c.text);
    // The pending reply in front makes the failure arrive on the second request, so the loop is
    // known to go on after the first and to stop at the second.
    ms_.script_polls({FakeMsServices::ms_error("authorization_pending"), c.reply});
    ms_.server().clear_log();
    auto a = poll(0);
    EXPECT_FALSE(a.ok);
    // rfind with position 0 tests for a prefix: it gives 0 only if the text begins with c.text,
    // and whatever follows is left open.
    EXPECT_EQ(a.text().rfind(c.text, 0), 0u) << a.text();
  }
  // Nothing in this test adds an account, so the file may not exist at all. A file with an empty
  // list would already mean that a failed sign-in had written something.
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(social_calls_, 0);
}

TEST_F(SignIn, CodeExpiresAfterNineHundredSeconds) {
  // One scripted reply is enough for both polls, because the fake repeats the last one.
  ms_.script_polls({FakeMsServices::ms_error("authorization_pending")});
  auto before = clock_.slept();
  auto a = poll(300);
  // The message is Czech because this test does not call english(), and Czech is what the
  // fixture's settings give.
  EXPECT_EQ(a.text(), "Kód vypršel, zkus to znovu");
  EXPECT_EQ(ms_.device_polls(), 2u);  // at 300 s and 600 s; at 900 s the limit has passed
  EXPECT_EQ(clock_.slept() - before, 900s);
  // An interval beyond the limit waits the limit once, never overflows into no wait.
  before = clock_.slept();
  EXPECT_EQ(poll(std::numeric_limits<uint64_t>::max()).text(), "Kód vypršel, zkus to znovu");
  // The count is unchanged from the first poll: the wait was cut to 900 s, and after it the limit
  // had passed, so no request went out.
  EXPECT_EQ(ms_.device_polls(), 2u);
  EXPECT_EQ(clock_.slept() - before, 900s);
}

TEST_F(SignIn, CancelEndsThePollAfterItsSleep) {
  english();
  // Before any poll: the next poll fails after its first sleep, without a request.
  ASSERT_TRUE(call("ms_login_cancel").ok);
  // The flag is looked at after the sleep and before the request, which is why the request count
  // on the next line is 0.
  EXPECT_EQ(poll(1).text(), "Sign-in cancelled");
  EXPECT_EQ(ms_.device_polls(), 0u);
  // A new start clears it; a cancel while polling ends the poll at the next turn.
  ASSERT_TRUE(start().ok);
  // The cancel comes from inside the handler, while the poll waits for this very reply. The
  // pending answer sends the loop into another turn, and there the flag ends it.
  ms_.server().route("POST", "/consumers/oauth2/v2.0/token", [this](const testing::FakeRequest&) {
    module().login_cancel();
    return FakeMsServices::ms_error("authorization_pending");
  });
  EXPECT_EQ(poll(1).text(), "Sign-in cancelled");
  // Exactly one request: the turn after the cancel ended before it sent a second.
  EXPECT_EQ(ms_.server().count("POST", "/consumers/oauth2/v2.0/token"), 1u);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// The module waits in real time, so a cancellation finds the job inside a wait.
class SignInOnRealTime : public SignIn {
 protected:
  // On the fixture's clock the 900 s would run out without real waiting, and the poll would expire
  // before the test could cancel it.
  Clock& module_clock() override { return real_clock(); }
};

TEST_F(SignInOnRealTime, CancellingTheJobEndsAPollThatWaits) {
  // This reply is repeated for as long as the job lives, so nothing but the cancellation can end
  // the poll early.
  ms_.script_polls({FakeMsServices::ms_error("authorization_pending")});
  // poll() blocks until the command has answered, so it needs a thread of its own while the test
  // cancels from this one.
  auto answer = std::async(std::launch::async, [this] { return poll(1); });
  // A request that has arrived proves that the job is running. Cancelling earlier could find no
  // job at all, and the poll would then go on.
  test::wait_until([&] { return ms_.device_polls() > 0; }, std::chrono::seconds(60));
  ASSERT_GE(ms_.device_polls(), 1u);
  // This cancels the job itself and not the sign-in flag, so the answer is the general
  // cancellation text and not the one for a cancelled sign-in.
  dispatcher().jobs().cancel_all();
  auto a = answer.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text(), "Operace byla zrušena");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SignIn, CancellingTheJobWhileItsRequestIsOutAnswersTheCancellation) {
  // The service holds its answer until the cancelled job has ended, so the
  // request is the operation the cancellation stops; the network layer's own
  // "canceled" must not become the answer.
  auto ended = std::make_shared<std::promise<bool>>();
  // Both objects are shared with the handler, which stays in the server's route table after this
  // test body has returned.
  auto held = std::make_shared<std::atomic<bool>>(false);
  ms_.server().route("POST", "/consumers/oauth2/v2.0/token", [this, ended, held](const testing::FakeRequest&) {
    // Only the first request cancels and waits. A later one would get the pending reply at once.
    if (!held->exchange(true)) {
      dispatcher().jobs().cancel_all();
      // wait_idle runs while the reply is still held back. If the cancellation could not stop a
      // request under way, the job would stay busy, the 30 s would pass and the promise would
      // carry false.
      ended->set_value(dispatcher().jobs().wait_idle(30s));
    }
    return FakeMsServices::ms_error("authorization_pending");
  });
  auto a = poll(1);
  // The future may be taken after the handler has set the value: the promise keeps it, so the
  // order of the two threads does not matter.
  auto f = ended->get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_FALSE(a.ok);
  // The application's own sentence in the user's language, where the network layer would have said
  // "canceled".
  EXPECT_EQ(a.text(), "Operace byla zrušena");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// Goes through the XErr codes that have a sentence of their own, and the neighbours on both sides
// that share the general one. Codes ending in 236 and 237 give the same advice, here seen once in
// each language.
TEST_F(SignIn, XstsErrorsNameTheirCause) {
  struct Case {
    // 64 bits, because these codes are larger than 2147483647 and would not fit a signed 32-bit
    // number.
    uint64_t xerr;
    bool en;
    std::string text;
  };
  for (const auto& c : {
           Case{2148916233, true, "This Microsoft account has no Xbox profile. Sign in once at minecraft.net and try again."},
           Case{2148916233, false, "Tento Microsoft účet nemá Xbox profil. Přihlas se jednou na minecraft.net a zkus to znovu."},
           Case{2148916235, true, "Xbox Live isn't available in your country."},
           Case{2148916235, false, "Xbox Live není ve tvé zemi dostupný."},
           Case{2148916236, true, "This account needs adult verification on the Xbox website (xbox.com)."},
           Case{2148916237, false, "Tento účet musí projít ověřením dospělosti na webu Xboxu (xbox.com)."},
           Case{2148916238, true, "Child account — a parent has to add it to a Microsoft Family."},
           Case{2148916238, false, "Dětský účet — rodič ho musí přidat do Microsoft Family."},
           Case{2148916234, true, "Xbox (XSTS) sign-in failed."},
           Case{2148916239, false, "Xbox (XSTS) přihlášení selhalo."},
       }) {
    SCOPED_TRACE(c.xerr);
    // The language changes between rounds while the module stays the same, so the module must look
    // it up when it makes the message and not keep it from its start.
    ASSERT_TRUE(zarvo::test::settings().update([&](Settings& s) { s.language = c.en ? "en" : "cs"; }));
    // The cause is in the body of the 401, with XErr as a JSON number. The status alone would not
    // tell the rows apart.
    ms_.script_xsts(FakeResponse::json(R"({"Identity":"0","XErr":)" + std::to_string(c.xerr) + "}", 401));
    EXPECT_EQ(poll(1).text(), c.text);
  }
  // Counted over all the rows: the chain stops at XSTS and never goes on to the Minecraft login.
  EXPECT_EQ(count("/authentication/login_with_xbox"), 0u);
}

// Breaks the chain at one step after another and checks the sentence for each. A step that is down
// gives the name of its service and the status, while a refusal gives a message of that step.
TEST_F(SignIn, ChainStepFailures) {
  english();
  // Expected by two rows: a 403 whatever its body says, and a 401 whose errorMessage speaks of an
  // invalid app registration.
  const std::string appid =
      "Microsoft hasn't approved Zarvo Client for Minecraft yet (AppID review). Use an offline account until then.";
  // Each case scripts a fresh set of fakes and signs in through a module of
  // its own pointed at them.
  std::optional<FakeMsServices> fake;
  struct Case {
    std::string name;
    // The script gets the endpoints as well as the fakes, so a row can change a reply or send one
    // step to another address, as the row without a network does.
    std::function<void(FakeMsServices&, Endpoints&)> script;
    std::string text;
  };
  std::vector<Case> cases = {
      {"user auth without Token", [](FakeMsServices& ms, Endpoints&) { ms.script_user_auth(FakeResponse::json(R"({"DisplayClaims":{}})")); },
       "Xbox Live sign-in failed"},
      {"user auth down", [](FakeMsServices& ms, Endpoints&) { ms.script_user_auth(FakeResponse::code(502)); },
       "The Xbox Live service is unavailable right now: 502 Bad Gateway"},
      {"xsts without Token", [](FakeMsServices& ms, Endpoints&) { ms.script_xsts(FakeResponse::json(R"({})")); }, "XSTS failed"},
      {"403", [](FakeMsServices& ms, Endpoints&) { ms.script_login(FakeResponse::json(R"({"error":"FORBIDDEN"})", 403)); }, appid},
      {"invalid app registration",
       [](FakeMsServices& ms, Endpoints&) { ms.script_login(FakeResponse::json(R"({"errorMessage":"Invalid App Registration, see docs"})", 401)); },
       appid},
      {"other login failure", [](FakeMsServices& ms, Endpoints&) { ms.script_login(FakeResponse::json(R"({"errorMessage":"Bad things"})", 400)); },
       "Minecraft sign-in failed (400 Bad Request) Bad things"},
      {"login body not JSON", [](FakeMsServices& ms, Endpoints&) { ms.script_login(FakeResponse::code(418, "teapot")); },
       "Minecraft sign-in failed (418 I'm a teapot) "},
      {"no Java profile", [](FakeMsServices& ms, Endpoints&) { ms.script_profile(FakeResponse::code(404)); },
       "This account doesn't own Minecraft Java Edition."},
      {"profile refused", [](FakeMsServices& ms, Endpoints&) { ms.script_profile(FakeResponse::code(401)); },
       "Couldn't load the profile (401 Unauthorized)"},
      {"profile down", [](FakeMsServices& ms, Endpoints&) { ms.script_profile(FakeResponse::code(503)); },
       "The Minecraft service is unavailable right now: 503 Service Unavailable"},
      {"no network", [](FakeMsServices&, Endpoints& e) { e.set("xbox.xsts", "http://127.0.0.1:1/xsts/authorize"); },
       "No network connection: can't reach Xbox Live"},
      {"MS reply without access token", [](FakeMsServices& ms, Endpoints&) { ms.script_polls({FakeResponse::json(R"({"refresh_token":"x"})")}); },
       "missing MS token"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.reset();
    fake.emplace();
    // A copy that the script may change. It has to be finished before Accounts is built, because
    // the module takes its endpoints in the constructor.
    Endpoints endpoints = fake->endpoints();
    c.script(*fake, endpoints);
    Dispatcher d{JobRegistry::create()};
    // The module has its own endpoints but the fixture's settings, so an account it stored by
    // mistake would show up in the file checked at the end.
    Accounts own(home_.settings(), http_, module_clock(), endpoints);
    own.register_commands(d);
    ASSERT_TRUE(test::call(d, "ms_login_start").ok);
    auto a = test::call(d, "ms_login_poll", {{"deviceCode", FakeMsServices::kDeviceCode}, {"interval", 1}});
    EXPECT_FALSE(a.ok);
    // Only the beginning is compared. The row with a body that is not JSON ends in a blank, and
    // what comes after it is left open.
    EXPECT_EQ(a.text().rfind(c.text, 0), 0u) << a.text();
    // Jobs use the module, so they are cancelled and waited for before it stops. The order matters
    // at the closing brace too: own is declared after d and is destroyed before it, while d still
    // holds the commands registered by own.
    d.close();
    d.jobs().cancel_all();
    EXPECT_TRUE(d.jobs().wait_idle(std::chrono::seconds(30)));
    own.stop(std::chrono::seconds(30));
  }
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// The user reads one sentence in their language; what the transport or the
// parser said (English, bytes and offsets) is in the log only.
TEST_F(SignIn, CausesGoToTheLogNotToTheUser) {
  // Each case scripts a fresh set of fakes and signs in through a module of
  // its own pointed at them.
  std::optional<FakeMsServices> fake;
  struct Case {
    std::string name;
    std::string language;
    std::function<void(FakeMsServices&, Endpoints&)> script;
    std::string text;
    // The start of the log line, up to the place where the cause begins.
    std::string logged;
  };
  // The status is 200, so only the parsing fails. This is what a login page put in between by a
  // network looks like.
  auto html = [](FakeMsServices& ms, Endpoints&) { ms.script_user_auth(FakeResponse::ok("<html>", "text/html")); };
  // Nothing is expected to listen on port 1 of loopback, so the connection is refused at once and
  // no time-out has to be waited for.
  auto unreachable = [](FakeMsServices&, Endpoints& e) { e.set("xbox.xsts", "http://127.0.0.1:1/xsts/authorize"); };
  std::vector<Case> cases = {
      {"HTML for JSON, English", "en", html, "The Xbox Live service is unavailable right now", "auth: Xbox Live answered 200 without JSON: "},
      {"HTML for JSON, Czech", "cs", html, "Služba Xbox Live je teď nedostupná", "auth: Xbox Live answered 200 without JSON: "},
      {"no network, English", "en", unreachable, "No network connection: can't reach Xbox Live", "auth: Xbox Live unreachable: "},
      {"no network, Czech", "cs", unreachable, "Žádné připojení k síti: nelze se spojit se službou Xbox Live", "auth: Xbox Live unreachable: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(home_.settings().update([&](Settings& s) { s.language = c.language; }));
    fake.reset();
    fake.emplace();
    Endpoints endpoints = fake->endpoints();
    c.script(*fake, endpoints);
    Dispatcher d{JobRegistry::create()};
    Accounts own(home_.settings(), http_, module_clock(), endpoints);
    own.register_commands(d);
    // The English and the Czech row expect the same log line, so each searches only the text that
    // was added after this point.
    size_t before = log_text().size();
    ASSERT_TRUE(test::call(d, "ms_login_start").ok);
    auto a = test::call(d, "ms_login_poll", {{"deviceCode", FakeMsServices::kDeviceCode}, {"interval", 1}});
    EXPECT_FALSE(a.ok);
    // Compared in full and not as a prefix: if the cause were appended to the sentence, the test
    // would fail.
    EXPECT_EQ(a.text(), c.text);
    std::string log = log_text().substr(before);
    size_t at = log.find(c.logged);
    EXPECT_NE(at, std::string::npos) << log;
    // Something follows: the cause itself.
    if (at != std::string::npos) {
      // The line must go on after the prefix. "auth: Xbox Live unreachable: " has 29 characters,
      // so if it is found at 100, the newline has to come after 129.
      EXPECT_GT(log.find('\n', at), at + c.logged.size()) << log;
    }
    d.close();
    d.jobs().cancel_all();
    EXPECT_TRUE(d.jobs().wait_idle(std::chrono::seconds(30)));
    own.stop(std::chrono::seconds(30));
  }
}

// A Minecraft token without the Java claim is not accepted as it is. The chain asks launcher/login
// once for another one, and fails if that one has no claim either.
TEST_F(SignIn, TokenWithoutJavaProfileTriesLauncherLoginOnce) {
  ms_.set_login_token_java(false);
  auto a = poll(1);
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(count("/launcher/login"), 1u);
  std::string log = log_text();
  std::string warn = "auth: login_with_xbox returned a token without a Java profile, trying launcher/login";
  size_t first = log.find(warn);
  ASSERT_NE(first, std::string::npos);
  // Searching again from just behind the first hit shows that the warning was written once.
  EXPECT_EQ(log.find(warn, first + 1), std::string::npos);
  // launcher/login's expires_in (7200) counts.
  EXPECT_EQ(module().load()->accounts.back().expiresAt, now() + 7200 - 300);

  english();
  // login_with_xbox still gives tokens without the claim, and this token cannot be read as one
  // that has it, so both ways are used up and the user is told to wait.
  ms_.script_launcher_login(FakeResponse::json(R"({"access_token":"not.a.jwt"})"));
  EXPECT_EQ(poll(1).text(),
            "Mojang is handing out broken sign-ins right now (servers would say Invalid session). Try again in a few "
            "minutes.");
}

TEST_F(SignIn, ReplyDetails) {
  // No refresh token, no expires_in: an empty refresh token and a day of life.
  ms_.script_polls({FakeMsServices::ms_success(false)});
  // This route replaces the fake's own, so that expires_in can be left out of the reply.
  ms_.server().route("POST", "/authentication/login_with_xbox", [](const testing::FakeRequest&) {
    return FakeResponse::json(Json{{"access_token", FakeMsServices::mc_token(true, "nolife")}}.dump());
  });
  // A profile without a skins list, which gives the empty skin fields checked below.
  ms_.script_profile(FakeResponse::json(R"({"id":"abc","name":"N"})"));
  // The profile route no longer checks the bearer; it still gets one.
  ASSERT_TRUE(poll(1).ok);
  // A copy, so the checks do not depend on how long the loaded store lives.
  const Account a = module().load()->accounts.back();
  EXPECT_EQ(a.refreshToken, "");
  // Without expires_in a token counts as good for 86400 s, and the usual 300 s are taken off.
  EXPECT_EQ(a.expiresAt, now() + 86400 - 300);
  EXPECT_EQ(a.id, "msa-abc");
  EXPECT_EQ(a.skinUrl, "");
  EXPECT_EQ(a.skinVariant, "");
  auto reqs = ms_.server().requests();
  // The profile is the last step of the chain, so its request is the last in the log. mc_token
  // gives the same token for the same arguments, which is why it can be built again here.
  EXPECT_EQ(reqs.back().header("Authorization"), "Bearer " + FakeMsServices::mc_token(true, "nolife"));
}

// The first entry whose state is exactly "ACTIVE" is taken, and entries that are not objects are
// skipped. A missing or non-text variant becomes CLASSIC, but an empty one stays empty. A url that
// is not text becomes empty, and so does the whole result when there is no active skin.
TEST(Profile, ActiveSkinTable) {
  struct Case {
    const char* profile;
    // The skin url first, then the variant.
    std::pair<std::string, std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"skins":[{"state":"active","url":"u"}]})", {"", ""}},
           {R"({"skins":[{"state":"ACTIVE","url":"u"}]})", {"u", "CLASSIC"}},
           {R"({"skins":[{"state":"ACTIVE","url":"u","variant":""}]})", {"u", ""}},
           {R"({"name":"x"})", {"", ""}},
           {R"([1])", {"", ""}},
           {R"({"skins":[1,{"state":"ACTIVE","url":"a","variant":"SLIM"},{"state":"ACTIVE","url":"b"}]})", {"a", "SLIM"}},
           {R"({"skins":[{"state":"ACTIVE","url":5,"variant":7}]})", {"", "CLASSIC"}},
       }) {
    EXPECT_EQ(active_skin_of_profile(Json::parse(c.profile)), c.want) << c.profile;
  }
}

// The claim is read from the middle part of the token without checking a signature, so the answer
// only helps to choose the next step. Text that cannot be read gives false and does not throw.
TEST(Profile, JavaProfileClaimIsReadAsAHint) {
  EXPECT_TRUE(token_has_java_profile(FakeMsServices::mc_token(true, "t")));
  EXPECT_FALSE(token_has_java_profile(FakeMsServices::mc_token(false, "t")));
  // "0" is the access token that offline accounts carry. It has no dots and so no part to read.
  EXPECT_FALSE(token_has_java_profile("0"));
  EXPECT_FALSE(token_has_java_profile("a.%%%.b"));
  EXPECT_FALSE(token_has_java_profile("a.bm90IGpzb24.b"));                        // "not json"
  EXPECT_TRUE(token_has_java_profile("a.eyJwcm9maWxlcyI6eyJtYyI6IngifX0=="));     // padding dropped, no signature
  EXPECT_FALSE(token_has_java_profile("a.eyJwcm9maWxlcyI6eyJtYyI6MX19.b"));        // mc is a number
}

TEST_F(SignIn, BearerNeverFollowsARedirectToAnotherHost) {
  FakeServer other;
  std::string other_base = other.start();
  other.route("GET", "/minecraft/profile", FakeResponse::json(R"({"id":"x","name":"y"})"));
  // The target is written as localhost with the port of the second server, so following it leaves
  // the place the token was meant for.
  std::string moved = "http://localhost:" + std::to_string(other.port()) + "/minecraft/profile";
  ms_.script_profile(FakeResponse::redirect(moved));
  std::string token = FakeMsServices::mc_token(true, "redirect");
  // Calls the profile step directly, since the rest of the chain has no part in what a redirect
  // does to the header.
  auto fut = test::start_task(fetch_mc_profile(http_, ms_.endpoints().at("minecraft.profile"), token));
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  (void)fut.get();
  // The redirect has to have been followed, or the empty header below would prove nothing. The
  // assertion also guards front() against an empty log.
  ASSERT_EQ(other.count("GET", "/minecraft/profile"), 1u);
  EXPECT_EQ(other.requests().front().header("Authorization"), "");
}

// Token refresh.
class Refresh : public AccountsTest {
 protected:
  // Writes the store directly and not through a sign-in, so a test chooses the order, the active
  // id and the expiry itself and no request is logged.
  void put(std::vector<Account> accounts, std::string active) {
    AccountStore s{std::move(active), std::move(accounts)};
    ASSERT_TRUE(module().store()->store(s));
  }
};

TEST_F(Refresh, UsableAccountsComeBackWithoutARequest) {
  Account off;
  off.id = "offline-1";
  off.kind = "offline";
  off.accessToken = "0";
  off.expiresAt = 1;  // long past: offline accounts have no expiry
  // One second before its expiry the account is still usable. Together with the row "at expiresAt"
  // in the next test this fixes the border: it is usable while now() is smaller than expiresAt.
  Account m = msa("Notch", now() + 1, true);
  put({off, m}, "offline-1");
  // Without an id the active account is meant.
  auto a = fresh(std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, off);
  auto b = fresh(m.id);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, m);
  EXPECT_EQ(ms_.refresh_requests(), 0u);
}

// Two reasons for a refresh: the expiry has been reached, or the token has no Java claim although
// it would last much longer. The record is renewed where it stands in the list.
TEST_F(Refresh, ExpiredOrClaimlessTokensAreRenewedInPlace) {
  Account off;
  off.id = "offline-1";
  off.kind = "offline";
  struct Case {
    const char* name;
    Account account;
  };
  for (auto& c : {Case{"at expiresAt", msa("Notch", now(), true)},
                  Case{"no Java claim", msa("Notch", now() + 999999, false)}}) {
    SCOPED_TRACE(c.name);
    // The count goes on from one row to the next, so each row compares against its own starting
    // value.
    size_t before = ms_.refresh_requests();
    put({c.account, off}, "offline-1");
    // The fake refuses refresh tokens it has not been told about, so the one from this row is
    // announced first.
    ms_.accept_refresh_token(c.account.refreshToken);
    auto a = fresh(c.account.id);
    ASSERT_TRUE(a) << a.error().render();
    EXPECT_EQ(ms_.refresh_requests(), before + 1);
    EXPECT_NE(a->accessToken, c.account.accessToken);
    EXPECT_TRUE(token_has_java_profile(a->accessToken));
    EXPECT_NE(a->refreshToken, c.account.refreshToken);  // the rotated one
    auto s = module().load();
    // Neither the order nor the active account moved.
    EXPECT_EQ(s->active, "offline-1");
    ASSERT_EQ(s->accounts.size(), 2u);
    // The caller gets the same record that was stored, not one that differs from the file.
    EXPECT_EQ(s->accounts[0], *a);
    EXPECT_EQ(s->accounts[1].id, "offline-1");
    // And the request carried the stored refresh token, in the Part's order.
    auto reqs = ms_.server().requests();
    // The log also holds the later steps of the chain, so the refresh request is picked out by the
    // beginning of its body.
    for (const auto& r : reqs)
      if (r.body.rfind("grant_type=refresh_token", 0) == 0) {
        EXPECT_EQ(r.body, "grant_type=refresh_token&client_id=" + ms_client_id(*home_.settings().snapshot()) + "&refresh_token=" +
                              c.account.refreshToken + "&scope=XboxLive.signin+offline_access");
      }
    // Emptied so that the next row compares its refresh token with its own request only.
    ms_.server().clear_log();
  }
  // A refresh leaves the same account active, so the call that a sign-in makes once is not made
  // here.
  EXPECT_EQ(social_calls_, 0);
}

TEST_F(Refresh, RejectedRefreshKeepsTheRecord) {
  english();
  Account m = msa("Notch", now() - 10, true, 7);  // the fake accepts only refresh token 1
  // An empty refresh token is still sent and then refused. The count of 1 at the end shows that
  // the request went out.
  m.refreshToken = "";
  put({m}, m.id);
  auto a = fresh(std::nullopt);
  ASSERT_FALSE(a);
  EXPECT_EQ(error_to_text(a.error()), "Your sign-in expired — sign in to Notch again");
  // The record survives the refusal unchanged, so the account stays in the list and the user can
  // sign in to it again.
  EXPECT_EQ(module().load()->accounts.front(), m);
  EXPECT_EQ(ms_.refresh_requests(), 1u);
}

TEST_F(Refresh, NoAccount) {
  auto a = fresh(std::nullopt);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().render(), "Nejdřív přidej účet (vpravo nahoře)");
  // There is an account now but no active one. Asking without an id must fail and not pick the
  // only record, and an id that is not in the list fails as well.
  put({msa("Notch", now() + 100, true)}, "");
  EXPECT_FALSE(fresh(std::nullopt));
  EXPECT_FALSE(fresh("msa-other"));
}

// Callers that need the same account while its refresh is running wait for that refresh. A second
// one would send a refresh token that the first has already rotated.
TEST_F(Refresh, ConcurrentCallersShareOneRefresh) {
  Account m = msa("Notch", now() - 1, true);
  put({m}, m.id);
  ms_.set_refresh_delay(300ms);  // long enough for every caller to arrive while it runs
  std::vector<std::future<Result<Account>>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [this, id = m.id] { return fresh(id); }));
  std::vector<std::string> tokens;
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r) << r.error().render();
    tokens.push_back(r->accessToken);
  }
  EXPECT_EQ(ms_.refresh_requests(), 1u);
  // The rest of the chain was shared too, not only the request to Microsoft.
  EXPECT_EQ(ms_.server().count("POST", "/authentication/login_with_xbox"), 1u);
  // All callers got the same token, and the next check finds it in the store.
  for (const auto& t : tokens) EXPECT_EQ(t, tokens.front());
  EXPECT_EQ(module().load()->accounts.front().accessToken, tokens.front());
  // A later call finds the stored token usable.
  ASSERT_TRUE(fresh(m.id));
  EXPECT_EQ(ms_.refresh_requests(), 1u);
}

// A caller whose job is cancelled stops waiting on the shared refresh at
// once; the refresh itself goes on for the others.
TEST_F(Refresh, ACancelledCallerOfASharedRefreshStopsWaiting) {
  Account m = msa("Notch", now() - 1, true);
  put({m}, m.id);
  ms_.set_refresh_delay(8s);  // the refresh outlasts the cancelled caller's wait below
  // This caller starts the refresh. The wait for its request makes sure that the second caller
  // finds the refresh already running.
  auto first = test::start_task(module().get_fresh_account(m.id));
  ASSERT_TRUE(test::wait_until([&] { return ms_.refresh_requests() == 1; }, 30s));

  // The second caller runs as a job does: on a strand, with a cancellation
  // slot its job emits on.
  auto strand = rt::asio::make_strand(rt::workers());
  // Shared, because the posted handler and the detached coroutine may still use the signal when
  // this function has moved on.
  auto signal = std::make_shared<rt::asio::cancellation_signal>();
  auto answer = std::make_shared<std::promise<Result<Account>>>();
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  // The lambda captures nothing and gets everything as a parameter. Parameters are copied into the
  // coroutine's frame, while captures would stay in the lambda object, which a detached coroutine
  // can outlive.
  auto caller = [](Accounts* accounts, std::string id, std::shared_ptr<std::promise<Result<Account>>> out,
                   std::shared_ptr<std::atomic<bool>> started) -> rt::Task<void> {
    started->store(true);
    try {
      out->set_value(co_await accounts->get_fresh_account(std::move(id)));
    } catch (const boost::system::system_error& ex) {
      // Cancelled before it reached the shared wait: a later step threw.
      Error e(ex.what());
      // Gives a cancellation that arrives as an exception the same flag as one that is returned,
      // so the check below holds for both.
      e.canceled = ex.code() == rt::asio::error::operation_aborted;
      out->set_value(std::move(e));
    }
  };
  // The slot is bound to the completion token, and that is how the signal reaches whatever the
  // coroutine is waiting on.
  rt::asio::co_spawn(strand, caller(&module(), m.id, answer, waiting),
                     rt::asio::bind_cancellation_slot(signal->slot(), rt::asio::detached));
  ASSERT_TRUE(test::wait_until([&] { return waiting->load(); }, 30s));
  // Emitted on the strand, because a signal may not be used from one thread while the coroutine
  // runs on another. The strand runs this handler only after the coroutine has suspended.
  rt::asio::post(strand, [signal] { signal->emit(rt::asio::cancellation_type::terminal); });
  auto got = answer->get_future();
  // 4 s is less than the 8 s the refresh is held up, so an answer within this time cannot come
  // from a finished refresh.
  ASSERT_EQ(got.wait_for(4s), std::future_status::ready);
  auto r = got.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().canceled) << r.error().render();
  // The refresh still runs for the first caller.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(ms_.refresh_requests(), 1u);
}

// The account has expired, so asking for the session has to refresh it first. The token handed out
// is then the one that was stored.
TEST_F(Refresh, ActiveSessionForOtherModules) {
  Account m = msa("Notch", now() - 1, true);
  put({m}, m.id);
  auto fut = test::start_task(module().fresh_active_session());
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  auto s = fut.get();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->uuid, FakeMsServices::kProfileId);
  EXPECT_EQ(s->name, "Notch");
  EXPECT_EQ(s->kind, "msa");
  EXPECT_EQ(s->access_token, module().load()->accounts.front().accessToken);
}

// A module of its own, as the App builds one, asked for a fresh token on the
// worker pool.
std::future<Result<Account>> fresh_from(Accounts& accounts, std::string id) {
  return test::start_task(accounts.get_fresh_account(std::move(id)));
}

TEST_F(Refresh, AModuleDestroyedWhileItsRefreshWaitsEndsItAndItsCallersHearWhy) {
  Account m = msa("Notch", now() - 1, true);
  put({m}, m.id);
  // Microsoft answers only after the module is gone.
  ms_.set_refresh_delay(5s);
  // Built on the same settings as the fixture's module, so it reads the account that put() has
  // just stored.
  auto own = std::make_unique<Accounts>(home_.settings(), http_, clock_, ms_.endpoints());
  auto call = fresh_from(*own, m.id);
  ASSERT_TRUE(test::wait_until([&] { return ms_.refresh_requests() == 1; }, 30s));
  // Destroyed while its request is out. The destructor has to end the refresh and answer the
  // waiting caller, or the future below would not become ready.
  own.reset();
  ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().canceled) << r.error().render();
  // Nothing was stored from a refresh that did not finish.
  EXPECT_EQ(module().load()->accounts.front(), m);
}

TEST_F(Refresh, ARefreshAskedForAfterStopFailsAsCancelledWithoutARequest) {
  Account m = msa("Notch", now() - 1, true);
  put({m}, m.id);
  Accounts own(home_.settings(), http_, clock_, ms_.endpoints());
  // From here on the module starts no refresh, so the expired account fails with the canceled flag
  // and the request count stays 0.
  own.stop(1s);
  auto call = fresh_from(own, m.id);
  ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().canceled);
  EXPECT_EQ(ms_.refresh_requests(), 0u);
  // A usable account needs no refresh and still comes back.
  ASSERT_TRUE(own.store()->store(AccountStore{m.id, {msa("Notch", now() + 999, true)}}));
  // The same id with an expiry 999 s ahead is answered from the store, which a stopped module can
  // still read.
  auto usable = fresh_from(own, m.id);
  ASSERT_EQ(usable.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(usable.get());
}

}  // namespace
}  // namespace zarvo::accounts
