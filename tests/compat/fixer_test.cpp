// The fixer against both catalogues faked on loopback HTTPS, with the real
// installer and content record: versions whose jars carry real metadata,
// the exact requests, pins, and an unreachable Modrinth.
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/events.hpp"
#include "compat/crash_checks.hpp"
#include "compat/module.hpp"
#include "content/installer.hpp"
#include "content/support.hpp"
#include "core/digest.hpp"
#include "crash/module.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_catalogs.hpp"
#include "support/run_task.hpp"
#include "support/task_job.hpp"
#include "support/test_http.hpp"
#include "support/test_catalogs.hpp"

namespace zarvo {
namespace {

using nlohmann::json;
using Catalogs = testing::FakeCatalogs;
using testing::FakeResponse;
using test::run_task;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

std::string sha1(const std::string& b) { return digest::hex(digest::Algo::sha1, b); }

// The module under test, built for one test at its fake catalogues and bound
// to a dispatcher of its own whose jobs report to the program's relay.
struct CompatWorld {
  explicit CompatWorld(const Catalogs& cat) : endpoints(cat.endpoints()) {
    compat.attach(test::ContentWorld::get().store, test::ContentWorld::get().tracked, installer);
    compat.register_commands(dispatcher);
    crash::CrashDeps deps;
    deps.store = &test::ContentWorld::get().store;
    deps.tracked = &test::ContentWorld::get().tracked;
    deps.installer = installer;
    deps.checks = compat::crash_checks(compat);
    deps.lock_instance = locks.port();
    crash = std::make_unique<crash::CrashModule>(std::move(deps));
    crash->register_commands(dispatcher);
  }
  ~CompatWorld() {
    dispatcher.close();
    dispatcher.jobs().cancel_all();
    (void)dispatcher.jobs().wait_idle(std::chrono::seconds(60));
    crash->stop(std::chrono::seconds(30));
    compat.stop(std::chrono::seconds(30));
  }
  const Endpoints endpoints;
  Dispatcher dispatcher{JobRegistry::create(test::program_events())};
  compat::InstanceLocks locks;
  std::shared_ptr<content::ProjectInstaller> installer = std::make_shared<content::ProjectInstaller>(
      zarvo::test::catalogs(endpoints), test::ContentWorld::get().store, test::ContentWorld::get().tracked);
  compat::CompatModule compat{locks, zarvo::test::http(), endpoints};
  // The crash repair with the real checks, holding the same locks.
  std::unique_ptr<crash::CrashModule> crash;
};

class Fixer : public ::testing::Test, public test::ContentTest {
 protected:
  Fixer() : compat_world_(std::make_unique<CompatWorld>(cat)) { loader("fabric"); }
  void loader(const std::string& name) {
    auto patched = world().store.patch(id, [&](instances::Instance& i) {
      i.mcVersion = "1.20.1";
      i.loader = name;
      return Status{};
    });
    ASSERT_TRUE(patched.ok());
  }
  CompatWorld& compat_world() { return *compat_world_; }
  compat::CompatModule& module() { return compat_world().compat; }

