// The replay recorder and saving with the fake gpu-screen-recorder: a game
// start records, saves take the file their own signal made, notices go out
// with notify-send's exact arguments, failures are told and retried.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "clips/rig.hpp"
#include "core/clock.hpp"
#include "settings/settings.hpp"

namespace zarvo::clips::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The error_code forms make a missing or unreadable folder give an empty list instead of an
// exception, so a test can ask before the folder exists. Subfolders are not entered. Sorted, as
// directory order is unspecified.
std::vector<fs::path> mp4s_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".mp4") out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// An ASSERT returns only from this helper: the test is marked failed but its caller runs on. The
// tests that compare translated texts call this before build().
void english(Rig& rig) {
  ASSERT_TRUE(rig.home.settings().update([](Settings& s) { s.language = "en"; }));
}

TEST(ClipsRecorder, GameRecordsAndSavesWithNotices) {
  Rig rig;
  english(rig);
  ClipsModule& m = rig.build();
  // Leftover buffers of an earlier run go when the recorder starts.
  put_clip(rig.clips() / ".replay" / "orphan.mp4");
  m.on_game_start("Survival");
  ASSERT_TRUE(rig.wait_status("recording"));
  {
    const auto names = rig.names();
    const auto starting = std::find(names.begin(), names.end(), "clips-status");
    ASSERT_NE(starting, names.end());
    EXPECT_EQ(rig.payloads("clips-status").front(), R"({"state":"starting","error":null})");
  }
  EXPECT_FALSE(fs::exists(rig.clips() / ".replay" / "orphan.mp4"));
  const auto gsr = rig.runs("gpu-screen-recorder");
  ASSERT_EQ(gsr.size(), 2u);
  EXPECT_EQ(gsr[0], std::vector<std::string>{"--list-capture-options"});
  // The expected arguments come from recorder_args itself, so this checks that the module passes
  // on its own settings, the monitor and the replay folder, not how each argument is spelled.
  EXPECT_EQ(gsr[1], recorder_args(*m.settings(), "DP-1", rig.clips() / ".replay"));
  auto status = rig.call("clips_status").value;
  EXPECT_EQ(status["state"], "recording");
  EXPECT_EQ(status["gameRunning"], true);
  EXPECT_GT(status["bufferSecs"].get<double>(), 1.0);

  // Taken before the first press, so the wait further down starts from a known point on the
  // module's own clock.
  const auto first = rig.clock().now();
  m.request_clip_save(true);
  m.request_clip_save(true);  // within 1.2 s: dropped without a word
  ASSERT_TRUE(rig.wait_event("clips-saved"));
  ASSERT_TRUE(rig.wait_event("clips-thumb"));
  // Both later events are in by now, so a second press that had been accepted would show up here
  // as a second payload.
  EXPECT_EQ(rig.payloads("clips-saving").size(), 1u);
  const auto desktop = mp4s_in(rig.clips() / "Desktop");
  ASSERT_EQ(desktop.size(), 1u);
  EXPECT_TRUE(std::regex_match(desktop[0].filename().native(),
                               std::regex(R"(Desktop \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.mp4)")))
      << desktop[0];
  const json saved = json::parse(rig.payloads("clips-saved").front());
  EXPECT_EQ(saved["path"], desktop[0].native());
  EXPECT_EQ(saved["game"], "Desktop");
  // Three, because sample_clip() maps the same silent source three times; the "2 s" in the notices
  // below is that clip's length as well.
  EXPECT_EQ(saved["audioTracks"], 3);
  // The notices: "saving" to the page only, "saved" also on the desktop.
  const auto social = rig.payloads("social-event");
  ASSERT_GE(social.size(), 2u);
  EXPECT_EQ(social[0], R"({"type":"clip","kind":"saving","title":"Saving clip…","sub":"Desktop · last 60 s"})");
  EXPECT_EQ(social[1], R"({"type":"clip","kind":"saved","title":"Clip saved","sub":"Desktop · 2 s · 0 MB"})");
  // The tools are separate processes that log on their own time, so the clips-saved event alone
  // does not mean their lines are in the log yet.
  ASSERT_TRUE(wait_until([&] { return rig.runs("notify-send").size() == 1 && rig.runs("canberra-gtk-play").size() == 1; }));
  EXPECT_EQ(rig.runs("notify-send")[0], notify_args({"saved", "Clip saved", "Desktop · 2 s · 0 MB"}, "zarvo-client", 0));
  EXPECT_EQ(rig.runs("canberra-gtk-play")[0], (std::vector<std::string>{"-i", "complete"}));
  {
    const auto names = rig.names();
    // Gives the index of the first event of that name, or names.size() for a missing one. A
    // missing right-hand name would therefore pass EXPECT_LT, which is why clips-saved and
    // clips-thumb are waited for above.
    auto at = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_LT(at("clips-saving"), at("clips-saved"));
    EXPECT_LT(at("clips-saved"), at("clips-thumb"));
  }

  // Two presses 1.5 s apart, the first still waiting: two clips, each its
  // own file, nothing left in the replay folder.
  ASSERT_TRUE(rig.call("clips_set_settings", {{"s", {{"postSecs", 1.5}}}}).ok);
  // Counts run from the creation of the Rig, so the first "recording" is still included and the
  // restart shows as the second.
  ASSERT_TRUE(rig.wait_status("recording", 2));  // restarted with the new buffer setting
  // The 1300 ms go past the 1.2 s in which a further press is dropped, with 100 ms to spare.
  ASSERT_TRUE(wait_until([&] { return rig.clock().now() - first > 1300ms; }));
  const auto second = rig.clock().now();
  m.request_clip_save(false);
  // The gap must stay above the 1.2 s drop window, or the second press would be lost and only two
  // clips would ever arrive.
  ASSERT_TRUE(wait_until([&] { return rig.clock().now() - second > 1500ms; }));
  m.request_clip_save(false);
  // Three in total: the one from the first part and the two just asked for.
  ASSERT_TRUE(rig.wait_event("clips-saved", 3));
  EXPECT_EQ(mp4s_in(rig.clips() / "Desktop").size(), 3u);
  EXPECT_TRUE(mp4s_in(rig.clips() / ".replay").empty());
  ASSERT_TRUE(wait_until([&] { return rig.runs("notify-send").size() == 3; }));
  const auto third = rig.runs("notify-send")[2];
  // Same title and text as the first notice, but the last argument is now 42 where the first call
  // had 0.
  EXPECT_EQ(third, notify_args({"saved", "Clip saved", "Desktop · 2 s · 0 MB"}, "zarvo-client", 42));

  // The last game ends: paused, and the recorder goes.
  m.on_game_exit();
  ASSERT_TRUE(rig.wait_status("paused"));
  // Polled, since the paused status may arrive while the buffer still counts.
  ASSERT_TRUE(wait_until([&] { return rig.call("clips_status").value["bufferSecs"] == 0.0; }));
}

