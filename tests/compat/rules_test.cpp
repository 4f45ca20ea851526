/*
 * Checks the rules that decide whether the mods of a folder clash: how version texts are parsed,
 * ordered and matched, how metadata is read out of jars and the jars bundled in them, and how the
 * resulting index becomes conflicts and their texts. Many tests are tables of a local Case struct
 * run in one loop. The folder tests write jar bytes into a temporary home, scan them with
 * scan_mods_folder and hand the index to find_conflicts, while the Conflicts tests build the index
 * in memory with index_of. Conflict texts follow the language setting, so a test that compares
 * find_conflicts results stores a language first. The last test covers the order in which
 * candidate versions are listed.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compat/conflicts.hpp"
#include "compat/mod_meta.hpp"
#include "compat/module.hpp"
#include "compat/versions.hpp"
#include "core/fs.hpp"
#include "settings/settings.hpp"
#include "support/fixtures/fixtures.hpp"
#include "support/temp_home.hpp"

namespace zarvo {
namespace {

using namespace compat;
namespace fs = std::filesystem;

}  // namespace

namespace compat {
// Failures show the conflicts themselves, not their bytes.
void PrintTo(const Conflict& c, std::ostream* os) { *os << debug_fmt_conflicts({c}, false); }
}  // namespace compat

namespace {

// ---- Versions ----

TEST(ModVersions, ParseShapes) {
  // `pre` tells "no tag" (nullopt) from "empty tag" (""), which "2.0-" needs. A segment counts by
  // its leading digits, so "1.2a.3" gives 1, 2, 3, and one without leading digits is 0, so "1..2"
  // gives 1, 0, 2. A segment too large for 64 bits is 0 as well: 18446744073709551615 still fits,
  // one more does not. The tag starts after the first "-", which leaves "rc-1" whole in
  // "1.0-rc-1".
  struct Case {
    const char* text;
    std::vector<uint64_t> segments;
    std::optional<std::string> pre;
  } cases[] = {
      {"1.20.1", {1, 20, 1}, std::nullopt},
      {"v0.5.8+mc1.20.1", {0, 5, 8}, std::nullopt},
      {"1.0.0-beta.2", {1, 0, 0}, "beta.2"},
      {"2.0-", {2, 0}, ""},
      {"1.2a.3", {1, 2, 3}, std::nullopt},
      {"1..2", {1, 0, 2}, std::nullopt},
      {"", {0}, std::nullopt},
      {"abc", {0}, std::nullopt},
      {"1.0-rc-1", {1, 0}, "rc-1"},
      {"vv1.2", {1, 2}, std::nullopt},
      {"V1.2", {0, 2}, std::nullopt},  // only a lower-case v is dropped
      {"18446744073709551616.1", {0, 1}, std::nullopt},
      {"18446744073709551615", {18446744073709551615ull}, std::nullopt},
      {" \u00a01.4\u3000", {1, 4}, std::nullopt},  // Unicode white space trimmed
      {"1.0+build-7", {1, 0}, std::nullopt},         // the "-" of build metadata is no tag
  };
  // EXPECT failures don't end the loop, so one run reports every wrong row; the trace adds the
  // row's text to the message, as the line number is the same for all of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ModVersion v = parse_mod_version(c.text);
    EXPECT_EQ(v.segments, c.segments);
    EXPECT_EQ(v.pre, c.pre);
  }
}

// Segments are compared first, with missing ones counted as 0, so "1.0" equals "1.0.0" and "1.0.1"
// is above "1". Numbers compare by value, which puts 1.10 above 1.9. With equal segments the tag
// decides, and having a tag is less than having none.
TEST(ModVersions, Order) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering expect;
  } cases[] = {
      {"1.0", "1.0.0", std::strong_ordering::equal},
      {"1.0.1", "1", std::strong_ordering::greater},
      // Tags of semantic versions compare identifier by identifier: 10 > 9.
      {"1.0.0-beta.10", "1.0.0-beta.9", std::strong_ordering::greater},
      {"0.5.1-d-build.1161+mc1.20.1", "0.5.1-d-build.5+mc1.20.1", std::strong_ordering::greater},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", std::strong_ordering::greater},  // numeric below alphanumeric
      {"1.0.0-rc.1", "1.0.0-beta.11", std::strong_ordering::greater},
      // A version that is no semantic version keeps the byte order of its tag.
      {"v1.0-beta.10", "v1.0-beta.9", std::strong_ordering::less},
      {"1.0.0-beta", "1.0.0", std::strong_ordering::less},
      {"1.0.0-alpha", "1.0.0-alpha.1", std::strong_ordering::less},  // a prefix is less
      {"0.6.0-beta", "0.6", std::strong_ordering::less},
      {"2.0-", "2.0", std::strong_ordering::less},  // an empty tag is still a tag
      {"1.10", "1.9", std::strong_ordering::greater},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // Both directions are checked from one expected value. The second check turns it round: a row
    // that expects less gives -1, and 0 <=> -1 is greater; equal gives 0 <=> 0 and stays equal.
    EXPECT_EQ(compare_mod_versions(parse_mod_version(c.a), parse_mod_version(c.b)), c.expect);
    // Total order: the reverse comparison agrees.
    EXPECT_EQ(compare_mod_versions(parse_mod_version(c.b), parse_mod_version(c.a)), 0 <=> (c.expect < 0 ? -1 : c.expect > 0 ? 1 : 0));
  }
}

// The strings of a list are alternatives, while the parts within one string, split at white space,
// must all hold. With ">=1.0 <1.5" and ">=2.0", 1.2 passes by the first string and 3.0 by the
// second; 1.7 fails "<1.5" and also ">=2.0", so nothing accepts it.
TEST(ModVersions, Predicates) {
  // An empty list accepts nothing, but a list holding one blank string accepts any version; the
  // two must not be folded together. "^" holds the first number, even when it is 0, so "^0.4"
  // takes 0.9.1. "~" holds the first two, with a missing second read as 0: "~1" takes 1.0 and
  // refuses 1.5. Upper bounds compare plainly, so 0.6.0-beta is below 0.6 and passes "<0.6".
  struct Case {
    std::vector<std::string> predicates;
    const char* installed;
    bool expect;
  } cases[] = {
      {{}, "1.20.1", false},
      {{""}, "1.20.1", true},
      {{"   "}, "1.20.1", true},
      {{"*"}, "anything", true},
      {{">=0.5 <0.6"}, "0.5", true},
      {{">=0.5 <0.6"}, "0.5.9", true},
      {{">=0.5 <0.6"}, "v0.5.3+build.7", true},
      {{">=0.5 <0.6"}, "0.6.0-beta", true},
      {{">=0.5 <0.6"}, "0.6", false},
      {{">=0.5 <0.6"}, "0.6.1", false},
      {{">=1.0 <1.5", ">=2.0"}, "1.2", true},
      {{">=1.0 <1.5", ">=2.0"}, "3.0", true},
      {{">=1.0 <1.5", ">=2.0"}, "1.7", false},
      {{"1.20.x"}, "1.20", true},
      {{"1.20.x"}, "1.20.1", true},
      {{"1.20.*"}, "1.20.1-rc1", true},
      {{"1.20.x"}, "1.21", false},
      {{"1.20.x"}, "1.2", false},
      {{"1.20.X"}, "1.200", false},
      {{"1.20.1.x"}, "1.20", false},
      {{"x.x"}, "7.3", true},
      {{"beta.x"}, "0.1", true},
      {{"1.x.5"}, "1.9", true},
      {{"1.x.5"}, "2.5", false},
      {{"+1.x"}, "1.3", true},  // a "+" before the number is allowed
      {{"^0.4"}, "0.9.1", true},
      {{"^1.2"}, "2.0", false},
      {{"^1.2"}, "1.1.9", false},
      {{"~1.2"}, "1.2", true},
      {{"~1.2"}, "1.2.7", true},
      {{"~1.2"}, "1.3", false},
      {{"~1.2"}, "1.2.0-rc", false},
      {{"~1"}, "1", true},
      {{"~1"}, "1.0", true},  // 1.0.x is within ~1
      {{"~1"}, "1.5", false},
      {{"1.0"}, "1.0.0", true},
      {{"=1.0"}, "v1.0", true},
      {{"1.0"}, "1.0.0-pre", false},
      {{">= 1.0"}, "1.0", false},  // ">=" alone is metadata the loader refuses
      {{">= 1.0"}, "1.1", false},
      {{"=1.x"}, "1.0", true},  // "=" may carry a wildcard: ^1
      {{"=1.x"}, "1.2", true},
      {{">=1.20.x"}, "1.20", false},  // an ordering operator may not
      {{"<"}, "0", false},
      {{"<="}, "0", false},
      {{">1.0\u00a0<2.0"}, "1.5", true},  // split at Unicode white space
      // Shapes from the Fabric loader's own predicate tests.
      {{">=1.0.0-alpha.1 <2.0.0"}, "1.5.0", true},
      {{">=1.0.0-alpha.1 <2.0.0"}, "2.0.0-beta.1", true},  // the loader: also true
      {{"~1.2.3"}, "1.2.9", true},
      {{"~1.2.3"}, "1.3.0", false},
      {{"^1.2.3"}, "1.9.0", true},
      {{"^1.2.3"}, "2.0.0", false},
      {{"1.2.x"}, "1.2.0-beta", false},  // a pre-release is below the range
      {{"<1.0.0-beta.2"}, "1.0.0-beta.10", false},  // numeric 10 > 2
      {{"0.4.0+build.1"}, "0.4.0", true},
  };
  for (const auto& c : cases) {
    // Brackets round each predicate keep rows apart that would otherwise read alike: an empty list
    // adds nothing to the label, a list with one empty string adds " []".
    std::string label = std::string(c.installed) + " against";
    for (const auto& p : c.predicates) label += " [" + p + "]";
    SCOPED_TRACE(label);
    EXPECT_EQ(version_matches(c.installed, c.predicates), c.expect);
  }
}

// Real predicate and version pairs from mod metadata, with the verdict Fabric
// Loader gives them as the expected column; `loader` is the loader's own
// verdict (none: it refuses the metadata), `judged` what the checks here say.
TEST(ModVersions, FabricLoaderVerdicts) {
  // `loader` has three states: true, false, and nullopt for refused metadata. It is compared with
  // loader_matches, `judged` with version_matches, and the two columns may differ on purpose. For
  // "=1.0" against "v1.0" the loader sees unlike texts and says false, while the lenient check
  // reads both as 1.0 and says true.
  struct Case {
    const char* predicate;
    const char* installed;
    std::optional<bool> loader;
    bool judged;
  } cases[] = {
      // Create 0.5.1 build 1161 against Bells & Whistles 0.4.5's requirement.
      {">=0.5.1-d-build.5+mc1.20.1", "0.5.1-d-build.1161+mc1.20.1", true, true},
      {"<0.5.1-d-build.5+mc1.20.1", "0.5.1-d-build.1161+mc1.20.1", false, false},
      // Simple Voice Chat's versions carry the mod's own number as the tag.
      {">=1.20.1-2.3.3", "1.20.1-2.3.28", true, true},
      {">=1.20.1-2.3.3", "1.20.1-2.3.2", false, false},
      {"<1.0.0-beta.9", "1.0.0-beta.10", false, false},
      {">=1.0.0-beta.9", "1.0.0-beta.10", true, true},
      {">=1.0.0-beta", "1.0.0-beta.1", true, true},
      {">=0.83.0", "0.92.2+1.20.1", true, true},  // Fabric API: build metadata ignored
      {">=0.14.21", "0.14.22", true, true},
      {"1.20.1", "1.20.1+build.3", true, true},
      {"~1", "1.0.5", true, true},
      {"~1", "1.1", false, false},
      {"~1.20", "1.20.4", true, true},
      {"^0.5.0", "0.9.1", true, true},
      {"^1.2.3", "2.0.0", false, false},
      {"1.20.x", "1.20.1-rc1", true, true},
      {"1.20.x", "1.20.0-rc1", false, false},  // below 1.20, the range's floor
      {"1.20.x", "1.21", false, false},
      {"1.x", "1.99.3", true, true},
      {"1.x.x", "1.4", true, true},
      {"=1.20.x", "1.20.6", true, true},
      {">=0.4.0 <0.5.0", "0.4.9+1.20.1", true, true},
      {">=0.4.0 <0.5.0", "0.5.0-alpha.1", true, true},  // a pre-release of 0.5.0 is below it
      // Refused by the loader: an operator without a version, a wildcard
      // after an ordering operator, plain text after an excluded bound.
      {">= 1.0", "1.0", std::nullopt, false},
      {">= 1.0", "0", std::nullopt, false},
      {">=1.20.x", "1.20.1", std::nullopt, false},
      {"<2.0-beta_1", "1.0", std::nullopt, true},  // plain text: the lenient reading keeps its answer
      // Plain text: the loader compares it as text, the checks here leniently.
      {"=1.0", "v1.0", false, true},
      {"1.7.10-forge", "1.7.10-forge", true, true},
      {">=1.0", "1.2_01", false, true},
  };
  // Each row goes through both functions with a list of one predicate, so a change that brings the
  // lenient answer closer to the loader's shows up in the `judged` column even where `loader`
  // stays right.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.installed) + " against [" + c.predicate + "]");
    EXPECT_EQ(loader_matches(c.installed, {c.predicate}), c.loader);
    EXPECT_EQ(version_matches(c.installed, {c.predicate}), c.judged);
  }
  // One refused predicate in the list refuses the metadata as a whole.
  EXPECT_EQ(loader_matches("1.0", {"1.0", ">= 1.0"}), std::nullopt);
  // The lenient check has no such refusal: ">= 1.0" accepts nothing by itself, but the second
  // string "1.0" still accepts 1.0, and one accepting string is enough.
  EXPECT_TRUE(version_matches("1.0", {">= 1.0", "1.0"}));
}

// ---- Metadata ----

class ModFolder : public ::testing::Test {
 protected:
  // `mods` already has its value here, as default member initialisers run before the constructor's
  // body. Each test gets a fixture object of its own and so starts with this folder made.
  ModFolder() { fs::create_directories(mods); }
  void jar(const std::string& name, const std::string& mod_json) {
    // A failed ASSERT returns from this helper and not from the test that called it: the test is
    // marked as failed but goes on without the jar, so later failures may be mere consequences.
    ASSERT_TRUE(write_file_atomic(mods / name, fixtures::zip_bytes({{"fabric.mod.json", mod_json}})).ok());
  }
  // The folder's listing order, which decides between jars.
  std::vector<std::string> listing() {
    // directory_iterator promises no order, sorted or otherwise. Tests whose result depends on
    // which jar comes first ask for the order here instead of assuming that b.jar precedes c.jar.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(mods)) names.push_back(e.path().filename().string());
    return names;
  }
  // Must stay above `mods`, whose initialiser calls home.root(): members are built in the order of
  // their declaration, so swapping the two would use `home` before it exists.
  test::TempHome home;
  fs::path mods = home.root() / "mods";
};

// One table pins how loosely typed fields are read. A string rule becomes a list of one, an array
// keeps its strings and drops the rest (["1.x",7,"2.x"] gives two), and a value of another type,
// such as true, {} or null, becomes "*". An empty array stays empty, which is not the same as "*",
// and `breaks` written as an array instead of an object gives no rules.
TEST_F(ModFolder, ReadsTheFieldsByTheirRules) {
  // An `expect` of nullopt means the jar isn't taken for a Fabric mod at all; that needs strict
  // JSON in UTF-8, an object at the top, and an `id` that is a string. A missing or non-string
  // version is milder and reads as "0". In the raw line break case the newline and the tab each
  // turn into one space, hence the two spaces in "1.0  beta".
  struct Case {
    const char* name;
    std::string text;
    std::optional<ModMeta> expect;
  } cases[] = {
      {"rules", R"({"id":"m","version":"1.2","depends":{"b":">=1.0 <2.0","a":["1.x",7,"2.x"],"c":true},
                   "breaks":{"z":{},"y":null}})",
       ModMeta{"m", "1.2", {}, {{"a", {"1.x", "2.x"}}, {"b", {">=1.0 <2.0"}}, {"c", {"*"}}},
               {{"y", {"*"}}, {"z", {"*"}}}, ""}},
      {"empty list and array form", R"({"id":"m","depends":{"a":[]},"breaks":["a"]})",
       ModMeta{"m", "0", {}, {{"a", {}}}, {}, ""}},
      {"number version", R"({"id":"m","version":3})", ModMeta{"m", "0", {}, {}, {}, ""}},
      {"provides keeps strings in order", R"({"id":"m","provides":["q",1,"p"]})",
       ModMeta{"m", "0", {"q", "p"}, {}, {}, ""}},
      {"repeated key keeps the last", R"({"id":"m","depends":{"a":"1","a":"2"}})",
       ModMeta{"m", "0", {}, {{"a", {"2"}}}, {}, ""}},
      {"raw line break in a string", "{\"id\":\"m\",\"version\":\"1.0\n\tbeta\"}",
       ModMeta{"m", "1.0  beta", {}, {}, {}, ""}},
      {"empty id is an id", R"({"id":""})", ModMeta{"", "0", {}, {}, {}, ""}},
      {"number id", R"({"id":5})", std::nullopt},
      {"no id", R"({"version":"1"})", std::nullopt},
      {"not an object", R"(["id"])", std::nullopt},
      {"comments are not JSON", "{\"id\":\"m\" /* x */}", std::nullopt},
      {"trailing comma", R"({"id":"m",})", std::nullopt},
      {"not UTF-8", "{\"id\":\"m\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file is written again for each case, so a read must reflect what the jar holds now
    // and not an earlier case's metadata.
    jar("a.jar", c.text);
    // The whole ModMeta is compared, including the file name, which stays empty in a direct read;
    // the names asserted in the tests below come from scanning the folder.
    EXPECT_EQ(read_fabric_mod_json(mods / "a.jar"), c.expect);
  }
}

