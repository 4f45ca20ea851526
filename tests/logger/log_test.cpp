/*
 * Checks the log from the text of a single line up to a file that is shared by threads and rotated
 * by size. The table tests call the formatting, escaping and path functions directly, while the
 * others write through the logging calls and read launcher.log back to compare. The log's target
 * is state shared by the whole process, so several tests point it at a file in their own temporary
 * home first. Tests that write many lines, or need to see standard error, redirect descriptor 2
 * and restore it before checking the results.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "core/fs.hpp"
#include "logger/log.hpp"
#include "support/temp_home.hpp"

using namespace zarvo;
using namespace std::chrono;

namespace {
// The last argument is added as microseconds. The date is fixed at 14 December 2026 (months count
// from 0), and mktime reads the fields as local time, so the expected clock time is the same in
// any time zone; -1 leaves daylight saving to the library.
system_clock::time_point at_local(int h, int m, int s, int ms_extra_us) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 14;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  auto t = system_clock::from_time_t(std::mktime(&tm));
  return t + microseconds(ms_extra_us);
}
}  // namespace

TEST(LogLine, FormatTable) {
  struct Case {
    std::string level, target, message;
    int us;  // microseconds past the second
    std::string expected;
  } cases[] = {
      {"INFO", "zarvo_client_lib::launch", "hi", 123999, "[14:03:07.123 INFO  launch] hi"},
      {"ERROR", "zarvo_client_lib", "boom", 0, "[14:03:07.000 ERROR zarvo_client_lib] boom"},
      {"WARN", "zarvo_client_lib::clips::voice", "x", 999999, "[14:03:07.999 WARN  clips::voice] x"},
      {"DEBUG", "zarvo_client_lib::zarvo_client_lib::net", "y", 1000, "[14:03:07.001 DEBUG net] y"},
      {"INFO", "zarvo_client::main", "z", 5, "[14:03:07.000 INFO  main] z"},
      {"INFO", "ui", "page", 0, "[14:03:07.000 INFO  ui] page"},
      {"VERBOSE", "ui", "wide", 0, "[14:03:07.000 VERBOSE ui] wide"},
      {"INFO", "net", "two\nlines", 0, "[14:03:07.000 INFO  net] two\\nlines"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_log_line(c.level, c.target, c.message, at_local(14, 3, 7, c.us)), c.expected);
}

TEST(LogFile, AppendsAcrossStartsAndOnlyAFreshStartTruncatesKeepingItsOwnLines) {
  test::TempHome home;
  auto file = home.product_config() / "launcher.log";
  // Stands for the log of a copy that is still running, so it has to be in the file before this
  // log starts.
  ASSERT_TRUE(write_file_atomic(file, "line of the running copy\n"));
  reset_log_for_tests(file);
  write_log_line("INFO", "zarvo_client_lib", "banner one");
  auto text = *read_file(file);
  // rfind with position 0 is a test for "starts with": the old line must still be at the very
  // front.
  EXPECT_EQ(text.rfind("line of the running copy\n", 0), 0u) << text;
  EXPECT_NE(text.find("banner one"), std::string::npos);

  write_log_line("INFO", "zarvo_client_lib", "banner two");
  // Drops what was in the file before this log started, but keeps both banners, which this log
  // wrote itself.
  log_start_fresh();
  write_log_line("INFO", "zarvo_client_lib", "after");
  text = *read_file(file);
  EXPECT_EQ(text.find("running copy"), std::string::npos);
  auto one = text.find("banner one"), two = text.find("banner two"), after = text.find("after");
  EXPECT_EQ(text.rfind("[", 0), 0u);
  // A missing text gives npos, the largest value, so these two comparisons fail if either banner
  // is lost. A missing "after" would still pass them, hence its own check.
  EXPECT_LT(one, two);
  EXPECT_LT(two, after);
  EXPECT_NE(after, std::string::npos);
}

TEST(LogFile, UnwritableFolderLeavesStandardErrorOnly) {
  test::TempHome home;
  reset_log_for_tests(home.root() / "file-not-dir" / "launcher.log");
  // A regular file now stands where the log's folder should be, so launcher.log can't be created
  // beneath it.
  ASSERT_TRUE(write_file_atomic(home.root() / "file-not-dir", "x"));
  write_log_line("INFO", "x", "still fine");  // must not throw or crash
  SUCCEED();
}

TEST(LogFile, ConcurrentWritersNeverInterleaveWithinALine) {
  test::TempHome home;
  auto file = home.product_config() / "launcher.log";
  constexpr int kThreads = 8, kLines = 300;
  // Keep the test's own output readable: these lines only matter in the file.
  int saved = ::dup(2);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Each thread repeats its own letter 200 times, so a line mixed from two threads shows a
      // second letter or a wrong length.
      std::string msg = std::string(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) write_log_line("INFO", "zarvo_client_lib::t", msg);
    });
  // All writers must finish before descriptor 2 is restored, or their remaining lines would reach
  // the test's output.
  for (auto& th : threads) th.join();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(devnull);
  auto text = *read_file(file);
  size_t lines = 0, pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = text.substr(pos, nl - pos);
    // The body starts after the first "] ", which closes the line's header. The length check that
    // follows also makes reading body[0] valid.
    auto body = line.substr(line.find("] ") + 2);
    ASSERT_EQ(body.size(), 200u) << line;
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos) << line;
    ++lines;
    pos = nl + 1;
  }
  // 8 threads with 300 lines each must leave 2400 lines, so none was lost either.
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

TEST(LogFile, PathFollowsOnlyAnAbsoluteXdgConfigHome) {
  test::TempHome home;
  struct Case {
    const char* xdg;  // nullptr: unset
    std::filesystem::path expected;
  } cases[] = {
      {nullptr, home.config() / "ZarvoClient" / "launcher.log"},
      {"", home.config() / "ZarvoClient" / "launcher.log"},
      {"relative/config", home.config() / "ZarvoClient" / "launcher.log"},
      {"/srv/cfg", std::filesystem::path("/srv/cfg/ZarvoClient/launcher.log")},
  };
  // An empty or a relative value counts as unset, so the path falls back to the home's config
  // folder. The variable changes between calls, so the path has to be worked out anew each time.
  for (const auto& c : cases) {
    if (c.xdg) ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(log_file_path(), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
}

// A backslash already in the text is left alone, so the escaping can't be undone: a real line
// break and a typed "\n" come out the same. Bytes that aren't valid UTF-8 become U+FFFD, and the
// string with a NUL needs its explicit length of 8 to get past it.
TEST(LogLine, EscapeTableLeavesNoControlCharacter) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text, čeština 😀", "plain text, čeština 😀"},
      {"two\nlines\r\n", "two\\nlines\\r\\n"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0byte", 8), "nul\\0byte"},
      {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
      {"\x01\x07\x08\x0b\x0c\x1f", "\\u{1}\\u{7}\\u{8}\\u{b}\\u{c}\\u{1f}"},
      {"del\x7f", "del\\u{7f}"},
      {"c1 \xC2\x80 \xC2\x85 \xC2\x9B \xC2\x9F", "c1 \\u{80} \\u{85} \\u{9b} \\u{9f}"},
      {"not c1 \xC2\xA0", "not c1 \xC2\xA0"},                     // U+00A0 is printable
      {"raw \x9b[2J", "raw \xEF\xBF\xBD[2J"},                     // a bare 8-bit CSI byte
      {"cut \xC2", "cut \xEF\xBF\xBD"},
      {"back\\slash \\n", "back\\slash \\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string got = escape_log_text(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    for (size_t i = 0; i < got.size(); ++i) {
      unsigned char b = static_cast<unsigned char>(got[i]);
      EXPECT_FALSE(b < 0x20 || b == 0x7f) << c.in;
      // The C1 controls U+0080 to U+009F are encoded as C2 followed by 80 to 9F, so testing single
      // bytes below 0x20 would miss them.
      if (b == 0xC2 && i + 1 < got.size()) {
        unsigned char n = static_cast<unsigned char>(got[i + 1]);
        EXPECT_FALSE(n >= 0x80 && n <= 0x9f) << c.in;
      }
    }
  }
}

// Whoever writes a line and whatever it holds, the log's sink writes one line
// with no control character, to launcher.log and to standard error alike.
TEST(LogSink, HostileTextsNeverForgeALineOrReachATerminalRaw) {
  test::TempHome home;
  auto file = home.product_config() / "launcher.log";
  reset_log_for_tests(file);
  // A line break followed by something that looks like a genuine header, then a terminal colour
  // sequence: written raw, it would pass for a second log entry.
  const std::string forged = "\n[00:00:00.000 ERROR forged]\x1b[31m";
  struct Case {
    std::string name;
    std::function<void()> write;
    std::string expected;  // the line's text after its time stamp
  };
  // The cases cover each way in: message, formatted argument, level and target. The literal "\x9B"
  // "2J" is split because a hex escape takes in every hex digit after it and would swallow the 2.
  const Case cases[] = {
      {"message", [&] { write_log_line("ERROR", kRootTarget, forged); },
       "ERROR zarvo_client_lib] \\n[00:00:00.000 ERROR forged]\\u{1b}[31m"},
      {"formatted argument", [&] { log_warn("zarvo_client_lib::x", "local file {} not served", "/a\r\nb\x9b"); },
       "WARN  x] local file /a\\r\\nb\xEF\xBF\xBD not served"},
      {"C1 control", [&] { log_info("zarvo_client_lib", "csi \xC2\x9B" "2J"); },
       "INFO  zarvo_client_lib] csi \\u{9b}2J"},
      {"level and target", [&] { write_log_line("INFO\n[x", "ui\x1b]0;t\x07", "m"); },
       "INFO\\n[x ui\\u{1b}]0;t\\u{7}] m"},
      {"NUL and DEL", [&] { write_log_line("INFO", "ui", std::string("a\0b\x7f", 4)); }, "INFO  ui] a\\0b\\u{7f}"},
  };
  // Standard error goes to a file while the lines are written.
  const auto err_file = home.root() / "stderr.txt";
  // Redirecting the descriptor itself catches the output however the log writes to standard error;
  // the saved copy brings the original back.
  const int saved = ::dup(2);
  const int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(err_fd, 0);
  ::dup2(err_fd, 2);
  for (const auto& c : cases) c.write();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(err_fd);

  for (const auto& out : {*read_file(file), *read_file(err_file)}) {
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < out.size();) {
      size_t nl = out.find('\n', pos);
      ASSERT_NE(nl, std::string::npos);
      lines.push_back(out.substr(pos, nl - pos));
      pos = nl + 1;
    }
    // One line for each case: a line break that got through would raise the count, and a dropped
    // line would lower it.
    ASSERT_EQ(lines.size(), std::size(cases)) << out;
    for (size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(lines[i].rfind("[", 0), 0u) << lines[i];
      // Cuts at the first space, which ends the time stamp, as the time differs from run to run.
      EXPECT_EQ(lines[i].substr(lines[i].find(' ') + 1), cases[i].expected);
      // The unsigned type matters: with a signed char, the bytes of U+FFFD would be negative and
      // count as below 0x20.
      for (unsigned char b : lines[i]) EXPECT_FALSE(b < 0x20 || b == 0x7f) << lines[i];
    }
  }
}

// A flood of lines (a hostile pack once wrote 419 MB of them) rotates the
// file at its size: the newest lines in launcher.log, the ones before in
// launcher.log.1, nothing larger than the limit, nothing older kept.
TEST(LogFile, FloodRotatesAtItsSizeKeepingThePreviousFile) {
  test::TempHome home;
  auto file = home.product_config() / "launcher.log";
  auto previous = file;
  previous += ".1";
  // An older rotated file is already there, so the first rotation has to replace it, not fail or
  // append to it.
  ASSERT_TRUE(write_file_atomic(previous, "a rotation of long ago\n"));
  constexpr uint64_t kLimit = 64 << 10;
  reset_log_for_tests(file, kLimit);
  int saved = ::dup(2);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 2);
  const std::string body(100, 'w');
  constexpr int kLines = 3000;  // about 400 KB: several rotations
  // A line takes about 132 bytes (27 of header, 100 of body, up to 4 digits and the line break),
  // so some 496 lines fill the 65536 bytes and the file rotates about six times.
  for (int i = 0; i < kLines; ++i) write_log_line("WARN", "zarvo_client_lib::packs", body + std::to_string(i));
  ::dup2(saved, 2);
  ::close(saved);
  ::close(devnull);
  auto now = *read_file(file);
  auto before = *read_file(previous);
  EXPECT_LE(now.size(), kLimit);
  EXPECT_LE(before.size(), kLimit);
  // The previous file must be more than half full, which would catch a rotation that comes far too
  // early.
  EXPECT_GT(before.size(), kLimit / 2);
  EXPECT_EQ(before.find("long ago"), std::string::npos);
  // The last line is in the current file, the lines just before it either
  // there or in the previous one, and no line was cut in two.
  EXPECT_NE(now.find(body + std::to_string(kLines - 1) + "\n"), std::string::npos);
  // Starting with "[" and ending with a line break shows that each file holds whole lines at both
  // ends.
  for (const std::string* text : {&now, &before}) {
    ASSERT_FALSE(text->empty());
    EXPECT_EQ(text->front(), '[');
    EXPECT_EQ(text->back(), '\n');
  }
  // Sets the log up again without the small limit, so that it doesn't carry over to later tests in
  // the same process.
  reset_log_for_tests(file);
}
