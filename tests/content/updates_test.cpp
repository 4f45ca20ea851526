// check_updates and apply_updates through the real dispatcher: the check
// against both catalogues faked on loopback, applying with the real backups
// and an installer and fixer that record what they were asked.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "content/installer.hpp"
#include "content/tracked.hpp"
#include "content/updates.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "instances/module.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_catalogs.hpp"
#include "support/fixtures/env.hpp"
#include "support/wait_until.hpp"
#include "support/test_http.hpp"
#include "support/test_catalogs.hpp"

namespace zarvo::content {
namespace {

using json = nlohmann::json;
using Cat = testing::FakeCatalogs;
using testing::FakeResponse;
namespace fs = std::filesystem;

std::string sha1(const std::string& bytes) { return digest::hex(digest::Algo::sha1, bytes); }

// What the installer was asked, and what each call answers.
class ScriptedInstaller final : public Installer {
 public:
  struct Call {
    std::string instance, source, project, version;
    Kind kind;
    bool snapshot_taken;  // a finished snapshot archive existed when the call came
  };
  std::function<bool()> snapshot_exists;
  std::mutex m;
  std::vector<Call> calls;
  std::map<std::string, Result<InstallReport>> answers;  // by project; success with an empty report otherwise

  rt::Task<Result<InstallReport>> install_mod_slugs(std::string, std::vector<std::string>, Kind, const Job&) override {
    co_return Error("not used here");
  }
  rt::Task<Result<InstallReport>> install_projects(std::string instance, std::string source, std::string project,
                                                   Kind kind, std::optional<std::string> version, const Job&) override {
    std::lock_guard g(m);
    calls.push_back(Call{instance, source, project, version.value_or("<none>"), kind,
                         snapshot_exists && snapshot_exists()});
    auto it = answers.find(project);
    if (it == answers.end()) co_return InstallReport{};
    co_return it->second;
  }
};

// Forwards to the installer the test chose: the scripted one or the real one.
class ChosenInstaller final : public Installer {
 public:
  std::shared_ptr<Installer> target;
  rt::Task<Result<InstallReport>> install_mod_slugs(std::string id, std::vector<std::string> slugs,
                                                    Kind kind, const Job& job) override {
    auto t = target->install_mod_slugs(std::move(id), std::move(slugs), kind, job);
    co_return co_await std::move(t);
  }
  rt::Task<Result<InstallReport>> install_projects(std::string id, std::string source, std::string project, Kind kind,
                                                   std::optional<std::string> version, const Job& job) override {
    auto t = target->install_projects(std::move(id), std::move(source), std::move(project), kind, std::move(version),
                                      job);
    co_return co_await std::move(t);
  }
};

class ScriptedFixer final : public instances::Fixer {
 public:
  Result<instances::FixReport> answer = instances::FixReport{};
  std::atomic<int> runs{0};
  rt::Task<Result<instances::FixReport>> fix_mod_compat(std::string, const Job&) override {
    ++runs;
    co_return answer;
  }
};

// The update commands of one test, bound to a dispatcher of its own and to
// modules at its fake catalogues, whose data folder follows its home.
struct UpdatesWorld {
  explicit UpdatesWorld(const Cat& cat) : endpoints(cat.endpoints()) {
    UpdatesDeps deps;
    // Its pauses must cost nothing.
    deps.http = &zarvo::test::instant_http();
    deps.curseforge_key = zarvo::test::catalogs(endpoints).curseforge_key;
    deps.endpoints = endpoints;
    deps.store = &instances.store();
    deps.tracked = &tracked;
    instances::Backups* backups = &instances.backups();
    deps.pre_update_backup = [backups](const std::string& id) { return backups->pre_update_backup(id); };
    deps.installer = instances.installer();
    deps.fixer = instances.fixer();
    ContentUpdates(std::move(deps)).register_commands(dispatcher);
  }
  ~UpdatesWorld() {
    dispatcher.close();
    dispatcher.jobs().cancel_all();
    (void)dispatcher.jobs().wait_idle(std::chrono::seconds(60));
    instances.stop(std::chrono::seconds(30));
  }
  const Endpoints endpoints;
  Dispatcher dispatcher{JobRegistry::create(test::program_events())};
  std::shared_ptr<ScriptedInstaller> installer = std::make_shared<ScriptedInstaller>();
  std::shared_ptr<ChosenInstaller> chosen = std::make_shared<ChosenInstaller>();
  std::shared_ptr<ScriptedFixer> fixer = std::make_shared<ScriptedFixer>();
  instances::InstancesModule instances{[this] {
    instances::InstancesDeps d;
    d.data_root = [] { return zarvo::test::settings().data_dir(); };
    d.installer = chosen;
    d.fixer = fixer;
    d.events = test::program_events();
    return d;
  }()};
  TrackedStore tracked{instances.store()};
  std::shared_ptr<ProjectInstaller> real = std::make_shared<ProjectInstaller>(
      Catalogs{zarvo::test::instant_http(), zarvo::test::catalogs(endpoints).curseforge_key, endpoints},
      instances.store(), tracked);
};

class UpdatesTest : public ::testing::Test {
 protected:
  UpdatesTest() {
    world_ = std::make_unique<UpdatesWorld>(cat);
    world().chosen->target = world().installer;
    world().installer->snapshot_exists = nullptr;
    world().installer->calls.clear();
    world().installer->answers.clear();
    world().fixer->answer = instances::FixReport{};
    world().fixer->runs = 0;
    make_instance("1.20.1", "fabric");
  }