// Each refused jar here differs from the accepted one in a single way, so that its refusal can be
// laid to that one difference.
TEST_F(ModFolder, OnlyTheRootEntryOfARegularJarIsRead) {
  const std::string meta = R"({"id":"m"})";
  ASSERT_TRUE(write_file_atomic(mods / "nested.jar", fixtures::zip_bytes({{"sub/fabric.mod.json", meta}})).ok());
  ASSERT_TRUE(write_file_atomic(mods / "upper.jar", fixtures::zip_bytes({{"FABRIC.MOD.JSON", meta}})).ok());
  // The filler alone is kMaxModJsonBytes long, so the entry as a whole is past the cap whatever
  // value the constant has. The text is valid JSON with a valid id, which leaves its size as the
  // reason for the refusal.
  ASSERT_TRUE(write_file_atomic(mods / "big.jar",
                                fixtures::zip_bytes({{"fabric.mod.json", R"({"id":"m","x":")" +
                                                                             std::string(kMaxModJsonBytes, 'a') +
                                                                             "\"}"}}))
                  .ok());
  ASSERT_TRUE(write_file_atomic(mods / "plain.jar", "not a zip").ok());
  jar("real.jar", meta);
  // The link leads to a jar that reads well, so it is refused for being a link and not for what it
  // points at.
  fs::create_symlink(mods / "real.jar", mods / "link.jar");
  for (const char* name : {"nested.jar", "upper.jar", "big.jar", "plain.jar", "link.jar", "missing.jar"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(read_fabric_mod_json(mods / name).has_value());
  }
  // The counterpart to the loop: the same metadata in a regular jar's root entry is accepted, so
  // the refusals above aren't caused by the metadata.
  EXPECT_TRUE(read_fabric_mod_json(mods / "real.jar").has_value());
}

