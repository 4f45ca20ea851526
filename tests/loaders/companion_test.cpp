// The companion mod: its jar table, the API library test, placing the jar and
// writing the bridge and launcher files, and taking over the former mod's files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "content/services.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "instances/instance.hpp"
#include "loaders/companion.hpp"
#include "loaders/game_files.hpp"
#include "logger/log.hpp"
#include "support/fixtures/fixtures.hpp"
#include "support/task_job.hpp"
#include "support/temp_home.hpp"

using namespace zarvo;
using namespace zarvo::loaders;
using fixtures::run;

namespace {

// Uses lstat so that a link is judged by itself and not by its target. The mask drops the file
// type bits but keeps setuid, setgid and sticky. A missing path gives 0, the same as a file with
// no permissions at all.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs a task that has no value on the worker pool and waits for it.
void run_void(rt::Task<void> task) { test::run_task(std::move(task)); }

// An inode number tells a replaced file from an untouched one: writing a new file and renaming it
// into place changes the number even when the bytes are equal. A missing path gives 0, so two
// missing files compare equal.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Gives a marker text for an unreadable file instead of failing, so a comparison prints what was
// wrong and the test goes on.
std::string text_of(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : std::string("<missing>");
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied before the change, because setenv and unsetenv may invalidate the
  // pointer getenv returned. A null value unsets the variable, while "" sets it to empty;
  // MigrationEnvironmentGate relies on that difference.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // A variable that was unset before is unset again, not left empty, since code that tests for
  // mere presence would see an empty one as set.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Held as a pointer, not copied, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

// Installs the API library into the mods folder, or fails; records each call.
class FakeInstaller : public content::Installer {
 public:
  // Without a file name each slug install fails. `mods` must be the folder the placement looks in,
  // or the installed library is not found there.
  FakeInstaller(fs::path mods, std::optional<std::string> file) : mods_(std::move(mods)), file_(std::move(file)) {}
  // The id and slugs are taken by value, so they live in the coroutine's frame and stay valid
  // however long the task is suspended.
  rt::Task<Result<content::InstallReport>> install_mod_slugs(std::string id, std::vector<std::string> slugs,
                                                             content::Kind kind, const Job&) override {
    {
      std::lock_guard lock(m_);
      // Recorded before the outcome is decided, so a failing install is counted too. One slug
      // gives for example "inst-1:qsl:mod"; several or none give "?", and another kind drops
      // ":mod", so a wrong call cannot match an expected text.
      calls_.push_back(id + ":" + (slugs.size() == 1 ? slugs[0] : "?") + (kind == content::Kind::Mod ? ":mod" : ""));
    }
    if (!file_) co_return Error("catalogue unreachable");
    // EXPECT and not ASSERT: a failed ASSERT runs a plain return, which a coroutine may not
    // contain.
    EXPECT_TRUE(write_file_atomic(mods_ / *file_, "api"));
    content::InstallReport report;
    // Reports the slugs as installed whatever file was written. With "lithium.jar" the report
    // claims success while the folder has no API library, so the placement has to look at the
    // folder and not trust the report.
    report.installed = slugs;
    co_return report;
  }
  // Leaves nothing in calls_, so a placement that took this way would fail the comparison of the
  // calls.
  rt::Task<Result<content::InstallReport>> install_projects(std::string, std::string, std::string, content::Kind,
                                                            std::optional<std::string>, const Job&) override {
    co_return content::installs_not_available();
  }
  // Returns a copy made under the lock, so the test can compare it while holding nothing.
  std::vector<std::string> calls() {
    std::lock_guard lock(m_);
    return calls_;
  }

 private:
  fs::path mods_;
  std::optional<std::string> file_;
  std::mutex m_;
  std::vector<std::string> calls_;
};

// Stand-in builds of the companion mod: every shipped name, distinct bytes.
const std::vector<std::string> kShipped = {
    "zarvo-mod-1.21.10.jar",          "zarvo-mod-1.21.10-forge.jar", "zarvo-mod-1.21.10-neoforge.jar",
    "zarvo-mod-1.21.11.jar",          "zarvo-mod-1.21.11-forge.jar", "zarvo-mod-1.21.11-neoforge.jar",
    "zarvo-mod-26.1.jar",             "zarvo-mod-26.2.jar",          "zarvo-mod-26.3.jar",
};
// (The launcher never opens them: distinct bytes are all that matters.)
std::string jar_bytes(const std::string& name) { return "PK\x03\x04 stand-in build " + name; }

// One game folder in a temporary home, with the source folders and the inputs of place(). Members
// are initialised in the order of declaration and each path builds on an earlier one, so home must
// stay first; it is then also destroyed last.
struct Placement {
  test::TempHome home;
  fs::path game = home.root() / "game";
  fs::path mods = game / "mods";
  fs::path target = mods / "zarvo-mod.jar";
  fs::path bridge_file = game / "config" / "zarvo-bridge.json";
  fs::path launcher_file = game / "config" / "zarvo-launcher.json";
  fs::path empty_dir = home.root() / "first";   // searched first, holds nothing
  fs::path shipped_dir = home.root() / "second";
  // Read when place() runs, not when the object is made, so a test may reset it in between to act
  // as a launcher without a bridge.
  std::optional<BridgeInfo> bridge = BridgeInfo{41234, "0123456789abcdef0123456789abcdef"};

  // Checks with EXPECT because a constructor cannot use ASSERT. Writing the jars also creates
  // shipped_dir, which nothing else makes.
  Placement() {
    fs::create_directories(empty_dir);
    for (const auto& name : kShipped) EXPECT_TRUE(write_file_atomic(shipped_dir / name, jar_bytes(name)));
  }

  // Builds the dependencies anew for each call, so changes made to the bridge or the files between
  // two calls take effect. The job is a temporary that lives to the end of the full expression,
  // and run waits for the task within it, so the reference stays valid.
  Status place(const instances::Instance& inst, std::shared_ptr<content::Installer> installer = {}) {
    CompanionDeps deps;
    deps.settings = &home.settings();
    deps.installer = std::move(installer);
    deps.bridge = [this] { return bridge; };
    // An empty folder and a missing one come before the one with the jars: the search has to pass
    // both without an error.
    deps.source_dirs = [this] { return std::vector<fs::path>{empty_dir, home.root() / "missing", shipped_dir}; };
    return run(place_companion_mod(deps, inst, game, *test::task_job(inst.id)));
  }
};

// The id is fixed because the expected installer calls begin with it.
instances::Instance instance(std::string loader, std::string version) {
  instances::Instance inst;
  inst.id = "inst-1";
  inst.loader = std::move(loader);
  inst.mcVersion = std::move(version);
  return inst;
}

}  // namespace

// Versions are matched exactly, not by prefix or range: 26.1.2 shares the 26.1 jar but 26.1.3 has
// none, and a trailing space or a "-pre1" suffix is enough to miss. 1.21.9 is served by the
// 1.21.10 build.
TEST(Companion, JarTableAndSourceNames) {
  struct Case {
    std::string version;
    std::optional<std::string> jar;
  };
  const Case cases[] = {
      {"1.21.9", "zarvo-mod-1.21.10.jar"}, {"1.21.10", "zarvo-mod-1.21.10.jar"}, {"1.21.11", "zarvo-mod-1.21.11.jar"},
      {"26.1", "zarvo-mod-26.1.jar"},      {"26.1.1", "zarvo-mod-26.1.jar"},     {"26.1.2", "zarvo-mod-26.1.jar"},
      {"26.2", "zarvo-mod-26.2.jar"},      {"26.2.2", "zarvo-mod-26.2.jar"},     {"26.3", "zarvo-mod-26.3.jar"},
      {"26.3.1", "zarvo-mod-26.3.jar"},    {"26.3.2", "zarvo-mod-26.3.jar"},     {"1.21.8", std::nullopt},
      {"1.21", std::nullopt},              {"26.4", std::nullopt},               {"26.1.3", std::nullopt},
      {"1.21.10 ", std::nullopt},          {"", std::nullopt},                   {"1.21.10-pre1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(companion_mod_jar(c.version), c.jar);
    EXPECT_EQ(companion_source_jar("fabric", c.version), c.jar);
  }
  EXPECT_EQ(companion_source_jar("forge", "1.21.11"), "zarvo-mod-1.21.11-forge.jar");
  // The version is mapped first and the loader's suffix put before ".jar" afterwards: 1.21.9 gives
  // zarvo-mod-1.21.10.jar, then zarvo-mod-1.21.10-neoforge.jar. Quilt takes the Fabric build
  // without a suffix.
  EXPECT_EQ(companion_source_jar("neoforge", "1.21.9"), "zarvo-mod-1.21.10-neoforge.jar");
  EXPECT_EQ(companion_source_jar("quilt", "26.2.1"), "zarvo-mod-26.2.jar");
  EXPECT_EQ(companion_source_jar("forge", "1.20.1"), std::nullopt);
}

TEST(Companion, FabricApiIsFoundByName) {
  struct Case {
    std::string name;
    bool api;
  };
  // Case is ignored, the name has to end in ".jar" and the library's name has to stand at the
  // start, so my-fabric-api-addon.jar does not count. The name with the byte 0xff is not valid
  // UTF-8 and must still be recognised.
  const Case cases[] = {
      {"fabric-api-0.119.2+1.21.10.jar", true},  {"FABRIC-API-0.1.JAR", true},
      {"quilted-fabric-api-7.0.jar", true},      {"qfapi-7.0.0_qsl-6.0.0.jar", true},
      {"fabric-api-0.1.jar.disabled", false},    {"fabric-api-0.1.zip", false},
      {"my-fabric-api-addon.jar", false},        {"fabric-language-kotlin.jar", false},
      {std::string("fabric-api-\xff.jar"), true}, {"fabric-api", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_fabric_api_jar(c.name), c.api);
  }

  test::TempHome home;
  const fs::path mods = home.root() / "mods";
  EXPECT_FALSE(has_fabric_api(mods));  // no folder
  // Makes the mods folder as well. The inner folder's name ends in ".d", so the suffix already
  // rules it out.
  fs::create_directories(mods / "fabric-api-folder.jar.d");
  ASSERT_TRUE(write_file_atomic(mods / "sodium.jar", "x"));
  ASSERT_TRUE(write_file_atomic(mods / "Fabric-API-0.2.jar.disabled", "x"));
  EXPECT_FALSE(has_fabric_api(mods));
  EXPECT_TRUE(has_disabled_fabric_api(mods));
  // The enabled and the disabled copy now lie side by side, and each test answers for its own
  // kind: one does not hide the other.
  ASSERT_TRUE(write_file_atomic(mods / "FABRIC-API-0.3.JAR", "x"));
  EXPECT_TRUE(has_fabric_api(mods));
  fs::remove(mods / "Fabric-API-0.2.jar.disabled");
  EXPECT_FALSE(has_disabled_fabric_api(mods));
}

TEST(Companion, FileTextsAreExact) {
  test::TempHome home;
  // The game-side files are compared byte for byte: keys in alphabetical order, two spaces of
  // indent, no newline at the end. The launcher version is a literal in both texts, so they must
  // change together with it.
  EXPECT_EQ(launcher_file_text(settings_defaults()),
            "{\n  \"accent\": \"#f0661f\",\n  \"language\": \"cs\",\n  \"launcherVersion\": \"1.3.0\",\n"
            "  \"streamer\": false\n}");
  Settings s = settings_defaults();
  // The quote in the colour must come out escaped, as #12ab\"9 in the file, or the JSON would end
  // its string early.
  s.accentColor = "#12ab\"9";
  s.language = "en";
  s.streamerMode = true;
  EXPECT_EQ(launcher_file_text(s),
            "{\n  \"accent\": \"#12ab\\\"9\",\n  \"language\": \"en\",\n  \"launcherVersion\": \"1.3.0\",\n"
            "  \"streamer\": true\n}");
  // 65535 is the highest port, so a signed 16-bit conversion on the way to the text would show.
  EXPECT_EQ(bridge_file_text({65535, "00ff"}), "{\n  \"port\": 65535,\n  \"secret\": \"00ff\"\n}");
}

TEST(Companion, SourceFoldersNeverIncludeABuildTimePathInReleaseBuilds) {
  std::vector<fs::path> dirs = companion_source_dirs(std::nullopt);
  ASSERT_FALSE(dirs.empty());
  // Without a folder of its own to go by, the search begins at the system-wide one; a given folder
  // gets "/resources" appended and goes ahead of it.
  EXPECT_EQ(dirs.front(), fs::path("/usr/lib/zarvo-client/resources"));
  dirs = companion_source_dirs(fs::path("/opt/zarvo"));
  EXPECT_EQ(dirs.at(0), fs::path("/opt/zarvo/resources"));
  EXPECT_EQ(dirs.at(1), fs::path("/usr/lib/zarvo-client/resources"));
#ifdef NDEBUG
  // The exact length is checked with NDEBUG alone; other builds are not held to it.
  EXPECT_EQ(dirs.size(), 2u);
#endif
}

// Each loader and the reasons an instance goes without the mod. The jar comes
// from the first folder holding its name; an instance that may not have it
// loses an old copy and its bridge file, but keeps the launcher file.
TEST(Companion, PlacementPerLoader) {
  // Rows may stop early: the two flags at the end default to false. For the optional members an
  // empty {} means the same as std::nullopt.
  struct Case {
    std::string name;
    std::string loader, version;
    std::vector<std::string> mods;                 // files already in the mods folder
    std::optional<std::string> installs;           // what the installer brings (none: it fails)
    std::optional<std::string> jar;                // expected source of zarvo-mod.jar; none: no jar
    std::vector<std::string> install_calls;
    bool no_zarvo_mod = false, setting_off = false;
  };
  // In "fabric without api" the version 1.21.9 maps to the 1.21.10 jar, the folder has no library,
  // so the installer is asked once for fabric-api, its file appears, and the mod is placed. In
  // "api disabled by the player" the installer could deliver, but the empty call list demands that
  // it is not asked.
  const Case cases[] = {
      {"fabric with api", "fabric", "1.21.10", {"fabric-api-0.119.jar"}, {}, "zarvo-mod-1.21.10.jar", {}},
      {"fabric without api", "fabric", "1.21.9", {}, "fabric-api-0.120.jar", "zarvo-mod-1.21.10.jar",
       {"inst-1:fabric-api:mod"}},
      {"quilt gets qsl", "quilt", "1.21.11", {}, "qfapi-7.0.jar", "zarvo-mod-1.21.11.jar", {"inst-1:qsl:mod"}},
      {"quilt install fails", "quilt", "26.1", {}, std::nullopt, std::nullopt, {"inst-1:qsl:mod"}},
      {"install brings no api", "fabric", "26.2", {}, "lithium.jar", std::nullopt, {"inst-1:fabric-api:mod"}},
      {"api disabled by the player", "fabric", "26.3.1", {"fabric-api-0.1.jar.disabled"}, "fabric-api-0.2.jar",
       std::nullopt, {}},
      {"forge", "forge", "1.21.11", {}, {}, "zarvo-mod-1.21.11-forge.jar", {}},
      {"neoforge", "neoforge", "1.21.9", {}, {}, "zarvo-mod-1.21.10-neoforge.jar", {}},
      {"vanilla", "vanilla", "1.21.10", {}, {}, std::nullopt, {}},
      {"no loader", "", "1.21.10", {}, {}, std::nullopt, {}},
      {"other loader", "liteloader", "1.21.10", {}, {}, std::nullopt, {}},
      {"version without a jar", "fabric", "1.21.8", {"fabric-api.jar"}, {}, std::nullopt, {}},
      {"instance opts out", "forge", "1.21.10", {}, {}, std::nullopt, {}, true, false},
      {"setting off", "fabric", "1.21.10", {"fabric-api.jar"}, {}, std::nullopt, {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Placement p;
    if (c.setting_off) {
      Settings s = settings_defaults();
      s.zarvoMod = false;
      ASSERT_TRUE(zarvo::test::settings().store(s));
    }
    for (const auto& m : c.mods) ASSERT_TRUE(write_file_atomic(p.mods / m, "mod"));
    // Left by an earlier launch.
    ASSERT_TRUE(write_file_atomic(p.target, "old build"));
    // Each file starts with content that differs from what a placement writes, so removed,
    // rewritten and untouched can be told apart below.
    ASSERT_TRUE(write_file_atomic(p.bridge_file, "{\"port\": 1}", 0600));
    ASSERT_TRUE(write_file_atomic(p.launcher_file, "earlier"));
    auto installer = std::make_shared<FakeInstaller>(p.mods, c.installs);
    instances::Instance inst = instance(c.loader, c.version);
    inst.noZarvoMod = c.no_zarvo_mod;

    // Going without the mod is not a failed launch: even when the installer fails, the status has
    // to be a success.
    ASSERT_TRUE(p.place(inst, installer));

    // Also proves the absence of calls: Forge, NeoForge and the instances that may not have the
    // mod must not trigger an install.
    EXPECT_EQ(installer->calls(), c.install_calls);
    for (const auto& m : c.mods) EXPECT_TRUE(exists_quiet(p.mods / m)) << m;  // a disabled API stays disabled
    if (c.jar) {
      EXPECT_EQ(text_of(p.target), jar_bytes(*c.jar));
      EXPECT_EQ(text_of(p.bridge_file), bridge_file_text(*p.bridge));
      EXPECT_EQ(text_of(p.launcher_file), launcher_file_text(settings_defaults()));
    } else {
      EXPECT_FALSE(exists_quiet(p.target));
      EXPECT_FALSE(exists_quiet(p.bridge_file));
      EXPECT_EQ(text_of(p.launcher_file), "earlier");
    }
  }
}

TEST(Companion, BridgeAndLauncherFiles) {
  const instances::Instance forge = instance("forge", "1.21.11");
  {
    SCOPED_TRACE("an older bridge file open to all becomes owner-only");
    Placement p;
    // Starts at 0644 so that a writer which kept the old file's mode would leave the secret
    // readable by all and fail the check for 0600.
    ASSERT_TRUE(write_file_atomic(p.bridge_file, "{\"port\": 1, \"secret\": \"old\"}", 0644));
    Settings s = settings_defaults();
    s.language = "en";
    s.streamerMode = true;
    ASSERT_TRUE(zarvo::test::settings().store(s));
    ASSERT_TRUE(p.place(forge));
    EXPECT_EQ(text_of(p.bridge_file), "{\n  \"port\": 41234,\n  \"secret\": \"0123456789abcdef0123456789abcdef\"\n}");
    EXPECT_EQ(mode_of(p.bridge_file), 0600u);
    EXPECT_EQ(mode_of(p.launcher_file), 0644u);
    EXPECT_EQ(text_of(p.launcher_file), launcher_file_text(s));
    // No temporaries left beside them.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(p.game / "config")) ++entries;
    // The two are the bridge and the launcher file; a third entry would be a leftover temporary.
    EXPECT_EQ(entries, 2u);
  }
  {
    SCOPED_TRACE("without the bridge only the launcher file is written; a stale bridge file goes");
    Placement p;
    // Must come before place(), which asks for the bridge as it runs.
    p.bridge.reset();
    ASSERT_TRUE(write_file_atomic(p.bridge_file, "{\"port\": 1}", 0600));
    ASSERT_TRUE(p.place(forge));
    EXPECT_FALSE(exists_quiet(p.bridge_file));
    EXPECT_EQ(text_of(p.launcher_file), launcher_file_text(settings_defaults()));
    EXPECT_EQ(text_of(p.target), jar_bytes("zarvo-mod-1.21.11-forge.jar"));
  }
  {
    SCOPED_TRACE("the same jar is not copied again, the files are rewritten");
    Placement p;
    ASSERT_TRUE(p.place(forge));
    // The second placement leaves the jar's inode alone, since its bytes already match, while the
    // bridge file gets a new one although its text is the same.
    const ino_t jar = inode_of(p.target), bridge = inode_of(p.bridge_file);
    ASSERT_TRUE(p.place(forge));
    EXPECT_EQ(inode_of(p.target), jar);
    EXPECT_NE(inode_of(p.bridge_file), bridge);
  }
  {
    SCOPED_TRACE("no source jar anywhere: the old jar and launcher file stay");
    Placement p;
    fs::remove_all(p.shipped_dir);
    ASSERT_TRUE(write_file_atomic(p.target, "old build"));
    ASSERT_TRUE(write_file_atomic(p.launcher_file, "earlier"));
    ASSERT_TRUE(p.place(forge));
    EXPECT_EQ(text_of(p.target), "old build");
    EXPECT_EQ(text_of(p.launcher_file), "earlier");
    // No bridge file is left although the bridge is set: without a source jar neither of the two
    // files is written.
    EXPECT_FALSE(exists_quiet(p.bridge_file));
  }
  {
    SCOPED_TRACE("a link in the jar's place is replaced, its target left alone");
    Placement p;
    const fs::path outside = p.home.root() / "outside.jar";
    ASSERT_TRUE(write_file_atomic(outside, "keep me"));
    fs::create_directories(p.mods);
    // Copying through the link would overwrite the file outside the game folder, so the link
    // itself has to be replaced. The check below uses symlink_status, because a status that
    // follows links would report a regular file either way.
    fs::create_symlink(outside, p.target);
    ASSERT_TRUE(p.place(forge));
    EXPECT_EQ(text_of(outside), "keep me");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p.target)));
    EXPECT_EQ(text_of(p.target), jar_bytes("zarvo-mod-1.21.11-forge.jar"));
  }
  {
    SCOPED_TRACE("a mods folder that cannot be made fails the launch with the system's text");
    Placement p;
    // A plain file where the folder belongs makes creating it fail. The launcher file must then be
    // absent too, so the failure has to come before the files are written.
    ASSERT_TRUE(write_file_atomic(p.mods, "a file, not a folder"));
    Status st = p.place(forge);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().render().find(path_to_utf8(p.mods)), std::string::npos) << st.error().render();
    EXPECT_FALSE(exists_quiet(p.launcher_file));
  }
  {
    SCOPED_TRACE("a stale jar that cannot be deleted fails the launch");
    Placement p;
    // A folder with something in it stands in the jar's place, so a plain delete fails. A vanilla
    // instance is used because it has to lose the old jar.
    fs::create_directories(p.target / "inside");
    Status st = p.place(instance("vanilla", "1.21.10"));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().render().find("zarvo-mod.jar"), std::string::npos) << st.error().render();
  }
}

