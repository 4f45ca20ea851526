// New instances that get their mods from a catalogue, through the real
// dispatcher with the real installers against Modrinth and CurseForge faked
// on loopback: preset lists on a new instance, and an instance rebuilt from a
// share code.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "content/bulk.hpp"
#include "content/installer.hpp"
#include "content/tracked.hpp"
#include "core/archive.hpp"
#include "core/fs.hpp"
#include "core/digest.hpp"
#include "downloads/downloads.hpp"
#include "instances/module.hpp"
#include "packs/export.hpp"
#include "packs/lunar.hpp"
#include "packs/module.hpp"
#include "packs/shared_pack.hpp"
#include "commands/save_targets.hpp"
#include "packs/presets.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_catalogs.hpp"
#include "support/fixtures/env.hpp"
#include "support/fixtures/fixtures.hpp"
#include "support/run_task.hpp"
#include "support/program_events.hpp"
#include "support/task_job.hpp"
#include "support/test_http.hpp"
#include "support/test_catalogs.hpp"

namespace zarvo {
namespace {

using nlohmann::json;
using Catalogs = testing::FakeCatalogs;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// The modules as the App wires them, built for one test: pointed at its fake
// catalogues and bound to a dispatcher of its own, whose jobs report to the
// program's relay.
struct World {
  // Builds the modules in the order they need each other: InstancesModule owns the store that
  // TrackedStore, the installer and PacksModule work on, and PacksModule comes last because it
  // takes plain pointers to the others. The commands are registered at the end, when those
  // pointers are set.
  explicit World(const testing::FakeCatalogs& cat) : endpoints(cat.endpoints()) {
    instances::InstancesDeps deps;
    deps.data_root = [] { return test::settings().data_dir(); };
    deps.installer = installer;
    deps.presets = std::make_shared<packs::PresetLists>();
    deps.events = test::program_events();
    module = std::make_unique<instances::InstancesModule>(std::move(deps));
    tracked = std::make_unique<content::TrackedStore>(module->store());
    // The installer was handed to the module before there was a store, as the store comes from
    // that module. attach closes the circle and has to run before the first install.
    installer->attach(module->store(), *tracked);
    bulk = std::make_unique<content::BulkInstaller>(*tracked, test::catalogs(endpoints));
    DownloadsDeps dd;
    dd.http = &zarvo::test::http();
    dd.clock = &list_clock;
    downloads = DownloadsModule::create(std::move(dd));
    packs = std::make_unique<packs::PacksModule>(
        packs::PacksDeps{&module->store(), tracked.get(), installer, downloads.get(), &zarvo::test::http(), bulk.get(),
                         test::catalogs(endpoints).curseforge_key, targets, endpoints});
    module->register_commands(dispatcher);
    packs->register_commands(dispatcher);
  }
  // Work stops before the objects it uses go away: no new calls, running jobs cancelled and waited
  // for, then PacksModule before the modules it points to. The dispatcher is declared before the
  // modules and so outlives them, which makes closing it here necessary.
  ~World() {
    dispatcher.close();
    dispatcher.jobs().cancel_all();
    (void)dispatcher.jobs().wait_idle(std::chrono::seconds(60));
    packs->stop(std::chrono::seconds(30));
    downloads->stop();
    module->stop(std::chrono::seconds(30));
  }
  // Has to stay ahead of the installer: members are initialised in the order of declaration, and
  // the installer's initialiser below reads endpoints.
  const Endpoints endpoints;
  Dispatcher dispatcher{JobRegistry::create(test::program_events())};
  FakeClock list_clock;
  // What the save dialog answered, as the shell tells the App.
  std::shared_ptr<SaveTargets> targets = std::make_shared<SaveTargets>(
      [] { return test::settings().data_dir(); }, [] { return test::settings().path().parent_path(); });
  std::shared_ptr<content::ProjectInstaller> installer =
      std::make_shared<content::ProjectInstaller>(test::catalogs(endpoints));
  std::unique_ptr<instances::InstancesModule> module;
  std::unique_ptr<content::TrackedStore> tracked;
  std::unique_ptr<content::BulkInstaller> bulk;
  std::shared_ptr<DownloadsModule> downloads;
  // Declared last, so it is destroyed first, while the store, the installer and the download list
  // that it points to still exist.
  std::unique_ptr<packs::PacksModule> packs;
};

class PackFlow : public ::testing::Test {
 protected:
  PackFlow() : world_(std::make_unique<World>(cat)) {}
  World& world() { return *world_; }
  test::Answer call(const std::string& name, json args = json::object()) {
    return test::call(world().dispatcher, name, std::move(args));
  }