// Two rules meet here: a provided id fills a free key and gives way to an own id, and among equal
// own ids the later listed jar replaces the earlier. The second depends on the listing order, so
// the expected file is worked out from listing().
TEST_F(ModFolder, IndexKeepsOwnIdsOverProvidedOnesAndTheLastOfEqualIds) {
  jar("a.jar", R"({"id":"a","version":"1","provides":["p","q"]})");
  // Claims "a", which is a.jar's own id, and "shared", which c.jar provides too, so one jar takes
  // part in both kinds of collision.
  jar("b.jar", R"({"id":"b","provides":["a","shared"]})");
  jar("c.jar", R"({"id":"c","provides":["shared"]})");
  jar("d1.jar", R"({"id":"d","version":"1"})");
  jar("d2.jar", R"({"id":"d","version":"2"})");
  // Left out by name or kind.
  jar("e.jar.disabled", R"({"id":"e"})");
  // The extension is matched with regard to case: "F.JAR" is left out although its content is a
  // valid mod, so "f" must not turn up among the keys below.
  jar("F.JAR", R"({"id":"f"})");
  jar("notes.txt", R"({"id":"g"})");
  fs::create_directories(mods / "folder.jar");

  const ModIndex index = scan_mods_folder(mods);
  std::vector<std::string> keys;
  for (const auto& [k, v] : index) keys.push_back(k);
  // Comparing the full key list also proves what is absent: no e, f or g, and one "d" for two
  // jars. It relies on the index being walked in key order.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d", "p", "q", "shared"}));
  // An own id is never displaced by a provided one, in either listing order.
  EXPECT_EQ(index.at("a").file, "a.jar");
  EXPECT_EQ(index.at("p").file, "a.jar");
  // The entry under a provided id is the provider's own metadata, so its `id` differs from the key
  // it was found by. Code that wants the mod's name must read `id` and not the key.
  EXPECT_EQ(index.at("p").id, "a");

  const auto order = listing();
  // Gives the position of a name in the listing; a name that isn't there would give the list's
  // size and so count as last.
  auto pos = [&](const std::string& n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  // Of two providers the first listed keeps the id; of two equal ids the last listed stays.
  EXPECT_EQ(index.at("shared").file, pos("b.jar") < pos("c.jar") ? "b.jar" : "c.jar");
  EXPECT_EQ(index.at("d").file, pos("d1.jar") < pos("d2.jar") ? "d2.jar" : "d1.jar");

  // A folder that doesn't exist gives an empty index and is no error, so callers need not check
  // for it beforehand.
  EXPECT_TRUE(scan_mods_folder(home.root() / "none").empty());
}

// A jar's bytes: its metadata (Fabric's, or Quilt's with `quilt_json`) and
// the jars it bundles under META-INF/jars, listed as the metadata lists them.
std::string jar_bytes(const std::string& meta, const std::vector<std::pair<std::string, std::string>>& bundled = {},
                      const char* meta_name = "fabric.mod.json") {
  // Whatever is passed in `bundled` goes into the archive, whether or not `meta` lists it. Keeping
  // the two apart lets a test build a jar that lists a missing file, or holds one it doesn't list.
  std::vector<fixtures::ZipEntry> entries = {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}, {meta_name, meta}};
  for (const auto& [name, bytes] : bundled) entries.push_back({"META-INF/jars/" + name, bytes});
  return fixtures::zip_bytes(entries);
}

// Builds the text by plain joining, without escaping, so ids and versions must not hold quotes or
// backslashes. `jars` are bare names that get the META-INF/jars/ prefix here, matching where
// jar_bytes puts the files. `extra` is placed after the closed "jars" array and must start with a
// comma, as in ,"depends":{...}.
std::string fabric_json(const std::string& id, const std::string& version, const std::vector<std::string>& jars = {},
                        const std::string& extra = "") {
  std::string list;
  for (const auto& j : jars) list += (list.empty() ? "" : ",") + ("{\"file\":\"META-INF/jars/" + j + "\"}");
  return "{\"schemaVersion\":1,\"id\":\"" + id + "\",\"version\":\"" + version + "\",\"jars\":[" + list + "]" + extra +
         "}";
}

