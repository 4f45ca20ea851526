/*
 * Runs the game_versions and title_panorama commands by name through a real dispatcher and checks
 * the answers, the error texts and the files left on disk. The fixture ties a GameVersions module
 * to the environment's fake server and data folder, so a test first puts a manifest on the server
 * or a client jar in the meta folder and then makes its call. Caching is checked from both sides:
 * by counting requests, and by ageing the cache or deleting its source between calls. Two checks
 * skip the dispatcher and call the parser or a separately built module directly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "core/fs.hpp"
#include "minecraft/commands.hpp"
#include "support/fixtures/env.hpp"
#include "support/dispatch_call.hpp"

using namespace zarvo;
using namespace zarvo::minecraft;
using namespace zarvo::fixtures;
using nlohmann::json;
using zarvo::testing::FakeResponse;

// Member order matters: the module's initializer reads env.files, so env has to be declared before
// it. The constructor body runs after all the member initializers, so both the dispatcher and the
// module exist when the commands are registered.
class Commands : public ::testing::Test {
 protected:
  Commands() { module->register_commands(dispatcher); }
  test::Answer call(const std::string& name, json args = json::object()) {
    return test::call(dispatcher, name, std::move(args));
  }
  GameFilesEnv env;
  Dispatcher dispatcher{JobRegistry::create()};
  std::shared_ptr<GameVersions> module =
      GameVersions::create(GameVersionsDeps{env.files});
  void serve_manifest_text(const std::string& text) {
    env.server.route("GET", "/mc/game/version_manifest_v2.json", FakeResponse::json(text));
  }
};

TEST_F(Commands, GameVersionsListsTheManifestInItsOrder) {
  // The last two entries are malformed on purpose. A releaseTime that is a number becomes an empty
  // string, and the bare 7 still yields an entry with three empty fields, so four entries in give
  // four out.
  serve_manifest_text(R"({"versions":[
    {"id":"1.21.4","type":"release","url":"u","releaseTime":"2024-12-03T10:12:57+00:00"},
    {"id":"24w14a","type":"snapshot","releaseTime":"2024-04-03T12:00:00+00:00"},
    {"id":"notype","releaseTime":5},
    7
  ]})");
  auto a = call("game_versions");
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(a.value, json::parse(R"([
    {"id":"1.21.4","kind":"release","releaseTime":"2024-12-03T10:12:57+00:00"},
    {"id":"24w14a","kind":"snapshot","releaseTime":"2024-04-03T12:00:00+00:00"},
    {"id":"notype","kind":"","releaseTime":""},
    {"id":"","kind":"","releaseTime":""}
  ])"));
  // Keys in the documented order.
  auto raw = a.value[0].dump();
  EXPECT_LT(raw.find("\"id\""), raw.find("\"kind\""));
  EXPECT_LT(raw.find("\"kind\""), raw.find("\"releaseTime\""));
  // Within 30 minutes the cache answers.
  ASSERT_TRUE(call("game_versions").ok);
  // The count covers both calls: the first fetched the manifest, the second added no request.
  EXPECT_EQ(env.server.count("GET", "/mc/game/version_manifest_v2.json"), 1u);
}

TEST_F(Commands, GameVersionsEdges) {
  serve_manifest_text(R"({"versions":[]})");
  EXPECT_EQ(call("game_versions").value, json::array());
  // A fresh data folder for each manifest shape.
  for (const char* bad : {R"({"latest":{}})", R"({"versions":{}})", "[]"}) {
    SCOPED_TRACE(bad);
    // The parser is called directly, so the empty manifest served above cannot influence these
    // cases: no versions key, versions as an object, and an array at the top level.
    EXPECT_EQ(game_versions_from(json::parse(bad)).error().render(), "bad manifest");
  }
}

TEST_F(Commands, GameVersionsFromAStaleCacheWhenOffline) {
  auto cache = env.data() / "cache/version_manifest_v2.json";
  ASSERT_TRUE(write_file_atomic(cache, R"({"versions":[{"id":"old","type":"release","releaseTime":"t"}]})"));
  struct timespec times[2] = {{0, 0}, {0, 0}};  // the epoch: as stale as it gets
  // Has to come after the write, which gives the file a current time. With that time the cache
  // would count as fresh and the failing server below would never be asked.
  ASSERT_EQ(::utimensat(AT_FDCWD, cache.c_str(), times, 0), 0);
  env.server.route("GET", "/mc/game/version_manifest_v2.json", http_status(503));
  auto a = call("game_versions");
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(a.value, json::parse(R"([{"id":"old","kind":"release","releaseTime":"t"}])"));
}

TEST_F(Commands, GameVersionsFailsWithoutManifestOrCache) {
  env.server.route("GET", "/mc/game/version_manifest_v2.json", http_status(404));
  auto a = call("game_versions");
  ASSERT_FALSE(a.ok);
  EXPECT_NE(a.text().find("404 Not Found"), std::string::npos) << a.text();
}

namespace {
const std::string kPanoramaEntry = "assets/minecraft/textures/gui/title/background/panorama_";
}

TEST_F(Commands, TitlePanoramaRefusesIdsThatAreNotOneComponent) {
  for (const char* id : {"", ".", "..", "a/b", "../../etc"}) {
    auto a = call("title_panorama", {{"version", id}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text(), "bad version") << id;
  }
  // A refused id leaves no trace on disk, not even the parent cache folder.
  EXPECT_FALSE(fs::exists(env.data() / "cache"));
  auto missing = call("title_panorama", json::object());
  EXPECT_FALSE(missing.ok);
  // Ids outside ASCII are fine as long as they are one component.
  for (const char* id : {"1.21.4", "24w14a", "1.20.1-rc1", "vlastní verze"}) {
    auto a = call("title_panorama", {{"version", id}});
    // No jar exists here, so this message shows that the id passed the component check and failed
    // only at the later lookup.
    EXPECT_EQ(a.text(), "This version isn't downloaded yet") << id;
  }
  env.set_language("cs");
  EXPECT_EQ(call("title_panorama", {{"version", "1.21.4"}}).text(), "Tahle verze ještě není stažená");
}

TEST_F(Commands, TitlePanoramaCopiesFourPicturesOnce) {
  auto jar = env.meta() / "versions/1.21.4/1.21.4.jar";
  // Six pictures go in but only 0 to 3 are expected out, which the checks for panorama_4 and
  // panorama_5 confirm.
  ASSERT_TRUE(write_file_atomic(jar, client_jar_with_panorama(6)));
  auto a = call("title_panorama", {{"version", "1.21.4"}});
  ASSERT_TRUE(a.ok) << a.text();
  auto dir = env.data() / "cache/panorama/1.21.4";
  json expected = json::array();
  for (int i = 0; i < 4; ++i) {
    expected.push_back((dir / fmt::format("panorama_{}.png", i)).string());
    EXPECT_EQ(*read_file(dir / fmt::format("panorama_{}.png", i)), "\x89PNG picture " + std::to_string(i));
  }
  EXPECT_EQ(a.value, expected);
  EXPECT_FALSE(fs::exists(dir / "panorama_4.png"));
  EXPECT_FALSE(fs::exists(dir / "panorama_5.png"));
  // The cache answers even with the jar gone.
  fs::remove(jar);
  auto again = call("title_panorama", {{"version", "1.21.4"}});
  ASSERT_TRUE(again.ok) << again.text();
  EXPECT_EQ(again.value, expected);
}

TEST_F(Commands, TitlePanoramaWithAMissingPictureKeepsTheEarlierOnes) {
  auto jar = env.meta() / "versions/x/x.jar";
  // Picture 2 is left out. Copying goes in order, so 0 and 1 are already written when it fails,
  // and 3 is not copied although the jar has it.
  ASSERT_TRUE(write_file_atomic(jar, zip_bytes({{kPanoramaEntry + "0.png", "p0"},
                                                 {kPanoramaEntry + "1.png", "p1"},
                                                 {kPanoramaEntry + "3.png", "p3"}})));
  auto a = call("title_panorama", {{"version", "x"}});
  ASSERT_FALSE(a.ok);
  auto dir = env.data() / "cache/panorama/x";
  EXPECT_EQ(*read_file(dir / "panorama_0.png"), "p0");
  EXPECT_EQ(*read_file(dir / "panorama_1.png"), "p1");
  EXPECT_FALSE(fs::exists(dir / "panorama_2.png"));
  EXPECT_FALSE(fs::exists(dir / "panorama_3.png"));
  // A jar that is not a ZIP answers the reader's text.
  ASSERT_TRUE(write_file_atomic(env.meta() / "versions/y/y.jar", "not a zip at all"));
  auto b = call("title_panorama", {{"version", "y"}});
  ASSERT_FALSE(b.ok);
  EXPECT_FALSE(b.text().empty());
  // The jar file exists this time, so its failure must read differently from that of a version
  // with no jar.
  EXPECT_NE(b.text(), "This version isn't downloaded yet");
}

// The panorama cache and the client jar it is read from live under the
// module's data folder, asked on each use.
TEST_F(Commands, TitlePanoramaCacheUnderTheModulesDataFolder) {
  for (const char* folder : {"first", "second"})
    ASSERT_TRUE(write_file_atomic(env.home.root() / folder / "meta/versions/1.21.4/1.21.4.jar", client_jar_with_panorama(4)));
  // The path is shared between the test and the data_root callback, so assigning to *root later
  // moves the data folder of a module that is already built.
  auto root = std::make_shared<fs::path>(env.home.root() / "first");
  GameVersionsDeps deps;
  deps.files.data_root = [root] { return *root; };
  deps.files.http = &env.http;
  auto own = GameVersions::create(deps);
  auto files = own->title_panorama_files("1.21.4");
  ASSERT_TRUE(files) << files.error().render();
  ASSERT_EQ(files->size(), 4u);
  EXPECT_EQ(files->front(), (*root / "cache/panorama/1.21.4/panorama_0.png").string());
  EXPECT_EQ(*read_file(*root / "cache/panorama/1.21.4/panorama_3.png"), "\x89PNG picture 3");
  // The fixture's own module uses env.data(), so a panorama folder there would mean the path came
  // from somewhere other than this module's callback.
  EXPECT_FALSE(fs::exists(env.data() / "cache/panorama"));
  *root = env.home.root() / "second";
  // Same module and same id as before, but the folder has changed. The pictures must be written
  // again under second, which has its own jar, instead of being answered from first.
  auto moved = own->title_panorama_files("1.21.4");
  ASSERT_TRUE(moved) << moved.error().render();
  EXPECT_TRUE(fs::exists(env.home.root() / "second/cache/panorama/1.21.4/panorama_0.png"));
}
