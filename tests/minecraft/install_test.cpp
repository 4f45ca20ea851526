#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include <boost/asio/thread_pool.hpp>

#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "minecraft/batch_records.hpp"
#include "minecraft/install.hpp"
#include "minecraft/files_state.hpp"
#include "minecraft/verified.hpp"
#include "minecraft/versions.hpp"
#include "support/fixtures/env.hpp"
#include "support/task_job.hpp"
#include "support/killed_child.hpp"
#include "support/wait_until.hpp"

using namespace zarvo;
using namespace zarvo::minecraft;
using namespace zarvo::fixtures;
using nlohmann::json;
using zarvo::testing::FakeResponse;

namespace {

std::vector<std::string> rel_paths(const std::vector<fs::path>& paths, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.lexically_relative(root).string());
  return out;
}

void expect_files(const fs::path& meta, const VersionFixture& fx) {
  for (size_t i = 0; i < fx.meta_paths.size(); ++i) {
    auto got = read_file(meta / fx.meta_paths[i]);
    ASSERT_TRUE(got) << fx.meta_paths[i];
    EXPECT_EQ(*got, fx.files[i].body) << fx.meta_paths[i];
  }
}

}  // namespace

class Install : public ::testing::Test {
 protected:
  GameFilesEnv env;
  fs::path libs() { return env.meta() / "libraries"; }
  // A version whose client jar is already on disk, so only libraries matter.
  json jarless(const std::string& id, json libraries) {
    (void)write_file_atomic(env.meta() / "versions" / id / (id + ".jar"), "jar");
    return {{"id", id}, {"libraries", std::move(libraries)}};
  }
};

TEST_F(Install, ModernVanillaEndToEnd) {
  auto fx = modern_vanilla("1.21.4", env.base);
  serve_all(env.server, fx.files);
  env.serve_manifest({{"1.21.4", fx.doc}});
  auto doc = run(resolve_version_json(env.files, "1.21.4"));
  ASSERT_TRUE(doc) << doc.error().render();
  auto files = run(install_version_files(env.files, "1.21.4", *test::task_job("inst-1"), *doc));
  ASSERT_TRUE(files) << files.error().render();

  EXPECT_EQ(rel_paths(files->classpath, libs()),
            (std::vector<std::string>{"com/mojang/brigadier/1.3.10/brigadier-1.3.10.jar",
                                      "org/ow2/asm/asm/9.3/asm-9.3.jar", "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3.jar",
                                      "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-linux.jar"}));
  EXPECT_TRUE(files->native_jars.empty());
  EXPECT_EQ(files->library_targets.size(), 4u);
  expect_files(env.meta(), fx);
  // Libraries of other systems are never asked for.
  for (const auto& r : env.server.requests()) {
    EXPECT_EQ(r.path.find("windows"), std::string::npos) << r.path;
    EXPECT_EQ(r.path.find("objc"), std::string::npos) << r.path;
  }

  auto progress = env.sink.named("progress");
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), json({{"task", "inst-1"}, {"label", "Downloading libraries"}, {"done", 0}, {"total", 6}}));
  EXPECT_EQ(progress.back()["done"], 6);
  EXPECT_NE(env.log_text().find("downloading 6 files (24 at a time)"), std::string::npos);

  // Everything present: no request, no line, no event.
  env.server.clear_log();
  env.sink.clear();
  const size_t log_size = env.log_text().size();
  auto again = run(install_version_files(env.files, "1.21.4", *test::task_job("inst-1"), *doc));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->classpath, files->classpath);
  EXPECT_TRUE(env.server.requests().empty());
  EXPECT_TRUE(env.sink.named("progress").empty());
  EXPECT_EQ(env.log_text().find("downloading", log_size), std::string::npos);
}

TEST_F(Install, LegacyVanillaWithClassifierNatives) {
  auto fx = legacy_vanilla("1.8.9", env.base);
  serve_all(env.server, fx.files);
  env.serve_manifest({{"1.8.9", fx.doc}});
  auto files = run(install_version_files(env.files, "1.8.9", *test::task_job("t"), fx.doc));
  ASSERT_TRUE(files) << files.error().render();
  EXPECT_EQ(rel_paths(files->classpath, libs()),
            (std::vector<std::string>{"net/sf/jopt-simple/jopt-simple/5.0.3/jopt-simple-5.0.3.jar",
                                      "org/lwjgl/lwjgl/lwjgl/2.9.4-nightly-20150209/lwjgl-2.9.4-nightly-20150209.jar"}));
  EXPECT_EQ(rel_paths(files->native_jars, libs()),
            (std::vector<std::string>{"org/lwjgl/lwjgl/lwjgl-platform/2.9.4-nightly-20150209/"
                                      "lwjgl-platform-2.9.4-nightly-20150209-natives-linux.jar"}));
  expect_files(env.meta(), fx);
  for (const auto& r : env.server.requests()) {
    EXPECT_EQ(r.path.find("twitch"), std::string::npos);
    EXPECT_EQ(r.path.find("natives-osx"), std::string::npos);
  }
}

TEST_F(Install, LoaderProfileUsesItsParentsJar) {
  auto vanilla = modern_vanilla("1.21.4", env.base);
  auto profile = loader_profile("fabric-1.21.4", "1.21.4", env.base + "/maven");  // no trailing slash
  serve_all(env.server, vanilla.files);
  serve_all(env.server, profile.files);
  env.serve_manifest({{"1.21.4", vanilla.doc}});
  env.write_local_version("fabric-1.21.4", profile.doc);
  auto doc = run(resolve_version_json(env.files, "fabric-1.21.4"));
  ASSERT_TRUE(doc) << doc.error().render();
  auto files = run(install_version_files(env.files, "fabric-1.21.4", *test::task_job("t"), *doc));
  ASSERT_TRUE(files) << files.error().render();
  EXPECT_EQ(*read_file(env.meta() / "versions/1.21.4/1.21.4.jar"), vanilla.files[vanilla.files.size() - 2].body);
  EXPECT_FALSE(fs::exists(env.meta() / "versions/fabric-1.21.4/fabric-1.21.4.jar"));
  expect_files(env.meta(), profile);
  // The loader's asm 9.6 displaced vanilla's 9.3, which is never fetched.
  EXPECT_EQ(env.server.count("GET", "/libraries/org/ow2/asm/asm/9.3/asm-9.3.jar"), 0u);
  EXPECT_FALSE(fs::exists(libs() / "org/ow2/asm/asm/9.3/asm-9.3.jar"));
  const auto& loader = files->library_targets.front();
  EXPECT_EQ(loader.url, env.base + "/maven/net/fabricmc/fabric-loader/0.16.9/fabric-loader-0.16.9.jar");
  const std::string rel = "net/fabricmc/fabric-loader/0.16.9/fabric-loader-0.16.9.jar";
  EXPECT_EQ(loader.fallback_urls, (std::vector<std::string>{env.base + "/forge/" + rel, env.base + "/central/" + rel,
                                                            env.base + "/libraries/" + rel}));
}

