// Repair plans, their application and undo through the real dispatcher, on
// real jars and folders, with the compatibility checks and the catalogue
// installer faked at the module's ports.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "commands/job.hpp"
#include "content/tracked.hpp"
#include "core/archive.hpp"
#include "core/fs.hpp"
#include "crash/module.hpp"
#include "instances/instance.hpp"
#include "instances/module.hpp"
#include "instances/ports.hpp"
#include "support/dispatch_call.hpp"
#include "support/fixtures/env.hpp"
#include "support/fixtures/fixtures.hpp"

using namespace zarvo;
using namespace zarvo::crash;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Reads fabric.mod.json as the compat module does (id required, version "0"
// when not a string, depends keys in order); versions order by their numeric
// parts, a pre-release before its release.
// Records who holds an instance's lock: the guard releases it as it goes.
struct FakeLocks {
  // Guards held and events: the lock coroutine, the guard's deleter and holding() each take it
  // before touching them.
  std::mutex m;
  // A count per instance id, not a flag. This fake grants each request at once and never waits, so
  // two overlapping holders would show up as 2.
  std::map<std::string, int> held;
  std::vector<std::string> events;
  // Gives the module a lock function bound to this object, so the FakeLocks must outlive the
  // returned function and each guard it hands out.
  std::function<rt::Task<std::shared_ptr<void>>(std::string)> port() {
    return [this](std::string id) -> rt::Task<std::shared_ptr<void>> {
      std::lock_guard lock(m);
      ++held[id];
      events.push_back("lock " + id);
      // The pointer is null and only its deleter matters: shared_ptr runs a custom deleter even
      // for null, once the last copy goes. The id is captured by value because the coroutine's
      // parameter is gone by then. A truth test on this guard says false although the lock is
      // held.
      co_return std::shared_ptr<void>(nullptr, [this, id](void*) {
        std::lock_guard lock(m);
        --held[id];
        events.push_back("unlock " + id);
      });
    };
  }
  // An id never locked is inserted with count 0 by operator[], so the answer is 0.
  // FakeChecks::conflicts calls this with its own mutex held; nothing here takes that mutex, which
  // keeps the locking order one-way.
  int holding(const std::string& id) {
    std::lock_guard lock(m);
    return held[id];
  }
};

class FakeChecks final : public ModChecks {
 public:
  // Gives nullopt for a jar that can't be read, has no fabric.mod.json, or whose metadata is no
  // object with a string id. In the duplicates test, damaged.jar and quilt-only.jar end here and
  // so get no action.
  std::optional<ModJar> read_mod(const fs::path& jar) override {
    auto entry = archive::read_entry(jar, "fabric.mod.json", 1 << 20);
    if (!entry || !*entry) return std::nullopt;
    // With exceptions switched off, broken JSON gives a discarded value; is_object() is false for
    // it, so it leaves by the next line instead of throwing.
    json meta = json::parse(**entry, nullptr, false);
    if (!meta.is_object() || !meta.contains("id") || !meta["id"].is_string()) return std::nullopt;
    ModJar out;
    out.id = meta["id"];
    out.version = meta.contains("version") && meta["version"].is_string() ? meta["version"].get<std::string>() : "0";
    if (meta.contains("provides"))
      for (const auto& p : meta["provides"]) out.provides.push_back(p);
    // nlohmann's json keeps object keys sorted, so depends comes out alphabetically whatever order
    // the jar wrote: cloth-config2 before fabric. The expected actions of the missing-dependencies
    // test rest on this order.
    if (meta.contains("depends") && meta["depends"].is_object())
      for (const auto& [k, v] : meta["depends"].items()) out.depends.push_back(k);
    return out;
  }
  // Turns each version into a list of numbers and compares the lists element by element. 0.5.8
  // becomes {0,5,8,1} and 0.5.8-beta.1 becomes {0,5,8,0}, so the pre-release is older; 0.5.3
  // becomes {0,5,3,1} and already loses at its third number. What follows the first dash is not
  // compared.
  int compare_versions(const std::string& a, const std::string& b) override {
    auto parts = [](const std::string& v) {
      std::vector<long> nums;
      auto dash = v.find('-');
      // Without a dash, find gives npos and substr takes the whole text.
      std::string core = v.substr(0, dash);
      // The bound is inclusive so that an empty core still yields one number, {0}, and a trailing
      // dot one more 0. The break after the last part is what normally ends the loop.
      for (size_t at = 0; at <= core.size();) {
        auto dot = core.find('.', at);
        // atol reads the leading digits and gives 0 for text without them, so an odd part counts
        // as 0 rather than failing.
        nums.push_back(std::atol(core.substr(at, dot - at).c_str()));
        if (dot == std::string::npos) break;
        at = dot + 1;
      }
      nums.push_back(dash == std::string::npos ? 1 : 0);  // a release after its pre-releases
      return nums;
    };
    auto x = parts(a), y = parts(b);
    return x < y ? -1 : y < x ? 1 : 0;
  }
  // Besides returning the prepared list, logs how many holders the instance's lock has at this
  // moment. Tests read "locked 1" from it as proof that the question was asked under the lock.
  std::vector<Conflict> conflicts(const std::string& id) override {
    std::lock_guard lock(m);
    if (locks) calls.push_back("conflicts " + id + " locked " + std::to_string(locks->holding(id)));
    return found;
  }
  // Reports one fixed line and leaves found as it was, so a later conflicts() still returns the
  // same list. That is how a test can expect a non-empty "remaining" after a fix.
  rt::Task<Result<FixOutcome>> fix(std::string id, const Job&) override {
    std::lock_guard lock(m);
    calls.push_back("fix " + id);
    co_return FixOutcome{{"sodium: 0.5.3 → 0.5.8"}, found};
  }
  // Keeps the log text it was handed, so a test can check exactly which lines the module passed
  // on.
  rt::Task<Result<FixOutcome>> repair_mixins(std::string id, std::string log, const Job&) override {
    std::lock_guard lock(m);
    calls.push_back("mixins " + id);
    mixin_log = std::move(log);
    co_return FixOutcome{{"o: 3.0 → 2.5 (matched to p 2.0)"}, {}};
  }
  // Guards found, calls and mixin_log, which tests fill or clear while commands may use them.
  std::mutex m;
  std::vector<Conflict> found;
  std::vector<std::string> calls;
  std::string mixin_log;
  // Not owned. World points it at its own FakeLocks before the commands are registered; while it
  // is null, conflicts() logs nothing.
  struct FakeLocks* locks = nullptr;
};

// Installs each slug as a jar with a content.json record, as the catalogue does.
class FakeInstaller final : public instances::ContentInstaller {
 public:
  // Keeps only a reference, so the tracked store must outlive the installer; World declares
  // tracked first for that reason.
  explicit FakeInstaller(content::TrackedStore& tracked) : tracked_(tracked) {}
  // Slug fabric-api becomes mods/fabric-api-1.0.jar with a record under the same relative path as
  // its key. Undo has both to take back: the file and its record.
  rt::Task<Result<instances::InstallReport>> install_mod_slugs(std::string id, std::vector<std::string> slugs,
                                                               instances::ContentKind, const Job&) override {
    instances::InstallReport report;
    for (const std::string& slug : slugs) {
      {
        // The inner scope frees the mutex before the files are written, so it is held for the list
        // alone.
        std::lock_guard lock(m);
        installed.push_back(slug);
      }
      std::string file = slug + "-1.0.jar";
      (void)write_file_atomic(tracked_.game_dir(id) / "mods" / file, fixtures::zip_bytes({{"x", slug}}));
      (void)tracked_.update(id, [&](content::TrackedRecord& r) -> Status {
        r["mods/" + file] = content::Tracked{"modrinth", slug + "-id", "v1", slug, "", "mod", "1.0", false, ""};
        return {};
      });
      report.installed.push_back(slug);
    }
    co_return report;
  }
  // The repairs in these tests install by slug. This entry only answers with the shared "not
  // available" result and records nothing in installed.
  rt::Task<Result<instances::InstallReport>> install_projects(std::string, std::string, std::string,
                                                              instances::ContentKind, std::optional<std::string>,
                                                              const Job&) override {
    co_return instances::installs_not_available();
  }
  std::mutex m;
  // Slugs in the order they were requested, repeats included, so a slug installed twice would be
  // visible.
  std::vector<std::string> installed;

 private:
  content::TrackedStore& tracked_;
};

class FakeRunning final : public instances::RunningGames {
 public:
  // The set has no transparent comparison, so the string_view must become a std::string for the
  // lookup.
  bool is_running(std::string_view id) const override {
    std::lock_guard lock(m);
    return ids.count(std::string(id)) > 0;
  }
  // Mutable because is_running is const and still has to lock.
  mutable std::mutex m;
  std::set<std::string> ids;
};

// Bound once: the test dispatcher outlives every test.
struct World {
  static World& get() {
    // The static's initialiser runs once. The World is never deleted, so the commands registered
    // with the shared dispatcher never point at a destroyed module. The lock pointer is set before
    // registering, so no command can run without it.
    static World* w = [] {
      auto* made = new World();
      made->checks->locks = &made->locks;
      made->module.register_commands(test::dispatcher());
      return made;
    }();
    return *w;
  }
  // Handed over as a function, not a path: a path would be fixed when World is built, while World
  // serves many tests, each with its own environment.
  instances::InstanceStore store{[] { return zarvo::test::settings().data_dir(); }};
  content::TrackedStore tracked{store};
  std::shared_ptr<FakeChecks> checks = std::make_shared<FakeChecks>();
  std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>(tracked);
  std::shared_ptr<FakeRunning> running = std::make_shared<FakeRunning>();
  FakeLocks locks;
  FakeClock clock;
  std::mutex lines_m;
  std::vector<std::string> lines;
  // Must stay the last member. Members are built in declaration order, and this initialiser, a
  // lambda called on the spot, copies the shared pointers and takes the addresses of those above;
  // placed earlier it would read members not yet built.
  CrashModule module{[this] {
    CrashDeps d;
    d.store = &store;
    d.tracked = &tracked;
    d.running = running;
    d.installer = installer;
    d.checks = checks;
    d.clock = &clock;
    d.lock_instance = locks.port();
    // Ignores the id and returns a copy taken under lines_m. No test here fills lines, so the
    // crash texts they expect come from files in the game folder.
    d.log_lines = [this](const std::string&) {
      std::lock_guard lock(lines_m);
      return lines;
    };
    d.mask = [](std::string_view s) {
      std::string out(s);
      // Replaces what follows "token:" up to the next space, newline or end of text. For
      // "token:secret" at is 0 and end is npos, so 12 - 0 - 6 = 6 characters from position 6
      // become "***". The search goes on from at + 1, past the match just handled, so the loop
      // ends even though "token:" itself stays in the text.
      for (auto at = out.find("token:"); at != std::string::npos; at = out.find("token:", at + 1)) {
        auto end = out.find_first_of(" \n", at);
        out.replace(at + 6, (end == std::string::npos ? out.size() : end) - at - 6, "***");
      }
      return out;
    };
    return d;
  }()};
};

// The same arguments must give the same bytes each time: the undo test builds a jar a second time
// and compares it with the file that was restored.
std::string fabric_mod(const std::string& id, const std::string& version, json depends = json::object()) {
  return fixtures::zip_bytes({{"fabric.mod.json", json{{"id", id}, {"version", version}, {"depends", depends}}.dump()},
                              {"a/B.class", "cafebabe"}});
}

// Every file below a folder with its bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  // Keyed by path relative to root, so two snapshots compare equal whatever order the folder was
  // walked in. Folders themselves are not recorded: an empty folder left behind makes no
  // difference here and has to be checked separately.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A root that can't be opened sets ec, and the loop ends before its first step, giving an empty
  // map.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = *read_file(it->path());
  }
  return out;
}

