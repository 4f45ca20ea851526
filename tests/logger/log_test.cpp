#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "core/fs.hpp"
#include "logger/log.hpp"
#include "support/temp_home.hpp"

using namespace zarvo;
using namespace std::chrono;

namespace {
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
      {"INFO", "net", "two\nlines", 0, "[14:03:07.000 INFO  net] two\nlines"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_log_line(c.level, c.target, c.message, at_local(14, 3, 7, c.us)), c.expected);
}

TEST(LogFile, AppendsAcrossStartsAndOnlyAFreshStartTruncatesKeepingItsOwnLines) {
  test::TempHome home;
  auto file = home.product_config() / "launcher.log";
  ASSERT_TRUE(write_file_atomic(file, "line of the running copy\n"));
  reset_log_for_tests(file);
  write_log_line("INFO", "zarvo_client_lib", "banner one");
  auto text = *read_file(file);
  EXPECT_EQ(text.rfind("line of the running copy\n", 0), 0u) << text;
  EXPECT_NE(text.find("banner one"), std::string::npos);

  write_log_line("INFO", "zarvo_client_lib", "banner two");
  log_start_fresh();
  write_log_line("INFO", "zarvo_client_lib", "after");
  text = *read_file(file);
  EXPECT_EQ(text.find("running copy"), std::string::npos);
  auto one = text.find("banner one"), two = text.find("banner two"), after = text.find("after");
  EXPECT_EQ(text.rfind("[", 0), 0u);
  EXPECT_LT(one, two);
  EXPECT_LT(two, after);
  EXPECT_NE(after, std::string::npos);
}

TEST(LogFile, UnwritableFolderLeavesStandardErrorOnly) {
  test::TempHome home;
  reset_log_for_tests(home.root() / "file-not-dir" / "launcher.log");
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
      std::string msg = std::string(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) write_log_line("INFO", "zarvo_client_lib::t", msg);
    });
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
    auto body = line.substr(line.find("] ") + 2);
    ASSERT_EQ(body.size(), 200u) << line;
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos) << line;
    ++lines;
    pos = nl + 1;
  }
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
  for (const auto& c : cases) {
    if (c.xdg) ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(log_file_path(), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
}
