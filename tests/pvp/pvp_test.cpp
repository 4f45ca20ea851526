// The PvP totals: the per-report rules, the file's damage and interruption
// cases, concurrent reports, and the page's command.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "pvp/pvp.hpp"
#include "settings/settings.hpp"
#include "support/dispatch_call.hpp"
#include "support/temp_home.hpp"
#include "support/wait_until.hpp"

namespace zarvo::pvp {
namespace {

// Bytes are read unchanged, so damaged content can be compared exactly. A path that cannot be
// opened gives an empty string, not an error.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets a fresh fixture and so its own home. Tests plant a stored state with write() and
// then build a PvpStats on the same home's settings.
class PvpTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home_.data() / "ZarvoClient" / "pvp.json"; }
  // The temporary stream closes at the end of its statement, so the text is on file before a
  // PvpStats reads it.
  void write(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  test::TempHome home_;
};

TEST_F(PvpTest, ReportRules) {
  struct Case {
    const char* what;
    Json stored;
    Json report;
    Json after;
  };
  auto totals = [](uint64_t k, uint64_t d, uint64_t h, uint64_t c) {
    return Json{{"kills", k}, {"deaths", d}, {"hits", h}, {"bestCombo", c}};
  };
  // Kills, deaths and hits add up, while bestCombo keeps the maximum: stored 12 against a reported
  // 5 stays 12. One report adds at most 500 kills and 20000 hits, and its combo counts up to 1000.
  // A value that is not a non-negative whole number counts as 0, in the report and in the file
  // alike, and a sum past UINT64_MAX stays there instead of wrapping.
  const std::vector<Case> cases{
      {"caps", totals(0, 0, 0, 0), Json{{"kills", 900}, {"deaths", 2}, {"hits", 50000}, {"bestCombo", 4000}},
       totals(500, 2, 20000, 1000)},
      {"best combo keeps the higher", totals(1, 1, 1, 12), Json{{"bestCombo", 5}}, totals(1, 1, 1, 12)},
      {"no best combo keeps it", totals(1, 1, 1, 12), Json{{"kills", 1}}, totals(2, 1, 1, 12)},
      {"negative", totals(3, 0, 0, 0), Json{{"kills", -3}}, totals(3, 0, 0, 0)},
      {"fractional", totals(3, 0, 0, 0), Json{{"kills", 2.5}}, totals(3, 0, 0, 0)},
      {"text", totals(3, 0, 0, 0), Json{{"kills", "7"}}, totals(3, 0, 0, 0)},
      {"true", totals(3, 0, 0, 0), Json{{"kills", true}}, totals(3, 0, 0, 0)},
      {"not an object", totals(3, 4, 5, 6), Json::array({1, 2}), totals(3, 4, 5, 6)},
      {"null report", totals(3, 4, 5, 6), Json(nullptr), totals(3, 4, 5, 6)},
      {"stored text counts 0", Json{{"hits", "many"}, {"kills", 2}}, Json{{"hits", 3}}, totals(2, 0, 3, 0)},
      {"stored negative counts 0", Json{{"deaths", -9}}, Json{{"deaths", 1}}, totals(0, 1, 0, 0)},
      {"huge values stop at the top", Json{{"kills", UINT64_MAX}}, Json{{"kills", 5}}, totals(UINT64_MAX, 0, 0, 0)},
      {"huge report is capped", totals(0, 0, 0, 0), Json{{"hits", UINT64_MAX}}, totals(0, 0, 20000, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.stored.dump());
    PvpStats stats(home_.settings());
    // Malformed reports are no errors: record() still succeeds and returns the unchanged totals.
    auto r = stats.record(c.report);
    ASSERT_TRUE(r.ok()) << r.error().render();
    EXPECT_EQ(*r, c.after);
    // The file holds exactly the four numbers, pretty-printed.
    EXPECT_EQ(Json::parse(read_text(file())), c.after);
    // The planted text came from a compact dump() without line breaks, so finding indentation also
    // proves that record() rewrote the file, even for a null report.
    EXPECT_NE(read_text(file()).find("\n  \""), std::string::npos);
  }
}

TEST_F(PvpTest, NoFileIsAllZeroAndTheFirstReportMakesIt) {
  Dispatcher dispatcher{JobRegistry::create()};
  PvpStats stats(home_.settings());
  stats.register_commands(dispatcher);
  auto r = test::call(dispatcher, "pvp_stats", Json::object());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, (Json{{"bestCombo", 0}, {"deaths", 0}, {"hits", 0}, {"kills", 0}}));
  // Asking for the totals must not create the file; only a report does.
  EXPECT_FALSE(std::filesystem::exists(file()));
  ASSERT_TRUE(stats.record(Json{{"kills", 1}}).ok());
  EXPECT_EQ(test::call(dispatcher, "pvp_stats", Json::object()).value["kills"], 1);
  dispatcher.close();
}

TEST_F(PvpTest, ADamagedFileIsKeptAsideNotOverwrittenWithZeros) {
  // An object cut short, valid JSON of the wrong kind, and bytes that are no JSON at all.
  for (const std::string& damaged : {std::string("{\"kills\": 4"), std::string("[1,2]"), std::string("\x01\x02")}) {
    SCOPED_TRACE(damaged);
    // Without this, the copy kept in the previous round could be mistaken for this round's.
    std::filesystem::remove(file().string() + ".bad");
    write(damaged);
    PvpStats stats(home_.settings());
    EXPECT_EQ(stats.load()["kills"], 0);
    ASSERT_TRUE(stats.record(Json{{"kills", 2}}).ok());
    EXPECT_EQ(read_text(file().string() + ".bad"), damaged);
    // Counting restarts from zero, so the total is just this report's 2.
    EXPECT_EQ(Json::parse(read_text(file()))["kills"], 2);
  }
}

TEST_F(PvpTest, ConcurrentReportsAreNeverLost) {
  PvpStats stats(home_.settings());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Four threads with 25 reports each make 100 kills and 200 hits; an update lost between
      // reading and writing would leave less.
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(stats.record(Json{{"kills", 1}, {"hits", 2}}).ok());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(stats.load()["kills"], 100);
  // A new object has none of the first one's memory, so this total comes from the file.
  EXPECT_EQ(PvpStats(home_.settings()).load()["hits"], 200);
}

TEST_F(PvpTest, AWriteKilledMidwayLeavesTheOldOrTheNewFileWhole) {
  {
    // A whole file with one kill must exist before the first round, as the state an interrupted
    // write may fall back to.
    PvpStats stats(home_.settings());
    ASSERT_TRUE(stats.record(Json{{"kills", 1}}).ok());
  }
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      PvpStats stats(home_.settings());
      // The child never leaves this loop, so it cannot run on into the test's remaining checks or
      // clean up the home it shares with the parent; only the kill ends it.
      for (;;) (void)stats.record(Json{{"kills", 1}, {"hits", 1}});
    }
    // Let it write a while: until the total has moved on.
    const std::string before = read_text(file());
    EXPECT_TRUE(test::wait_until([&] { return read_text(file()) != before; }, std::chrono::seconds(30)));
    ::kill(child, SIGKILL);
    // Once the child is reaped nothing writes any more, so the file read below is its final state.
    int status = 0;
    ::waitpid(child, &status, 0);
    // With exceptions off, broken JSON gives a discarded value, which the next line reports
    // together with the file's text.
    const Json after = Json::parse(read_text(file()), nullptr, false);
    ASSERT_FALSE(after.is_discarded()) << read_text(file());
    EXPECT_EQ(after.size(), 4u);
    // The kill lands at an arbitrary moment, so the exact total is unknown and only its lower
    // bound can be checked.
    EXPECT_GE(after["kills"].get<uint64_t>(), 1u);
  }
}

}  // namespace
}  // namespace zarvo::pvp