// Names in the order the file system lists them.
std::vector<std::string> listing(const fs::path& dir) {
  // Deliberately unsorted, because tests use it to predict results that depend on the folder's own
  // order. A folder that can't be opened gives an empty list too, so comparing with {} holds for
  // an empty folder and for a missing one.
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

}  // namespace

// Each test gets a fresh environment but shares the one World, so whatever a test leaves in the
// fakes has to be cleared before the next.
class Repair : public ::testing::Test {
 protected:
  // Each mutex is taken in its own scope, so no two are held together. The held counts are not
  // reset: they return to zero by themselves as the guards go.
  void SetUp() override {
    auto& w = World::get();
    {
      std::lock_guard lock(w.checks->m);
      w.checks->found.clear();
      w.checks->calls.clear();
      w.checks->mixin_log.clear();
    }
    {
      std::lock_guard lock(w.installer->m);
      w.installer->installed.clear();
    }
    {
      std::lock_guard lock(w.running->m);
      w.running->ids.clear();
    }
    {
      std::lock_guard lock(w.locks.m);
      w.locks.events.clear();
    }
    std::lock_guard lock(w.lines_m);
    w.lines.clear();
  }
  // Runs before env is destroyed. A job still working after that would write into a removed
  // environment or log its calls into the next test's fakes.
  void TearDown() override { EXPECT_TRUE(test::dispatcher().jobs().wait_idle(std::chrono::seconds(30))); }