  UpdatesWorld& world() { return *world_; }

  void make_instance(const std::string& mc, const std::string& loader) {
    instances::Instance inst;
    inst.name = "Updates";
    inst.mcVersion = mc;
    inst.loader = loader;
    auto made = world().instances.store().create(inst);
    ASSERT_TRUE(made.ok()) << made.error().render();
    id = made->id;
    game = world().instances.store().game_dir(id);
  }

  std::string content_of(const std::string& rel) {
    auto r = read_file(game / rel);
    return r ? *r : std::string("<missing>");
  }
  bool there(const std::string& rel) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(game / rel, ec));
  }
  void put(const std::string& rel, const std::string& bytes) { ASSERT_TRUE(write_file_atomic(game / rel, bytes).ok()); }
  void track(const std::string& key, Tracked t) {
    ASSERT_TRUE(world().tracked.update(id, [&](TrackedRecord& r) -> Status {
      r[key] = t;
      return {};
    }).ok());
  }
  static Tracked entry(std::string source, std::string project, std::string version, std::string kind = "mod",
                       bool pinned = false) {
    Tracked t;
    t.source = std::move(source);
    t.projectId = std::move(project);
    t.versionId = std::move(version);
    t.title = "Title of " + t.projectId;
    t.kind = std::move(kind);
    t.pinned = pinned;
    return t;
  }

  // A Modrinth project whose installed version v<n>-old has the file bytes
  // and whose newest version (for every filter) is <project>-new.
  void modrinth_project_with_update(const std::string& project, const std::string& bytes,
                                    std::vector<std::string> loaders = {"fabric"}) {
    cat.add_modrinth_project(Cat::modrinth_project(project, project + "-slug", project));
    cat.add_modrinth_version(Cat::modrinth_version(project + "-old", project, "1.0", {"1.20.1"}, loaders, "release",
                                                   "2024-01-01T00:00:00Z",
                                                   {{project + ".jar", sha1(bytes), "", bytes.size()}}));
    cat.add_modrinth_version(Cat::modrinth_version(project + "-new", project, "2.0", {"1.20.1"}, loaders, "release",
                                                   "2024-05-01T00:00:00Z", {{project + "-2.jar", "", "", 1}}));
  }

  // A CurseForge file for the instance (1.20.1, Fabric).
  void cf_file(uint64_t id_, uint64_t mod, int type, const std::string& date) {
    auto f = Cat::curseforge_file(id_, mod, "f" + std::to_string(id_) + ".jar", {"1.20.1", "Fabric"}, type, date);
    f["displayName"] = "File " + std::to_string(id_);
    cat.add_curseforge_file(f);
  }

  test::Answer check() { return test::call(world().dispatcher, "check_updates", json{{"instance", id}}); }
  test::Answer apply(json updates) { return test::call(world().dispatcher, "apply_updates", json{{"instance", id}, {"updates", updates}}); }

  std::vector<testing::FakeRequest> modrinth_update_requests() {
    std::vector<testing::FakeRequest> out;
    for (auto& r : cat.requests("modrinth"))
      if (r.method == "POST" && r.path == "/version_files/update") out.push_back(r);
    return out;
  }
  size_t snapshots() {
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(env.data() / "backups" / id / "snapshots", ec), end; !ec && it != end;
         it.increment(ec))
      n += it->path().filename().string().starts_with("pred-aktualizaci") && it->path().extension() == ".zip";
    return n;
  }
  // Progress comes coalesced, so the closing report may follow the answer.
  bool last_progress_closes() {
    return test::wait_until(
        [&] {
          auto events = env.sink.named("progress");
          return !events.empty() && events.back() == json{{"task", id}, {"label", ""}, {"done", 1}, {"total", 0}};
        },
        std::chrono::seconds(30));
  }

  fixtures::GameFilesEnv env;
  Cat cat;
  std::string id;
  fs::path game;
  std::unique_ptr<UpdatesWorld> world_;
};

