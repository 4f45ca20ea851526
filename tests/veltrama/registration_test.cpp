// Registration through veltrama_connect: the request, every outcome with its
// text and retry delay, pending cleared on every way out, the token stored
// 0600 and the link started; then veltrama_status and open_music_app, and the
// walk of a new user.
#include <sys/stat.h>

#include <cstdlib>

#include "veltrama/fixture.hpp"

namespace zarvo::veltrama {
namespace {

// Plays the peer's side of a registration through the fixture's fake and checks four places for
// each result: the caller's answer, the status snapshot, the "veltrama-status" events and the
// token file. A test sets the script before it calls, because the fake answers from it as soon as
// the request arrives. Tests that must act in the middle use call_async, wait for a visible sign
// that the call has got far enough, and then push a line, expire the 330 s wait or cancel. The
// music app tests swap PATH and read back a log of what was started.
std::string resolved(const json& params) {
  return json{{"jsonrpc", "2.0"}, {"method", "registration.resolved"}, {"params", params}}.dump();
}

// A file that cannot be read by stat leaves the zeroed struct, so the result is 0 and a comparison
// with 0600 fails instead of reading garbage.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // st_mode also holds the file type: a regular private file is 0100600, and the mask leaves 0600.
  // Setuid, setgid and sticky bits stay in, so an unexpected one shows up.
  return st.st_mode & 07777;
}

TEST_F(LinkTest, RegistrationRequestInTheUsersLanguage) {
  for (bool english : {true, false}) {
    // Must live through the whole round: registration_params() below builds the expected text in
    // the current language, which has to be the one the request was sent in.
    Language lang(home_.settings(), english);
    // A denial ends the call at once and starts no link, so app.register stays the last line the
    // fake receives.
    fake_->registration_script({resolved(json{{"status", "denied"}})});
    auto a = call("veltrama_connect");
    EXPECT_FALSE(a.ok);
    auto sent = fake_->requests("app.register");
    ASSERT_FALSE(sent.empty());
    // The fake keeps the requests of earlier rounds, so this round's is the last one.
    const json& r = sent.back();
    EXPECT_EQ(r["id"], 1);
    EXPECT_EQ(r["jsonrpc"], "2.0");
    EXPECT_EQ(r["params"], registration_params());
    // Compares the raw line, which the parsed checks above cannot do: key order and spacing count
    // too. The final newline is cut off because the fake records lines without it.
    EXPECT_EQ(fake_->lines().back().text, write_rpc_request("app.register", 1, registration_params()).substr(
                                              0, write_rpc_request("app.register", 1, registration_params()).size() - 1));
  }
}

TEST_F(LinkTest, RegistrationOutcomes) {
  struct Row {
    std::string name;
    std::vector<std::string> script;
    // Passed to the fake with the script; with an empty script the connection simply ends without
    // a decision.
    bool close_after;
    std::optional<std::string> failure;  // none: success
    // Checked for failed rows only. The delay may come beside the status or from inside
    // error.data, and both must end up here.
    std::optional<uint64_t> retry;
  };
  // Shared by the approved row and by the checks on the file and on session.hello further down.
  const std::string token = remember("granted-token-7");
  // A known error name wins over the message:
  // {"message":"x","data":{"name":"RegistrationDenied","retryAfterMs":5000}} gives "denied" and
  // 5000, not "x". Without a name the message itself is the text, as with "nope" and "quota". In
  // the last row the reply with id 2 is passed over because the registration went out as id 1, and
  // the walk goes on to the denial.
  std::vector<Row> rows = {
      {"acknowledged, then approved", {R"({"id":1,"result":{"status":"pending"}})", resolved({{"status", "approved"}, {"token", token}})},
       false, std::nullopt, std::nullopt},
      {"error reply with a message", {R"({"id":1,"error":{"code":-1,"message":"nope"}})"}, false, "nope", std::nullopt},
      {"error reply denied by name", {R"({"id":1,"error":{"message":"x","data":{"name":"RegistrationDenied","retryAfterMs":5000}}})"},
       false, "denied", 5000},
      {"denied with a delay", {resolved({{"status", "denied"}, {"retryAfterMs", 60000}})}, false, "denied", 60000},
      {"error named RegistrationDenied", {resolved({{"status", "error"}, {"error", {{"data", {{"name", "RegistrationDenied"}, {"retryAfterMs", 5000}}}}}})},
       false, "denied", 5000},
      {"error named Blocked", {resolved({{"status", "error"}, {"error", {{"data", {{"name", "Blocked"}}}}}})}, false, "blocked",
       std::nullopt},
      {"blocked", {resolved({{"status", "blocked"}, {"retryAfterMs", 1}})}, false, "blocked", 1},
      {"expired by Veltrama", {resolved({{"status", "expired"}})}, false, "expired", std::nullopt},
      {"error with only a message", {resolved({{"status", "error"}, {"error", {{"message", "quota"}}}})}, false, "quota",
       std::nullopt},
      {"resolved without params", {R"({"jsonrpc":"2.0","method":"registration.resolved"})"}, false, "error", std::nullopt},
      {"status not a string", {resolved({{"status", 1}})}, false, "error", std::nullopt},
      {"approved without a token", {resolved({{"status", "approved"}})}, false, "no token", std::nullopt},
      {"closed", {}, true, "connection closed", std::nullopt},
      {"others ignored first",
       {"not json", R"({"jsonrpc":"2.0","method":"player.state","params":{}})", R"({"id":2,"error":{"message":"x"}})",
        resolved({{"status", "denied"}})},
       false, "denied", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    build();
    // The approved row leaves its token behind; without this the later rows would find a token
    // file that they did not write.
    std::filesystem::remove(token_file());
    fake_->registration_script(r.script, r.close_after);
    // Marks where this row's events begin, so that those of earlier rows are not taken for its
    // own.
    const size_t events_before = recorder_.of("veltrama-status").size();
    auto a = call("veltrama_connect");
    EXPECT_EQ(a.ok, !r.failure) << a.raw;
    if (r.failure) {
      EXPECT_EQ(a.text(), *r.failure);
    }
    auto s = link_->status_snapshot();
    EXPECT_FALSE(s.pending);
    auto events = recorder_.of("veltrama-status");
    // At least two new events are needed, pending on and pending off. With 4 events before the
    // call there must be 6 or more, and events[4] is the first of this row.
    ASSERT_GT(events.size(), events_before + 1);
    EXPECT_EQ(events[events_before]["pending"], true);
    EXPECT_EQ(events.back()["pending"], false);
    if (r.failure) {
      // The page reads the same text from the status that the caller got as its answer.
      EXPECT_EQ(s.error, r.failure);
      EXPECT_EQ(s.retryAfterMs, r.retry);
      EXPECT_FALSE(std::filesystem::exists(token_file()));
      EXPECT_FALSE(link_->link_running());
    } else {
      EXPECT_EQ(read_text(token_file()), token);
      EXPECT_EQ(mode_of(token_file()), 0600u);
      // The link comes up on its own after the call, so its session.hello can be read only once
      // the status says connected.
      ASSERT_TRUE(test::wait_until([&] { return link_->status_snapshot().connected; }));
      EXPECT_EQ(fake_->requests("session.hello").back()["params"]["token"], token);
    }
  }
}

// The mode given when a file is opened counts only if that call creates it. Writing over an
// existing 0644 file would therefore keep the token readable by others unless the mode is set as
// well.
TEST_F(LinkTest, ApprovalWritesTheTokenPrivateOverAWiderFile) {
  std::filesystem::create_directories(home_.product_config());
  // The temporary stream closes at the end of the statement, so the file exists with its content
  // before its mode is changed.
  std::ofstream(token_file()) << "old";
  ::chmod(token_file().c_str(), 0644);
  fake_->registration_script({resolved({{"status", "approved"}, {"token", remember("fresh-token")}})});
  auto a = call("veltrama_connect");
  EXPECT_TRUE(a.ok) << a.raw;
  EXPECT_EQ(mode_of(token_file()), 0600u);
  EXPECT_EQ(read_text(token_file()), "fresh-token");
}

// Approval alone is not success: if the token cannot be stored, the call fails and no link is
// started with it.
TEST_F(LinkTest, ATokenThatCannotBeWrittenIsTheFailure) {
  // The product folder is a file: the token's folder cannot be made.
  std::filesystem::create_directories(home_.config());
  std::ofstream(home_.product_config()) << "in the way";
  fake_->registration_script({resolved({{"status", "approved"}, {"token", remember("unstorable")}})});
  auto a = call("veltrama_connect");
  EXPECT_FALSE(a.ok);
  auto s = link_->status_snapshot();
  EXPECT_FALSE(s.pending);
  // The wording depends on the failure met, so the status is compared with the answer instead of a
  // fixed text.
  EXPECT_EQ(s.error, std::optional<std::string>(a.text()));
  EXPECT_FALSE(link_->link_running());
}

TEST_F(LinkTest, NoDecisionExpiresAfterTheDeadline) {
  // This reply only acknowledges the request; it is no decision, so the call goes on waiting.
  fake_->registration_script({R"({"id":1,"result":{"status":"pending"}})"});
  // A plain call would block here until the deadline, which this test itself has to trigger.
  auto answer = call_async("veltrama_connect");
  // Both signs are needed: expiring before the wait is listed would have nothing to end, and the
  // request count below needs the line to have been read.
  ASSERT_TRUE(test::wait_until([&] { return deadline_waiting(330s) && fake_->requests("app.register").size() == 1; }));
  EXPECT_TRUE(link_->status_snapshot().pending);
  // A second connect while pending answers at once and asks nothing.
  auto second = call("veltrama_connect");
  EXPECT_TRUE(second.ok) << second.raw;
  EXPECT_EQ(fake_->requests("app.register").size(), 1u);
  // Ends the 330 s wait by hand, so the test does not spend that time.
  expire(330s);
  auto a = answer.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text(), "expired");
  EXPECT_FALSE(link_->status_snapshot().pending);
  EXPECT_EQ(link_->status_snapshot().error, std::optional<std::string>("expired"));
}

// The wait for Veltrama's decision races its expiry (an ||): a cancellation
// ends both sides, and the caller reads that it cancelled, in its language.
TEST_F(LinkTest, ACancelledRegistrationIsNoLongerPending) {
  struct Case {
    bool english;
    const char* answer;
  };
  const Case cases[] = {{false, "Operace byla zrušena"}, {true, "The operation was cancelled"}};
  // Total of app.register requests expected so far: 2 after the first round, 4 after the second.
  size_t registrations = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Language lang(home_.settings(), c.english);
    // An empty script answers nothing, so only the cancellation can end this registration.
    fake_->registration_script({});
    // This round's own wait for the decision (earlier rounds' waits stay listed).
    auto expiries = [&] {
      auto all = deadlines();
      return std::count(all.begin(), all.end(), std::chrono::milliseconds(330s));
    };
    // In the second round the list already holds 330 s waits, so asking whether there is one would
    // pass too early; the count has to grow.
    const auto before = expiries();
    auto answer = call_async("veltrama_connect");
    // Pending alone is not enough, since it may be set before the wait begins, and the
    // cancellation is meant to hit the wait.
    ASSERT_TRUE(test::wait_until([&] { return link_->status_snapshot().pending && expiries() > before; }));
    dispatcher_->jobs().cancel_all();
    auto a = answer.get();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text(), c.answer);
    EXPECT_FALSE(link_->status_snapshot().pending);
    // The last event must say so too, or a page that follows events would keep showing a
    // registration in progress.
    EXPECT_EQ(recorder_.of("veltrama-status").back()["pending"], false);
    // A new registration goes ahead (nothing left pending).
    fake_->registration_script({resolved({{"status", "denied"}})});
    auto again = call("veltrama_connect");
    EXPECT_EQ(again.text(), "denied");
    // One for the cancelled registration and one for the denied one after it.
    registrations += 2;
    // The fake may still be reading the cancelled registration's line.
    EXPECT_TRUE(test::wait_until([&] { return fake_->requests("app.register").size() == registrations; }))
        << fake_->requests("app.register").size();
  }
}