  // Returns the instance as the store made it, whose id the tests use. EXPECT is used because
  // gtest's ASSERT macros work only in functions returning void; plan has the same limit.
  instances::Instance add(const std::string& name, const std::string& loader = "fabric") {
    instances::Instance i;
    i.name = name;
    i.mcVersion = "1.20.1";
    i.loader = loader;
    auto made = w.store.create(i);
    EXPECT_TRUE(made) << made.error().render();
    return *made;
  }
  fs::path game(const std::string& id) { return w.store.game_dir(id); }
  fs::path mods(const std::string& id) { return game(id) / "mods"; }
  void put(const fs::path& p, const std::string& bytes) { ASSERT_TRUE(write_file_atomic(p, bytes)); }
  json plan(const std::string& id) {
    auto a = test::call("repair_plan", {{"instance", id}});
    EXPECT_TRUE(a.ok) << a.text();
    return a.value;
  }

  // Declared before w, so the environment exists when World::get() first builds the World, and it
  // is destroyed after the reference.
  fixtures::GameFilesEnv env;
  World& w = World::get();
};

// Three sodium jars compare as 0.5.3 < 0.5.8-beta.1 < 0.5.8, so two are disabled and one stays.
// The actions are expected in a fixed order, lithium before sodium and the older copy first,
// although the folder's listing order may differ.
TEST_F(Repair, OlderDuplicatesAreDisabledNewestKept) {
  auto inst = add("Dupes");
  put(mods(inst.id) / "sodium-0.5.8.jar", fabric_mod("sodium", "0.5.8"));
  put(mods(inst.id) / "sodium-0.5.3.jar", fabric_mod("sodium", "0.5.3"));
  put(mods(inst.id) / "sodium-0.5.8-beta.1.jar", fabric_mod("sodium", "0.5.8-beta.1"));
  put(mods(inst.id) / "lithium-a.jar", fabric_mod("lithium", "1.0"));
  put(mods(inst.id) / "lithium-b.jar", fabric_mod("lithium", "1.0"));
  // Left out: disabled jars, jars without metadata, other files.
  put(mods(inst.id) / "sodium-0.1.jar.disabled", fabric_mod("sodium", "0.1"));
  put(mods(inst.id) / "quilt-only.jar", fixtures::zip_bytes({{"quilt.mod.json", "{}"}}));
  put(mods(inst.id) / "notes.txt", "hello");
  put(mods(inst.id) / "damaged.jar", "PK\x03\x04 not really a zip");

  json p = plan(inst.id);
  EXPECT_EQ(p["supported"], true);
  EXPECT_EQ(p["undoAvailable"], false);
  EXPECT_TRUE(p["crash"].is_null());
  // Of two equal versions the one listed last stays.
  std::string lithium_first;
  // The listing order is up to the file system, so the test looks it up: if lithium-b.jar is
  // listed first, the expected action is disable:lithium-b.jar and lithium-a.jar stays.
  for (const auto& n : listing(mods(inst.id)))
    if (n.rfind("lithium-", 0) == 0 && lithium_first.empty()) lithium_first = n;
  json expected = json::array({
      {{"id", "disable:" + lithium_first}, {"group", "duplicate"}, {"title", "Disable older lithium 1.0"},
       {"detail", "lithium is installed twice; keeping 1.0 and disabling this older copy."}, {"sevuzoza", "error"},
       {"checked", true}},
      {{"id", "disable:sodium-0.5.3.jar"}, {"group", "duplicate"}, {"title", "Disable older sodium 0.5.3"},
       {"detail", "sodium is installed twice; keeping 0.5.8 and disabling this older copy."}, {"sevuzoza", "error"},
       {"checked", true}},
      {{"id", "disable:sodium-0.5.8-beta.1.jar"}, {"group", "duplicate"}, {"title", "Disable older sodium 0.5.8-beta.1"},
       {"detail", "sodium is installed twice; keeping 0.5.8 and disabling this older copy."}, {"sevuzoza", "error"},
       {"checked", true}},
  });
  EXPECT_EQ(p["actions"], expected);
  // Keys in the page's order.
  auto raw = test::call("repair_plan", {{"instance", inst.id}}).raw;
  // Comparing parsed objects says nothing about key order, so the order is checked on the raw
  // text.
  EXPECT_EQ(raw.rfind(R"({"actions":[{"id":)", 0), 0u) << raw;
  EXPECT_NE(raw.find(R"(,"crash":null,"undoAvailable":false,"supported":true})"), std::string::npos) << raw;
}

