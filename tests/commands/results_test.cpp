#include <gtest/gtest.h>

#include <condition_variable>

#include <thread>

#include "commands/events.hpp"
#include "commands/job.hpp"
#include "commands/results.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "support/temp_home.hpp"

using namespace zarvo;

namespace {

struct Captured {
  bool ok = false;
  std::string json;
  int calls = 0;
};

Invocation capture(Captured& c) {
  Invocation inv;
  inv.name = "test_command";
  inv.responder = Responder([&c](bool ok, std::string json) {
    c.ok = ok;
    c.json = std::move(json);
    ++c.calls;
  });
  return inv;
}

class RecordingSink : public EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    // Told under the lock: a waiter that sees the event may end the test and
    // destroy this sink, which must not happen while the broadcast runs.
    std::lock_guard lock(m);
    events.emplace_back(std::string(event), std::move(payload));
    arrived.notify_all();
  }
  // Waits until the newest event is `payload`; false after a generous limit.
  bool wait_for_last(const std::string& payload) {
    std::unique_lock lock(m);
    return arrived.wait_for(lock, std::chrono::seconds(30),
                            [&] { return !events.empty() && events.back().second == payload; });
  }
  std::vector<std::pair<std::string, std::string>> take() {
    std::lock_guard lock(m);
    return events;
  }
  std::mutex m;
  std::condition_variable arrived;
  std::vector<std::pair<std::string, std::string>> events;
};

}  // namespace

TEST(CommandResults, ErrorBecomesOneTextAndOneErrorLine) {
  test::TempHome home;
  Error e("HTTP 404 Not Found");
  e.add_context("download https://example.invalid/a.jar");
  Captured c;
  auto inv = capture(c);
  respond(inv, command_result_unit(Status(e)));
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.json, "\"download https://example.invalid/a.jar: HTTP 404 Not Found\"");
  auto log = *read_file(home.product_config() / "launcher.log");
  EXPECT_NE(log.find(" ERROR zarvo_client_lib] download https://example.invalid/a.jar: HTTP 404 Not Found\n"),
            std::string::npos)
      << log;
  size_t lines = std::count(log.begin(), log.end(), '\n');
  EXPECT_EQ(lines, 1u);
}

// A page's argument inside an error text (an unknown instance id) reaches the
// page as it was, but its ERROR line stays one line with nothing raw in it.
TEST(CommandResults, PageTextInAnErrorForgesNoLogLine) {
  test::TempHome home;
  const std::string id = "\n[00:00:00.000 ERROR forged]\x1b[31m";
  Captured c;
  auto inv = capture(c);
  respond(inv, command_result_unit(Status(Error("Instance " + id + " doesn't exist"))));
  EXPECT_EQ(nlohmann::json::parse(c.json).get<std::string>(), "Instance " + id + " doesn't exist");
  auto log = *read_file(home.product_config() / "launcher.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("] Instance \\n[00:00:00.000 ERROR forged]\\u{1b}[31m doesn't exist\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

TEST(CommandResults, ValuesAndNulls) {
  test::TempHome home;
  {
    Captured c;
    auto inv = capture(c);
    respond(inv, command_result_unit(Status()));
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.json, "null");
  }
  {
    Captured c;
    auto inv = capture(c);
    respond_optional_string(inv, std::optional<std::string>());
    EXPECT_EQ(c.json, "null");
  }
  {
    Captured c;
    auto inv = capture(c);
    respond_u64(inv, uint64_t{18446744073709551615ull});
    EXPECT_EQ(c.json, "18446744073709551615");
  }
  {
    Captured c;
    auto inv = capture(c);
    respond_string_list(inv, std::vector<std::string>{"a", "b\xff"});
    EXPECT_EQ(c.json, "[\"a\",\"b\xEF\xBF\xBD\"]");
  }
  // A value never writes a log line.
  EXPECT_FALSE(read_file(home.product_config() / "launcher.log"));
}

TEST(CommandResults, AResponderAnswersOnceAndADroppedOneFails) {
  Captured c;
  {
    auto inv = capture(c);
    inv.responder.resolve(1);
    inv.responder.reject("late");
  }
  EXPECT_EQ(c.calls, 1);
  EXPECT_TRUE(c.ok);
  Captured d;
  { auto inv = capture(d); }
  EXPECT_EQ(d.calls, 1);
  EXPECT_FALSE(d.ok);
}

TEST(Progress, WithoutAWindowPrintsOnlyFirstAndLast) {
  ConsoleSink console;
  Events events(console);
  testing::internal::CaptureStdout();
  events.progress("job", "Stahuji", 0, 10);
  events.progress("job", "Stahuji", 5, 10);
  events.progress("job", "Stahuji", 10, 10);
  events.progress("empty", "nic", 0, 0);
  events.progress("empty", "nic", 0, 0);
  events.emit("toast", Json{{"text", "no window to show it"}});
  events.close();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[job] Stahuji 0/10\n[job] Stahuji 10/10\n[empty] nic 0/0\n[empty] nic 0/0\n");
}

TEST(Progress, AJobReportsUnderItsTaskOnceItHasOne) {
  RecordingSink sink;
  auto job = JobRegistry::create(Events(sink))->make("install_content");
  job->progress("before", 0, 1);  // no task yet: the page could place it nowhere
  job->set_task("inst-7");
  job->progress("Stahuji", 0, 2);
  job->progress("", 1, 0);
  EXPECT_EQ(job->task(), "inst-7");
  auto events = sink.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second, R"({"task":"inst-7","label":"Stahuji","done":0,"total":2})");
  EXPECT_EQ(events[1].second, R"({"task":"inst-7","label":"","done":1,"total":0})");
}