// ---- check_updates ----

TEST_F(UpdatesTest, NothingCheckableAsksNoCatalogue) {
  // No content.json at all.
  auto a = check();
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(a.raw, "[]");
  // Only pinned entries, of both catalogues.
  put("mods/a.jar", "a");
  track("mods/a.jar", entry("modrinth", "A", "a1", "mod", true));
  track("mods/b.jar", entry("curseforge", "12", "100", "mod", true));
  a = check();
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(a.raw, "[]");
  EXPECT_TRUE(cat.requests("modrinth").empty());
  EXPECT_TRUE(cat.requests("proxy").empty());
  EXPECT_TRUE(cat.requests("curseforge").empty());
}

// One request per kind that has content, with the filters the kind takes;
// the body's keys in the order algorithm, game_versions, hashes, loaders.
TEST_F(UpdatesTest, OneModrinthRequestPerKindWithItsFilters) {
  struct Case {
    std::string loader;
    std::string mod_loaders;  // the "loaders" member's JSON text in the mod pass
  } cases[] = {{"fabric", R"(["fabric"])"}, {"quilt", R"(["quilt","fabric"])"}, {"vanilla", "[]"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loader);
    make_instance("1.20.1", c.loader);
    cat.server().clear_log();
    put("mods/a.jar", "mod a");
    put("mods/b.jar", "mod b");
    put("resourcepacks/r.zip", "pack");
    put("shaderpacks/s.zip", "shader");
    track("mods/a.jar", entry("modrinth", "A", "a1"));
    track("mods/b.jar", entry("modrinth", "B", "b1"));
    track("resourcepacks/r.zip", entry("modrinth", "R", "r1", "resourcepack"));
    track("shaderpacks/s.zip", entry("modrinth", "S", "s1", "shader"));
    auto a = check();
    ASSERT_TRUE(a.ok) << a.text();
    auto reqs = modrinth_update_requests();
    ASSERT_EQ(reqs.size(), 3u);
    std::vector<std::string> ab = {sha1("mod a"), sha1("mod b")};
    std::sort(ab.begin(), ab.end());
    EXPECT_EQ(reqs[0].body, R"({"algorithm":"sha1","game_versions":["1.20.1"],"hashes":[")" + ab[0] + R"(",")" +
                                ab[1] + R"("],"loaders":)" + c.mod_loaders + "}");
    EXPECT_EQ(reqs[1].body,
              R"({"algorithm":"sha1","game_versions":["1.20.1"],"hashes":[")" + sha1("pack") + R"("]})");
    EXPECT_EQ(reqs[2].body,
              R"({"algorithm":"sha1","game_versions":["1.20.1"],"hashes":[")" + sha1("shader") + R"("]})");
    EXPECT_EQ(reqs[0].header("content-type").rfind("application/json", 0), 0u);
  }
}

// Which tracked files are offered an update: disabled ones (hashed from the
// disabled file), not missing ones, not those the reply calls current or
// leaves out, and never Modrinth modpacks.
TEST_F(UpdatesTest, ModrinthOffersByFileOnDisk) {
  modrinth_project_with_update("DIS", "disabled bytes");
  put("mods/dis.jar.disabled", "disabled bytes");
  track("mods/dis.jar", entry("modrinth", "DIS", "DIS-old"));

  modrinth_project_with_update("GONE", "gone bytes");
  track("mods/gone.jar", entry("modrinth", "GONE", "GONE-old"));

  // The catalogue's newest is what is installed.
  modrinth_project_with_update("CUR", "current bytes");
  put("mods/cur.jar", "current bytes");
  track("mods/cur.jar", entry("modrinth", "CUR", "CUR-new"));

  // A file the catalogue does not know.
  put("mods/unknown.jar", "nobody knows");
  track("mods/unknown.jar", entry("modrinth", "UNK", "u1"));

  modrinth_project_with_update("PACK", "pack bytes");
  put("modpacks/pack.mrpack", "pack bytes");
  track("modpacks/pack.mrpack", entry("modrinth", "PACK", "PACK-old", "modpack"));

  const auto record_before = read_file(world().tracked.json_path(id));
  auto a = check();
  ASSERT_TRUE(a.ok) << a.text();
  // The check changes nothing.
  EXPECT_EQ(*read_file(world().tracked.json_path(id)), *record_before);
  EXPECT_TRUE(there("mods/dis.jar.disabled"));
  EXPECT_EQ(a.raw, R"([{"file":"dis.jar","kind":"mod","title":"Title of DIS","source":"modrinth",)"
                   R"("projectId":"DIS","newVersionId":"DIS-new","newVersion":"2.0"}])");
  // The modpack was never asked about.
  for (const auto& r : modrinth_update_requests()) EXPECT_EQ(r.body.find(sha1("pack bytes")), std::string::npos);
}