// Covers each way a dependency is settled: minecraft, java and fabricloader are no mods to
// install, present is a jar in the folder, provided is named in another jar's "provides". The rest
// become installs, with fabric mapped to fabric-api and cloth-config2 to cloth-config, while zeta
// keeps its own name.
TEST_F(Repair, MissingDependenciesBecomeInstalls) {
  env.set_language("cs");
  auto inst = add("Deps", "quilt");
  put(mods(inst.id) / "a.jar",
      fabric_mod("a", "1", {{"fabric", "*"}, {"minecraft", "1.20.1"}, {"java", ">=17"}, {"fabricloader", "*"},
                            {"cloth-config2", "*"}, {"present", "*"}, {"provided", "*"}}));
  put(mods(inst.id) / "b.jar", fabric_mod("b", "1", {{"cloth-config", "*"}, {"fabric", "*"}, {"zeta", "*"}}));
  put(mods(inst.id) / "present.jar", fabric_mod("present", "1"));
  put(mods(inst.id) / "provider.jar",
      fixtures::zip_bytes({{"fabric.mod.json", R"({"id":"provider","version":"1","provides":["provided"]})"}}));
  json p = plan(inst.id);
  // The jars in listing order decide the order of the actions.
  std::vector<std::string> order;
  for (const auto& n : listing(mods(inst.id)))
    if (n == "a.jar" || n == "b.jar") order.push_back(n);
  std::map<std::string, std::vector<json>> per_jar = {
      {"a.jar",
       {{{"id", "install:cloth-config"}, {"title", "Doinstalovat cloth-config2"}},
        {{"id", "install:fabric-api"}, {"title", "Doinstalovat fabric"}}}},
      {"b.jar",
       {{{"id", "install:cloth-config"}, {"title", "Doinstalovat cloth-config"}},
        {{"id", "install:fabric-api"}, {"title", "Doinstalovat fabric"}},
        {{"id", "install:zeta"}, {"title", "Doinstalovat zeta"}}}},
  };
  std::vector<json> expected;
  std::set<std::string> seen;
  for (const auto& jar : order)
    for (const json& a : per_jar[jar]) {
      std::string dep = a["title"].get<std::string>().substr(std::string("Doinstalovat ").size());
      // Repeats are dropped by the id the mod wrote, not by the slug to install. With a.jar first
      // the result is cloth-config2, fabric, cloth-config, zeta: the second fabric goes, but both
      // cloth entries stay although they share the id install:cloth-config.
      if (!seen.insert(dep).second) continue;  // one action per dependency id as written
      expected.push_back(a);
    }
  std::vector<json> got;
  for (const json& a : p["actions"]) {
    got.push_back({{"id", a["id"]}, {"title", a["title"]}});
    EXPECT_EQ(a["group"], "missing");
  }
  EXPECT_EQ(got, expected);
  // Each of the two jars has its first letter as its mod id, so substr(0, 1) gives the name of the
  // mod that asked first.
  EXPECT_EQ(p["actions"][0]["detail"], "Potřebuje ho " + order[0].substr(0, 1) + " – stáhnu ho z Modrinthu pro tvou verzi.");
}

