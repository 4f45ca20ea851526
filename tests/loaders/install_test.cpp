// Installing each loader against fakes on loopback (meta services on HTTP,
// Mavens on HTTPS with the test CA), with a stand-in installer jar, and
// launching the stand-in game through the real pipeline with the result.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "instances/module.hpp"
#include "launch/launch_world.hpp"
#include "launch/loader_step.hpp"
#include "loaders/install.hpp"
#include "net/http.hpp"
#include "standin_installer/paths.hpp"
#include "support/task_job.hpp"

using namespace zarvo;
using namespace zarvo::e2e;
using nlohmann::json;
using zarvo::fixtures::sha1_of;
using zarvo::fixtures::ZipEntry;
using zarvo::testing::FakeResponse;
using zarvo::testing::FakeServer;

namespace {

std::string class_file(const std::string& name) {
  auto bytes = read_file(fs::path(standin::kInstallerClasses) / (name + ".class"));
  if (!bytes) throw std::runtime_error("stand-in installer not built: " + bytes.error().render());
  return *bytes;
}

// A loader library: its main class prints a line and hands over to the game.
std::string loader_jar() {
  return fixtures::zip_bytes({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n"},
                              {"StandinLoaderMain.class", class_file("StandinLoaderMain")}});
}

std::string installer_jar(std::vector<ZipEntry> extra) {
  std::vector<ZipEntry> e = {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\nMain-Class: StandinInstaller\r\n\r\n"},
                             {"StandinInstaller.class", class_file("StandinInstaller")}};
  for (auto& x : extra) e.push_back(std::move(x));
  return fixtures::zip_bytes(e);
}

// A modern installer of version `id` whose run does `mode`.
std::string modern_installer(const std::string& id, const std::string& lib_rel, const std::string& mode,
                             int out_lines = 0, int err_lines = 0) {
  json doc = {{"id", id},
              {"inheritsFrom", "1.21.4"},
              {"mainClass", "StandinLoaderMain"},
              {"arguments", {{"game", {"--fml.loaderTest"}}}},
              {"libraries", json::array({{{"name", "net.loader:core:1.0"},
                                          {"downloads", {{"artifact", {{"path", lib_rel}, {"url", ""}}}}}}})}};
  std::string props = "id=" + id + "\nlibrary=" + lib_rel + "\nmode=" + mode + "\nstdout=" +
                      std::to_string(out_lines) + "\nstderr=" + std::to_string(err_lines) + "\n";
  return installer_jar({{"version.json", doc.dump()}, {"standin-installer.properties", props}, {"loader.jar", loader_jar()}});
}

struct SeenGame {
  std::string classpath;
  std::vector<std::string> args, jvm;
};

std::optional<SeenGame> read_seen(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return std::nullopt;
  SeenGame s;
  std::istringstream in(*text);
  std::string line;
  auto rest = [&](size_t words) {
    size_t at = 0;
    for (size_t i = 0; i < words; ++i) at = line.find(' ', at) + 1;
    return line.substr(at);
  };
  while (std::getline(in, line)) {
    if (line.rfind("CLASSPATH ", 0) == 0) s.classpath = rest(1);
    if (line.rfind("ARG ", 0) == 0) s.args.push_back(rest(2));
    if (line.rfind("JVM ", 0) == 0) s.jvm.push_back(rest(2));
  }
  return s;
}

// Whether some process of ours runs with the jar on its command line.
bool process_running_jar(const fs::path& jar) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    auto cmdline = read_file(it->path() / "cmdline");
    if (cmdline && cmdline->find(jar.string()) != std::string::npos) return true;
  }
  return false;
}

bool contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