// Updates come as mods, shaders, then CurseForge in key order; Modrinth
// entries by ascending digest within a kind.
TEST_F(UpdatesTest, AnswerOrder) {
  const std::string m1 = "first mod", m2 = "second mod";
  modrinth_project_with_update("M1", m1);
  modrinth_project_with_update("M2", m2);
  modrinth_project_with_update("SH", "shader bytes", {"iris"});
  put("mods/m1.jar", m1);
  put("mods/m2.jar", m2);
  put("shaderpacks/sh.zip", "shader bytes");
  track("mods/m1.jar", entry("modrinth", "M1", "M1-old"));
  track("mods/m2.jar", entry("modrinth", "M2", "M2-old"));
  track("shaderpacks/sh.zip", entry("modrinth", "SH", "SH-old", "shader"));
  // CurseForge: a resource pack and a modpack (packs of this catalogue are checked).
  cat.add_curseforge_mod(Cat::curseforge_mod(300, "rp", "RP", 12));
  cf_file(3001, 300, 1, "2024-06-01T00:00:00Z");
  track("resourcepacks/rp.zip", entry("curseforge", "300", "3000", "resourcepack"));
  cat.add_curseforge_mod(Cat::curseforge_mod(400, "pack", "Pack", 4471));
  cf_file(4001, 400, 1, "2024-06-01T00:00:00Z");
  track("modpacks/pack.zip", entry("curseforge", "400", "4000", "modpack"));

  auto a = check();
  ASSERT_TRUE(a.ok) << a.text();
  std::vector<std::string> got;
  for (const auto& u : a.value) got.push_back(u["projectId"].get<std::string>());
  std::vector<std::string> mods = {"M1", "M2"};
  if (sha1(m2) < sha1(m1)) std::swap(mods[0], mods[1]);
  EXPECT_EQ(got, (std::vector<std::string>{mods[0], mods[1], "SH", "400", "300"}));
  EXPECT_EQ(a.value[3]["file"], "pack.zip");
  EXPECT_EQ(a.value[3]["kind"], "modpack");
  EXPECT_EQ(a.value[3]["newVersionId"], "4001");
  EXPECT_EQ(a.value[3]["newVersion"], "File 4001");
}

// CurseForge offers the file the installer would choose (release before
// beta before alpha, then the newest), never one older than what is there.
TEST_F(UpdatesTest, CurseForgeFollowsTheInstallersPreference) {
  struct File {
    uint64_t id;
    int type;  // 1 release, 2 beta, 3 alpha
    std::string date;
  };
  struct Case {
    std::string name;
    std::string installed;
    std::vector<File> files;
    std::string offered;  // empty: none
  } cases[] = {
      {"newer beta over installed release", "100", {{100, 1, "2024-01"}, {101, 2, "2024-03"}}, ""},
      {"newer release under a newer beta", "100", {{100, 1, "2024-01"}, {102, 1, "2024-02"}, {103, 2, "2024-03"}},
       "102"},
      {"installed beta newer than any release", "200", {{100, 1, "2024-01"}, {200, 2, "2024-03"}}, ""},
      {"installed beta, newer release", "200", {{200, 2, "2024-03"}, {300, 1, "2024-04"}}, "300"},
      {"only alphas, newer one", "10", {{10, 3, "2024-01"}, {11, 3, "2024-02"}}, "11"},
      {"installed file not listed", "999", {{100, 1, "2024-01"}}, "100"},
      {"no file for the instance", "100", {}, ""},
  };
  uint64_t mod = 1000;
  for (const Case& c : cases) {
    ++mod;
    cat.add_curseforge_mod(Cat::curseforge_mod(mod, "m" + std::to_string(mod), c.name));
    for (const File& f : c.files) cf_file(mod * 1000 + f.id, mod, f.type, f.date + "-01T00:00:00Z");
    track("mods/m" + std::to_string(mod) + ".jar",
          entry("curseforge", std::to_string(mod), std::to_string(mod * 1000 + std::stoull(c.installed))));
  }
  auto a = check();
  ASSERT_TRUE(a.ok) << a.text();
  mod = 1000;
  for (const Case& c : cases) {
    ++mod;
    SCOPED_TRACE(c.name);
    std::string offered;
    for (const auto& u : a.value)
      // An entry with a problem has no new version: the check below names it.
      if (u.value("projectId", "") == std::to_string(mod)) offered = u.value("newVersionId", "");
    EXPECT_EQ(offered, c.offered.empty() ? "" : std::to_string(mod * 1000 + std::stoull(c.offered)));
  }
  for (const auto& u : a.value) EXPECT_FALSE(u.contains("problem")) << u.dump();
}

