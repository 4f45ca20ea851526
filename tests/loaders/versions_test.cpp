// The loader version lists against fake meta services and Mavens on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "loaders/install.hpp"
#include "loaders/versions.hpp"
#include "support/fixtures/env.hpp"

using namespace zarvo;
using namespace zarvo::loaders;
using namespace zarvo::fixtures;
using nlohmann::json;
using zarvo::testing::FakeResponse;

namespace {

using List = std::vector<std::pair<std::string, bool>>;

// Keeps the order of the input, so one comparison with a List checks the versions, their stable
// flags and their order together.
List plain(const std::vector<LoaderVersion>& l) {
  List out;
  for (const auto& v : l) out.emplace_back(v.version, v.stable);
  return out;
}

}  // namespace

class LoaderLists : public ::testing::Test {
 protected:
  // The Fabric base ends in a slash and the other two don't, yet the routes in the tests have a
  // single slash after each base, so both forms must join to the same kind of path.
  void SetUp() override {
    env.set("fabric.meta", env.base + "/fabric/");
    env.set("quilt.meta", env.base + "/quilt");
    env.set("neoforge.maven", env.base + "/neoforge");
  }
  Result<std::vector<LoaderVersion>> fetch(const std::string& loader, const std::string& game) {
    return run(fetch_loader_versions(env.files, loader, game));
  }
  // GoogleTest builds a new fixture object for each test, so routes, clock, cache and request
  // counts start afresh, while several fetch calls within one test share them.
  GameFilesEnv env;
};

TEST_F(LoaderLists, EachLoadersRulesOrderAndStability) {
  // Each list runs from oldest to newest. The 5 among the strings must be skipped without losing
  // its neighbours, and a value that isn't a list must give an empty result, not an error.
  const std::string forge_table = R"({"1.20.1": ["1.20.1-47.0.1", "1.20.1-47.2.0", 5, "1.20.1-47.2.1"],
      "1.7.10": ["1.7.10-10.13.4.1558-1.7.10", "1.7.10-10.13.4.1614-1.7.10"], "1.12.2": "not a list"})";
  // The key is the game version plus "-recommended". For 1.20.1 the value 47.2.0 marks
  // 1.20.1-47.2.0 as stable; for 1.7.10 the version goes on after the recommended part with
  // "-1.7.10", so comparing for equality would miss it.
  const std::string promos = R"({"promos": {"1.20.1-recommended": "47.2.0", "1.7.10-recommended": "10.13.4.1614",
      "1.12.2-recommended": 5}})";
  // 21.10.1 is the trap for game 1.21.1, because it starts with "21.1" but not with "21.1.". The
  // number 7 must be skipped.
  const std::string neo = R"({"versions": ["21.0.1-beta", "21.0.5", "21.1.1", "21.1.2-beta", "21.10.1", 7,
      "26.1.0.1-beta", "26.1.0.2"]})";
  env.server.route("GET", "/forge/net/minecraftforge/forge/maven-metadata.json", FakeResponse::json(forge_table));
  env.server.route("GET", "/forge/net/minecraftforge/forge/promotions_slim.json", FakeResponse::json(promos));
  env.server.route("GET", "/neoforge/api/maven/versions/releases/net/neoforged/neoforge", FakeResponse::json(neo));
  // Five entries go in and five come out: a "stable" that isn't a boolean counts as false, and an
  // entry without a usable loader object becomes an empty version marked unstable.
  env.server.route("GET", "/fabric/v2/versions/loader/1.21.4", FakeResponse::json(R"([
      {"loader": {"version": "0.16.10", "stable": false}}, {"loader": {"version": "0.16.9", "stable": true}},
      {"loader": {"version": "0.16.8", "stable": "yes"}}, {"other": 1}, 3])"));
  env.server.route("GET", "/fabric/v2/versions/loader/9.9", FakeResponse::json(R"({"not": "a list"})"));
  // These entries carry no stable flag, so it is derived from the version text: the beta is
  // unstable, and both 0.26.0 and the empty version of the last entry count as stable.
  env.server.route("GET", "/quilt/v3/versions/loader/1.21.4", FakeResponse::json(R"([
      {"loader": {"version": "0.26.0-beta.1"}}, {"loader": {"version": "0.26.0"}}, {"loader": {}}])"));

  struct Case {
    std::string loader, game;
    List want;
  };
  const Case cases[] = {
      // Fabric and Quilt keep the service's order and filter nothing.
      {"fabric", "1.21.4", {{"0.16.10", false}, {"0.16.9", true}, {"0.16.8", false}, {"", false}, {"", false}}},
      {"fabric", "9.9", {}},
      {"quilt", "1.21.4", {{"0.26.0-beta.1", false}, {"0.26.0", true}, {"", true}}},
      // Forge: reversed; the recommendation is a prefix of the version after the game version.
      {"forge", "1.20.1", {{"1.20.1-47.2.1", false}, {"1.20.1-47.2.0", true}, {"1.20.1-47.0.1", false}}},
      {"forge", "1.7.10", {{"1.7.10-10.13.4.1614-1.7.10", true}, {"1.7.10-10.13.4.1558-1.7.10", false}}},
      {"forge", "1.12.2", {}},
      {"forge", "1.99", {}},
      // NeoForge: the prefix ends with a dot, so 1.21.1 never lists 21.10.
      {"neoforge", "1.21", {{"21.0.5", true}, {"21.0.1-beta", false}}},
      {"neoforge", "1.21.1", {{"21.1.2-beta", false}, {"21.1.1", true}}},
      {"neoforge", "26.1", {{"26.1.0.2", true}, {"26.1.0.1-beta", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loader + " " + c.game);
    auto got = fetch(c.loader, c.game);
    // ASSERT stops here on a failed fetch, since the next line dereferences the result.
    ASSERT_TRUE(got) << got.error().render();
    EXPECT_EQ(plain(*got), c.want);
  }
  // The table was fetched once for all Forge calls (its cache is fresh).
  EXPECT_EQ(env.server.count("GET", "/forge/net/minecraftforge/forge/maven-metadata.json"), 1u);

  // Other names: nothing, and no request.
  env.server.clear_log();
  // Loader names match exactly: a capital letter or a trailing space makes the name unknown, which
  // is a successful empty list and not an error.
  for (const std::string name : {"vanilla", "", "Fabric", "forge "}) {
    auto got = fetch(name, "1.21.4");
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty()) << name;
  }
  EXPECT_TRUE(env.server.requests().empty());
}