// Each condition is taken away alone, so each message can be traced to its own cause. Both are
// checked before anything is sent or published.
TEST_F(LinkTest, RegistrationWithoutVeltramaOrAConfigurationFolder) {
  for (bool english : {true, false}) {
    Language lang(home_.settings(), english);
    no_runtime_ = true;
    no_config_ = false;
    auto a = call("veltrama_connect");
    EXPECT_EQ(a.text(), english ? "Veltrama isn't running or its API is off" : "Veltrama neběží nebo má vypnuté API");
    no_runtime_ = false;
    no_config_ = true;
    auto b = call("veltrama_connect");
    EXPECT_EQ(b.text(), english ? "There is nowhere to store the token" : "Není kam uložit token");
  }
  no_config_ = false;
  // No line reached the fake and no event went out: pending was never raised, so there was nothing
  // to take back.
  EXPECT_TRUE(fake_->lines().empty());
  EXPECT_TRUE(recorder_.of("veltrama-status").empty());
  EXPECT_FALSE(link_->status_snapshot().pending);
  EXPECT_FALSE(std::filesystem::exists(home_.root() / "ZarvoClient"));
}

TEST_F(LinkTest, StatusWithoutRuntimeFolderOrToken) {
  no_runtime_ = true;
  std::filesystem::create_directories(home_.product_config());
  // A token file with nothing but white space counts as no token, so registered stays false
  // although the file exists.
  std::ofstream(token_file()) << " \n ";
  json s = page_status();
  EXPECT_EQ(s["available"], false);
  EXPECT_EQ(s["registered"], false);
  no_runtime_ = false;
  store_token("tok-1", "\t");
  s = page_status();
  EXPECT_EQ(s["available"], true);
  EXPECT_EQ(s["registered"], true);
  EXPECT_EQ(s["connected"], false);
}