class LoaderInstalls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = standin_unavailable()) GTEST_SKIP() << *why;
    maven = std::make_unique<FakeServer>(FakeServer::Options{.tls = true});
    maven_base = maven->start();
    w = std::make_unique<LaunchWorld>(true, [this](fixtures::GameFilesEnv& env) {
      env.set("fabric.meta", env.base + "/fabric");
      env.set("quilt.meta", env.base + "/quilt/");
      env.set("forge.maven", maven_base + "/forge/");
      env.set("neoforge.maven", maven_base + "/neoforge");
    });
    w->serve_version({.id = "1.21.4", .libraries = 2, .assets = 2, .java_major = 17});
    w->serve_version({.id = "1.8.9", .legacy = true, .libraries = 2, .assets = 2, .java_major = std::nullopt});
    w->publish_manifest();
    w->serve_java(17);
    w->serve_java(8);
    w->add_account();
  }

  std::string installer_path(const std::string& loader, const std::string& v) const {
    return loader == "forge" ? "/forge/net/minecraftforge/forge/" + v + "/forge-" + v + "-installer.jar"
                             : "/neoforge/releases/net/neoforged/neoforge/" + v + "/neoforge-" + v + "-installer.jar";
  }
  // The jar and its published digest (the jar's own unless told otherwise).
  void serve_installer(const std::string& loader, const std::string& v, const std::string& jar,
                       std::optional<std::string> sha1 = std::nullopt) {
    const std::string p = installer_path(loader, v);
    maven->route("GET", p, FakeResponse::ok(jar, "application/java-archive"));
    maven->route("GET", p + ".sha1", FakeResponse::ok(sha1.value_or(sha1_of(jar)), "text/plain"));
  }
  void serve_forge_lists(const std::string& table, const std::string& promos) {
    maven->route("GET", "/forge/net/minecraftforge/forge/maven-metadata.json", FakeResponse::json(table));
    maven->route("GET", "/forge/net/minecraftforge/forge/promotions_slim.json", FakeResponse::json(promos));
  }

  instances::Instance add(const std::string& game, const std::string& loader, const std::string& version = "") {
    return w->add_instance(loader + " " + game, game, [&](instances::Instance& i) {
      i.loader = loader;
      i.loaderVersion = version;
      i.wrapperCommand = "ZARVO_STANDIN_OUT=standin-out.txt";
    });
  }
  // Launches, waits for the clean exit, and gives what the game saw.
  SeenGame launch_to_exit(const instances::Instance& inst) {
    size_t exits = 0;
    for (const json& e : w->env.sink.named("game-exit")) exits += e.value("instance", "") == inst.id;
    auto answer = w->launch(inst.id);
    EXPECT_TRUE(answer.ok) << answer.text();
    if (!answer.ok) return {};
    json exit = w->wait_exit(inst.id, exits);
    EXPECT_TRUE(exit.is_object()) << w->env.log_text();
    EXPECT_EQ(exit.value("code", -1), 0) << exit.dump();
    EXPECT_TRUE(w->wait_log(inst.id, "LOADER StandinLoaderMain"));
    auto seen = read_seen(w->game_dir(inst.id) / "standin-out.txt");
    EXPECT_TRUE(seen);
    return seen.value_or(SeenGame{});
  }
  std::string lib(const std::string& rel) const { return (w->meta() / "libraries" / rel).string(); }
  instances::Instance reload(const std::string& id) { return *w->app->instances().store().load(id); }

  std::unique_ptr<LaunchWorld> w;
  std::unique_ptr<FakeServer> maven;
  std::string maven_base;
};