// The prefix picks the NeoForge versions of a game version. A leading "1." is dropped, a missing
// patch number becomes 0, and a dot is added: 1.21 gives "21.0." and 1.21.10 gives "21.10.".
// Versions without that leading "1.", such as 26.1, only gain the dot.
TEST_F(LoaderLists, NeoForgePrefixRule) {
  const std::pair<std::string, std::string> cases[] = {
      {"1.21.1", "21.1."}, {"1.21", "21.0."}, {"1.20.4", "20.4."}, {"1.21.10", "21.10."}, {"26.1", "26.1."},
      {"1.20.4-pre1", "20.4-pre1."}, {"1", "1."}};
  for (const auto& [game, prefix] : cases) EXPECT_EQ(neoforge_prefix(game), prefix) << game;
}

// The steps build on each other: the first call fills the cache file, and the later ones depend on
// its age, its removal and finally a directory in its place.
TEST_F(LoaderLists, ForgeCacheAgeStaleFallbackAndUnwritableCache) {
  const std::string table_path = "/forge/net/minecraftforge/forge/maven-metadata.json";
  const std::string promos_path = "/forge/net/minecraftforge/forge/promotions_slim.json";
  env.server.route("GET", table_path, FakeResponse::json(R"({"1.20.1": ["1.20.1-47.0.1", "1.20.1-47.2.0"]})"));
  // Recommendations down: the whole list, reversed, nothing stable.
  env.server.route("GET", promos_path, http_status(500));
  auto first = fetch("forge", "1.20.1");
  ASSERT_TRUE(first) << first.error().render();
  // The failed recommendations request doesn't fail the call; it only leaves every version
  // unstable.
  EXPECT_EQ(plain(*first), (List{{"1.20.1-47.2.0", false}, {"1.20.1-47.0.1", false}}));
  EXPECT_TRUE(exists_quiet(env.data() / "cache" / "forge-maven-metadata.json"));

  // Younger than an hour: no request for the table.
  env.clock.sleep(std::chrono::minutes(59));
  ASSERT_TRUE(fetch("forge", "1.20.1"));
  EXPECT_EQ(env.server.count("GET", table_path), 1u);

  // Older, and the service down: the old table still answers.
  env.clock.sleep(std::chrono::minutes(2));
  // The clock has now moved 59 + 2 = 61 minutes since the table was stored, just past the hour.
  env.server.route("GET", table_path, http_status(503));
  auto stale = fetch("forge", "1.20.1");
  ASSERT_TRUE(stale) << stale.error().render();
  EXPECT_EQ(stale->size(), 2u);
  // The second request shows that the service is tried first and the old table is only the
  // fallback.
  EXPECT_EQ(env.server.count("GET", table_path), 2u);

  // No cache and no service: the call fails with the request's text.
  fs::remove(env.data() / "cache" / "forge-maven-metadata.json");
  auto down = fetch("forge", "1.20.1");
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().render().find("503"), std::string::npos) << down.error().render();

  // A cache that cannot be written: the fetched table is used, with a warning.
  env.server.route("GET", table_path, FakeResponse::json(R"({"1.20.1": ["1.20.1-47.3.0"]})"));
  // A directory at the cache file's own path can be neither read as the table nor replaced by a
  // file, and the child inside keeps it from being removed as an empty one.
  fs::create_directories(env.data() / "cache" / "forge-maven-metadata.json" / "blocker");
  auto unwritable = fetch("forge", "1.20.1");
  ASSERT_TRUE(unwritable) << unwritable.error().render();
  // 47.3.0 occurs only in the new answer, so it can't have come from an older table.
  EXPECT_EQ(plain(*unwritable), (List{{"1.20.1-47.3.0", false}}));
  EXPECT_NE(env.log_text().find("WARN"), std::string::npos);
  EXPECT_NE(env.log_text().find("cache write failed"), std::string::npos);
}