// An error status never reads as "no updates": the answer holds only the
// updates found (rows apply_updates takes back), each catalogue that failed is
// an error toast, and when nothing could be checked the check fails.
TEST_F(UpdatesTest, ErrorStatusIsAProblemOfItsCatalogue) {
  modrinth_project_with_update("M1", "m1");
  put("mods/m1.jar", "m1");
  track("mods/m1.jar", entry("modrinth", "M1", "M1-old"));
  cat.add_curseforge_mod(Cat::curseforge_mod(50, "ok", "OK"));
  cf_file(501, 50, 1, "2024-06-01T00:00:00Z");
  track("mods/ok.jar", entry("curseforge", "50", "500"));
  track("mods/missing.jar", entry("curseforge", "60", "600"));  // the catalogue has no such mod: 404
  cat.server().route("POST", "/modrinth/v2/version_files/update",
                     FakeResponse::json(R"({"error":"invalid_input","description":"bad"})", 400));

  auto toasts = [&] {
    std::vector<json> out;
    for (const json& e : env.sink.named("toast")) out.push_back(e);
    return out;
  };
  auto a = check();
  ASSERT_TRUE(a.ok) << a.text();
  ASSERT_EQ(a.value.size(), 1u) << a.raw;
  EXPECT_EQ(a.value[0]["projectId"], "50");
  EXPECT_EQ(a.value[0].size(), 7u) << a.raw;
  // The rows go back to apply_updates as they came.
  auto reqs = decode_update_reqs(a.value);
  ASSERT_TRUE(reqs) << reqs.error().render();
  auto shown = toasts();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0]["kind"], "error");
  EXPECT_EQ(shown[0]["text"].get<std::string>().rfind("Couldn't check for updates on Modrinth", 0), 0u) << shown[0];
  EXPECT_NE(shown[0]["text"].get<std::string>().find("400"), std::string::npos);
  EXPECT_EQ(shown[1]["kind"], "error");
  EXPECT_NE(shown[1]["text"].get<std::string>().find("(1/2)"), std::string::npos);
  EXPECT_NE(shown[1]["text"].get<std::string>().find("404"), std::string::npos);
  EXPECT_NE(env.log_text().find("Couldn't check for updates on Modrinth"), std::string::npos);

  // In Czech too.
  env.set_language("cs");
  a = check();
  ASSERT_TRUE(a.ok) << a.text();
  shown = toasts();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[2]["text"].get<std::string>().rfind("Aktualizace na Modrinthu se nepodařilo ověřit", 0), 0u);

  // Nothing could be checked: the command's error, not an empty list.
  env.set_language("en");
  track("mods/ok.jar", entry("curseforge", "50", "500", "mod", true));
  a = check();
  ASSERT_FALSE(a.ok) << a.raw;
  EXPECT_NE(a.text().find("Couldn't check for updates on Modrinth"), std::string::npos) << a.text();
  EXPECT_NE(a.text().find("Couldn't check some CurseForge projects for updates (1/1)"), std::string::npos) << a.text();
  EXPECT_EQ(toasts().size(), 4u);
}

// The check fails as a whole for an unknown instance, a Modrinth reply that
// is not JSON, and missing arguments; nothing is answered in part.
TEST_F(UpdatesTest, CheckFailures) {
  modrinth_project_with_update("M1", "m1");
  put("mods/m1.jar", "m1");
  track("mods/m1.jar", entry("modrinth", "M1", "M1-old"));
  cat.server().route("POST", "/modrinth/v2/version_files/update", FakeResponse::ok("<html>oops</html>", "text/html"));
  auto a = check();
  EXPECT_FALSE(a.ok);

  a = test::call(world().dispatcher, "check_updates", json{{"instance", "no-such"}});
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.text().find("no-such"), std::string::npos) << a.text();

  a = test::call(world().dispatcher, "check_updates", json::object());
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.text().find("missing required key instance"), std::string::npos) << a.text();
}

