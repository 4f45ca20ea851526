// Modpacks another player posted, installed through the bridge: share codes
// made by the project's own encoder, the packs module's import behind the
// page's import_code command on a dispatcher of the test's own, Modrinth
// faked on loopback, and the result heard through the companion's long poll.
#include <set>

#include "bridge/rig.hpp"
#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "content/bulk.hpp"
#include "content/installer.hpp"
#include "content/tracked.hpp"
#include "core/digest.hpp"
#include "downloads/downloads.hpp"
#include "instances/module.hpp"
#include "packs/module.hpp"
#include "packs/presets.hpp"
#include "packs/shared_pack.hpp"
#include "support/companion.hpp"
#include "support/fake_catalogs.hpp"
#include "support/fixtures/fixtures.hpp"
#include "support/program_events.hpp"
#include "support/test_catalogs.hpp"

namespace zarvo::bridge {
namespace {

using nlohmann::json;
using Catalogs = testing::FakeCatalogs;

// The instances and packs modules as the App wires them, on the test's home
// and catalogue fakes, with their commands on a dispatcher of their own.
struct PackWorld {
  // The body builds in order of need: the instances module owns the store, the tracked store wraps
  // that store, and the packs module is handed pointers to everything before it. The installer
  // already exists by then, made by its member initializer.
  explicit PackWorld(const Catalogs& cat) : endpoints(cat.endpoints()) {
    instances::InstancesDeps deps;
    deps.data_root = [] { return test::settings().data_dir(); };
    deps.installer = installer;
    deps.presets = std::make_shared<packs::PresetLists>();
    deps.events = test::program_events();
    module = std::make_unique<instances::InstancesModule>(std::move(deps));
    tracked = std::make_unique<content::TrackedStore>(module->store());
    // The instances module needs the installer in its deps, while the installer needs the module's
    // store, so the installer is made bare and joined to both stores here.
    installer->attach(module->store(), *tracked);
    bulk = std::make_unique<content::BulkInstaller>(*tracked, test::catalogs(endpoints));
    DownloadsDeps dd;
    dd.http = &test::http();
    downloads = DownloadsModule::create(std::move(dd));
    packs = std::make_unique<packs::PacksModule>(packs::PacksDeps{&module->store(), tracked.get(), installer,
                                                                  downloads.get(), &test::http(), bulk.get(),
                                                                  test::catalogs(endpoints).curseforge_key, nullptr,
                                                                  endpoints});
    module->register_commands(dispatcher);
    packs->register_commands(dispatcher);
  }
  // Commands and jobs are wound down before the modules they run in, and the modules then stop in
  // the reverse of their building order. The result of the wait is dropped, so a job that outlasts
  // the 60 seconds does not hold up the rest of the teardown.
  ~PackWorld() {
    dispatcher.close();
    dispatcher.jobs().cancel_all();
    (void)dispatcher.jobs().wait_idle(std::chrono::seconds(60));
    packs->stop(std::chrono::seconds(30));
    downloads->stop();
    module->stop(std::chrono::seconds(30));
  }
  // Declared first because the initializer of installer reads it; members are built in declaration
  // order.
  const Endpoints endpoints;
  Dispatcher dispatcher{JobRegistry::create(test::program_events())};
  std::shared_ptr<content::ProjectInstaller> installer =
      std::make_shared<content::ProjectInstaller>(test::catalogs(endpoints));
  std::unique_ptr<instances::InstancesModule> module;
  std::unique_ptr<content::TrackedStore> tracked;
  std::unique_ptr<content::BulkInstaller> bulk;
  std::shared_ptr<DownloadsModule> downloads;
  // Declared last so that it is destroyed first, while the store, tracked record, downloads and
  // bulk installer it was given as raw pointers still exist.
  std::unique_ptr<packs::PacksModule> packs;
};

class BridgePackInstall : public BridgeRig {
 protected:
  // The order matters: the language is set first because the tests compare English error texts,
  // the world exists before the route that captures it can be called, and the companion comes last
  // because start fills in info_.
  void SetUp() override {
    BridgeRig::SetUp();
    english();
    world_ = std::make_unique<PackWorld>(cat_);
    start({}, [this](BridgeDeps& d) {
      // Stands in for the page: it runs import_code and hands back the name from the command's
      // result. An error passes through unchanged, and its text is what the tests look for in the
      // event.
      d.routes.install_code = [this](std::string code) -> rt::Task<Result<std::string>> {
        auto calling = call_command(world_->dispatcher, "import_code", Json{{"code", std::move(code)}});
        auto made = co_await std::move(calling);
        if (!made) co_return std::move(made).error();
        co_return made->value("name", std::string());
      };
      d.routes.instances_changed = [this] { ++changed_; };
    });
    companion_.emplace(info_.port, info_.secret);
  }
  // The bridge stops before the world goes, since the install_code route reaches into world_. The
  // base class then stops the services and searches the log.
  void TearDown() override {
    if (bridge_) bridge_->stop(30s);
    world_.reset();
    BridgeRig::TearDown();
  }