  // A Modrinth version of `project` whose jar carries this metadata.
  void publish(const std::string& project, const std::string& version_id, const std::string& meta,
               const std::string& date, std::vector<std::string> classes = {},
               std::vector<fixtures::ZipEntry> more = {}) {
    std::vector<fixtures::ZipEntry> entries = {{"fabric.mod.json", meta}};
    for (auto& c : classes) entries.push_back({std::move(c), "\xca\xfe\xba\xbe"});
    for (auto& e : more) entries.push_back(std::move(e));
    const std::string bytes = fixtures::zip_bytes(entries);
    const std::string type = "release";
    const std::string file = version_id + ".jar";
    cat.add_modrinth_project(Catalogs::modrinth_project(project, project + "-slug", "T " + project));
    auto v = Catalogs::modrinth_version(version_id, project, version_id, {"1.20.1"}, {"fabric"}, type, date,
                                        {{file, sha1(bytes), "", bytes.size()}});
    v["files"][0]["url"] = cat.file_url(file);
    v["files"][0]["hashes"].erase("sha512");
    cat.add_file(file, bytes);
    cat.add_modrinth_version(v);
  }
  void install(const std::string& project, const std::string& version) {
    auto r = run_task(compat_world().installer->install_projects(id, "modrinth", project, content::Kind::Mod,
                                                                      version, *job));
    ASSERT_TRUE(r.ok()) << r.error().render();
  }
  compat::CompatReport fix() {
    auto r = run_task(module().fix(id, *job));
    EXPECT_TRUE(r.ok()) << (r ? "" : r.error().render());
    return r ? *r : compat::CompatReport{};
  }
  Names mods() const {
    Names out;
    for (const auto& e : fs::directory_iterator(game / "mods")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  Names modrinth_targets() const {
    Names out;
    for (const auto& r : cat.requests("modrinth")) out.push_back(r.target);
    return out;
  }
  size_t fix_events() const {
    size_t n = 0;
    for (const auto& e : env.sink.named("progress")) n += e["label"] == "Fixing mod compatibility";
    return n;
  }
  // a 1.0 breaks every b below 2.0; b 1.5 is installed beside it.
  void clashing_pair() {
    publish("AAAA", "a10", R"({"id":"a","version":"1.0","breaks":{"b":"<2.0"}})", "2024-01-01T00:00:00Z");
    publish("BBBB", "b15", R"({"id":"b","version":"1.5"})", "2024-02-01T00:00:00Z");
    install("AAAA", "a10");
    install("BBBB", "b15");
    cat.server().clear_log();
    env.sink.clear();
  }

  std::shared_ptr<Job> job = test::task_job(id);
  Catalogs cat;
  std::unique_ptr<CompatWorld> compat_world_;
};

const std::string kVersionsQuery = "/version?game_versions=%5B%221.20.1%22%5D&loaders=%5B%22fabric%22%5D";

TEST_F(Fixer, TheDeclarerIsSwappedForAVersionThatNoLongerBreaksTheTarget) {
  clashing_pair();
  publish("AAAA", "a11", R"({"id":"a","version":"1.1"})", "2024-03-01T00:00:00Z");

  const auto report = fix();
  EXPECT_EQ(report.fixed, Names{"a: 1.0 \u2192 1.1"});
  EXPECT_TRUE(report.remaining.empty());
  EXPECT_EQ(mods(), (Names{"a11.jar", "b15.jar"}));
  // The hint (b's publication), a's versions for this game and loader, then
  // the install's own requests; each on the API base once, no doubled /v2.
  const Names asked = modrinth_targets();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0], "/version/b15");
  EXPECT_EQ(asked[1], "/project/AAAA" + kVersionsQuery);
  for (const auto& r : cat.server().requests()) EXPECT_EQ(r.path.find("/v2/v2"), std::string::npos) << r.path;
  // The fixer's pin is marked as its own; the untouched project stays unpinned.
  auto record = tracked().load(id);
  EXPECT_TRUE(record.at("mods/a11.jar").pinned);
  EXPECT_EQ(record.at("mods/a11.jar").pinnedBy, compat::kFixerPin);
  EXPECT_FALSE(record.at("mods/b15.jar").pinned);
  EXPECT_EQ(fix_events(), 1u);
}

TEST_F(Fixer, WhenEveryDeclarerVersionStillBreaksItTheTargetMoves) {
  clashing_pair();
  publish("AAAA", "a11", R"({"id":"a","version":"1.1","breaks":{"b":"<2.0"}})", "2024-03-01T00:00:00Z");
  publish("BBBB", "b20", R"({"id":"b","version":"2.0"})", "2024-04-01T00:00:00Z");

  const auto report = fix();
  EXPECT_EQ(report.fixed, Names{"b: 1.5 \u2192 2.0"});
  EXPECT_TRUE(report.remaining.empty());
  EXPECT_EQ(mods(), (Names{"a10.jar", "b20.jar"}));
  EXPECT_EQ(tracked().load(id).at("mods/b20.jar").pinnedBy, compat::kFixerPin);
}

TEST_F(Fixer, AModTheUserPinnedIsLeftAloneAndItsConflictReported) {
  clashing_pair();
  publish("AAAA", "a11", R"({"id":"a","version":"1.1"})", "2024-03-01T00:00:00Z");
  publish("BBBB", "b20", R"({"id":"b","version":"2.0"})", "2024-04-01T00:00:00Z");
  ASSERT_TRUE(tracked()
                  .update(id,
                          [](content::TrackedRecord& r) -> Status {
                            for (auto& [k, t] : r) t.pinned = true;
                            return {};
                          })
                  .ok());

  const auto report = fix();
  EXPECT_TRUE(report.fixed.empty());
  ASSERT_EQ(report.remaining.size(), 1u);
  EXPECT_EQ(report.remaining[0].text, "a 1.0 doesn't work with b 1.5");
  EXPECT_EQ(mods(), (Names{"a10.jar", "b15.jar"}));
  // Only the hint was asked for: no version list of a pinned project.
  EXPECT_EQ(modrinth_targets(), Names{"/version/b15"});
}

TEST_F(Fixer, AFixerPinIsRevisitedByALaterRun) {
  clashing_pair();
  publish("AAAA", "a11", R"({"id":"a","version":"1.1"})", "2024-03-01T00:00:00Z");
  ASSERT_TRUE(tracked()
                  .update(id,
                          [](content::TrackedRecord& r) -> Status {
                            r.at("mods/a10.jar").pinned = true;
                            r.at("mods/a10.jar").pinnedBy = std::string(compat::kFixerPin);
                            return {};
                          })
                  .ok());
  EXPECT_EQ(fix().fixed, Names{"a: 1.0 \u2192 1.1"});
}

TEST_F(Fixer, UnreachableModrinthStopsTheAsking) {
  clashing_pair();
  // Two more unfixable conflicts, so a run would otherwise keep asking.
  publish("CCCC", "c10", R"({"id":"c","version":"1.0","breaks":{"d":"*"}})", "2024-01-01T00:00:00Z");
  publish("DDDD", "d10", R"({"id":"d","version":"1.0","depends":{"a":">=5"}})", "2024-01-01T00:00:00Z");
  install("CCCC", "c10");
  install("DDDD", "d10");
  cat.server().clear_log();
  // Every answer of the API breaks off before its body: no HTTP status.
  cat.server().prefix_route("GET", "/modrinth/v2/", [](const testing::FakeRequest&) {
    FakeResponse r = FakeResponse::json(R"({"date_published":"2024-01-01"})");
    r.cut_after = 0;
    return r;
  });

  const auto report = fix();
  EXPECT_TRUE(report.fixed.empty());
  EXPECT_EQ(report.remaining.size(), 3u);
  // The first request's attempts, and nothing after it.
  const Names asked = modrinth_targets();
  ASSERT_FALSE(asked.empty());
  for (const auto& t : asked) EXPECT_EQ(t, asked.front());
  EXPECT_EQ(mods(), (Names{"a10.jar", "b15.jar", "c10.jar", "d10.jar"}));
}

TEST_F(Fixer, ACachedCandidateThatNoLongerMatchesIsFetchedAgain) {
  clashing_pair();
  publish("AAAA", "a11", R"({"id":"a","version":"1.1"})", "2024-03-01T00:00:00Z");
  const fs::path cached = env.data() / "cache" / "compat" / "a11.jar";
  ASSERT_TRUE(write_file_atomic(cached, fixtures::zip_bytes({{"fabric.mod.json", R"({"id":"a","version":"1.1",
      "breaks":{"b":"*"}})"}})).ok());

  EXPECT_EQ(fix().fixed, Names{"a: 1.0 \u2192 1.1"});
  EXPECT_GE(cat.server().count("GET", "/files/a11.jar"), 1u);
}

TEST_F(Fixer, OnlyConflictsTheLoaderItselfSeesChangeMods) {
  // Bells & Whistles 0.4.5 beside Create build 1161: the loader reads 1161 > 5.
  publish("BELL", "bw045", R"({"id":"bellsandwhistles","version":"0.4.5",
      "depends":{"create":">=0.5.1-d-build.5+mc1.20.1"}})", "2024-01-01T00:00:00Z");
  publish("BELL", "bw043", R"({"id":"bellsandwhistles","version":"0.4.3"})", "2023-06-01T00:00:00Z");
  publish("CREA", "cr1161", R"({"id":"create","version":"0.5.1-d-build.1161+mc1.20.1"})", "2024-02-01T00:00:00Z");
  install("BELL", "bw045");
  install("CREA", "cr1161");
  // Seen only by the lenient reading of plain text ("1.0_fix" is no
  // semantic version: the loader compares it as text and finds no break),
  // and metadata the loader refuses (">=" alone) rather than judges.
  publish("AAAA", "a10", R"({"id":"a","version":"1.0","breaks":{"b":"<=1.0_fix"},"depends":{"c":">= 1.0"}})",
          "2024-01-01T00:00:00Z");
  publish("AAAA", "a11", R"({"id":"a","version":"1.1"})", "2024-03-01T00:00:00Z");
  publish("BBBB", "b05", R"({"id":"b","version":"0.5"})", "2024-01-01T00:00:00Z");
  publish("CCCC", "c10", R"({"id":"c","version":"1.0"})", "2024-01-01T00:00:00Z");
  install("AAAA", "a10");
  install("BBBB", "b05");
  install("CCCC", "c10");
  cat.server().clear_log();

  const auto report = fix();
  EXPECT_TRUE(report.fixed.empty());
  Names kinds;
  for (const auto& c : report.remaining) kinds.push_back(c.declarer + " " + c.kind + " " + c.target);
  EXPECT_EQ(kinds, (Names{"a breaks b", "a depends c"}));
  EXPECT_EQ(mods(), (Names{"a10.jar", "b05.jar", "bw045.jar", "c10.jar", "cr1161.jar"}));
  EXPECT_TRUE(cat.server().requests().empty());
}

// b 1.5 ships inside carrier c: judged as present, but c is not swapped for
// b's sake (that would replace a whole other mod and name it as b).
TEST_F(Fixer, ABundledModIsJudgedButNeverSwappedOnItsOwn) {
  auto carrier = [](const std::string& b_version) {
    return std::vector<fixtures::ZipEntry>{
        {"META-INF/jars/b.jar",
         fixtures::zip_bytes({{"fabric.mod.json", R"({"id":"b","version":")" + b_version + R"("})"}})}};
  };
  const std::string jars = R"(,"jars":[{"file":"META-INF/jars/b.jar"}]})";
  publish("AAAA", "a10", R"({"id":"a","version":"1.0","breaks":{"b":"<2.0"},"depends":{"lib":"*"}})",
          "2024-01-01T00:00:00Z");
  publish("CCCC", "c10", R"({"id":"c","version":"1.0")" + jars, "2024-01-01T00:00:00Z", {}, carrier("1.5"));
  publish("CCCC", "c20", R"({"id":"c","version":"2.0")" + jars, "2024-04-01T00:00:00Z", {}, carrier("2.0"));
  install("AAAA", "a10");
  install("CCCC", "c10");
  cat.server().clear_log();

  const auto report = fix();
  EXPECT_TRUE(report.fixed.empty());
  ASSERT_EQ(report.remaining.size(), 1u);
  EXPECT_EQ(report.remaining[0].text, "a 1.0 doesn't work with b 1.5");
  EXPECT_EQ(mods(), (Names{"a10.jar", "c10.jar"}));
  EXPECT_EQ(cat.server().count("GET", "/files/c20.jar"), 0u);

  // The repair plan counts the bundled mod as installed: no "Install b";
  // "lib", which nothing ships, is still proposed.
  auto plan = test::call(compat_world().dispatcher, "repair_plan", {{"instance", id}});
  ASSERT_TRUE(plan.ok) << plan.text();
  Names ids;
  const json actions = json::parse(plan.raw)["actions"];
  for (const auto& a : actions) ids.push_back(a["id"]);
  EXPECT_EQ(ids, (Names{"install:lib", "fix-conflicts"})) << plan.raw;
}

// A Quilt-only mod's own rules reach the check, the fixer's report and the
// repair plan; of its dependencies only the one needed whatever else is
// installed is offered for install.
TEST_F(Fixer, QuiltRulesReachTheCheckAndTheRepairPlan) {
  loader("quilt");
  fs::create_directories(game / "mods");
  const std::string q = R"({"schema_version":1,"quilt_loader":{"group":"org.example","id":"q","version":"1.0.0",
    "depends":[{"id":"needed_lib","versions":">=1.0.0"},{"id":"modmenu","optional":true},
               {"id":"sodium_bridge","unless":"indium"},[{"id":"qsl"},{"id":"fabric-api"}],"quilt_loader"],
    "breaks":[{"id":"b","versions":"<2.0","reason":"renders twice"}]}})";
  ASSERT_TRUE(write_file_atomic(game / "mods" / "q.jar", fixtures::zip_bytes({{"quilt.mod.json", q}})).ok());
  ASSERT_TRUE(write_file_atomic(game / "mods" / "b.jar",
                                fixtures::zip_bytes({{"fabric.mod.json", R"({"id":"b","version":"1.5"})"}}))
                  .ok());