// Shows which jar an id is credited to when it occurs at several depths, and that being listed in
// the metadata, rather than just lying in the archive, is what makes a bundled jar count.
TEST_F(ModFolder, BundledJarsAreModsOfTheirOuterJar) {
  // Fabric API as it ships: modules bundled, one of them bundling its own library.
  const std::string api_base = jar_bytes(fabric_json("fabric-api-base", "0.4.31+1802ada577"));
  // Built from the inside out: an inner jar is stored as finished bytes, so tiny-lib must exist
  // before rendering, and rendering before fabric-api.jar.
  const std::string lib = jar_bytes(fabric_json("tiny-lib", "2.1.0"));
  const std::string rendering =
      jar_bytes(fabric_json("fabric-rendering-v1", "3.0.8+b2c0d1a777", {"tiny-lib.jar"}), {{"tiny-lib.jar", lib}});
  // The list and the archive disagree in both directions: absent.jar is listed but not inside,
  // unlisted.jar is inside but not listed. The missing one must not keep the modules beside it
  // from being found.
  ASSERT_TRUE(write_file_atomic(mods / "fabric-api.jar",
                                jar_bytes(fabric_json("fabric-api", "0.92.2+1.20.1",
                                                      {"fabric-api-base.jar", "fabric-rendering-v1.jar", "absent.jar"},
                                                      R"(,"provides":["fabric"])"),
                                          {{"fabric-api-base.jar", api_base},
                                           {"fabric-rendering-v1.jar", rendering},
                                           {"unlisted.jar", jar_bytes(fabric_json("unlisted", "1"))},
                                           {"not-a-zip.jar", "plain text"}}))
                  .ok());
  // A library bundled by two mods in two versions, and also a jar of its own
  // in one case: the folder's jar always stays, else the higher version.
  ASSERT_TRUE(write_file_atomic(mods / "a.jar", jar_bytes(fabric_json("a", "1", {"shared.jar", "own.jar"}),
                                                          {{"shared.jar", jar_bytes(fabric_json("shared", "1.0.0-beta.10"))},
                                                           {"own.jar", jar_bytes(fabric_json("own", "9.0"))}}))
                  .ok());
  // The tags are chosen to tell numeric order from byte order: by value 10 is above 9 and a.jar's
  // copy wins, whereas by bytes "beta.9" would come out higher and b.jar would be named.
  ASSERT_TRUE(write_file_atomic(mods / "b.jar", jar_bytes(fabric_json("b", "1", {"shared.jar"}),
                                                          {{"shared.jar", jar_bytes(fabric_json("shared", "1.0.0-beta.9"))}}))
                  .ok());
  // The bundled copy in a.jar is 9.0 and this one 1.0, so if the version decided, the bundled one
  // would win; the expected 1.0 shows that the place in the folder comes first.
  jar("own.jar", fabric_json("own", "1.0"));
  // Quilt-only metadata counts on Quilt alone.
  ASSERT_TRUE(write_file_atomic(mods / "q.jar", jar_bytes(R"({"schema_version":1,"quilt_loader":{"id":"qsl",
      "version":"6.1.2","provides":["quilted_api",{"id":"qsl_base","version":"6.1.2"}]}})", {}, "quilt.mod.json"))
                  .ok());

  const ModIndex index = scan_mods_folder(mods);
  // `file` names the jar in the folder, never an inner one: tiny-lib sits two levels down, inside
  // fabric-rendering-v1.jar, and still belongs to fabric-api.jar. `key` and `id` differ in the
  // "fabric" row, which is a provided id.
  struct Case {
    const char* key;
    const char* id;
    const char* version;
    const char* file;
    bool bundled;
  } cases[] = {
      {"fabric-api", "fabric-api", "0.92.2+1.20.1", "fabric-api.jar", false},
      {"fabric", "fabric-api", "0.92.2+1.20.1", "fabric-api.jar", false},
      {"fabric-api-base", "fabric-api-base", "0.4.31+1802ada577", "fabric-api.jar", true},
      {"fabric-rendering-v1", "fabric-rendering-v1", "3.0.8+b2c0d1a777", "fabric-api.jar", true},
      {"tiny-lib", "tiny-lib", "2.1.0", "fabric-api.jar", true},
      {"shared", "shared", "1.0.0-beta.10", "a.jar", true},
      {"own", "own", "1.0", "own.jar", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // An ASSERT and not an EXPECT, because at() below throws for a missing key and would hide
    // which key it was.
    ASSERT_TRUE(index.contains(c.key));
    const ModMeta& m = index.at(c.key);
    EXPECT_EQ(m.id, c.id);
    EXPECT_EQ(m.version, c.version);
    EXPECT_EQ(m.file, c.file);
    EXPECT_EQ(m.bundled, c.bundled);
  }
  for (const char* absent : {"unlisted", "qsl", "quilted_api"}) EXPECT_FALSE(index.contains(absent)) << absent;

  // The last argument asks for a Quilt scan; the folder is unchanged, so the ids that now appear
  // do so through quilt.mod.json being read.
  const ModIndex quilt = scan_mods_folder(mods, {}, true);
  for (const char* key : {"qsl", "quilted_api", "qsl_base"}) {
    ASSERT_TRUE(quilt.contains(key)) << key;
    EXPECT_EQ(quilt.at(key).file, "q.jar");
    // quilted_api is listed as a bare string and takes the mod's own version, while qsl_base is an
    // object that states a version itself; both come out as 6.1.2 here.
    EXPECT_EQ(quilt.at(key).version, "6.1.2");
  }

  // A dependency on a bundled module is judged against the bundled version.
  ASSERT_TRUE(write_file_atomic(mods / "m.jar", jar_bytes(fabric_json("m", "1.0", {}, R"(,"depends":{"fabric-api-base":">=0.5","tiny-lib":"2.x"})"))).ok());
  // The expected conflict text is English, so the language is stored before find_conflicts runs.
  // The settings are copied, changed and stored whole, which leaves the other values as they were.
  Settings settings = *home.settings().snapshot();
  settings.language = "en";
  ASSERT_TRUE(home.settings().store(settings).ok());
  // Only one of the two rules of m is broken: 0.4.31 is below 0.5, but tiny-lib 2.1.0 lies within
  // "2.x". Both targets exist solely as bundled jars, and the comparison of the full list also
  // shows that the other jars cause no conflict.
  EXPECT_EQ(find_conflicts(scan_mods_folder(mods)),
            (std::vector<Conflict>{{"m", "fabric-api-base", "depends", "m 1.0 needs fabric-api-base >=0.5, found 0.4.31+1802ada577"}}));
}