// Lookups overlap, yet the answer keeps key order, whichever reply comes first.
TEST_F(UpdatesTest, CurseForgeAnswersKeepKeyOrder) {
  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    const uint64_t mod = 700 + i;
    std::string key = fmt::format("mods/k{:02}.jar", i);
    track(key, entry("curseforge", std::to_string(mod), "1"));
    auto f = Cat::curseforge_file(mod * 10, mod, "x.jar", {"1.20.1", "Fabric"}, 1, "2024-06-01T00:00:00Z");
    f["displayName"] = key;
    // Earlier keys answer later.
    FakeResponse r = FakeResponse::json(json{{"data", json::array({f})}}.dump());
    r.delay = std::chrono::milliseconds(10 * (12 - i));
    cat.server().route("GET", "/social/cf/mods/" + std::to_string(mod) + "/files", r);
    expected.push_back(key);
  }
  auto a = check();
  ASSERT_TRUE(a.ok) << a.text();
  std::vector<std::string> got;
  for (const auto& u : a.value) got.push_back(u["newVersion"].get<std::string>());
  EXPECT_EQ(got, expected);
}

// At most eight lookups are in flight, and cancelling the job ends the check
// at once with the cancellation, never with a partial answer.
TEST_F(UpdatesTest, CurseForgeLookupsAreBoundedAndCancellable) {
  for (int i = 0; i < 20; ++i) {
    const uint64_t mod = 800 + i;
    track(fmt::format("mods/c{:02}.jar", i), entry("curseforge", std::to_string(mod), "1"));
    FakeResponse held = FakeResponse::json(R"({"data":[]})");
    held.delay = std::chrono::minutes(2);
    cat.server().route("GET", "/social/cf/mods/" + std::to_string(mod) + "/files", held);
  }
  auto answer = std::async(std::launch::async, [this] { return check(); });
  ASSERT_TRUE(test::wait_until([&] { return cat.requests("proxy").size() >= 8; }, std::chrono::seconds(30)));
  world().dispatcher.jobs().cancel_all();
  auto a = answer.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text(), "The operation was cancelled");
  EXPECT_EQ(cat.requests("proxy").size(), 8u);
}

// ---- apply_updates ----

// Through the real installer: the request for the new version reaches the
// catalogue only after the snapshot is written, the new file replaces the
// old one and the entry is no longer pinned.
TEST_F(UpdatesTest, AppliedUpdateReplacesTheFileAfterTheSnapshot) {
  world().chosen->target = world().real;
  put("mods/a.jar", "old bytes");
  track("mods/a.jar", entry("modrinth", "AAA", "a-old", "mod", true));
  cat.add_modrinth_project(Cat::modrinth_project("AAA", "aaa", "Triple A"));
  const std::string bytes = "new bytes";
  auto v = Cat::modrinth_version("a-new", "AAA", "2.0", {"1.20.1"}, {"fabric"}, "release", "2024-06-01T00:00:00Z",
                                 {{"a-2.jar", sha1(bytes), digest::hex(digest::Algo::sha512, bytes), bytes.size()}});
  v["files"][0]["url"] = cat.file_url("a-2.jar");
  cat.add_file("a-2.jar", bytes);
  std::atomic<int> asked{0}, asked_after_snapshot{0};
  cat.server().route("GET", "/modrinth/v2/version/a-new", [&, v](const testing::FakeRequest&) {
    ++asked;
    if (snapshots() > 0) ++asked_after_snapshot;
    return FakeResponse::json(v.dump());
  });

  auto a = apply(json::array({json{{"source", "modrinth"}, {"projectId", "AAA"}, {"kind", "mod"},
                                   {"newVersionId", "a-new"}}}));
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(a.value, "[]");
  EXPECT_GE(asked, 1);
  EXPECT_EQ(asked_after_snapshot, asked.load());
  EXPECT_FALSE(fs::exists(game / "mods/a.jar"));
  EXPECT_EQ(*read_file(game / "mods/a-2.jar"), bytes);
  TrackedRecord record = world().tracked.load(id);
  ASSERT_EQ(record.count("mods/a-2.jar"), 1u);
  EXPECT_EQ(record["mods/a-2.jar"].versionId, "a-new");
  EXPECT_FALSE(record["mods/a-2.jar"].pinned);
  EXPECT_EQ(record.count("mods/a.jar"), 0u);
}