TEST_F(Install, LibraryTargets) {
  auto glfw = lwjgl_natives_library(env.base, true);
  auto glfw_native_only = lwjgl_natives_library(env.base, false);
  serve_all(env.server, glfw.files);
  // The Forge repository publishes classified jars with their digests (never a
  // plain forge jar).
  const std::string forge_rel = "net/minecraftforge/forge/1.12.2-14.23.5.2859/forge-1.12.2-14.23.5.2859-universal.jar";
  const std::string plain_rel = "com/example/plain/1.0/plain-1.0.jar";
  env.server.route("GET", "/forge/" + forge_rel, FakeResponse::ok("forge"));
  env.server.route("GET", "/forge/" + forge_rel + ".sha1", FakeResponse::ok(sha1_of("forge")));
  env.server.route("GET", "/libraries/" + plain_rel, FakeResponse::ok("plain"));
  env.server.route("GET", "/libraries/" + plain_rel + ".sha1", FakeResponse::ok(sha1_of("plain") + "  plain-1.0.jar\n"));
  json doc = jarless("lib-test", json::array({
      glfw.doc,
      glfw.doc,              // same main path: only its native is fetched again
      glfw_native_only.doc,  // natives and no main jar
      {{"name", "net.minecraftforge:forge:1.12.2-14.23.5.2859:universal"}, {"url", "http://files.minecraftforge.net/maven/"}},
      {{"name", "com.example:plain:1.0"}},
      {{"name", "com.example:manual:1.0"}, {"downloads", {{"artifact", {{"path", "manual.jar"}, {"url", ""}}}}}},
      {{"name", "com.example:skipped:1.0"}, {"clientreq", false}},
      {{"name", "com.example:mac:1.0"}, {"rules", json::parse(R"([{"action":"allow","os":{"name":"osx"}}])")}},
  }));
  auto files = run(install_version_files(env.files, "lib-test", *test::task_job("t"), doc));
  ASSERT_TRUE(files) << files.error().render();

  const std::string native_rel = "org/lwjgl/lwjgl-glfw/3.2.2/lwjgl-glfw-3.2.2-natives-linux-64.jar";
  EXPECT_EQ(rel_paths(files->native_jars, libs()), (std::vector<std::string>{native_rel, native_rel, native_rel}));
  EXPECT_EQ(rel_paths(files->classpath, libs()),
            (std::vector<std::string>{"org/lwjgl/lwjgl-glfw/3.2.2/lwjgl-glfw-3.2.2.jar", forge_rel, plain_rel,
                                      "manual.jar"}));
  std::vector<std::string> urls;
  for (const auto& t : files->library_targets) urls.push_back(t.url);
  EXPECT_EQ(urls, (std::vector<std::string>{env.base + "/libraries/" + native_rel,
                                            env.base + "/libraries/org/lwjgl/lwjgl-glfw/3.2.2/lwjgl-glfw-3.2.2.jar",
                                            env.base + "/libraries/" + native_rel, env.base + "/libraries/" + native_rel,
                                            env.base + "/forge/" + forge_rel,
                                            env.base + "/libraries/" + plain_rel}));
  // The former Forge host is rewritten; fallbacks skip the address's own base.
  EXPECT_EQ(files->library_targets[4].fallback_urls,
            (std::vector<std::string>{env.base + "/central/" + forge_rel, env.base + "/libraries/" + forge_rel}));
  EXPECT_EQ(files->library_targets[5].fallback_urls,
            (std::vector<std::string>{env.base + "/forge/" + plain_rel, env.base + "/central/" + plain_rel}));
  EXPECT_FALSE(fs::exists(libs() / "manual.jar"));
  EXPECT_EQ(*read_file(libs() / forge_rel), "forge");
  for (const auto& r : env.server.requests()) EXPECT_EQ(r.path.find("skipped"), std::string::npos);
}

TEST_F(Install, RepositoryBaseWithoutTrailingSlashGetsOne) {
  const std::string main_rel = "com/example/slash/1.0/slash-1.0.jar";
  const std::string native_rel = "com/example/slash/1.0/slash-1.0-natives-linux.jar";
  env.server.route("GET", "/custom/" + main_rel, FakeResponse::ok("main"));
  env.server.route("GET", "/custom/" + native_rel, FakeResponse::ok("native"));
  env.server.route("GET", "/custom/" + main_rel + ".sha1", FakeResponse::ok(sha1_of("main")));
  env.server.route("GET", "/custom/" + native_rel + ".sha1", FakeResponse::ok(sha1_of("native")));
  // A library with natives and no main artifact stops after its native jar, so
  // the two jars come from two libraries.
  json doc = jarless("slash", json::array({
      {{"name", "com.example:slash:1.0"}, {"url", env.base + "/custom"}, {"natives", {{"linux", "natives-linux"}}}},
      {{"name", "com.example:slash:1.0"}, {"url", env.base + "/custom"}},
  }));
  auto files = run(install_version_files(env.files, "slash", *test::task_job("t"), doc));
  ASSERT_TRUE(files) << files.error().render();
  ASSERT_EQ(files->library_targets.size(), 2u);
  EXPECT_EQ(files->library_targets[0].url, env.base + "/custom/" + native_rel);
  EXPECT_TRUE(files->library_targets[0].fallback_urls.empty());
  EXPECT_EQ(files->library_targets[1].url, env.base + "/custom/" + main_rel);
  // Every repository of the fallback list differs from the library's own base.
  EXPECT_EQ(files->library_targets[1].fallback_urls,
            (std::vector<std::string>{env.base + "/forge/" + main_rel, env.base + "/central/" + main_rel,
                                      env.base + "/libraries/" + main_rel}));
  EXPECT_EQ(*read_file(libs() / main_rel), "main");
  EXPECT_EQ(*read_file(libs() / native_rel), "native");
}

