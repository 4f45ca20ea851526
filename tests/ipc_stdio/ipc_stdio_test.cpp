// The pipe program as the page's test server runs it: whole input at once,
// then end of input.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <map>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "support/temp_home.hpp"

using namespace zarvo;
using nlohmann::json;

namespace {
// What one run left behind. `status` is the raw value of `std::system`, so it has to be read with
// `WIFEXITED` and `WEXITSTATUS` and not compared with an exit code directly.
struct Run {
  int status = -1;
  // Keyed by id, the answers may come in whatever order the work finished. A second answer with
  // the same id would replace the first, and `[]` on an id without an answer adds a null entry, so
  // the tests check the size or `count` first.
  std::map<int, json> answers;  // by id
  std::string err;
};

// Input and both outputs go through files in the temporary home, so the program gets its whole
// input and then the end of it, and no pipe can fill up and block.
Run run_stdio_lines(const test::TempHome& home, const std::vector<std::string>& lines) {
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  auto in_file = home.root() / "stdin.txt";
  auto out_file = home.root() / "stdout.txt";
  auto err_file = home.root() / "stderr.txt";
  // An `ASSERT_` macro returns without a value and can't be used in a function that returns a
  // `Run`.
  EXPECT_TRUE(write_file_atomic(in_file, input));
  // The variables are unset so that folders set in the developer's own environment can't win over
  // the temporary `HOME`. The paths stand in single quotes for the shell, so they may contain
  // spaces but no single quote.
  std::string cmd = "env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u ZARVO_ENDPOINTS_FILE HOME='" + home.home().string() +
                    "' " + ZARVO_IPC_STDIO + " <'" + in_file.string() + "' >'" + out_file.string() + "' 2>'" +
                    err_file.string() + "'";
  Run r;
  r.status = std::system(cmd.c_str());
  r.err = read_file(err_file).value_or("");
  std::string out = read_file(out_file).value_or("");
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    // A last line without a newline is still read.
    if (nl == std::string::npos) nl = out.size();
    // With exceptions off, text that is no JSON gives a discarded value, which is no object and is
    // passed over below. Such a line shows up as a missing answer.
    auto line = json::parse(out.substr(pos, nl - pos), nullptr, false);
    if (line.is_object() && line.contains("id")) r.answers[line["id"].get<int>()] = line;
    pos = nl + 1;
  }
  return r;
}

// `dump()` without an indent writes a request on one line and escapes newlines inside strings,
// which keeps the rule of one request per line.
Run run_stdio(const test::TempHome& home, const std::vector<json>& requests) {
  std::vector<std::string> lines;
  for (const auto& r : requests) lines.push_back(r.dump());
  return run_stdio_lines(home, lines);
}
}  // namespace

// The number of answers is compared with the number of requests, so a program that ended before
// requests 5 and 6 were done would fail here. A `window` may be missing or a string, while a
// number or an object is refused.
TEST(IpcStdio, AnswersEveryCallOwedAtTheEndOfInputAndRefusesABadWindow) {
  test::TempHome home;
  std::vector<json> requests = {
      {{"id", 1}, {"name", "log_path"}},
      {{"id", 2}, {"name", "log_path"}, {"window", 5}},
      {{"id", 3}, {"name", "log_path"}, {"window", {{"label", "main"}}}},
      {{"id", 4}, {"name", "no_such_command"}},
      // Asynchronous work still running when the input ends: a refused local
      // connection and a version whose files are not there.
      {{"id", 5}, {"name", "fetch_image"}, {"args", {{"url", "http://127.0.0.1:1/x.png"}}}},
      {{"id", 6}, {"name", "title_panorama"}, {"args", {{"version", "1.20.1"}}}},
      {{"id", 7}, {"name", "log_path"}, {"window", "logs"}},
  };
  auto r = run_stdio(home, requests);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
  ASSERT_EQ(r.answers.size(), requests.size()) << r.err;
  EXPECT_TRUE(r.answers[1]["ok"].get<bool>());
  for (int id : {2, 3}) {
    EXPECT_FALSE(r.answers[id]["ok"].get<bool>());
    EXPECT_EQ(r.answers[id]["value"], "invalid request: `window` must be a string");
  }
  EXPECT_EQ(r.answers[4]["value"], "Tahle funkce zatím není k dispozici");
  EXPECT_FALSE(r.answers[5]["ok"].get<bool>());
  EXPECT_FALSE(r.answers[6]["ok"].get<bool>());
  EXPECT_TRUE(r.answers[7]["ok"].get<bool>());
}

// The lines are written by hand: a JSON library would keep one of two equal
// keys before the program ever saw them.
TEST(IpcStdio, ArgumentsAreReadStrictlyAsTheWindowReadsThem) {
  test::TempHome home;
  struct Case {
    int id;
    std::string line;
    bool ok;
    std::string answer;  // the refusal, when !ok; "" when any refusal will do
  };
  // Cases 1 and 2 differ in where the repeated key stands: inside `req` the message names the
  // argument, among the arguments themselves it names only the command. 256 and -1 lie just
  // outside the range of a byte, 0 to 255. Null or missing arguments are fine for a command that
  // needs none.
  const std::vector<Case> cases = {
      {1, R"({"id":1,"name":"clips_trim","args":{"req":{"path":"a.mp4","start":0,"end":1,"start":0.5}}})", false,
       "Neplatné argumenty `req` příkazu `clips_trim`: klíč `start` je uveden dvakrát"},
      {2, R"({"id":2,"name":"clips_trim","args":{"req":{"path":"a.mp4"},"req":{"path":"b.mp4"}}})", false,
       "Neplatné argumenty příkazu `clips_trim`: klíč `req` je uveden dvakrát"},
      {3, R"({"id":3,"name":"social_upload_bytes","args":{"name":"a.png","data":[1,256]}})", false,
       "invalid args `data` for command `social_upload_bytes`: invalid value: integer `256`, expected u8"},
      {4, R"({"id":4,"name":"social_upload_bytes","args":{"name":"a.png","data":[-1]}})", false,
       "invalid args `data` for command `social_upload_bytes`: invalid value: integer `-1`, expected u8"},
      // Decoded whole, the bytes reach the command, which wants a session.
      {5, R"({"id":5,"name":"social_upload_bytes","args":{"name":"a.png","data":[137,80,78,71]}})", false,
       "Nejsi přihlášený do přátel"},
      {6, R"({"id":6,"name":"log_path","args":{"x":[1,]}})", false, "Neplatné argumenty příkazu log_path"},
      {7, R"({"id":7,"name":"log_path","args":null})", true, ""},
      {8, R"({"id":8,"name":"log_path"})", true, ""},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.line);
  auto r = run_stdio_lines(home, lines);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Asked before `[]` is used, which would add a null entry for a missing id and make
    // `get<bool>` throw.
    ASSERT_TRUE(r.answers.count(c.id)) << r.err;
    EXPECT_EQ(r.answers[c.id]["ok"].get<bool>(), c.ok) << r.answers[c.id].dump();
    if (!c.answer.empty()) {
      EXPECT_EQ(r.answers[c.id]["value"], c.answer);
    }
  }
}
