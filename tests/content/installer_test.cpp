// The project and slug installers against both catalogues faked on loopback
// HTTPS: dependency trees, replacing a version only once its successor is
// fetched and checked, files already on disk, the CurseForge fallbacks, and
// the install_content command.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "content/installer.hpp"
#include "content/support.hpp"
#include "core/digest.hpp"
#include "core/runtime.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_catalogs.hpp"
#include "support/run_task.hpp"
#include "support/task_job.hpp"
#include "support/test_http.hpp"
#include "support/test_catalogs.hpp"

using namespace zarvo;
using namespace zarvo::content;
using nlohmann::json;
using Cat = zarvo::testing::FakeCatalogs;
using zarvo::testing::FakeResponse;
namespace fs = std::filesystem;

namespace {

using test::run_task;

std::string installer_sha1(const std::string& b) { return digest::hex(digest::Algo::sha1, b); }
std::string installer_sha512(const std::string& b) { return digest::hex(digest::Algo::sha512, b); }

json required(const std::string& project) {
  return json{{"project_id", project}, {"version_id", nullptr}, {"dependency_type", "required"}};
}

// Files of the content folders other than our own part files; part files apart.
std::vector<std::string> folder_files(const fs::path& dir, bool parts) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if ((name.find(".part.zarvo-") != std::string::npos) == parts) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class InstallerTest : public ::testing::Test, public test::ContentTest {
 protected:
  InstallerTest() {
    auto patched = world().store.patch(id, [](instances::Instance& i) {
      i.mcVersion = "1.20.1";
      i.loader = "fabric";
      return Status{};
    });
    EXPECT_TRUE(patched.ok());
  }

  // The job the installs run under: their progress is reported as the
  // instance's.
  std::shared_ptr<Job> job = test::task_job(id);

  // The installer of this test, at its fake catalogues, bound to its own
  // dispatcher.
  std::shared_ptr<ProjectInstaller> installer() {
    if (!installer_) {
      installer_ = std::make_shared<ProjectInstaller>(zarvo::test::catalogs(cat.endpoints()), world().store,
                                                      world().tracked);
      installer_->register_commands(dispatcher_);
    }
    return installer_;
  }

  // A Modrinth project (title "T <id>") with one more version whose primary
  // file is served with these bytes.
  json publish(const std::string& project, const std::string& version, const std::string& file,
               const std::string& bytes, json dependencies = json::array(), const std::string& date = "2024-01-01") {
    cat.add_modrinth_project(Cat::modrinth_project(project, project + "-slug", "T " + project));
    auto v = Cat::modrinth_version(version, project, version + ".0", {"1.20.1"}, {"fabric"}, "release", date,
                                        {{file, installer_sha1(bytes), installer_sha512(bytes), bytes.size()}});
    v["files"][0]["url"] = cat.file_url(version + "-" + file);
    v["dependencies"] = std::move(dependencies);
    cat.add_file(version + "-" + file, bytes);
    cat.add_modrinth_version(v);
    return v;
  }

  Result<InstallReport> install(const std::string& project, std::optional<std::string> version = std::nullopt,
                                const std::string& source = "modrinth", Kind kind = Kind::Mod) {
    return run_task(installer()->install_projects(id, source, project, kind, std::move(version), *job));
  }
  InstallReport slugs(std::vector<std::string> entries) {
    auto r = run_task(installer()->install_mod_slugs(id, std::move(entries), Kind::Mod, *job));
    EXPECT_TRUE(r.ok());
    return r ? *r : InstallReport{};
  }
  size_t downloads() {
    size_t n = 0;
    for (const auto& r : cat.server().requests()) n += r.path.rfind("/files/", 0) == 0;
    return n;
  }
  std::vector<std::string> mods() const { return folder_files(game / "mods", false); }
  std::vector<std::string> parts(const std::string& folder = "mods") const {
    return folder_files(game / folder, true);
  }
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& e : env.sink.named("progress"))
      out.push_back(fmt::format("{} {} {}/{}", e["task"].get<std::string>(), e["label"].get<std::string>(),
                                e["done"].get<uint64_t>(), e["total"].get<uint64_t>()));
    return out;
  }

  Cat cat;
  // Before the dispatcher: its commands reach the installer until it goes.
  std::shared_ptr<ProjectInstaller> installer_;
  Dispatcher dispatcher_{JobRegistry::create(test::program_events())};
};

