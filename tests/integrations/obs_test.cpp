// OBS over its WebSocket server: obs_test through a real dispatcher and
// obs_request directly, against FakeObs on loopback.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "integrations/obs.hpp"
#include "settings/settings.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_obs.hpp"
#include "support/run_task.hpp"
#include "support/temp_home.hpp"
#include "support/wait_until.hpp"

using namespace zarvo;
using namespace zarvo::integrations;
using test::FakeObs;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

const std::string kPassword = "supersecretpassword";
// The proof for kPassword with the two texts in ObsAuthentication below. The exchanges with a
// password expect it as well, so FakeObs has to send that same pair in its Hello.
const std::string kProof = "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=";
const std::string kPlainIdentify = R"({"op":1,"d":{"rpcVersion":1}})";
const std::string kAuthIdentify = R"({"op":1,"d":{"rpcVersion":1,"authentication":")" + kProof + R"("}})";

// Short waits, so the failures that wait come quickly; the defaults have a
// test of their own.
const ObsLimits kQuick{std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)};

// A loopback port nothing listens on.
uint16_t refused_port() {
  // Binding to port 0 lets the kernel pick a free port, whose number is read back before the
  // socket closes. As listen is never called, a connect to that port is refused at once instead of
  // timing out.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void use(SettingsStore& store, const std::string& url, const std::string& password, const std::string& language = "en") {
  // Works on a copy of the current snapshot, so the other settings keep their values. Tests call
  // this between exchanges to change the address, password or language under commands already
  // registered.
  Settings s = *store.snapshot();
  s.obsUrl = url;
  s.obsPassword = password;
  s.language = language;
  ASSERT_TRUE(store.store(s).ok());
}

class Obs : public ::testing::Test {
 protected:
  // The ObsCommands object is a temporary and gone when SetUp returns, so the registered commands
  // must not depend on it. The settings store they use belongs to home_ and lives as long as the
  // fixture.
  void SetUp() override { ObsCommands(home_.settings(), kQuick).register_commands(dispatcher_); }
  void TearDown() override {
    // Ends whatever a test left running and waits for it, so no job still uses the settings or the
    // dispatcher when the members are destroyed.
    jobs_->cancel_all();
    EXPECT_TRUE(jobs_->wait_idle(10s));
  }
  test::Answer obs_test() { return test::call(dispatcher_, "obs_test"); }
  std::string log_text() const {
    // Reads the whole log of this test's home. A log that does not exist yet gives an empty text.
    std::ifstream in(home_.product_config() / "launcher.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  test::TempHome home_;
  std::shared_ptr<JobRegistry> jobs_ = JobRegistry::create();
  // Takes jobs_ in its initializer, so it has to stay declared after it.
  Dispatcher dispatcher_{jobs_};
};

FakeObs::Options mode(FakeObs::Mode m) {
  FakeObs::Options o;
  o.mode = m;
  return o;
}

nlohmann::json parse(const std::string& text) { return nlohmann::json::parse(text); }

TEST(ObsAuthentication, ThePasswordIsProvedByTheProtocolsFormula) {
  EXPECT_EQ(obs_authentication(kPassword, "lM3MkjlwJWiUj5dS0ybMDgWBctciSHY4B5sXIx3uuxQ=",
                               "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="),
            kProof);
}

// When scene_list_d is set, the fake answers with it as the `d` of its response in place of one
// made from `scenes`; that is how malformed answers are sent.
struct SceneCase {
  std::string name;
  std::vector<std::string> scenes;
  std::optional<nlohmann::json> scene_list_d;
  nlohmann::json expected;
};

TEST_F(Obs, ObsTestAnswersTheSceneNamesLastFirst) {
  // Six elements, of which only the first and the last have a text under "sceneName". The number,
  // the numeric name, the object without the key and the null are skipped, and the rest reversed
  // gives B, A.
  const nlohmann::json odd_scenes = nlohmann::json::array(
      {{{"sceneName", "A"}}, 5, {{"sceneName", 7}}, {{"other", "x"}}, nullptr, {{"sceneName", "B"}}});
  const std::vector<SceneCase> cases = {
      {"three scenes", {"A", "B", "C"}, std::nullopt, {"C", "B", "A"}},
      {"no scenes", {}, std::nullopt, nlohmann::json::array()},
      {"no responseData", {}, nlohmann::json{{"requestType", "GetSceneList"}, {"requestId", "0"}},
       nlohmann::json::array()},
      {"responseData not an object", {}, nlohmann::json{{"responseData", nlohmann::json::array({1})}},
       nlohmann::json::array()},
      {"scenes not an array", {}, nlohmann::json{{"responseData", {{"scenes", {{"sceneName", "A"}}}}}},
       nlohmann::json::array()},
      {"elements without a text name skipped", {}, nlohmann::json{{"responseData", {{"scenes", odd_scenes}}}},
       {"B", "A"}},
  };
  for (const auto& c : cases) {
    // The password changes the Identify alone, so the same answer is expected both ways.
    for (bool with_password : {false, true}) {
      SCOPED_TRACE(c.name + (with_password ? " with a password" : " without a password"));
      FakeObs::Options o;
      o.scenes = c.scenes;
      o.scene_list_d = c.scene_list_d;
      o.events = 2;  // events before the Identified and before the response are passed over
      if (with_password) o.password = kPassword;
      FakeObs obs(o);
      // Blanks around the address are not part of it.
      use(home_.settings(), "  " + obs.url() + "\t\n", with_password ? kPassword : "");
      auto a = obs_test();
      ASSERT_TRUE(a.ok) << a.text();
      EXPECT_EQ(a.value, c.expected);
      auto got = obs.received();
      // The Identify and one request; events from OBS call for no reply.
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0], with_password ? kAuthIdentify : kPlainIdentify);
      // Parsed before comparing, so the order of keys doesn't matter here; the next test fixes the
      // exact text.
      EXPECT_EQ(parse(got[1]), parse(R"({"op":6,"d":{"requestType":"GetSceneList","requestId":"0","requestData":{}}})"));
      // The exchange ends with a close of its own.
      ASSERT_TRUE(test::wait_until([&] { return obs.ended() == 1; }));
      EXPECT_TRUE(obs.messages().back().from_client && obs.messages().back().close);
    }
  }
}