// The fake launchers on a PATH of the test's own.
class MusicAppTest : public LinkTest {
 protected:
  // The base comes first because home_ is used right after it. PATH is replaced, not extended, so
  // a music app installed on the machine can't be found and started by a test.
  void SetUp() override {
    LinkTest::SetUp();
    bin_ = home_.root() / "bin";
    std::filesystem::create_directories(bin_);
    log_ = home_.root() / "started.log";
    // getenv returns null for an unset variable, and a string must not be built from null.
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    ::setenv("PATH", bin_.c_str(), 1);
    ::setenv("FAKE_MUSIC_APP_LOG", log_.c_str(), 1);
    ::unsetenv("FAKE_MUSIC_APP_STAY");
  }
  // Undoes SetUp in reverse. The environment belongs to the whole process, so what is left changed
  // here would reach the tests that run later.
  void TearDown() override {
    // Releases a program still waiting for this file, also when a test stopped early at a failed
    // ASSERT.
    std::ofstream(home_.root() / "go");
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("FAKE_MUSIC_APP_LOG");
    ::unsetenv("FAKE_MUSIC_APP_STAY");
    LinkTest::TearDown();
  }
  // The name in the folder is what open_music_app looks up and what the log shows. Execute
  // permission is set explicitly because a PATH search passes over files without it.
  void install(const std::string& name) {
    std::filesystem::copy_file(ZARVO_FAKE_MUSIC_APP, bin_ / name);
    std::filesystem::permissions(bin_ / name, std::filesystem::perms::owner_all);
  }
  // name, pid of each start
  std::vector<std::pair<std::string, pid_t>> starts() const {
    std::vector<std::pair<std::string, pid_t>> out;
    // Reads pairs until one is incomplete, so a name whose pid is not written yet is not counted
    // as a start.
    std::istringstream in(read_text(log_));
    std::string name;
    pid_t pid;
    while (in >> name >> pid) out.emplace_back(name, pid);
    return out;
  }
  std::filesystem::path bin_, log_;
  std::string old_path_;
};

