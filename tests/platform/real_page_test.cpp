// The program as users get it, with the built page, in a real window: the page
// loads over the app scheme and paints (many colours, not an empty window).
#include <gtest/gtest.h>

#include "platform/window_harness.hpp"

using namespace std::chrono_literals;
using zarvo::testing::Child;
using zarvo::testing::read_text;
using zarvo::testing::WindowSession;
namespace fs = std::filesystem;

TEST(RealPage, LoadsAndPaintsInTheWindow) {
  WindowSession session("zarvo-realpage");
  ASSERT_TRUE(session.ok()) << "Xvfb or dbus-daemon did not start";
  auto& desktop = session.desktop();
  Child app;
  ASSERT_TRUE(app.start({ZARVO_CLIENT}, desktop.env(), -1, session.home() / "out.txt"));
  ASSERT_TRUE(desktop.wait_for_log({"window main loaded its page in"}, 60s))
      << read_text(desktop.log_file()) << read_text(session.home() / "out.txt");
  // The splash gives way to the home page once the start-up loads settle; a
  // cold machine may take long, so the screen is watched until it has content.
  const fs::path shot = fs::path(ZARVO_SHOT_DIR) / "real-page.png";
  EXPECT_TRUE(zarvo::testing::wait_for_painted_screen(desktop, shot, 200, 90s))
      << "the window looks empty: " << shot << " (" << zarvo::testing::unique_colours(desktop, shot)
      << " colours)";
  const std::string log = read_text(desktop.log_file());
  EXPECT_EQ(log.find("web process of window"), std::string::npos) << log;
  // The page's own commands carry its origin and are all accepted.
  EXPECT_EQ(log.find("command from a foreign page refused"), std::string::npos) << log;
  app.stop();
}