using Names = std::vector<std::string>;

// A tree with every kind of dependency and a cycle through a project first
// asked for by slug: each required project is installed once, the others
// never; the last requirement found goes first, with its own requirements.
TEST_F(InstallerTest, DependencyTreeInstallsEachRequiredProjectOnce) {
  json a_deps = json::array({required("BBBB"), json{{"project_id", "CCCC"}, {"dependency_type", "optional"}},
                             json{{"project_id", "DDDD"}, {"dependency_type", "embedded"}},
                             json{{"project_id", "EEEE"}, {"dependency_type", "incompatible"}}, required("GGGG")});
  publish("AAAA", "a1", "a.jar", "alpha", a_deps);
  publish("GGGG", "g1", "g.jar", "golf", json::array({required("HHHH")}));
  publish("HHHH", "h1", "h.jar", "hotel");
  // B needs A back (by id) and F named only by a version of it.
  publish("BBBB", "b1", "b.jar", "beta",
          json::array({required("AAAA"), json{{"version_id", "f1"}, {"dependency_type", "required"}}}));
  publish("CCCC", "c1", "c.jar", "charlie");
  publish("DDDD", "d1", "d.jar", "delta");
  publish("EEEE", "e1", "e.jar", "echo");
  publish("FFFF", "f1", "f.jar", "foxtrot", json::array({required("BBBB")}));

  // Part files of a killed run go; one of a run still going (newer than this
  // process) stays.
  put("mods/a.jar.part.zarvo-1a-2-0000003b", "killed");
  fs::last_write_time(game / "mods/a.jar.part.zarvo-1a-2-0000003b", fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
  put("mods/a.jar.part.zarvo-7-8-00000009", "running");

  auto r = install("AAAA-slug");
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(parts(), Names{"a.jar.part.zarvo-7-8-00000009"});
  EXPECT_EQ(r->installed, (Names{"T AAAA", "T GGGG", "T HHHH", "T BBBB", "T FFFF"}));
  EXPECT_TRUE(r->skipped.empty());
  EXPECT_TRUE(r->manual.empty());
  EXPECT_EQ(mods(), (Names{"a.jar", "b.jar", "f.jar", "g.jar", "h.jar"}));
  EXPECT_EQ(content_of("mods/f.jar"), "foxtrot");
  EXPECT_EQ(downloads(), 5u);
  TrackedRecord rec = tracked().load(id);
  ASSERT_EQ(rec.size(), 5u);
  const Tracked& a = rec["mods/a.jar"];
  EXPECT_EQ(a.source, "modrinth");
  EXPECT_EQ(a.projectId, "AAAA");
  EXPECT_EQ(a.versionId, "a1");
  EXPECT_EQ(a.versionNumber, "a1.0");
  EXPECT_EQ(a.title, "T AAAA");
  EXPECT_EQ(a.kind, "mod");
  EXPECT_EQ(a.iconUrl, "https://cdn.example/AAAA/icon.png");
  EXPECT_FALSE(a.pinned);
}

// Whether a required project counts as installed: only when the file its
// entry names is there, enabled or disabled as the user left it.
TEST_F(InstallerTest, RequiredProjectCountsAsInstalledOnlyWhenItsFileIsThere) {
  struct Case {
    const char* name;
    const char* on_disk;  // the dependency's file as left, or nullptr
    bool installed_again;
  };
  const Case cases[] = {{"enabled", "mods/dep.jar", false},
                        {"disabled", "mods/dep.jar.disabled", false},
                        {"deleted by hand", nullptr, true}};
  publish("MAIN", "m1", "main.jar", "main", json::array({required("DEPP")}));
  publish("DEPP", "d2", "dep.jar", "dependency new");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tracked dep;
    dep.source = "modrinth";
    dep.projectId = "DEPP";
    dep.versionId = "d1";
    ASSERT_TRUE(tracked().save(id, {{"mods/dep.jar", dep}}));
    fs::remove(game / "mods/dep.jar");
    fs::remove(game / "mods/dep.jar.disabled");
    if (c.on_disk) put(c.on_disk, "dependency old");
    env.sink.clear();

    auto r = install("MAIN");
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->installed, c.installed_again ? (Names{"T MAIN", "T DEPP"}) : Names{"T MAIN"});
    EXPECT_TRUE(r->skipped.empty());
    if (c.on_disk) {
      EXPECT_EQ(content_of(c.on_disk), "dependency old");
      EXPECT_EQ(tracked().load(id)["mods/dep.jar"].versionId, "d1");
    } else {
      EXPECT_EQ(content_of("mods/dep.jar"), "dependency new");
      EXPECT_EQ(tracked().load(id)["mods/dep.jar"].versionId, "d2");
    }
  }
}