TEST_F(Repair, ConflictsCrashAndOtherLoaders) {
  auto inst = add("Conflicts");
  {
    std::lock_guard lock(w.checks->m);
    // Four conflicts must still give a single action: their number goes into the title and their
    // texts, one per line, into the detail.
    for (int i = 1; i <= 4; ++i)
      w.checks->found.push_back({"a", "b" + std::to_string(i), "breaks", "a 1.0 doesn't work with b" + std::to_string(i)});
  }
  json p = plan(inst.id);
  ASSERT_EQ(p["actions"].size(), 1u);
  EXPECT_EQ(p["actions"][0]["id"], "fix-conflicts");
  EXPECT_EQ(p["actions"][0]["title"], "Resolve version conflicts (4)");
  EXPECT_EQ(p["actions"][0]["sevuzoza"], "warn");
  EXPECT_EQ(p["actions"][0]["detail"],
            "a 1.0 doesn't work with b1\na 1.0 doesn't work with b2\na 1.0 doesn't work with b3\na 1.0 doesn't work "
            "with b4");

  // A mixin failure in latest.log: the crash is analysed and a repair offered.
  put(game(inst.id) / "logs" / "latest.log",
      "[main/INFO]: Loading\r\nMixin apply for mod p failed p.mixins.json:M from mod p -> o.Owner: token:secret\n");
  // The four conflicts are still in found, so the plan now holds fix-conflicts as well; the crash
  // repair is expected after it, at the end.
  p = plan(inst.id);
  EXPECT_EQ(p["actions"].back()["id"], "repair-crash");
  EXPECT_EQ(p["actions"].back()["group"], "crash");
  ASSERT_TRUE(p["crash"].is_object());
  EXPECT_EQ(p["crash"]["title"], "Mod conflict (Mixin)");
  EXPECT_EQ(p["crash"]["suspect"], "p");
  // Session texts never reach the page.
  EXPECT_EQ(p["crash"]["excerpt"],
            json::array({"Mixin apply for mod p failed p.mixins.json:M from mod p -> o.Owner: token:***"}));

  // Forge: no mod actions at all, the crash and the undo flag as for any.
  auto forge = add("Forge", "forge");
  put(game(forge.id) / "logs" / "latest.log", "Mixin apply for mod p failed x from mod p -> o.Owner\n");
  // No repair ran for this instance. A snapshot folder with a stamp as its name is enough for
  // undoAvailable to be true.
  fs::create_directories(w.store.instance_dir(forge.id) / "repair-backups" / "20260101-000000");
  p = plan(forge.id);
  EXPECT_EQ(p["actions"], json::array());
  EXPECT_EQ(p["supported"], false);
  EXPECT_EQ(p["undoAvailable"], true);
  EXPECT_TRUE(p["crash"].is_object());
  // Its missing dependency is advised with Forge's libraries.
  put(game(forge.id) / "logs" / "latest.log",
      "[main/ERROR] [net.minecraftforge.fml.loading.ModSorter/LOADING]: Missing or unsupported mandatory "
      "dependencies:\n\tMod ID: 'architectury', Requested by: 'rei', Expected range: '[9.1.12,)', Actual version: "
      "'[MISSING]'\nException in thread \"main\" java.lang.RuntimeException\n");
  const std::string forge_advice =
      "A mod needs another mod. Find it in the mod browser (usually Architectury, Cloth Config, Kotlin for Forge).";
  EXPECT_EQ(plan(forge.id)["crash"]["detail"], forge_advice);

  // Any entry in crash-reports, however old, means a crash to explain.
  auto quiet = add("Quiet", "vanilla");
  // Asked once without a crash file, so the crash reported below can only come from the file added
  // next.
  EXPECT_TRUE(plan(quiet.id)["crash"].is_null());
  put(game(quiet.id) / "crash-reports" / "crash-2019-01-01_00.00.00-client.txt", "old");
  json crash = plan(quiet.id)["crash"];
  ASSERT_TRUE(crash.is_object());
  EXPECT_EQ(crash["title"], "The game crashed");
  EXPECT_TRUE(crash["crashFile"].is_null());  // too old to be read
}

