// The main window's focus through the real program and its shell: with voice
// clips on and the voice pack in place, no game running, the listener runs
// only once the X server gives the "main" window the focus. The pack is the
// stand-in speech library (tests/support/fake_vosk) and the recorder the
// fake parec (tests/support/voice_tools), holding silence.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/window_harness.hpp"

using namespace std::chrono_literals;
using zarvo::testing::Child;
using zarvo::testing::read_text;
using zarvo::testing::WindowSession;
namespace fs = std::filesystem;

namespace {

// Runs a program on the test display to its end; its output, or nothing when
// it failed.
std::optional<std::string> run_on(const zarvo::testing::Desktop& desktop, const std::vector<std::string>& argv,
                                  const fs::path& out) {
  Child c;
  if (!c.start(argv, desktop.env(), -1, out)) return std::nullopt;
  auto st = c.wait_exit(30s);
  if (!st || *st != 0) return std::nullopt;
  std::string text = read_text(out);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

TEST(VoiceFocus, TheMainWindowsFocusStartsTheListener) {
  WindowSession session("zarvo-voicefocus");
  ASSERT_TRUE(session.ok()) << "Xvfb or dbus-daemon did not start";
  auto& desktop = session.desktop();
  const fs::path& home = session.home();

  // The English pack: the stand-in library and a model folder it accepts.
  const fs::path voice = home / ".local/share/ZarvoClient/voice";
  fs::create_directories(voice / "model-en" / "am");
  fs::copy_file(ZARVO_FAKE_VOSK, voice / "libvosk.so");
  std::ofstream(voice / "model-en" / "am" / "final.mdl") << "model";
  fs::create_directories(home / ".config/ZarvoClient");
  std::ofstream(home / ".config/ZarvoClient/clips.json") << R"({"voice":true,"voiceLang":"en"})";
  const fs::path silence = home / "silence.raw";
  std::ofstream(silence, std::ios::binary) << std::string(3200, '\0');
  const fs::path voice_log = home / "voice.log";
  const fs::path calls = voice / "model-en" / "calls.log";

  // Another window holds the focus while the launcher comes up.
  Child other;
  ASSERT_TRUE(other.start({"xmessage", "-name", "zarvo-other", "other window"}, desktop.env(), -1,
                          home / "xmessage.out"));
  auto other_id = run_on(desktop, {"xdotool", "search", "--sync", "--classname", "zarvo-other"}, home / "other.id");
  ASSERT_TRUE(other_id && !other_id->empty());
  ASSERT_TRUE(run_on(desktop, {"xdotool", "windowfocus", "--sync", *other_id}, home / "focus.out"));

  std::vector<std::string> env = desktop.env();
  for (auto& e : env)
    if (e.rfind("PATH=", 0) == 0) e = "PATH=" + std::string(ZARVO_VOICE_TOOLS_DIR) + ":" + e.substr(5);
  env.push_back("FAKE_VOICE_LOG=" + voice_log.native());
  env.push_back("FAKE_VOICE_MODE_parec=hold");
  env.push_back("FAKE_VOICE_FILE=" + silence.native());

  Child app;
  ASSERT_TRUE(app.start({ZARVO_CLIENT}, env, -1, home / "out.txt"));
  ASSERT_TRUE(desktop.wait_for_log({"window main loaded its page in"}, 90s))
      << read_text(desktop.log_file()) << read_text(home / "out.txt");
  // The window is up and drawn without the focus: nobody listens.
  auto focused = run_on(desktop, {"xdotool", "getwindowfocus"}, home / "getfocus.out");
  ASSERT_TRUE(focused);
  ASSERT_EQ(*focused, *other_id) << "the launcher took the focus by itself";
  EXPECT_EQ(read_text(voice_log), "");
  EXPECT_FALSE(fs::exists(calls));

  // The X server gives the main window the focus: the shell tells the clip
  // module, whose listener opens the recorder and the speech library.
  auto main_id = run_on(desktop, {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Zarvo Client$"},
                        home / "main.id");
  ASSERT_TRUE(main_id && !main_id->empty());
  const std::string main_window = main_id->substr(0, main_id->find('\n'));
  ASSERT_TRUE(run_on(desktop, {"xdotool", "windowfocus", "--sync", main_window}, home / "focus2.out"));
  EXPECT_TRUE(zarvo::testing::wait_until(
      [&] { return read_text(voice_log).find("parec ") != std::string::npos; }, 60s))
      << read_text(desktop.log_file());
  EXPECT_TRUE(zarvo::testing::wait_until(
      [&] { return read_text(calls).find("grammar ") != std::string::npos; }, 60s))
      << read_text(desktop.log_file());
  const std::string log = read_text(desktop.log_file());
  EXPECT_EQ(log.find("voice clips: stopped"), std::string::npos) << log;

  // Losing the focus again leaves the listener running (the launcher counts
  // as focused for two more minutes).
  ASSERT_TRUE(run_on(desktop, {"xdotool", "windowfocus", "--sync", *other_id}, home / "focus3.out"));
  const size_t opened = read_text(voice_log).size();
  EXPECT_EQ(read_text(desktop.log_file()).find("voice clips: stopped"), std::string::npos);
  EXPECT_EQ(read_text(voice_log).size(), opened) << "the recorder was opened again";
  app.stop();
  other.stop();
}