// The requested project is always installed again; a failed download or a
// file that does not match the catalogue leaves the installed version as it
// was, and no part file behind.
TEST_F(InstallerTest, FailedReplacementLeavesTheOldVersionInPlace) {
  publish("PROJ", "v1", "proj-1.jar", "version one");
  ASSERT_TRUE(install("PROJ"));
  ASSERT_EQ(mods(), Names{"proj-1.jar"});

  // The right bytes, but only over plain http.
  zarvo::testing::FakeServer plain;
  const std::string plain_base = plain.start();
  plain.route("GET", "/proj-2.jar", FakeResponse::ok("version two"));
  struct Case {
    const char* name;
    std::function<void(json&)> spoil;
    const char* error;
  };
  const Case cases[] = {
      {"redirect to plain http",
       [&](json& v) {
         cat.server().route("GET", "/files/redirect.jar", FakeResponse::redirect(plain_base + "/proj-2.jar"));
         v["files"][0]["url"] = cat.file_url("redirect.jar");
       },
       "download "},
      {"server error",
       [&](json& v) {
         cat.server().route("GET", "/files/broken.jar", FakeResponse::code(500));
         v["files"][0]["url"] = cat.file_url("broken.jar");
       },
       "HTTP 500"},
      {"wrong bytes, sha1 checked", [&](json&) { cat.add_file("v2-proj-2.jar", "tampered"); }, "sha1 mismatch"},
      {"wrong bytes, sha512 only",
       [&](json& v) {
         v["files"][0]["hashes"].erase("sha1");
         v["files"][0]["size"] = 8;
         cat.add_file("v2-proj-2.jar", "tampered");
       },
       "doesn't match the catalogue's checksum"},
      {"larger than the catalogue's size", [&](json& v) { v["files"][0]["size"] = 3; },
       "larger than its declared 3 bytes"},
      {"endless body for a declared size",
       [&](json& v) {
         v["files"][0]["size"] = 10;
         cat.add_file("v2-proj-2.jar", std::string(64u << 20, 'e'));
       },
       "larger than its declared 10 bytes"},
      {"no address", [&](json& v) { v["files"][0]["url"] = ""; }, "no download address"},
      {"no address at all", [&](json& v) { v["files"][0].erase("url"); }, "no download address"},
      {"plain http", [&](json& v) { v["files"][0]["url"] = "http://127.0.0.1:9/x.jar"; }, "only be downloaded over https"},
      {"file name with a path", [&](json& v) { v["files"][0]["filename"] = "../escape.jar"; }, "Invalid file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json v = publish("PROJ", "v2", "proj-2.jar", "version two", json::array(), "2024-02-01");
    c.spoil(v);
    cat.add_modrinth_version(v);
    auto r = install("PROJ", "v2");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().render().find(c.error), std::string::npos) << r.error().render();
    EXPECT_EQ(mods(), Names{"proj-1.jar"});
    EXPECT_EQ(content_of("mods/proj-1.jar"), "version one");
    EXPECT_TRUE(parts().empty()) << parts().front();
    EXPECT_FALSE(there("escape.jar"));
    EXPECT_EQ(tracked().load(id)["mods/proj-1.jar"].versionId, "v1");
  }

  publish("PROJ", "v2", "proj-2.jar", "version two", json::array(), "2024-02-01");
  auto r = install("PROJ");
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(mods(), Names{"proj-2.jar"});
  TrackedRecord rec = tracked().load(id);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec["mods/proj-2.jar"].versionId, "v2");
}

