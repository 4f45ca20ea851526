// A Fabric instance with two clashing Modrinth mods launched through the real
// App: the launch swaps one of them, tells the page what it swapped, and the
// stand-in game starts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "content/services.hpp"
#include "core/digest.hpp"
#include "launch/launch_command.hpp"
#include "launch/launch_world.hpp"
#include "launch/pipeline.hpp"
#include "support/fake_catalogs.hpp"
#include "support/run_task.hpp"
#include "support/task_job.hpp"

namespace zarvo {
namespace {

using nlohmann::json;
using Catalogs = testing::FakeCatalogs;
namespace fs = std::filesystem;

// The companion mod is another module's; here it places nothing.
class NoCompanion final : public launch::GameFileSteps {
 public:
  rt::Task<void> migrate_companion_mod_files(fs::path) override { co_return; }
  rt::Task<Status> place_companion_mod(instances::Instance, fs::path, const Job&) override { co_return Status{}; }
};

TEST(CompatLaunch, ClashingModsAreSwappedBeforeTheGameStarts) {
  if (auto why = e2e::standin_unavailable()) GTEST_SKIP() << *why;
  // The world's App is handed the fake catalogues' addresses.
  Catalogs cat;
  e2e::LaunchWorld w(true, [&cat](fixtures::GameFilesEnv& env) { env.point(cat); });
  auto served = w.serve_version({.id = "1.21.4", .libraries = 1, .assets = 1, .java_major = 17});
  // The loader's version document already in place, as its installer leaves it.
  w.env.write_local_version("1.21.4", served.doc);
  w.publish_manifest();
  w.serve_java(17);
  w.add_account();
  auto publish = [&](const std::string& project, const std::string& version_id, const std::string& meta,
                     const std::string& date) {
    const std::string bytes = fixtures::zip_bytes({{"fabric.mod.json", meta}});
    const std::string file = version_id + ".jar";
    cat.add_modrinth_project(Catalogs::modrinth_project(project, project + "-slug", "T " + project));
    auto v = Catalogs::modrinth_version(version_id, project, version_id, {"1.21.4"}, {"fabric"}, "release", date,
                                        {{file, digest::hex(digest::Algo::sha1, bytes), "", bytes.size()}});
    v["files"][0]["url"] = cat.file_url(file);
    v["files"][0]["hashes"].erase("sha512");
    cat.add_file(file, bytes);
    cat.add_modrinth_version(v);
  };
  publish("AAAA", "a10", R"({"id":"a","version":"1.0","breaks":{"b":"<2.0"}})", "2024-01-01T00:00:00Z");
  publish("BBBB", "b15", R"({"id":"b","version":"1.5"})", "2024-02-01T00:00:00Z");

  auto inst = w.add_instance("Clash", "1.21.4", [](instances::Instance& i) {
    i.loader = "fabric";
    i.installedId = "1.21.4";  // the loader's version already in place
    i.jvmArgs = "-Dstandin.actions=log,exit=0";
  });
  auto job = test::task_job(inst.id);
  for (auto [project, version] : {std::pair{"AAAA", "a10"}, std::pair{"BBBB", "b15"}}) {
    auto r = test::run_task(w.app->installer()->install_projects(inst.id, "modrinth", project,
                                                                 content::Kind::Mod, version, *job));
    ASSERT_TRUE(r.ok()) << r.error().render();
  }
  publish("AAAA", "a11", R"({"id":"a","version":"1.1"})", "2024-03-01T00:00:00Z");
  w.app->launch().deps().game_files = std::make_shared<NoCompanion>();
  w.env.sink.clear();

  auto answer = w.launch(inst.id);
  ASSERT_TRUE(answer.ok) << answer.text();
  EXPECT_EQ(w.env.sink.named("compat-fixed"),
            std::vector<json>{json({{"instance", inst.id}, {"fixed", {"a: 1.0 \u2192 1.1"}}})});
  EXPECT_EQ(w.env.sink.named("game-start"), std::vector<json>{json(inst.id)});
  EXPECT_TRUE(fs::exists(w.game_dir(inst.id) / "mods" / "a11.jar"));
  EXPECT_FALSE(fs::exists(w.game_dir(inst.id) / "mods" / "a10.jar"));
  json exit = w.wait_exit(inst.id);
  EXPECT_EQ(exit["code"], 0);
}

}  // namespace
}  // namespace zarvo