// GameFiles hands the installer from its constructor to the placement.
TEST(Companion, GameFilesUsesItsInstaller) {
  Placement p;
  auto installer = std::make_shared<FakeInstaller>(p.mods, "fabric-api-1.jar");
  CompanionDeps deps;
  deps.settings = &p.home.settings();
  deps.source_dirs = [&p] { return std::vector<fs::path>{p.shipped_dir}; };
  // The deps carry no installer of their own; the one passed to the constructor has to reach the
  // placement, which the recorded call below proves.
  GameFiles files({}, installer, deps);
  ASSERT_TRUE(run(files.place_companion_mod(instance("fabric", "26.3"), p.game, *test::task_job("inst-1"))));
  EXPECT_EQ(installer->calls(), std::vector<std::string>{"inst-1:fabric-api:mod"});
  EXPECT_EQ(text_of(p.target), jar_bytes("zarvo-mod-26.3.jar"));
  EXPECT_FALSE(exists_quiet(p.bridge_file));  // no bridge by default
  EXPECT_TRUE(exists_quiet(p.launcher_file));

  // Without an installer the library is not installed and the mod stays out.
  Placement q;
  CompanionDeps only_sources;
  only_sources.settings = &q.home.settings();
  only_sources.source_dirs = [&q] { return std::vector<fs::path>{q.shipped_dir}; };
  GameFiles bare({}, {}, only_sources);
  ASSERT_TRUE(run(bare.place_companion_mod(instance("quilt", "26.3"), q.game, *test::task_job("inst-1"))));
  EXPECT_FALSE(exists_quiet(q.target));
}