TEST_F(LoaderLists, GameVersionIsOnePercentEncodedSegmentAndErrorsPassThrough) {
  auto got = fetch("fabric", "1.21 /../x?y#z");
  ASSERT_FALSE(got);  // unrouted: 404
  auto reqs = env.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Left raw, "?" and "#" would end the path and "/../" would climb out of it. Encoded, the whole
  // game version stays one segment; the dots need no encoding.
  EXPECT_EQ(reqs[0].target, "/fabric/v2/versions/loader/1.21%20%2F..%2Fx%3Fy%23z");
  EXPECT_NE(got.error().render().find("404"), std::string::npos) << got.error().render();

  // A 200 answer that isn't JSON is an error, unlike valid JSON of the wrong shape, which gave an
  // empty list for Fabric 9.9.
  env.server.route("GET", "/quilt/v3/versions/loader/1.21.4", FakeResponse::ok("<html>", "text/html"));
  EXPECT_FALSE(fetch("quilt", "1.21.4"));
}

TEST(LoaderChoice, ResolveOutputTailAndCoordinates) {
  GameFilesEnv env;  // English texts
  // resolve_loader_version: first stable, else first, else the error.
  EXPECT_EQ(*resolve_loader_version("fabric", "1.21.4", {{"0.2", false}, {"0.1", true}, {"0.0", true}}), "0.1");
  EXPECT_EQ(*resolve_loader_version("fabric", "1.21.4", {{"0.2", false}, {"0.1", false}}), "0.2");
  auto none = resolve_loader_version("quilt", "1.2", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().render(), "quilt doesn't exist for 1.2");

  // process_output_text: the last 15 lines, "\r\n" read as "\n", bad UTF-8 replaced.
  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += "line " + std::to_string(i) + "\r\n";
  std::string want;
  for (int i = 86; i <= 100; ++i) want += (i > 86 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(process_output_text(hundred), want);
  EXPECT_EQ(process_output_text("a\nb"), "a\nb");
  EXPECT_EQ(process_output_text(""), "");
  EXPECT_EQ(process_output_text("x\xff"), "x\xEF\xBF\xBD");

  // A valid coordinate has three or four parts between colons and may end in "@" and an extension.
  // Empty parts, slashes and double dots are refused, in the extension too, as the parts go into a
  // file path in Maven's layout.
  const std::pair<std::string, bool> coords[] = {
      {"net.minecraftforge:forge:1.8.9-11.15.1.2318", true},
      {"org.lwjgl:lwjgl:3.3.3:natives-linux", true},
      {"de.oceanlabs.mcp:mcp_config:1.21.4@zip", true},
      {"a:b", false},
      {"a:b:c:d:e", false},
      {"a..b:c:1", false},
      {"a:../../x:1", false},
      {"a:b:..", false},
      {"a:b:1/2", false},
      {"/etc:b:1", false},
      {"a:b:1@../x", false},
      {"a:b:", false},
  };
  for (const auto& [c, ok] : coords) EXPECT_EQ(valid_maven_coordinate(c), ok) << c;
}