// Cancelled while the new version is on its way: the old one stays.
TEST_F(InstallerTest, CancelledUpdateLeavesTheOldVersion) {
  publish("SLOW", "v1", "slow-1.jar", "old one");
  ASSERT_TRUE(install("SLOW"));
  const std::string big(400000, 'n');
  json v = publish("SLOW", "v2", "slow-2.jar", big, json::array(), "2024-02-01");
  auto slow = FakeResponse::ok(big);
  slow.bytes_per_second = 20000;
  cat.server().route("GET", "/files/slow.jar", slow);
  v["files"][0]["url"] = cat.file_url("slow.jar");
  cat.add_modrinth_version(v);

  auto strand = rt::asio::make_strand(rt::workers());
  auto signal = std::make_shared<rt::asio::cancellation_signal>();
  auto done = std::make_shared<std::promise<Result<InstallReport>>>();
  auto body = [](rt::Task<Result<InstallReport>> t, std::shared_ptr<std::promise<Result<InstallReport>>> p)
      -> rt::Task<void> {
    try {
      p->set_value(co_await std::move(t));
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  };
  auto work = body(installer()->install_projects(id, "modrinth", "SLOW", Kind::Mod, std::string("v2"), *job), done);
  rt::asio::co_spawn(strand, std::move(work),
                     rt::asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  // Cancelled once the slow file is on its way (the catalogue's answers before
  // it count as body bytes too).
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (cat.server().count("GET", "/files/slow.jar") == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::yield();
  ASSERT_EQ(cat.server().count("GET", "/files/slow.jar"), 1u);
  const uint64_t from = cat.server().body_bytes_sent();
  while (cat.server().body_bytes_sent() < from + 1000 && std::chrono::steady_clock::now() < limit)
    std::this_thread::yield();
  ASSERT_GE(cat.server().body_bytes_sent(), from + 1000);
  rt::asio::post(strand, [signal] { signal->emit(rt::asio::cancellation_type::terminal); });
  auto answer = done->get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = answer.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().canceled) << r.error().render();
  EXPECT_EQ(mods(), Names{"slow-1.jar"});
  EXPECT_EQ(content_of("mods/slow-1.jar"), "old one");
  EXPECT_TRUE(parts().empty());
  EXPECT_EQ(tracked().load(id)["mods/slow-1.jar"].versionId, "v1");
}

// A file already under the catalogue's name is kept only when it is the
// catalogue's file; anything else there is replaced by a checked download.
TEST_F(InstallerTest, FileAlreadyUnderTheNameIsCheckedNotTrusted) {
  struct Case {
    const char* name;
    std::string there;
    size_t downloads;
  };
  const Case cases[] = {{"the same bytes", "the real mod", 0}, {"other bytes", "something else entirely", 1}};
  publish("SAME", "s1", "same.jar", "the real mod");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tracked().save(id, {}));
    put("mods/same.jar", c.there);
    cat.server().clear_log();
    auto r = install("SAME");
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(downloads(), c.downloads);
    EXPECT_EQ(content_of("mods/same.jar"), "the real mod");
    EXPECT_EQ(tracked().load(id)["mods/same.jar"].projectId, "SAME");
  }
}

