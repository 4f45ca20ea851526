// Pieces of the game start without a process: the wrapper's words and
// assignments, masking, the registries and their commands, the log parser.
#include <time.h>

#include <gtest/gtest.h>

#include "instances/module.hpp"
#include "launch/game_process.hpp"
#include "launch/log_reader.hpp"
#include "launch/running.hpp"
#include "support/dispatch_call.hpp"
#include "support/temp_home.hpp"

namespace zarvo::launch {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;
using Words = std::vector<std::string>;

// Leading NAME=value words become assignments until the first word that isn't one; C=3 after prog
// stays a word. The first = splits, so A=x=y=z gives A the value x=y=z. A name can't be empty,
// start with a digit or hold a dash, which is why =1, 1A=2 and A-B=1 are plain words.
TEST(Wrapper, SplitsIntoAssignmentsAndWords) {
  struct Case {
    std::string text;
    Env env;
    // Quotes are removed and join with the text beside them: a"b c"d is the single word "ab cd". A
    // pair with nothing inside is still a word, and an unclosed quote runs to the end of the text.
    Words words;
  } cases[] = {
      {"MANGOHUD=1 gamemoderun", {{"MANGOHUD", "1"}}, {"gamemoderun"}},
      {"env A=1", {}, {"env", "A=1"}},
      {"A=1 B=2", {{"A", "1"}, {"B", "2"}}, {}},
      {"'my tool' --flag", {}, {"my tool", "--flag"}},
      {"prog 'unclosed quote  runs on", {}, {"prog", "unclosed quote  runs on"}},
      {"1A=2 prog", {}, {"1A=2", "prog"}},
      {"prog ''  \"\"", {}, {"prog", "", ""}},
      {"A=x=y=z B= prog C=3", {{"A", "x=y=z"}, {"B", ""}}, {"prog", "C=3"}},
      {"A-B=1 prog", {}, {"A-B=1", "prog"}},
      {"=1 prog", {}, {"=1", "prog"}},
      {"_X9=1 a\"b c\"d 'it\"s'", {{"_X9", "1"}}, {"ab cd", "it\"s"}},
      // Unicode white space separates words; no-break space included.
      {"a\u00a0b\u3000c\td", {}, {"a", "b", "c", "d"}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto w = parse_wrapper(c.text);
    EXPECT_EQ(w.env, c.env);
    EXPECT_EQ(w.words, c.words);
  }
}

TEST(Masking, TokenSessionTextsAndAssignments) {
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.secret-part";
  struct Case {
    // Each occurrence of the token is replaced, so two in a row give six stars. Text glued to
    // "token:" is masked up to the closing bracket even if it isn't this token, while "token: "
    // with a space after it is left alone.
    std::string in, out;
  } lines[] = {
      {"raw " + token, "raw ***"},
      {token + token, "******"},
      {"(Session ID is token:" + token + ":0123abcd)", "(Session ID is token:***)"},
      {"(Session ID is token:other:uuid)", "(Session ID is token:***)"},
      {"token: spaced stays", "token: spaced stays"},
      {"nothing secret", "nothing secret"},
  };
  for (const auto& c : lines) EXPECT_EQ(mask_secrets(c.in, token), c.out) << c.in;
  // An offline account's token ("0") is no secret: numbers stay readable.
  EXPECT_EQ(mask_secrets("width 1280", "0"), "width 1280");

  Words args = {"-Xmx2048M", "-Dx=" + token, "Main", "--accessToken", "0", "--width", "1280", "--session",
                "token:" + token + ":u"};
  // A word containing the token is replaced whole, as with -Dx= and the --session value. The value
  // after --accessToken is hidden because of its option name, so even "0" disappears.
  EXPECT_EQ(masked_command_line(args, token), "-Xmx2048M *** Main --accessToken *** --width 1280 --session ***");
  EXPECT_EQ(masked_command_line(args, ""),
            "-Xmx2048M -Dx=" + token + " Main --accessToken *** --width 1280 --session token:***");

  // Assignments are masked wherever they stand: X=2 is hidden although parse_wrapper would keep it
  // as a word. --flag=1 is no assignment because of its dashes, and the quotes stay as typed.
  EXPECT_EQ(masked_wrapper("API_KEY=abc 'my tool' --flag=1 X=2"), "API_KEY=*** 'my tool' --flag=1 X=***");
}

// Follows an id through its states: try_start gives a mark, insert turns the mark into a running
// entry, remove clears the entry. is_running is true in both states, while ids lists running
// entries alone.
TEST(RunningGames, StartMarkRefusesASecondLaunchUntilReleasedOrStarted) {
  RunningGamesRegistry reg;
  {
    // The braces end this mark's life, which is how a launch that fails before insert frees the
    // id.
    auto first = reg.try_start("a");
    ASSERT_TRUE(first);
    EXPECT_FALSE(reg.try_start("a")) << "a second launch while the first is starting";
    EXPECT_TRUE(reg.is_running("a"));
    EXPECT_TRUE(reg.is_starting("a"));
    EXPECT_TRUE(reg.ids().empty()) << "a launch under way is not a running game";
    EXPECT_TRUE(reg.try_start("b"));
  }
  // The failed launch's mark is gone with it.
  EXPECT_FALSE(reg.is_running("a"));
  auto mark = reg.try_start("a");
  ASSERT_TRUE(mark);
  reg.insert("a", {4242, nullptr}, &mark);
  EXPECT_FALSE(mark) << "the mark became the running entry";
  EXPECT_FALSE(reg.is_starting("a"));
  EXPECT_TRUE(reg.is_running("a"));
  EXPECT_FALSE(reg.try_start("a")) << "refused while it runs";
  EXPECT_EQ(reg.ids(), Words{"a"});
  ASSERT_TRUE(reg.find("a"));
  EXPECT_EQ(reg.find("a")->pid, 4242);

  // Only the exit of this very process removes the entry.
  reg.remove("a", 1111);
  EXPECT_TRUE(reg.is_running("a"));
  reg.remove("a", 4242);
  EXPECT_FALSE(reg.is_running("a"));

  // An old launch's mark dropped late does not clear a newer launch's mark.
  auto old = reg.try_start("c");
  // insert empties the mark, so when it is moved on and destroyed below it has nothing left to
  // release. Otherwise "c" would lose the newer launch's mark and a further launch could begin
  // beside it.
  auto moved = std::move(old);
  reg.insert("c", {7, nullptr}, &moved);
  reg.remove("c", 7);
  auto newer = reg.try_start("c");
  ASSERT_TRUE(newer);
  { RunningGamesRegistry::StartMark dropped = std::move(moved); }
  EXPECT_TRUE(reg.is_starting("c"));
}

TEST(RunningGames, InstancesModuleSeesTheRealRegistry) {
  auto games = std::make_shared<Registries>();
  auto view = running_games_view(games);
  // Compares addresses after casting to the base class: the view is the registry itself, not a
  // copy, so later changes show through.
  EXPECT_EQ(view.get(), static_cast<RunningGames*>(&games->running));
  test::TempHome home;
  instances::InstancesDeps deps;
  deps.data_root = [&home] { return home.settings().data_dir(); };
  deps.running = view;
  instances::InstancesModule module(deps);
  EXPECT_FALSE(module.running().is_running("units-view"));
  // A start mark is enough for the module to see the instance as running. It is held in a variable
  // because a dropped mark would end that state before the check.
  auto mark = games->running.try_start("units-view");
  EXPECT_TRUE(module.running().is_running("units-view"));
  // Another module's registries know nothing of it.
  EXPECT_FALSE(running_games_view(std::make_shared<Registries>())->is_running("units-view"));
}

TEST(GameLogs, RingKeepsTheLast3000LinesAndResetsPerRun) {
  GameLogs logs;
  EXPECT_TRUE(logs.lines("x").empty());
  for (int i = 1; i <= 3001; ++i) logs.append("x", "line " + std::to_string(i));
  auto lines = logs.lines("x");
  ASSERT_EQ(lines.size(), 3000u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 3001");
  logs.reset("x");
  EXPECT_TRUE(logs.lines("x").empty());
}

TEST(KilledGames, TakeRemoves) {
  KilledGames k;
  EXPECT_FALSE(k.take("a"));
  k.insert("a");
  EXPECT_TRUE(k.contains("a"));
  EXPECT_TRUE(k.take("a"));
  EXPECT_FALSE(k.contains("a"));
}

class RunningCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static runs the registration once per process, even if gtest repeats the suite and calls
    // this again. launch:: is needed because inside the fixture the bare name means the fixture
    // itself.
    static bool once = [] {
      launch::RunningCommands(games()).register_commands(test::dispatcher());
      return true;
    }();
    (void)once;
  }
  // The commands and the tests share this one set, and it outlives a single test, so entries need
  // their own ids or have to be removed again.
  static std::shared_ptr<Registries> games() {
    static auto made = std::make_shared<Registries>();
    return made;
  }
};

TEST_F(RunningCommands, AnswerFromTheRegistries) {
  EXPECT_EQ(test::call("kill_game", {{"id", "cmd-not-running"}}).raw, "null");
  EXPECT_FALSE(games()->killed.contains("cmd-not-running"));
  // An entry without a process to signal (never a bare pid) is marked, not signalled.
  games()->running.insert("cmd-running", {0, nullptr});
  auto ids = test::call("running_games");
  ASSERT_TRUE(ids.ok);
  EXPECT_NE(std::find(ids.value.begin(), ids.value.end(), "cmd-running"), ids.value.end());
  EXPECT_EQ(test::call("kill_game", {{"id", "cmd-running"}}).raw, "null");
  EXPECT_TRUE(games()->killed.take("cmd-running"));
  // The pid has to match the inserted 0, or the entry would stay in the shared registry.
  games()->running.remove("cmd-running", 0);

  push_game_log_line(*games(), "cmd-logs", "first");
  push_game_log_line(*games(), "cmd-logs", "second");
  EXPECT_EQ(test::call("game_logs", {{"id", "cmd-logs"}}).value, (Json{"first", "second"}));
  EXPECT_EQ(test::call("game_logs", {{"id", "cmd-none"}}).raw, "[]");

  struct Bad {
    const char* command;
    Json args;
    const char* text;
  } bad[] = {
      {"kill_game", Json::object(), "invalid args `id` for command `kill_game`: command kill_game missing required key id"},
      {"game_logs", {{"id", 5}}, "invalid args `id` for command `game_logs`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& b : bad) {
    auto a = test::call(b.command, b.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text(), b.text);
  }
}

// ---- the log parser

std::vector<std::string> parse(const std::vector<std::string>& raw, const std::string& token = "") {
  std::vector<std::string> out;
  GameLogParser p(token, [&](std::string l) { out.push_back(std::move(l)); });
  for (const auto& l : raw) p.line(l);
  // Pushes an event still open when the input ends; without it, the "Last words" case would lose
  // its event.
  p.finish();
  return out;
}

// Uses the local time zone, as the header does, so the expected text doesn't depend on the
// machine's zone. The division cuts toward zero, so a negative input should be a whole second.
std::string local_hms(int64_t ms) {
  time_t t = ms / 1000;
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

TEST(GameLogParser, PlainLinesAndLog4jEvents) {
  const std::string open = R"(<log4j:Event logger="x" timestamp="1700000000000" level="INFO" thread="main">)";
  const std::string hms = local_hms(1700000000000);
  // An event is gathered until its closing tag, then pushed as a header with the message, followed
  // by the trace lines. The first trace line gets two blanks in front; the "at" lines keep their
  // tab. Missing or unreadable attributes leave empty fields and don't drop the event.
  struct Case {
    const char* what;
    std::vector<std::string> raw;
    std::vector<std::string> pushed;
  } cases[] = {
      {"plain lines unchanged, leading blanks kept, CR removed", {"  indented", "windows\r", ""}, {"  indented", "windows", ""}},
      {"one event",
       {open, "  <log4j:Message><![CDATA[Hello]]></log4j:Message>", "</log4j:Event>"},
       {"[" + hms + "] [main/INFO] Hello"}},
      {"event with a stack trace: header line, then each trace line with its indentation",
       {"  " + open, "  <log4j:Message><![CDATA[Failed]]></log4j:Message>",
        "  <log4j:Throwable><![CDATA[java.lang.RuntimeException: boom", "\tat a.b.C.d(C.java:1)",
        "\tat a.b.C.main(C.java:2)", "]]></log4j:Throwable>", "</log4j:Event>"},
       {"[" + hms + "] [main/INFO] Failed", "  java.lang.RuntimeException: boom", "\tat a.b.C.d(C.java:1)",
        "\tat a.b.C.main(C.java:2)"}},
      {"event without a message", {open, "</log4j:Event>"}, {"[" + hms + "] [main/INFO] "}},
      {"timestamp that is not a number",
       {R"(<log4j:Event timestamp="12x" level="WARN" thread="t">)", "<log4j:Message><![CDATA[m]]></log4j:Message>",
        "</log4j:Event>"},
       {"[] [t/WARN] m"}},
      {"missing attributes", {"<log4j:Event>", "</log4j:Event>"}, {"[] [/] "}},
      {"an event opened again drops the first",
       {open, "<log4j:Message><![CDATA[lost]]></log4j:Message>", open,
        "<log4j:Message><![CDATA[kept]]></log4j:Message>", "</log4j:Event>"},
       {"[" + hms + "] [main/INFO] kept"}},
      {"an event cut off by the end of the stream is still pushed",
       {"before", open, "<log4j:Message><![CDATA[Last words]]></log4j:Message>"},
       {"before", "[" + hms + "] [main/INFO] Last words"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.raw), c.pushed) << c.what;
}

TEST(GameLogParser, MasksTheTokenInPlainLinesAndEvents) {
  const std::string token = "tok-0123456789abcdef";
  auto out = parse({"Setting user: P", "(Session ID is token:" + token + ":uuid)", "<log4j:Event level=\"INFO\">",
                    "<log4j:Message><![CDATA[token " + token + "]]></log4j:Message>", "</log4j:Event>"},
                   token);
  EXPECT_EQ(out, (std::vector<std::string>{"Setting user: P", "(Session ID is token:***)", "[] [/INFO] token ***"}));
}

TEST(GameLogParser, HeaderTimeFollowsTheTimestamp) {
  EXPECT_EQ(log4j_event_header(R"(<log4j:Event timestamp="+1700000000000" thread="a" level="b">)"),
            "[" + local_hms(1700000000000) + "] [a/b]");
  // Seconds are rounded down, not toward zero: -1500 ms falls in second -2, the same as -2000,
  // where cutting the fraction would give -1.
  EXPECT_EQ(log4j_event_header(R"(<log4j:Event timestamp="-1500" thread="a" level="b">)"),
            "[" + local_hms(-2000) + "] [a/b]");
  EXPECT_EQ(log4j_event_header(R"(<log4j:Event timestamp="" thread="a" level="b">)"), "[] [a/b]");
  // Twenty digits overflow a 64-bit integer, so the time is left empty, as for text that isn't a
  // number.
  EXPECT_EQ(log4j_event_header(R"(<log4j:Event timestamp="99999999999999999999" thread="a" level="b">)"), "[] [a/b]");
  // An unclosed value runs to the end of the text, and the missing level stays empty.
  EXPECT_EQ(log4j_event_header(R"(<log4j:Event thread="no closing quote)"), "[] [no closing quote/]");
}

}  // namespace
}  // namespace zarvo::launch