// A new file that cannot be fetched or does not match its digest leaves the
// old file and its entry as they were, and names the project.
TEST_F(UpdatesTest, FailedUpdateDownloadKeepsTheOldFile) {
  world().chosen->target = world().real;
  struct Case {
    std::string name;
    FakeResponse served;
  } cases[] = {{"server error", FakeResponse::code(500)}, {"wrong bytes", FakeResponse::ok("tampered!")}};
  cat.add_modrinth_project(Cat::modrinth_project("BBB", "bbb", "Triple B"));
  const std::string bytes = "new bytes";
  auto v = Cat::modrinth_version("b-new", "BBB", "2.0", {"1.20.1"}, {"fabric"}, "release", "2024-06-01T00:00:00Z",
                                 {{"b-2.jar", sha1(bytes), digest::hex(digest::Algo::sha512, bytes), bytes.size()}});
  v["files"][0]["url"] = cat.file_url("b-2.jar");
  cat.add_modrinth_version(v);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("mods/b.jar", "old bytes");
    track("mods/b.jar", entry("modrinth", "BBB", "b-old"));
    cat.server().route("GET", "/files/b-2.jar", c.served);
    auto a = apply(json::array({json::array({"modrinth", "BBB", "mod", "b-new"})}));
    ASSERT_TRUE(a.ok) << a.text();
    json problems = json::parse(a.value.get<std::string>());
    ASSERT_EQ(problems.size(), 1u) << problems.dump();
    EXPECT_EQ(problems[0].get<std::string>().rfind("BBB: ", 0), 0u) << problems[0];
    EXPECT_EQ(content_of("mods/b.jar"), "old bytes");
    EXPECT_FALSE(fs::exists(game / "mods/b-2.jar"));
    TrackedRecord record = world().tracked.load(id);
    ASSERT_EQ(record.count("mods/b.jar"), 1u);
    EXPECT_EQ(record["mods/b.jar"].versionId, "b-old");
    for (const auto& e : fs::directory_iterator(game / "mods"))
      EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
  }
}

// A CurseForge file that may only be fetched by hand is named with its page,
// and the installed file stays.
TEST_F(UpdatesTest, FileToFetchByHandIsNamed) {
  world().chosen->target = world().real;
  cat.add_curseforge_mod(Cat::curseforge_mod(77, "handmade", "Handmade"));
  auto f = Cat::curseforge_file(7701, 77, "hand-2.jar", {"1.20.1", "Fabric"}, 1, "2024-06-01T00:00:00Z");
  f["downloadUrl"] = nullptr;
  cat.add_curseforge_file(f);
  put("mods/hand.jar", "old bytes");
  track("mods/hand.jar", entry("curseforge", "77", "7700"));
  auto a = apply(json::array({json::array({"curseforge", "77", "mod", "7701"})}));
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(json::parse(a.value.get<std::string>()),
            json::array({"Handmade: the file must be downloaded by hand: "
                         "https://www.curseforge.com/minecraft/mc-mods/handmade/files/7701"}));
  EXPECT_EQ(content_of("mods/hand.jar"), "old bytes");
}

TEST_F(UpdatesTest, EmptyListStillSavesFixesAndCloses) {
  world().fixer->answer = instances::FixReport{{"replaced x"}, {"A breaks B"}};
  auto a = apply(json::array());
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(a.value, R"(["A breaks B"])");
  EXPECT_EQ(snapshots(), 1u);
  EXPECT_EQ(world().fixer->runs, 1);
  EXPECT_TRUE(world().installer->calls.empty());
  EXPECT_TRUE(last_progress_closes());
}