TEST(ClipsRecorder, SwitchingRecordingOffAndOnWhileAGameRuns) {
  Rig rig;
  ClipsModule& m = rig.build();
  m.on_game_start("Survival");
  ASSERT_TRUE(rig.wait_status("recording"));
  // A change that does not touch the recorder leaves it running.
  ASSERT_TRUE(rig.call("clips_set_settings", {{"s", {{"micVolume", 2.0}}}}).ok);
  ASSERT_TRUE(rig.call("clips_set_settings", {{"s", {{"enabled", false}}}}).ok);
  ASSERT_TRUE(rig.wait_status("paused"));
  ASSERT_TRUE(wait_until([&] { return rig.call("clips_status").value["bufferSecs"] == 0.0; }));
  // The empty object brings recording back after "enabled" was false, so a key left out of "s"
  // does not keep the value sent before.
  ASSERT_TRUE(rig.call("clips_set_settings", {{"s", json::object()}}).ok);
  ASSERT_TRUE(rig.wait_status("recording", 2));
  // Also covers the micVolume change: a restart for it would have logged a further start.
  EXPECT_EQ(rig.runs("gpu-screen-recorder").size(), 4u);  // two listings, two starts
  // Recording switched off by the page: paused at once, on again without a game too.
  m.on_game_exit();
  ASSERT_TRUE(rig.wait_status("paused", 2));
  ASSERT_TRUE(rig.call("clips_set_recording", {{"on", true}}).ok);
  ASSERT_TRUE(rig.wait_status("recording", 3));
  ASSERT_TRUE(rig.call("clips_set_recording", {{"on", false}}).ok);
  ASSERT_TRUE(rig.wait_status("paused", 3));
}

