// The optimiser through the real dispatcher, on real folders and jars, with
// Modrinth faked on loopback HTTPS and the real catalogue installer: the
// performance mod lookup, optimize_instance, plans, apply and undo, and the
// hardware probe with stand-in lspci programs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "commands/job.hpp"
#include "content/installer.hpp"
#include "content/tracked.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "instances/instance.hpp"
#include "instances/module.hpp"
#include "instances/ports.hpp"
#include "optimizer/apply.hpp"
#include "optimizer/module.hpp"
#include "optimizer/resolve.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_catalogs.hpp"
#include "support/fixtures/env.hpp"
#include "support/fixtures/fixtures.hpp"
#include "support/run_task.hpp"
#include "support/test_http.hpp"
#include "support/test_catalogs.hpp"

using namespace zarvo;
using namespace zarvo::optimizer;
using nlohmann::json;
using Catalogs = zarvo::testing::FakeCatalogs;
namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

// The catalogue installer, or one that installs and then loses its network.
class Installer final : public instances::ContentInstaller {
 public:
  explicit Installer(std::shared_ptr<content::ProjectInstaller> real) : real_(std::move(real)) {}
  // Forwards to the real installer after noting the slugs it was given. With fail_after set, the
  // real install still runs to its end and only then is the report swapped for an error, so the
  // jars are already on disk when the caller sees a failure.
  rt::Task<Result<instances::InstallReport>> install_mod_slugs(std::string id, std::vector<std::string> slugs,
                                                               instances::ContentKind kind, const Job& job) override {
    {
      // The lock lives in a block of its own so that it is released before the co_await: a
      // coroutine may resume on another thread, and a std::mutex must be unlocked by the thread
      // that locked it.
      std::lock_guard lock(m);
      // Copied here because the next step moves slugs away.
      asked.push_back(slugs);
    }
    auto report = co_await real_->install_mod_slugs(std::move(id), std::move(slugs), kind, job);
    if (fail_after) co_return Error("connection reset");
    co_return report;
  }
  // Passed straight through: calls made this way are not recorded in asked, and fail_after has no
  // effect on them.
  rt::Task<Result<instances::InstallReport>> install_projects(std::string id, std::string source, std::string project,
                                                              instances::ContentKind kind,
                                                              std::optional<std::string> version,
                                                              const Job& job) override {
    co_return co_await real_->install_projects(std::move(id), std::move(source), std::move(project), kind,
                                               std::move(version), job);
  }
  std::mutex m;
  std::vector<Names> asked;
  // Atomic because a test sets it from its own thread while the install may run on another.
  std::atomic<bool> fail_after{false};

 private:
  std::shared_ptr<content::ProjectInstaller> real_;
};

// The set of games the module is told are running. Tests fill ids directly under m; the mutex is
// mutable so that the const query can lock it too.
class Running final : public instances::RunningGames {
 public:
  bool is_running(std::string_view id) const override {
    std::lock_guard lock(m);
    return ids.count(std::string(id)) > 0;
  }
  mutable std::mutex m;
  std::set<std::string> ids;
};

// One test's module at its fake catalogues, bound to a dispatcher of its own
// whose jobs report to the program's relay. The machine's figures come from
// files of the world's own folder, which each test writes.
struct World {
  // Members are built in the order they are declared, before this body runs: endpoints first,
  // since the installer and the module read it, then the stores, and the module last because it
  // holds pointers to store and tracked.
  explicit World(const Catalogs& cat) : endpoints(cat.endpoints()) { module.register_commands(dispatcher); }
  // The order matters. New calls are shut out first, then running jobs are cancelled and waited
  // for, then the module is stopped, and only after that does the folder with its cpuinfo, meminfo
  // and lspci files go away. Removing the folder or stopping the module earlier would pull them
  // from under a job that still uses them.
  ~World() {
    dispatcher.close();
    dispatcher.jobs().cancel_all();
    (void)dispatcher.jobs().wait_idle(std::chrono::seconds(60));
    module.stop(std::chrono::seconds(30));
    std::error_code ec;
    fs::remove_all(machine, ec);
  }
  const Endpoints endpoints;
  Dispatcher dispatcher{JobRegistry::create(test::program_events())};
  // First: the module's sources point into it.
  fs::path machine = [] {
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer,
    // which tmpl.data() gives, and not a constant string.
    std::string tmpl = (fs::temp_directory_path() / "zarvo-opt-world-XXXXXX").string();
    fs::path dir = ::mkdtemp(tmpl.data());
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "cg");
    return dir;
  }();
  instances::InstanceStore store{[] { return zarvo::test::settings().data_dir(); }};
  content::TrackedStore tracked{store};
  // Built on the same store and tracked objects that the module gets, so what an install records
  // is what the module and the tests read back through tracked.
  std::shared_ptr<Installer> installer =
      std::make_shared<Installer>(std::make_shared<content::ProjectInstaller>(test::catalogs(endpoints), store, tracked));
  std::shared_ptr<Running> running = std::make_shared<Running>();
  // The lambda runs at once and fills the module's dependencies. It hands out addresses of store
  // and tracked, so a World has to stay where it was built and these members must stay declared
  // above the module. Settings and clock are not set here; SetUp fills them in.
  OptimizerModule module{[this] {
    OptimizerDeps d;
    d.store = &store;
    d.tracked = &tracked;
    d.http = &test::http();
    d.endpoints = endpoints;
    d.running = running;
    d.installer = installer;
    d.hardware.cpuinfo = machine / "cpuinfo";
    d.hardware.meminfo = machine / "meminfo";
    // Far above the quotas the tests write (4 and 6 threads), so the cgroup quota is what decides
    // the reported thread count, whatever the host has.
    d.hardware.threads.affinity = 64;
    d.hardware.threads.proc_self_cgroup = machine / "cgroup";
    d.hardware.threads.cgroup_root = machine / "cg";
    // The lookup path is the world's bin folder alone, so an lspci installed on the host isn't
    // found and a test sees adapters only if it puts a script there.
    d.hardware.search_path = (machine / "bin").string();
    return d;
  }()};
};

// The least that passes for a Fabric mod here: a zip whose fabric.mod.json gives the id and
// version, plus one entry that is no real class.
std::string fabric_jar(const std::string& id, const std::string& version) {
  return fixtures::zip_bytes({{"fabric.mod.json", json{{"id", id}, {"version", version}}.dump()}, {"a/B.class", "x"}});
}