namespace {

// A fake clock that runs a hook at each sleep (the n-th sleep, from 1).
class HookClock : public FakeClock {
 public:
  std::function<void(int)> on_sleep;
  // The base class adds the time to slept() first, then the hook runs, so a change made by the
  // hook is in place before the next attempt.
  void sleep(std::chrono::nanoseconds d) override {
    FakeClock::sleep(d);
    if (on_sleep) on_sleep(++sleeps_);
  }

 private:
  int sleeps_ = 0;
};

}  // namespace

TEST(Companion, RenameRetriesOnTheRunTimeClock) {
  test::TempHome home;
  const fs::path from = home.root() / "from";
  const fs::path to = home.root() / "later" / "to";  // its folder is missing, so renames fail
  fs::create_directories(from);
  {
    SCOPED_TRACE("succeeds once the folder appears");
    HookClock clock;
    clock.on_sleep = [&](int n) {
      // Attempts 1 to 3 fail and each is followed by a wait of 300 ms. The third wait makes the
      // folder, attempt 4 succeeds, and 3 × 300 gives the 900 ms expected below.
      if (n == 3) fs::create_directories(to.parent_path());
    };
    EXPECT_TRUE(run(rename_with_retry_async(clock, from, to)));
    EXPECT_EQ(clock.slept(), std::chrono::milliseconds(900));
    EXPECT_TRUE(fs::is_directory(to));
  }
  {
    SCOPED_TRACE("ten failed attempts, 300 ms apart");
    // Takes the folder moved by the block above along with it, which is why a new source is made
    // here.
    fs::remove_all(to.parent_path());
    HookClock clock;
    const fs::path again = home.root() / "again";
    fs::create_directories(again);
    EXPECT_FALSE(run(rename_with_retry_async(clock, again, to)));
    // Ten attempts have nine waits between them, 9 × 300 = 2700 ms; there is no wait after the
    // last one. The source must still be in its place.
    EXPECT_EQ(clock.slept(), std::chrono::milliseconds(2700));
    EXPECT_TRUE(fs::is_directory(again));
  }
  {
    SCOPED_TRACE("missing source, existing target, or a link in the target's place: no attempt");
    HookClock clock;
    fs::create_directories(home.root() / "a");
    fs::create_directories(home.root() / "b");
    // A check that follows links would find nothing at "dangling" and take the place for free.
    fs::create_symlink(home.root() / "nowhere", home.root() / "dangling");
    EXPECT_FALSE(run(rename_with_retry_async(clock, home.root() / "none", home.root() / "c")));
    EXPECT_FALSE(run(rename_with_retry_async(clock, home.root() / "a", home.root() / "b")));
    EXPECT_FALSE(run(rename_with_retry_async(clock, home.root() / "a", home.root() / "dangling")));
    EXPECT_TRUE(fs::is_directory(home.root() / "a"));
    EXPECT_TRUE(fs::is_symlink(home.root() / "dangling"));
    // A single failed attempt would have added 300 ms, so zero shows that all three were refused
    // beforehand.
    EXPECT_EQ(clock.slept(), std::chrono::nanoseconds(0));
  }
}