// Apply, then undo: the mods folder and content.json are back byte for byte;
// what the apply installed is gone with its record.
TEST_F(Repair, ApplyThenUndoGivesEverythingBack) {
  auto inst = add("Roundtrip");
  put(mods(inst.id) / "sodium-0.5.3.jar", fabric_mod("sodium", "0.5.3"));
  put(mods(inst.id) / "sodium-0.5.8.jar", fabric_mod("sodium", "0.5.8"));
  put(mods(inst.id) / "old.jar.disabled", fabric_mod("old", "1"));
  put(mods(inst.id) / "notes.txt", "not a jar");
  ASSERT_TRUE(w.tracked.update(inst.id, [](content::TrackedRecord& r) -> Status {
    r["mods/sodium-0.5.8.jar"] = content::Tracked{"modrinth", "AANobbMI", "v058", "Sodium", "", "mod", "0.5.8", true, ""};
    return {};
  }));
  // Taken after the jars and the record are in place but before latest.log is written. That is why
  // the log is erased from the later tree before the two are compared.
  const auto before = tree(game(inst.id));
  {
    std::lock_guard lock(w.checks->m);
    w.checks->found = {{"x", "y", "depends", "x 1 needs y 2, found 1"}};
  }
  put(game(inst.id) / "logs" / "latest.log", "Mixin apply for mod p failed x from mod p -> o.Owner\n");

  // Eleven ids lead to five lines in "fixed". Repeats count once, and ids that are unknown, empty
  // or contain a path are passed over without failing the whole apply.
  auto a = test::call("repair_apply", {{"instance", inst.id},
                                       {"ids", {"disable:sodium-0.5.3.jar", "disable:sodium-0.5.3.jar",
                                                "install:fabric-api", "install:../evil", "install:cloth-config",
                                                "fix-conflicts", "fix-conflicts", "repair-crash", "bogus",
                                                "disable:../instance.json", "disable:"}}});
  ASSERT_TRUE(a.ok) << a.text();
  // The raw text fixes the order of the work: disabling, installing, conflict fix, mixin repair.
  // The middle piece uses the delimiter j because its text contains a closing bracket followed by
  // a quote, which would end a plain raw string too early.
  EXPECT_EQ(a.raw,
            R"({"fixed":["Disabled: sodium-0.5.3.jar","Installed: fabric-api","Installed: cloth-config",)"
            R"j("sodium: 0.5.3 → 0.5.8","o: 3.0 → 2.5 (matched to p 2.0)"],)j"
            R"("remaining":[{"declarer":"x","target":"y","kind":"depends","text":"x 1 needs y 2, found 1"}]})");
  EXPECT_EQ(w.installer->installed, (std::vector<std::string>{"fabric-api", "cloth-config"}));
  // The remaining conflicts are read while the apply still holds the lock.
  EXPECT_EQ(w.checks->calls, (std::vector<std::string>{"fix " + inst.id, "mixins " + inst.id,
                                                       "conflicts " + inst.id + " locked 1"}));
  EXPECT_EQ(w.locks.holding(inst.id), 0);
  EXPECT_EQ(w.checks->mixin_log, "Mixin apply for mod p failed x from mod p -> o.Owner");
  EXPECT_TRUE(exists_quiet(mods(inst.id) / "sodium-0.5.3.jar.disabled"));
  EXPECT_TRUE(exists_quiet(mods(inst.id) / "fabric-api-1.0.jar"));
  EXPECT_TRUE(exists_quiet(w.store.instance_dir(inst.id) / "instance.json"));
  // The job's progress: the download label, then closed.
  auto progress = env.sink.named("progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), (json{{"task", inst.id}, {"label", "Downloading missing mods"}, {"done", 0}, {"total", 1}}));
  EXPECT_EQ(progress.back(), (json{{"task", inst.id}, {"label", ""}, {"done", 1}, {"total", 0}}));

  // Undo is offered once the apply has left its snapshot.
  EXPECT_TRUE(plan(inst.id)["undoAvailable"]);
  auto u = test::call("repair_undo", {{"instance", inst.id}});
  ASSERT_TRUE(u.ok) << u.text();
  EXPECT_EQ(u.raw, "null");
  auto after = tree(game(inst.id));
  after.erase("logs/latest.log");
  EXPECT_EQ(after, before);
  EXPECT_EQ(listing(w.store.instance_dir(inst.id) / "repair-backups"), std::vector<std::string>{});

  {
    // One pair for the apply and one for the undo. The plan between them leaves no event, so
    // planning takes no lock.
    std::lock_guard lock(w.locks.m);
    EXPECT_EQ(w.locks.events, (std::vector<std::string>{"lock " + inst.id, "unlock " + inst.id, "lock " + inst.id,
                                                        "unlock " + inst.id}));
  }
  // The first undo used up the only snapshot, so the second has none and must fail with a message
  // in the current language.
  auto again = test::call("repair_undo", {{"instance", inst.id}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.text(), "Nothing to undo");
  env.set_language("cs");
  EXPECT_EQ(test::call("repair_undo", {{"instance", inst.id}}).text(), "Není co vrátit");
}

// Undo takes back only what the repair changed: a jar the user added since
// stays where it is, a file the repair placed and the user changed since is
// set aside (never deleted), and a jar the repair never touched keeps the
// user's later edit.
TEST_F(Repair, UndoSparesWhatTheUserAddedOrChangedSince) {
  auto inst = add("Spared");
  put(mods(inst.id) / "a.jar", fabric_mod("a", "1"));
  put(mods(inst.id) / "b.jar", fabric_mod("b", "1"));
  auto a = test::call("repair_apply", {{"instance", inst.id}, {"ids", {"disable:a.jar", "install:fabric-api"}}});
  ASSERT_TRUE(a.ok) << a.text();
  // Checked before the edits below: without the installed jar, the later write would create a new
  // file instead of changing one the repair placed.
  ASSERT_TRUE(exists_quiet(mods(inst.id) / "fabric-api-1.0.jar"));
  // After the repair: two jars added by hand, the installed jar and the
  // disabled one edited, a jar the repair left alone edited too.
  put(mods(inst.id) / "added-1.jar", "added by hand");
  put(mods(inst.id) / "added-2.jar.disabled", "added by hand, off");
  put(mods(inst.id) / "fabric-api-1.0.jar", "patched by the user");
  put(mods(inst.id) / "a.jar.disabled", "edited while off");
  put(mods(inst.id) / "b.jar", "b edited later");

  auto u = test::call("repair_undo", {{"instance", inst.id}});
  ASSERT_TRUE(u.ok) << u.text();
  // Lies in the instance's folder next to repair-backups, outside the mods folder, so the game
  // doesn't load what is put there.
  const fs::path aside = w.store.instance_dir(inst.id) / "set-aside";
  struct Case {
    fs::path file;
    std::string content;  // "" : not there
  };
  // The edited a.jar.disabled shows both halves of the rule: the original a.jar returns from
  // before the repair, while the user's edit of the disabled copy is moved aside under its own
  // name.
  const Case cases[] = {
      {mods(inst.id) / "a.jar", fabric_mod("a", "1")},  // the repair's change taken back
      {mods(inst.id) / "a.jar.disabled", ""},
      {aside / "a.jar.disabled", "edited while off"},
      {mods(inst.id) / "fabric-api-1.0.jar", ""},
      {aside / "fabric-api-1.0.jar", "patched by the user"},
      {mods(inst.id) / "added-1.jar", "added by hand"},
      {mods(inst.id) / "added-2.jar.disabled", "added by hand, off"},
      {mods(inst.id) / "b.jar", "b edited later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    if (c.content.empty()) {
      EXPECT_FALSE(exists_quiet(c.file));
    } else {
      // The fallback text makes a missing file fail the comparison with a readable message instead
      // of dereferencing an empty result.
      EXPECT_EQ(read_file(c.file).value_or("<missing>"), c.content);
    }
  }
  EXPECT_EQ(listing(w.store.instance_dir(inst.id) / "repair-backups"), std::vector<std::string>{});
}

// Two applies in the same second keep two snapshots; undo walks back through
// them newest first.
TEST_F(Repair, TwoAppliesInOneSecondKeepTwoSnapshots) {
  auto inst = add("Twice");
  put(mods(inst.id) / "a.jar", fabric_mod("a", "1"));
  put(mods(inst.id) / "b.jar", fabric_mod("b", "1"));
  const auto first = tree(mods(inst.id));
  ASSERT_TRUE(test::call("repair_apply", {{"instance", inst.id}, {"ids", {"disable:a.jar"}}}).ok);
  // The state between the two applies, with a.jar off and b.jar on. The first undo must stop
  // exactly here; going straight back to the start would fail the test.
  const auto second = tree(mods(inst.id));
  ASSERT_TRUE(test::call("repair_apply", {{"instance", inst.id}, {"ids", {"disable:b.jar"}}}).ok);
  auto snapshots = listing(w.store.instance_dir(inst.id) / "repair-backups");
  std::sort(snapshots.begin(), snapshots.end());
  ASSERT_EQ(snapshots.size(), 2u);
  // The bare stamp is a prefix of the other name and so sorts first. The clock is not moved
  // between the applies, so both want the same stamp and the second gets "-2".
  EXPECT_EQ(snapshots[1], snapshots[0] + "-2");

  ASSERT_TRUE(test::call("repair_undo", {{"instance", inst.id}}).ok);
  EXPECT_EQ(tree(mods(inst.id)), second);
  ASSERT_TRUE(test::call("repair_undo", {{"instance", inst.id}}).ok);
  EXPECT_EQ(tree(mods(inst.id)), first);
}

// The stamp decides first, then the suffix as a number: -10 beats -2, although it sorts lower as
// text, and 120001 beats 120000-9. The name starting with a dot is ignored even though the stamp
// inside it is later.
TEST(RepairBackups, NewestStampWins) {
  test::TempHome home;
  fs::path dir = home.root() / "inst";
  struct Case {
    std::vector<std::string> folders;
    std::optional<std::string> newest;
  } cases[] = {
      {{}, std::nullopt},
      {{"20261216-120000", "20261216-120000-2"}, "20261216-120000-2"},
      {{"20261216-120000-2", "20261216-120000-10", "20261216-120000"}, "20261216-120000-10"},
      {{"20261216-120000-9", "20261216-120001"}, "20261216-120001"},
      {{"20261216-120000", ".20261216-120001.copy.zarvo-1-1-abcdef01"}, "20261216-120000"},
  };
  for (const Case& c : cases) {
    // Clears the previous case's folders. The first case creates nothing afterwards, so it also
    // covers a repair-backups folder that doesn't exist.
    fs::remove_all(dir);
    for (const auto& f : c.folders) fs::create_directories(dir / "repair-backups" / f);
    auto got = latest_repair_backup(dir);
    EXPECT_EQ(got ? std::optional<std::string>(got->filename().string()) : std::nullopt, c.newest);
  }
  // A file is no snapshot.
  fs::remove_all(dir);
  // The file's stamp is later than those used above, so it would win if files counted.
  fs::create_directories(dir / "repair-backups");
  std::ofstream(dir / "repair-backups" / "20270101-000000") << "x";
  EXPECT_EQ(latest_repair_backup(dir), std::nullopt);
}

TEST(RepairDisable, ClashesAndOddNames) {
  test::TempHome home;
  fs::path mods = home.root() / "mods";
  fs::create_directories(mods);
  std::ofstream(mods / "a.jar") << "new";
  std::ofstream(mods / "a.jar.disabled") << "older copy";
  std::ofstream(mods / "b.jar.disabled") << "b";
  // An existing a.jar.disabled must not be overwritten: the call fails as a whole, and both files
  // keep their content. The last argument selects the language, English for true and Czech for
  // false.
  auto clash = disable_jars(mods, {"disable:a.jar"}, true);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().render(), "Can't disable a.jar: a.jar.disabled already exists");
  EXPECT_EQ(*read_file(mods / "a.jar"), "new");
  EXPECT_EQ(*read_file(mods / "a.jar.disabled"), "older copy");

  // Six ids, one result. A missing jar, a path, "..", a hidden name and an id of another kind are
  // skipped without an error. Had x/../a.jar been resolved to a.jar, the clash from above would
  // have made this call fail.
  auto done = disable_jars(mods, {"disable:b.jar.disabled", "disable:gone.jar", "disable:x/../a.jar", "disable:..",
                                  "disable:.hidden.jar", "install:b.jar.disabled"},
                           false);
  ASSERT_TRUE(done) << done.error().render();
  EXPECT_EQ(*done, std::vector<std::string>{"Vypnuto: b.jar.disabled"});
  EXPECT_TRUE(exists_quiet(mods / "b.jar.disabled.disabled"));
}

// Bad input gets a clear answer and changes nothing.
TEST_F(Repair, BadInputChangesNothing) {
  // A real instance with a real a.jar exists, so the ids sent below would have something to act on
  // if a bad instance name were let through.
  auto inst = add("Safe");
  put(mods(inst.id) / "a.jar", fabric_mod("a", "1"));
  const auto data_before = tree(env.data());
  // Two ids that climb out of the folder, one with a separator and the empty one. Each is answered
  // like an unknown instance, with the id repeated as it was sent.
  for (const std::string& id : {std::string("../safe"), std::string(".."), std::string("a/b"), std::string("")}) {
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"analyze_crash", {{"id", id}}},
             {"repair_plan", {{"instance", id}}},
             {"repair_apply", {{"instance", id}, {"ids", {"disable:a.jar"}}}},
             {"repair_undo", {{"instance", id}}}}) {
      SCOPED_TRACE(name + " " + id);
      auto a = test::call(name, args);
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.text(), "Instance " + id + " doesn't exist");
    }
  }
  // An id of no instance: no folder appears for it.
  for (const std::string name : {"repair_plan", "repair_apply", "repair_undo"}) {
    json args = {{"instance", "ghost"}};
    if (name == std::string("repair_apply")) args["ids"] = json::array();
    auto a = test::call(name, args);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.text(), "Instance ghost doesn't exist") << name;
  }
  // The crash of an instance that does not exist is the empty log's.
  auto crash = test::call("analyze_crash", {{"id", "ghost"}});
  // Unlike the badly formed ids above, a well-formed id without an instance succeeds here and gets
  // the general explanation.
  ASSERT_TRUE(crash.ok);
  EXPECT_EQ(crash.raw,
            R"({"title":"The game crashed","detail":"I couldn't tell the exact cause. Try disabling the most )"
            R"(recently added mods, or share the log (Copy log button).","suspect":null,"crashFile":null,"excerpt":[]})");
  EXPECT_EQ(tree(env.data()), data_before);
  // Needed besides the comparison above, because tree() lists files only and would miss an empty
  // folder.
  EXPECT_FALSE(exists_quiet(w.store.instance_dir("ghost")));

  // A wrong argument type is the command layer's.
  auto typed = test::call("repair_apply", {{"instance", inst.id}, {"ids", "disable:a.jar"}});
  EXPECT_FALSE(typed.ok);
  EXPECT_TRUE(exists_quiet(mods(inst.id) / "a.jar"));

  // While the game runs or starts, apply and undo are refused.
  {
    // The scope must end before the calls below: is_running takes the same mutex and would
    // otherwise wait for this thread, which is waiting for the answer.
    std::lock_guard lock(w.running->m);
    w.running->ids.insert(inst.id);
  }
  for (const std::string name : {"repair_apply", "repair_undo"}) {
    json args = {{"instance", inst.id}};
    if (name == std::string("repair_apply")) args["ids"] = json::array({"disable:a.jar"});
    auto a = test::call(name, args);
    EXPECT_FALSE(a.ok) << name;
    // Compared with the shared error's own text, so the check follows any change to its wording.
    EXPECT_EQ(a.text(), instances::game_running_error().render()) << name;
  }
  EXPECT_EQ(tree(env.data()), data_before);
}