// Each update in order, through the installer with the given version, the
// snapshot already taken; a failure is one text and the next goes on;
// skipped requirements and files to fetch by hand are named, not dropped;
// the fixer's remaining conflicts come last and its failure is ignored.
TEST_F(UpdatesTest, AppliesInOrderAndNamesEveryProblem) {
  auto inst = world().installer;
  inst->snapshot_exists = [this] { return snapshots() > 0; };
  inst->answers.emplace("P1", Result<InstallReport>(Error("No version for fabric 1.20.1")));
  InstallReport partial;
  partial.installed = {"Two"};
  partial.skipped = {"dep-x: GET x -> 404 Not Found"};
  partial.manual.push_back({"Hand Mod", "https://example.invalid/files/5"});
  inst->answers.emplace("P2", partial);
  world().fixer->answer = instances::FixReport{{}, {"conflict left"}};

  auto a = apply(json::array({
      json{{"source", "modrinth"}, {"projectId", "P1"}, {"kind", "mod"}, {"newVersionId", "v9"}, {"extra", 1}},
      json::array({"curseforge", "P2", "mods", "777"}),
      json{{"source", "other"}, {"projectId", "P3"}, {"kind", "shader"}, {"newVersionId", ""}},
  }));
  ASSERT_TRUE(a.ok) << a.text();
  ASSERT_TRUE(a.value.is_string());
  json problems = json::parse(a.value.get<std::string>());
  ASSERT_EQ(problems.size(), 4u) << problems.dump();
  EXPECT_EQ(problems[0], "P1: No version for fabric 1.20.1");
  EXPECT_EQ(problems[1].get<std::string>().rfind("P2: ", 0), 0u);
  EXPECT_NE(problems[1].get<std::string>().find("dep-x: GET x -> 404 Not Found"), std::string::npos);
  EXPECT_EQ(problems[2], "Hand Mod: the file must be downloaded by hand: https://example.invalid/files/5");
  EXPECT_EQ(problems[3], "conflict left");

  ASSERT_EQ(inst->calls.size(), 3u);
  struct Want {
    std::string source, project, version;
    Kind kind;
  } want[] = {{"modrinth", "P1", "v9", Kind::Mod}, {"curseforge", "P2", "777", Kind::Mod},
              {"other", "P3", "", Kind::Shader}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(inst->calls[i].instance, id);
    EXPECT_EQ(inst->calls[i].source, want[i].source);
    EXPECT_EQ(inst->calls[i].project, want[i].project);
    EXPECT_EQ(inst->calls[i].version, want[i].version);
    EXPECT_EQ(inst->calls[i].kind, want[i].kind);
    EXPECT_TRUE(inst->calls[i].snapshot_taken);
  }
  EXPECT_TRUE(last_progress_closes());

  // A fixer that fails adds nothing.
  world().fixer->answer = Error("compat down");
  a = apply(json::array());
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(a.value, "[]");
}

// A snapshot that cannot be written ends the call with its error, before any
// install or fix.
TEST_F(UpdatesTest, FailedSnapshotInstallsNothing) {
  fs::create_directories(env.data() / "backups");
  ASSERT_TRUE(write_file_atomic(env.data() / "backups" / id, "in the way").ok());
  auto a = apply(json::array({json{{"source", "modrinth"}, {"projectId", "P1"}, {"kind", "mod"},
                                   {"newVersionId", "v1"}}}));
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.text().empty());
  EXPECT_TRUE(world().installer->calls.empty());
  EXPECT_EQ(world().fixer->runs, 0);
  EXPECT_NE(env.log_text().find("ERROR"), std::string::npos);
}

// Arguments that cannot be decoded fail before anything is saved.
TEST_F(UpdatesTest, UndecodableArgumentsChangeNothing) {
  struct Case {
    std::string name;
    json args;
    std::string says;
  } cases[] = {
      {"no updates", json{{"instance", "x"}}, "missing required key updates"},
      {"no instance", json{{"updates", json::array()}}, "missing required key instance"},
      {"not an array", json{{"instance", "x"}, {"updates", "P1"}}, "expected a sequence"},
      {"member missing", json{{"instance", "x"}, {"updates", json::array({json{{"source", "modrinth"}}})}},
       "missing field `projectId`"},
      {"member not text",
       json{{"instance", "x"},
            {"updates", json::array({json{{"source", "modrinth"}, {"projectId", 5}, {"kind", "mod"},
                                          {"newVersionId", "v"}}})}},
       "expected a string"},
      {"short array", json{{"instance", "x"}, {"updates", json::array({json::array({"modrinth", "P1", "mod"})})}},
       "expected 4 elements"},
      {"neither", json{{"instance", "x"}, {"updates", json::array({7})}}, "invalid type"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.args.contains("instance")) c.args["instance"] = id;
    auto a = test::call(world().dispatcher, "apply_updates", c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.text().find(c.says), std::string::npos) << a.text();
    EXPECT_NE(a.text().find("invalid args"), std::string::npos) << a.text();
  }
  EXPECT_EQ(snapshots(), 0u);
  EXPECT_TRUE(world().installer->calls.empty());
}

}  // namespace
}  // namespace zarvo::content