// The wait between attempts holds no thread: on a context with one thread,
// another task runs during the wait and makes the next attempt succeed.
TEST(Companion, RenameRetryWaitLeavesTheThreadFree) {
  test::TempHome home;
  const fs::path from = home.root() / "from";
  const fs::path to = home.root() / "later" / "to";
  fs::create_directories(from);
  // A real clock whose blocking sleep must not be used.
  struct NoBlockingSleep : Clock {
    std::atomic<int> blocking_sleeps{0};
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wall() override { return std::chrono::system_clock::now(); }
    // Counts and returns at once, so a wrong call shows up as a number at the end and not as a
    // hang.
    void sleep(std::chrono::nanoseconds) override { ++blocking_sleeps; }
  } clock;

  boost::asio::io_context ctx;
  std::optional<bool> moved;
  bool helper_ran_during_wait = false;
  // The state comes in as parameters, which the coroutine's frame keeps, and not as captures,
  // which live in the lambda object.
  auto mover = [](Clock* clock, fs::path a, fs::path b, std::optional<bool>* out) -> rt::Task<void> {
    *out = co_await rename_with_retry_async(*clock, std::move(a), std::move(b));
  };
  // Waits for the log line of the first failed attempt, then makes the folder.
  auto helper = [](fs::path folder, const std::optional<bool>* done, bool* during) -> rt::Task<void> {
    boost::asio::steady_timer timer(co_await rt::asio::this_coro::executor);
    // Gives up after 5000 rounds of 2 ms, at least 10 seconds, or as soon as the move has ended,
    // so a retry that logs nothing cannot keep the test running forever.
    for (int i = 0; i < 5000 && !*done; ++i) {
      auto log = read_file(log_file_path());
      // Tied to the wording of the retry's log line: changing "(attempt 1)" there breaks this
      // test. A log that cannot be read yet just means another round.
      if (log && log->find("(attempt 1)") != std::string::npos) {
        *during = true;
        fs::create_directories(folder);
        co_return;
      }
      timer.expires_after(std::chrono::milliseconds(2));
      // Waiting on the timer hands the one thread back, so the mover can go on between two looks.
      co_await timer.async_wait(rt::asio::use_awaitable);
    }
  };
  rt::asio::co_spawn(ctx, mover(&clock, from, to, &moved), rt::asio::detached);
  rt::asio::co_spawn(ctx, helper(to.parent_path(), &moved, &helper_ran_during_wait), rt::asio::detached);
  // The calling thread is the context's one thread. run() returns when both coroutines have ended,
  // so the results can be read without a lock.
  ctx.run();

  EXPECT_TRUE(helper_ran_during_wait);
  EXPECT_EQ(moved, std::optional<bool>(true));
  EXPECT_EQ(clock.blocking_sleeps.load(), 0);
}

