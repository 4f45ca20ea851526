// The companion step through the real launch: a Forge instance gets its jar,
// the bridge and launcher files and the former mod's files taken over before
// the stand-in game starts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/fs.hpp"
#include "launch/launch_command.hpp"
#include "launch/launch_world.hpp"
#include "launch/loader_step.hpp"
#include "loaders/companion.hpp"
#include "loaders/game_files.hpp"
#include "settings/settings.hpp"
#include "support/fake_catalogs.hpp"

using namespace zarvo;
using namespace zarvo::e2e;

namespace {

// The loader's version is the game's own document: the launch goes straight
// on to the game files.
class PlainVersion : public launch::LoaderInstaller {
 public:
  rt::Task<Result<std::string>> install(instances::Instance instance, const Job&) override {
    co_return instance.mcVersion;
  }
};

}  // namespace

TEST(CompanionLaunch, ForgeInstanceStartsWithTheCompanionFiles) {
  if (auto why = standin_unavailable()) GTEST_SKIP() << *why;
  LaunchWorld w;
  w.serve_version({.id = "1.21.10", .libraries = 2, .assets = 2, .java_major = 17});
  w.publish_manifest();
  w.serve_java(17);
  w.add_account();
  auto inst = w.add_instance("Forge", "1.21.10", [](instances::Instance& i) {
    i.loader = "forge";
    i.jvmArgs = "-Dstandin.actions=exit=0";
  });
  const fs::path game = w.game_dir(inst.id);
  const fs::path shipped = w.env.data() / "shipped";
  ASSERT_TRUE(write_file_atomic(shipped / "zarvo-mod-1.21.10-forge.jar", "forge build"));
  ASSERT_TRUE(write_file_atomic(shipped / "zarvo-mod-1.21.10.jar", "fabric build"));
  ASSERT_TRUE(write_file_atomic(game / "mods" / "torvane-mod.jar", "former"));
  ASSERT_TRUE(write_file_atomic(game / ".torvane" / "state.json", "{}"));
  ASSERT_TRUE(write_file_atomic(game / "options.txt", "key_key.torvanemod.clip:key.keyboard.f8\n"));

  loaders::CompanionDeps deps;
  deps.settings = &w.env.home.settings();
  deps.source_dirs = [shipped] { return std::vector<fs::path>{shipped}; };
  deps.bridge = [] { return loaders::BridgeInfo{40123, "feedfacefeedfacefeedfacefeedface"}; };
  w.app->launch().deps().loaders = std::make_shared<PlainVersion>();
  w.app->launch().deps().game_files = std::make_shared<loaders::GameFiles>(
      std::function<std::optional<unsigned>()>{}, std::shared_ptr<content::Installer>{}, deps);

  auto answer = w.launch(inst.id);
  ASSERT_TRUE(answer.ok) << answer.text();
  auto exit = w.wait_exit(inst.id);
  ASSERT_TRUE(exit.is_object()) << w.env.log_text();
  EXPECT_EQ(exit["code"], 0);

  EXPECT_EQ(*read_file(game / "mods" / "zarvo-mod.jar"), "forge build");
  EXPECT_FALSE(exists_quiet(game / "mods" / "torvane-mod.jar"));
  EXPECT_EQ(*read_file(game / ".zarvo" / "state.json"), "{}");
  EXPECT_EQ(*read_file(game / "options.txt"), "key_key.zarvo.clip:key.keyboard.f8\n");
  EXPECT_EQ(*read_file(game / "config" / "zarvo-bridge.json"),
            "{\n  \"port\": 40123,\n  \"secret\": \"feedfacefeedfacefeedfacefeedface\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat((game / "config" / "zarvo-bridge.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*read_file(game / "config" / "zarvo-launcher.json"), loaders::launcher_file_text(*zarvo::test::settings().snapshot()));
  // The secret stays out of the log.
  EXPECT_EQ(w.env.log_text().find("feedface"), std::string::npos);
}

// A Fabric instance without the API library gets it from the catalogue through
// the App's own slug installer before the mod is placed; once the player has
// switched the library off, the next launch neither installs nor enables it
// again, and the mod (which needs it) is taken out.
TEST(CompanionLaunch, FabricApiComesFromTheCatalogueAndStaysOffWhenDisabled) {
  if (auto why = standin_unavailable()) GTEST_SKIP() << *why;
  // The world's App is handed the fake catalogues' addresses.
  zarvo::testing::FakeCatalogs cat;
  LaunchWorld w(true, [&cat](fixtures::GameFilesEnv& env) { env.point(cat); });
  w.serve_version({.id = "1.21.10", .libraries = 2, .assets = 2, .java_major = 17});
  w.publish_manifest();
  w.serve_java(17);
  w.add_account();
  const std::string api = "fabric api bytes";
  const std::string api_file = "fabric-api-0.134.0+1.21.10.jar";
  cat.add_modrinth_project(zarvo::testing::FakeCatalogs::modrinth_project("P7dR8mSH", "fabric-api", "Fabric API"));
  auto v = zarvo::testing::FakeCatalogs::modrinth_version(
      "api1", "P7dR8mSH", "0.134.0+1.21.10", {"1.21.10"}, {"fabric"}, "release", "2025-10-01T00:00:00Z",
      {{api_file, digest::hex(digest::Algo::sha1, api), digest::hex(digest::Algo::sha512, api), api.size()}});
  v["files"][0]["url"] = cat.file_url(api_file);
  cat.add_file(api_file, api);
  cat.add_modrinth_version(v);

  auto inst = w.add_instance("Fabric", "1.21.10", [](instances::Instance& i) {
    i.loader = "fabric";
    i.jvmArgs = "-Dstandin.actions=exit=0";
  });
  const fs::path game = w.game_dir(inst.id);
  const fs::path shipped = w.env.data() / "shipped";
  ASSERT_TRUE(write_file_atomic(shipped / "zarvo-mod-1.21.10.jar", "fabric build"));
  loaders::CompanionDeps deps;
  deps.settings = &w.env.home.settings();
  deps.source_dirs = [shipped] { return std::vector<fs::path>{shipped}; };
  w.app->launch().deps().loaders = std::make_shared<PlainVersion>();
  w.app->launch().deps().game_files =
      std::make_shared<loaders::GameFiles>(std::function<std::optional<unsigned>()>{}, w.app->installer(), deps);

  auto answer = w.launch(inst.id);
  ASSERT_TRUE(answer.ok) << answer.text();
  ASSERT_TRUE(w.wait_exit(inst.id).is_object()) << w.env.log_text();
  EXPECT_EQ(*read_file(game / "mods" / api_file), api);
  EXPECT_EQ(*read_file(game / "mods" / "zarvo-mod.jar"), "fabric build");
  EXPECT_TRUE(exists_quiet(game / "config" / "zarvo-launcher.json"));

  const size_t fetched = cat.requests("modrinth").size();
  ASSERT_EQ(::rename((game / "mods" / api_file).c_str(), (game / "mods" / (api_file + ".disabled")).c_str()), 0);
  answer = w.launch(inst.id);
  ASSERT_TRUE(answer.ok) << answer.text();
  ASSERT_TRUE(w.wait_exit(inst.id, 1).is_object()) << w.env.log_text();
  EXPECT_EQ(cat.requests("modrinth").size(), fetched);
  EXPECT_FALSE(exists_quiet(game / "mods" / api_file));
  EXPECT_EQ(*read_file(game / "mods" / (api_file + ".disabled")), api);
  EXPECT_FALSE(exists_quiet(game / "mods" / "zarvo-mod.jar"));
}