TEST(ClipsRecorder, RequestsThatCannotBeServed) {
  Rig rig;
  english(rig);
  rig.build();
  // The save button while no game runs: a toast, no notice, no file.
  ASSERT_TRUE(rig.call("clips_save").ok);
  // The command itself answers ok even though nothing can be saved; the refusal travels only as
  // this event.
  ASSERT_TRUE(rig.wait_event("clips-toast"));
  EXPECT_EQ(rig.payloads("clips-toast")[0], R"({"kind":"error","text":"Recording is off — it starts with the game"})");
  // Read after the toast, when a notice or a clips-saving event sent ahead of it would already be
  // recorded.
  EXPECT_TRUE(rig.payloads("social-event").empty());
  EXPECT_TRUE(rig.payloads("clips-saving").empty());
}

TEST(ClipsRecorder, OlderNotifySendGetsThePlainForm) {
  Rig rig;
  english(rig);
  ::setenv("FAKE_NOTIFY_OLD", "1", 1);
  rig.build();
  ASSERT_TRUE(rig.call("clips_test_notification").ok);
  // One notification, two runs: the first try in the full form, then the plain form at index 1.
  ASSERT_TRUE(wait_until([&] { return rig.runs("notify-send").size() == 2; }));
  EXPECT_EQ(rig.runs("notify-send")[1],
            plain_notify_args({"saved", "Clip saved", "This is how the in-game notification looks"}, "zarvo-client"));
  ASSERT_TRUE(wait_until([&] { return rig.runs("canberra-gtk-play").size() == 1; }));
}

TEST(ClipsRecorder, FailuresAreToldAndTheRecorderSurvivesBadOutput) {
  {
    // Each half has its own block, so the first Rig is destroyed, its module stopped and
    // FAKE_GSR_MODE unset, before the second one sets its own mode.
    Rig rig;
    english(rig);
    ::setenv("FAKE_GSR_MODE", "die", 1);
    rig.build().on_game_start("Survival");
    ASSERT_TRUE(rig.wait_status("error"));
    std::string error;
    // Keeps the last payload whose error is a string. A null error reads "error":null and lacks
    // the opening quote searched for, so it is never converted to a string, which would throw.
    for (const auto& p : rig.payloads("clips-status"))
      if (p.find("\"error\":\"") != std::string::npos) error = json::parse(p)["error"];
    // The newest lines first, each with its time stamp.
    EXPECT_TRUE(std::regex_match(
        error, std::regex(R"(gpu-screen-recorder exited \(exit code 3\): \d\d:\d\d:\d\d fatal: no capture device \| \d\d:\d\d:\d\d start: ".*)")))
        << error;
  }
  {
    Rig rig;
    ::setenv("FAKE_GSR_MODE", "badutf8", 1);
    ClipsModule& m = rig.build();
    m.on_game_start("Survival");
    ASSERT_TRUE(rig.wait_status("recording"));
    ASSERT_TRUE(wait_until([&] {
      // The bytes ef bf bd are U+FFFD, the replacement character, standing where the tool wrote
      // invalid UTF-8. The json library by default throws when it dumps invalid UTF-8, so the line
      // has to be repaired before it can go out as JSON.
      for (const auto& l : m.log_lines())
        if (l.find("bad \xef\xbf\xbd error line") != std::string::npos) return true;
      return false;
    }));
    // Still alive afterwards: the bad line closed no pipe.
    const auto lines = rig.call("clips_log").value;
    // The log runs oldest first, so the start line is at index 0, the reverse of the order in the
    // error text above.
    EXPECT_TRUE(lines[0].get<std::string>().find(" start: \"") != std::string::npos) << lines[0];
    ASSERT_TRUE(wait_until([&] { return rig.call("clips_status").value["bufferSecs"].get<double>() > 2.5; }));
    EXPECT_EQ(rig.call("clips_status").value["state"], "recording");
  }
}

TEST(ClipsRecorder, KilledWhenItIgnoresTheInterrupt) {
  Rig rig;
  ::setenv("FAKE_GSR_MODE", "ignore-int", 1);
  const fs::path pidfile = rig.home.root() / "gsr.pid";
  ::setenv("FAKE_GSR_PIDFILE", pidfile.c_str(), 1);
  ClipsModule& m = rig.build();
  m.on_game_start("Survival");
  ASSERT_TRUE(rig.wait_status("recording"));
  // Read only after "recording" is reported, by when the fake tool has had time to write its pid.
  const pid_t pid = std::stoi(*read_file(pidfile));
  const auto asked = std::chrono::steady_clock::now();
  m.on_game_exit();
  // Signal 0 delivers nothing and only asks whether the pid exists. A dead but unreaped child
  // still exists, so this also waits until the module has collected it.
  ASSERT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }, 20s));
  const auto took = std::chrono::steady_clock::now() - asked;
  // The lower bound shows that the recorder got time to end by itself before it was killed; the
  // upper one that the module did not wait much longer.
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 10s);
}