// Both caps drop just the part that passes them. The outer jar and whatever is within the caps
// must still be found, or one odd library would hide a whole mod.
TEST_F(ModFolder, BundlesPastTheCapsAreLeftOut) {
  // Nested deeper than the cap: each level bundles the next.
  std::string inner = jar_bytes(fabric_json("level" + std::to_string(kMaxBundleDepth + 1), "1"));
  // Wraps from the deepest level outwards, ending with level1. For a cap of 2 the finished file
  // would be deep, holding level1, holding level2, holding level3, with level3 as the first one
  // past the cap.
  for (int level = kMaxBundleDepth; level >= 1; --level)
    inner = jar_bytes(fabric_json("level" + std::to_string(level), "1", {"next.jar"}), {{"next.jar", inner}});
  ASSERT_TRUE(write_file_atomic(mods / "deep.jar", jar_bytes(fabric_json("deep", "1", {"next.jar"}), {{"next.jar", inner}})).ok());
  // A bundled jar that unpacks past its cap (it compresses to almost nothing).
  ASSERT_TRUE(write_file_atomic(mods / "bomb.jar",
                                jar_bytes(fabric_json("bomb", "1", {"big.jar", "small.jar"}),
                                          {{"big.jar", std::string(kMaxBundledJarBytes + 1, 'A')},
                                           {"small.jar", jar_bytes(fabric_json("small", "1"))}}))
                  .ok());

  const ModIndex index = scan_mods_folder(mods);
  for (int level = 1; level <= kMaxBundleDepth; ++level)
    EXPECT_TRUE(index.contains("level" + std::to_string(level))) << level;
  EXPECT_FALSE(index.contains("level" + std::to_string(kMaxBundleDepth + 1)));
  EXPECT_TRUE(index.contains("deep"));
  EXPECT_TRUE(index.contains("bomb"));
  EXPECT_TRUE(index.contains("small"));  // the next bundled jar is still read
  // The two are bomb itself and small. big.jar is listed ahead of small.jar, so the count also
  // shows that an oversized entry adds no mod and doesn't end the reading.
  EXPECT_EQ(read_jar_mods(mods / "bomb.jar").size(), 2u);
}

TEST_F(ModFolder, BundledJarsReadTheSameWhateverWroteThem) {
  // The bundled jar's bytes as other tools write them; what the scan finds of
  // it is what its directory says, however far the read went.
  auto inner = [](const std::string& id, fixtures::SizesAfterData descriptor, bool deflated, bool meta_last) {
    // `descriptor` says whether an entry's sizes are written after its data, with or without a
    // signature, instead of ahead of it. A reader that trusts the sizes up front can't find the
    // next entry then. `meta_last` puts the metadata behind the thirty class entries, so that
    // reading must get past them first.
    std::vector<fixtures::RawZipEntry> e;
    e.push_back({"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n", deflated, descriptor});
    const fixtures::RawZipEntry meta{"fabric.mod.json", fabric_json(id, "2.0.1+build.7"), deflated, descriptor};
    if (!meta_last) e.push_back(meta);
    // The entries run from 900 to 929 bytes, so no two have the same length, and a reader that
    // loses its place between them doesn't land on the right one by chance.
    for (int i = 0; i < 30; ++i)
      e.push_back({"net/x/" + id + "/C" + std::to_string(i) + ".class",
                   std::string(900 + i, static_cast<char>('a' + i % 26)), deflated, descriptor});
    if (meta_last) e.push_back(meta);
    return fixtures::raw_zip_bytes(e);
  };
  using D = fixtures::SizesAfterData;
  // Kept aside to be cut short in the table. The first occurrence of the metadata's name is in its
  // local header, and a ZIP local header has 30 fixed bytes ahead of the name. Taking 30 off
  // therefore ends the text just before that header: the earlier entries are whole, but the
  // metadata and the directory at the end are gone.
  const std::string last = inner("cut", D::no, true, true);
  // `id` serves as the inner mod's id and, with ".jar" added, as its file name in the outer jar,
  // so the ids must differ from one another.
  struct Case {
    const char* id;
    std::string bytes;
    bool found;
  } cases[] = {
      {"gradle", inner("gradle", D::no, true, false), true},
      {"stream-written", inner("stream-written", D::with_signature, true, true), true},
      {"unsigned-descriptors", inner("unsigned-descriptors", D::without_signature, true, false), true},
      {"stored", inner("stored", D::no, false, true), true},
      {"stored-descriptors", inner("stored-descriptors", D::with_signature, false, true), true},
      {"cut", last.substr(0, last.find("fabric.mod.json") - 30), false},
  };
  std::vector<std::pair<std::string, std::string>> bundled;
  std::vector<std::string> listed;
  for (const auto& c : cases) {
    bundled.emplace_back(std::string(c.id) + ".jar", c.bytes);
    listed.push_back(std::string(c.id) + ".jar");
  }
  // All variants go into one outer jar, so one scan reads them one after another and a read that
  // stops early in one must not disturb the next.
  ASSERT_TRUE(write_file_atomic(mods / "outer.jar", jar_bytes(fabric_json("outer", "1", listed), bundled)).ok());
  const ModIndex index = scan_mods_folder(mods);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Must be an ASSERT for the rows that expect a mod, as at() below throws if it isn't there.
    // The row expected to be absent is done after this check.
    ASSERT_EQ(index.contains(c.id), c.found);
    if (!c.found) continue;
    EXPECT_EQ(index.at(c.id).version, "2.0.1+build.7");
    EXPECT_EQ(index.at(c.id).file, "outer.jar");
    EXPECT_TRUE(index.at(c.id).bundled);
  }
}

// The Quilt counterpart of fabric_json: bundled jars are plain path strings and not objects, and
// everything sits inside "quilt_loader". `extra` is put inside that object, after the "jars"
// array, so it must start with a comma; text placed a level higher would not be read as the
// loader's rules.
std::string quilt_json(const std::string& id, const std::string& version, const std::string& extra = "",
                       const std::vector<std::string>& jars = {}) {
  std::string list;
  for (const auto& j : jars) list += (list.empty() ? "\"" : ",\"") + ("META-INF/jars/" + j) + "\"";
  return R"({"schema_version":1,"quilt_loader":{"group":"org.example","id":")" + id + R"(","version":")" + version +
         R"(","metadata":{"name":")" + id + R"("},"jars":[)" + list + "]" + extra + "}}";
}

