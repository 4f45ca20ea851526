// The clip hotkey through the real program and its shell: with the recorder
// self-test on (VQ_CLIPS_TEST) a pretend game starts the fake recorder
// (tests/support/clip_tools), F8 pressed on the X server saves a clip with
// its notice, the self-test saves one more, logs the recorder's lines and
// ends the program with status 0.
#include <gtest/gtest.h>

#include <regex>

#include "platform/window_harness.hpp"

using namespace std::chrono_literals;
using zarvo::testing::Child;
using zarvo::testing::read_text;
using zarvo::testing::WindowSession;
namespace fs = std::filesystem;

namespace {

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Runs a program on the test display to its end; whether it exited with 0.
bool run_on(const zarvo::testing::Desktop& desktop, const std::vector<std::string>& argv, const fs::path& out) {
  Child c;
  if (!c.start(argv, desktop.env(), -1, out)) return false;
  auto st = c.wait_exit(30s);
  return st && *st == 0;
}

}  // namespace

TEST(ClipHotkey, F8SavesAClipAndTheSelfTestEndsTheProgram) {
  WindowSession session("zarvo-cliphotkey");
  ASSERT_TRUE(session.ok()) << "Xvfb or dbus-daemon did not start";
  auto& desktop = session.desktop();
  const fs::path& home = session.home();

  // The clip the fake recorder hands over: 2 s with the recorder's three
  // sound tracks, made by the system's ffmpeg.
  const fs::path sample = home / "sample.mp4";
  ASSERT_TRUE(run_on(desktop,
                     {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                      "color=c=blue:s=160x90:d=2:r=10", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "2",
                      "-map", "0:v", "-map", "1:a", "-map", "1:a", "-map", "1:a", "-c:v", "libx264", "-preset",
                      "ultrafast", "-c:a", "aac", sample.native()},
                     home / "ffmpeg.out"));
  const fs::path tools_log = home / "tools.log";
  std::vector<std::string> env = desktop.env();
  for (auto& e : env)
    if (e.rfind("PATH=", 0) == 0) e = "PATH=" + std::string(ZARVO_CLIP_TOOLS_DIR) + ":" + e.substr(5);
  env.push_back("FAKE_TOOLS_LOG=" + tools_log.native());
  env.push_back("FAKE_GSR_CLIP=" + sample.native());
  env.push_back("VQ_CLIPS_TEST=1");

  Child app;
  ASSERT_TRUE(app.start({ZARVO_CLIENT}, env, -1, home / "out.txt"));
  ASSERT_TRUE(desktop.wait_for_log({"clips: game started (Clips selftest), buffer on"}, 90s))
      << read_text(desktop.log_file()) << read_text(home / "out.txt");
  const std::string early = read_text(desktop.log_file());
  ASSERT_EQ(early.find("Cannot register the F8 key"), std::string::npos) << early;

  // F8 until a save begins: presses while the recorder is still starting
  // only get the "still starting" notice. Presses 1.5 s apart, each one
  // past the 1.2 s in which a repeated request is dropped.
  bool saving = zarvo::testing::wait_until(
      [&] {
        if (read_text(desktop.log_file()).find("clips: saving clip of Desktop") != std::string::npos) return true;
        run_on(desktop, {"xdotool", "key", "F8"}, home / "xdotool.out");
        return false;
      },
      40s, 1500ms);
  ASSERT_TRUE(saving) << read_text(desktop.log_file()) << read_text(home / "xdotool.out");

  // The self-test's own save, its report, then the program ends by itself.
  ASSERT_TRUE(desktop.wait_for_log({"clips selftest: done, status paused"}, 90s)) << read_text(desktop.log_file());
  auto status = app.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "the self-test did not end the program\n" << read_text(desktop.log_file());
  EXPECT_EQ(*status, 0);

  const std::string log = read_text(desktop.log_file());
  // The first save was the key's: it began before the self-test's report.
  const size_t report = log.find("clips selftest: status \"recording\", buffer (0, ");
  ASSERT_NE(report, std::string::npos) << log;
  EXPECT_LT(log.find("clips: saving clip of Desktop"), report) << log;
  EXPECT_EQ(count_of(log, "clips: saving clip of Desktop"), 2u) << log;
  EXPECT_EQ(count_of(log, "clips: saved "), 2u) << log;
  EXPECT_GE(count_of(log, "clips selftest log: "), 1u) << log;
  EXPECT_LE(count_of(log, "clips selftest log: "), 8u) << log;
  EXPECT_NE(log.find("clips: no game running, buffer off"), std::string::npos) << log;

  // Two clips under their time-stamped names, no buffer left in .replay.
  const fs::path clips = home / "Zarvo Clips";
  std::vector<std::string> saved;
  for (const auto& e : fs::directory_iterator(clips / "Desktop")) saved.push_back(e.path().filename().native());
  ASSERT_EQ(saved.size(), 2u);
  const std::regex stamped(R"(Desktop \d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2}( \(2\))?\.mp4)");
  for (const auto& n : saved) EXPECT_TRUE(std::regex_match(n, stamped)) << n;
  for (const auto& e : fs::directory_iterator(clips / ".replay"))
    EXPECT_NE(e.path().extension(), ".mp4") << e.path();
  // The notice of the saved clip went to the desktop, with the sound.
  const std::string tools = read_text(tools_log);
  EXPECT_NE(tools.find("notify-send\t-a\tZarvo Clips\t"), std::string::npos) << tools;
  EXPECT_NE(tools.find("\tKlip uložen\t"), std::string::npos) << tools;  // the default language
  EXPECT_NE(tools.find("canberra-gtk-play\t-i\tcomplete"), std::string::npos) << tools;
  // The fake recorder got its save signals (one file per save).
  EXPECT_EQ(count_of(tools, "gpu-screen-recorder\t-w\t"), 1u) << tools;
}