  // A Modrinth project whose one version fits Fabric on 1.20.1.
  void publish(const std::string& project, const std::string& slug) {
    // The jar is a zip holding only fabric.mod.json, with the slug as the mod id.
    const std::string bytes = fixtures::zip_bytes({{"fabric.mod.json", R"({"id":")" + slug + R"(","version":"1"})"}});
    const std::string file = slug + ".jar";
    cat_.add_modrinth_project(Catalogs::modrinth_project(project, slug, "T " + slug));
    // The version id must be "v-" plus the slug, because code_of derives the same id from the
    // project name.
    auto v = Catalogs::modrinth_version("v-" + slug, project, "1.0", {"1.20.1"}, {"fabric"}, "release",
                                        "2024-01-01T00:00:00Z",
                                        {{file, digest::hex(digest::Algo::sha1, bytes), "", bytes.size()}});
    // The download is pointed at the fake's own file server. Only the sha1 is computed from the
    // bytes above, so the sha512 entry is taken out of the version.
    v["files"][0]["url"] = cat_.file_url(file);
    v["files"][0]["hashes"].erase("sha512");
    cat_.add_file(file, bytes);
    cat_.add_modrinth_version(v);
  }
  // The share code of an instance named `name` holding these Modrinth mods,
  // as the player who posted it made it.
  static std::string code_of(const std::string& name, const std::vector<std::string>& projects) {
    // The instance and its record live in memory only, so making a code leaves no folder for
    // instance_dirs to count.
    instances::Instance inst;
    inst.name = name;
    inst.mcVersion = "1.20.1";
    inst.loader = "fabric";
    content::TrackedRecord record;
    for (const auto& p : projects) {
      content::Tracked t;
      t.source = "modrinth";
      t.projectId = p;
      // Drops the first letter of the project: "Psodium" gives "v-sodium", the id publish made.
      // Projects named in these tests therefore need one letter followed by the slug.
      t.versionId = "v-" + p.substr(1);
      t.kind = "mod";
      // This path is only the key in the poster's record. The installed file takes its name from
      // the published version, so "Psodium.jar" here ends up as "sodium.jar".
      record["mods/" + p + ".jar"] = t;
    }
    return packs::encode_share_code(packs::pack_spec_text(packs::build_pack_spec(inst, record)));
  }
  std::vector<fs::path> instance_dirs() {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code overload, a folder that does not exist yet gives an empty list instead
    // of an exception.
    for (const auto& e : fs::directory_iterator(home_.settings().data_dir() / "instances", ec))
      if (e.is_directory()) out.push_back(e.path());
    return out;
  }
  // A set, so the order in which the folder is listed does not affect the comparison.
  std::set<std::string> mods_of(const fs::path& instance) const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(instance / "minecraft" / "mods", ec)) out.insert(e.path().filename().string());
    return out;
  }

  Catalogs cat_;
  std::unique_ptr<PackWorld> world_;
  std::optional<test::Companion> companion_;
  // Counts calls of the instances_changed route. It is atomic because the bridge may call from
  // another thread while the test reads it.
  std::atomic<int> changed_{0};
};

TEST_F(BridgePackInstall, APostedCodeBecomesAnInstanceAndAnEvent) {
  publish("Psodium", "sodium");
  // A body without a code, or with a number as the code, gets the same answer.
  publish("Plithium", "lithium");
  // An empty code is refused at once; nothing starts.
  for (const json& body : {json{{"code", ""}, {"name", "x"}}, json{{"name", "x"}}, json{{"code", 5}}})
    EXPECT_EQ(companion_->post("/pack/install", body).error(), "missing code") << body;
  // The method is part of the route: the same path asked with GET is unknown.
  EXPECT_EQ(companion_->get("/pack/install").error(), "unknown endpoint GET /pack/install");

  // The event position is read before the install is posted, so an event that arrives before the
  // wait begins is still found.
  uint64_t after = social_->events_after(0).first;
  // The title sent along differs from the name inside the code. The event must give the code's
  // name as "name" and echo the title as "request".
  const auto reply = companion_->install_pack(code_of("Speedy", {"Psodium", "Plithium"}), "Speedy by Bea");
  EXPECT_EQ(reply.body, (json{{"ok", true}}));
  const auto event = companion_->wait_event("pack-installed", after);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (json{{"error", nullptr}, {"name", "Speedy"}, {"ok", true}, {"request", "Speedy by Bea"},
                          {"type", "pack-installed"}}));
  const auto made = instance_dirs();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(mods_of(made[0]), (std::set<std::string>{"lithium.jar", "sodium.jar"}));
  // One change per install, even though it brought two mods.
  EXPECT_EQ(changed_.load(), 1);
}