// A later scan with the memo finds what a scan without it finds, whatever
// happened to the jar between the two; only an unchanged jar is kept.
TEST_F(ModFolder, KeptBundledModsFollowTheJarsChanges) {
  // The versions used with this are all five characters long, so the inner metadata has the same
  // length from case to case and a change can't be spotted by that. With `listed` false lib.jar
  // stays in the archive and just drops out of the list, which must be enough to lose the mod.
  auto outer = [](const char* inner_version, bool listed, const char* inner_meta = "fabric.mod.json") {
    const std::string inner = std::string(inner_meta) == "fabric.mod.json"
                                  ? jar_bytes(fabric_json("lib", inner_version))
                                  : jar_bytes(quilt_json("lib", inner_version), {}, inner_meta);
    return jar_bytes(fabric_json("outer", "1.0", listed ? std::vector<std::string>{"lib.jar"} : std::vector<std::string>{}),
                     {{"lib.jar", inner}});
  };
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // `change` runs between the two scans that share a memo. `version` is a pointer so that nullptr
  // can stand for "lib must be gone", apart from any version text.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool quilt_again;
    const char* version;  // lib's, or nullptr when absent
  } cases[] = {
      {"unchanged", [](const fs::path&) {}, false, "1.0.0"},
      {"replaced by another file of the same size",
       [&](const fs::path& jar) { ASSERT_TRUE(write_file_atomic(jar, outer("2.0.0", true)).ok()); }, false, "2.0.0"},
      {"rewritten in place, same size, its time set back",
       [&](const fs::path& jar) {
         // Rewrites the existing file instead of putting a new one in its place. The unnamed
         // stream is destroyed, and so flushed and closed, at the end of this statement; were it
         // still open, its late write would replace the time set on the next line.
         std::ofstream(jar, std::ios::binary | std::ios::trunc) << outer("3.0.0", true);
         fs::last_write_time(jar, old_time);
       },
       false, "3.0.0"},
      {"no longer listing it",
       [&](const fs::path& jar) { ASSERT_TRUE(write_file_atomic(jar, outer("1.0.0", false)).ok()); }, false, nullptr},
      {"removed", [](const fs::path& jar) { fs::remove(jar); }, false, nullptr},
      {"read on Quilt after Fabric", [](const fs::path&) {}, true, "1.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases replace or remove the jar, so each one starts from an empty folder.
    fs::remove_all(mods);
    fs::create_directories(mods);
    ASSERT_TRUE(write_file_atomic(mods / "outer.jar", outer("1.0.0", true)).ok());
    // With a settling time of zero a jar written a moment ago is kept at once. The default would
    // leave it out, and the second scan would then have nothing kept to be wrong about.
    BundleMemo memo(std::chrono::seconds(0));
    EXPECT_EQ(scan_mods_folder(mods, {}, false, &memo), scan_mods_folder(mods));
    // Guards the point of the test: if the first scan had kept nothing, the comparisons below
    // would hold without the memo ever being used.
    ASSERT_EQ(memo.size(), 1u);
    c.change(mods / "outer.jar");
    const ModIndex again = scan_mods_folder(mods, {}, c.quilt_again, &memo);
    // The reference is a fresh scan of the same changed folder without a memo, so the whole index
    // is compared and not just lib. The check on lib's version below then makes sure that both
    // scans aren't wrong in the same way.
    EXPECT_EQ(again, scan_mods_folder(mods, {}, c.quilt_again));
    ASSERT_EQ(again.contains("lib"), c.version != nullptr);
    if (c.version) {
      EXPECT_EQ(again.at("lib").version, c.version);
    }
  }

  // Quilt-only bundled metadata is read on Quilt though a Fabric scan kept
  // the jar without it.
  fs::remove_all(mods);
  fs::create_directories(mods);
  ASSERT_TRUE(write_file_atomic(mods / "outer.jar", outer("1.0.0", true, "quilt.mod.json")).ok());
  // One memo serves both scans, Fabric first. What is kept for a jar must therefore depend on the
  // loader it was read for, or the Quilt scan would be given the Fabric answer, without lib.
  BundleMemo memo(std::chrono::seconds(0));
  EXPECT_FALSE(scan_mods_folder(mods, {}, false, &memo).contains("lib"));
  EXPECT_TRUE(scan_mods_folder(mods, {}, true, &memo).contains("lib"));

  // A jar changed just now isn't kept: a second change within the same tick
  // of the file system's clock would leave its times as they are.
  BundleMemo settling;
  EXPECT_TRUE(scan_mods_folder(mods, {}, true, &settling).contains("lib"));
  // lib was found by the scan above all the same: not keeping a jar costs a second read later but
  // changes no result.
  EXPECT_EQ(settling.size(), 0u);

  // Past its size (here two bundled mods) it starts over, and scans stay whole.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(write_file_atomic(mods / ("o" + std::to_string(i) + ".jar"), outer("1.0.0", true)).ok());
  // With outer.jar still there from above, the folder has four jars that bundle one mod each, so a
  // single scan already goes past the limit of two. The second round starts with whatever the
  // first one left in the memo.
  BundleMemo small(std::chrono::seconds(0), 2);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(scan_mods_folder(mods, {}, true, &small), scan_mods_folder(mods, {}, true));
    EXPECT_LE(small.size(), 2u);
  }
}


