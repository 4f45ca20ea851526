// The program as users get it, with the built page, in a real window: the page
// loads over the app scheme and paints (many colours, not an empty window).
#include <gtest/gtest.h>

#include "platform/window_harness.hpp"

using namespace std::chrono_literals;
using zarvo::testing::Child;
using zarvo::testing::Desktop;
using zarvo::testing::read_text;
namespace fs = std::filesystem;

namespace {
size_t unique_colours(const Desktop& desktop, const fs::path& png) {
  const fs::path out = desktop.home() / "colours.txt";
  Child c;
  if (!c.start({"sh", "-c", "identify -format %k '" + png.string() + "' > '" + out.string() + "'"}, desktop.env()))
    return 0;
  auto st = c.wait_exit(30s);
  if (!st || *st != 0) return 0;
  return std::stoul("0" + read_text(out));
}
}  // namespace

TEST(RealPage, LoadsAndPaintsInTheWindow) {
  char tmpl[] = "/tmp/zarvo-realpage-XXXXXX";
  const fs::path home = mkdtemp(tmpl);
  {
    Desktop desktop(home);
    ASSERT_TRUE(desktop.ok()) << "Xvfb or dbus-daemon did not start";
    Child app;
    ASSERT_TRUE(app.start({ZARVO_CLIENT}, desktop.env(), -1, home / "out.txt"));
    ASSERT_TRUE(desktop.wait_for_log({"window main loaded its page in"}, 40s))
        << read_text(desktop.log_file()) << read_text(home / "out.txt");
    // The splash gives way to the home page after the start-up loads settle.
    std::this_thread::sleep_for(3s);
    const fs::path shot = fs::path(ZARVO_SHOT_DIR) / "real-page.png";
    ASSERT_TRUE(desktop.screenshot(shot));
    EXPECT_GT(unique_colours(desktop, shot), 200u) << "the window looks empty: " << shot;
    const std::string log = read_text(desktop.log_file());
    EXPECT_EQ(log.find("web process of window"), std::string::npos) << log;
    app.stop();
  }
  fs::remove_all(home);
}