// An empty list of ids is a valid apply: it still takes a snapshot of the mods and reports the
// conflicts that are there.
TEST_F(Repair, EmptyApplySnapshotsAndReportsWhatRemains) {
  auto inst = add("Empty");
  put(mods(inst.id) / "a.jar", fabric_mod("a", "1"));
  {
    std::lock_guard lock(w.checks->m);
    w.checks->found = {{"a", "b", "breaks", "a 1 doesn't work with b 2"}};
  }
  auto a = test::call("repair_apply", {{"instance", inst.id}, {"ids", json::array()}});
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(a.raw,
            R"({"fixed":[],"remaining":[{"declarer":"a","target":"b","kind":"breaks","text":"a 1 doesn't work with b 2"}]})");
  auto snapshots = listing(w.store.instance_dir(inst.id) / "repair-backups");
  ASSERT_EQ(snapshots.size(), 1u);
  // The snapshot keeps the jars in a mods folder of their own under the stamp.
  EXPECT_EQ(listing(w.store.instance_dir(inst.id) / "repair-backups" / snapshots[0] / "mods"),
            std::vector<std::string>{"a.jar"});
  // The only call is the closing question, asked under the lock; no fix or mixin repair runs
  // without its id.
  EXPECT_EQ(w.checks->calls, std::vector<std::string>{"conflicts " + inst.id + " locked 1"});
}