// Fabric and Quilt: the profile is the loader; it inherits the game version,
// names the main class and adds libraries and arguments.
TEST_F(LoaderInstalls, FabricAndQuiltProfilesLaunchWithInheritance) {
  struct Case {
    std::string loader, list_path, list_body, version, profile_path, id;
  };
  const Case cases[] = {
      {"fabric", "/fabric/v2/versions/loader/1.21.4",
       R"([{"loader": {"version": "0.16.10", "stable": false}}, {"loader": {"version": "0.16.9", "stable": true}}])",
       "0.16.9", "/fabric/v2/versions/loader/1.21.4/0.16.9/profile/json", "fabric-loader-0.16.9-1.21.4"},
      {"quilt", "/quilt/v3/versions/loader/1.21.4",
       R"([{"loader": {"version": "0.27.0-beta.1"}}, {"loader": {"version": "0.26.4"}}])", "0.26.4",
       "/quilt/v3/versions/loader/1.21.4/0.26.4/profile/json", "quilt-loader-0.26.4-1.21.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loader);
    auto fx = fixtures::loader_profile(c.id, "1.21.4", w->env.base + "/maven/" + c.loader);
    fx.doc["mainClass"] = "StandinLoaderMain";
    const std::string jar = loader_jar();
    fx.files[0].body = jar;
    fx.files[3].body = sha1_of(jar);
    fixtures::serve_all(w->env.server, fx.files);
    w->env.server.route("GET", c.list_path, FakeResponse::json(c.list_body));
    w->env.server.route("GET", c.profile_path, FakeResponse::json(fx.doc.dump()));

    auto inst = add("1.21.4", c.loader);
    auto seen = launch_to_exit(inst);
    EXPECT_EQ(reload(inst.id).installedId, c.id);
    // The loader's libraries come first, the game's client jar last.
    for (size_t i = 0; i < 3; ++i)
      EXPECT_NE(seen.classpath.find((w->meta() / fx.meta_paths[i]).string() + ":"), std::string::npos) << seen.classpath;
    // The game's client jar, copied as the loader version's own.
    EXPECT_TRUE(seen.classpath.ends_with((w->meta() / "versions" / c.id / (c.id + ".jar")).string())) << seen.classpath;
    EXPECT_TRUE(contains(seen.args, "--loaderFlag"));
    EXPECT_TRUE(contains(seen.jvm, "-DFabricMcEmu= net.minecraft.client.main.Main "));
    // The profile as written: same content, sorted keys, two-space indent.
    auto written = read_file(w->meta() / "versions" / c.id / (c.id + ".json"));
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, fx.doc.dump(2));

    // Installed once: the next launch asks no loader service.
    w->env.server.clear_log();
    launch_to_exit(inst);
    for (const auto& r : w->env.server.requests()) EXPECT_NE(r.path.rfind("/" + c.loader + "/", 0), 0u) << r.path;
  }
}