TEST_F(Obs, RequestsGoOutOnlyAfterIdentifiedAndEveryResponseComesBackInOrder) {
  FakeObs::Options o;
  o.scenes = {"Menu", "Game"};
  o.password = kPassword;
  o.events = 3;
  // Whatever the client sends before the Identified is recorded before it.
  o.identified_delay = 300ms;
  FakeObs obs(o);
  use(home_.settings(), obs.url(), kPassword);
  // The last request names a scene the fake does not have, so OBS turns it down. It stands for a
  // failed request inside an exchange that succeeds as a whole.
  std::vector<ObsRequest> list = {{"SetCurrentProgramScene", {{"sceneName", "Game"}}},
                                  {"StartRecord", nlohmann::json::object()},
                                  {"SetCurrentProgramScene", {{"sceneName", "Nowhere"}}}};
  auto got = test::run_task(obs_request(home_.settings(), list));
  ASSERT_TRUE(got.ok()) << got.error().render();
  EXPECT_FALSE(obs.request_before_identified());

  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0]["requestId"], "0");
  EXPECT_EQ((*got)[1]["requestId"], "1");
  EXPECT_EQ((*got)[1]["requestType"], "StartRecord");
  // A request OBS rejects still has its response, OBS's status inside.
  EXPECT_EQ((*got)[2]["requestId"], "2");
  EXPECT_EQ((*got)[2]["requestStatus"]["result"], false);
  EXPECT_EQ((*got)[2]["requestStatus"]["code"], 600);

  // Each entry is the direction and the op: 0 Hello, 1 Identify, 2 Identified, 5 event, 6 request
  // with its id, 7 response. With three events before each answer, "in 6 1" may come only after
  // the "out 7" for request 0: requests go one at a time, never in a batch.
  const std::vector<std::string> expected = {
      "out 0",  "in 1",  "out 5", "out 5", "out 5", "out 2",  //
      "in 6 0", "out 5", "out 5", "out 5", "out 7",           //
      "in 6 1", "out 5", "out 5", "out 5", "out 7",           //
      "in 6 2", "out 5", "out 5", "out 5", "out 7", "in close"};
  std::vector<std::string> order;
  // The client's close can reach the fake after obs_request has returned, so the record is
  // complete only once the connection has ended.
  ASSERT_TRUE(test::wait_until([&] { return obs.ended() == 1; }));
  for (const auto& m : obs.messages()) {
    if (m.close) {
      order.push_back(m.from_client ? "in close" : "out close");
      continue;
    }
    auto j = parse(m.text);
    order.push_back((m.from_client ? "in " : "out ") + std::to_string(j["op"].get<int>()) +
                    (j["op"] == 6 ? " " + j["d"]["requestId"].get<std::string>() : ""));
  }
  EXPECT_EQ(order, expected);
  auto sent = obs.received();
  // The Identify comes first, so request N is at index N + 1.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1],
            R"({"op":6,"d":{"requestType":"SetCurrentProgramScene","requestId":"0","requestData":{"sceneName":"Game"}}})");
  EXPECT_EQ(sent[2], R"({"op":6,"d":{"requestType":"StartRecord","requestId":"1","requestData":{}}})");
}

