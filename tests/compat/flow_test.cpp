// The fixer where other modules run it, through the real dispatcher: a new
// Fabric instance whose preset mods clash, and content updates that bring a
// clash in. Catalogues faked on loopback HTTPS; real installer and records.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "compat/module.hpp"
#include "content/installer.hpp"
#include "content/tracked.hpp"
#include "content/updates.hpp"
#include "core/digest.hpp"
#include "instances/module.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_catalogs.hpp"
#include "support/fixtures/env.hpp"
#include "support/test_http.hpp"
#include "support/test_catalogs.hpp"

namespace zarvo {
namespace {

using nlohmann::json;
using Catalogs = testing::FakeCatalogs;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Presets whose answer the test picks: every lookup returns the stored slugs, whatever packs,
// version or flag are asked for, so slugs must be filled before create_instance runs.
class GivenPresets final : public instances::Presets {
 public:
  Result<std::vector<std::string>> preset_mod_slugs(const std::vector<std::string>&, const std::string&,
                                                    bool) const override {
    // The test writes slugs under this same mutex, and the returned copy is made before the guard
    // lets go, so a lookup on another thread gets a whole list.
    std::lock_guard lock(m);
    return slugs;
  }
  // Mutable because the const lookup has to lock it.
  mutable std::mutex m;
  std::vector<std::string> slugs;
};

// The modules as the App wires them, bound once to the test dispatcher.
// The modules of one test as the App wires them, at its fake catalogues, bound
// to a dispatcher of its own whose jobs report to the program's relay.
struct World {
  // The order matters. The module is built first with the still unattached installer and fixer,
  // then the tracked store on the module's store, and only then are both attached to the two
  // stores. Commands are registered last, when everything they reach exists.
  explicit World(const testing::FakeCatalogs& cat) : endpoints(cat.endpoints()) {
    instances::InstancesDeps deps;
    deps.data_root = [] { return test::settings().data_dir(); };
    deps.installer = installer;
    deps.presets = presets;
    deps.fixer = compat;
    deps.events = test::program_events();
    module = std::make_unique<instances::InstancesModule>(std::move(deps));
    tracked = std::make_unique<content::TrackedStore>(module->store());
    installer->attach(module->store(), *tracked);
    compat->attach(module->store(), *tracked, installer);
    module->register_commands(dispatcher);
    compat->register_commands(dispatcher);
    content::UpdatesDeps updates;
    updates.http = &zarvo::test::http();
    updates.curseforge_key = zarvo::test::catalogs(endpoints).curseforge_key;
    updates.endpoints = endpoints;
    updates.store = &module->store();
    updates.tracked = tracked.get();
    // A raw pointer into the module, kept by the callback below, so the module must outlive any
    // update job that may still call it.
    instances::Backups* backups = &module->backups();
    updates.pre_update_backup = [backups](const std::string& id) { return backups->pre_update_backup(id); };
    updates.installer = installer;
    updates.fixer = module->fixer();
    content::ContentUpdates(std::move(updates)).register_commands(dispatcher);
  }
  // Members die in reverse order, so the module and tracked store go before the dispatcher whose
  // commands point at them. The body therefore closes the dispatcher, cancels its jobs and waits
  // for them before stopping the fixer and then the module.
  ~World() {
    dispatcher.close();
    dispatcher.jobs().cancel_all();
    (void)dispatcher.jobs().wait_idle(std::chrono::seconds(60));
    compat->stop(std::chrono::seconds(30));
    module->stop(std::chrono::seconds(30));
  }
  // Declared first because the initialisers of installer and compat below read it; locks likewise
  // precedes compat.
  const Endpoints endpoints;
  Dispatcher dispatcher{JobRegistry::create(test::program_events())};
  compat::InstanceLocks locks;
  std::shared_ptr<content::ProjectInstaller> installer =
      std::make_shared<content::ProjectInstaller>(zarvo::test::catalogs(endpoints));
  std::shared_ptr<GivenPresets> presets = std::make_shared<GivenPresets>();
  std::shared_ptr<compat::CompatModule> compat =
      std::make_shared<compat::CompatModule>(locks, zarvo::test::http(), endpoints);
  // Filled in the constructor body. tracked is built on the module's store, so it comes after
  // module and is destroyed before it.
  std::unique_ptr<instances::InstancesModule> module;
  std::unique_ptr<content::TrackedStore> tracked;
};

// Each test gets its own environment, catalogue and World. world_ is declared last because it is
// built from cat, and so it also shuts down while cat and env are still alive.
class FixerAround : public ::testing::Test {
 protected:
  FixerAround() : world_(std::make_unique<World>(cat)) {}
  World& world() { return *world_; }