TEST_F(BridgePackInstall, SeveralInstallsEachReportTheirOwnEvent) {
  publish("Psodium", "sodium");
  publish("Plithium", "lithium");
  uint64_t after = social_->events_after(0).first;
  ASSERT_TRUE(companion_->install_pack(code_of("One", {"Psodium"}), "first").ok());
  // Posted without waiting for the first install's event, so both may be under way at once.
  ASSERT_TRUE(companion_->install_pack(code_of("Two", {"Plithium"}), "second").ok());
  // Keyed by the request title because the two events may come in either order.
  std::map<std::string, json> seen;
  while (seen.size() < 2) {
    auto e = companion_->wait_event("pack-installed", after);
    ASSERT_TRUE(e);
    seen[e->value("request", "")] = *e;
  }
  EXPECT_EQ(seen["first"]["name"], "One");
  EXPECT_EQ(seen["second"]["name"], "Two");
  EXPECT_EQ(seen["first"]["ok"], true);
  EXPECT_EQ(seen["second"]["ok"], true);
  EXPECT_EQ(instance_dirs().size(), 2u);
}

// Hostile codes: the decode bombs of share codes and other damaged codes
// install nothing and report why, in the event only.
TEST_F(BridgePackInstall, AHostileCodeInstallsNothing) {
  // A well-formed spec that is merely too long: 20000 items against the limit of 5000 named in the
  // expected error.
  json flood = {{"v", "1.20.1"}, {"l", "fabric"}, {"c", json::array()}};
  for (int i = 0; i < 20000; ++i) flood["c"].push_back(json::array({0, "P" + std::to_string(i), "", "mod"}));
  // The first two codes are packed by hand instead of by encode_share_code: one inflates to 2 MiB
  // of spaces before its "{}", the other to 16 MiB of nested brackets.
  struct Case {
    std::string code;
    std::string error;
  } cases[] = {
      {"ZARVO1:" + packs::base64url_encode(packs::deflate_raw(std::string(2 << 20, ' ') + "{}")),
       "The code is corrupted"},
      {"ZARVO1:" + packs::base64url_encode(packs::deflate_raw(std::string(8 << 20, '[') + std::string(8 << 20, ']'))),
       "The code is corrupted"},
      {packs::encode_share_code(flood.dump()), "The modpack lists too many items (20000, at most 5000)"},
      {packs::encode_share_code(std::string(100000, '[') + std::string(100000, ']')), ""},
      {"zarvo1:abc", "That isn't a Zarvo code"},
      {"ZARVO1:!!!not base64", "The code is corrupted"},
      {packs::encode_share_code(R"({"v":5,"n":"Num"})"), "missing version"},
      {packs::encode_share_code("[1,2]"), "missing version"},
  };
  uint64_t after = social_->events_after(0).first;
  int n = 0;
  for (const auto& c : cases) {
    // The reply is ok even for a damaged code; the failure is told by the event alone.
    ASSERT_EQ(companion_->install_pack(c.code, "bad " + std::to_string(++n)).body, (json{{"ok", true}})) << n;
    const auto event = companion_->wait_event("pack-installed", after);
    ASSERT_TRUE(event) << n;
    // The fallback is true, so an event without an "ok" field fails here as well.
    EXPECT_EQ(event->value("ok", true), false) << n;
    // A failed install is named after the request title. The seventh code does carry the name
    // "Num", yet its event says "bad 7".
    EXPECT_EQ(event->value("name", ""), "bad " + std::to_string(n));
    EXPECT_EQ(event->value("request", ""), "bad " + std::to_string(n));
    const std::string error = event->value("error", "");
    EXPECT_FALSE(error.empty()) << n;
    // Matched as a substring, so the message may hold more than the expected words.
    EXPECT_NE(error.find(c.error), std::string::npos) << n << ": " << error;
    // The change route is called once for a failed install too, so the count keeps pace with n.
    EXPECT_EQ(changed_.load(), n);
  }
  // Checked after all the codes: no failed import may leave an instance folder behind.
  EXPECT_TRUE(instance_dirs().empty());
  EXPECT_NE(read_text(log_file_path()).find("bridge: modpack install failed: That isn't a Zarvo code"), std::string::npos);
}

}  // namespace
}  // namespace zarvo::bridge