TEST_F(Obs, AnEmptyListClosesRightAfterTheIdentify) {
  // OBS here never identifies: an exchange that waited for it would hang.
  FakeObs obs(mode(FakeObs::Mode::silent_after_identify));
  use(home_.settings(), obs.url(), "");
  const auto start = SteadyClock::now();
  // Called without limits, so the defaults apply and not the fixture's kQuick. That keeps the 3 s
  // bound below clear of the silence limit.
  auto got = test::run_task(obs_request(home_.settings(), {}));
  ASSERT_TRUE(got.ok()) << got.error().render();
  EXPECT_TRUE(got->empty());
  EXPECT_LT(SteadyClock::now() - start, 3s);  // the silence limit is 5 s
  // The fake's Hello, the client's Identify and the client's close.
  ASSERT_TRUE(test::wait_until([&] { return obs.messages().size() == 3; }));
  auto m = obs.messages();
  EXPECT_EQ(m[1].text, kPlainIdentify);
  EXPECT_TRUE(m[2].from_client && m[2].close);
}

struct FailureCase {
  std::string name;
  FakeObs::Options fake;
  std::string password;  // the user's setting
  std::string en;
  std::string cs;
};

TEST_F(Obs, EachFailureIsOneTextInTheUsersLanguageAndLogged) {
  FakeObs::Options with_password;
  with_password.password = kPassword;
  // The wrong password is the right one with a character added, so the search of the log for
  // kPassword at the end would find either. A connection lost after the Identify counts as a
  // refused password; one lost before the Hello, when no password was sent yet, is only a closed
  // connection.
  const std::vector<FailureCase> cases = {
      {"wrong password", with_password, "supersecretpassword!",
       "OBS refused the connection — check the password.", "OBS odmítl připojení — zkontroluj heslo."},
      {"password missing", with_password, "", "OBS refused the connection — check the password.",
       "OBS odmítl připojení — zkontroluj heslo."},
      {"dropped after the Identify", mode(FakeObs::Mode::drop_after_identify), kPassword,
       "OBS refused the connection — check the password.", "OBS odmítl připojení — zkontroluj heslo."},
      {"closed before the Hello", mode(FakeObs::Mode::close_before_hello), kPassword,
       "OBS closed the connection", "OBS ukončil spojení"},
      {"handshake never answered", mode(FakeObs::Mode::stall_handshake), kPassword,
       "OBS isn't responding — is it running with the WebSocket server enabled?",
       "OBS neodpovídá — je spuštěný a má zapnutý WebSocket server?"},
      {"no Hello", mode(FakeObs::Mode::silent_after_handshake), kPassword, "OBS didn't respond",
       "OBS neodpověděl"},
      {"no Identified", mode(FakeObs::Mode::silent_after_identify), kPassword, "OBS didn't respond",
       "OBS neodpověděl"},
  };
  for (const auto& c : cases) {
    for (const std::string language : {"en", "cs"}) {
      SCOPED_TRACE(c.name + " in " + language);
      FakeObs obs(c.fake);
      use(home_.settings(), obs.url(), c.password, language);
      auto a = obs_test();
      ASSERT_FALSE(a.ok);
      const std::string& want = language == "en" ? c.en : c.cs;
      EXPECT_EQ(a.text(), want);
      EXPECT_NE(log_text().find("ERROR"), std::string::npos);
      EXPECT_NE(log_text().find(want), std::string::npos);
    }
  }
  // The password goes into no answer and no log line.
  EXPECT_EQ(log_text().find(kPassword), std::string::npos);
}