// With only korvix on the PATH, the names that cannot be started must be passed over without
// failing the call.
TEST_F(MusicAppTest, OnlyKorvixIsStartedAndReaped) {
  install("korvix");
  auto a = call("open_music_app");
  EXPECT_TRUE(a.ok) << a.raw;
  EXPECT_EQ(a.value, nullptr);
  // The call can answer before the program has written its log line.
  ASSERT_TRUE(test::wait_until([&] { return starts().size() == 1; }));
  // Before C++20 a lambda cannot capture a structured binding directly, hence the pid = pid copy
  // below.
  auto [name, pid] = starts()[0];
  EXPECT_EQ(name, "korvix");
  // Reaped once it ended: no zombie stays behind.
  EXPECT_TRUE(test::wait_until([&, pid = pid] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

// Both could start, but only veltrama may: the search ends with the first success.
TEST_F(MusicAppTest, TheFirstThatStartsWins) {
  install("veltrama");
  install("korvix");
  EXPECT_TRUE(call("open_music_app").ok);
  ASSERT_TRUE(test::wait_until([&] { return starts().size() == 1; }));
  EXPECT_EQ(starts()[0].first, "veltrama");
}

TEST_F(MusicAppTest, NoneInstalledInBothLanguages) {
  for (bool english : {true, false}) {
    Language lang(home_.settings(), english);
    auto a = call("open_music_app");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text(), english ? "Veltrama isn't installed" : "Veltrama není nainstalovaný");
  }
  // The failure goes to the log as well as to the caller.
  EXPECT_NE(read_text(log_file_path()).find("Veltrama"), std::string::npos);
}

TEST_F(MusicAppTest, StoppingTheLauncherLeavesTheProgramRunning) {
  // The capitalised name is accepted too; file names on Linux are case-sensitive, so it is a
  // separate one to try.
  install("Veltrama");
  ::setenv("FAKE_MUSIC_APP_STAY", (home_.root() / "go").c_str(), 1);
  EXPECT_TRUE(call("open_music_app").ok);
  ASSERT_TRUE(test::wait_until([&] { return starts().size() == 1; }));
  const pid_t pid = starts()[0].second;
  link_->stop(30s);
  // Signal 0 delivers nothing and only asks whether the pid still exists.
  EXPECT_EQ(::kill(pid, 0), 0);
  std::ofstream(home_.root() / "go");
  // Nobody waits for it any more; the test reaps it.
  int st = 0;
  // waitpid returns the pid only for a direct child that nobody has reaped yet; otherwise it gives
  // -1.
  EXPECT_EQ(::waitpid(pid, &st, 0), pid);
}

TEST_F(LinkTest, ANewUserConnectsUsesAndDisconnects) {
  // Without Veltrama.
  fake_->go_away();
  // Availability is judged from the discovery file, so it has to go along with the peer.
  std::filesystem::remove(runtime() / "veltrama" / "discovery.json");
  {
    Language lang(home_.settings(), true);
    EXPECT_EQ(page_status()["available"], false);
    EXPECT_EQ(call("veltrama_connect").text(), "Veltrama isn't running or its API is off");
  }
  // Veltrama starts.
  fake_->come_back();
  fake_->write_discovery(json{{"path", fake_->socket_path().string()}}.dump());
  EXPECT_EQ(page_status()["available"], true);
  // Only the acknowledgement is scripted; the decision is pushed later, as when a user takes time
  // to answer.
  fake_->registration_script({R"({"id":1,"result":{"status":"pending"}})"});
  auto connecting = call_async("veltrama_connect");
  // The decision can be pushed only once the fake has a registration to answer.
  ASSERT_TRUE(test::wait_until(
      [&] { return page_status()["pending"] == true && fake_->requests("app.register").size() == 1; }));
  fake_->push_registration(json::parse(resolved({{"status", "approved"}, {"token", remember("user-token")}})));
  auto c = connecting.get();
  EXPECT_TRUE(c.ok) << c.raw;
  ASSERT_TRUE(test::wait_until([&] { return page_status()["connected"] == true; }));
  json s = page_status();
  EXPECT_EQ(s["registered"], true);
  // Fewer scopes than the seven asked for: the status shows what was granted, not what was
  // requested.
  EXPECT_EQ(s["grantedScopes"], json({"player:read", "player:control", "queue:read"}));
  fake_->reply("player.getState", {test::FakeVeltrama::Reply::Kind::result, json{{"playing", true}, {"title", "Song"}}});
  auto state = call("veltrama_call", json{{"method", "player.getState"}});
  EXPECT_TRUE(state.ok) << state.raw;
  EXPECT_EQ(state.value, json({{"playing", true}, {"title", "Song"}}));
  // Veltrama restarts: the link comes back by itself.
  free_backoffs_ = 1u << 30;
  fake_->go_away();
  // Waits for the drop to be noticed; otherwise the next wait could pass on the old connection's
  // status.
  ASSERT_TRUE(test::wait_until([&] { return page_status()["connected"] == false; }));
  fake_->come_back();
  ASSERT_TRUE(test::wait_until([&] { return page_status()["connected"] == true; }));
  // Disconnect.
  EXPECT_TRUE(call("veltrama_disconnect").ok);
  // Disconnecting also gives up the registration, unlike the restart above, which kept it.
  s = page_status();
  EXPECT_EQ(s["registered"], false);
  EXPECT_EQ(s["connected"], false);
}

}  // namespace
}  // namespace zarvo::veltrama
