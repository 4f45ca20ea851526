/*
 * Checks when a list of rules allows an entry and which argument texts are collected from a
 * document's list. Two tables hold JSON text, the features in force and the expected result; each
 * table has a test that parses its rows, calls rules_allow or collect_arguments and compares. A
 * null pointer stands for a list the document lacks. The os rows expect the answers for linux on
 * x86-64, so they hold only where rules_allow judges for that platform. A last test calls
 * collect_arguments twice on one document, with separate output vectors.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "minecraft/rules.hpp"

using namespace zarvo;
using namespace zarvo::minecraft;
using nlohmann::json;

namespace {

// Rows are filled by position, so a change in field order has to be carried through the whole
// table.
struct RuleCase {
  const char* what;
  // Must be valid JSON when set, because json::parse throws on a syntax error and the rows after
  // it would not run. An absent list is expected to allow, while an empty one, "[]", denies.
  const char* rules;  // nullptr: no "rules" key
  // A name missing here counts as false: with {}, a rule wanting is_demo_user false matches, and
  // one wanting has_custom_resolution true does not.
  Features features;
  bool allowed;
};

// A non-empty list starts out denied and the last matching rule decides. With allow followed by
// disallow for osx, the second rule does not match and the result stays true; with linux in its
// place it matches and the result turns false. Malformed parts go two ways: an os or features
// condition of the wrong shape is dropped, so the rule still matches, whereas a rule that is a
// plain text, or whose action is not exactly "allow", blocks.
const RuleCase kRuleCases[] = {
    {"no rules key", nullptr, {}, true},
    {"rules not an array", R"({"action":"allow"})", {}, true},
    {"empty rules", "[]", {}, false},
    {"bare allow", R"([{"action":"allow"}])", {}, true},
    {"bare disallow", R"([{"action":"disallow"}])", {}, false},
    {"allow then disallow for another os", R"([{"action":"allow"},{"action":"disallow","os":{"name":"osx"}}])", {}, true},
    {"allow then disallow on linux", R"([{"action":"allow"},{"action":"disallow","os":{"name":"linux"}}])", {}, false},
    {"allow only on windows", R"([{"action":"allow","os":{"name":"windows"}}])", {}, false},
    {"allow only on linux", R"([{"action":"allow","os":{"name":"linux"}}])", {}, true},
    {"os name in other case", R"([{"action":"allow","os":{"name":"Linux"}}])", {}, false},
    {"arch x86_64", R"([{"action":"allow","os":{"arch":"x86_64"}}])", {}, true},
    {"arch amd64", R"([{"action":"allow","os":{"arch":"amd64"}}])", {}, true},
    {"arch x64", R"([{"action":"allow","os":{"arch":"x64"}}])", {}, true},
    {"arch x86", R"([{"action":"allow","os":{"arch":"x86"}}])", {}, false},
    {"arch X86_64 in other case", R"([{"action":"allow","os":{"arch":"X86_64"}}])", {}, false},
    {"arch arm64", R"([{"action":"allow","os":{"arch":"arm64"}}])", {}, false},
    {"os name and arch both matching", R"([{"action":"allow","os":{"name":"linux","arch":"x86_64"}}])", {}, true},
    {"os name not a text sets no condition", R"([{"action":"allow","os":{"name":5}}])", {}, true},
    {"os not an object sets no condition", R"([{"action":"allow","os":"windows"}])", {}, true},
    {"version key is not read", R"([{"action":"allow","os":{"name":"linux","version":"^10\\."}}])", {}, true},
    {"feature wanted true, not set", R"([{"action":"allow","features":{"has_custom_resolution":true}}])", {}, false},
    {"feature wanted true, set true", R"([{"action":"allow","features":{"has_custom_resolution":true}}])",
     {{"has_custom_resolution", true}}, true},
    {"feature wanted true, set false", R"([{"action":"allow","features":{"has_custom_resolution":true}}])",
     {{"has_custom_resolution", false}}, false},
    {"feature wanted false, not set", R"([{"action":"allow","features":{"is_demo_user":false}}])", {}, true},
    {"feature wanted false, set true", R"([{"action":"allow","features":{"is_demo_user":false}}])",
     {{"is_demo_user", true}}, false},
    {"feature value not a boolean counts as false", R"([{"action":"allow","features":{"x":"yes"}}])", {}, true},
    {"every feature must match", R"([{"action":"allow","features":{"a":true,"b":true}}])", {{"a", true}}, false},
    {"empty features sets no condition", R"([{"action":"allow","features":{}}])", {}, true},
    {"rule that is a text", R"(["allow"])", {}, false},
    {"text after an allow blocks", R"([{"action":"allow"},"x"])", {}, false},
    {"action other than allow blocks", R"([{"action":"Allow"}])", {}, false},
    {"no action blocks", R"([{}])", {}, false},
    {"last matching decides", R"([{"action":"disallow"},{"action":"allow","os":{"name":"linux"}}])", {}, true},
};

}  // namespace

TEST(RulesAllow, Table) {
  for (const auto& c : kRuleCases) {
    // Adds the row's label to failures in this pass. EXPECT_EQ does not stop the loop, so one run
    // can report several wrong rows.
    SCOPED_TRACE(c.what);
    if (c.rules) {
      // Kept in a named variable because rules_allow takes a pointer, which must stay valid during
      // the call.
      json rules = json::parse(c.rules);
      EXPECT_EQ(rules_allow(&rules, c.features), c.allowed);
    } else {
      EXPECT_EQ(rules_allow(nullptr, c.features), c.allowed);
    }
  }
}

namespace {

struct ArgCase {
  const char* what;
  // As in RuleCase, nullptr means the document has no such list.
  const char* list;
  Features features;
  // Compared by length and order as well as content. Placeholders such as ${classpath} are
  // expected back unreplaced.
  std::vector<std::string> expected;
};

// The three kinds of document carry their arguments differently: a modern
// vanilla list with rule-bearing objects, a loader profile's plain additions,
// and a legacy document with none (its "minecraftArguments" is read elsewhere).
const ArgCase kArgCases[] = {
    {"modern game list without features",
     R"(["--username","${auth_player_name}",
         {"rules":[{"action":"allow","features":{"is_demo_user":true}}],"value":"--demo"},
         {"rules":[{"action":"allow","features":{"has_custom_resolution":true}}],
          "value":["--width","${resolution_width}","--height","${resolution_height}"]},
         "--version","${version_name}"])",
     {},
     {"--username", "${auth_player_name}", "--version", "${version_name}"}},
    {"modern game list with custom resolution",
     R"(["--username","${auth_player_name}",
         {"rules":[{"action":"allow","features":{"has_custom_resolution":true}}],
          "value":["--width","${resolution_width}","--height","${resolution_height}"]},
         "--version","${version_name}"])",
     {{"has_custom_resolution", true}},
     {"--username", "${auth_player_name}", "--width", "${resolution_width}", "--height", "${resolution_height}",
      "--version", "${version_name}"}},
    {"quick play singleplayer picks only its own item",
     R"([{"rules":[{"action":"allow","features":{"is_quick_play_singleplayer":true}}],
          "value":["--quickPlaySingleplayer","${quickPlaySingleplayer}"]},
         {"rules":[{"action":"allow","features":{"is_quick_play_multiplayer":true}}],
          "value":["--quickPlayMultiplayer","${quickPlayMultiplayer}"]}])",
     {{"is_quick_play_singleplayer", true}},
     {"--quickPlaySingleplayer", "${quickPlaySingleplayer}"}},
    {"modern jvm list on linux x86-64",
     R"([{"rules":[{"action":"allow","os":{"name":"osx"}}],"value":["-XstartOnFirstThread"]},
         {"rules":[{"action":"allow","os":{"name":"windows"}}],"value":"-XX:HeapDumpPath=x"},
         {"rules":[{"action":"allow","os":{"arch":"x86"}}],"value":"-Xss1M"},
         {"rules":[{"action":"allow","os":{"name":"linux"}}],"value":"-Dlinux=1"},
         "-Djava.library.path=${natives_directory}","-cp","${classpath}"])",
     {},
     {"-Dlinux=1", "-Djava.library.path=${natives_directory}", "-cp", "${classpath}"}},
    {"loader profile additions", R"(["--loaderFlag"])", {}, {"--loaderFlag"}},
    {"legacy document: no list", nullptr, {}, {}},
    {"not an array", R"({"game":[]})", {}, {}},
    {"odd items are skipped",
     R"(["a", 5, null, {"value":7}, {"rules":[],"value":"never"}, {"value":["b", 3, "c"]}, {"rules":[{"action":"allow"}]}, "d"])",
     {},
     {"a", "b", "c", "d"}},
    {"texts are not split or trimmed", R"([" -Xmx2G  -Xms1G "])", {}, {" -Xmx2G  -Xms1G "}},
};

}  // namespace

// The "odd items" row shows the filtering: "a" is kept, 5 and null are skipped, value 7 adds
// nothing, empty rules drop "never", the array gives "b" and "c" without the 3, an allowed object
// with no value adds nothing, and "d" ends the list.
TEST(CollectArguments, Table) {
  for (const auto& c : kArgCases) {
    SCOPED_TRACE(c.what);
    // Created anew for each row, since collect_arguments appends and would otherwise carry texts
    // over from the row before.
    std::vector<std::string> out;
    if (c.list) {
      json list = json::parse(c.list);
      collect_arguments(&list, c.features, out);
    } else {
      collect_arguments(nullptr, c.features, out);
    }
    EXPECT_EQ(out, c.expected);
  }
}

TEST(CollectArguments, AppendsToWhatTheListHoldsAndKeepsListsApart) {
  // The object holding "--g2" has no rules key, so it is taken without any condition.
  json doc = json::parse(R"({"arguments":{"game":["--g1",{"value":"--g2"}],"jvm":["-j1"]}})");
  std::vector<std::string> game = {"existing"};
  std::vector<std::string> jvm;
  // Starts from a vector that already holds "existing", which must stay in front of the new texts.
  collect_arguments(&doc["arguments"]["game"], {}, game);
  collect_arguments(&doc["arguments"]["jvm"], {}, jvm);
  // The parentheses around the vector keep the preprocessor from splitting the macro arguments at
  // the commas inside the braces.
  EXPECT_EQ(game, (std::vector<std::string>{"existing", "--g1", "--g2"}));
  EXPECT_EQ(jvm, (std::vector<std::string>{"-j1"}));
}
