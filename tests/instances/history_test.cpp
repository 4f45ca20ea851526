/*
 * Exercises the play history, a file with one JSON object per line, both through the
 * `play_history` command and through the functions that append and read it. Reading drops bad
 * lines one at a time and keeps the rest, so the tests compare how many records come back to tell
 * whether lines were damaged. Appending is tested for short games, a broken last line, several
 * threads at once and a path that cannot be written.
 */
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "instances/history.hpp"
#include "instances/support.hpp"

using namespace zarvo;
using namespace zarvo::instances;
using nlohmann::json;

namespace {

class PlayHistory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::InstancesWorld::module(); }
  fixtures::GameFilesEnv env;
  // Replaces the whole history file, so a test can plant content that appending would not produce.
  void write(const std::string& text) { ASSERT_TRUE(write_file_atomic(history_file(zarvo::test::settings().data_dir()), text)); }
};

// A complete record with its keys in the order the file uses; the raw answer is later compared
// with this text.
const char* kLine = R"({"instance":"a","name":"A","mc":"1.21","loader":"fabric","placeKind":"world","place":"W","start":100,"secs":40})";

}  // namespace

TEST_F(PlayHistory, NoFileIsAnEmptyList) { EXPECT_EQ(test::call("play_history").raw, "[]"); }

TEST_F(PlayHistory, DamagedLinesAreSkippedOneByOne) {
  // Three lines are good: the sample, the sample again with a Windows line end, and "b", whose
  // negative start, empty texts and unknown key are tolerated. The others fail in turn on negative
  // seconds and absent keys, a null place, a missing `placeKind`, a bad byte, a repeated key, text
  // after the object and a cut-off end. In the raw string `\xff` is four plain characters, swapped
  // for the single byte below.
  std::string text = std::string(kLine) + "\n" + kLine + "\r\n\n" +
                     R"({"instance":"b","name":"B","mc":"","loader":"","placeKind":"","place":"","start":-1,"secs":30,"foo":1})" +
                     "\n" + R"({"instance":"a","secs":-5})" + "\n" +
                     R"({"instance":"a","name":"A","mc":"1","loader":"l","placeKind":"world","place":null,"start":1,"secs":1})" +
                     "\n" + R"({"instance":"a","name":"A","mc":"1","loader":"l","place":"x","start":1,"secs":1})" + "\n" +
                     R"({"instance":"\xff","name":"A","mc":"1","loader":"l","placeKind":"","place":"x","start":1,"secs":1})" +
                     "\n" + R"({"instance":"dup","instance":"dup","name":"A","mc":"1","loader":"l","placeKind":"","place":"x","start":1,"secs":1})" +
                     "\n" + R"({"instance":"a","name":"A","mc":"1","loader":"l","placeKind":"","place":"x","start":1,"secs":1} x)" +
                     "\n" + std::string(kLine).substr(0, 40);
  // The one line holding a byte that is not UTF-8 is dropped, not the file.
  text.replace(text.find("\\xff"), 4, "\xff");
  write(text);
  auto a = test::call("play_history");
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.value.size(), 3u) << a.raw;
  EXPECT_EQ(a.value[0], json::parse(kLine));
  EXPECT_EQ(a.value[2]["instance"], "b");
  EXPECT_FALSE(a.value[2].contains("foo"));
  // Skips the opening bracket of the array; parsing would have lost the key order.
  EXPECT_EQ(a.raw.substr(1, std::string(kLine).size()), kLine);  // key order of the file
}

TEST_F(PlayHistory, AppendsWholeLinesAndOnlyLongGames) {
  // 29 seconds is just under the limit: the append reports success yet does not even create the
  // file. 30 seconds is recorded.
  Session s{"a", "A", "1.21", "fabric", "", "", 100, 29};
  ASSERT_TRUE(append_session(zarvo::test::settings().data_dir(), s));
  EXPECT_FALSE(fs::exists(history_file(zarvo::test::settings().data_dir())));
  s.secs = 30;
  ASSERT_TRUE(append_session(zarvo::test::settings().data_dir(), s));
  // A line cut short by an earlier failure does not swallow the next one.
  {
    auto t = *read_file(history_file(zarvo::test::settings().data_dir()));
    // Adds 30 characters of a record with no line end, as an interrupted write would leave it.
    write(t + std::string(kLine).substr(0, 30));
  }
  ASSERT_TRUE(append_session(zarvo::test::settings().data_dir(), s));
  auto back = read_history(zarvo::test::settings().data_dir());
  // The fragment is skipped and the record after it survives, so the append must have started on a
  // new line.
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], s);
  EXPECT_EQ(back[1].placeKind, "");

  // Concurrent appends never interleave inside a line.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // The long name makes each line over 3000 bytes, giving writers more chance to cut into each
      // other.
      Session mine{"inst" + std::to_string(t), std::string(3000, 'n'), "1", "l", "world", "w", t, 60};
      for (int k = 0; k < 20; ++k) ASSERT_TRUE(append_session(zarvo::test::settings().data_dir(), mine));
    });
  for (auto& t : threads) t.join();
  // 8 threads with 20 records each, plus the two from before, make 162. A mixed-up line would be
  // skipped on reading and lower the count.
  EXPECT_EQ(read_history(zarvo::test::settings().data_dir()).size(), 2u + 8 * 20);
}

TEST_F(PlayHistory, AnUnwritableFileIsAnError) {
  fs::create_directories(history_file(zarvo::test::settings().data_dir()));  // a folder in the way
  // 31 seconds is above the recording limit; a shorter game would succeed without touching the
  // path.
  Session s{"a", "A", "1", "l", "", "", 1, 31};
  EXPECT_FALSE(append_session(zarvo::test::settings().data_dir(), s));
}