  auto check = test::call(compat_world().dispatcher, "check_compat", {{"instance", id}});
  ASSERT_TRUE(check.ok) << check.text();
  EXPECT_EQ(check.raw,
            R"([{"declarer":"q","target":"b","kind":"breaks","text":"q 1.0.0 doesn't work with b 1.5"}])");

  const auto report = fix();
  ASSERT_EQ(report.remaining.size(), 1u);
  EXPECT_EQ(report.remaining[0].text, "q 1.0.0 doesn't work with b 1.5");

  auto plan = test::call(compat_world().dispatcher, "repair_plan", {{"instance", id}});
  ASSERT_TRUE(plan.ok) << plan.text();
  Names ids;
  const json actions = json::parse(plan.raw)["actions"];
  for (const auto& a : actions) ids.push_back(a["id"]);
  EXPECT_EQ(ids, (Names{"install:needed_lib", "fix-conflicts"})) << plan.raw;
}

TEST_F(Fixer, OtherLoadersAndModsWithoutClashesCostNothing) {
  clashing_pair();
  for (const char* name : {"forge", "neoforge", "vanilla", "Fabric"}) {
    SCOPED_TRACE(name);
    loader(name);
    const auto report = fix();
    EXPECT_TRUE(report.fixed.empty());
    EXPECT_TRUE(report.remaining.empty());  // not even scanned
  }
  EXPECT_TRUE(cat.server().requests().empty());
  EXPECT_EQ(fix_events(), 0u);

  loader("quilt");
  fs::remove(game / "mods" / "a10.jar");
  const auto report = fix();
  EXPECT_TRUE(report.fixed.empty() && report.remaining.empty());
  EXPECT_TRUE(cat.server().requests().empty());
  EXPECT_EQ(fix_events(), 0u);
}

TEST_F(Fixer, CommandsAnswerThroughTheDispatcher) {
  clashing_pair();
  auto checked = test::call(compat_world().dispatcher, "check_compat", {{"instance", id}});
  ASSERT_TRUE(checked.ok) << checked.text();
  EXPECT_EQ(checked.raw,
            R"([{"declarer":"a","target":"b","kind":"breaks","text":"a 1.0 doesn't work with b 1.5"}])");

  publish("AAAA", "a11", R"({"id":"a","version":"1.1"})", "2024-03-01T00:00:00Z");
  auto fixed = test::call(compat_world().dispatcher, "fix_compat", {{"instance", id}});
  ASSERT_TRUE(fixed.ok) << fixed.text();
  EXPECT_EQ(fixed.raw, "{\"fixed\":[\"a: 1.0 \u2192 1.1\"],\"remaining\":[]}");
  // The job's progress closes under the instance.
  const auto progress = env.sink.named("progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (json{{"task", id}, {"label", ""}, {"done", 1}, {"total", 0}}));

  // Ids that name no instance touch nothing and say so.
  struct Case {
    const char* command;
    const char* instance;
    bool ok;
    std::string answer;
  } cases[] = {
      {"check_compat", "../x", false, "Instance ../x doesn't exist"},
      {"fix_compat", "../x", false, "Instance ../x doesn't exist"},
      {"fix_compat", "nobody", false, "Instance nobody doesn't exist"},
      {"check_compat", "nobody", true, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.instance);
    auto a = test::call(compat_world().dispatcher, c.command, {{"instance", c.instance}});
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(c.ok ? a.raw : a.text(), c.answer);
  }
  auto missing = test::call(compat_world().dispatcher, "fix_compat", json::object());
  EXPECT_FALSE(missing.ok);
}

// The fix the user asks for is undone like a repair: a snapshot first, which
// repair_undo puts back; a run that changed nothing leaves no undo point.
TEST_F(Fixer, TheCommandsFixIsUndoneByTheRepairUndo) {
  clashing_pair();
  publish("AAAA", "a11", R"({"id":"a","version":"1.1"})", "2024-03-01T00:00:00Z");
  const Names before = mods();
  auto fixed = test::call(compat_world().dispatcher, "fix_compat", {{"instance", id}});
  ASSERT_TRUE(fixed.ok) << fixed.text();
  EXPECT_EQ(mods(), (Names{"a11.jar", "b15.jar"}));
  auto again = test::call(compat_world().dispatcher, "fix_compat", {{"instance", id}});
  ASSERT_TRUE(again.ok) << again.text();
  EXPECT_EQ(again.raw, R"({"fixed":[],"remaining":[]})");
  EXPECT_EQ(json::parse(test::call(compat_world().dispatcher, "repair_plan", {{"instance", id}}).raw)["undoAvailable"], true);

  auto undone = test::call(compat_world().dispatcher, "repair_undo", {{"instance", id}});
  ASSERT_TRUE(undone.ok) << undone.text();
  EXPECT_EQ(mods(), before);
  EXPECT_EQ(test::call(compat_world().dispatcher, "repair_undo", {{"instance", id}}).text(), "Nothing to undo");
  // No instance, no snapshot folder made for it.
  EXPECT_FALSE(test::call(compat_world().dispatcher, "fix_compat", {{"instance", "nobody"}}).ok);
  EXPECT_FALSE(fs::exists(world().store.instance_dir("nobody")));
}

// The crash repair's plan names the conflicts a fresh scan finds, and its
// apply runs the fixer inside its own hold of the instance (it must not wait
// for itself); undo puts the mods back.
TEST_F(Fixer, TheCrashRepairFixesConflictsInsideItsOwnHold) {
  clashing_pair();
  publish("AAAA", "a11", R"({"id":"a","version":"1.1"})", "2024-03-01T00:00:00Z");
  const Names before = mods();

  auto plan = test::call(compat_world().dispatcher, "repair_plan", {{"instance", id}});
  ASSERT_TRUE(plan.ok) << plan.text();
  const json actions = json::parse(plan.raw)["actions"];
  const auto fix_action = std::find_if(actions.begin(), actions.end(),
                                       [](const json& a) { return a["id"] == "fix-conflicts"; });
  ASSERT_NE(fix_action, actions.end()) << plan.raw;
  EXPECT_EQ((*fix_action)["title"], "Resolve version conflicts (1)");
  EXPECT_EQ((*fix_action)["detail"], "a 1.0 doesn't work with b 1.5");

  auto applied = test::call(compat_world().dispatcher, "repair_apply", {{"instance", id}, {"ids", {"fix-conflicts", "repair-crash"}}});
  ASSERT_TRUE(applied.ok) << applied.text();
  EXPECT_EQ(applied.raw, "{\"fixed\":[\"a: 1.0 \u2192 1.1\"],\"remaining\":[]}");
  EXPECT_EQ(mods(), (Names{"a11.jar", "b15.jar"}));

  auto undone = test::call(compat_world().dispatcher, "repair_undo", {{"instance", id}});
  ASSERT_TRUE(undone.ok) << undone.text();
  EXPECT_EQ(mods(), before);
  // Nothing is left holding the instance: the fixer's own command runs.
  auto fixed = test::call(compat_world().dispatcher, "fix_compat", {{"instance", id}});
  ASSERT_TRUE(fixed.ok) << fixed.text();
  EXPECT_EQ(fixed.raw, "{\"fixed\":[\"a: 1.0 \u2192 1.1\"],\"remaining\":[]}");
}

// p 2.0 patches o's class and fails; o 3.0 is newer than p. o moves to its
// release published before p's, once per pair however often the log names it.
class MixinRepair : public Fixer {
 protected:
  void SetUp() override {
    publish("PPPP", "p20", R"({"id":"p","version":"2.0"})", "2024-03-01T00:00:00Z", {"com/example/p/Mixin.class"});
    publish("OOOO", "o25", R"({"id":"o","version":"2.5"})", "2024-02-10T00:00:00Z", {"com/example/Owner.class"});
    publish("OOOO", "o30", R"({"id":"o","version":"3.0"})", "2024-05-01T00:00:00Z", {"com/example/Owner.class"});
    install("PPPP", "p20");
    install("OOOO", "o30");
    cat.server().clear_log();
  }
  static std::string line(const std::string& mod, const std::string& cls) {
    return "[12:00:00] [main/ERROR]: Mixin apply for mod " + mod + " failed " + mod + ".mixins.json:XMixin from mod " +
           mod + " -> " + cls;
  }
};

TEST_F(MixinRepair, TheOwnerIsMatchedToThePatchingModOncePerPair) {
  const std::string log = line("p", "com.example.Owner$Inner") + "\n" + line("p", "com.example.Owner") + "\n" +
                          line("p", "com.example.p.Mixin") +  // its own class: left alone
                          "\n" + line("p", "net.minecraft.client.render.GameRenderer") +  // in no jar
                          "\n" + line("P", "com.example.Owner");  // upper case: no match
  auto r = run_task(module().repair_crash_mixins(id, log, *job));
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(r->fixed, Names{"o: 3.0 \u2192 2.5 (matched to p 2.0)"});
  EXPECT_TRUE(r->remaining.empty());
  EXPECT_EQ(mods(), (Names{"o25.jar", "p20.jar"}));
  // One date, one list; nothing else asked of the API but the install's own.
  const Names asked = modrinth_targets();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0], "/version/p20");
  EXPECT_EQ(asked[1], "/project/OOOO" + kVersionsQuery);
  EXPECT_EQ(tracked().load(id).at("mods/o25.jar").pinnedBy, compat::kFixerPin);

  // Already there: nothing more to do, and no text.
  auto again = run_task(module().repair_crash_mixins(id, log, *job));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->fixed.empty());
}

TEST_F(MixinRepair, TheCommandReadsLatestLogAndSpeaksCzech) {
  env.set_language("cs");
  ASSERT_TRUE(write_file_atomic(game / "logs" / "latest.log", line("p", "com.example.Owner") + "\n").ok());
  auto a = test::call(compat_world().dispatcher, "repair_crash", {{"instance", id}});
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(a.raw, "{\"fixed\":[\"o: 3.0 \u2192 2.5 (sladěno s p 2.0)\"],\"remaining\":[]}");
  const auto progress = env.sink.named("progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (json{{"task", id}, {"label", ""}, {"done", 1}, {"total", 0}}));

  for (const char* bad : {"../x", "nobody"}) {
    auto refused = test::call(compat_world().dispatcher, "repair_crash", {{"instance", bad}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text(), std::string("Instance ") + bad + " neexistuje");
  }
}

TEST_F(MixinRepair, TheCrashRepairAlignsTheMixinPairFromLatestLog) {
  ASSERT_TRUE(write_file_atomic(game / "logs" / "latest.log", line("p", "com.example.Owner") + "\n").ok());
  auto applied = test::call(compat_world().dispatcher, "repair_apply", {{"instance", id}, {"ids", {"repair-crash"}}});
  ASSERT_TRUE(applied.ok) << applied.text();
  EXPECT_EQ(applied.raw, "{\"fixed\":[\"o: 3.0 \u2192 2.5 (matched to p 2.0)\"],\"remaining\":[]}");
  EXPECT_EQ(mods(), (Names{"o25.jar", "p20.jar"}));
  ASSERT_TRUE(test::call(compat_world().dispatcher, "repair_undo", {{"instance", id}}).ok);
  EXPECT_EQ(mods(), (Names{"o30.jar", "p20.jar"}));
}

TEST_F(MixinRepair, TheFirstJarHoldingTheClassDecides) {
  // A jar without metadata holds the class too; whichever is listed first
  // decides, and without metadata nothing is aligned.
  ASSERT_TRUE(write_file_atomic(game / "mods" / "bare.jar",
                                fixtures::zip_bytes({{"com/example/Owner.class", "x"}})).ok());
  std::vector<std::string> order;
  for (const auto& e : fs::directory_iterator(game / "mods")) order.push_back(e.path().filename().string());
  const bool bare_first = std::find(order.begin(), order.end(), "bare.jar") <
                          std::find(order.begin(), order.end(), "o30.jar");
  EXPECT_EQ(module().find_class_owner(id, "com/example/Owner.class"),
            bare_first ? std::nullopt : std::optional<std::string>("o"));
  EXPECT_EQ(module().find_class_owner(id, "com/example/Missing.class"), std::nullopt);
  EXPECT_EQ(module().find_class_owner("../x", "com/example/Owner.class"), std::nullopt);
}

TEST_F(MixinRepair, AClassOfABundledJarBelongsToTheJarThatShipsIt) {
  // The patched class lives in a module bundled two levels down.
  const std::string networking = fixtures::zip_bytes(
      {{"fabric.mod.json", R"({"id":"fabric-networking-api-v1","version":"1.3.11"})"},
       {"net/fabricmc/fabric/impl/networking/NetworkingImpl.class", "\xca\xfe\xba\xbe"}});
  const std::string group = fixtures::zip_bytes(
      {{"fabric.mod.json", R"({"id":"group","version":"1","jars":[{"file":"META-INF/jars/net.jar"}]})"},
       {"META-INF/jars/net.jar", networking}});
  ASSERT_TRUE(write_file_atomic(
                  game / "mods" / "fabric-api.jar",
                  fixtures::zip_bytes({{"fabric.mod.json",
                                        R"({"id":"fabric-api","version":"0.92.2","jars":[{"file":"META-INF/jars/g.jar"}]})"},
                                       {"META-INF/jars/g.jar", group}}))
                  .ok());
  EXPECT_EQ(module().find_class_owner(id, "net/fabricmc/fabric/impl/networking/NetworkingImpl.class"),
            std::optional<std::string>("fabric-api"));
  // A jar's own class still wins over a bundled one.
  EXPECT_EQ(module().find_class_owner(id, "com/example/Owner.class"), std::optional<std::string>("o"));
}

}  // namespace
}  // namespace zarvo