// Moving a project to another version removes its old jar only while it is
// the file that was placed (its recorded SHA-1); a jar the user changed since
// is set aside, not deleted, and so is a user's own file under the new name.
TEST_F(InstallerTest, ReplacingSparesFilesTheUserChanged) {
  struct Case {
    const char* project;
    std::string old_now;  // the old jar when the new version comes; "" as placed
    bool set_aside;
  };
  const Case cases[] = {{"KEPT", "", false}, {"EDIT", "patched by the user", true}};
  const fs::path aside = game.parent_path() / "set-aside";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    const std::string name = std::string(c.project) + "-1.jar";
    publish(c.project, "v1", name, "version one");
    ASSERT_TRUE(install(c.project));
    EXPECT_FALSE(tracked().load(id)["mods/" + name].sha1.empty());
    if (!c.old_now.empty()) put("mods/" + name, c.old_now);
    publish(c.project, "v2", std::string(c.project) + "-2.jar", "version two", json::array(), "2024-02-01");
    auto r = install(c.project, "v2");
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_FALSE(there(name));
    EXPECT_EQ(content_of("mods/" + std::string(c.project) + "-2.jar"), "version two");
    EXPECT_EQ(read_file(aside / name).value_or(""), c.set_aside ? c.old_now : "");
  }
  // A file of the user's under the name a download takes.
  put("mods/taken.jar", "the user's own taken.jar");
  publish("TAKE", "t1", "taken.jar", "the catalogue's taken.jar");
  ASSERT_TRUE(install("TAKE"));
  EXPECT_EQ(content_of("mods/taken.jar"), "the catalogue's taken.jar");
  EXPECT_EQ(read_file(aside / "taken.jar").value_or(""), "the user's own taken.jar");
}

// A required project that fails is a line of the report; the requested one
// failing fails the call and closes its progress.
TEST_F(InstallerTest, FailuresOfRequiredAndRequestedProjects) {
  publish("TOPP", "t1", "top.jar", "top", json::array({required("GONE"), required("OKAY")}));
  publish("OKAY", "o1", "ok.jar", "ok");
  auto r = install("TOPP");
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->installed, (Names{"T TOPP", "T OKAY"}));
  ASSERT_EQ(r->skipped.size(), 1u);
  EXPECT_EQ(r->skipped[0].rfind("GONE: ", 0), 0u) << r->skipped[0];
  EXPECT_NE(r->skipped[0].find("404"), std::string::npos) << r->skipped[0];

  env.sink.clear();
  cat.add_modrinth_project(Cat::modrinth_project("NOVR", "novr", "No versions"));
  auto failed = install("NOVR");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().render(), "No version for fabric 1.20.1");
  EXPECT_EQ(progress(), (Names{id + " Installing content 0/1", id + "  1/0"}));

  env.set_language("cs");
  auto czech = install("NOVR");
  ASSERT_FALSE(czech);
  EXPECT_EQ(czech.error().render(), "Žádná verze pro fabric 1.20.1");

  env.sink.clear();
  auto missing = run_task(installer()->install_projects("nope", "modrinth", "TOPP", Kind::Mod, std::nullopt, *test::task_job("nope")));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(progress().empty());
}

TEST_F(InstallerTest, VersionFileChoiceAndProgressOfOneProject) {
  auto v = publish("PRIM", "p1", "second.jar", "primary bytes");
  json extra = v["files"][0];
  extra["primary"] = false;
  extra["filename"] = "first.jar";
  extra["url"] = cat.file_url("nothing-here");
  v["files"] = json::array({extra, v["files"][0]});
  cat.add_modrinth_version(v);
  env.sink.clear();
  ASSERT_TRUE(install("PRIM"));
  EXPECT_EQ(mods(), Names{"second.jar"});
  EXPECT_EQ(progress(), (Names{id + " Installing content 0/1", id + "  1/0"}));

  // No primary file: the first one.
  v["files"] = json::array({v["files"][1], extra});
  v["files"][0]["primary"] = false;
  cat.add_modrinth_version(v);
  ASSERT_TRUE(install("PRIM"));
  EXPECT_EQ(mods(), Names{"second.jar"});

  v["files"] = json::array();
  cat.add_modrinth_version(v);
  auto none = install("PRIM");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().render(), "version has no file");
}

