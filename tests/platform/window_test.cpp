// The real program in a real window: the page loads from the embedded set, a
// command goes there and back, commands keep the order they were sent in
// whatever their bodies' sizes, an event arrives, a second start hands over its
// link and ends at once, and the logs window opens, opens no second copy while
// open and opens afresh after it was closed; the window system sees both
// windows frameless, at their sizes and with their minimum sizes. When the
// last window closes the program stops its modules once and ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "window_harness.hpp"

namespace {

using namespace std::chrono_literals;
using zarvo::testing::Child;
using zarvo::testing::Desktop;
using zarvo::testing::read_text;
using zarvo::testing::WindowSession;
namespace fs = std::filesystem;

// Output of an X client (xwininfo, xprop) run against the test display.
std::string x_query(const Desktop& desktop, const std::vector<std::string>& argv, const std::string& name) {
  const fs::path out = desktop.home() / (name + ".txt");
  fs::remove(out);  // the child's output is appended
  Child c;
  if (!c.start(argv, desktop.env(), -1, out)) return {};
  auto st = c.wait_exit(60s);
  return st && *st == 0 ? read_text(out) : std::string();
}

struct XWindow {
  std::string id, geometry;  // geometry as "WxH+X+Y"
};

// The top-level windows with exactly this title.
std::vector<XWindow> windows_titled(const Desktop& desktop, const std::string& title) {
  std::vector<XWindow> found;
  const std::string tree = x_query(desktop, {"xwininfo", "-root", "-tree"}, "tree");
  std::istringstream in(tree);
  std::string line;
  const std::string quoted = "\"" + title + "\":";
  while (std::getline(in, line)) {
    auto at = line.find(quoted);
    if (at == std::string::npos) continue;
    std::istringstream words(line);
    XWindow w;
    words >> w.id;
    // "... ("class" "Class")  1180x720+210+140  +210+140"
    auto close = line.find(')', at);
    std::istringstream rest(line.substr(close + 1));
    rest >> w.geometry;
    if (w.geometry.rfind("10x10", 0) == 0) continue;  // the toolkit's hidden leader window
    found.push_back(w);
  }
  return found;
}

TEST(ShellWindow, PageCommandsEventsSecondStartAndLogsWindow) {
  WindowSession session;
  {
    ASSERT_TRUE(session.ok()) << "Xvfb or dbus-daemon did not start";
    const Desktop& desktop = session.desktop();
    const fs::path& home = session.home();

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
    // The window is drawn in the page's background at once; the page shows
    // from its first paint report on, and the first screenshot after that
    // report already holds the page's static splash, never an empty window.
    ASSERT_TRUE(desktop.wait_for_log({" ui] first paint"}, 40s))
        << read_text(desktop.log_file()) << read_text(home / "first.out");
    const fs::path first_shot = fs::path(ZARVO_SHOT_DIR) / "window-first-paint.png";
    ASSERT_TRUE(desktop.screenshot(first_shot));
    EXPECT_TRUE(zarvo::testing::has_colour(desktop, first_shot, "#F0661F")) << "no splash in " << first_shot;
    {
      const std::string early = read_text(desktop.log_file());
      const auto frame = early.find("window main drew its first frame in ");
      EXPECT_NE(frame, std::string::npos) << early;
      EXPECT_LT(frame, early.find(" ui] first paint")) << early;
    }

    ASSERT_TRUE(desktop.wait_for_log({"fixture[main] ready", "fixture[logs] ready"}, 40s))
        << read_text(desktop.log_file()) << read_text(home / "first.out");
    std::string log = read_text(desktop.log_file());
    EXPECT_EQ(log.find("LINE OF AN EARLIER RUN"), std::string::npos);

    // Served from the embedded set under the program's own scheme, with the
    // inline script stopped by the content security policy.
    EXPECT_NE(log.find("fixture[main] loaded protocol=app: inline=false"), std::string::npos) << log;
    // Its view, unmapped under the cover while the page asked for its document,
    // is mapped as the page asks for its other files, not only when its load ends.
    EXPECT_NE(log.find("fixture[main] visible before load true"), std::string::npos) << log;
    EXPECT_NE(log.find("fixture[logs] visible before load true"), std::string::npos) << log;
    // Round trips: a value, a failure text, a refused built-in operation.
    EXPECT_NE(log.find("fixture[main] take_deep_link \"zarvo://join/first.example:25565\""), std::string::npos);
    EXPECT_NE(log.find("fixture[main] settings language=cs"), std::string::npos);
    EXPECT_NE(log.find("fixture[main] rejected Tahle funkce zatím není k dispozici"), std::string::npos);
    EXPECT_NE(log.find("ERROR zarvo_client_lib] Command no_such_command_x not found"), std::string::npos);
    EXPECT_NE(log.find("fixture[main] refused Operace plugin:window|maximize"), std::string::npos);
    EXPECT_NE(log.find("fixture[main] version 1.3.0"), std::string::npos);
    // A large save followed at once by a small one: the one sent last stays,
    // however long the first one's body took to read.
    EXPECT_NE(log.find("fixture[main] save order kept 6/6"), std::string::npos) << log;
    // The local-file scheme serves the data folder and nothing outside the allowed places.
    EXPECT_NE(log.find("fixture[main] local file data loaded 2x2"), std::string::npos) << log;
    EXPECT_NE(log.find("fixture[main] local file outside refused"), std::string::npos) << log;
    // A frame of an opaque origin inside the window: its command is refused
    // before it runs.
    EXPECT_NE(log.find("fixture[main] foreign frame "), std::string::npos) << log;
    EXPECT_EQ(log.find("fixture[main] foreign frame no answer"), std::string::npos) << log;
    EXPECT_NE(log.find("command from a foreign page refused: ipc://localhost/log_frontend"), std::string::npos) << log;
    EXPECT_EQ(log.find("FOREIGN COMMAND RAN"), std::string::npos) << log;
    // This program checks that every toolkit entry point runs on the main
    // thread; a call from elsewhere would have ended it.
    EXPECT_NE(log.find("main-thread checks active"), std::string::npos) << log;
    // The logs window runs the same page with its own label; the link was
    // already taken by the main window.
    EXPECT_NE(log.find("fixture[logs] take_deep_link null"), std::string::npos);
    // The shell's own style sheet keeps the shared page's splash out of the
    // logs window from its first paint on, and only there.
    EXPECT_NE(log.find("fixture[main] splash shown"), std::string::npos) << log;
    EXPECT_NE(log.find("fixture[logs] splash hidden"), std::string::npos) << log;

    // The windows as the window system sees them: the main window centred on
    // the 1600x1000 screen at 1180x720, no smaller than 480x520; the logs
    // window at 920x580, no smaller than 440x320; both without a system frame.
    // The logs window was asked for again while open, closed, and asked for
    // once more: there is exactly one, at its initial size.
    ASSERT_TRUE(desktop.wait_for_log({"fixture[main] logs-ready 2"}, 60s)) << read_text(desktop.log_file());
    struct Expected {
      std::string title, geometry_prefix, min_size;
    };
    for (const Expected& e : {Expected{"Zarvo Client", "1180x720+210+140", "minimum size: 480 by 520"},
                              Expected{"Zarvo \u2014 Logs", "920x580", "minimum size: 440 by 320"}}) {
      auto found = windows_titled(desktop, e.title);
      ASSERT_EQ(found.size(), 1u) << e.title << "\n" << x_query(desktop, {"xwininfo", "-root", "-tree"}, "tree");
      EXPECT_EQ(found[0].geometry.rfind(e.geometry_prefix, 0), 0u) << e.title << " " << found[0].geometry;
      const std::string hints = x_query(desktop, {"xprop", "-id", found[0].id, "WM_NORMAL_HINTS", "_MOTIF_WM_HINTS"},
                                        "hints");
      EXPECT_NE(hints.find(e.min_size), std::string::npos) << e.title << "\n" << hints;
      // Motif hints: flags 0x2 (decorations given), decorations 0.
      EXPECT_NE(hints.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0"), std::string::npos) << e.title << "\n" << hints;
    }

    // The second start needs no display: it hands over and ends before any
    // window (without a display, opening one would fail the start).
    auto second_env = desktop.env(/*with_display=*/false);
    Child second;
    ASSERT_TRUE(second.start({ZARVO_CLIENT, "--save-clip", "zarvo://join/second.example:1234"}, second_env, -1,
                             home / "second.out"));
    auto status = second.wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << "second start did not end";
    EXPECT_EQ(*status, 0) << read_text(home / "second.out");
    EXPECT_TRUE(desktop.wait_for_log({"fixture[main] event deep-link \"zarvo://join/second.example:1234\"",
                                      "fixture[logs] event deep-link \"zarvo://join/second.example:1234\""},
                                     60s))
        << read_text(desktop.log_file());

    // The front handed it over without loading the full program: no banner
    // of that start in the running copy's log.
    EXPECT_EQ(read_text(desktop.log_file()).find("args [\"--save-clip\", \"zarvo://join/second.example:1234\"]"),
              std::string::npos)
        << read_text(desktop.log_file());

    // A second start without a link emits nothing and also ends with 0.
    Child third;
    ASSERT_TRUE(third.start({ZARVO_CLIENT, "ZARVO://join/caps"}, second_env, -1, home / "third.out"));
    status = third.wait_exit(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    // Neither start wiped the running copy's log.
    log = read_text(desktop.log_file());
    EXPECT_NE(log.find("fixture[main] loaded"), std::string::npos);
    EXPECT_EQ(log.find("ZARVO://join/caps\""), log.rfind("ZARVO://join/caps\"")) << "the capital link must not be an event";
    EXPECT_EQ(log.find("event deep-link \"ZARVO"), std::string::npos);

    // The scheme handler was registered with the desktop.
    EXPECT_TRUE(desktop.wait_for_log({"window ready"}, 60s));
    const auto handler = home / ".local/share/applications/cz.zarvo.client-handler.desktop";
    EXPECT_TRUE(zarvo::testing::wait_until(
        [&] { return read_text(handler).find("MimeType=x-scheme-handler/zarvo;") != std::string::npos; }, 60s))
        << read_text(handler);

    // The test page has painted its list of reports: the screen has content.
    const fs::path shot = fs::path(ZARVO_SHOT_DIR) / "window-test.png";
    EXPECT_TRUE(zarvo::testing::wait_for_painted_screen(desktop, shot, 2, 60s)) << shot;

    // A link that closes every window: the loop ends, the shell runs the
    // stop hook once and the program ends by itself with 0.
    Child closer;
    ASSERT_TRUE(closer.start({ZARVO_CLIENT, "zarvo://join/close-all.example:1"}, second_env, -1, home / "closer.out"));
    EXPECT_EQ(closer.wait_exit(60s).value_or(-1), 0);
    const std::string hook_line = "stop hook ran in " + std::to_string(first.pid()) + ";";
    auto ended = first.wait_exit(60s);
    ASSERT_TRUE(ended.has_value()) << "the program did not end after its last window closed\n"
                                   << read_text(desktop.log_file());
    EXPECT_EQ(*ended, 0);
    log = read_text(desktop.log_file());
    EXPECT_NE(log.find("fixture[main] closing"), std::string::npos) << log;
    EXPECT_NE(log.find("fixture[logs] closing"), std::string::npos) << log;
    // Once in the windowed copy (the second starts stop their own modules too).
    const auto hook = log.find(hook_line);
    EXPECT_NE(hook, std::string::npos) << log;
    EXPECT_EQ(log.find(hook_line, hook + 1), std::string::npos) << "the stop hook ran twice\n" << log;
  }
}

}  // namespace