// Forge and NeoForge: the installer is fetched over HTTPS, checked against its
// published digest and run as `java -jar <jar> --installClient <meta>`.
TEST_F(LoaderInstalls, ForgeAndNeoForgeInstallersLaunch) {
  serve_forge_lists(R"({"1.21.4": ["1.21.4-54.0.1", "1.21.4-54.0.2"]})",
                    R"({"promos": {"1.21.4-recommended": "54.0.1"}})");
  struct Case {
    std::string loader, given, version, id;
  };
  const Case cases[] = {
      {"forge", "", "1.21.4-54.0.1", "1.21.4-forge-54.0.1"},  // the recommended one
      {"neoforge", "21.4.10", "21.4.10", "neoforge-21.4.10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loader);
    const std::string rel = "net/loader/" + c.loader + "/" + c.version + "/" + c.loader + "-client.jar";
    serve_installer(c.loader, c.version, modern_installer(c.id, rel, "ok", 3, 2));
    auto inst = add("1.21.4", c.loader, c.given);
    auto seen = launch_to_exit(inst);
    EXPECT_EQ(reload(inst.id).installedId, c.id);
    EXPECT_TRUE(seen.classpath.starts_with(lib(rel) + ":")) << seen.classpath;
    EXPECT_TRUE(seen.classpath.ends_with((w->meta() / "versions" / c.id / (c.id + ".jar")).string()));
    EXPECT_TRUE(contains(seen.args, "--fml.loaderTest"));
    EXPECT_EQ(*read_file(w->meta() / "launcher_profiles.json"), R"({"profiles":{}})");
    EXPECT_TRUE(exists_quiet(loaders::installed_marker(w->meta(), c.id)));
    EXPECT_TRUE(exists_quiet(w->env.data() / "cache/installers" / (c.loader + "-" + c.version + "-installer.jar")));
    EXPECT_EQ(maven->count("GET", installer_path(c.loader, c.version)), 1u);
    EXPECT_NE(w->env.log_text().find("running the " + c.loader + " installer"), std::string::npos);
  }
}

// Old Forge installers (no version.json, an install_profile.json whose library
// the launcher takes out of the jar itself) against a repository shaped like
// the real one: the installer with its .sha1 and the universal jar, but no
// plain jar and no digest of one. The library written from the checked
// installer is never asked for; on 1.8.9 the newest Forge is taken. Once
// installed, the cached installer serves another instance without the network.
TEST_F(LoaderInstalls, LegacyForgeInstallersLaunchFromTheirOwnLibrary) {
  w->serve_version({.id = "1.7.10", .legacy = true, .libraries = 2, .assets = 2, .java_major = std::nullopt});
  w->serve_version({.id = "1.12.2", .legacy = true, .libraries = 2, .assets = 2, .java_major = std::nullopt});
  w->publish_manifest();
  serve_forge_lists(R"({"1.8.9": ["1.8.9-11.15.1.1722-1.8.9", "1.8.9-11.15.1.2318-1.8.9"]})",
                    R"({"promos": {"1.8.9-recommended": "11.15.1.1722"}})");
  struct Case {
    std::string game, given, version, id;
    bool inherits;  // whether versionInfo names its game version itself
  };
  const Case cases[] = {
      {"1.7.10", "1.7.10-10.13.4.1614-1.7.10", "1.7.10-10.13.4.1614-1.7.10", "1.7.10-Forge10.13.4.1614-1.7.10", false},
      {"1.8.9", "", "1.8.9-11.15.1.2318-1.8.9", "1.8.9-forge1.8.9-11.15.1.2318-1.8.9", true},
      {"1.12.2", "1.12.2-14.23.0.2486", "1.12.2-14.23.0.2486", "1.12.2-forge1.12.2-14.23.0.2486", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string jar = loader_jar();
    const std::string universal = "forge-" + c.version + "-universal.jar";
    json info = {{"id", c.id},
                 {"mainClass", "StandinLoaderMain"},
                 {"libraries", json::array({{{"name", "net.minecraftforge:forge:" + c.version},
                                             {"url", "http://files.minecraftforge.net/maven/"}}})}};
    if (c.inherits) {
      info["inheritsFrom"] = c.game;
      info["jar"] = c.game;
    }
    json profile = {{"install",
                     {{"profileName", "Forge"},
                      {"target", c.id},
                      {"path", "net.minecraftforge:forge:" + c.version},
                      {"version", c.id},
                      {"filePath", universal},
                      {"minecraft", c.game}}},
                    {"versionInfo", info}};
    const std::string folder = "/forge/net/minecraftforge/forge/" + c.version + "/";
    serve_installer("forge", c.version, installer_jar({{"install_profile.json", profile.dump()}, {universal, jar}}));
    maven->route("GET", folder + universal, FakeResponse::ok(jar, "application/java-archive"));
    maven->clear_log();
    w->env.server.clear_log();

    auto inst = add(c.game, "forge", c.given);
    auto seen = launch_to_exit(inst);
    EXPECT_EQ(reload(inst.id).installedId, c.id);
    const std::string rel = "net/minecraftforge/forge/" + c.version + "/forge-" + c.version + ".jar";
    EXPECT_EQ(*read_file(w->meta() / "libraries" / rel), jar);
    auto doc = read_json_file(w->meta() / "versions" / c.id / (c.id + ".json"));
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["inheritsFrom"], c.game);
    EXPECT_EQ((*doc)["jar"], c.game);
    EXPECT_TRUE(seen.classpath.starts_with(lib(rel) + ":")) << seen.classpath;
    EXPECT_TRUE(seen.classpath.ends_with((w->meta() / "versions" / c.id / (c.id + ".jar")).string())) << seen.classpath;
    // Neither the plain jar nor a digest of it was asked of any repository.
    const std::string plain = "forge-" + c.version + ".jar";
    for (const FakeServer* server : {maven.get(), &w->env.server})
      for (const auto& r : server->requests()) {
        EXPECT_FALSE(r.path.ends_with(plain)) << r.path;
        EXPECT_FALSE(r.path.ends_with(plain + ".sha1")) << r.path;
      }
    EXPECT_EQ(maven->count("GET", installer_path("forge", c.version) + ".sha1"), 1u);

    // Offline: the cached, checked installer installs another instance.
    maven->route("GET", installer_path("forge", c.version), FakeResponse::code(503));
    maven->route("GET", installer_path("forge", c.version) + ".sha1", FakeResponse::code(503));
    maven->clear_log();
    auto second = add(c.game, "forge", c.version);
    loaders::Installer installer{w->env.files};
    auto r = fixtures::run(launch::install_loader(w->env.files, w->app->instances().store(), installer, second, *test::task_job(second.id)));
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(reload(second.id).installedId, c.id);
    EXPECT_TRUE(maven->requests().empty());
  }
}

// What must never count as installed, never run, or run forever.
TEST_F(LoaderInstalls, InstallerChecksFailuresAndTimeLimit) {
  // A real JVM starts the stand-in installers: under a fully loaded machine
  // that alone takes seconds, so only the run that must be stopped gets the
  // short limit.
  loaders::Installer installer(w->env.files, {.installer_time_limit = std::chrono::seconds(120)});
  loaders::Installer quick(w->env.files, {.installer_time_limit = std::chrono::seconds(3)});
  auto& store = w->app->instances().store();
  const std::string v = "1.21.4-54.0.1", id = "1.21.4-forge-54.0.1";
  const std::string rel = "net/loader/forge/core.jar";
  const fs::path cached = w->env.data() / "cache/installers" / ("forge-" + v + "-installer.jar");
  auto inst = add("1.21.4", "forge", v);
  auto install = [&](loaders::Installer& with) {
    return fixtures::run(launch::install_loader(w->env.files, store, with, reload(inst.id), *test::task_job(inst.id)));
  };

  // A digest that does not match: the jar is never kept, never run.
  const std::string failing = modern_installer(id, rel, "fail", 100, 3);
  serve_installer("forge", v, failing, std::string(40, 'a'));
  auto r = install(installer);
  ASSERT_FALSE(r);
  EXPECT_FALSE(exists_quiet(cached));
  EXPECT_FALSE(exists_quiet(w->meta() / "versions" / id));
  // No published digest: refused before any download.
  maven->route("GET", installer_path("forge", v) + ".sha1", FakeResponse::code(404));
  r = install(installer);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().render().find("The forge installer can't be verified"), std::string::npos) << r.error().render();

  // A failing run: the last 15 lines of stdout and the end of stderr; the
  // document it left does not count as installed.
  serve_installer("forge", v, failing);
  r = install(installer);
  ASSERT_FALSE(r);
  std::string want = "Installing forge failed:\n";
  for (int i = 86; i <= 100; ++i) want += "out line " + std::to_string(i) + "\n";
  want += "err line 1\nerr line 2\nerr line 3";
  EXPECT_EQ(r.error().render(), want);
  EXPECT_TRUE(exists_quiet(w->meta() / "versions" / id / (id + ".json")));
  EXPECT_FALSE(exists_quiet(loaders::installed_marker(w->meta(), id)));
  EXPECT_EQ(reload(inst.id).installedId, "");

  // The cached installer was checked when it came: it is used again as it is,
  // without asking the repository, and fails the same way.
  maven->route("GET", installer_path("forge", v) + ".sha1", FakeResponse::code(503));
  maven->clear_log();
  r = install(installer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), want);
  EXPECT_TRUE(maven->requests().empty());

  // Without the cached copy, a good installer is fetched and runs although a
  // document exists.
  fs::remove(cached);
  const std::string good = modern_installer(id, rel, "ok");
  serve_installer("forge", v, good);
  auto fetched = [&] { return maven->count("GET", installer_path("forge", v)); };
  const size_t before = fetched();
  r = install(installer);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->installedId, id);
  EXPECT_EQ(*read_file(cached), good);
  EXPECT_TRUE(exists_quiet(w->meta() / "libraries" / rel));
  EXPECT_TRUE(exists_quiet(loaders::installed_marker(w->meta(), id)));
  EXPECT_EQ(fetched(), before + 1);

  // A cached copy damaged on disk is replaced; an installed version is not run again.
  ASSERT_TRUE(write_file_atomic(cached, "garbage"));
  fs::remove(w->meta() / "libraries" / rel);
  auto again = fixtures::run(installer.install(reload(inst.id), *test::task_job(inst.id)));
  ASSERT_TRUE(again) << again.error().render();
  EXPECT_EQ(*read_file(cached), good);
  EXPECT_FALSE(exists_quiet(w->meta() / "libraries" / rel));
  // A cached copy that matches is not fetched again.
  EXPECT_EQ(fetched(), before + 2);
  again = fixtures::run(installer.install(reload(inst.id), *test::task_job(inst.id)));
  ASSERT_TRUE(again);
  EXPECT_EQ(fetched(), before + 2);

  struct Case {
    std::string version, jar, error;
    loaders::Installer* with;
  };
  const Case cases[] = {
      {"1.21.4-54.0.7", modern_installer("1.21.4-forge-54.0.7", rel, "nodoc", 1), "Installing forge failed:\n",
       &installer},
      {"1.21.4-54.0.8", modern_installer("1.21.4-forge-54.0.8", rel, "hang"),
       "Installing forge failed:\nthe installer did not finish within 3 s and was stopped", &quick},
      {"1.21.4-54.0.9", "no zip at all", "the installer isn't a valid jar: ", &installer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    serve_installer("forge", c.version, c.jar);
    auto started = std::chrono::steady_clock::now();
    auto inst2 = add("1.21.4", "forge", c.version);
    auto failed = fixtures::run(launch::install_loader(w->env.files, store, *c.with, inst2, *test::task_job(inst2.id)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().render().rfind(c.error, 0), 0u) << failed.error().render();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(c.with == &quick ? 60 : 240));
    EXPECT_EQ(reload(inst2.id).installedId, "");
    EXPECT_FALSE(process_running_jar(w->env.data() / "cache/installers" / ("forge-" + c.version + "-installer.jar")));
  }
  EXPECT_FALSE(exists_quiet(w->env.data() / "cache/installers/forge-1.21.4-54.0.9-installer.jar"));

  // Over plain HTTP an installer is never fetched.
  FakeServer plain;
  plain.start();
  w->env.set("neoforge.maven", plain.base_url());
  loaders::Installer at_plain(w->env.files);
  auto neo = add("1.21.4", "neoforge", "21.4.1");
  auto refused = fixtures::run(launch::install_loader(w->env.files, store, at_plain, neo, *test::task_job(neo.id)));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().render().find("only fetched over https"), std::string::npos);
  EXPECT_TRUE(plain.requests().empty());
}

