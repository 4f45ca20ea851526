/*
 * Starts the probe program through the shell in a temporary home and checks the two banner lines
 * it logs at start. Standard output and standard error go to files in that home, which are read
 * back once the process has ended. The first test compares the banner on standard error with the
 * one in the log file, and the second starts the probe twice in one home to see the log grow.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <regex>

#include "core/fs.hpp"
#include "support/temp_home.hpp"

using namespace zarvo;

namespace {
struct Run {
  int status = -1;
  std::string err, out;
};

// The arguments are pasted into the shell command as they are, so a caller must quote a value with
// a blank itself. Both output files are truncated by each run, unlike launcher.log.
Run run_probe(const test::TempHome& home, const std::string& args) {
  auto err_file = home.root() / "stderr.txt";
  auto out_file = home.root() / "stdout.txt";
  std::string cmd = "env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u ZARVO_ENDPOINTS_FILE HOME='" + home.home().string() +
                    "' ZARVO_NO_MIGRATE=1 " + ZARVO_STARTUP_PROBE + " " + args + " >'" + out_file.string() +
                    "' 2>'" + err_file.string() + "'";
  Run r;
  r.status = std::system(cmd.c_str());
  r.err = read_file(err_file).value_or("");
  r.out = read_file(out_file).value_or("");
  return r;
}

// A closing newline adds no empty last line, but blank lines inside are kept: "a\n\nb\n" gives
// "a", "", "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}
}  // namespace

TEST(StartupBanner, FirstTwoLinesOfLogAndStandardError) {
  test::TempHome home;
  auto r = run_probe(home, "--save-clip 'zarvo://join/a b'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "shell reached with 3 arguments\n");
  auto log = read_file(home.product_config() / "launcher.log");
  ASSERT_TRUE(log);
  for (const auto& text : {r.err, *log}) {
    auto l = lines(text);
    ASSERT_GE(l.size(), 2u) << text;
    const std::string time = R"(\[\d\d:\d\d:\d\d\.\d\d\d INFO  zarvo_client_lib\] )";
    EXPECT_TRUE(std::regex_match(l[0], std::regex(time + R"(Zarvo Client 1\.3\.0 on linux x86_64 - args \["--save-clip", "zarvo://join/a b"\])")))
        << l[0];
    // Cutting after the first "] " drops the time stamp, which differs from run to run.
    EXPECT_EQ(l[1].substr(l[1].find("] ") + 2), "data dir: " + (home.data() / "ZarvoClient").string() +
                                   " | log file: " + (home.product_config() / "launcher.log").string())
        << l[1];
  }
}

TEST(StartupBanner, WithoutArgumentsTheListIsEmptyAndALaterStartAppends) {
  test::TempHome home;
  ASSERT_EQ(run_probe(home, "").status, 0);
  ASSERT_EQ(run_probe(home, "").status, 0);
  auto log = *read_file(home.product_config() / "launcher.log");
  // The banner's lines only: the modules a start builds log lines of their own.
  auto l = lines(log);
  // Two starts with two banner lines each leave four, so indexes 0 and 2 are the argument lines.
  std::erase_if(l, [](const std::string& line) { return line.find(" zarvo_client_lib] ") == std::string::npos; });
  ASSERT_EQ(l.size(), 4u) << log;
  EXPECT_TRUE(l[0].ends_with("- args []"));
  EXPECT_TRUE(l[2].ends_with("- args []"));
}