  // A Modrinth project whose one version fits Fabric on 1.20.1.
  void publish(const std::string& project, const std::string& slug, const std::string& version_id,
               Names required = {}) {
    const std::string bytes = fixtures::zip_bytes({{"fabric.mod.json", R"({"id":")" + slug + R"(","version":"1"})"}});
    const std::string file = version_id + ".jar";
    cat.add_modrinth_project(Catalogs::modrinth_project(project, slug, "T " + slug));
    // The SHA-1 and the size are taken from the bytes served below; a change to one without the
    // other would make the catalogue describe a different file.
    auto v = Catalogs::modrinth_version(version_id, project, "1.0", {"1.20.1"}, {"fabric"}, "release",
                                        "2024-01-01T00:00:00Z",
                                        {{file, digest::hex(digest::Algo::sha1, bytes), "", bytes.size()}});
    v["files"][0]["url"] = cat.file_url(file);
    // The builder was given an empty SHA-512; with the entry gone, the SHA-1 is the hash left to
    // check against.
    v["files"][0]["hashes"].erase("sha512");
    // A dependency names a project with a null version, so the installer has to pick the version
    // itself.
    for (const auto& r : required)
      v["dependencies"].push_back({{"project_id", r}, {"version_id", nullptr}, {"dependency_type", "required"}});
    cat.add_file(file, bytes);
    cat.add_modrinth_version(v);
  }
  // Sorted, since directory_iterator promises no order. A missing folder sets ec and gives an
  // empty list, so a test that expects no files can't tell a missing folder from an empty one.
  Names files(const std::string& id, const std::string& folder = "mods") const {
    Names out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(env.data() / "instances" / id / "minecraft" / folder, ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The slugs and ids whose project Modrinth was asked about, first time each, in order.
  Names asked_projects() const {
    Names out;
    for (const auto& r : cat.requests("modrinth")) {
      if (!r.path.starts_with("/project/")) continue;
      // "/project/" is 9 characters long: /project/sodium/version becomes sodium/version and then
      // sodium. These paths come without the /modrinth/v2 that the routes of the same server
      // carry.
      std::string name = r.path.substr(9);
      name = name.substr(0, name.find('/'));
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
    return out;
  }

  // The order matters: World takes its endpoints from cat, so cat comes before world_, and on the
  // way out world_ goes first and ends its jobs while the fake catalogues are still there.
  fixtures::GameFilesEnv env;
  Catalogs cat;
  std::unique_ptr<World> world_;
};

// pvp with the optimisation on Fabric: the performance mods first, then pvp's
// own; an "a|b" entry falls back to b; what the catalogue lacks is named.
TEST_F(PackFlow, PresetsInstallInOrderAndNameWhatIsMissing) {
  publish("SODI", "sodium", "sod1");
  publish("LITH", "lithium", "lit1");
  publish("DYNF", "dynamic-fps", "dyn1");
  publish("MORE", "moreculling", "mor1");
  json inst = {{"name", "Arena"}, {"loader", "fabric"}, {"mcVersion", "1.20.1"}};
  auto a = call("create_instance", {{"instance", inst}, {"packs", {"pvp"}}, {"optimize", true}});
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(files("arena"), (Names{"dyn1.jar", "lit1.jar", "mor1.jar", "sod1.jar"}));

  // Every entry was tried in the list's order (an alternative right after its first).
  Names want;
  for (const auto& entry : packs::preset_mod_slugs({"pvp"}, "fabric", true))
    for (size_t at = 0, bar; at <= entry.size(); at = bar + 1) {
      // Without another bar find gives npos, which min turns into the entry's length. For a|b: at
      // 0 and bar 1 give a, at 2 and bar 3 give b, then at 4 is past the length 3 and the loop
      // ends.
      bar = std::min(entry.find('|', at), entry.size());
      std::string slug = entry.substr(at, bar - at);
      if (std::find(want.begin(), want.end(), slug) == want.end()) want.push_back(slug);
    }
  Names asked = asked_projects();
  // Modrinth may also be asked by project id, such as SODI; those names aren't in the preset list
  // and would disturb the comparison of the order.
  Names asked_slugs;
  for (const auto& s : asked)
    if (std::find(want.begin(), want.end(), s) != want.end()) asked_slugs.push_back(s);
  EXPECT_EQ(asked_slugs, want);

  ASSERT_EQ(a.value["problems"].size(), 1u) << a.value["problems"];
  const std::string problem = a.value["problems"][0];
  EXPECT_TRUE(problem.starts_with("These mods could not be installed: ")) << problem;
  EXPECT_NE(problem.find("viafabricplus"), std::string::npos);
  EXPECT_NE(problem.find("ferrite-core"), std::string::npos);
  // The comma limits this to the slug sodium itself; a longer slug that begins with it, such as
  // sodium-extra, may well be among the missing mods.
  EXPECT_EQ(problem.find("sodium,"), std::string::npos) << problem;
  EXPECT_EQ(problem.find("moreculling"), std::string::npos) << problem;
}

TEST_F(PackFlow, PresetsWithTheCatalogueDownAreAllProblems) {
  cat.server().prefix_route("GET", "/modrinth/v2/", [](const testing::FakeRequest&) {
    return fixtures::http_status(500, "down");
  });
  json inst = {{"name", "Down"}, {"loader", "fabric"}, {"mcVersion", "1.20.1"}};
  auto a = call("create_instance", {{"instance", inst}, {"packs", {"smp"}}, {"optimize", false}});
  // A catalogue that is down costs the mods, not the instance: the command still succeeds and
  // names the lost mods in problems.
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(files("down"), Names{});
  ASSERT_FALSE(a.value["problems"].empty());
  const std::string all = a.value["problems"].dump();
  for (const char* slug : {"iris", "jade", "mouse-tweaks", "simple-voice-chat"})
    EXPECT_NE(all.find(slug), std::string::npos) << slug;
  EXPECT_NE(all.find("complementary-reimagined"), std::string::npos) << all;
}

// A spec with every kind of reference, imported from its code: the bulk step
// takes the Modrinth versions it names; one by one follow the CurseForge and
// versionless references, the bulk entry Modrinth failed to place (again by
// its project and version) and the missing required dependency.
TEST_F(PackFlow, ImportCodeInstallsBulkThenOneByOne) {
  // a1 needs DDDD, which the code doesn't list, and BBBB has only b2 while the code asks for
  // b-gone.
  publish("AAAA", "a-mod", "a1", {"DDDD"});
  publish("BBBB", "b-mod", "b2");
  publish("CCCC", "c-mod", "c1");
  publish("DDDD", "d-mod", "d1");
  // A content entry is source, project, version and kind: 0 is reported as Modrinth and 1 as
  // CurseForge below, and an empty version leaves the choice to the installer.
  json spec = {{"v", "1.20.1"},
               {"l", "fabric"},
               {"n", "Friends"},
               {"c", json::array({json::array({0, "AAAA", "a1", "mod"}), json::array({0, "BBBB", "b-gone", "mod"}),
                                  json::array({1, "999999", "1", "mod"}), json::array({0, "CCCC", "", "mod"}),
                                  json::array({0, "EEEE", "../e1", "mod"})})}};
  const std::string code = packs::encode_share_code(packs::pack_spec_text(spec));
  auto a = call("import_code", {{"code", "  " + code + "\n"}});
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(a.value["id"], "friends");
  EXPECT_EQ(a.value["icon"], "share");
  EXPECT_EQ(a.value["loader"], "fabric");
  EXPECT_EQ(files("friends"), (Names{"a1.jar", "c1.jar", "d1.jar"}));

  // The bulk step asked for a1 and b-gone together; the refused id never left.
  auto asked = cat.requests("modrinth");
  auto bulk = std::find_if(asked.begin(), asked.end(), [](const auto& r) { return r.path == "/versions"; });
  ASSERT_NE(bulk, asked.end());
  EXPECT_NE(bulk->target.find("a1"), std::string::npos);
  EXPECT_NE(bulk->target.find("b-gone"), std::string::npos);
  // The e1 of ../e1 must not occur in a request at all, so an id that could change the request
  // path is stopped before the network.
  for (const auto& r : asked) EXPECT_EQ(r.target.find("e1"), std::string::npos) << r.target;
  // Gives the index of the first request whose path starts this way, or the number of requests
  // when there is none. The last check below rules that out for DDDD, and the chain of less-than
  // checks then rules it out for CCCC and b-gone.
  auto pos = [&](const std::string& path) {
    return std::find_if(asked.begin(), asked.end(), [&](const auto& r) { return r.path.starts_with(path); }) -
           asked.begin();
  };
  EXPECT_LT(pos("/project/CCCC"), pos("/version/b-gone"));
  EXPECT_LT(pos("/version/b-gone"), pos("/project/DDDD"));
  EXPECT_LT(pos("/project/DDDD"), static_cast<std::ptrdiff_t>(asked.size()));

  const std::string problems = a.value["problems"].dump();
  EXPECT_NE(problems.find("CurseForge 999999/1: "), std::string::npos) << problems;
  EXPECT_NE(problems.find("Modrinth BBBB/b-gone: "), std::string::npos) << problems;
  EXPECT_NE(problems.find("Modrinth \\\"../e1\\\": invalid version id"), std::string::npos) << problems;
  EXPECT_EQ(a.value["problems"].size(), 3u) << problems;

  // The share code of the new instance carries the same references back.
  auto again = call("share_code", {{"instance", "friends"}});
  ASSERT_TRUE(again.ok) << again.text();
  auto decoded = packs::decode_share_code(again.value.get<std::string>());
  ASSERT_TRUE(decoded);
  // What was installed is written down, not what was asked for: CCCC came without a version and
  // leaves with c1, DDDD is now an entry of its own, and the three that failed are gone.
  EXPECT_EQ((*decoded)["c"], json::parse(R"([[0,"AAAA","a1","mod"],[0,"CCCC","c1","mod"],[0,"DDDD","d1","mod"]])"));
  EXPECT_EQ((*decoded)["n"], "Friends");
}

// The outer count of the one-by-one step, before each install, then the end.
TEST_F(PackFlow, OneByOneProgressAndAFailingBulkStep) {
  publish("AAAA", "a-mod", "a1");
  publish("BBBB", "b-mod", "b1");
  // With the bulk request failing, a1 and b1 fall to the one-by-one step too, which makes its
  // total 3 instead of 1.
  cat.server().route("GET", "/modrinth/v2/versions", fixtures::http_status(500, "down"));
  auto job = test::task_job("");
  std::vector<std::tuple<std::string, std::string, uint64_t, uint64_t>> seen;
  // The progress hook may be called from another thread, so the vector is locked while it grows;
  // after run_task has returned it is read without the lock.
  std::mutex m;
  packs::ImportHooks hooks;
  hooks.job = job.get();
  // The job starts with an empty task name and gets the instance id as soon as there is one.
  hooks.instance_made = [job](const std::string& id) { job->set_task(id); };
  hooks.progress = [&](std::string_view task, std::string_view label, uint64_t done, uint64_t total) {
    std::lock_guard lock(m);
    seen.emplace_back(task, label, done, total);
  };
  json spec = {{"v", "1.20.1"}, {"l", "fabric"}, {"n", "Retry"},
               {"c", json::array({json::array({0, "AAAA", "a1", "mod"}), json::array({0, "BBBB", "b1", "mod"}),
                                  json::array({0, "CCCC", "", "mod"})})}};
  auto made = test::run_task(world().packs->create_instance_from_pack_spec(spec, hooks, nullptr));
  ASSERT_TRUE(made) << made.error().render();
  EXPECT_EQ(files("retry"), (Names{"a1.jar", "b1.jar"}));
  using Ev = std::tuple<std::string, std::string, uint64_t, uint64_t>;
  // The count is what is done before each install, so 3 of 3 never shows. The closing event has an
  // empty label and a total of 0, which sets it apart from the steps.
  const std::vector<Ev> want = {{"retry", "Installing content", 0, 3}, {"retry", "Installing content", 1, 3},
                                {"retry", "Installing content", 2, 3}, {"retry", "", 1, 0}};
  EXPECT_EQ(seen, want);
  // CCCC is not on Modrinth: named, and the instance is there all the same.
  ASSERT_EQ(made->problems.size(), 1u);
  EXPECT_TRUE(made->problems[0].starts_with("Modrinth CCCC: ")) << made->problems[0];
}

TEST_F(PackFlow, RefusedCodesCreateNothing) {
  struct Case {
    std::string code;
    std::string en;
  };
  // A code of about 130 KB that once made 20,000 install attempts in a row.
  json flood = {{"v", "1.20.1"}, {"l", "fabric"}, {"c", json::array()}};
  for (int i = 0; i < 20000; ++i) flood["c"].push_back(json::array({i % 2, "P" + std::to_string(i), "", "mod"}));
  // The last code has its prefix in capitals and is still taken for a Zarvo code. Its payload
  // unpacks to 2 MiB of spaces and {}, which as plain JSON would give "missing version"; it is
  // refused as corrupted because of its size. The Num code has a number where the version text
  // belongs.
  const Case cases[] = {
      {packs::encode_share_code(flood.dump()), "The modpack lists too many items (20000, at most 5000)"},
      {"zarvo1:abc", "That isn't a Zarvo code"},
      {packs::encode_share_code(R"({"v":5,"n":"Num"})"), "missing version"},
      {packs::encode_share_code("[1,2]"), "missing version"},
      {"ZARVO1:" + packs::base64url_encode(packs::deflate_raw(std::string(2 << 20, ' ') + "{}")), "The code is corrupted"},
  };
  for (const auto& c : cases) {
    auto a = call("import_code", {{"code", c.code}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text(), c.en);
  }
  env.set_language("cs");
  EXPECT_EQ(call("import_code", {{"code", packs::encode_share_code("{}")}}).text(), "chybí verze");
  EXPECT_EQ(call("share_code", {{"instance", "nope"}}).text(), "Instance nope neexistuje");
  env.set_language("en");
  EXPECT_EQ(call("share_code", {{"instance", "../x"}}).text(), "Instance ../x doesn't exist");
  std::error_code ec;
  EXPECT_FALSE(fs::exists(env.data() / "instances" / "num", ec));
  // is_empty gives false and sets ec when the folder was never made, so the second half accepts
  // that case as well.
  EXPECT_TRUE(fs::is_empty(env.data() / "instances", ec) || !fs::exists(env.data() / "instances", ec));
}

void put(const fs::path& file, const std::string& bytes = "x") {
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(write_file_atomic(file, bytes));
}

std::set<std::string> entry_names(const fs::path& zip) {
  std::set<std::string> out;
  auto listed = archive::list(zip);
  // An unreadable zip gives one made-up name that holds the error, so the comparison fails and
  // prints the reason.
  if (!listed) return {"<" + listed.error().render() + ">"};
  for (const auto& e : *listed) out.insert(e.name);
  return out;
}

// An instance with one tracked mod (disabled), untracked content of every
// kind, the account switcher's files and links out of the game folder.
class ExportTest : public PackFlow {
 protected:
  ExportTest() {
    publish("AAAA", "a-mod", "a1");
    json inst = {{"name", "Exp"}, {"loader", "fabric"}, {"mcVersion", "1.20.1"}};
    auto made = call("create_instance", {{"instance", inst}, {"packs", json::array()}, {"optimize", false}});
    EXPECT_TRUE(made.ok) << made.text();
    id = made.value["id"];
    game = env.data() / "instances" / id / "minecraft";
    content::Tracked t;
    t.source = "modrinth";
    t.projectId = "AAAA";
    t.versionId = "a1";
    t.kind = "mod";
    // The record says mods/a1.jar while the file on disk is a1.jar.disabled, so the export has to
    // match the two without the suffix; otherwise the mod would go into the zip as an override.
    EXPECT_TRUE(world().tracked->save(id, {{"mods/a1.jar", t}}));
    put(game / "mods" / "a1.jar.disabled", "tracked");
    put(game / "mods" / "extra.jar.disabled", "extra");
    put(game / "resourcepacks" / "rp.zip", "rp");
    put(game / "shaderpacks" / "myshader" / "shaders" / "x.fsh", "fsh");
    put(game / "config" / "sodium.json", "{}");
    // The account files lie inside config, which is exported, so leaving them out takes a rule of
    // its own.
    put(game / "config" / "ias.json", R"({"accounts":["secret"]})");
    put(game / "config" / ".ias" / "accounts_v1.donotsend", "secret");
    put(game / "options.txt", "fov:90");
    put(game / "datapacks" / "VanillaTweaks_d123.zip", "dp");
    put(game / "datapacks" / "mine" / "pack.mcmeta", R"({"pack":{"pack_format":15}})");
    put(game / "saves" / "w" / "level.dat", "world");
    put(game / "logs" / "latest.log", "log");
    put(out / "outside.jar", "outside");
    // The links point out of the game folder: from mods to a file, from config to a folder and
    // from the game folder itself to a file. Following one would bring outside.jar into the pack.
    fs::create_symlink(out / "outside.jar", game / "mods" / "link.jar");
    fs::create_symlink(out, game / "config" / "linked");
    fs::create_symlink(out / "outside.jar", game / "options.txt.lnk");
  }
  ~ExportTest() override {
    std::error_code ec;
    fs::remove_all(out, ec);
  }
  std::string id;
  fs::path game;
  fs::path out = fs::temp_directory_path() / ("zarvo-export-" + unique_suffix());
};

TEST_F(ExportTest, ZipHoldsReferencesAndOverridesAndImportsBack) {
  const fs::path dest = out / "pack.zip";
  // A file that a temporary name next to the destination could hit; the export may neither
  // overwrite nor remove it.
  put(out / "pack.part", "unrelated");
  put(dest, "old");
  world().targets->note_chosen(dest);  // the user confirmed the replacement in the save dialog
  auto a = call("export_pack", {{"instance", id}, {"dest", dest.string()}});
  ASSERT_TRUE(a.ok) << a.text();
  // a1.jar.disabled isn't copied, since zarvo.json refers to the mod instead. The saves, the log,
  // the account files and the links are absent too, and comparing whole sets fails on an entry too
  // many as well as on a missing one.
  EXPECT_EQ(entry_names(dest), (std::set<std::string>{"zarvo.json", "overrides/config/sodium.json", "overrides/options.txt",
                                                       "overrides/mods/extra.jar.disabled", "overrides/resourcepacks/rp.zip",
                                                       "overrides/shaderpacks/myshader/shaders/x.fsh",
                                                       "overrides/datapacks/VanillaTweaks_d123.zip",
                                                       "overrides/datapacks/mine/pack.mcmeta"}));
  EXPECT_EQ(*read_file(out / "pack.part"), "unrelated");
  Names left;
  for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (Names{"outside.jar", "pack.part", "pack.zip"}));
  // Nothing of this export stays in the cache.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(env.data() / "cache", ec))
    EXPECT_FALSE(e.path().filename().string().starts_with("export-")) << e.path();

  // zarvo.json is the very text inside the share code.
  auto code = call("share_code", {{"instance", id}});
  ASSERT_TRUE(code.ok);
  auto inside = archive::read_entry(dest, "zarvo.json", 1 << 20);
  ASSERT_TRUE(inside && *inside);
  // The prefix "zarvo1:" is 7 characters; what follows is base64url over raw deflate over the JSON
  // text.
  auto payload = packs::base64url_decode(code.value.get<std::string>().substr(7));
  ASSERT_TRUE(payload);
  EXPECT_EQ(**inside, *packs::inflate_raw(*payload, 1 << 20));
  // The keys come in alphabetical order, as nlohmann::json keeps its objects sorted, so this text
  // is stable.
  EXPECT_EQ(**inside, R"({"c":[[0,"AAAA","a1","mod"]],"l":"fabric","lv":"","n":"Exp","r":false,"v":"1.20.1"})");

  auto back = call("import_pack", {{"path", dest.string()}});
  ASSERT_TRUE(back.ok) << back.text();
  const std::string copy = back.value["id"];
  EXPECT_NE(copy, id);
  EXPECT_EQ(back.value["problems"], json::array());
  EXPECT_EQ(files(copy), (Names{"a1.jar", "extra.jar.disabled"}));  // the tracked mod comes back enabled
  EXPECT_EQ(*read_file(env.data() / "instances" / copy / "minecraft" / "shaderpacks" / "myshader" / "shaders" / "x.fsh"), "fsh");
  EXPECT_EQ(*read_file(env.data() / "instances" / copy / "minecraft" / "options.txt"), "fov:90");
  EXPECT_EQ(*read_file(env.data() / "instances" / copy / "minecraft" / "datapacks" / "VanillaTweaks_d123.zip"), "dp");
  EXPECT_EQ(*read_file(env.data() / "instances" / copy / "minecraft" / "datapacks" / "mine" / "pack.mcmeta"),
            R"({"pack":{"pack_format":15}})");
  EXPECT_FALSE(fs::exists(env.data() / "instances" / copy / "minecraft" / "config" / "ias.json"));
  EXPECT_TRUE(fs::exists(env.data() / "instances" / copy / "minecraft" / "config" / "sodium.json"));
}

TEST_F(ExportTest, AMissingDestinationFolderIsMade) {
  const fs::path dest = out / "exports" / "2026" / "pack.zip";
  auto a = call("export_pack", {{"instance", id}, {"dest", dest.string()}});
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_TRUE(entry_names(dest).contains("zarvo.json"));
  // A file where a folder must be fails, naming the folder.
  put(out / "taken", "a file");
  auto b = call("export_pack", {{"instance", id}, {"dest", (out / "taken" / "pack.zip").string()}});
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(*read_file(out / "taken"), "a file");
}

TEST_F(ExportTest, AFailedExportLeavesTheDestinationAsItWas) {
  const fs::path dest = out / "pack.zip";
  put(dest, "old");
  // The stop is asked for before the export starts, so the export fails when it first looks at the
  // token. The call helper has no way to pass such a token, hence the direct call.
  std::stop_source stop;
  stop.request_stop();
  auto& w = world();
  Status s = packs::export_instance_pack(w.module->store(), *w.tracked, id, dest, stop.get_token());
  ASSERT_FALSE(s);
  EXPECT_EQ(*read_file(dest), "old");
  Names left;
  for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (Names{"outside.jar", "pack.zip"}));

  // dest itself may not be a folder, and an unknown instance writes nothing.
  EXPECT_FALSE(call("export_pack", {{"instance", id}, {"dest", out.string()}}).ok);
  EXPECT_TRUE(fs::is_directory(out));
  env.set_language("cs");
  // Nobody chose dest in the save dialog and it exists, yet the answer is about the instance: that
  // is judged before the destination.
  EXPECT_EQ(call("export_pack", {{"instance", "nope"}, {"dest", dest.string()}}).text(), "Instance nope neexistuje");
  env.set_language("en");
  EXPECT_EQ(call("export_pack", {{"instance", "../x"}, {"dest", dest.string()}}).text(), "Instance ../x doesn't exist");
  // An embedded NUL would cut the path back to dest for the file system, so it is refused. The
  // string is built with a count because one made from the plain literal would be empty.
  EXPECT_FALSE(call("export_pack", {{"instance", id}, {"dest", dest.string() + std::string(1, '\0')}}).ok);
  EXPECT_EQ(*read_file(dest), "old");
}

// The page names the destination: a file the save dialog did not return is
// never replaced (a shell start-up file once became zip bytes), the
// program's own files never, whatever the dialog said; a new file or the
// one the user chose is written.
TEST_F(ExportTest, WritesOnlyWhereTheUserChose) {
  const fs::path config = test::settings().path().parent_path();
  const fs::path data = test::settings().data_dir();
  put(out / ".bashrc", "alias ls='ls -F'");
  put(out / "mine.zip", "the user's zip");
  put(out / "chosen.zip", "to be replaced");
  put(data / "accounts.json", "{\"tokens\":1}");
  const std::string settings_before = read_file(config / "settings.json").value_or("<none>");
  fs::create_symlink(out / ".bashrc", out / "link.zip");
  // chosen.zip may be replaced after this; two of the launcher's own files are noted as well, to
  // show that the choice doesn't lift their protection.
  world().targets->note_chosen(out / "chosen.zip");
  world().targets->note_chosen(config / "settings.json");
  world().targets->note_chosen(data / "accounts.json");
  struct Case {
    fs::path dest;
    bool written;
    const char* refusal;  // in the error text
  };
  // new.zip in the config folder doesn't exist and is refused all the same, so the folder is
  // covered and not just the known files in it. A free path elsewhere needs no choice: out/new.zip
  // is written.
  const Case cases[] = {
      {out / ".bashrc", false, "wasn't chosen in the save dialog"},
      {out / "mine.zip", false, "wasn't chosen in the save dialog"},
      {out / "link.zip", false, "wasn't chosen in the save dialog"},
      {config / "settings.json", false, "the launcher's own file or folder"},
      {config / "new.zip", false, "the launcher's own file or folder"},
      {data / "accounts.json", false, "the launcher's own file or folder"},
      {"relative.zip", false, "a whole path to a file is needed"},
      {out / "chosen.zip", true, ""},
      {out / "new.zip", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest.string());
    std::error_code ec;
    // symlink_status looks at the link itself, so a link counts as present even if its target is
    // gone, while read_file gives the target's bytes.
    const auto before = fs::exists(fs::symlink_status(c.dest, ec)) ? read_file(c.dest).value_or("") : std::string("<none>");
    auto a = call("export_pack", {{"instance", id}, {"dest", c.dest.string()}});
    EXPECT_EQ(a.ok, c.written) << a.text();
    if (c.written) {
      EXPECT_TRUE(entry_names(c.dest).count("zarvo.json"));
      continue;
    }
    EXPECT_NE(a.text().find(c.refusal), std::string::npos) << a.text();
    const auto after = fs::exists(fs::symlink_status(c.dest, ec)) ? read_file(c.dest).value_or("") : std::string("<none>");
    EXPECT_EQ(after, before);
  }
  EXPECT_EQ(read_file(config / "settings.json").value_or("<none>"), settings_before);
  // Writing beside the link and renaming would replace it and leave .bashrc untouched, so the
  // bytes alone don't prove that link.zip was left alone.
  EXPECT_TRUE(fs::is_symlink(out / "link.zip"));
  EXPECT_EQ(*read_file(out / ".bashrc"), "alias ls='ls -F'");
}

// Lunar's profiles under a home of the test's own.
class LunarTest : public PackFlow {
 protected:
  fs::path profiles() const { return env.home.home() / ".lunarclient" / "profiles"; }
  fs::path mods_at(const std::string& rel, Names jars) const {
    fs::path m = profiles() / rel;
    fs::create_directories(m);
    for (const auto& j : jars) put(m / j, "jar " + j);
    return m;
  }
};

TEST_F(LunarTest, ProfilesByNameVersionAndDepth) {
  // Three of these count: a.jar, b.jar and Mod.JAR, whose suffix matches whatever its case. A
  // disabled jar and a name that is nothing but .jar don't.
  const fs::path fabric = mods_at("1.20.1/fabric/mods", {"a.jar", "b.jar", "Mod.JAR", "c.jar.disabled", ".jar"});
  fs::create_directories(fabric / "x.jar");                       // a folder is no jar
  mods_at("1.20.1/fabric/mods/deeper/mods", {"hidden.jar"});      // never below a mods folder
  mods_at("mods", {"top.jar"});
  mods_at("MyPvP/MODS", {"p.jar"});
  mods_at("1.8.9/26.1.2/mods", {"n.jar"});                        // the nearest version
  mods_at("empty/mods", {});
  mods_at("d1/d2/d3/d4/d5/mods", {"six.jar"});                    // depth 6: found
  mods_at("e1/e2/e3/e4/e5/e6/mods", {"seven.jar"});               // depth 7: not
  auto a = call("lunar_profiles");
  ASSERT_TRUE(a.ok) << a.text();
  // Looked at as raw text, since parsing sorts the keys and would hide that path comes first.
  EXPECT_EQ(a.raw.substr(0, 9), R"([{"path":)");
  // Ordered by name with capitals before small letters: MyPvP comes before d1. The mods folder
  // directly under profiles has no name of its own and is called Lunar, empty/mods is left out,
  // and a path with no version in it gives null.
  const json want = json::array({
      {{"path", fabric.string()}, {"name", "1.20.1/fabric"}, {"mcVersion", "1.20.1"}, {"mods", 3}},
      {{"path", (profiles() / "1.8.9/26.1.2/mods").string()}, {"name", "1.8.9/26.1.2"}, {"mcVersion", "26.1.2"}, {"mods", 1}},
      {{"path", (profiles() / "Lunar").parent_path().string() + "/mods"}, {"name", "Lunar"}, {"mcVersion", nullptr}, {"mods", 1}},
      {{"path", (profiles() / "MyPvP/MODS").string()}, {"name", "MyPvP"}, {"mcVersion", nullptr}, {"mods", 1}},
      {{"path", (profiles() / "d1/d2/d3/d4/d5/mods").string()}, {"name", "d1/d2/d3/d4/d5"}, {"mcVersion", nullptr}, {"mods", 1}},
  });
  EXPECT_EQ(a.value, want);

  fs::remove_all(env.home.home() / ".lunarclient");
  EXPECT_EQ(call("lunar_profiles").value, json::array());
}

TEST_F(LunarTest, ImportCopiesRegularJarsAndConfigAndRecognisesThem) {
  publish("KNOW", "known", "k1");
  const fs::path mods = mods_at("1.21.1/mods", {"Mod.JAR"});
  put(mods / "known.jar", fixtures::zip_bytes({{"fabric.mod.json", R"({"id":"known-mod","version":"1"})"}}));
  fs::create_directories(mods / "dir.jar");
  put(env.home.home() / "secret.jar", "secret");
  fs::create_symlink(env.home.home() / "secret.jar", mods / "link.jar");
  put(mods.parent_path() / "config" / "sodium.json", "{}");
  fs::create_symlink(env.home.home() / "secret.jar", mods.parent_path() / "config" / "linked.json");
  // Modrinth knows known.jar by its SHA-1.
  auto v = Catalogs::modrinth_version("k9", "KNOW", "9", {"1.21.1"}, {"fabric"}, "release", "2024-01-01T00:00:00Z",
                                      {{"known.jar", digest::hex(digest::Algo::sha1, *read_file(mods / "known.jar")), "", 1}});
  // k9 carries the hash of known.jar, while k1 from publish has other bytes, so finding k9 in the
  // record proves that the match went by hash.
  cat.add_modrinth_version(v);

  auto a = call("import_lunar", {{"path", mods.string()}, {"mcVersion", " 1.21.1 "}, {"name", "   "}});
  ASSERT_TRUE(a.ok) << a.text();
  // The default name is built from the version as it was sent, spaces included, while mcVersion
  // itself is trimmed.
  EXPECT_EQ(a.value["name"], "Lunar  1.21.1 ");
  EXPECT_EQ(a.value["mcVersion"], "1.21.1");
  EXPECT_EQ(a.value["loader"], "fabric");
  EXPECT_EQ(a.value["icon"], "gamepad");
  const std::string id = a.value["id"];
  // Mod.JAR is copied though Modrinth doesn't know its hash; it just gets no record. The folder
  // dir.jar and the link are left behind.
  EXPECT_EQ(files(id), (Names{"Mod.JAR", "known.jar"}));
  EXPECT_EQ(files(id, "config"), Names{"sodium.json"});
  auto rec = world().tracked->load(id);
  ASSERT_EQ(rec.count("mods/known.jar"), 1u);
  EXPECT_EQ(rec["mods/known.jar"].versionId, "k9");
  EXPECT_EQ(rec.count("mods/Mod.JAR"), 0u);
}

TEST_F(LunarTest, RefusedImportsCreateNothing) {
  const fs::path mods = mods_at("x/mods", {"a.jar"});
  const fs::path empty = mods_at("y/mods", {});
  fs::create_directories(empty / "dir.jar");
  // A link to a folder that does hold a jar is refused like an empty folder, so the given path
  // itself must be a real folder.
  fs::create_symlink(mods, profiles() / "linked-mods");
  struct Case {
    fs::path path;
    std::string version, en, cs;
  };
  const std::string no_jars_en = "There are no mods (.jar) in this folder", no_jars_cs = "V téhle složce nejsou žádné mody (.jar)";
  const std::string floor_en = "Fabric mods from Lunar need Minecraft 1.16.5 or newer",
                    floor_cs = "Fabric mody z Lunaru jdou až od Minecraftu 1.16.5";
  // The checks run in order: jars in the folder, then a version at all, then the floor. 1.+9 is
  // refused with the floor's text because +9 is read as 9, which is below 16.
  const Case cases[] = {
      {empty, "1.20.1", no_jars_en, no_jars_cs},
      {empty, "", no_jars_en, no_jars_cs},  // the folder is judged first
      {profiles() / "linked-mods", "1.20.1", no_jars_en, no_jars_cs},
      {profiles() / "none", "1.20.1", no_jars_en, no_jars_cs},
      {mods, "  ", "Pick a Minecraft version", "Vyber verzi Minecraftu"},
      {mods, "1.15.2", floor_en, floor_cs},
      {mods, "1.8.9", floor_en, floor_cs},
      {mods, "1.+9", floor_en, floor_cs},
  };
  for (const auto& c : cases)
    for (bool english : {true, false}) {
      env.set_language(english ? "en" : "cs");
      auto a = call("import_lunar", {{"path", c.path.string()}, {"mcVersion", c.version}, {"name", "L"}});
      EXPECT_FALSE(a.ok) << c.path << " " << c.version;
      EXPECT_EQ(a.text(), english ? c.en : c.cs) << c.path << " " << c.version;
    }
  // A path with a NUL byte never reaches the file system.
  const std::string cut = mods.string() + std::string(1, '\0') + "x";
  EXPECT_FALSE(call("import_lunar", {{"path", cut}, {"mcVersion", "1.20.1"}, {"name", "L"}}).ok);
  std::error_code ec;
  EXPECT_FALSE(fs::exists(env.data() / "instances" / "l", ec));
  env.set_language("en");
  // The floor looks at the second number of a version that starts with 1, so 1.16 passes although
  // the text speaks of 1.16.5; x is no number and 26.1 doesn't start with 1, so neither is held
  // back. The version is also the instance's name, which keeps the four apart.
  for (const char* ok : {"1.16", "1.16.1", "26.1", "1.x"}) {
    auto a = call("import_lunar", {{"path", mods.string()}, {"mcVersion", ok}, {"name", ok}});
    EXPECT_TRUE(a.ok) << ok << ": " << a.text();
  }
}

TEST(LunarNames, VersionFolders) {
  // A version is two or three numbers joined by dots and nothing else; 1, 20 and 26 may lead, 2
  // and 261 may not.
  for (const char* yes : {"1.8.9", "1.20", "1.21.11", "26.1", "26.1.2", "20.0"}) EXPECT_TRUE(packs::lunar_version_name(yes)) << yes;
  for (const char* no : {"1", "1.", "1.20.", "1.2.3.4", "2.1", "261.1", "30.1a", "v1.20", "1.20-pre1", "/"})
    EXPECT_FALSE(packs::lunar_version_name(no)) << no;
}

}  // namespace
}  // namespace zarvo