TEST_F(Obs, WhatTheWebSocketClientRefusesIsAnsweredWithItsText) {
  // SetUp registered the commands with kQuick, whose connect limit is 1 s. With the default of 4
  // s, the 2 s bound below can tell an immediate refusal from a limit that ran out.
  ObsCommands(home_.settings()).register_commands(dispatcher_);  // the real limits
  const std::string refused = "ws://127.0.0.1:" + std::to_string(refused_port());
  for (const std::string language : {"en", "cs"}) {
    SCOPED_TRACE(language);
    use(home_.settings(), refused, kPassword, language);
    const auto start = SteadyClock::now();
    auto a = obs_test();
    ASSERT_FALSE(a.ok);
    // At once: a refused connection is not the connect limit running out.
    EXPECT_LT(SteadyClock::now() - start, 2s);
    // The text comes from the WebSocket client: it names the host, and the word OBS, found in this
    // integration's own messages, is missing.
    EXPECT_NE(a.text().find("127.0.0.1"), std::string::npos) << a.text();
    EXPECT_EQ(a.text().find("OBS"), std::string::npos) << a.text();
  }
  struct Bad {
    std::string url, en, cs;
  };
  // A wrong scheme, a user and password inside the address, and no scheme at all. The whole answer
  // is compared, so the second case also shows that the password in the address is not repeated to
  // the user.
  for (const Bad& b : {Bad{"http://127.0.0.1:4455", "Invalid connection address", "Neplatná adresa spojení"},
                       Bad{"ws://user:" + kPassword + "@127.0.0.1:4455", "Invalid connection address",
                           "Neplatná adresa spojení"},
                       Bad{"127.0.0.1:4455", "Invalid connection address", "Neplatná adresa spojení"}}) {
    for (const std::string language : {"en", "cs"}) {
      SCOPED_TRACE(b.url + " in " + language);
      use(home_.settings(), b.url, "", language);
      auto a = obs_test();
      ASSERT_FALSE(a.ok);
      EXPECT_EQ(a.text(), language == "en" ? b.en : b.cs);
    }
  }
}

TEST_F(Obs, AMessageThatIsNotJsonIsAnsweredWithTheJsonReadersText) {
  // The expected text is made by running the JSON reader on the very text the fake sends, so this
  // test holds when the reader's wording changes.
  const std::string reader_text = parse_json(FakeObs::kNotJson).error().render();
  ASSERT_FALSE(reader_text.empty());
  // Both places where a message is awaited during the handshake: the Hello, and the reply to the
  // Identify.
  for (FakeObs::Mode m : {FakeObs::Mode::not_json_hello, FakeObs::Mode::not_json_after_identify}) {
    FakeObs obs(mode(m));
    use(home_.settings(), obs.url(), "");
    auto a = obs_test();
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.text(), reader_text);
  }
}

TEST_F(Obs, NothingRunningFirstThenOBSWithAPasswordWithoutARestart) {
  use(home_.settings(), "ws://127.0.0.1:" + std::to_string(refused_port()), "");
  EXPECT_FALSE(obs_test().ok);
  FakeObs::Options o;
  o.password = kPassword;
  o.scenes = {"Intro", "Game"};
  FakeObs obs(o);
  // Only the settings change between the two calls; dispatcher and commands stay the same. The
  // second call can succeed only if address and password are read for each exchange.
  use(home_.settings(), obs.url(), kPassword);
  auto a = obs_test();
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(a.value, nlohmann::json({"Game", "Intro"}));
}