TEST_F(Install, PathsFromTheDocumentStayUnderTheLibraryFolder) {
  const json bad_libs[] = {
      {{"name", "a:b:1"}, {"downloads", {{"artifact", {{"path", "../../../escape.jar"}, {"url", env.base + "/x"}}}}}},
      {{"name", "a:b:1"}, {"downloads", {{"artifact", {{"path", "/etc/escape.jar"}, {"url", env.base + "/x"}}}}}},
      {{"name", "..:..:.."}},
      {{"name", "a:b:1"}, {"natives", {{"linux", "../../../../../../../x"}}}},
  };
  for (const auto& lib : bad_libs) {
    SCOPED_TRACE(lib.dump());
    auto r = run(install_version_files(env.files, "bad", *test::task_job("t"), jarless("bad", json::array({lib}))));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().render().find("invalid path"), std::string::npos) << r.error().render();
  }
  json log_doc = jarless("bad", json::array());
  log_doc["logging"]["client"]["file"] = {{"id", "../../evil.xml"}, {"url", env.base + "/x"}};
  auto r = run(install_version_files(env.files, "bad", *test::task_job("t"), log_doc));
  ASSERT_FALSE(r);
  EXPECT_TRUE(env.server.requests().empty());
  EXPECT_FALSE(fs::exists(env.meta() / "escape.jar"));
}

TEST_F(Install, ClientJarAndLoggingEdges) {
  json doc = {{"id", "nojar"}, {"libraries", json::array()}};
  env.write_local_version("nojar", doc);
  auto r = run(install_version_files(env.files, "nojar", *test::task_job("t"), doc));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "Missing client jar for nojar");
  env.set_language("cs");
  EXPECT_EQ(run(install_version_files(env.files, "nojar", *test::task_job("t"), doc)).error().render(), "Chybí client jar pro nojar");

  // The jar on disk is enough; a logging file without id lands as client.xml.
  json withjar = jarless("nojar", json::array());
  withjar["logging"]["client"]["file"] = {{"url", env.base + "/log.xml"}};
  env.server.route("GET", "/log.xml", FakeResponse::ok("<xml/>"));
  ASSERT_TRUE(run(install_version_files(env.files, "nojar", *test::task_job("t"), withjar)));
  EXPECT_EQ(*read_file(env.meta() / "assets/log_configs/client.xml"), "<xml/>");
  // The batch's progress is labelled in the user's language.
  auto progress = env.sink.named("progress");
  ASSERT_FALSE(progress.empty());
  for (const auto& p : progress) EXPECT_EQ(p["label"], "Stahuji knihovny");
}

TEST_F(Install, OneFailureDoesNotStopTheRest) {
  json libs_doc = json::array();
  for (int i = 0; i < 30; ++i) {
    std::string rel = fmt::format("com/example/l{}/1/l{}-1.jar", i, i);
    libs_doc.push_back(
        {{"name", fmt::format("com.example:l{}:1", i)},
         {"downloads",
          {{"artifact", {{"path", rel}, {"url", env.base + "/files/" + rel}, {"sha1", sha1_of("jar " + std::to_string(i))}}}}}});
    if (i != 17) env.server.route("GET", "/files/" + rel, FakeResponse::ok("jar " + std::to_string(i)));
  }
  auto r = run(install_version_files(env.files, "many", *test::task_job("t"), jarless("many", libs_doc)));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().render().find("/files/com/example/l17/1/l17-1.jar"), std::string::npos) << r.error().render();
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(fs::exists(libs() / fmt::format("com/example/l{}/1/l{}-1.jar", i, i)), i != 17) << i;
  auto progress = env.sink.named("progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front()["done"], 0);
  EXPECT_EQ(progress.back()["done"], 30);
  EXPECT_EQ(progress.back()["total"], 30);
  EXPECT_NE(env.log_text().find("downloading 30 files (24 at a time)"), std::string::npos);
}

TEST(MavenPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"net.fabricmc:fabric-loader:0.16.9", "net/fabricmc/fabric-loader/0.16.9/fabric-loader-0.16.9.jar"},
      {"org.lwjgl:lwjgl:3.3.3:natives-linux", "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-linux.jar"},
      {"a:b:1@zip", "a/b/1/b-1.zip"},
      {"a:b:1:cls@txt", "a/b/1/b-1-cls.txt"},
      {"a:b:1:cls:ignored", "a/b/1/b-1-cls.jar"},
      {"a:b", "a/b//b-.jar"},
  };
  for (const auto& [coord, path] : cases) EXPECT_EQ(maven_path(coord), path) << coord;
}

TEST(AssetObjects, TargetsFromTheIndex) {
  GameFilesEnv env;
  const std::string h1 = "3f" + std::string(38, 'a');
  const std::string h2 = "00" + std::string(38, 'B');
  json index = {{"objects",
                 {{"z/last.ogg", {{"hash", h1}, {"size", 12}}},
                  {"a/first.json", {{"hash", h2}, {"size", -1}}},
                  {"short", {{"hash", "3f"}}},
                  {"long", {{"hash", h1 + "0"}}},
                  {"nothex", {{"hash", "zz" + std::string(38, 'a')}}},
                  {"slash", {{"hash", "3f/" + std::string(37, 'a')}}},
                  {"nohash", {{"size", 1}}},
                  {"notobject", 5}}}};
  auto targets = asset_objects(index, "/data/meta/assets", env.endpoints);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].url, env.base + "/resources/00/" + h2);
  EXPECT_EQ(targets[0].path, fs::path("/data/meta/assets/objects/00") / h2);
  EXPECT_EQ(targets[0].sha1, h2);
  EXPECT_FALSE(targets[0].size);
  EXPECT_EQ(targets[1].url, env.base + "/resources/3f/" + h1);
  EXPECT_EQ(targets[1].path, fs::path("/data/meta/assets/objects/3f") / h1);
  EXPECT_EQ(targets[1].size, 12u);
  EXPECT_TRUE(asset_objects(json::object(), "/x", env.endpoints).empty());
  EXPECT_TRUE(asset_objects(json::parse(R"({"objects":[]})"), "/x", env.endpoints).empty());
}