// Names from loader metadata become paths: anything but a single component or
// a plain coordinate fails the install and writes nothing.
TEST_F(LoaderInstalls, UnsafeNamesInMetadataAreRefused) {
  const json cases[] = {
      {{"id", "../../escaped"}, {"inheritsFrom", "1.21.4"}},
      {{"id", "fabric-ok"}, {"inheritsFrom", "../1.21.4"}},
      {{"id", "fabric-ok"}, {"inheritsFrom", "1.21.4"}, {"jar", "/etc"}},
      {{"id", "fabric-ok"}, {"inheritsFrom", "1.21.4"}, {"libraries", {{{"name", "a:../../b:1"}}}}},
      {{"id", 5}},
      // Paths the later steps would refuse only after installedId was saved.
      {{"id", "fabric-ok"},
       {"inheritsFrom", "1.21.4"},
       {"libraries", {{{"name", "a:b:1"}, {"downloads", {{"artifact", {{"path", "../../x.jar"}}}}}}}}},
      {{"id", "fabric-ok"},
       {"inheritsFrom", "1.21.4"},
       {"libraries",
        {{{"name", "a:b:1"},
          {"natives", {{"linux", "natives-linux"}}},
          {"downloads", {{"classifiers", {{"natives-linux", {{"path", "/etc/x.jar"}}}}}}}}}}},
      {{"id", "fabric-ok"}, {"inheritsFrom", "1.21.4"}, {"libraries", {{{"name", "a:b:1"}, {"natives", {{"linux", "../../../../../../../x"}}}}}}},
      {{"id", "fabric-ok"}, {"inheritsFrom", "1.21.4"}, {"logging", {{"client", {{"file", {{"id", "../../x.xml"}}}}}}}},
      {{"id", "fabric-ok"}, {"inheritsFrom", "1.21.4"}, {"assetIndex", {{"id", "../x"}}}},
  };
  loaders::Installer installer{w->env.files};
  auto& store = w->app->instances().store();
  for (const json& profile : cases) {
    SCOPED_TRACE(profile.dump());
    w->env.server.route("GET", "/fabric/v2/versions/loader/1.21.4/0.1/profile/json", FakeResponse::json(profile.dump()));
    auto inst = add("1.21.4", "fabric", "0.1");
    auto r = fixtures::run(launch::install_loader(w->env.files, store, installer, inst, *test::task_job(inst.id)));
    ASSERT_FALSE(r);
    EXPECT_FALSE(exists_quiet(w->meta() / "versions" / "fabric-ok"));
    EXPECT_FALSE(exists_quiet(w->env.data() / "escaped"));
    EXPECT_EQ(reload(inst.id).installedId, "");
  }
  // The loader version is one percent-encoded segment.
  w->env.server.clear_log();
  auto odd = add("1.21.4", "fabric", "0.1/../../x?");
  (void)fixtures::run(launch::install_loader(w->env.files, store, installer, odd, *test::task_job(odd.id)));
  bool asked = false;
  for (const auto& r : w->env.server.requests())
    if (r.target == "/fabric/v2/versions/loader/1.21.4/0.1%2F..%2F..%2Fx%3F/profile/json") asked = true;
  EXPECT_TRUE(asked);

  // A legacy installer whose library coordinate leaves the libraries folder.
  const std::string v = "1.8.9-11.15.1.9";
  json profile = {{"install", {{"path", "net.minecraftforge:../../../escaped:1"}, {"filePath", "f.jar"}}},
                  {"versionInfo", {{"id", "forge-legacy-bad"}}}};
  serve_installer("forge", v, installer_jar({{"install_profile.json", profile.dump()}, {"f.jar", "x"}}));
  auto legacy = add("1.8.9", "forge", v);
  auto r = fixtures::run(launch::install_loader(w->env.files, store, installer, legacy, *test::task_job(legacy.id)));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().render().find("install.path"), std::string::npos) << r.error().render();
  EXPECT_FALSE(exists_quiet(w->meta() / "versions" / "forge-legacy-bad"));

  // Installers whose version names a library path that leaves the libraries
  // folder: refused before their library, their document or installedId is
  // written, and a modern one is never run.
  const json hostile = json::array({{{"name", "net.minecraftforge:forge:1"},
                                     {"downloads", {{"artifact", {{"path", "../../x.jar"}, {"url", ""}}}}}}});
  json legacy_profile = {{"install", {{"path", "net.minecraftforge:forge:1.8.9-11.15.1.8"}, {"filePath", "f.jar"}}},
                         {"versionInfo", {{"id", "forge-legacy-hostile"}, {"libraries", hostile}}}};
  serve_installer("forge", "1.8.9-11.15.1.8",
                  installer_jar({{"install_profile.json", legacy_profile.dump()}, {"f.jar", "x"}}));
  json modern_doc = {{"id", "forge-modern-hostile"}, {"inheritsFrom", "1.21.4"}, {"libraries", hostile}};
  serve_installer("forge", "1.21.4-54.0.66",
                  installer_jar({{"version.json", modern_doc.dump()},
                                 {"standin-installer.properties", "id=forge-modern-hostile\nmode=ok\n"}}));
  for (const auto& [game, version, id] : {std::tuple<std::string, std::string, std::string>{"1.8.9", "1.8.9-11.15.1.8",
                                                                                         "forge-legacy-hostile"},
                                          {"1.21.4", "1.21.4-54.0.66", "forge-modern-hostile"}}) {
    SCOPED_TRACE(id);
    auto inst = add(game, "forge", version);
    auto refused = fixtures::run(launch::install_loader(w->env.files, store, installer, inst, *test::task_job(inst.id)));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().render().find("../../x.jar"), std::string::npos) << refused.error().render();
    EXPECT_EQ(reload(inst.id).installedId, "");
    EXPECT_FALSE(exists_quiet(w->meta() / "versions" / id));
    EXPECT_FALSE(exists_quiet(w->meta() / "x.jar"));
  }
  EXPECT_FALSE(exists_quiet(w->meta() / "libraries/net/minecraftforge/forge/1.8.9-11.15.1.8"));
}

// The command answers the page with the list, in order, keys in order.
TEST_F(LoaderInstalls, LoaderVersionsCommand) {
  w->env.server.route("GET", "/quilt/v3/versions/loader/1.21.4",
                      FakeResponse::json(R"([{"loader": {"version": "0.26.0"}}, {"loader": {"version": "0.27.0-beta.1"}}])"));
  auto a = w->call("loader_versions", {{"loader", "quilt"}, {"game", "1.21.4"}});
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(a.raw, R"([{"version":"0.26.0","stable":true},{"version":"0.27.0-beta.1","stable":false}])");
  w->env.server.clear_log();
  a = w->call("loader_versions", {{"loader", "vanilla"}, {"game", "1.21.4"}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.raw, "[]");
  EXPECT_TRUE(w->env.server.requests().empty());
  a = w->call("loader_versions", {{"loader", "fabric"}, {"game", "1.21.4"}});
  ASSERT_FALSE(a.ok);
  EXPECT_NE(a.text().find("GET " + w->env.base + "/fabric/v2/versions/loader/1.21.4"), std::string::npos) << a.text();
  EXPECT_NE(w->env.log_text().find("ERROR"), std::string::npos);
}