  // Puts one version on the fake Modrinth: a jar holding nothing but the given fabric.mod.json,
  // named after the version id, so "a19" becomes a19.jar. The project's slug is its id plus
  // "-slug", which is what the presets must list.
  void publish(const std::string& project, const std::string& version_id, const std::string& meta,
               const std::string& date, const std::string& game = "1.20.1") {
    const std::string bytes = fixtures::zip_bytes({{"fabric.mod.json", meta}});
    const std::string file = version_id + ".jar";
    cat.add_modrinth_project(Catalogs::modrinth_project(project, project + "-slug", "T " + project));
    auto v = Catalogs::modrinth_version(version_id, project, version_id, {game}, {"fabric"}, "release", date,
                                        {{file, digest::hex(digest::Algo::sha1, bytes), "", bytes.size()}});
    v["files"][0]["url"] = cat.file_url(file);
    // Only the sha1 is computed from the jar's bytes, so the sha512 entry is removed instead of
    // being left without a matching digest.
    v["files"][0]["hashes"].erase("sha512");
    cat.add_file(file, bytes);
    cat.add_modrinth_version(v);
  }
  Names mods(const std::string& id) const {
    Names out;
    for (const auto& e : fs::directory_iterator(env.data() / "instances" / id / "minecraft" / "mods"))
      out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting lets the tests compare against an exact
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }

  fixtures::GameFilesEnv env;
  Catalogs cat;
  std::unique_ptr<World> world_;
};

// a 2.0, the newest, breaks b 1.5; a 1.9, published before b, does not. c and
// d clash with no version to move to.
TEST_F(FixerAround, ANewFabricInstanceNamesOnlyTheConflictsLeft) {
  publish("AAAA", "a19", R"({"id":"a","version":"1.9"})", "2024-01-01T00:00:00Z");
  // b 1.5 falls under "<2.0", so this version clashes with it, while a 1.9 has no breaks rule.
  publish("AAAA", "a20", R"({"id":"a","version":"2.0","breaks":{"b":"<2.0"}})", "2024-03-01T00:00:00Z");
  publish("BBBB", "b15", R"({"id":"b","version":"1.5"})", "2024-02-01T00:00:00Z");
  publish("CCCC", "c10", R"({"id":"c","version":"1.0","breaks":{"d":"*"}})", "2024-01-01T00:00:00Z");
  publish("DDDD", "d10", R"({"id":"d","version":"1.0"})", "2024-01-01T00:00:00Z");
  {
    // The block frees the mutex before create_instance, whose preset lookup takes it too.
    std::lock_guard lock(world().presets->m);
    world().presets->slugs = {"AAAA-slug", "BBBB-slug", "CCCC-slug", "DDDD-slug"};
  }
  json inst = {{"name", "Clash"}, {"loader", "fabric"}, {"mcVersion", "1.20.1"}};
  auto a = test::call(world().dispatcher, "create_instance", {{"instance", inst}, {"packs", {"fps"}}, {"optimize", false}});
  ASSERT_TRUE(a.ok) << a.text();
  // The clash of a and b was solved by moving a back, so it must not be listed; only c and d
  // remain.
  EXPECT_EQ(a.value["problems"], json({"c 1.0 doesn't work with d 1.0"}));
  // a19.jar stands in place of a20.jar, and the unsolved pair stays installed.
  EXPECT_EQ(mods("clash"), (Names{"a19.jar", "b15.jar", "c10.jar", "d10.jar"}));
  const auto progress = env.sink.named("progress");
  EXPECT_NE(std::find(progress.begin(), progress.end(),
                      json{{"task", "clash"}, {"label", "Fixing mod compatibility"}, {"done", 0}, {"total", 1}}),
            progress.end());
  // The last event must be the one with the empty label, so no later progress may follow it.
  EXPECT_EQ(progress.back(), (json{{"task", "clash"}, {"label", ""}, {"done", 1}, {"total", 0}}));
}

TEST_F(FixerAround, UpdatesThatBringAClashInNameIt) {
  // The rule starts at b 2.0, so b 1.5 passes and the instance begins without a clash.
  publish("AAAA", "a10", R"({"id":"a","version":"1.0","breaks":{"b":">=2.0"}})", "2024-01-01T00:00:00Z");
  publish("BBBB", "b15", R"({"id":"b","version":"1.5"})", "2024-02-01T00:00:00Z");
  {
    std::lock_guard lock(world().presets->m);
    world().presets->slugs = {"AAAA-slug", "BBBB-slug"};
  }
  json inst = {{"name", "Upd"}, {"loader", "fabric"}, {"mcVersion", "1.20.1"}};
  auto made = test::call(world().dispatcher, "create_instance", {{"instance", inst}, {"packs", {"fps"}}, {"optimize", false}});
  ASSERT_TRUE(made.ok) << made.text();
  // An empty list here shows that the problem found later comes from the update.
  EXPECT_EQ(made.value["problems"], json::array());

  // Published only after creation, so the new instance could not have picked b 2.0 itself.
  publish("BBBB", "b20", R"({"id":"b","version":"2.0"})", "2024-03-01T00:00:00Z");
  // b 1.5 is no longer listed for this game version: nothing to move back to.
  publish("BBBB", "b15", R"({"id":"b","version":"1.5"})", "2024-02-01T00:00:00Z", "1.19.4");
  json updates = json::array({{{"source", "modrinth"}, {"projectId", "BBBB"}, {"kind", "mod"}, {"newVersionId", "b20"}}});
  auto a = test::call(world().dispatcher, "apply_updates", {{"instance", "upd"}, {"updates", updates}});
  ASSERT_TRUE(a.ok) << a.text();
  // a's only version keeps its rule and b has no other version: the clash is
  // the one problem left.
  EXPECT_EQ(json::parse(a.value.get<std::string>()), json({"a 1.0 doesn't work with b 2.0"}));
}

}  // namespace
}  // namespace zarvo