// Quilt's rules judged as the loader judges them, each case a Quilt-only mod
// "q" 1.0.0 with the rules shown beside the other jars of the folder.
TEST_F(ModFolder, QuiltRulesAreJudgedAgainstWhatIsPresent) {
  // The expected texts in the table are English; the language is set once, as the cases replace
  // the mods folder but not the settings.
  Settings settings = *home.settings().snapshot();
  settings.language = "en";
  ASSERT_TRUE(home.settings().store(settings).ok());
  using Jars = std::vector<std::pair<std::string, std::string>>;
  auto fab = [](const std::string& id, const std::string& version, const std::string& extra = "") {
    return jar_bytes(fabric_json(id, version, {}, extra));
  };
  auto qlt = [](const std::string& id, const std::string& version) {
    return jar_bytes(quilt_json(id, version), {}, "quilt.mod.json");
  };
  // QSL as it ships: its modules bundled, each with its own Quilt metadata.
  const std::string qsl = jar_bytes(quilt_json("qsl", "6.1.2+1.20.1", "", {"quilt_base.jar", "quilt_item_group.jar"}),
                                    {{"quilt_base.jar", qlt("quilt_base", "6.1.2+1.20.1")},
                                     {"quilt_item_group.jar", qlt("quilt_item_group", "6.1.2+1.20.1")}},
                                    "quilt.mod.json");
  // "fabric" is a bare string here and so has fabric-api's version. The Quilted Fabric API jar
  // instead gives its provided id a version of its own, 0.92.2 beside the mod's 7.4.0, and a rule
  // such as ">=0.93.0" must be judged by the former.
  const std::string fapi = fab("fabric-api", "0.92.2+1.20.1", R"(,"provides":["fabric"])");
  // Quilted Fabric API: its own version, and Fabric API's for the id it stands in for.
  const std::string qfapi =
      jar_bytes(quilt_json("quilted_fabric_api", "7.4.0+0.92.2-1.20.1",
                           R"(,"provides":[{"id":"org.quiltmc.quilted-fabric-api:fabric-api","version":"0.92.2+1.20.1"}])"),
                {}, "quilt.mod.json");
  // `expect` and `required` answer different questions. Conflicts are judged against mods that are
  // present, so an absent target gives none, yet its id may still be required. Entries that are
  // optional, carry an "unless" or offer a choice of mods are left out of `required`, since their
  // absence alone proves nothing missing. An id named by two entries is listed twice, and an entry
  // without a readable id or version rule adds nothing.
  struct Case {
    const char* name;
    const char* rules;  // members of q's "quilt_loader"
    Jars others;
    std::vector<Conflict> expect;
    std::vector<std::string> required;  // what a missing-mod check may ask for
  } cases[] = {
      {"met by a bundled module", R"(,"depends":[{"id":"quilt_base","versions":">=6.0.0"}])", {{"qsl.jar", qsl}}, {},
       {"quilt_base"}},
      {"unmet range", R"(,"depends":[{"id":"quilt_item_group","versions":">=7.0.0"},"minecraft"])",
       {{"qsl.jar", qsl}},
       {{"q", "quilt_item_group", "depends", "q 1.0.0 needs quilt_item_group >=7.0.0, found 6.1.2+1.20.1"}},
       {"quilt_item_group", "minecraft"}},
      {"maven group dropped", R"(,"depends":[{"id":"org.quiltmc:qsl","versions":"<6"}])", {{"qsl.jar", qsl}},
       {{"q", "qsl", "depends", "q 1.0.0 needs qsl <6, found 6.1.2+1.20.1"}}, {"qsl"}},
      {"a bare id takes any version", R"(,"depends":["qsl","org.quiltmc:absent"])", {{"qsl.jar", qsl}}, {},
       {"qsl", "absent"}},
      {"provided id counts as present", R"(,"depends":[{"id":"fabric","versions":">=0.80.0"}])",
       {{"fabric-api.jar", fapi}}, {}, {"fabric"}},
      {"a provided id is judged by its own version",
       R"(,"depends":[{"id":"fabric-api","versions":">=0.93.0"}])", {{"qfapi.jar", qfapi}},
       {{"q", "fabric-api", "depends", "q 1.0.0 needs fabric-api >=0.93.0, found 0.92.2+1.20.1"}}, {"fabric-api"}},
      {"a provided id's own version, met", R"(,"depends":[{"id":"fabric-api","versions":">=0.92.0"}])",
       {{"qfapi.jar", qfapi}}, {}, {"fabric-api"}},
      {"optional and present is still judged",
       R"(,"depends":[{"id":"modmenu","versions":">=7.0.0","optional":true,"reason":"config screen"}])",
       {{"modmenu.jar", fab("modmenu", "6.3.1")}},
       {{"q", "modmenu", "depends", "q 1.0.0 needs modmenu >=7.0.0, found 6.3.1"}}, {}},
      {"optional and absent", R"(,"depends":[{"id":"modmenu","versions":">=7.0.0","optional":true}])", {}, {}, {}},
      {"breaks unless the waiver is present",
       R"(,"breaks":[{"id":"sodium","versions":"*","unless":"indium","reason":"needs the renderer API"}])",
       {{"sodium.jar", fab("sodium", "0.5.3+mc1.20.1")}},
       {{"q", "sodium", "breaks", "q 1.0.0 doesn't work with sodium 0.5.3+mc1.20.1"}}, {}},
      {"breaks waived", R"(,"breaks":[{"id":"sodium","versions":"*","unless":"indium"}])",
       {{"sodium.jar", fab("sodium", "0.5.3+mc1.20.1")}, {"indium.jar", fab("indium", "1.0.27+mc1.20.1")}}, {}, {}},
      {"waiver in a version it doesn't accept",
       R"(,"breaks":[{"id":"sodium","unless":{"id":"indium","versions":">=1.0.28"}}])",
       {{"sodium.jar", fab("sodium", "0.5.3+mc1.20.1")}, {"indium.jar", fab("indium", "1.0.27+mc1.20.1")}},
       {{"q", "sodium", "breaks", "q 1.0.0 doesn't work with sodium 0.5.3+mc1.20.1"}}, {}},
      {"depends waived by another present mod",
       R"(,"depends":[{"id":"fabric-api","versions":">=0.90.0","unless":{"id":"qsl","versions":">=6"}}])",
       {{"fabric-api.jar", fab("fabric-api", "0.85.0+1.20.1")}, {"qsl.jar", qsl}}, {}, {}},
      {"depends not waived",
       R"(,"depends":[{"id":"fabric-api","versions":">=0.90.0","unless":{"id":"qsl","versions":">=6"}}])",
       {{"fabric-api.jar", fab("fabric-api", "0.85.0+1.20.1")}},
       {{"q", "fabric-api", "depends", "q 1.0.0 needs fabric-api >=0.90.0, found 0.85.0+1.20.1"}}, {}},
      {"either of two holds",
       R"(,"depends":[[{"id":"qsl","versions":">=6"},{"id":"fabric-api","versions":">=0.80.0"}]])",
       {{"fabric-api.jar", fapi}}, {}, {}},
      {"neither of two holds: the present one is named",
       R"(,"depends":[[{"id":"qsl","versions":">=6"},{"id":"fabric-api","versions":">=0.80.0"}]])",
       {{"fabric-api.jar", fab("fabric-api", "0.70.0+1.19.2")}},
       {{"q", "fabric-api", "depends", "q 1.0.0 needs fabric-api >=0.80.0, found 0.70.0+1.19.2"}}, {}},
      {"breaks a pair only together", R"(,"breaks":[[{"id":"iris"},{"id":"optifabric"}]])",
       {{"iris.jar", fab("iris", "1.6.11+1.20.1")}}, {}, {}},
      {"breaks the pair", R"(,"breaks":[[{"id":"iris"},{"id":"optifabric"}]])",
       {{"iris.jar", fab("iris", "1.6.11+1.20.1")}, {"optifabric.jar", fab("optifabric", "1.14.3")}},
       {{"q", "iris", "breaks", "q 1.0.0 doesn't work with iris 1.6.11+1.20.1"}}, {}},
      {"versions any of a list", R"(,"depends":[{"id":"lib","versions":["1.19.4","~1.20"]}])",
       {{"lib.jar", fab("lib", "1.18.2")}}, {{"q", "lib", "depends", "q 1.0.0 needs lib 1.19.4 / ~1.20, found 1.18.2"}},
       {"lib"}},
      {"versions any of a list, met", R"(,"depends":[{"id":"lib","versions":["1.19.4","~1.20"]}])",
       {{"lib.jar", fab("lib", "1.20.1")}}, {}, {"lib"}},
      {"versions all of", R"(,"depends":[{"id":"lib","versions":{"all":[">=1.0.0","<2.0.0"]}}])",
       {{"lib.jar", fab("lib", "2.1.0")}}, {{"q", "lib", "depends", "q 1.0.0 needs lib >=1.0.0 <2.0.0, found 2.1.0"}},
       {"lib"}},
      {"versions any of, nested all", R"(,"depends":[{"id":"lib","versions":{"any":["=0.9.0",{"all":[">=1.0.0","<2.0.0"]}]}}])",
       {{"lib.jar", fab("lib", "1.5.0")}}, {}, {"lib"}},
      {"two entries on one mod must both hold",
       R"(,"depends":[{"id":"lib","versions":">=1.0.0"},{"id":"lib","versions":"<1.5.0"}])",
       {{"lib.jar", fab("lib", "1.5.0")}}, {{"q", "lib", "depends", "q 1.0.0 needs lib <1.5.0, found 1.5.0"}}, {"lib", "lib"}},
      {"two entries on one mod, both unmet",
       R"(,"depends":[{"id":"lib","versions":">=1.0.0"},{"id":"lib","versions":["<0.5.0","0.9.x"]}])",
       {{"lib.jar", fab("lib", "0.7.0")}},
       {{"q", "lib", "depends", "q 1.0.0 needs lib >=1.0.0 <0.5.0 / >=1.0.0 0.9.x, found 0.7.0"}}, {"lib", "lib"}},
      {"semantic pre-release numbers by value",
       R"(,"depends":[{"id":"create","versions":">=0.5.1-d-build.5+mc1.20.1"}])",
       {{"create.jar", fab("create", "0.5.1-d-build.1161+mc1.20.1")}}, {}, {"create"}},
      {"an entry that can't be read is not judged, the rest are",
       R"(,"depends":[{"id":"lib","versions":5},{"versions":"*"},{"id":"other","versions":"2.x"}])",
       {{"lib.jar", fab("lib", "1.0.0")}, {"other.jar", fab("other", "1.0.0")}},
       {{"q", "other", "depends", "q 1.0.0 needs other 2.x, found 1.0.0"}}, {"other"}},
  };
  for (const auto& c : cases) {
    // For two entries on one mod the text joins them as one rule: ">=1.0.0" together with "<0.5.0"
    // or "0.9.x" becomes ">=1.0.0 <0.5.0 / >=1.0.0 0.9.x", each alternative carrying the common
    // part. Where just one entry fails, as "<1.5.0" does for 1.5.0, that one alone is shown.
    SCOPED_TRACE(c.name);
    fs::remove_all(mods);
    fs::create_directories(mods);
    const std::string q = jar_bytes(quilt_json("q", "1.0.0", c.rules), {}, "quilt.mod.json");
    ASSERT_TRUE(write_file_atomic(mods / "q.jar", q).ok());
    for (const auto& [name, bytes] : c.others) ASSERT_TRUE(write_file_atomic(mods / name, bytes).ok());
    // The scan must be a Quilt one, as q has no fabric.mod.json; the jars with Fabric metadata
    // beside it are read as well.
    EXPECT_EQ(find_conflicts(scan_mods_folder(mods, {}, true)), c.expect);
    const std::vector<ModMeta> read = read_jar_mods(mods / "q.jar", true);
    // front() on an empty vector is undefined, so this has to stop the test when q.jar gives no
    // mod.
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(quilt_required_ids(read.front()), c.required);
    // The same folder on Fabric doesn't load q at all.
    EXPECT_FALSE(scan_mods_folder(mods).contains("q"));
  }
}

// ---- Conflicts ----

ModMeta mod(std::string id, std::string version, ModRules depends = {}, ModRules breaks = {},
            std::vector<std::string> provides = {}) {
  // The parameters are ordered for short calls, with `provides` last, whereas ModMeta takes it
  // third; the fields are filled by position, so a new field there shifts them. The file name is
  // the same for every mod, as the conflicts compared here don't contain it.
  return ModMeta{std::move(id), std::move(version), std::move(provides), std::move(depends), std::move(breaks),
                 "f.jar"};
}

// Builds an index by the rules the folder scan follows, without writing jars: a provided id is
// entered if its key is still free, an own id always replaces what is there. A mod that provides
// "api" is thus found under two keys with the same metadata.
ModIndex index_of(const std::vector<ModMeta>& mods) {
  ModIndex index;
  for (const auto& m : mods) {
    for (const auto& p : m.provides)
      if (!index.contains(p)) index.emplace(p, m);
    index.insert_or_assign(m.id, m);
  }
  return index;
}