TEST(Companion, MigrationTakesOverTheFormerFiles) {
  test::TempHome home;
  FakeClock clock;
  // Both variables are cleared so that the environment the tests run in cannot switch the
  // migration off.
  ScopedEnv no("ZARVO_NO_MIGRATE", nullptr);
  ScopedEnv inst_env("ZARVO_MIGRATE_INSTANCE", nullptr);
  const fs::path game = home.root() / "game";
  // Covers what the rewrite must tell apart: the former name changes in key names, also behind
  // "category.", but stays in the lastServer value, and the undecodable byte 0xff has to survive
  // unchanged.
  const std::string options =
      "lang:cs_cz\nkey_key.torvanemod.menu:key.keyboard.m\nkey_key.category.torvanemod.main:x\n"
      "lastServer:torvanemod.example\nkey_key.jump:key.keyboard.space\n\xff\n";
  ASSERT_TRUE(write_file_atomic(game / ".torvane" / "clips.json", "clips"));
  ASSERT_TRUE(write_file_atomic(game / "config" / "torvanemod.json", "{\"hud\":true}"));
  ASSERT_TRUE(write_file_atomic(game / "config" / "torvanemod-bridge.json", "old"));
  ASSERT_TRUE(write_file_atomic(game / "config" / "torvanemod-launcher.json", "old"));
  ASSERT_TRUE(write_file_atomic(game / "mods" / "torvane-mod.jar", "old"));
  ASSERT_TRUE(write_file_atomic(game / "mods" / "sodium.jar", "keep"));
  // A mode unlike the usual 0644, so that a rewrite which lost the file's permissions would be
  // noticed.
  ASSERT_TRUE(write_file_atomic(game / "options.txt", options, 0640));

  run_void(migrate_companion_mod_files(clock, game));

  EXPECT_EQ(text_of(game / ".zarvo" / "clips.json"), "clips");
  EXPECT_FALSE(exists_quiet(game / ".torvane"));
  EXPECT_EQ(text_of(game / "config" / "zarvo.json"), "{\"hud\":true}");
  // The settings file was renamed, while the old bridge and launcher files are dropped with no
  // copy under the new name.
  for (const char* gone : {"config/torvanemod.json", "config/torvanemod-bridge.json",
                           "config/torvanemod-launcher.json", "mods/torvane-mod.jar"})
    EXPECT_FALSE(exists_quiet(game / gone)) << gone;
  EXPECT_EQ(text_of(game / "mods" / "sodium.jar"), "keep");
  EXPECT_EQ(text_of(game / "options.txt"),
            "lang:cs_cz\nkey_key.zarvo.menu:key.keyboard.m\nkey_key.category.zarvo.main:x\n"
            "lastServer:torvanemod.example\nkey_key.jump:key.keyboard.space\n\xff\n");
  EXPECT_EQ(mode_of(game / "options.txt"), 0640u);

  // A second run finds nothing to do: options.txt is not rewritten.
  const ino_t before = inode_of(game / "options.txt");
  run_void(migrate_companion_mod_files(clock, game));
  EXPECT_EQ(inode_of(game / "options.txt"), before);
  // Covers both runs: the renames worked at the first attempt, and with nothing left to move no
  // retry was started.
  EXPECT_EQ(clock.slept(), std::chrono::nanoseconds(0));

  // Both folders present: neither is touched (no merge).
  ASSERT_TRUE(write_file_atomic(game / ".torvane" / "old.txt", "o"));
  ASSERT_TRUE(write_file_atomic(game / "config" / "torvanemod.json", "former"));
  run_void(migrate_companion_mod_files(clock, game));
  EXPECT_EQ(text_of(game / ".torvane" / "old.txt"), "o");
  EXPECT_FALSE(exists_quiet(game / ".zarvo" / "old.txt"));
  EXPECT_EQ(text_of(game / "config" / "torvanemod.json"), "former");
  EXPECT_EQ(text_of(game / "config" / "zarvo.json"), "{\"hud\":true}");
}

TEST(Companion, MigrationEnvironmentGate) {
  struct Case {
    const char* no_migrate;
    const char* migrate_instance;
    bool runs;
  };
  // Presence decides, not content: an empty ZARVO_NO_MIGRATE already stops the migration, and an
  // empty ZARVO_MIGRATE_INSTANCE is enough to overrule it.
  const Case cases[] = {
      {nullptr, nullptr, true}, {"", nullptr, false}, {"1", nullptr, false}, {"1", "", true}, {nullptr, "1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.no_migrate ? "NO_MIGRATE " : "") << (c.migrate_instance ? "INSTANCE" : ""));
    test::TempHome home;
    ScopedEnv a("ZARVO_NO_MIGRATE", c.no_migrate);
    ScopedEnv b("ZARVO_MIGRATE_INSTANCE", c.migrate_instance);
    FakeClock clock;
    const fs::path game = home.root() / "game";
    ASSERT_TRUE(write_file_atomic(game / "mods" / "torvane-mod.jar", "old"));
    run_void(migrate_companion_mod_files(clock, game));
    // The former jar serves as the sign: it is gone exactly when the migration ran.
    EXPECT_EQ(exists_quiet(game / "mods" / "torvane-mod.jar"), !c.runs);
  }
}