TEST(ClipsRecorder, BackOffAndTheMissingReplayOnAFakeClock) {
  // Declared outside both blocks because each module keeps using it through a pointer until its
  // Rig is destroyed.
  FakeClock fake;
  {
    Rig rig;
    english(rig);
    rig.deps.clock = &fake;
    // Replaces the fake tools' folder set by the Rig constructor, so the recorder is not found.
    // Must come before build().
    rig.deps.search.path_env = "/nonexistent";
    rig.build().on_game_start("Survival");
    // Fourteen statuses give the thirteen gaps checked below. They span 450 s on the fake clock (5
    // to 60 in steps of 5 makes 390, plus 60) but little real time.
    ASSERT_TRUE(wait_until([&] { return rig.payloads("clips-status").size() >= 14; }));
    // Ends the retries before the times are read. The Rig destructor calls stop again, so stop
    // must bear a second call.
    rig.module->stop(10s);
    std::vector<double> at;
    {
      // events and event_times are read as a pair, so the lock is held across the loop. payloads()
      // takes the same non-recursive mutex and must not be called in this scope.
      std::lock_guard lock(rig.mutex);
      for (size_t i = 0; i < rig.events.size(); ++i)
        if (rig.events[i].first == "clips-status")
          at.push_back(std::chrono::duration<double>(rig.event_times[i] - rig.event_times[0]).count());
    }
    // The n-th failure in a row waits 5n seconds, capped at 60: the 12th waits 60 and so does the
    // 13th, where 5n would be 65.
    const std::vector<double> gaps = {5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 60};
    for (size_t i = 0; i < gaps.size(); ++i) EXPECT_NEAR(at[i + 1] - at[i], gaps[i], 0.01) << i;
    EXPECT_EQ(json::parse(rig.payloads("clips-status")[0])["error"],
              "gpu-screen-recorder isn't installed (Arch: yay -S gpu-screen-recorder)");
  }
  {
    Rig rig;
    english(rig);
    rig.deps.clock = &fake;
    ::setenv("FAKE_GSR_MODE", "nowrite", 1);
    ClipsModule& m = rig.build();
    m.on_game_start("Survival");
    // The recorder counts as recording after 1.5 s of the module's clock,
    // which only this test moves on.
    ASSERT_TRUE(wait_until([&] {
      // Each poll moves the clock 100 ms, so about 15 polls reach the 1.5 s.
      fake.sleep(100ms);
      return rig.status_count("recording") >= 1;
    }));
    m.request_clip_save(false);
    ASSERT_TRUE(rig.wait_event("clips-toast"));
    EXPECT_EQ(rig.payloads("clips-toast")[0],
              R"({"kind":"error","text":"Saving the clip failed: gpu-screen-recorder didn't write the replay"})");
    // The last notice is taken, as others may come ahead of the error.
    EXPECT_EQ(rig.payloads("social-event").back(),
              R"({"type":"clip","kind":"error","title":"Saving failed","sub":"gpu-screen-recorder didn't write the replay"})");
  }
}

}  // namespace
}  // namespace zarvo::clips::test