// Every file below a folder with its bytes ("<missing>" for none).
std::map<std::string, std::string> tree(const fs::path& root) {
  // Keys are paths relative to root. A root that can't be opened sets ec, so the loop doesn't run
  // and the map comes back empty.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = *read_file(it->path());
  return out;
}

std::string sha(digest::Algo a, const std::string& b) { return digest::hex(a, b); }

}  // namespace

// Gives each test its own environment, fake catalogues and World, with helpers that act through
// the dispatcher and helpers that read the folders directly. Checks of apply and undo compare two
// State snapshots, so a helper that changes what state() collects changes what those tests prove.
class Optimizer : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(w.running->m);
      w.running->ids.clear();
    }
    {
      std::lock_guard lock(w.installer->m);
      w.installer->asked.clear();
    }
    w.installer->fail_after = false;
    // The module reads this test's settings and waits and stamps on its clock.
    w.module.deps().settings = &env.home.settings();
    // The module keeps pointers into env, so this has to happen before a test's first call, and
    // env must outlive the World.
    w.module.deps().clock = &env.clock;
    // The default machine, 4 threads and 8 GB; a test that needs other figures calls machine()
    // again before it asks for a plan.
    machine(4, 8192);
    std::error_code ec;
    fs::remove(w.machine / "bin" / "lspci", ec);
  }
  // Waits for jobs to end while the fixture's members are still alive, and fails the test if one
  // is still busy after 30 seconds.
  void TearDown() override { EXPECT_TRUE(w.dispatcher.jobs().wait_idle(std::chrono::seconds(30))); }

  // The machine the optimiser sees: threads through a cgroup quota, memory
  // through meminfo.
  void machine(unsigned threads, uint64_t mb) {
    // The cgroup v2 form of this file: hierarchy 0 and the path "/", which makes cg itself the
    // group whose cpu.max counts.
    put_file(w.machine / "cgroup", "0::/\n");
    // cpu.max holds a quota and a period in microseconds, and their quotient is the number of
    // CPUs: 6 threads give "600000 100000", so 6.
    put_file(w.machine / "cg" / "cpu.max", std::to_string(threads * 100000) + " 100000\n");
    // meminfo counts in kB, so 8192 MB is written as 8388608 kB.
    put_file(w.machine / "meminfo", "MemTotal:       " + std::to_string(mb * 1024) + " kB\nMemFree: 1 kB\n");
  }
  // ASSERT_TRUE needs a function returning void and leaves only this helper: after a failed write
  // the test is marked failed but its body goes on.
  void put_file(const fs::path& p, const std::string& bytes) { ASSERT_TRUE(write_file_atomic(p, bytes)); }

  // Creates an instance for 1.21.1 through the real store and returns the store's version of it,
  // whose id the tests then use. Without ram the instance has no memory of its own and falls back
  // to the settings.
  instances::Instance add(const std::string& name, const std::string& loader = "fabric",
                          std::optional<uint32_t> ram = std::nullopt) {
    instances::Instance i;
    i.name = name;
    i.mcVersion = "1.21.1";
    i.loader = loader;
    i.ramMb = ram;
    auto made = w.store.create(i);
    EXPECT_TRUE(made) << made.error().render();
    return *made;
  }
  fs::path game(const std::string& id) { return w.store.game_dir(id); }
  void put(const std::string& id, const std::string& rel, const std::string& bytes) { put_file(game(id) / rel, bytes); }

  // A Modrinth mod with one version for 1.21.1 on these loaders, its jar served.
  void publish(const std::string& slug, const std::string& title, Names loaders = {"fabric"},
               std::string mc = "1.21.1") {
    // The project id is worked out from the slug, the same way as in project_id(), so tests can
    // name it without keeping it. The two formulas must stay the same or the lookups by project id
    // miss.
    const std::string pid = "P" + std::to_string(std::hash<std::string>{}(slug) % 100000000);
    cat.add_modrinth_project(Catalogs::modrinth_project(pid, slug, title));
    const std::string file = slug + "-1.0.jar";
    const std::string bytes = fabric_jar(slug, "1.0");
    // The hashes and the size are taken from the very bytes served below, so the version's
    // metadata and the download agree.
    auto v = Catalogs::modrinth_version("V" + pid, pid, "1.0", {mc}, loaders, "release", "2024-05-01T00:00:00Z",
                                        {{file, sha(digest::Algo::sha1, bytes), sha(digest::Algo::sha512, bytes),
                                          bytes.size()}});
    // Points the download at the fake server; the file is registered under the same relative path
    // on the next line.
    v["files"][0]["url"] = cat.file_url(pid + "/" + file);
    cat.add_file(pid + "/" + file, bytes);
    cat.add_modrinth_version(v);
  }
  std::string project_id(const std::string& slug) {
    return "P" + std::to_string(std::hash<std::string>{}(slug) % 100000000);
  }

  // Runs a command that should succeed. The check doesn't stop the test: after a failure the value
  // is returned all the same and the lines after it may fail too.
  json call_ok(const std::string& name, json args) {
    auto a = test::call(w.dispatcher, name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.text();
    return a.value;
  }
  // The counterpart of call_ok: expects a refusal and returns its message, which tests compare
  // word for word, language included.
  std::string call_err(const std::string& name, json args) {
    auto a = test::call(w.dispatcher, name, std::move(args));
    EXPECT_FALSE(a.ok) << name << ": " << a.raw;
    return a.text();
  }
  json plan(const std::string& id) { return call_ok("optimize_plan", {{"instance", id}}); }
  static Names ids(const json& plan) {
    Names out;
    for (const auto& c : plan["changes"]) out.push_back(c["id"]);
    return out;
  }
  // The plan's changes of one group, in the order the plan lists them.
  std::vector<json> changes(const json& plan, const std::string& group) {
    std::vector<json> out;
    for (const auto& c : plan["changes"])
      if (c["group"] == group) out.push_back(c);
    return out;
  }
  // The requests that reached Modrinth, path and query.
  Names modrinth_requests() {
    Names out;
    // The server's log covers all calls since it was last cleared, so a test that counts requests
    // clears it first.
    for (const auto& r : cat.requests("modrinth")) out.push_back(r.target);
    return out;
  }

  // Everything an apply may change, to compare before and after.
  struct State {
    std::map<std::string, std::string> files;
    std::optional<uint32_t> ram;
    // Compares files and ram together, so one EXPECT_EQ covers the game folder, the tracked
    // entries and the memory.
    bool operator==(const State&) const = default;
    // GoogleTest finds this by name when a comparison fails; it shows sizes and the first 40 bytes
    // in place of whole jars.
    friend void PrintTo(const State& s, std::ostream* os) {
      for (const auto& [k, v] : s.files) *os << "\n  " << k << ": " << v.size() << " bytes " << v.substr(0, 40);
      *os << "\n  ram " << (s.ram ? std::to_string(*s.ram) : "none");
    }
  };
  // Collects the game folder without its logs, the tracked entries under "content.json:" keys, and
  // the instance's memory. Backups lie outside the game folder, so making, damaging or removing
  // one doesn't change a State.
  State state(const std::string& id) {
    State s;
    for (auto& [k, v] : tree(game(id)))
      if (k.rfind("logs/", 0) != 0 && k != ".zarvo/content.json") s.files[k] = v;
    // content.json by its entries: an emptied record may stay as "{}".
    for (const auto& [key, entry] : w.tracked.load(id)) s.files["content.json:" + key] = entry.projectId;
    s.ram = w.store.load(id)->ramMb;
    return s;
  }
  fs::path backups(const std::string& id) { return w.store.instance_dir(id) / "optimize-backups"; }
  Names backup_names(const std::string& id) {
    Names out;
    std::error_code ec;
    // Uses the forms that report through ec, so an instance without a backup folder gives an empty
    // list and no exception.
    for (fs::directory_iterator it(backups(id), ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    // Directory order is unspecified. Sorted, a backup comes before the one with the same name and
    // "-2" added, which lets tests treat the first name as the older.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The order of these three matters: the World takes its endpoints from cat and its module uses
  // env's settings and clock, and since members are destroyed in reverse, w goes first.
  fixtures::GameFilesEnv env;
  Catalogs cat;
  World w{cat};
};

// Calls the resolver directly, without the dispatcher, and checks both its answer and the exact
// requests it sends, since the request count and encoding are part of what it promises.
TEST_F(Optimizer, PerformanceModsLookup) {
  for (const char* slug : {"sodium", "lithium", "ferrite-core", "obe", "vmp-fabric", "cull-fewer-leaves",
                           "forcecloseworldloadingscreen", "sodium-extra", "reeses-sodium-options"})
    publish(slug, std::string("T ") + slug);
  // Modrinth's own title forms; one project Modrinth knows has no version for the game.
  cat.add_modrinth_project(Catalogs::modrinth_project(project_id("lithium"), "lithium", "Lithium (Fabric) (Fabric)"));
  cat.add_modrinth_project(Catalogs::modrinth_project(project_id("forcecloseworldloadingscreen"),
                                                      "forcecloseworldloadingscreen", "FCWLS"));
  // No version is published for it, so it costs a version query below but must be missing from the
  // slugs.
  cat.add_modrinth_project(Catalogs::modrinth_project("Pmm", "modmenu", "Mod Menu"));

  // Clears the request log first, so modrinth_requests() afterwards shows only what this one
  // lookup sent. Jars are file names in the mods folder; tracked holds project ids, not slugs.
  auto lookup = [&](const std::string& loader, Names jars, std::unordered_set<std::string> tracked = {}) {
    cat.server().clear_log();
    ResolveInput in{loader, "1.21.1", std::move(jars), std::move(tracked)};
    return test::run_task(resolve_performance_mods(content::Catalogs{env.http, {}, cat.endpoints()}, in));
  };
  auto fabric = lookup("fabric", {});
  // The result follows the resolver's own order, the same as in the batched request, and not the
  // order of publishing: obe was published fourth and comes last.
  EXPECT_EQ(fabric.slugs, (Names{"sodium", "lithium", "ferrite-core", "sodium-extra", "reeses-sodium-options",
                                 "vmp-fabric", "cull-fewer-leaves", "forcecloseworldloadingscreen", "obe"}));
  // Repeated "(Fabric)" suffixes are cut from Modrinth's title, and some mods get a fixed name: "T
  // vmp-fabric" shows as VMP and "FCWLS" as Force Close Loading Screen.
  EXPECT_EQ(fabric.titles, (Names{"T sodium", "Lithium", "T ferrite-core", "T sodium-extra", "T reeses-sodium-options",
                                  "VMP", "T cull-fewer-leaves", "Force Close Loading Screen", "OBE"}));
  // One batched request with the exact ids, then one version query per known candidate.
  Names sent = modrinth_requests();
  ASSERT_FALSE(sent.empty());
  // The ids are a percent-encoded JSON array: %5B and %5D are the brackets, %22 a quote, %2C a
  // comma. It names 24 slugs, and a change to the resolver's list or its order has to be made here
  // as well.
  EXPECT_EQ(sent[0],
            "/projects?ids=%5B%22sodium%22%2C%22lithium%22%2C%22ferrite-core%22%2C%22immediatelyfast%22%2C%22"
            "entityculling%22%2C%22modernfix%22%2C%22sodium-extra%22%2C%22reeses-sodium-options%22%2C%22modmenu%22%2C%22"
            "scalablelux%22%2C%22ixeris%22%2C%22gnetum%22%2C%22vmp-fabric%22%2C%22asynclogger%22%2C%22particle-core%22%2C%22"
            "cull-fewer-leaves%22%2C%22structure-layout-optimizer%22%2C%22fastquit%22%2C%22forcecloseworldloadingscreen%22%2C%22"
            "better-mipmaps%22%2C%22optipainting-reloaded%22%2C%22sciophobia%22%2C%22obe%22%2C%22fix-keyboard-on-linux%22%5D");
  EXPECT_EQ(sent.size(), 11u);  // the nine published and modmenu, which has no version
  // Searched for rather than compared by position: only the batched request has a fixed place in
  // this test.
  EXPECT_NE(std::find(sent.begin(), sent.end(),
                      "/project/" + project_id("sodium") +
                          "/version?loaders=%5B%22fabric%22%5D&game_versions=%5B%221.21.1%22%5D"),
            sent.end());

  // Quilt asks for both loaders' versions.
  auto quilt = lookup("quilt", {});
  // Everything was published for Fabric alone, so this also shows that a Quilt instance accepts
  // Fabric versions.
  EXPECT_EQ(quilt.slugs, fabric.slugs);
  EXPECT_NE(std::find(modrinth_requests().begin(), modrinth_requests().end(),
                      "/project/" + project_id("sodium") +
                          "/version?loaders=%5B%22fabric%22%2C%22quilt%22%5D&game_versions=%5B%221.21.1%22%5D"),
            modrinth_requests().end());

  // 40 jars keep the heavy mods, 41 drop them; MoreCulling hides the leaves;
  // Sodium-Extra's jar hides both Sodium and Sodium Extra; a tracked project is hidden.
  Names forty;
  for (int i = 0; i < 40; ++i) forty.push_back("filler" + std::to_string(i) + ".jar");
  EXPECT_EQ(lookup("fabric", forty).slugs, fabric.slugs);
  Names forty_one = forty;
  forty_one.push_back("one-more.jar");
  // With 41 jars the nine found drop to seven: vmp-fabric and obe are the two that go.
  EXPECT_EQ(lookup("fabric", forty_one).slugs,
            (Names{"sodium", "lithium", "ferrite-core", "sodium-extra", "reeses-sodium-options", "cull-fewer-leaves",
                   "forcecloseworldloadingscreen"}));
  // Of nine found, four are hidden: cull-fewer-leaves, sodium, sodium-extra and the tracked
  // ferrite-core. Jar names are matched without regard to version, and two jars are far below the
  // limit, so the heavy mods stay.
  EXPECT_EQ(lookup("fabric", {"MoreCulling-1.0.jar", "Sodium-Extra-0.5.jar"}, {project_id("ferrite-core")}).slugs,
            (Names{"lithium", "reeses-sodium-options", "vmp-fabric", "forcecloseworldloadingscreen", "obe"}));
  // Nothing for other loaders, and nothing when Modrinth fails.
  EXPECT_TRUE(lookup("Fabric", {}).slugs.empty());
  EXPECT_TRUE(modrinth_requests().empty());
  cat.server().route("GET", "/modrinth/v2/projects", [](const auto&) { return fixtures::http_status(500); });
  EXPECT_TRUE(lookup("fabric", {}).slugs.empty());
}

// The command hands the installer the whole list without checking what is installed or published,
// and leaves it to the report to tell what became of each mod.
TEST_F(Optimizer, OptimizeInstanceInstallsTheWholeList) {
  publish("sodium", "Sodium");
  publish("lithium", "Lithium");
  auto inst = add("Fast");
  put(inst.id, "mods/sodium-0.1.jar", fabric_jar("sodium", "0.1"));  // already there: passed on all the same
  json report = call_ok("optimize_instance", {{"instance", inst.id}});
  EXPECT_EQ(report.size(), 3u);
  EXPECT_EQ(report["installed"], json({"Sodium", "Lithium"}));
  // 24 slugs were passed and two are published, so 22 are skipped.
  EXPECT_EQ(report["skipped"].size(), 22u);
  EXPECT_EQ(report["manual"], json::array());
  {
    std::lock_guard lock(w.installer->m);
    // One call with all slugs, not one call for each mod.
    ASSERT_EQ(w.installer->asked.size(), 1u);
    EXPECT_EQ(w.installer->asked[0].size(), 24u);
  }
  EXPECT_TRUE(fs::exists(game(inst.id) / "mods" / "lithium-1.0.jar"));
  auto progress = env.sink.named("progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), json({{"task", inst.id}, {"label", ""}, {"done", 1}, {"total", 0}}));

  auto vanilla = add("Plain", "vanilla");
  EXPECT_EQ(call_err("optimize_instance", {{"instance", vanilla.id}}),
            "Optimization mods need Fabric, Quilt, Forge or NeoForge.");
  // The language is read when a command fails, so the same running module answers in Czech from
  // here on.
  env.set_language("cs");
  EXPECT_EQ(call_err("optimize_instance", {{"instance", vanilla.id}}),
            "Optimalizační mody potřebují Fabric, Quilt, Forge nebo NeoForge.");
  EXPECT_EQ(call_err("optimize_instance", {{"instance", "ghost"}}), "Instance ghost neexistuje");
}

// An instance without memory of its own counts the memory of the settings the
// module was given, not the process's.
TEST_F(Optimizer, MemoryOfAnInstanceWithoutItsOwnComesFromTheModulesSettings) {
  // For this machine the plan's target is 6144 MB, which the cases below reach from above, from
  // below and exactly.
  machine(6, 16000);
  auto inst = add("Shared", "fabric");
  struct Case {
    uint32_t settings_mb;
    std::optional<std::string> from;  // none: no memory change
  };
  // Shown in GB with one decimal where needed: 12000 / 1024 is 11.72, so "11.7 GB", and 2048 gives
  // "2 GB". A setting of 6144 is already the target, so no change is offered.
  const Case cases[] = {{12000, "11.7 GB"}, {2048, "2 GB"}, {6144, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings_mb);
    ASSERT_TRUE(env.home.settings().update([&](Settings& s) { s.ramMb = c.settings_mb; }).ok());
    auto mem = changes(plan(inst.id), "memory");
    if (!c.from) {
      EXPECT_TRUE(mem.empty());
      continue;
    }
    ASSERT_EQ(mem.size(), 1u);
    EXPECT_EQ(mem[0]["from"], *c.from);
    EXPECT_EQ(mem[0]["to"], "6 GB");
  }
}

// One instance with a problem for each group, so the plan's order of groups shows: conflicts,
// duplicates, video, sodium. Nothing is published on the fake Modrinth, so no mods change appears.
TEST_F(Optimizer, PlanFindsConflictsDuplicatesOptionsSodiumAndMemory) {
  machine(6, 16384);  // mid
  // 6000 MB is near enough to the target of 6144 that the plan leaves memory alone.
  auto inst = add("Busy", "fabric", 6000);
  put(inst.id, "mods/sodium-fabric-0.5.3.jar", fabric_jar("sodium", "0.5.3"));
  put(inst.id, "mods/sodium-fabric-0.6.0.jar", fabric_jar("sodium", "0.6.0"));
  // Recognised by its file name: the content isn't a zip and has no mod id to read.
  put(inst.id, "mods/OptiFine_1.21.jar", "not a zip");
  // The two lithium versions differ only after the "+", and the plan doesn't count them as
  // duplicates.
  put(inst.id, "mods/lithium-a.jar", fabric_jar("lithium", "1.0+a"));
  put(inst.id, "mods/lithium-b.jar", fabric_jar("lithium", "1.0+b"));
  // A disabled jar is left out of the comparison, so this third sodium isn't offered for
  // disabling.
  put(inst.id, "mods/old.jar.disabled", fabric_jar("sodium", "0.1"));
  put(inst.id, "logs/latest.log", "[main] Loading 3 mods:\n\t- sodium 0.6.0+mc1.21.1\n\t- lithium 1.0+c\n");
  // Two of the three values are above the mid tier's: graphicsMode goes from 2 to 1 and
  // renderDistance from 20 to 12, while maxFps already fits.
  put(inst.id, "options.txt", "graphicsMode:2\nrenderDistance:20\nmaxFps:260\n");
  put(inst.id, "config/sodium-options.json", R"({"performance":{"chunk_builder_threads":2},"advanced":{}})");
  json p = plan(inst.id);
  EXPECT_EQ(p["tier"], "mid");
  EXPECT_EQ(p["hardware"], "6 CPU threads, 16 GB RAM");
  EXPECT_EQ(p["undoAvailable"], false);
  EXPECT_EQ(ids(p), (Names{"disable:OptiFine_1.21.jar", "disable:sodium-fabric-0.5.3.jar", "opt:graphicsMode=1",
                           "opt:renderDistance=12", "sodium"}));
  auto dup = changes(p, "duplicates");
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0]["detail"], "Several versions of \"sodium\" are installed (sodium-fabric-0.5.3.jar); keep only the "
                              "newest so mods don't clash.");
  // A change with nothing to compare against carries a null here, not an empty string.
  EXPECT_TRUE(dup[0]["from"].is_null());
  auto video = changes(p, "video");
  EXPECT_EQ(video[0], json({{"id", "opt:graphicsMode=1"}, {"group", "video"}, {"title", "Graphics"}, {"detail", ""},
                            {"from", "Fabulous"}, {"to", "Fancy"}}));
  // Keys in their fixed order.
  auto raw = test::call(w.dispatcher, "optimize_plan", {{"instance", inst.id}}).raw;
  EXPECT_EQ(raw.rfind("{\"tier\":\"mid\",\"hardware\":", 0), 0u) << raw;
  EXPECT_NE(raw.find("{\"id\":\"sodium\",\"group\":\"sodium\",\"title\":"), std::string::npos);

  // Czech, and the memory change once the instance has too much.
  env.set_language("cs");
  (void)w.store.patch(inst.id, [](instances::Instance& i) -> Status {
    i.ramMb = 12000;
    return {};
  });
  json cs = plan(inst.id);
  EXPECT_EQ(cs["hardware"], "6 vláken CPU, 16 GB RAM");
  auto mem = changes(cs, "memory");
  ASSERT_EQ(mem.size(), 1u);
  // The id carries the value to apply: 6144 MB, shown as 6 GB, against the 12000 MB just set.
  EXPECT_EQ(mem[0]["id"], "ram:6144");
  EXPECT_EQ(mem[0]["from"], "11.7 GB");
  EXPECT_EQ(mem[0]["to"], "6 GB");
  EXPECT_EQ(changes(cs, "conflict")[0]["title"], "Vypnout OptiFine_1.21.jar");

  // Bad input: an unknown instance, an id that is no name.
  env.set_language("en");
  EXPECT_EQ(call_err("optimize_plan", {{"instance", "ghost"}}), "Instance ghost doesn't exist");
  EXPECT_EQ(call_err("optimize_plan", {{"instance", "../x"}}), "Instance ../x doesn't exist");
}

// Applies a mix of usable and unusable ids in scrambled order, checks the result and the backup
// record, then expects one undo to bring back the same bytes, tracked entries and memory.
TEST_F(Optimizer, ApplyThenUndoGivesEverythingBack) {
  publish("sodium", "Sodium");
  publish("lithium", "Lithium");
  auto inst = add("Round trip");
  // Mixed line endings, an empty value, a line without a colon and no newline at the end: a
  // rewrite that normalised the text would fail the comparisons below.
  const std::string options = "version:3955\r\nlastServer:\nrenderDistance:8\r\nno colon line\nmaxFps:60";
  const std::string sodium = "{\n    \"quality\": {\"weather\": \"FAST\"},\n    \"performance\": null\n}\n";
  put(inst.id, "options.txt", options);
  put(inst.id, "config/sodium-options.json", sodium);
  put(inst.id, "mods/optifine-hd.jar", "of");
  put(inst.id, "mods/keep.jar", fabric_jar("keep", "1"));
  (void)w.tracked.update(inst.id, [](content::TrackedRecord& r) -> Status {
    // An entry from before the apply, which the undo must not remove along with those of the mods
    // it takes back.
    r["mods/keep.jar"] = content::Tracked{"modrinth", "Pkeep", "v1", "keep", "", "mod", "1", false, ""};
    return {};
  });
  const State before = state(inst.id);

  // The ids come in no useful order and some can't be applied: a key that options.txt lacks, a
  // name that leaves the mods folder, a jar that doesn't exist and a second ram value.
  json result = call_ok("optimize_apply",
                        {{"instance", inst.id},
                         {"ids", {"ram:4096", "disable:optifine-hd.jar", "mods", "opt:renderDistance=12",
                                  "opt:lastServer=a=b", "opt:missing=1", "sodium", "disable:../escape.jar",
                                  "disable:nothing.jar", "ram:8192"}}});
  // Steps run in a fixed order, whatever the order of the ids, and options are reported without
  // their value. The unusable ids are missing from the list, and ram stands there once.
  EXPECT_EQ(result["applied"], json({"mods", "disable:optifine-hd.jar", "opt:renderDistance", "opt:lastServer",
                                     "sodium", "ram"}));
  EXPECT_EQ(result["installed"], json({"Sodium", "Lithium"}));
  EXPECT_EQ(result["skipped"], json::array());
  // Only the values are replaced: renderDistance keeps its \r\n and lastServer its \n. The id is
  // split at its first "=", so "opt:lastServer=a=b" sets the value "a=b".
  EXPECT_EQ(*read_file(game(inst.id) / "options.txt"),
            "version:3955\r\nlastServer:a=b\nrenderDistance:12\r\nno colon line\nmaxFps:60");
  json s = json::parse(*read_file(game(inst.id) / "config" / "sodium-options.json"));
  // The file had null under performance; the apply puts an object in its place and leaves quality
  // untouched.
  EXPECT_EQ(s["performance"]["chunk_builder_threads"], 1);  // 4 threads
  EXPECT_EQ(s["advanced"]["use_advanced_staging_buffers"], false);
  EXPECT_EQ(s["quality"]["weather"], "FAST");
  // The first ram id counts, so 4096 and not 8192.
  EXPECT_EQ(w.store.load(inst.id)->ramMb, 4096u);
  EXPECT_TRUE(fs::exists(game(inst.id) / "mods" / "optifine-hd.jar.disabled"));
  EXPECT_TRUE(w.tracked.load(inst.id).count("mods/sodium-1.0.jar"));
  auto names = backup_names(inst.id);
  ASSERT_EQ(names.size(), 1u);
  auto record = parse_backup(*read_file(backups(inst.id) / names[0] / "backup.json"));
  ASSERT_TRUE(record);
  // None means that the instance had no memory of its own, and the undo must return it to that
  // state, not to a number.
  EXPECT_EQ(record->ramMb, std::nullopt);
  EXPECT_TRUE(record->hadOptions && record->hadSodium);
  // Sorted first because the order in which the jars were installed isn't part of the record's
  // meaning.
  std::sort(record->installedFiles.begin(), record->installedFiles.end());
  EXPECT_EQ(record->installedFiles, (Names{"lithium-1.0.jar", "sodium-1.0.jar"}));
  EXPECT_EQ(record->disabledFiles, (Names{"optifine-hd.jar"}));
  EXPECT_EQ(plan(inst.id)["undoAvailable"], true);
  auto progress = env.sink.named("progress");
  EXPECT_EQ(progress.back(), json({{"task", inst.id}, {"label", ""}, {"done", 1}, {"total", 0}}));

  EXPECT_EQ(call_ok("optimize_undo", {{"instance", inst.id}}), json({{"skipped", json::array()}}));
  EXPECT_EQ(state(inst.id), before);
  // An undo uses up its backup, which is why the next one finds nothing.
  EXPECT_TRUE(backup_names(inst.id).empty());
  EXPECT_EQ(call_err("optimize_undo", {{"instance", inst.id}}), "Nothing to undo");
}

// A value that already fits counts as applied but must not touch the file, and files that are
// missing or of an unexpected shape are neither created nor repaired.
TEST_F(Optimizer, ApplyWritesOptionsOnlyWhenAValueChanges) {
  auto inst = add("Quiet");
  put(inst.id, "options.txt", "renderDistance:12\n");
  const auto mtime_before = fs::last_write_time(game(inst.id) / "options.txt");
  // An atomic write puts a new file in place by renaming, which gives another inode number. That
  // shows a rewrite even where the bytes and the timestamp look the same.
  const auto ino = [&] {
    struct stat st {};
    ::stat((game(inst.id) / "options.txt").c_str(), &st);
    return st.st_ino;
  };
  const auto ino_before = ino();
  // "opt:x" has no "=" and so no value, and is dropped.
  json r = call_ok("optimize_apply", {{"instance", inst.id}, {"ids", {"opt:renderDistance=12", "sodium", "opt:x"}}});
  EXPECT_EQ(r["applied"], json({"opt:renderDistance"}));  // sodium: no file, nothing done
  EXPECT_EQ(ino(), ino_before);                          // not rewritten
  EXPECT_EQ(fs::last_write_time(game(inst.id) / "options.txt"), mtime_before);
  EXPECT_FALSE(fs::exists(game(inst.id) / "config" / "sodium-options.json"));
  // No options file: none is made.
  auto bare = add("Bare");
  r = call_ok("optimize_apply", {{"instance", bare.id}, {"ids", {"opt:renderDistance=8"}}});
  EXPECT_EQ(r["applied"], json::array());
  EXPECT_FALSE(fs::exists(game(bare.id) / "options.txt"));
  // A backup is recorded even though nothing was applied; it notes that there was no options file.
  auto rec = parse_backup(*read_file(backups(bare.id) / backup_names(bare.id)[0] / "backup.json"));
  EXPECT_FALSE(rec->hadOptions);
  // A Sodium file of another shape is left as it is.
  put(bare.id, "config/sodium-options.json", R"({"performance":[1]})");
  r = call_ok("optimize_apply", {{"instance", bare.id}, {"ids", {"sodium"}}});
  EXPECT_EQ(r["applied"], json::array());
  EXPECT_EQ(*read_file(game(bare.id) / "config" / "sodium-options.json"), R"({"performance":[1]})");
}

// Backups form a stack: each undo takes the newest, so two undos pass through the state between
// the applies before they reach the first.
TEST_F(Optimizer, TwoAppliesInOneSecondThenTwoUndosWalkBack) {
  auto inst = add("Stack", "fabric", 3000);
  put(inst.id, "options.txt", "renderDistance:32\nmaxFps:30\n");
  const State first = state(inst.id);
  call_ok("optimize_apply", {{"instance", inst.id}, {"ids", {"opt:renderDistance=12", "ram:5000"}}});
  const State second = state(inst.id);
  // The fake clock stands still: both backups share one second.
  call_ok("optimize_apply", {{"instance", inst.id}, {"ids", {"opt:maxFps=260", "ram:6000"}}});
  auto names = backup_names(inst.id);
  ASSERT_EQ(names.size(), 2u);
  // The second backup would get the same name, so it takes "-2" and the first isn't overwritten.
  EXPECT_EQ(names[1], names[0] + "-2");
  EXPECT_EQ(*read_file(game(inst.id) / "options.txt"), "renderDistance:12\nmaxFps:260\n");

  call_ok("optimize_undo", {{"instance", inst.id}});
  // The first undo takes back maxFps and 6000 MB only; renderDistance 12 and 5000 MB from the
  // first apply remain.
  EXPECT_EQ(state(inst.id), second);
  EXPECT_EQ(backup_names(inst.id), Names{names[0]});
  call_ok("optimize_undo", {{"instance", inst.id}});
  EXPECT_EQ(state(inst.id), first);
  EXPECT_EQ(call_err("optimize_undo", {{"instance", inst.id}}), "Nothing to undo");
  env.set_language("cs");
  EXPECT_EQ(call_err("optimize_undo", {{"instance", inst.id}}), "Není co vrátit");
}

TEST_F(Optimizer, ApplyFailingMidwayIsStillUndone) {
  publish("sodium", "Sodium");
  auto inst = add("Flaky");
  put(inst.id, "options.txt", "renderDistance:32\n");
  const State before = state(inst.id);
  // The jar gets installed and the report is then lost, as when a connection drops late.
  w.installer->fail_after = true;
  EXPECT_EQ(call_err("optimize_apply", {{"instance", inst.id}, {"ids", {"mods", "opt:renderDistance=8"}}}),
            "connection reset");
  EXPECT_TRUE(fs::exists(game(inst.id) / "mods" / "sodium-1.0.jar"));
  EXPECT_EQ(*read_file(game(inst.id) / "options.txt"), "renderDistance:32\n");  // stopped before the options
  // The apply never got the install report, yet the undo has to find and remove the jar, so what
  // was installed must reach the backup in spite of the error.
  call_ok("optimize_undo", {{"instance", inst.id}});
  EXPECT_EQ(state(inst.id), before);

  // A folder without backup.json changed nothing: the undo clears it and goes on.
  call_ok("optimize_apply", {{"instance", inst.id}, {"ids", {"opt:renderDistance=8"}}});
  fs::create_directories(backups(inst.id) / "zz-half");
  // This one call has to clear the empty folder and also take back the real apply; stopping at the
  // first would leave renderDistance at 8.
  call_ok("optimize_undo", {{"instance", inst.id}});
  EXPECT_EQ(state(inst.id), before);
  EXPECT_TRUE(backup_names(inst.id).empty());
}

// Undo takes back only what the apply wrote: options.txt edited after the
// apply is set aside before the backup goes back (never overwritten without a
// copy), an installed jar the user changed is set aside, not deleted, and an
// options file the apply left alone keeps the user's later edit.
TEST_F(Optimizer, UndoSparesLaterEditsOfTheUser) {
  publish("sodium", "Sodium");
  auto inst = add("Edited later");
  put(inst.id, "options.txt", "renderDistance:32\n");
  call_ok("optimize_apply", {{"instance", inst.id}, {"ids", {"mods", "opt:renderDistance=8"}}});
  ASSERT_TRUE(fs::exists(game(inst.id) / "mods" / "sodium-1.0.jar"));
  put(inst.id, "options.txt", "renderDistance:8\nguiScale:3\n");
  put(inst.id, "mods/sodium-1.0.jar", "rebuilt by the user");
  // Not installed by the apply, so the undo has no claim on it.
  put(inst.id, "mods/mine.jar", "added by hand");
  call_ok("optimize_undo", {{"instance", inst.id}});

  auto quiet = add("Left alone");
  put(quiet.id, "options.txt", "renderDistance:12\n");
  // The value was already 12, so the apply didn't write the file. The undo then has to leave the
  // later edit in place and make no set-aside folder, as the last two cases check.
  call_ok("optimize_apply", {{"instance", quiet.id}, {"ids", {"opt:renderDistance=12"}}});
  put(quiet.id, "options.txt", "renderDistance:12\nfov:90\n");
  call_ok("optimize_undo", {{"instance", quiet.id}});

  const fs::path aside = w.store.instance_dir(inst.id) / "set-aside";
  struct Case {
    fs::path file;
    std::string content;  // "": not there
  };
  // For the first instance the backup's options and the user's edit must both exist afterwards,
  // the one in the game folder and the other under set-aside.
  const Case cases[] = {
      {game(inst.id) / "options.txt", "renderDistance:32\n"},
      {aside / "options.txt", "renderDistance:8\nguiScale:3\n"},
      {game(inst.id) / "mods" / "sodium-1.0.jar", ""},
      {aside / "sodium-1.0.jar", "rebuilt by the user"},
      {game(inst.id) / "mods" / "mine.jar", "added by hand"},
      {game(quiet.id) / "options.txt", "renderDistance:12\nfov:90\n"},
      {w.store.instance_dir(quiet.id) / "set-aside", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    if (c.content.empty()) {
      EXPECT_FALSE(exists_quiet(c.file));
    } else {
      EXPECT_EQ(read_file(c.file).value_or("<missing>"), c.content);
    }
  }
  EXPECT_TRUE(backup_names(inst.id).empty());
}

// Turning a mod off or on again is a rename, which could replace a file already at the target
// name. In both directions the file is left where it is and the report says why.
TEST_F(Optimizer, DisableClashesLoseNoFile) {
  auto inst = add("Clash");
  put(inst.id, "mods/a.jar", "new a");
  put(inst.id, "mods/a.jar.disabled", "old a");
  put(inst.id, "mods/b.jar", "b");
  json r = call_ok("optimize_apply", {{"instance", inst.id}, {"ids", {"disable:a.jar", "disable:b.jar"}}});
  EXPECT_EQ(r["applied"], json({"disable:b.jar"}));
  EXPECT_EQ(r["skipped"], json({"a.jar stays on: a.jar.disabled already exists"}));
  EXPECT_EQ(*read_file(game(inst.id) / "mods" / "a.jar"), "new a");
  EXPECT_EQ(*read_file(game(inst.id) / "mods" / "a.jar.disabled"), "old a");
  // The user puts a newer b.jar in place before the undo: both stay.
  put(inst.id, "mods/b.jar", "b2");
  r = call_ok("optimize_undo", {{"instance", inst.id}});
  EXPECT_EQ(r["skipped"], json({"b.jar.disabled stays off: b.jar is back in place"}));
  EXPECT_EQ(*read_file(game(inst.id) / "mods" / "b.jar"), "b2");
  EXPECT_EQ(*read_file(game(inst.id) / "mods" / "b.jar.disabled"), "b");
}

TEST_F(Optimizer, RefusedWhileTheGameRunsAndOnDamagedBackups) {
  auto inst = add("Busy");
  put(inst.id, "options.txt", "renderDistance:32\n");
  {
    // Released before the command below runs, because is_running locks the same mutex.
    std::lock_guard lock(w.running->m);
    w.running->ids.insert(inst.id);
  }
  const std::string running = call_err("optimize_apply", {{"instance", inst.id}, {"ids", {"opt:renderDistance=8"}}});
  EXPECT_EQ(running, error_to_text(instances::game_running_error()));
  // The refusal comes before a backup is made, so there is nothing to undo later.
  EXPECT_TRUE(backup_names(inst.id).empty());
  EXPECT_EQ(call_err("optimize_undo", {{"instance", inst.id}}), running);
  {
    std::lock_guard lock(w.running->m);
    w.running->ids.clear();
  }
  call_ok("optimize_apply", {{"instance", inst.id}, {"ids", {"opt:renderDistance=8"}}});
  const State applied = state(inst.id);
  const fs::path record = backups(inst.id) / backup_names(inst.id)[0] / "backup.json";
  // The first record gives hadOptions twice, the second lacks hadSodium. Both must be refused as a
  // whole before a file changes, with the field named in the message.
  for (const std::string& bad :
       {std::string(R"({"ramMb":null,"hadOptions":true,"hadOptions":true,"hadSodium":false,"installedFiles":[],"disabledFiles":[]})"),
        std::string(R"({"ramMb":null,"hadOptions":true,"installedFiles":[],"disabledFiles":[]})")}) {
    put_file(record, bad);
    std::string err = call_err("optimize_undo", {{"instance", inst.id}});
    // Picks the field to look for from the record itself: if the text has no hadSodium, that is
    // the name expected in the error, otherwise the doubled hadOptions.
    EXPECT_NE(err.find(bad.find("hadSodium") == std::string::npos ? "hadSodium" : "hadOptions"), std::string::npos)
        << err;
    EXPECT_EQ(state(inst.id), applied);
  }
  // Names read back are plain names of the mods folder, nothing else.
  put(inst.id, "victim.txt", "stay");
  // Seen from the mods folder, "../victim.txt" is the file just written. Both names with path
  // parts are passed over while the rest of the record still counts, so options.txt goes back to
  // 32.
  put_file(record, R"({"ramMb":null,"hadOptions":true,"hadSodium":false,"installedFiles":["../victim.txt"],"disabledFiles":["../../instance.json"]})");
  call_ok("optimize_undo", {{"instance", inst.id}});
  EXPECT_EQ(*read_file(game(inst.id) / "victim.txt"), "stay");
  EXPECT_EQ(*read_file(game(inst.id) / "options.txt"), "renderDistance:32\n");
  EXPECT_EQ(call_err("optimize_apply", {{"instance", "ghost"}, {"ids", json::array()}}), "Instance ghost doesn't exist");
  // The empty id is printed as it stands, hence the two spaces.
  EXPECT_EQ(call_err("optimize_undo", {{"instance", ""}}), "Instance  doesn't exist");
}

TEST_F(Optimizer, HardwareInfoWithStandInLspci) {
  // The stand-ins and lspci's limit run in real time, whatever clock the
  // module has: the hanging one is given up after the 5 s limit.
  put_file(w.machine / "cpuinfo", "processor : 0\nmodel name : Test CPU @ 3.00GHz\n");
  machine(6, 16000);
  const fs::path lspci = w.machine / "bin" / "lspci";
  // The mode is set after each write, since the shell script must be executable and rewriting the
  // file need not keep the mode of the earlier one.
  auto script = [&](const std::string& body) {
    put_file(lspci, "#!/bin/sh\n" + body);
    ::chmod(lspci.c_str(), 0755);
  };
  // VGA and 3D controllers count as adapters and the audio device doesn't. The exit code of 3
  // shows that output is used even when lspci reports failure.
  script(
      "echo '00:02.0 VGA compatible controller: Intel UHD 630'\n"
      "echo '00:1f.3 Audio device: Intel Audio'\n"
      "echo '01:00.0 3D controller: NVIDIA GA107M'\n"
      "exit 3\n");
  auto raw = test::call(w.dispatcher, "hardware_info").raw;
  EXPECT_EQ(raw, R"({"cpu":"Test CPU @ 3.00GHz","threads":6,"gpus":["Intel UHD 630","NVIDIA GA107M"],"totalRamMb":16000})");

  // One that hangs is given up after the limit; none at all gives no adapters.
  script("echo '00:02.0 VGA compatible controller: never seen'\nexec /bin/sleep 30\n");
  auto started = std::chrono::steady_clock::now();
  json hung = call_ok("hardware_info", json::object());
  // The bound lies between the 5 second limit and the 30 second sleep, so it fails if the probe
  // waits for the script to finish, yet allows for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(hung["gpus"], json::array());
  EXPECT_EQ(hung["threads"], 6);
  fs::remove(lspci);
  fs::remove(w.machine / "cpuinfo");
  // Each figure stands alone: without cpuinfo and lspci, the thread count and the memory are still
  // reported.
  EXPECT_EQ(test::call(w.dispatcher, "hardware_info").raw, R"({"cpu":"","threads":6,"gpus":[],"totalRamMb":16000})");
}

// The whole path of a first use: plan, apply all of it, play, plan again, undo. The second plan
// being empty shows that the planner accepts the values the apply writes.
TEST_F(Optimizer, NewUserOnALowTierMachine) {
  machine(4, 8192);
  for (const char* slug : {"sodium", "lithium", "modmenu"}) publish(slug, std::string("T ") + slug);
  auto inst = add("My first world");
  // What the game wrote on its first run.
  const std::string options = "version:3955\nrenderDistance:12\nsimulationDistance:12\ngraphicsMode:1\nmaxFps:120\n"
                              "enableVsync:true\nparticles:0\nrenderClouds:\"true\"\n";
  put(inst.id, "options.txt", options);
  json p = plan(inst.id);
  EXPECT_EQ(p["tier"], "low");
  EXPECT_EQ(p["hardware"], "4 CPU threads, 8 GB RAM");
  // Values in ids keep the form they have in options.txt, so renderClouds carries its quotes. The
  // ids come in the plan's order, with mods first and memory last.
  EXPECT_EQ(ids(p), (Names{"mods", "opt:graphicsMode=0", "opt:renderClouds=\"fast\"", "opt:particles=1",
                           "opt:maxFps=260", "opt:enableVsync=false", "opt:simulationDistance=6",
                           "opt:renderDistance=8", "ram:3072"}));
  EXPECT_EQ(changes(p, "mods")[0]["title"], "Install 3 performance mods");
  EXPECT_EQ(changes(p, "mods")[0]["detail"], "T sodium, T lithium, T modmenu");
  // The plan's ids are passed back unchanged, as they are already in the form optimize_apply
  // takes.
  Names chosen = ids(p);
  json r = call_ok("optimize_apply", {{"instance", inst.id}, {"ids", chosen}});
  EXPECT_EQ(r["installed"].size(), 3u);
  EXPECT_EQ(w.store.load(inst.id)->ramMb, 3072u);
  // Played: the game rewrote a line of its own. The plan now has only the undo to offer.
  const std::string played = *read_file(game(inst.id) / "options.txt") + "lastServer:example.org\n";
  put(inst.id, "options.txt", played);
  json after = plan(inst.id);
  // The mods are now installed, the options stand at the low tier's values and the memory is 3072
  // MB, so no group has something left to offer.
  EXPECT_EQ(ids(after), Names{});
  EXPECT_EQ(after["undoAvailable"], true);
  call_ok("optimize_undo", {{"instance", inst.id}});
  // The undo puts back the whole file from the backup, so the line added while playing is gone
  // from it as well.
  EXPECT_EQ(*read_file(game(inst.id) / "options.txt"), options);
  EXPECT_EQ(w.store.load(inst.id)->ramMb, std::nullopt);
  EXPECT_EQ(list_mod_files(game(inst.id) / "mods"), Names{});
  EXPECT_TRUE(w.tracked.load(inst.id).empty());
}
