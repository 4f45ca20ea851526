/*
 * Runs prepare_assets against a fake HTTP server and a temporary home, then judges it by what is
 * left on disk, which requests were made and which progress events came out. Tests on the fixture
 * mostly register routes through serve_index, pass the version JSON it returns to prepare, and
 * compare the object store and the laid-out folder with the generated objects. Server log and
 * event sink keep growing within a test, so a test that counts only a second launch clears them
 * first. The last test calls game_assets_folder directly, with plain paths.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "launch/assets.hpp"
#include "support/fixtures/env.hpp"
#include "support/task_job.hpp"

using namespace zarvo;
using namespace zarvo::launch;
using namespace zarvo::fixtures;
using nlohmann::json;

namespace {

// The digest of "abc".
const std::string kHashA = "a9993e364706816aba3e25717850c26c9cd0d89d";

// Returns sorted paths relative to dir, so results compare directly with an expected list. A
// missing dir gives an empty list, not a failure. Links are listed too, so one that dangles or
// points at a folder still shows up; the walk does not descend through folder links.
std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // increment(ec) reports errors through ec, where the plain ++ would throw out of the test.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file() || it->is_symlink()) out.push_back(it->path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

class Assets : public ::testing::Test {
 public:
  fs::path root() const { return env.meta() / "assets"; }
  fs::path game() const { return env.data() / "instances/demo/minecraft"; }

  // Serves the objects and an index holding them plus `extra` entries.
  json serve_index(const std::string& id, const std::vector<AssetObject>& objects, json flags = json::object(),
                   json extra = json::object()) {
    // Flags go to the top level of the index, while extras go under "objects" and get no route
    // here. A test that expects an extra entry to be downloaded must serve its hash itself. The
    // returned version carries no sha1 for the index.
    json index = asset_index(objects);
    for (auto& [k, v] : flags.items()) index[k] = v;
    for (auto& [k, v] : extra.items()) index["objects"][k] = v;
    for (const auto& o : objects)
      env.server.route("GET", "/resources/" + o.hash.substr(0, 2) + "/" + o.hash, zarvo::testing::FakeResponse::ok(o.data));
    env.server.route("GET", "/indexes/" + id + ".json", zarvo::testing::FakeResponse::json(index.dump()));
    return {{"assetIndex", {{"id", id}, {"url", env.base + "/indexes/" + id + ".json"}}}};
  }
  Result<GameAssets> prepare(const json& version) { return run(prepare_assets(env.files, version, *test::task_job("demo"), game())); }

  GameFilesEnv env;
};

}  // namespace

TEST_F(Assets, LayoutsByIndexFlags) {
  struct Case {
    std::string id;
    json flags;
    std::function<fs::path(Assets&)> folder;
  };
  const std::vector<Case> cases = {
      {"19", json::object(), [](Assets& t) { return t.root(); }},
      {"legacy", {{"virtual", true}}, [](Assets& t) { return t.root() / "virtual/legacy"; }},
      {"pre-1.6", {{"map_to_resources", true}}, [](Assets& t) { return t.game() / "resources"; }},
      {"both", {{"virtual", true}, {"map_to_resources", true}}, [](Assets& t) { return t.game() / "resources"; }},
      // Only the boolean true counts.
      {"text-flag", {{"virtual", "true"}}, [](Assets& t) { return t.root(); }},
  };
  // One set of objects serves all the cases, so only the first case downloads them and the later
  // ones lay out from the store that is already filled. The request count of 1 after the loop
  // depends on this.
  const auto objects = make_asset_objects(12, 40'000, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    env.sink.clear();
    std::error_code ec;
    // "pre-1.6" and "both" lay out into the same folder. Without this, "both" could pass on files
    // left by "pre-1.6", and "text-flag" would fail its check that no resources folder exists.
    fs::remove_all(game() / "resources", ec);
    auto got = prepare(serve_index(c.id, objects, c.flags));
    ASSERT_TRUE(got) << got.error().render();
    EXPECT_EQ(got->root, root());
    EXPECT_EQ(got->game_assets, c.folder(*this));
    EXPECT_TRUE(exists_quiet(root() / "indexes" / (c.id + ".json")));
    for (const auto& o : objects) {
      EXPECT_EQ(read_file(root() / "objects" / o.hash.substr(0, 2) / o.hash).value_or(""), o.data);
      // With the root as the game's folder, objects exist only under their hash, so there are no
      // files by name to compare.
      if (got->game_assets != root()) {
        EXPECT_EQ(read_file(got->game_assets / o.name).value_or(""), o.data) << o.name;
      }
    }
    if (got->game_assets == root()) {
      EXPECT_FALSE(exists_quiet(game() / "resources"));
    }
  }
  // Objects were fetched by the first launch only; its progress came under the label.
  EXPECT_EQ(env.server.count("GET", "/resources/" + objects[0].hash.substr(0, 2) + "/" + objects[0].hash), 1u);
}

TEST_F(Assets, ProgressAndWarmStore) {
  const auto objects = make_asset_objects(5, 10'000, 9);
  const json version = serve_index("19", objects);
  ASSERT_TRUE(prepare(version));
  auto progress = env.sink.named("progress");
  ASSERT_FALSE(progress.empty());
  // The total counts objects, not bytes: five objects give 0 of 5 first and 5 of 5 last.
  EXPECT_EQ(progress.front(), json({{"task", "demo"}, {"label", "Downloading assets"}, {"done", 0}, {"total", 5}}));
  EXPECT_EQ(progress.back()["done"], 5);

  // Everything present: no request, no event; the local index is used even
  // when the version names another digest for it.
  env.server.clear_log();
  env.sink.clear();
  json other = version;
  other["assetIndex"]["sha1"] = std::string(40, 'f');
  ASSERT_TRUE(prepare(other));
  EXPECT_TRUE(env.server.requests().empty());
  EXPECT_TRUE(env.sink.named("progress").empty());
}

TEST_F(Assets, FailedObjectsFailTheStepAfterTheOthersArrive) {
  const auto objects = make_asset_objects(20, 20'000, 13);
  // Drops the first three objects, so serve_index registers downloads for 17 of the 20.
  const std::vector<AssetObject> served(objects.begin() + 3, objects.end());
  json version = serve_index("19", served);
  // The index lists all 20; three are missing on the server.
  json index = asset_index(objects);
  // Must come after serve_index, which registered an index of only the 17 served objects under
  // this same path.
  env.server.route("GET", "/indexes/19.json", zarvo::testing::FakeResponse::json(index.dump()));
  auto got = prepare(version);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().render().find("404"), std::string::npos) << got.error().render();
  for (const auto& o : served) EXPECT_TRUE(exists_quiet(root() / "objects" / o.hash.substr(0, 2) / o.hash)) << o.name;
  // The next launch fetches only what is still missing.
  for (size_t i = 0; i < 3; ++i)
    env.server.route("GET", "/resources/" + objects[i].hash.substr(0, 2) + "/" + objects[i].hash,
                     zarvo::testing::FakeResponse::ok(objects[i].data));
  env.server.clear_log();
  ASSERT_TRUE(prepare(version));
  // 20 listed minus 17 already stored leaves 3. A fourth request would mean the index had been
  // fetched again.
  EXPECT_EQ(env.server.requests().size(), 3u);
}

TEST_F(Assets, IndexWithoutObjectsFetchesNothing) {
  env.server.route("GET", "/indexes/empty.json", zarvo::testing::FakeResponse::json(R"({"virtual": true})"));
  auto got = prepare({{"assetIndex", {{"id", "empty"}, {"url", env.base + "/indexes/empty.json"}}}});
  ASSERT_TRUE(got) << got.error().render();
  // The flag alone decides the folder, even with nothing to lay out in it.
  EXPECT_EQ(got->game_assets, root() / "virtual/empty");
  EXPECT_TRUE(env.sink.named("progress").empty());
  // The single request is the one for the index itself.
  EXPECT_EQ(env.server.requests().size(), 1u);
}

TEST_F(Assets, UnusableIndexReferenceFails) {
  struct Case {
    std::string name;
    json version;
    // A fragment looked for in the rendered error, not the whole message.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no assetIndex", json::object(), "missing assetIndex"},
      {"not an object", {{"assetIndex", "19"}}, "missing assetIndex"},
      {"id not a string", {{"assetIndex", {{"id", 19}}}}, "missing assetIndex"},
      {"id that climbs", {{"assetIndex", {{"id", "../../x"}}}}, "The asset index has an invalid name"},
      {"id with a slash", {{"assetIndex", {{"id", "a/b"}}}}, "The asset index has an invalid name"},
      {"index not served", {{"assetIndex", {{"id", "gone"}, {"url", env.base + "/indexes/gone.json"}}}}, "download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = prepare(c.version);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().render().find(c.error), std::string::npos) << got.error().render();
  }
  // Where the climbing id would have landed: "../../x" joined to assets/indexes goes up two
  // levels, giving x.json directly in the meta folder.
  EXPECT_FALSE(exists_quiet(env.meta() / "x.json"));
}

TEST_F(Assets, NamesAndHashesFromTheIndexStayUnderTheirFolder) {
  const auto good = make_asset_objects(2, 2'000, 5);
  const std::string outside_hash = "../../../../../../../../tmp/zarvo-escape";
  // The NUL name is built with an explicit length of 16, since a plain literal would end at the
  // NUL and become the harmless "nul". "sounds/../escape-4.txt" would resolve inside the folder,
  // yet it is expected to be dropped as well. Unwanted names contain "escape", which the search
  // below relies on.
  const json extra = {
      {"../escape-1.txt", {{"hash", kHashA}, {"size", 3}}},
      {"/tmp/escape-2.txt", {{"hash", kHashA}, {"size", 3}}},
      {"sounds/../../../escape-3.txt", {{"hash", kHashA}, {"size", 3}}},
      {"sounds/..", {{"hash", kHashA}, {"size", 3}}},
      {"sounds/../escape-4.txt", {{"hash", kHashA}, {"size", 3}}},
      {std::string("nul\0escape-5.txt", 16), {{"hash", kHashA}, {"size", 3}}},
      {"bad-hash.txt", {{"hash", outside_hash}, {"size", 3}}},
      {"short-hash.txt", {{"hash", kHashA.substr(1)}, {"size", 3}}},
      {"hash-not-text.txt", {{"hash", 5}, {"size", 3}}},
      {"ok-shared.txt", {{"hash", kHashA}, {"size", 3}}},
  };
  env.server.route("GET", "/resources/a9/" + kHashA, zarvo::testing::FakeResponse::ok("abc"));
  auto got = prepare(serve_index("evil", good, {{"virtual", true}}, extra));
  ASSERT_TRUE(got) << got.error().render();

  // Bad entries are skipped one by one without failing the launch, so the two good objects and the
  // shared one must still arrive.
  std::vector<std::string> want = {"ok-shared.txt"};
  for (const auto& o : good) want.push_back(o.name);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files_under(got->game_assets), want);
  // Nothing landed beside the laid-out folder or anywhere else under the home.
  EXPECT_EQ(files_under(root() / "virtual").size(), want.size());
  for (const auto& f : files_under(env.home.root()))
    EXPECT_EQ(f.find("escape"), std::string::npos) << f;
  // Checked separately because joining an absolute path to a folder discards the folder, so this
  // file would land outside the home that was just searched.
  EXPECT_FALSE(exists_quiet("/tmp/escape-2.txt"));
  // A hash that is no hash names no download.
  for (const auto& r : env.server.requests()) EXPECT_EQ(r.path.find("zarvo-escape"), std::string::npos) << r.path;
  EXPECT_NE(env.log_text().find("leaves its folder"), std::string::npos);
}

TEST_F(Assets, LayoutNeverOverwritesNorFollowsPlantedLinks) {
  const auto objects = make_asset_objects(3, 3'000, 11);
  const json version = serve_index("pre-1.6", objects, {{"map_to_resources", true}});
  // A file the user changed stays as it is.
  ASSERT_TRUE(write_file_atomic(game() / "resources" / objects[0].name, "mine"));
  auto got = prepare(version);
  ASSERT_TRUE(got) << got.error().render();
  EXPECT_EQ(*read_file(game() / "resources" / objects[0].name), "mine");
  EXPECT_EQ(*read_file(game() / "resources" / objects[1].name), objects[1].data);

  // A link inside the game folder that points out is not written through.
  const fs::path outside = env.home.root() / "outside";
  // The target has to exist, so that an empty listing later means nothing was written and the
  // links lead to a real folder.
  fs::create_directories(outside);
  // The name up to its first slash. Without a slash this yields the whole name, and the assertion
  // below stops the test, as there would be no folder to replace with a link.
  const std::string first_dir = objects[2].name.substr(0, objects[2].name.find('/'));
  ASSERT_NE(first_dir, objects[2].name) << "fixture names have folders";
  // Clears the first layout so that a link can take its place. The objects remain in the store.
  fs::remove_all(game() / "resources");
  fs::create_directories(game() / "resources");
  fs::create_symlink(outside, game() / "resources" / first_dir);
  auto linked = prepare(version);
  // The launch has to fail here; quietly leaving out the linked folder would not be enough.
  EXPECT_FALSE(linked);
  EXPECT_TRUE(files_under(outside).empty());

  // Nor is the laid-out folder itself when it is a link.
  fs::remove_all(game() / "resources");
  fs::create_directory_symlink(outside, game() / "resources");
  EXPECT_FALSE(prepare(version));
  EXPECT_TRUE(files_under(outside).empty());
}

TEST(AssetsFolder, Choice) {
  const fs::path root = "/d/meta/assets", game = "/d/instances/x/minecraft";
  EXPECT_EQ(game_assets_folder(json::object(), root, "19", game), root);
  EXPECT_EQ(game_assets_folder({{"virtual", true}}, root, "legacy", game), root / "virtual/legacy");
  EXPECT_EQ(game_assets_folder({{"map_to_resources", true}, {"virtual", true}}, root, "x", game), game / "resources");
  // The number 1 does not count as true. The case before it shows map_to_resources winning when
  // both flags are set.
  EXPECT_EQ(game_assets_folder({{"map_to_resources", 1}}, root, "x", game), root);
}