TEST_F(Obs, AWaitingExchangeEndsWithTheCallersJob) {
  // With the 5 s silence limit, an end within 2 s of the cancel can only come from the cancel.
  // Under kQuick the limit itself could end the wait in that time.
  ObsCommands(home_.settings()).register_commands(dispatcher_);  // the real limits
  FakeObs obs(mode(FakeObs::Mode::silent_after_identify));
  use(home_.settings(), obs.url(), "");
  // Shared with the responder, so the promise is still there for a late answer if an assertion
  // leaves the test early.
  auto promise = std::make_shared<std::promise<test::Answer>>();
  Invocation inv;
  inv.name = "obs_test";
  inv.responder = Responder([promise](bool ok, std::string json) {
    promise->set_value(test::Answer{ok, nlohmann::json::parse(json), json});
  });
  dispatcher_.dispatch(std::move(inv));
  // Once the Identify has arrived, the exchange is waiting for an Identified that never comes, so
  // the cancel below meets it in the middle of a wait.
  ASSERT_TRUE(test::wait_until([&] { return obs.received().size() == 1; }));
  const auto start = SteadyClock::now();
  jobs_->cancel_all();
  auto future = promise->get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_LT(SteadyClock::now() - start, 2s);
  auto a = future.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text(), "The operation was cancelled");
  // The connection has to end too, not just the answer to the caller.
  ASSERT_TRUE(test::wait_until([&] { return obs.ended() == 1; }));
}

// The limits as shipped: 4 s for the connection, 5 s of silence. The three
// exchanges run at once, each with a store of its own.
TEST(ObsLimitsAsShipped, AnUnansweredHandshakeFourSecondsASilenceFive) {
  test::TempHome home;
  struct Timed {
    FakeObs::Mode mode;
    std::chrono::milliseconds limit;
    std::string text;
  };
  const std::vector<Timed> cases = {
      {FakeObs::Mode::stall_handshake, 4000ms, "OBS isn't responding — is it running with the WebSocket server enabled?"},
      {FakeObs::Mode::silent_after_handshake, 5000ms, "OBS didn't respond"},
      {FakeObs::Mode::silent_after_identify, 5000ms, "OBS didn't respond"},
  };
  // Held by pointer, so the fakes and stores stay at their addresses while the vectors grow.
  std::vector<std::unique_ptr<FakeObs>> fakes;
  std::vector<std::unique_ptr<SettingsStore>> stores;
  for (size_t i = 0; i < cases.size(); ++i) {
    fakes.push_back(std::make_unique<FakeObs>(mode(cases[i].mode)));
    stores.push_back(std::make_unique<SettingsStore>(home.root() / ("settings-" + std::to_string(i) + ".json")));
    use(*stores.back(), fakes.back()->url(), "", "en");
  }
  // Sized before the threads start: each thread writes only the element of its own index, so no
  // lock is needed and nothing moves.
  std::vector<std::optional<std::string>> texts(cases.size());
  std::vector<std::chrono::milliseconds> took(cases.size());
  std::vector<std::thread> runs;
  for (size_t i = 0; i < cases.size(); ++i)
    runs.emplace_back([&, i] {
      const auto start = SteadyClock::now();
      // One request is enough to make the exchange wait for the Identified; an empty list would
      // close right after the Identify and never meet the silence limit.
      auto got = test::run_task(obs_request(*stores[i], {{"GetSceneList", nlohmann::json::object()}}));
      took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
      // Left unset when the exchange succeeds, which the ASSERT_TRUE below then reports.
      if (!got) texts[i] = got.error().render();
    });
  // Joined before any assertion, since one that returned early would destroy running threads and
  // end the program.
  for (auto& t : runs) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    ASSERT_TRUE(texts[i]);
    EXPECT_EQ(*texts[i], cases[i].text);
    // For the 4 s limit the accepted span is 3950 ms up to 6500 ms: a little slack below for timer
    // rounding, much more above for a busy machine. An exchange that used the other limit's 5 s
    // would still fit, so the message text tells the two apart.
    EXPECT_GE(took[i], cases[i].limit - 50ms);
    EXPECT_LT(took[i], cases[i].limit + 2500ms);
  }
}

}  // namespace