TEST(Progress, WithAWindowCoalescesBurstsButKeepsFirstAndLatest) {
  RecordingSink sink;
  Events reports(sink);
  for (uint64_t i = 0; i <= 1000; ++i) reports.progress("burst", "label", i, 1000);
  reports.progress("over", "x", 12, 10);  // done beyond total still arrives
  auto events = sink.take();
  ASSERT_GE(events.size(), 3u);
  EXPECT_LT(events.size(), 50u);
  EXPECT_EQ(events.front().second, R"({"task":"burst","label":"label","done":0,"total":1000})");
  EXPECT_EQ(events[events.size() - 2].second, R"({"task":"burst","label":"label","done":1000,"total":1000})");
  EXPECT_EQ(events.back().second, R"({"task":"over","label":"x","done":12,"total":10})");
  for (auto& [name, _] : events) EXPECT_EQ(name, "progress");

  // A held-back report is delivered after the interval even with no later call.
  reports.progress("slow", "s", 0, 100);
  reports.progress("slow", "s", 40, 100);
  EXPECT_TRUE(sink.wait_for_last(R"({"task":"slow","label":"s","done":40,"total":100})"));
}

// Each handle keeps its own coalescing: a task's burst on one App's events
// holds back nothing of the same task name on another's.
TEST(Progress, TwoEventsShareNoCoalescing) {
  RecordingSink first_sink, second_sink;
  Events first(first_sink), second(second_sink);
  first.progress("inst", "a", 0, 100);
  second.progress("inst", "b", 5, 100);
  ASSERT_EQ(first_sink.take().size(), 1u);
  auto seen = second_sink.take();
  ASSERT_EQ(seen.size(), 1u) << "held back by the other handle's report";
  EXPECT_EQ(seen[0].second, R"({"task":"inst","label":"b","done":5,"total":100})");
}

// The pace is measured on the handle's own clock: reports a tenth of a second
// apart on it all arrive, however fast they come in real time.
TEST(Progress, PaceIsMeasuredOnTheHandlesClock) {
  RecordingSink sink;
  FakeClock clock;
  Events events(sink, clock);
  for (uint64_t i = 0; i <= 10; ++i) {
    events.progress("paced", "p", i, 10);
    clock.sleep(std::chrono::milliseconds(100));
  }
  auto seen = sink.take();
  ASSERT_EQ(seen.size(), 11u);
  EXPECT_EQ(seen[5].second, R"({"task":"paced","label":"p","done":5,"total":10})");
  events.close();
}

// Closing sends what was held back at once (no timer needed) and ends every
// copy: a report after it never reaches the sink, which may then go.
TEST(Progress, CloseSendsWhatWasHeldBackAndDropsLaterReports) {
  RecordingSink sink;
  Events events(sink);
  const Events copy = events;
  events.progress("t", "l", 0, 100);
  events.progress("t", "l", 7, 100);  // within the interval: held back
  copy.close();
  auto seen = sink.take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].second, R"({"task":"t","label":"l","done":7,"total":100})");
  events.progress("t", "l", 100, 100);
  events.emit("toast", Json("late"));
  copy.emit_raw("toast", "\"late\"");
  events.close();
  EXPECT_EQ(sink.take().size(), 2u);

  // A handle made without a sink drops everything.
  Events none;
  none.emit("toast", Json("nowhere"));
  none.progress("t", "l", 0, 1);
  none.close();
}

// Start-up's relay drops the App's events until the shell attaches its windows,
// hands them on (from any thread) while they are attached, and drops them
// again once detached.
TEST(EventRelay, HandsOnOnlyWhileASinkIsAttached) {
  EventRelay relay;
  RecordingSink windows;
  relay.emit("toast", "\"before\"");
  EXPECT_FALSE(relay.attached());
  relay.attach(&windows);
  EXPECT_TRUE(relay.attached());
  relay.emit("toast", "\"during\"");
  std::thread other([&] { relay.emit("toast", "\"from another thread\""); });
  other.join();
  relay.attach(nullptr);
  relay.emit("toast", "\"after\"");
  EXPECT_EQ(windows.take(), (std::vector<std::pair<std::string, std::string>>{
                                {"toast", "\"during\""}, {"toast", "\"from another thread\""}}));
}