TEST(AssetObjects, DownloadedAndVerified) {
  GameFilesEnv env;
  auto objects = make_asset_objects(40, 200'000, 7);
  for (const auto& o : objects)
    env.server.route("GET", "/resources/" + o.hash.substr(0, 2) + "/" + o.hash, FakeResponse::ok(o.data));
  // One object is served with the wrong bytes.
  env.server.route("GET", "/resources/" + objects[5].hash.substr(0, 2) + "/" + objects[5].hash,
                   FakeResponse::ok(std::string(objects[5].data.size(), 'x')));
  auto targets = asset_objects(asset_index(objects), env.meta() / "assets", env.endpoints);
  auto r = run(download_batch(env.files, targets, 48, *test::task_job("inst"), "Downloading assets"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().render().find("sha1 mismatch"), std::string::npos);
  for (size_t i = 0; i < objects.size(); ++i) {
    auto p = env.meta() / "assets/objects" / objects[i].hash.substr(0, 2) / objects[i].hash;
    if (i == 5) {
      EXPECT_FALSE(fs::exists(p));
    } else {
      EXPECT_EQ(*read_file(p), objects[i].data);
    }
  }
}

class Verify : public Install {
 protected:
  const std::string rel = "net/fabricmc/fabric-loader/0.16.9/fabric-loader-0.16.9.jar";
  const std::string jar = zip_bytes({{"a.class", "\xca\xfe\xba\xbe"}});
  const std::string html = "<!DOCTYPE html><html><body>Maintenance</body></html>";
  json loader_lib() { return {{"name", "net.fabricmc:fabric-loader:0.16.9"}, {"url", env.base + "/maven/"}}; }
  fs::path lib_path() { return libs() / rel; }
};

TEST_F(Verify, LibraryWithoutDigestIsCheckedAgainstTheRepository) {
  struct Case {
    const char* what;
    std::optional<std::string> jar_body;      // nullopt: not routed
    std::optional<std::string> sidecar_body;  // nullopt: 404
    json lib;
    bool ok;
    const char* error;
  };
  json with_top_level = loader_lib();
  with_top_level["sha1"] = sha1_of(jar);
  with_top_level["size"] = jar.size();
  const std::vector<Case> cases = {
      // The other repositories of the fallback list have nothing: their 404 ends it.
      {"html page for the jar", html, sha1_of(jar), loader_lib(), false, "download"},
      {"html page for the digest too", html, html, loader_lib(), false, "can't be verified"},
      {"no digest at the repository", jar, std::nullopt, loader_lib(), false, "can't be verified"},
      {"digest with a file name", jar, sha1_of(jar) + "  fabric-loader-0.16.9.jar\n", loader_lib(), true, ""},
      {"the library's own digest", jar, std::nullopt, with_top_level, true, ""},
      {"the library's own digest against html", html, sha1_of(html), with_top_level, false, "download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env.server.clear_routes();
    env.server.clear_log();
    fs::remove_all(libs());
    if (c.jar_body) env.server.route("GET", "/maven/" + rel, FakeResponse::ok(*c.jar_body, "text/html"));
    if (c.sidecar_body) env.server.route("GET", "/maven/" + rel + ".sha1", FakeResponse::ok(*c.sidecar_body));
    auto r = run(install_version_files(env.files, "v", *test::task_job("t"), jarless("v", json::array({c.lib}))));
    ASSERT_EQ(bool(r), c.ok) << (r ? "" : r.error().render());
    if (!c.ok) {
      EXPECT_NE(r.error().render().find(c.error), std::string::npos) << r.error().render();
      if (c.jar_body == html && c.sidecar_body != html) {
        EXPECT_GE(env.server.count("GET", "/maven/" + rel), 1u);
      }
      // Nothing that could later count as present.
      EXPECT_FALSE(fs::exists(lib_path()));
      continue;
    }
    EXPECT_EQ(*read_file(lib_path()), jar);
    // Checked once: the next run asks the repository nothing.
    env.server.clear_log();
    ASSERT_TRUE(run(install_version_files(env.files, "v", *test::task_job("t"), jarless("v", json::array({c.lib})))));
    EXPECT_TRUE(env.server.requests().empty());
  }
  env.set_language("cs");
  env.server.clear_routes();
  fs::remove_all(libs());
  auto r = run(install_version_files(env.files, "v", *test::task_job("t"), jarless("v", json::array({loader_lib()}))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(),
            "Knihovnu fabric-loader-0.16.9.jar nelze ověřit: její úložiště k ní nemá kontrolní součet");
}

TEST_F(Verify, CorruptPresentFileOfTheRightSizeIsRepairedAndWarmChecksHashNothing) {
  auto fx = modern_vanilla("1.21.4", env.base);
  serve_all(env.server, fx.files);
  env.serve_manifest({{"1.21.4", fx.doc}});
  auto doc = run(resolve_version_json(env.files, "1.21.4"));
  ASSERT_TRUE(doc);
  ASSERT_TRUE(run(install_version_files(env.files, "1.21.4", *test::task_job("t"), *doc)));
  // What arrived was recorded, not hashed again.
  const uint64_t hashed = env.files.state->verified.hashed_count();
  ASSERT_TRUE(fs::exists(env.meta() / "verified-files.txt"));

  // Same size, other bytes, as a disk error or a stray write would leave it.
  const fs::path lib = env.meta() / fx.meta_paths[0];
  const std::string good = *read_file(lib);
  ASSERT_TRUE(write_file_atomic(lib, std::string(good.size(), '!')));
  env.server.clear_log();
  ASSERT_TRUE(run(install_version_files(env.files, "1.21.4", *test::task_job("t"), *doc)));
  EXPECT_EQ(*read_file(lib), good);
  EXPECT_EQ(env.server.requests().size(), 1u);
  EXPECT_EQ(env.files.state->verified.hashed_count(), hashed + 1);
  EXPECT_NE(env.log_text().find("downloading it again"), std::string::npos);

  // Warm: a stat per file, no hashing, no request.
  env.server.clear_log();
  ASSERT_TRUE(run(install_version_files(env.files, "1.21.4", *test::task_job("t"), *doc)));
  EXPECT_EQ(env.files.state->verified.hashed_count(), hashed + 1);
  EXPECT_TRUE(env.server.requests().empty());

}

TEST_F(Verify, PlantedLinksAreNeverWrittenThrough) {
  const fs::path outside = env.data().parent_path() / "outside";
  ASSERT_TRUE(write_file_atomic(outside / "victim.jar", std::string(jar.size(), 'v')));
  fs::create_directories(outside / "dir");
  json lib = loader_lib();
  lib["sha1"] = sha1_of(jar);
  lib["size"] = jar.size();
  env.server.route("GET", "/maven/" + rel, FakeResponse::ok(jar));
  // A link at the library's own path, of the right size, pointing out...
  fs::create_directories(lib_path().parent_path());
  fs::create_symlink(outside / "victim.jar", lib_path());
  ASSERT_TRUE(run(install_version_files(env.files, "v", *test::task_job("t"), jarless("v", json::array({lib})))));
  EXPECT_FALSE(fs::is_symlink(lib_path()));
  EXPECT_EQ(*read_file(lib_path()), jar);
  EXPECT_EQ(*read_file(outside / "victim.jar"), std::string(jar.size(), 'v'));
  // ...and a link in place of one of its folders, leading to a wrong file of
  // the right size, which is neither removed nor overwritten.
  fs::remove_all(libs() / "net");
  const fs::path beyond = outside / "dir/fabricmc/fabric-loader/0.16.9/fabric-loader-0.16.9.jar";
  ASSERT_TRUE(write_file_atomic(beyond, std::string(jar.size(), 'w')));
  fs::create_symlink(outside / "dir", libs() / "net");
  ASSERT_TRUE(run(install_version_files(env.files, "v", *test::task_job("t"), jarless("v", json::array({lib})))));
  EXPECT_FALSE(fs::is_symlink(libs() / "net"));
  EXPECT_EQ(*read_file(lib_path()), jar);
  EXPECT_EQ(*read_file(beyond), std::string(jar.size(), 'w'));
}

TEST_F(Verify, OldPartFilesOfATargetGoBeforeItsDownload) {
  json lib = loader_lib();
  lib["sha1"] = sha1_of(jar);
  env.server.route("GET", "/maven/" + rel, FakeResponse::ok(jar));
  const fs::path old_part = lib_path().string() + ".part-1-2-3";
  ASSERT_TRUE(write_file_atomic(old_part, "half"));
  fs::last_write_time(old_part, fs::last_write_time(old_part) - std::chrono::hours(24 * 400));
  ASSERT_TRUE(run(install_version_files(env.files, "v", *test::task_job("t"), jarless("v", json::array({lib})))));
  EXPECT_FALSE(fs::exists(old_part));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(lib_path().parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"fabric-loader-0.16.9.jar"});
}

TEST(AssetObjects, SharedHashesAreFetchedOnce) {
  GameFilesEnv env;
  const std::string data = "shared sound";
  const std::string h = sha1_of(data);
  json index = {{"objects",
                 {{"a/one.ogg", {{"hash", h}, {"size", data.size()}}},
                  {"b/two.ogg", {{"hash", h}, {"size", data.size()}}}}}};
  env.server.route("GET", "/resources/" + h.substr(0, 2) + "/" + h, FakeResponse::ok(data));
  auto targets = asset_objects(index, env.meta() / "assets", env.endpoints);
  ASSERT_EQ(targets.size(), 1u);
  ASSERT_TRUE(run(download_batch(env.files, targets, 8, *test::task_job("t"), "Downloading assets")));
  EXPECT_EQ(env.server.count("GET", "/resources/" + h.substr(0, 2) + "/" + h), 1u);
}

// The check looks at each folder's files through the folder opened once: what
// the folder is (missing, a link planted in its place, real and complete)
// decides for all of its files at once, and a path the list holds twice is
// fetched once.
TEST(AssetObjects, FilesOfOneFolderAreCheckedTogether) {
  struct Case {
    const char* what;
    // Before the batch, with the folder the three objects go to.
    std::function<void(const fs::path& folder, const fs::path& outside)> prepare;
    size_t fetched;
    size_t hashed;
  };
  const std::vector<std::string> bodies{"first object", "second object", "third object!"};
  const std::vector<Case> cases{
      {"FolderMissing", [](const fs::path&, const fs::path&) {}, 3, 0},
      {"FolderIsADanglingLink",
       [](const fs::path& folder, const fs::path& outside) {
         fs::create_directories(folder.parent_path());
         fs::create_symlink(outside / "nowhere", folder);
       },
       3, 0},
      // Files of the right size out there are never looked into: the link
      // goes, they are fetched into a real folder, and what is out there stays.
      {"FolderLinkedOutside",
       [&](const fs::path& folder, const fs::path& outside) {
         for (size_t i = 0; i < bodies.size(); ++i)
           ASSERT_TRUE(write_file_atomic(outside / "dir" / ("o" + std::to_string(i)), std::string(bodies[i].size(), 'x')));
         fs::create_directories(folder.parent_path());
         fs::create_symlink(outside / "dir", folder);
       },
       3, 0},
      // Right files the record does not know: hashed once, not fetched.
      {"Unrecorded",
       [&](const fs::path& folder, const fs::path&) {
         for (size_t i = 0; i < bodies.size(); ++i)
           ASSERT_TRUE(write_file_atomic(folder / ("o" + std::to_string(i)), bodies[i]));
       },
       0, 3},
  };
  // One data folder for the process: each case has a folder of its own.
  GameFilesEnv env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = env.meta() / "assets/objects" / c.what;
    const fs::path outside = env.data().parent_path() / "outside" / c.what;
    c.prepare(folder, outside);
    env.server.clear_log();
    std::vector<net::DownloadTarget> targets;
    for (size_t i = 0; i < bodies.size(); ++i) {
      const std::string url_path = "/" + std::string(c.what) + "/o" + std::to_string(i);
      env.server.route("GET", url_path, FakeResponse::ok(bodies[i]));
      net::DownloadTarget t;
      t.url = env.base + url_path;
      t.path = folder / ("o" + std::to_string(i));
      t.sha1 = sha1_of(bodies[i]);
      t.size = bodies[i].size();
      targets.push_back(t);
    }
    targets.push_back(targets[1]);  // the same file asked for twice
    const uint64_t hashed = env.files.state->verified.hashed_count();
    auto r = run(download_batch(env.files, targets, 8, *test::task_job("t"), "Downloading assets"));
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(env.server.requests().size(), c.fetched);
    EXPECT_EQ(env.files.state->verified.hashed_count() - hashed, c.hashed);
    EXPECT_FALSE(fs::is_symlink(folder));
    for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(*read_file(folder / ("o" + std::to_string(i))), bodies[i]);
    if (fs::exists(outside / "dir")) {
      for (size_t i = 0; i < bodies.size(); ++i)
        EXPECT_EQ(*read_file(outside / "dir" / ("o" + std::to_string(i))), std::string(bodies[i].size(), 'x'));
    }
    EXPECT_FALSE(fs::exists(outside / "nowhere"));

    // Warm: a stat each, nothing hashed or fetched.
    env.server.clear_log();
    const uint64_t warm = env.files.state->verified.hashed_count();
    ASSERT_TRUE(run(download_batch(env.files, targets, 8, *test::task_job("t"), "Downloading assets")));
    EXPECT_TRUE(env.server.requests().empty());
    EXPECT_EQ(env.files.state->verified.hashed_count(), warm);
  }
}

// A batch is trusted only once it is on the disk for good: a process killed
// part-way leaves files the record does not vouch for, and the next presence
// check hashes every one of them (re-fetching what turns out wrong) instead
// of trusting what the crash may have left half written.
TEST(AssetObjects, KilledBatchIsHashedAgainNotTrusted) {
  GameFilesEnv env;
  auto objects = make_asset_objects(30, 300'000, 11);
  {
    // In the order the batch takes them, so that the stalled ones come last.
    std::map<std::string, size_t> at;
    for (size_t i = 0; i < objects.size(); ++i) at[objects[i].hash] = i;
    decltype(objects) ordered;
    for (const auto& t : asset_objects(asset_index(objects), "/x", env.endpoints))
      ordered.push_back(objects[at.at(t.path.filename().string())]);
    objects = std::move(ordered);
  }
  ASSERT_EQ(objects.size(), 30u);
  const size_t fast = 20;
  auto route = [&](size_t i, bool stall) {
    auto r = FakeResponse::ok(objects[i].data);
    if (stall) r.delay = std::chrono::minutes(10);
    env.server.route("GET", "/resources/" + objects[i].hash.substr(0, 2) + "/" + objects[i].hash, r);
  };
  for (size_t i = 0; i < objects.size(); ++i) route(i, i >= fast);
  const fs::path index_file = env.data() / "index.json";
  fs::create_directories(env.data());
  ASSERT_TRUE(write_file_atomic(index_file, asset_index(objects).dump()));
  auto object_path = [&](size_t i) {
    return env.meta() / "assets/objects" / objects[i].hash.substr(0, 2) / objects[i].hash;
  };

  // The child fetches the batch; it is killed once the fast part has landed.
  const std::string base = env.base + "/resources";
  std::vector<std::string> args{ZARVO_BATCH_CHILD, base, index_file.string()};
  const test::KilledChild child = test::kill_child_when(
      std::move(args),
      [&] {
        for (size_t i = 0; i < fast; ++i)
          if (!fs::exists(object_path(i))) return false;
        return true;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(child.started);
  ASSERT_FALSE(child.ended) << "the child ended on its own";
  ASSERT_TRUE(child.reached);
  ASSERT_TRUE(WIFSIGNALED(child.status));
  const fs::path record = env.meta() / "verified-files.txt";
  if (fs::exists(record)) {
    EXPECT_EQ(read_file(record)->find(objects[0].hash), std::string::npos);
  }

  // What a crash before the flush can leave: a file of the right size whose
  // bytes never reached the disk.
  ASSERT_TRUE(write_file_atomic(object_path(0), std::string(objects[0].data.size(), '\0')));

  for (size_t i = 0; i < objects.size(); ++i) route(i, false);
  env.server.clear_log();
  const uint64_t hashed = env.files.state->verified.hashed_count();
  auto targets = asset_objects(asset_index(objects), env.meta() / "assets", env.endpoints);
  auto r = run(download_batch(env.files, std::move(targets), 8, *test::task_job("inst"), "Downloading assets"));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(env.files.state->verified.hashed_count(), hashed + fast);
  for (size_t i = 0; i < objects.size(); ++i) EXPECT_EQ(*read_file(object_path(i)), objects[i].data) << i;
  // The zeroed file and the never-fetched ones came again; the rest were hashed, not fetched.
  EXPECT_EQ(env.server.requests().size(), 1 + objects.size() - fast);
  EXPECT_NE(read_file(record)->find(objects[0].hash), std::string::npos);
}

// A batch handed to the records service returns before its flush: until
// the flush ends the record names none of its files, a later batch waits for
// it (and then trusts what it recorded), and a stop during it waits for it
// and keeps the record.
TEST(BatchRecordsAfter, HeldFlushIsWaitedForByTheNextBatchAndByStop) {
  GameFilesEnv env;
  auto objects = make_asset_objects(12, 120'000, 5);
  for (const auto& o : objects)
    env.server.route("GET", "/resources/" + o.hash.substr(0, 2) + "/" + o.hash, FakeResponse::ok(o.data));
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> holding{false}, flushed{false};
  BatchRecords records(BatchRecordsDeps{.sync = [&](const fs::path& p) {
    holding = true;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    Status s = zarvo::sync_file_system(p);
    flushed = true;
    return s;
  }});
  GameFiles files = env.files;
  files.records = &records;
  const fs::path record = env.meta() / "verified-files.txt";
  auto names_all = [&] {
    auto text = read_file(record);
    if (!text) return false;
    for (const auto& o : objects)
      if (text->find(o.hash) == std::string::npos) return false;
    return true;
  };
  auto names_none = [&] {
    auto text = read_file(record);
    if (!text) return true;
    for (const auto& o : objects)
      if (text->find(o.hash) != std::string::npos) return false;
    return true;
  };
  auto batch = [&] {
    return run(download_batch(files, asset_objects(asset_index(objects), env.meta() / "assets", env.endpoints), 8,
                              *test::task_job("t"), "Downloading assets"));
  };

  ASSERT_TRUE(batch());
  for (const auto& o : objects)
    EXPECT_EQ(*read_file(env.meta() / "assets/objects" / o.hash.substr(0, 2) / o.hash), o.data);
  EXPECT_TRUE(names_none()) << "recorded before the flush";

  // The next batch waits for the held flush (under way on a thread of its
  // own by then), then hashes and fetches nothing.
  EXPECT_TRUE(zarvo::test::wait_until([&] { return holding.load(); }));
  env.server.clear_log();
  const uint64_t hashed = env.files.state->verified.hashed_count();
  Status second;
  std::thread next([&] { second = batch(); });
  // Expected, not asserted: the held flush is let go and the threads joined
  // whatever happens here.
  EXPECT_TRUE(zarvo::test::wait_until([&] { return records.settling() == 1; }));
  EXPECT_TRUE(names_none());

  // A stop that begins while the flush is held ends only after it.
  bool flushed_at_stop = false;
  std::thread stopper([&] {
    records.stop(std::chrono::seconds(60));
    flushed_at_stop = flushed;
  });
  EXPECT_TRUE(zarvo::test::wait_until([&] { return records.stopping(); }));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  next.join();
  EXPECT_TRUE(flushed_at_stop);
  EXPECT_TRUE(names_all());
  ASSERT_TRUE(second) << second.error().render();
  EXPECT_EQ(env.files.state->verified.hashed_count(), hashed);
  EXPECT_TRUE(env.server.requests().empty());

  // After the stop a batch flushes and records on its own path.
  for (const auto& o : objects) fs::remove(env.meta() / "assets/objects" / o.hash.substr(0, 2) / o.hash);
  ASSERT_TRUE(fs::remove(record));
  ASSERT_TRUE(batch());
  EXPECT_TRUE(names_all());
}

// What the flush's outcome leaves for the next batch: a flushed batch is
// trusted by its record; one whose flush failed is named nowhere, so the next
// batch hashes its files again rather than trusting them.
TEST(BatchRecordsAfter, OnlyAFlushedBatchIsRecorded) {
  struct Case {
    const char* what;
    bool flush_fails;
    bool recorded;
  };
  for (const Case& c : {Case{"flushed", false, true}, Case{"flush failed", true, false}}) {
    SCOPED_TRACE(c.what);
    GameFilesEnv env;
    auto objects = make_asset_objects(6, 60'000, 9);
    for (const auto& o : objects)
      env.server.route("GET", "/resources/" + o.hash.substr(0, 2) + "/" + o.hash, FakeResponse::ok(o.data));
    BatchRecords records(BatchRecordsDeps{.sync = [&](const fs::path& p) -> Status {
      if (c.flush_fails) return Error(tr("Disk selhal", "The disk failed"));
      return zarvo::sync_file_system(p);
    }});
    GameFiles files = env.files;
    files.records = &records;
    auto batch = [&] {
      return run(download_batch(files, asset_objects(asset_index(objects), env.meta() / "assets", env.endpoints), 8,
                                *test::task_job("t"), "Downloading assets"));
    };
    ASSERT_TRUE(batch());
    records.settle();
    auto text = read_file(env.meta() / "verified-files.txt");
    EXPECT_EQ(text && text->find(objects[0].hash) != std::string::npos, c.recorded);
    env.server.clear_log();
    const uint64_t hashed = env.files.state->verified.hashed_count();
    ASSERT_TRUE(batch());
    EXPECT_EQ(env.files.state->verified.hashed_count() - hashed, c.recorded ? 0u : objects.size());
    EXPECT_TRUE(env.server.requests().empty());
    records.stop(std::chrono::seconds(60));
  }
}

// A flush and record no thread has begun yet is done by the one that waits
// for it: waiting instead, with every blocking thread waiting the same way,
// the job would never get a thread.
TEST(BatchRecordsAfter, AWaiterDoesAPendingFlushNoThreadHasBegun) {
  GameFilesEnv env;
  auto objects = make_asset_objects(4, 50'000, 3);
  for (const auto& o : objects)
    env.server.route("GET", "/resources/" + o.hash.substr(0, 2) + "/" + o.hash, FakeResponse::ok(o.data));
  std::thread::id flushed_on;
  BatchRecords records(BatchRecordsDeps{.sync = [&](const fs::path& p) {
    flushed_on = std::this_thread::get_id();
    return zarvo::sync_file_system(p);
  }});
  GameFiles files = env.files;
  files.records = &records;
  // Every blocking thread busy until the end of the test.
  const unsigned threads = std::max(8u, std::max(2u, std::thread::hardware_concurrency()) * 2);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<unsigned> busy{0}, left{0};
  for (unsigned i = 0; i < threads; ++i)
    boost::asio::post(rt::blocking_pool(), [&] {
      ++busy;
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
      ++left;
    });
  auto free_pool = [&] {
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(zarvo::test::wait_until([&] { return left == threads; }));
  };
  if (!zarvo::test::wait_until([&] { return busy == threads; })) {
    free_pool();
    FAIL() << "the blocking threads did not all start";
  }

  auto list = std::make_shared<std::vector<net::DownloadTarget>>();
  for (const auto& o : objects) {
    const fs::path path = env.meta() / "assets/objects" / o.hash.substr(0, 2) / o.hash;
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(write_file_atomic(path, o.data));
    list->push_back({.url = "", .path = path, .sha1 = o.hash, .size = o.data.size()});
  }
  ASSERT_TRUE(records.later(env.files.state, env.meta(), list));
  std::atomic<bool> settled{false};
  std::thread::id waited_on;
  std::thread waiter([&] {
    waited_on = std::this_thread::get_id();
    records.settle();
    settled = true;
  });
  const bool done = zarvo::test::wait_until([&] { return settled.load(); });
  free_pool();
  waiter.join();
  EXPECT_TRUE(done) << "the waiter waited for a job that had no thread";
  EXPECT_EQ(flushed_on, waited_on);
  auto text = read_file(env.meta() / "verified-files.txt");
  ASSERT_TRUE(text);
  for (const auto& o : objects) EXPECT_NE(text->find(o.hash), std::string::npos) << o.hash;
  records.stop(std::chrono::seconds(60));
}

// The record of checked files, read back from the disk: what it vouches for
// is not hashed again; a line it cannot read, and a file the record does not
// name, is hashed again rather than trusted. The JSON record of earlier
// versions is read and replaced by the line record at the next save.
struct RecordCase {
  const char* name;
  // The record on disk before the check, from the files' (key, size, mtime, sha1).
  std::function<void(const fs::path& meta, const std::vector<std::tuple<std::string, uint64_t, int64_t, std::string>>&)>
      write;
  size_t hashed;  // of the three files
};

// Two Apps in one process, each with its own records over its own data
// folder: what one has recorded and not yet saved survives the other's looks
// at its folder, and neither's record vouches for the other's files. (One
// record for the whole process held one folder's entries at a time and
// dropped the unsaved ones of the first when the second looked.)
TEST(VerifiedRecords, TwoAppsKeepTheirOwnUnsavedEntries) {
  GameFilesEnv env;
  const fs::path meta_a = env.data() / "a" / "meta";
  const fs::path meta_b = env.data() / "b" / "meta";
  const fs::path file_a = meta_a / "libraries" / "a.jar";
  const fs::path file_b = meta_b / "libraries" / "b.jar";
  ASSERT_TRUE(write_file_atomic(file_a, "first"));
  ASSERT_TRUE(write_file_atomic(file_b, "second"));
  verified::Records a, b;
  verified::record(a, meta_a, file_a.native(), sha1_of("first"));
  EXPECT_EQ(verified::check(b, meta_b, file_b.native(), sha1_of("second"), 6, true), verified::State::verified);
  EXPECT_EQ(b.hashed_count(), 1u);
  EXPECT_EQ(a.hashed_count(), 0u);
  verified::save(a, meta_a);
  verified::save(b, meta_b);
  verified::Records fresh;
  EXPECT_EQ(verified::vouched_sha1(fresh, meta_a, file_a), sha1_of("first")) << "the first App's entry was lost";
  EXPECT_EQ(verified::vouched_sha1(fresh, meta_b, file_b), sha1_of("second"));
  EXPECT_EQ(verified::vouched_sha1(a, meta_b, file_b), sha1_of("second")) << "read from the folder's own record";
  EXPECT_FALSE(verified::vouched_sha1(b, meta_b, file_a));
}

class VerifiedRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(VerifiedRecord, Table) {
  GameFilesEnv env;
  const fs::path meta = env.meta();
  // Names with a blank, a percent sign and a line break: the line record must carry them.
  const std::vector<std::string> keys{"assets/objects/ab/plain", "libraries/odd dir/100%.jar",
                                      "libraries/line\nbreak.jar"};
  std::vector<std::tuple<std::string, uint64_t, int64_t, std::string>> files;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string body = "file " + std::to_string(i);
    ASSERT_TRUE(write_file_atomic(meta / keys[i], body));
    struct stat st {};
    ASSERT_EQ(::lstat((meta / keys[i]).c_str(), &st), 0);
    files.emplace_back(keys[i], body.size(), int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                       sha1_of(body));
  }
  GetParam().write(meta, files);
  // Another root's records are loaded in between: the check reads this one's from the disk.
  const fs::path other = env.data() / "other-root";
  verified::Records& records = env.files.state->verified;
  verified::save(records, other);

  const uint64_t hashed = env.files.state->verified.hashed_count();
  for (const auto& [key, size, mtime, sha1] : files)
    EXPECT_EQ(verified::check(records, meta, (meta / key).native(), sha1, size, true), verified::State::verified) << key;
  EXPECT_EQ(env.files.state->verified.hashed_count() - hashed, GetParam().hashed);

  // Saved as lines, whatever was read; read back, it vouches for every file.
  verified::save(records, meta);
  EXPECT_FALSE(fs::exists(meta / "verified-files.json"));
  ASSERT_TRUE(read_file(meta / "verified-files.txt")->starts_with("zarvo-verified-files 2\n"));
  verified::save(records, other);
  const uint64_t again = env.files.state->verified.hashed_count();
  for (const auto& [key, size, mtime, sha1] : files)
    EXPECT_EQ(verified::check(records, meta, (meta / key).native(), sha1, size, true), verified::State::verified) << key;
  EXPECT_EQ(env.files.state->verified.hashed_count(), again);
  for (const auto& [key, size, mtime, sha1] : files) EXPECT_EQ(verified::vouched_sha1(records, meta, meta / key), sha1);
}

using RecordFiles = std::vector<std::tuple<std::string, uint64_t, int64_t, std::string>>;

std::string record_line(const std::tuple<std::string, uint64_t, int64_t, std::string>& f, std::string key) {
  return std::to_string(std::get<1>(f)) + " " + std::to_string(std::get<2>(f)) + " " + std::get<3>(f) + " " + key +
         "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifiedRecord,
    ::testing::Values(
        RecordCase{"None", [](const fs::path&, const RecordFiles&) {}, 3},
        RecordCase{"Lines",
                   [](const fs::path& meta, const RecordFiles& f) {
                     std::string text = "zarvo-verified-files 2\n" + record_line(f[0], "assets/objects/ab/plain") +
                                        record_line(f[1], "libraries/odd dir/100%25.jar") +
                                        record_line(f[2], "libraries/line%0Abreak.jar");
                     ASSERT_TRUE(write_file_atomic(meta / "verified-files.txt", text));
                   },
                   0},
        RecordCase{"FormerJson",
                   [](const fs::path& meta, const RecordFiles& f) {
                     json files = json::object();
                     for (const auto& [key, size, mtime, sha1] : f) files[key] = json::array({size, mtime, sha1});
                     ASSERT_TRUE(write_file_atomic(meta / "verified-files.json",
                                                   json{{"version", 1}, {"files", files}}.dump()));
                   },
                   0},
        RecordCase{"DamagedLines",
                   [](const fs::path& meta, const RecordFiles& f) {
                     // A bad digest, a bad escape; the last line cut short.
                     std::string bad_digest = record_line(f[0], "assets/objects/ab/plain");
                     bad_digest.replace(bad_digest.find(std::get<3>(f[0])), 2, "zz");
                     std::string cut = record_line(f[2], "libraries/line%0Abreak.jar");
                     cut.pop_back();
                     std::string text = "zarvo-verified-files 2\n" + bad_digest +
                                        record_line(f[1], "libraries/odd dir/100%2.jar") + cut;
                     ASSERT_TRUE(write_file_atomic(meta / "verified-files.txt", text));
                   },
                   3},
        RecordCase{"UnknownHeader",
                   [](const fs::path& meta, const RecordFiles& f) {
                     ASSERT_TRUE(write_file_atomic(meta / "verified-files.txt",
                                                   "zarvo-verified-files 9\n" + record_line(f[0], "assets/objects/ab/plain")));
                   },
                   3}),
    [](const auto& info) { return std::string(info.param.name); });
