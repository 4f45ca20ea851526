// The real program in a real window: the page loads from the embedded set, a
// command goes there and back, an event arrives, a second start hands over its
// link and ends at once, and the logs window opens.
#include <gtest/gtest.h>

#include <cstdlib>

#include "window_harness.hpp"

namespace {

using namespace std::chrono_literals;
using zarvo::testing::Child;
using zarvo::testing::Desktop;
using zarvo::testing::read_text;
namespace fs = std::filesystem;

fs::path temp_home() {
  char tmpl[] = "/tmp/zarvo-window-XXXXXX";
  return fs::path(mkdtemp(tmpl));
}

TEST(ShellWindow, PageCommandsEventsSecondStartAndLogsWindow) {
  const fs::path home = temp_home();
  {
    Desktop desktop(home);
    ASSERT_TRUE(desktop.ok()) << "Xvfb or dbus-daemon did not start";

    // A line from an earlier run: the one windowed copy starts the log afresh.
    fs::create_directories(desktop.log_file().parent_path());
    { std::ofstream(desktop.log_file()) << "LINE OF AN EARLIER RUN\n"; }

    // Pictures for the local-file scheme: one in the data folder, one outside.
    const auto picture = zarvo::testing::read_text(fs::path(ZARVO_FIXTURE_DIR) / "pic.png");
    fs::create_directories(home / ".local/share/ZarvoClient");
    { std::ofstream(home / ".local/share/ZarvoClient/pic.png", std::ios::binary) << picture; }
    { std::ofstream(home / "outside.png", std::ios::binary) << picture; }

    Child first;
    ASSERT_TRUE(first.start({ZARVO_CLIENT, "zarvo://join/first.example:25565"}, desktop.env(), -1, home / "first.out"));
    ASSERT_TRUE(desktop.wait_for_log({"fixture[main] ready", "fixture[logs] ready"}, 40s))
        << read_text(desktop.log_file()) << read_text(home / "first.out");
    std::string log = read_text(desktop.log_file());
    EXPECT_EQ(log.find("LINE OF AN EARLIER RUN"), std::string::npos);

    // Served from the embedded set under the program's own scheme, with the
    // inline script stopped by the content security policy.
    EXPECT_NE(log.find("fixture[main] loaded protocol=app: inline=false"), std::string::npos) << log;
    // Round trips: a value, a failure text, a refused built-in operation.
    EXPECT_NE(log.find("fixture[main] take_deep_link \"zarvo://join/first.example:25565\""), std::string::npos);
    EXPECT_NE(log.find("fixture[main] settings language=cs"), std::string::npos);
    EXPECT_NE(log.find("fixture[main] rejected Command no_such_command_x not found"), std::string::npos);
    EXPECT_NE(log.find("fixture[main] refused Operace plugin:window|maximize"), std::string::npos);
    EXPECT_NE(log.find("fixture[main] version 1.3.0"), std::string::npos);
    // The local-file scheme serves the data folder and nothing outside the allowed places.
    EXPECT_NE(log.find("fixture[main] local file data loaded 2x2"), std::string::npos) << log;
    EXPECT_NE(log.find("fixture[main] local file outside refused"), std::string::npos) << log;
    // The logs window runs the same page with its own label; the link was
    // already taken by the main window.
    EXPECT_NE(log.find("fixture[logs] take_deep_link null"), std::string::npos);

    // The second start needs no display: it hands over and ends before any window.
    auto second_env = desktop.env(/*with_display=*/false);
    Child second;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(second.start({ZARVO_CLIENT, "--save-clip", "zarvo://join/second.example:1234"}, second_env, -1,
                             home / "second.out"));
    auto status = second.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << "second start did not end";
    EXPECT_EQ(*status, 0) << read_text(home / "second.out");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_TRUE(desktop.wait_for_log({"fixture[main] event deep-link \"zarvo://join/second.example:1234\"",
                                      "fixture[logs] event deep-link \"zarvo://join/second.example:1234\""},
                                     10s))
        << read_text(desktop.log_file());

    // A second start without a link emits nothing and also ends with 0.
    Child third;
    ASSERT_TRUE(third.start({ZARVO_CLIENT, "ZARVO://join/caps"}, second_env, -1, home / "third.out"));
    status = third.wait_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    // Neither start wiped the running copy's log.
    log = read_text(desktop.log_file());
    EXPECT_NE(log.find("fixture[main] loaded"), std::string::npos);
    EXPECT_EQ(log.find("ZARVO://join/caps\""), log.rfind("ZARVO://join/caps\"")) << "the capital link must not be an event";
    EXPECT_EQ(log.find("event deep-link \"ZARVO"), std::string::npos);

    // The scheme handler was registered with the desktop.
    EXPECT_TRUE(desktop.wait_for_log({"window ready"}, 1s));
    const auto handler = home / ".local/share/applications/cz.zarvo.client-handler.desktop";
    for (int i = 0; i < 100 && !fs::exists(handler); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_NE(read_text(handler).find("MimeType=x-scheme-handler/zarvo;"), std::string::npos);

    std::this_thread::sleep_for(300ms);
    const fs::path shot = fs::path(ZARVO_SHOT_DIR) / "window-test.png";
    EXPECT_TRUE(desktop.screenshot(shot));
    EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 1000u);

    first.stop();
  }
  fs::remove_all(home);
}

}  // namespace