TEST_F(InstallerTest, SlugEntriesWithAlternatives) {
  publish("BEEE", "b1", "b.jar", "b");
  publish("SHRD", "s1", "shared.jar", "shared");
  publish("ONEE", "o1", "one.jar", "one", json::array({required("SHRD"), required("MISS")}));
  publish("TWOO", "t1", "two.jar", "two", json::array({required("SHRD")}));
  // "a" exists but has nothing for this game version.
  cat.add_modrinth_project(Cat::modrinth_project("AAAA", "a", "A"));

  auto r = slugs({"a|BEEE-slug", "x|y", "ONEE-slug", "TWOO-slug", "ONEE-slug", "|"});
  EXPECT_EQ(r.installed, (Names{"T BEEE", "T ONEE", "T SHRD", "T TWOO", "T ONEE"}));
  ASSERT_EQ(r.skipped.size(), 4u);
  EXPECT_EQ(r.skipped[0], "x|y");
  EXPECT_EQ(r.skipped[1].rfind("MISS: ", 0), 0u) << r.skipped[1];
  EXPECT_EQ(r.skipped[2].rfind("MISS: ", 0), 0u) << r.skipped[2];
  EXPECT_EQ(r.skipped[3], "|");
  EXPECT_EQ(mods(), (Names{"b.jar", "one.jar", "shared.jar", "two.jar"}));

  EXPECT_TRUE(slugs({}).installed.empty());
  auto gone = run_task(installer()->install_mod_slugs("nope", {"BEEE-slug", "a|b"}, Kind::Mod, *test::task_job("nope")));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->skipped, (Names{"BEEE-slug", "a|b"}));
}

// CurseForge: its class decides the folder; a file it may not hand out is
// fetched from Modrinth by its SHA-1, else listed for the user to fetch.
TEST_F(InstallerTest, CurseForgeFilesAndTheirFallbacks) {
  auto add = [&](uint64_t mod, uint32_t cls, uint64_t file_id, const std::string& name, const std::string& bytes,
                 bool downloadable, bool with_sha1) {
    cat.add_curseforge_mod(Cat::curseforge_mod(mod, "slug" + std::to_string(mod), "Mod " + std::to_string(mod), cls));
    auto f = Cat::curseforge_file(file_id, mod, name, {"1.20.1", "Fabric"}, 1, "2024-01-01T00:00:00Z", 0,
                                       with_sha1 ? installer_sha1(bytes) : "");
    f["downloadUrl"] = downloadable ? json(cat.file_url("cf-" + name)) : json(nullptr);
    f["fileLength"] = bytes.size();
    cat.add_file("cf-" + name, bytes);
    return f;
  };
  auto shader = add(100, 6552, 1000, "shade.zip", "shader bytes", true, true);
  shader["dependencies"] = json::array({json{{"modId", 200}, {"relationType", 3}}, json{{"modId", 300}, {"relationType", 2}}});
  cat.add_curseforge_file(shader);
  cat.add_curseforge_file(add(200, 6, 2000, "lib.jar", "library", true, true));
  cat.add_curseforge_file(add(300, 6, 3000, "opt.jar", "optional", true, true));

  auto r = install("100", std::nullopt, "curseforge", Kind::Mod);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->installed, (Names{"Mod 100", "Mod 200"}));
  EXPECT_EQ(content_of("shaderpacks/shade.zip"), "shader bytes");
  EXPECT_EQ(content_of("mods/lib.jar"), "library");
  EXPECT_FALSE(there("mods/opt.jar"));
  TrackedRecord rec = tracked().load(id);
  EXPECT_EQ(rec["shaderpacks/shade.zip"].kind, "shader");
  EXPECT_EQ(rec["shaderpacks/shade.zip"].source, "curseforge");
  EXPECT_EQ(rec["shaderpacks/shade.zip"].versionId, "1000");
  EXPECT_EQ(rec["shaderpacks/shade.zip"].iconUrl, "https://media.example/slug100/thumb.png");

  // Not downloadable, but Modrinth has the same file.
  const std::string bytes = "kept off curseforge";
  cat.add_curseforge_file(add(400, 6, 4000, "off.jar", bytes, false, true));
  publish("MRON", "mr1", "on-modrinth.jar", bytes);
  auto via = install("400", "4000", "curseforge");
  ASSERT_TRUE(via) << via.error().render();
  EXPECT_TRUE(via->installed.empty());
  EXPECT_TRUE(via->manual.empty());
  EXPECT_EQ(content_of("mods/on-modrinth.jar"), bytes);
  EXPECT_EQ(tracked().load(id)["mods/on-modrinth.jar"].projectId, "MRON");
  EXPECT_EQ(tracked().load(id)["mods/on-modrinth.jar"].source, "modrinth");

  // Neither: the user fetches it from CurseForge's page.
  cat.add_curseforge_file(add(500, 6, 5000, "hand.jar", "by hand", false, false));
  const auto before = mods();
  auto manual = install("500", std::nullopt, "curseforge");
  ASSERT_TRUE(manual) << manual.error().render();
  ASSERT_EQ(manual->manual.size(), 1u);
  EXPECT_EQ(manual->manual[0],
            (std::pair<std::string, std::string>{"Mod 500", "https://www.curseforge.com/minecraft/mc-mods/slug500/files/5000"}));
  EXPECT_EQ(mods(), before);
  EXPECT_EQ(tracked().load(id).count("mods/hand.jar"), 0u);
}

