// The game's start, log and exit with the stand-in game (a real Java process,
// built at test time).
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <atomic>

#include <gtest/gtest.h>

#include "commands/events.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "instances/backups.hpp"
#include "instances/history.hpp"
#include "instances/instance.hpp"
#include "launch/game_process.hpp"
#include "launch/log_reader.hpp"
#include "launch/running.hpp"
#include "settings/settings.hpp"
#include "standin_game/paths.hpp"
#include "support/fixtures/fixtures.hpp"
#include "support/task_job.hpp"
#include "support/temp_home.hpp"

namespace zarvo::launch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLimit = 120s;  // a JVM start on a loaded machine
// The same value goes into the program arguments and into access_token, so a test can look for
// this text wherever output should carry a mask instead.
const std::string kToken = "eyJhbGciOi.stand-in-access-token.sig";

// Keeps every event and lets the test wait for one.
class WaitSink final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    // Runs on the emitting thread before the lock is taken, so a gate that blocks delays this
    // event and its emitter while other threads can still add and read events.
    if (gate) gate(event);
    std::lock_guard lock(m_);
    events_.emplace_back(std::string(event), std::move(payload));
    cv_.notify_all();
  }
  // The first event of that name whose payload satisfies pred; null after the limit.
  template <class Pred>
  Json wait(std::string_view event, Pred pred, std::chrono::seconds limit = kLimit) {
    std::unique_lock lock(m_);
    Json found;
    // The predicate rescans the list from its start on each wake-up, so an event that arrived
    // before the call counts too. That is why a test that launches several times clears the sink
    // first: otherwise the previous round's exit would match. The caller's pred runs with m_ held
    // and must not call back into this sink.
    cv_.wait_for(lock, limit, [&] {
      for (const auto& [e, p] : events_) {
        if (e != event) continue;
        auto j = Json::parse(p);
        if (pred(j)) {
          found = std::move(j);
          return true;
        }
      }
      return false;
    });
    // After a timeout this is a default-built Json, which is null, so callers check is_null()
    // instead of catching an error.
    return found;
  }
  void clear() {
    std::lock_guard lock(m_);
    events_.clear();
  }
  // Runs before an event is kept (outside the lock): a slow page.
  std::function<void(std::string_view event)> gate;
  // Returns a copy taken under the lock, so callers can loop over it and parse payloads while
  // readers keep adding events.
  std::vector<std::pair<std::string, std::string>> all() const {
    std::lock_guard lock(m_);
    return events_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Formats in the machine's own time zone, so the expected log headers follow whatever zone the
// test runs in. Milliseconds are cut off: 1700000001000 becomes second 1700000001, one second
// after 1700000000000.
std::string local_hms(int64_t ms) {
  time_t t = ms / 1000;
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class GameStartTest : public ::testing::Test {
 protected:
  // Creates a fresh vanilla instance named after the running test and keeps its id and game folder
  // for the helpers below. A failed ASSERT here makes GoogleTest skip the test body, so tests can
  // rely on id being set.
  void SetUp() override {
    regs.events = events;
    store = std::make_unique<instances::InstanceStore>([] { return zarvo::test::settings().data_dir(); });
    instances::Instance inst;
    inst.name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    inst.mcVersion = "1.21.1";
    inst.loader = "vanilla";
    auto made = store->create(inst);
    ASSERT_TRUE(made.ok()) << made.error().render();
    id = made->id;
    game_dir = store->game_dir(id);
    fs::create_directories(game_dir);
  }
  void TearDown() override {
    // The watchers go before the hooks and the store they use.
    scope.stop();
  }

  GameStart standin(const std::string& actions) {
    GameStart s;
    s.instance_id = id;
    s.java = standin::kJava;
    s.main_class = standin::kMainClass;
    // Words before the main class go to the JVM, those after it to the program. The program's own
    // arguments count from 0 after the class name, so --username is ARG 0 and the token is ARG 5,
    // the numbers the tests look for.
    s.args = {"-Xmx64M", "-Dstandin.actions=" + actions, "-cp", standin::kClasses, standin::kMainClass,
              "--username", "Player", "--uuid", "0123abcd", "--accessToken", kToken, "--gameDir", game_dir.string()};
    s.game_dir = game_dir;
    s.access_token = kToken;
    s.name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    s.mc_version = "1.21.1";
    s.loader = "vanilla";
    s.on_launch = "keep";
    return s;
  }

  // Takes the starting mark, hands it to start_game and blocks until the start has finished, not
  // until the game has: tests release a waiting game after this returns. The result says whether
  // the process could be started; how it ended comes later through the game-exit event.
  Status start(GameStart s) {
    auto mark = regs.running.try_start(id);
    // No mark means the instance is already starting or running. Returning here also shows up a
    // mark that an earlier start failed to give back.
    if (!mark) return Error("refused: already running");
    return fixtures::run(start_game(std::move(s),
                                     GameEnv{store.get(), zarvo::test::settings().data_dir(), nullptr, nullptr, &scope,
                                             &regs, hooks, &zarvo::test::settings(), nullptr, clock},
                                     std::move(mark), *test::task_job(id, events)));
  }

  // Matches the whole line exactly, for the instance that id names at the time of the call. Null
  // means the line did not arrive within the limit.
  Json wait_log(const std::string& line) {
    return sink.wait("game-log", [&](const Json& j) { return j["instance"] == id && j["line"] == line; });
  }
  // Compares the instance because two games can share this sink; a test with two games points id
  // at the one it waits for.
  Json wait_exit() {
    return sink.wait("game-exit", [&](const Json& j) { return j["instance"] == id; });
  }
  // Gives the payload as it was sent, so a test can check key order and spacing, which comparing
  // parsed objects would not show. Empty when this instance has no exit event yet.
  std::string raw_exit() {
    for (const auto& [e, p] : sink.all())
      if (e == "game-exit" && Json::parse(p)["instance"] == id) return p;
    return {};
  }
  // An unreadable log comes back as empty text, so a search for an expected entry fails as a
  // normal expectation.
  std::string log_text() {
    auto r = read_file(home.product_config() / "launcher.log");
    return r ? *r : std::string();
  }
  // Creating the file is the signal: a game started with waitfile=<path> stays up until it exists.
  // The temporary stream closes at the end of the statement.
  void release(const fs::path& p) { std::ofstream(p) << "go"; }

  // Members are destroyed in reverse order, so the temporary home, declared first, outlives the
  // sink, the store and the watchers.
  test::TempHome home;
  WaitSink sink;
  // What the games and the launch's job report through, to this test's sink.
  Events events{sink};
  std::unique_ptr<instances::InstanceStore> store;
  // The helpers read id and game_dir at call time, so a test can point them at a second instance
  // and go on using the same helpers.
  std::string id;
  fs::path game_dir;
  // The running games and what their start and exit do, as the launch module
  // keeps them; none of it is shared with another test.
  Registries regs;
  std::shared_ptr<GameHooks> hooks;
  // The clock the games' start and run time are read on; none: real time.
  // Tests that fake it point it at fake_clock, which outlives the watchers.
  FakeClock fake_clock;
  Clock* clock = nullptr;
  // The games' readers and watchers; last, so they end before the rest goes.
  rt::TaskScope scope{"game"};
};

// Each row gives the two presence lines for one mix of language, loader and flags. Recording
// replaces the "Playing" wording, and being on a server replaces the loader name unless streamer
// mode is on. An empty or unrecognised loader reads as Vanilla.
TEST(DiscordActivity, PresenceTextTable) {
  struct Case {
    std::string language, loader;
    bool recording, server, streamer;
    std::string details, state;
  } cases[] = {
      {"en", "fabric", false, false, false, "Playing Mine", "Minecraft 1.21.1 · Fabric"},
      {"cs", "fabric", false, false, false, "Hraje Mine", "Minecraft 1.21.1 · Fabric"},
      {"en", "quilt", true, false, false, "Recording · Mine", "Minecraft 1.21.1 · Quilt"},
      {"cs", "forge", true, false, false, "Natáčí · Mine", "Minecraft 1.21.1 · Forge"},
      {"en", "neoforge", false, true, false, "Playing Mine", "Minecraft 1.21.1 · on a server"},
      {"cs", "neoforge", false, true, false, "Hraje Mine", "Minecraft 1.21.1 · na serveru"},
      {"en", "neoforge", false, true, true, "Playing Mine", "Minecraft 1.21.1 · NeoForge"},  // streamer mode hides it
      {"en", "Fabric", false, false, false, "Playing Mine", "Minecraft 1.21.1 · Vanilla"},  // compared exactly
      {"en", "", false, false, false, "Playing Mine", "Minecraft 1.21.1 · Vanilla"},
      {"cs", "vanilla", false, false, true, "Hraje Mine", "Minecraft 1.21.1 · Vanilla"},
  };
  // This test has no fixture, so it needs its own temporary home before it changes the settings.
  zarvo::test::TempHome home;
  for (const auto& c : cases) {
    // discord_activity takes no language argument; the wording follows the stored settings, so the
    // language has to be saved before the call.
    ASSERT_TRUE(zarvo::test::settings().update([&](Settings& s) { s.language = c.language; }).ok());
    auto a = discord_activity("Mine", "1.21.1", c.loader, c.recording, c.server, c.streamer);
    EXPECT_EQ(a.details, c.details) << c.language << " " << c.loader;
    EXPECT_EQ(a.state, c.state) << c.language << " " << c.loader << " server " << c.server;
  }
}

// Follows one game from start to clean exit: its log lines, the order of events, the saved play
// time, the history and the launcher's log. The gate file keeps the game alive while the fake
// clock is moved.
TEST_F(GameStartTest, StreamsTheLogAndRecordsACleanExit) {
  FakeClock& fake = fake_clock;
  clock = &fake;
  // Read before the start. The fake clock moves only when told to, so lastPlayed and the history's
  // start must equal this second exactly.
  const int64_t started_at = std::chrono::duration_cast<std::chrono::seconds>(fake.wall().time_since_epoch()).count();
  auto gate = home.root() / "gate";
  ASSERT_TRUE(start(standin("log,waitfile=" + gate.string() + ",exit=0")).ok());

  ASSERT_FALSE(wait_log("[" + local_hms(1700000000000) + "] [Render thread/INFO] Hello from the stand-in").is_null());
  EXPECT_TRUE(contains(running_instance_ids(regs), id));
  // The running game still holds its mark, so a second attempt must come back empty.
  EXPECT_FALSE(regs.running.try_start(id)) << "a second launch of a running game";
  // Moves the fake clock without real waiting. It has to come before the release: a game that
  // ended first could be recorded with 0 seconds instead of 45.
  fake.sleep(45s);
  release(gate);
  Json exit = wait_exit();
  ASSERT_FALSE(exit.is_null());
  EXPECT_EQ(raw_exit(), R"({"instance":")" + id + R"(","code":0,"seconds":45,"crash":null})");

  // The order the page relies on: start, the end of the launch's progress, lines, exit.
  std::vector<std::string> order;
  for (const auto& [e, p] : sink.all()) {
    if (e == "game-start") {
      EXPECT_EQ(p, "\"" + id + "\"");
    }
    if (e == "progress" && Json::parse(p)["task"] == id) {
      // Checked for each progress event of this launch, so a start that reported some other step
      // under this id would fail here. An empty label with done 1 of total 0 is the closing form.
      EXPECT_EQ(p, R"({"task":")" + id + R"(","label":"","done":1,"total":0})");
      order.push_back("progress");
    } else if (e == "game-start" || e == "game-exit") {
      order.push_back(e);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"game-start", "progress", "game-exit"}));

  auto lines = game_log_lines(regs, id);
  const std::string t0 = local_hms(1700000000000), t1 = local_hms(1700000001000);
  std::vector<std::string> stdout_expected = {
      "ARG 0 --username",
      "[" + t0 + "] [Render thread/INFO] Hello from the stand-in",
      "[" + t1 + "] [Worker-Main-2/ERROR] Something failed",
      "  java.lang.RuntimeException: boom",
      "\tat a.b.C.d(C.java:1)",
      "\tat a.b.C.main(C.java:2)",
      "  a plain line, indented",
  };
  // Lines of one stream keep their order (the other stream's may interleave).
  auto at = lines.begin();
  // Each search begins where the last one matched, so lines may lie in between but may not change
  // order. The search does not step past its match, which works because the wanted lines all
  // differ; a repeated one would match itself.
  for (const auto& want : stdout_expected) {
    at = std::find(at, lines.end(), want);
    ASSERT_NE(at, lines.end()) << "missing or out of order: " << want;
  }
  EXPECT_TRUE(contains(lines, "a plain line on stderr"));
  for (const auto& l : lines) EXPECT_EQ(l.find("log4j"), std::string::npos) << l;

  // The books: play time and lastPlayed on the record, one history line.
  auto inst = store->load(id);
  ASSERT_TRUE(inst.ok());
  EXPECT_EQ(inst->playtimeSecs, 45u);
  EXPECT_EQ(inst->lastPlayed, started_at);
  auto history = instances::read_history(zarvo::test::settings().data_dir());
  // A 45-second run is long enough for a history line, while the 12-second run in a later test
  // leaves none.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].instance, id);
  EXPECT_EQ(history[0].secs, 45u);
  EXPECT_EQ(history[0].start, started_at);
  EXPECT_EQ(history[0].mc, "1.21.1");

  // The exit event has been seen by now, so the instance must already be off the running list and
  // its mark free for another launch.
  EXPECT_FALSE(contains(running_instance_ids(regs), id));
  EXPECT_TRUE(regs.running.try_start(id)) << "launchable again after the exit";
  auto log = log_text();
  EXPECT_NE(log.find("java: " + std::string(standin::kJava) + " | main class: StandinGame | game dir: " +
                     game_dir.string()),
            std::string::npos);
  EXPECT_NE(log.find("game started, pid "), std::string::npos);
  EXPECT_NE(log.find("game " + id + " exited: code Some(0), 45s, killed by launcher: false"), std::string::npos);
}

TEST_F(GameStartTest, ExitCodeAndSignalDecideTheCrash) {
  fs::create_directories(game_dir / "crash-reports");
  // The report is in place for all the rounds, including the clean exit in the last one, which
  // must still give no crash: a report file alone does not decide it.
  std::ofstream(game_dir / "crash-reports" / "crash-2026-01-01_00.00.00-client.txt") << "report";
  struct Case {
    const char* actions;
    // No value stands for a game ended by a signal. It has no exit code, so the event carries
    // null, unlike the hserr row, which ends with the plain code 134.
    std::optional<int> code;
    bool crash;
    const char* excerpt_has;
  } cases[] = {
      {"exit=3", 3, true, "ARG 0 --username"},
      {"throw", 1, true, "Exception in thread \"main\" java.lang.IllegalStateException: stand-in crash on request"},
      // Killed by something other than the launcher (the system's OOM killer): a crash.
      {"signal=9", std::nullopt, true, "ARG 0 --username"},
      {"hserr", 134, true, "# A fatal error has been detected by the Java Runtime Environment:"},
      {"exit=0", 0, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.actions);
    // The rounds share one instance id. Without this, wait_exit would return the previous round's
    // exit at once.
    sink.clear();
    ASSERT_TRUE(start(standin(c.actions)).ok());
    Json exit = wait_exit();
    ASSERT_FALSE(exit.is_null());
    EXPECT_EQ(exit["code"], c.code ? Json(*c.code) : Json(nullptr));
    EXPECT_EQ(!exit["crash"].is_null(), c.crash);
    if (c.crash) {
      // The language was not changed, so the title is in the default Czech.
      EXPECT_EQ(exit["crash"]["title"], "Hra spadla");
      EXPECT_EQ(exit["crash"]["crashFile"], (game_dir / "crash-reports" / "crash-2026-01-01_00.00.00-client.txt").string());
      auto excerpt = exit["crash"]["excerpt"].get<std::vector<std::string>>();
      // One excerpt line containing the text is enough. For the thrown exception and the fatal
      // error, it shows that the cause of the crash reaches the page.
      EXPECT_TRUE(std::any_of(excerpt.begin(), excerpt.end(),
                              [&](const std::string& l) { return l.find(c.excerpt_has) != std::string::npos; }));
      // Keys in the declared order.
      EXPECT_NE(raw_exit().find(R"("crash":{"title":)"), std::string::npos);
    }
    EXPECT_FALSE(contains(running_instance_ids(regs), id));
  }
}

TEST_F(GameStartTest, KillGameEndsItWithoutACrash) {
  FakeClock& fake = fake_clock;  // the run lasts 0 s whatever the machine's load
  clock = &fake;
  ASSERT_TRUE(start(standin("log,hang")).ok());
  // Waits for output first, so the kill hits a game that is really up and not one still starting.
  ASSERT_FALSE(wait_log("a plain line on stderr").is_null());
  kill_game(regs, id);
  Json exit = wait_exit();
  ASSERT_FALSE(exit.is_null());
  // The game ends without an exit code, as in the signal=9 round of the test before, but here the
  // launcher asked for it, so no crash is reported.
  EXPECT_TRUE(exit["code"].is_null());
  EXPECT_TRUE(exit["crash"].is_null());
  EXPECT_FALSE(regs.killed.contains(id)) << "the watcher took the mark";
  EXPECT_NE(log_text().find("game " + id + " exited: code None, 0s, killed by launcher: true"), std::string::npos);
  // A mark left by this late call could make a later crash of the same instance pass for a
  // requested kill.
  kill_game(regs, id);  // no longer running: nothing happens
  EXPECT_FALSE(regs.killed.contains(id));
}

// Two failed starts in a row, in two languages. Neither may leave a mark, an event or a log line
// behind.
TEST_F(GameStartTest, FailedStartRegistersNothing) {
  auto s = standin("exit=0");
  s.java = (game_dir / "no-java").string();
  auto r = start(s);
  ASSERT_FALSE(r.ok());
  // Czech by default, the system's own text after it.
  EXPECT_EQ(r.error().render(), "Hru nelze spustit: " + s.java + ": No such file or directory");
  Settings english = *zarvo::test::settings().snapshot();
  english.language = "en";
  ASSERT_TRUE(zarvo::test::settings().store(english).ok());
  s.java = "zarvo-no-such-wrapper";
  // This start also proves that the first failure gave its mark back; otherwise the text would be
  // the helper's "refused: already running". The name has no slash, unlike the full path tried
  // before, and fails with the same system text.
  EXPECT_EQ(start(s).error().render(), "Cannot start zarvo-no-such-wrapper: No such file or directory");
  EXPECT_FALSE(regs.running.is_running(id)) << "neither running nor starting";
  for (const auto& [e, p] : sink.all()) EXPECT_NE(e, "game-start");
  EXPECT_TRUE(game_log_lines(regs, id).empty());
}

// A wrapper is split into leading NAME=value assignments, which go into the game's environment,
// and an optional program to run it with. The first row also strips quotes, so 'x y' arrives as x
// y. The second shows that a blank instance wrapper falls back to the settings' one, and the third
// that a filled one replaces it: STANDIN_E must not appear.
TEST_F(GameStartTest, WrapperAssignmentsAndProgram) {
  struct Case {
    std::string instance_wrapper, settings_wrapper;
    std::vector<std::string> env_lines;
    std::string logged;  // the "wrapper: " line, empty when none is logged
  } cases[] = {
      {"STANDIN_A=1 STANDIN_B='x y'", "", {"ENV STANDIN_A=1", "ENV STANDIN_B=x y"}, ""},
      {"  \t ", " env STANDIN_C=secret ", {"ENV STANDIN_C=secret"}, "wrapper: env STANDIN_C=***"},
      {"STANDIN_D=4 env", "STANDIN_E=5", {"ENV STANDIN_D=4"}, "wrapper: STANDIN_D=*** env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instance_wrapper + " | " + c.settings_wrapper);
    sink.clear();
    auto s = standin("exit=0");
    s.instance_wrapper = c.instance_wrapper;
    s.settings_wrapper = c.settings_wrapper;
    ASSERT_TRUE(start(s).ok());
    ASSERT_FALSE(wait_exit().is_null());
    std::vector<std::string> env;
    for (const auto& l : game_log_lines(regs, id))
      if (l.rfind("ENV ", 0) == 0) env.push_back(l);
    // Compares the whole list, so a variable from the losing wrapper would fail. It also needs the
    // line buffer to start afresh with each launch, or the first round's ENV lines would still be
    // there in the second.
    EXPECT_EQ(env, c.env_lines);
    auto log = log_text();
    if (!c.logged.empty()) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    // Assignment values are masked as ***, so the one in the second row must not reach the
    // launcher's log.
    EXPECT_EQ(log.find("secret"), std::string::npos);
  }
}

TEST_F(GameStartTest, TokenIsPassedToTheGameAndMaskedEverywhereElse) {
  auto out = home.root() / "standin-out.txt";
  // The exit code 1 is deliberate: it produces a crash, whose excerpt is one more place the token
  // could leak into.
  auto s = standin("token,exit=1");
  s.instance_wrapper = "ZARVO_STANDIN_OUT=" + out.string();
  ASSERT_TRUE(start(s).ok());
  Json exit = wait_exit();
  ASSERT_FALSE(exit.is_null());
  auto passed = read_file(out);
  ASSERT_TRUE(passed.ok());
  // Index 5 follows from the argument order in standin(): --username, Player, --uuid, its value,
  // --accessToken, token.
  EXPECT_NE(passed->find("ARG 5 " + kToken + "\n"), std::string::npos) << "the game gets the real token";

  auto lines = game_log_lines(regs, id);
  EXPECT_TRUE(contains(lines, "(Session ID is token:***)"));
  EXPECT_TRUE(contains(lines, "raw ***"));
  EXPECT_TRUE(contains(lines, "ARG 5 ***"));
  // Covers each event kept so far, not just the log lines, so a token in a progress or exit
  // payload fails too.
  for (const auto& [e, p] : sink.all()) EXPECT_EQ(p.find(kToken), std::string::npos) << e << " " << p;
  ASSERT_FALSE(exit["crash"].is_null());
  EXPECT_EQ(exit["crash"].dump().find(kToken), std::string::npos);
  auto log = log_text();
  EXPECT_EQ(log.find(kToken), std::string::npos);
  // The command line is still logged, with the token's value replaced and its neighbours intact.
  EXPECT_NE(log.find("--accessToken *** --gameDir"), std::string::npos);
}

TEST_F(GameStartTest, EventCutOffByTheExitReachesTheLogBeforeGameExit) {
  // Lines reach the page only once the game has exited and left the running
  // games: the readers lag behind the exit, as on a loaded machine.
  std::atomic<bool> gone{false};
  // The first log line to arrive holds its reader here until the instance leaves the running list;
  // after that, gone lets further lines straight through. It is atomic because the readers of the
  // two streams may call the gate at the same time. The deadline keeps a game that never leaves
  // the list from hanging the test.
  sink.gate = [&](std::string_view event) {
    if (event != "game-log" || gone) return;
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (contains(running_instance_ids(regs), id) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    gone = true;
  };
  // Two thousand plain lines leave plenty of output to deliver after the exit, and the last event
  // is cut off before its end, so it has to be completed when the stream closes.
  ASSERT_TRUE(start(standin("plain=2000,cutoff,exit=2")).ok());
  Json exit = wait_exit();
  ASSERT_FALSE(exit.is_null());
  const std::string last = "[" + local_hms(1700000002000) + "] [main/WARN] Last words";
  // Every line of both streams came before "game-exit", and the crash saw them.
  std::string previous_log;
  // Stops at the exit event, so previous_log ends as the last line sent before it. If the exit
  // overtook the readers, this would hold an earlier line.
  for (const auto& [e, p] : sink.all()) {
    if (e == "game-log" && Json::parse(p)["instance"] == id) previous_log = Json::parse(p)["line"];
    if (e == "game-exit") break;
  }
  EXPECT_EQ(previous_log, last);
  auto excerpt = exit["crash"]["excerpt"].get<std::vector<std::string>>();
  ASSERT_FALSE(excerpt.empty());
  // The crash excerpt has to be built after the readers finish, or the cut-off event would be
  // missing from its end.
  EXPECT_EQ(excerpt.back(), last);
  EXPECT_TRUE(contains(game_log_lines(regs, id), "plain line 2000"));
}

// Integrations that wait (Discord here) come after the readers: the game's
// output flows while they hang.
class SlowDiscord final : public GameHooks {
 public:
  explicit SlowDiscord(std::function<bool()> saw_output) : saw_output_(std::move(saw_output)) {}
  void discord_set_presence(const std::optional<Activity>& a) override {
    // Clearing the presence at exit is ignored, so activity keeps what the start set.
    if (!a) return;
    std::lock_guard lock(m);
    activity = *a;
    // Blocks inside the hook until the output is seen or the wait runs out. If the readers started
    // only after the integrations, no line could arrive and this would be false. The mutex stays
    // held meanwhile, so saw_output_ must not lock it.
    output_flowed = saw_output_();
  }
  std::mutex m;
  std::optional<Activity> activity;
  bool output_flowed = false;

 private:
  std::function<bool()> saw_output_;
};

TEST_F(GameStartTest, OutputFlowsWhileIntegrationsWaitAndLastPlayedFailureIsAWarning) {
  auto gate = home.root() / "gate";
  auto slow = std::make_shared<SlowDiscord>([&] { return !wait_log("plain line 1").is_null(); });
  hooks = slow;
  auto s = standin("plain=1,waitfile=" + gate.string());
  s.recording_mode = true;
  s.target = "play.example.org:25565";
  // The record is gone by the time lastPlayed is saved: the game still runs.
  ASSERT_TRUE(store->remove(id).ok());
  // The game still needs its folder to run in, even though its record has been removed.
  fs::create_directories(game_dir);
  auto r = start(s);
  ASSERT_TRUE(r.ok()) << r.error().render();
  {
    std::lock_guard lock(slow->m);
    EXPECT_TRUE(slow->output_flowed);
    ASSERT_TRUE(slow->activity);
    // The default language is Czech, and recording mode chooses the "Natáčí" wording over the
    // "Hraje" one.
    EXPECT_EQ(slow->activity->details, "Natáčí · " + s.name);
    EXPECT_EQ(slow->activity->state, "Minecraft 1.21.1 · na serveru");
  }
  EXPECT_NE(log_text().find("WARN"), std::string::npos);
  EXPECT_NE(log_text().find("lastPlayed of " + id + " not saved"), std::string::npos);
  release(gate);
  Json exit = wait_exit();
  ASSERT_FALSE(exit.is_null());
  EXPECT_EQ(exit["code"], 0);
  // No record to add play time to, and none made up.
  EXPECT_FALSE(fs::exists(store->instance_dir(id) / "instance.json"));
}

// Records what the start and the exit ask of the window and the integrations.
class RecordingHooks final : public GameHooks {
 public:
  bool window_up() override { return true; }
  void open_logs_window() override { note("open logs"); }
  void hide_main_window() override { note("hide main"); }
  void show_main_window() override { note("show main"); }
  void discord_set_presence(const std::optional<Activity>& a) override {
    // Flattens the optional into one string, so a set and a clear can be compared in the same
    // ordered list.
    note(a ? "discord " + a->details + " | " + a->state : "discord clear");
  }
  // The requests come by value, so the coroutine owns them for as long as it runs. They are noted
  // one by one, in the order given.
  rt::Task<void> obs_request(std::vector<std::pair<std::string, Json>> requests) override {
    for (const auto& [type, data] : requests) note("obs " + type + " " + data.dump());
    co_return;
  }
  void clips_on_game_start(const std::string& name) override { note("clips start " + name); }
  void clips_on_game_exit() override { note("clips exit"); }
  void social_set_presence(const Json& p) override { note("social " + p.dump()); }
  // Hands over the calls and empties the list under one lock, so each check sees just what
  // happened since the previous take().
  std::vector<std::string> take() {
    std::lock_guard lock(m_);
    return std::exchange(calls_, {});
  }

 private:
  void note(std::string c) {
    std::lock_guard lock(m_);
    calls_.push_back(std::move(c));
  }
  std::mutex m_;
  std::vector<std::string> calls_;
};

// Two games overlap: the first hides the window and turns on the integrations, the second joins,
// and the shared states may be reset only when the last one ends.
TEST_F(GameStartTest, IntegrationsFollowTwoGames) {
  ASSERT_TRUE(zarvo::test::settings().update([](Settings& s) {
                s.language = "en";
                s.obsEnabled = true;
                // The spaces are deliberate: the scene request below must carry the trimmed name
                // "Game".
                s.obsScene = " Game ";
                s.obsAutoRecord = true;
              }).ok());
  auto recording = std::make_shared<RecordingHooks>();
  hooks = recording;
  const std::string first = id, name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  instances::Instance other;
  other.name = "Second";
  other.mcVersion = "1.20.4";
  other.loader = "fabric";
  auto made = store->create(other);
  ASSERT_TRUE(made.ok());
  const std::string second = made->id;
  fs::create_directories(store->game_dir(second));

  auto gate1 = home.root() / "gate1", gate2 = home.root() / "gate2";
  auto a = standin("waitfile=" + gate1.string());
  // A world target is not a server, so the presence names the loader and the social payload has a
  // null server. The second game's plain host name gives the opposite.
  a.target = "world:Survival";
  a.on_launch = "hide";
  ASSERT_TRUE(start(a).ok());
  EXPECT_EQ(recording->take(),
            (std::vector<std::string>{"open logs", "hide main",
                                      "discord Playing " + name + " | Minecraft 1.21.1 · Vanilla",
                                      R"(obs SetCurrentProgramScene {"sceneName":"Game"})", "obs StartRecord {}",
                                      "clips start " + name,
                                      R"(social {"instance":")" + name +
                                          R"(","loader":"vanilla","mc":"1.21.1","server":null,"state":"playing"})"}));

  // From here the helpers work on the second instance; standin() and start() read both members.
  id = second;
  game_dir = store->game_dir(second);
  auto b = standin("waitfile=" + gate2.string());
  b.name = "Second";
  b.mc_version = "1.20.4";
  b.loader = "fabric";
  b.target = "mc.example.org";
  ASSERT_TRUE(start(b).ok());
  auto calls = recording->take();
  EXPECT_TRUE(contains(calls, "discord Playing Second | Minecraft 1.20.4 · on a server"));
  EXPECT_TRUE(contains(calls, R"(social {"instance":"Second","loader":"fabric","mc":"1.20.4","server":"mc.example.org","state":"playing"})"));

  // The first game ends while the second runs: the presence and the
  // recording stay, and so does the social "playing".
  id = first;
  release(gate1);
  ASSERT_FALSE(wait_exit().is_null());
  // The clips and the window follow each game on its own, so they react now, while the presence,
  // the OBS recording and the social state wait for the other game.
  EXPECT_EQ(recording->take(), (std::vector<std::string>{"clips exit", "show main"}));
  id = second;
  release(gate2);
  // The list is read right after the exit event, so this also requires the exit hooks to have been
  // called before game-exit is sent.
  ASSERT_FALSE(wait_exit().is_null());
  EXPECT_EQ(recording->take(), (std::vector<std::string>{"discord clear", "obs StopRecord {}", "clips exit",
                                                     R"(social {"state":"online"})", "show main"}));
}

TEST_F(GameStartTest, BackupOnExitComesBeforeGameExit) {
  ASSERT_TRUE(zarvo::test::settings().update([](Settings& s) { s.backupOnExit = true; }).ok());
  fs::create_directories(game_dir / "saves" / "World1");
  std::ofstream(game_dir / "saves" / "World1" / "level.dat") << "level";
  instances::Backups backups(*store, regs.running, events);
  auto mark = regs.running.try_start(id);
  // Written out instead of using start(), which passes null where the backups go.
  ASSERT_TRUE(fixtures::run(start_game(standin("exit=0"),
                                       GameEnv{store.get(), zarvo::test::settings().data_dir(), &backups, nullptr,
                                               &scope, &regs, hooks, &zarvo::test::settings(), nullptr, clock},
                                       std::move(mark), *test::task_job(id, events)))
                  .ok());
  ASSERT_FALSE(wait_exit().is_null());
  // By the time the page hears of the exit, the world's archive is there.
  std::vector<std::string> zips;
  std::error_code ec;
  // With the error code, a missing folder gives an empty loop instead of an exception, and the
  // size check below reports it.
  for (const auto& e : fs::directory_iterator(backups.backups_dir(id) / "worlds", ec))
    zips.push_back(e.path().filename().string());
  ASSERT_EQ(zips.size(), 1u);
  EXPECT_EQ(zips[0].rfind("World1__", 0), 0u) << zips[0];
}

// The exit must add play time to the record as it stands on disk then. Writing back a copy held
// since the start would undo the rename.
TEST_F(GameStartTest, PlayTimeLandsOnTheRecordAsChangedDuringTheGame) {
  FakeClock& fake = fake_clock;
  clock = &fake;
  auto gate = home.root() / "gate";
  ASSERT_TRUE(start(standin("waitfile=" + gate.string())).ok());
  // The user renames the instance while it runs.
  ASSERT_TRUE(store
                  ->patch(id,
                          [](instances::Instance& i) -> Status {
                            i.name = "Renamed while playing";
                            return {};
                          })
                  .ok());
  fake.sleep(12s);
  release(gate);
  ASSERT_FALSE(wait_exit().is_null());
  auto inst = store->load(id);
  ASSERT_TRUE(inst.ok());
  EXPECT_EQ(inst->name, "Renamed while playing");
  EXPECT_EQ(inst->playtimeSecs, 12u);
  EXPECT_TRUE(instances::read_history(zarvo::test::settings().data_dir()).empty()) << "12 s is too short for the history";
}

}  // namespace
}  // namespace zarvo::launch

namespace zarvo::launch {
namespace {

// The reader over a real pipe: bytes that are not UTF-8, a line far longer
// than the read buffer, and no line end at the very end.
TEST(ReadGameLog, OddBytesLongLinesAndAMissingLastLineEnd) {
  std::string id = "read-game-log-odd";
  // Octal 377 is the byte 0xFF, which cannot occur in UTF-8. The 2500000 zero bytes become one
  // unbroken line of x, and "last" ends the output without a newline.
  auto child = proc::spawn(proc::Command{
      "/bin/sh", {"-c", "printf 'bad \\377 byte\\r\\n'; head -c 2500000 /dev/zero | tr '\\0' x; printf '\\nlast'"}, {}, {}});
  ASSERT_TRUE(child.ok()) << child.error().render();
  Registries regs;
  regs.logs.reset(id);
  // Wraps the reader, which yields no value, in a task that returns true for run() to hand back.
  // The arguments are taken by value, so the pipe and the id live in the coroutine itself.
  auto read_all = [](proc::Pipe pipe, Registries* r, std::string id) -> rt::Task<bool> {
    co_await read_game_log(std::move(pipe), r, std::move(id), "");
    co_return true;
  };
  // The output is read to its end before the child is waited for. The other way round, the child
  // would block on a full pipe and not exit.
  EXPECT_TRUE(fixtures::run(read_all(child->take_stdout(), &regs, id)));
  (void)fixtures::run(child->wait());
  auto lines = game_log_lines(regs, id);
  ASSERT_EQ(lines.size(), 5u);
  // The bad byte becomes U+FFFD, three bytes in UTF-8, and the carriage return goes with the line
  // end.
  EXPECT_EQ(lines[0], "bad \xEF\xBF\xBD byte");
  // 2.5 MB without a line end: pieces of at most 1 MiB, nothing lost.
  EXPECT_EQ(lines[1], std::string(1024 * 1024, 'x'));
  EXPECT_EQ(lines[2], std::string(1024 * 1024, 'x'));
  // The rest after two full pieces: 2500000 - 2097152 = 402848 bytes.
  EXPECT_EQ(lines[3], std::string(2500000 - 2 * 1024 * 1024, 'x'));
  EXPECT_EQ(lines[4], "last");
}

}  // namespace
}  // namespace zarvo::launch
