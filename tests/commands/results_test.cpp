#include <gtest/gtest.h>

#include <condition_variable>

#include <thread>

#include "commands/events.hpp"
#include "commands/job.hpp"
#include "commands/results.hpp"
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
    {
      std::lock_guard lock(m);
      events.emplace_back(std::string(event), std::move(payload));
    }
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
  reset_events_for_tests();
  testing::internal::CaptureStdout();
  emit_progress("job", "Stahuji", 0, 10);
  emit_progress("job", "Stahuji", 5, 10);
  emit_progress("job", "Stahuji", 10, 10);
  emit_progress("empty", "nic", 0, 0);
  emit_progress("empty", "nic", 0, 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[job] Stahuji 0/10\n[job] Stahuji 10/10\n[empty] nic 0/0\n[empty] nic 0/0\n");
}

TEST(Progress, AJobReportsUnderItsTaskOnceItHasOne) {
  reset_events_for_tests();
  RecordingSink sink;
  set_app_handle(&sink);
  auto job = JobRegistry::create()->make("install_content");
  job->progress("before", 0, 1);  // no task yet: the page could place it nowhere
  job->set_task("inst-7");
  job->progress("Stahuji", 0, 2);
  job->progress("", 1, 0);
  EXPECT_EQ(job->task(), "inst-7");
  auto events = sink.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second, R"({"task":"inst-7","label":"Stahuji","done":0,"total":2})");
  EXPECT_EQ(events[1].second, R"({"task":"inst-7","label":"","done":1,"total":0})");
  reset_events_for_tests();
}

TEST(Progress, WithAWindowCoalescesBurstsButKeepsFirstAndLatest) {
  reset_events_for_tests();
  RecordingSink sink;
  set_app_handle(&sink);
  for (uint64_t i = 0; i <= 1000; ++i) emit_progress("burst", "label", i, 1000);
  emit_progress("over", "x", 12, 10);  // done beyond total still arrives
  auto events = sink.take();
  ASSERT_GE(events.size(), 3u);
  EXPECT_LT(events.size(), 50u);
  EXPECT_EQ(events.front().second, R"({"task":"burst","label":"label","done":0,"total":1000})");
  EXPECT_EQ(events[events.size() - 2].second, R"({"task":"burst","label":"label","done":1000,"total":1000})");
  EXPECT_EQ(events.back().second, R"({"task":"over","label":"x","done":12,"total":10})");
  for (auto& [name, _] : events) EXPECT_EQ(name, "progress");

  // A held-back report is delivered after the interval even with no later call.
  emit_progress("slow", "s", 0, 100);
  emit_progress("slow", "s", 40, 100);
  EXPECT_TRUE(sink.wait_for_last(R"({"task":"slow","label":"s","done":40,"total":100})"));
  reset_events_for_tests();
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