// Installs into one instance at the same time: each keeps its entries, and
// the same project twice ends with one file and one entry.
TEST_F(InstallerTest, ConcurrentInstallsIntoOneInstance) {
  for (int i = 0; i < 4; ++i)
    publish(fmt::format("CON{}", i), fmt::format("c{}", i), fmt::format("c{}.jar", i), std::string(200000, 'a' + i));
  auto wrap = [](rt::Task<Result<InstallReport>> t) -> rt::Task<std::optional<Result<InstallReport>>> {
    co_return co_await std::move(t);
  };
  std::vector<std::future<std::optional<Result<InstallReport>>>> runs;
  for (int i = 0; i < 6; ++i) {
    auto task = installer()->install_projects(id, "modrinth", fmt::format("CON{}", i % 4), Kind::Mod, std::nullopt, *job);
    auto work = wrap(std::move(task));
    runs.push_back(test::start_task(std::move(work)));
  }
  for (auto& f : runs) {
    auto r = f.get();
    EXPECT_TRUE(*r) << r->error().render();
  }
  EXPECT_EQ(mods(), (Names{"c0.jar", "c1.jar", "c2.jar", "c3.jar"}));
  EXPECT_EQ(tracked().load(id).size(), 4u);
  EXPECT_EQ(content_of("mods/c1.jar"), std::string(200000, 'b'));
}

TEST_F(InstallerTest, InstallContentCommand) {
  publish("CMDD", "k1", "cmd.jar", "command");
  (void)installer();
  auto a = test::call(dispatcher_, "install_content", json{{"instance", id}, {"source", "modrinth"}, {"project", "CMDD"},
                                              {"kind", "mods"}, {"version", nullptr}});
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(a.raw, R"({"installed":["T CMDD"],"skipped":[],"manual":[]})");
  EXPECT_EQ(tracked().load(id)["mods/cmd.jar"].kind, "mod");

  // An empty version is a version asked for, not a choice.
  auto empty = test::call(dispatcher_, "install_content", json{{"instance", id}, {"source", "modrinth"}, {"project", "CMDD"},
                                                  {"kind", "mod"}, {"version", ""}});
  EXPECT_FALSE(empty.ok);
  auto missing = test::call(dispatcher_, "install_content", json{{"instance", id}, {"source", "modrinth"}, {"kind", "mod"}});
  ASSERT_FALSE(missing.ok);
  EXPECT_NE(missing.text().find("project"), std::string::npos) << missing.text();
  auto unknown = test::call(dispatcher_, "install_content", json{{"instance", "nope"}, {"source", "modrinth"}, {"project", "CMDD"},
                                                    {"kind", "mod"}});
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.text(), "Instance nope doesn't exist");
  EXPECT_NE(env.log_text().find("ERROR"), std::string::npos);
}

TEST(InstallReportJson, KeysInOrderAndPairs) {
  EXPECT_EQ(serialize_install_report({}), R"({"installed":[],"skipped":[],"manual":[]})");
  InstallReport r;
  r.installed = {"A \"quoted\""};
  r.skipped = {"x: y"};
  r.manual = {{"Name", "https://site/files/7"}};
  EXPECT_EQ(serialize_install_report(r),
            R"({"installed":["A \"quoted\""],"skipped":["x: y"],"manual":[["Name","https://site/files/7"]]})");
}

}  // namespace