class Conflicts : public ::testing::Test {
 protected:
  // Stores a changed copy of the current settings. A failed store returns from this helper only;
  // the test goes on in the former language and is already marked as failed.
  void language(const char* lang) {
    Settings s = *home.settings().snapshot();
    s.language = lang;
    ASSERT_TRUE(home.settings().store(s).ok());
  }
  test::TempHome home;
};

TEST_F(Conflicts, Cases) {
  language("en");
  // Predicates of one rule are joined by " / " in the text. An empty list accepts no version,
  // which cuts both ways: under `depends` the rule can't be met and gives a conflict with nothing
  // between "b" and the comma, while under `breaks` it never applies. A target that isn't in the
  // index, like "minecraft" or "ghost", is no conflict here.
  struct Case {
    const char* name;
    std::vector<ModMeta> mods;
    std::vector<Conflict> expect;
  } cases[] = {
      {"breaks an installed version", {mod("a", "1.0", {}, {{"b", {"<2.0"}}}), mod("b", "1.5")},
       {{"a", "b", "breaks", "a 1.0 doesn't work with b 1.5"}}},
      {"breaks another version", {mod("a", "1.0", {}, {{"b", {"<2.0"}}}), mod("b", "2.0")}, {}},
      {"depends unmet", {mod("a", "1.0", {{"b", {">=2.0", "1.5.x"}}}), mod("b", "1.4")},
       {{"a", "b", "depends", "a 1.0 needs b >=2.0 / 1.5.x, found 1.4"}}},
      {"depends on nothing installed", {mod("a", "1.0", {{"minecraft", {"1.19"}}, {"ghost", {"9"}}})}, {}},
      {"depends on a provided id", {mod("a", "1.0", {{"api", {">=2"}}}), mod("c", "1.0", {}, {}, {"api"})},
       {{"a", "api", "depends", "a 1.0 needs api >=2, found 1.0"}}},
      {"empty depends list", {mod("a", "1.0", {{"b", {}}}), mod("b", "2.0")},
       {{"a", "b", "depends", "a 1.0 needs b , found 2.0"}}},
      {"empty breaks list", {mod("a", "1.0", {}, {{"b", {}}}), mod("b", "2.0")}, {}},
      {"each breaks the other, declarers by id, breaks before depends",
       {mod("z", "0", {{"a", {"9"}}}, {{"a", {"*"}}}), mod("a", "1", {}, {{"z", {"*"}}})},
       {{"a", "z", "breaks", "a 1 doesn't work with z 0"},
        {"z", "a", "breaks", "z 0 doesn't work with a 1"},
        {"z", "a", "depends", "z 0 needs a 9, found 1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as a list, so the order is checked too: in the last case a comes before z, and z's
    // "breaks" before its "depends", though the mods are given with z first.
    EXPECT_EQ(find_conflicts(index_of(c.mods)), c.expect);
  }
  language("cs");
  // The text is made when the conflict is found, in the language set at that moment, so the
  // language has to be changed before this call.
  auto cs = find_conflicts(index_of({mod("a", "1.0", {{"b", {">=2.0", "1.5.x"}}}), mod("b", "1.4")}));
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].text, "a 1.0 potřebuje b >=2.0 / 1.5.x, je tam 1.4");
}

TEST(ConflictTexts, JsonAndDiagnosticForms) {
  // One text holds each character that needs care: quote, backslash, tab, both line breaks, a
  // control character and a letter outside ASCII. The second entry is plain and serves the checks
  // that are about layout.
  const std::vector<Conflict> list = {{"a", "b", "breaks", "x\"\\\t\n\r\x01 é"}, {"c", "d", "depends", "t"}};
  EXPECT_EQ(serialize_conflicts({}), "[]");
  // Compared as exact text and not as parsed JSON, so the order of the keys and the lack of spaces
  // are part of what is fixed here.
  EXPECT_EQ(serialize_conflicts({list[1]}), R"([{"declarer":"c","target":"d","kind":"depends","text":"t"}])");
  EXPECT_EQ(debug_fmt_conflicts({}, false), "[]");
  EXPECT_EQ(debug_fmt_conflicts({}, true), "[]");
  EXPECT_EQ(debug_fmt_conflicts(list, false),
            "[Conflict { declarer: \"a\", target: \"b\", kind: \"breaks\", text: \"x\\\"\\\\\\t\\n\\r\\u{1} é\" }, "
            "Conflict { declarer: \"c\", target: \"d\", kind: \"depends\", text: \"t\" }]");
  // The flag chooses the form spread over several lines, with four spaces per level and a comma
  // after the last field and the last item. An empty list stays "[]" even then.
  EXPECT_EQ(debug_fmt_conflicts({list[1]}, true),
            "[\n"
            "    Conflict {\n"
            "        declarer: \"c\",\n"
            "        target: \"d\",\n"
            "        kind: \"depends\",\n"
            "        text: \"t\",\n"
            "    },\n"
            "]");
  // The arrow must come through as itself and not as an escape; `remaining` holds the same objects
  // that serialize_conflicts writes.
  CompatReport report{{"sodium: 0.5.3 \u2192 0.5.8"}, {list[1]}};
  EXPECT_EQ(serialize_compat_report(report),
            "{\"fixed\":[\"sodium: 0.5.3 \u2192 0.5.8\"],\"remaining\":"
            "[{\"declarer\":\"c\",\"target\":\"d\",\"kind\":\"depends\",\"text\":\"t\"}]}");
}

// ---- Candidate order ----

TEST(CandidateOrder, DatesFirstThenReleasesThenTheRest) {
  // Without a date the key is left out altogether rather than set to null, so "undated" stands for
  // a version whose record has no such field.
  auto v = [](const char* id, std::optional<const char*> date, const char* type = "release") {
    Json j = {{"id", id}, {"version_type", type}};
    if (date) j["date_published"] = *date;
    return j;
  };
  auto ids = [](const std::vector<Json>& l) {
    std::vector<std::string> out;
    for (const auto& j : l) out.push_back(j["id"]);
    return out;
  };
  std::vector<Json> fetched = {v("undated", std::nullopt), v("mar", "2024-03-01"), v("may", "2024-05-01")};
  // Sorts in place. A version without a date goes last, as if it were the oldest, and isn't
  // dropped.
  sort_newest_first(fetched);
  EXPECT_EQ(ids(fetched), (std::vector<std::string>{"may", "mar", "undated"}));
  // A given date splits the list: versions no later than it come first, the rest follow. Of these,
  // mar is before 1 April, so it moves ahead of may, and undated, which can't be shown to be early
  // enough, stays at the end.
  EXPECT_EQ(ids(pick_versions(fetched, "2024-04-01")), (std::vector<std::string>{"mar", "may", "undated"}));
  EXPECT_EQ(ids(pick_versions(fetched, std::nullopt)), ids(fetched));

  // Deliberately not in date order, and the newest is a beta, so that ordering by date, ordering
  // by type and keeping the order as given lead to three different results.
  std::vector<Json> mixed = {v("new-beta", "2024-03-10", "beta"), v("old-release", "2024-01-01"),
                             v("newer-release", "2024-02-01")};
  // All three are before the date, so the type decides first and the date second: both releases go
  // ahead of the beta although it is newer, and of the releases February comes before January.
  EXPECT_EQ(ids(pick_versions(mixed, "2024-04-01")),
            (std::vector<std::string>{"newer-release", "old-release", "new-beta"}));
  // Without a date nothing is moved, not even the beta at the front; a caller that wants the
  // newest first has to sort the list itself.
  EXPECT_EQ(ids(pick_versions(mixed, std::nullopt)), ids(mixed));
  // Equal to the date counts as no later.
  EXPECT_EQ(ids(pick_versions({v("later", "2024-04-02"), v("same", "2024-04-01")}, "2024-04-01")),
            (std::vector<std::string>{"same", "later"}));
}

}  // namespace
}  // namespace zarvo
