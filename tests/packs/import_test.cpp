// Importing pack archives through the real dispatcher: real-form Modrinth
// packs whose files sit on the CDN (reached through the connect-to map), and
// hostile packs that must be refused or left out without writing anywhere
// but the data folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "content/installer.hpp"
#include "content/tracked.hpp"
#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "instances/instance.hpp"
#include "net/http.hpp"
#include "downloads/downloads.hpp"
#include "packs/catalogue.hpp"
#include "packs/formats.hpp"
#include "packs/module.hpp"
#include "settings/settings.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_catalogs.hpp"
#include "support/fixtures/env.hpp"
#include "support/fixtures/fixtures.hpp"
#include "support/pack_builder.hpp"
#include "support/run_task.hpp"
#include "support/wait_until.hpp"
#include "support/test_http.hpp"
#include "support/test_catalogs.hpp"
#include "support/text_lines.hpp"

using namespace zarvo;
using nlohmann::json;
namespace fs = std::filesystem;
using Cat = zarvo::testing::FakeCatalogs;
using zarvo::testing::PackBuilder;

namespace {

std::string sha1(const std::string& b) { return digest::hex(digest::Algo::sha1, b); }
std::string sha512(const std::string& b) { return digest::hex(digest::Algo::sha512, b); }

// What one test imports through, built for it: the modules pointed at its
// fake catalogues (the CDN reached through their connect-to map) on a client
// whose pauses cost nothing, bound to a dispatcher of its own.
struct World {
  // The fake server's port is known only once `cat` runs, so the connect-to entry is built here.
  // Pack indexes can keep the real https CDN address, which the code under test sees unchanged,
  // while the connection itself goes to 127.0.0.1. The body runs after every member is built, so
  // the commands are registered on a finished module and dispatcher.
  explicit World(Cat& cat)
      : endpoints(Endpoints(cat.endpoints())
                      .connect("cdn.modrinth.com:443", "127.0.0.1:" + std::to_string(cat.server().port()))) {
    packs.register_commands(dispatcher);
  }
  // The order matters: jobs use the store, the installer, the download list and the client, so
  // they are cancelled and waited for before any of those stop. The client stops last because the
  // other two modules were given it. The result of the wait is dropped, so after 180 seconds
  // teardown goes on regardless.
  ~World() {
    dispatcher.close();
    dispatcher.jobs().cancel_all();
    (void)dispatcher.jobs().wait_idle(std::chrono::seconds(180));
    packs.stop(std::chrono::seconds(30));
    downloads->stop();
    http.stop();
  }
  // Handed over as a function, not as a string, to both the catalogues and the packs module. Each
  // call reads the settings snapshot of that moment, so a key changed after this World was built
  // can still be seen.
  static std::string key() { return zarvo::test::settings().snapshot()->curseforgeKey; }

  // Members are built in the order they are declared, and the client, the installer and the packs
  // module all read this one in their initialisers. It has to stay above them.
  const Endpoints endpoints;
  test::InstantClock clock;
  // The test CA trusted and the endpoints' connect-to map applied.
  static net::ClientOptions client_options(const Endpoints& endpoints) {
    // Starts from the shared test options and replaces only the connect-to map. It is static and
    // takes the endpoints as a parameter, so it needs nothing from a World that is still being
    // built.
    net::ClientOptions options = zarvo::test::client_options();
    options.connect_to = endpoints.connect_to();
    return options;
  }
  net::HttpClient http{clock, client_options(endpoints)};
  // Its jobs report to the program's relay, which the test's sink hears.
  Dispatcher dispatcher{JobRegistry::create(test::program_events())};
  instances::InstanceStore store{[] { return zarvo::test::settings().data_dir(); }};
  content::TrackedStore tracked{store};
  // Shared with the packs module below. It is built on `http`, `store` and `tracked`, so those
  // three must be declared above it and thereby outlive the World's own reference.
  std::shared_ptr<content::ProjectInstaller> installer =
      std::make_shared<content::ProjectInstaller>(content::Catalogs{http, key, endpoints}, store, tracked);
  FakeClock list_clock;
  // A lambda called on the spot, so that the dependencies can be filled in by name inside a member
  // initialiser. It takes the addresses of `http` and `list_clock`, which therefore have to be
  // declared earlier.
  std::shared_ptr<DownloadsModule> downloads = [this] {
    DownloadsDeps deps;
    deps.http = &http;
    deps.clock = &list_clock;
    return DownloadsModule::create(std::move(deps));
  }();
  // Declared last, so it is destroyed first: it holds plain pointers to the store, the tracked
  // content, the download list and the client, and owns none of those. The arguments are
  // positional, so a new field in the middle of the dependencies would shift the ones after it.
  packs::PacksModule packs{
      packs::PacksDeps{&store, &tracked, installer, downloads.get(), &http, nullptr, key, {}, endpoints}};
};

// The path and the address below name the same file and must be changed together. Routes and
// request counts on the fake server use the path, while pack indexes carry the full address.
constexpr const char* kCdnPath = "/data/AANobbMI/versions/mc1.20.1-0.5.8/sodium-fabric-0.5.8.jar";
constexpr const char* kCdnUrl = "https://cdn.modrinth.com/data/AANobbMI/versions/mc1.20.1-0.5.8/sodium-fabric-0.5.8.jar";

class ImportTest : public ::testing::Test {
 protected:
  ImportTest() : world_(std::make_unique<World>(cat)) {}
  World& world() { return *world_; }

  // A file on the CDN, known to Modrinth as a version of its project.
  void cdn_file(const std::string& path, const std::string& bytes) {
    cat.server().route("GET", path, zarvo::testing::FakeResponse::ok(bytes, "application/java-archive"));
  }
  // Only describes the file to the fake catalogue; the download itself is served by a separate
  // call to cdn_file. The hashes and the size are worked out from `bytes`, so both calls should be
  // given the same content.
  void modrinth_knows(const std::string& project, const std::string& version, const std::string& file,
                      const std::string& bytes) {
    cat.add_modrinth_project(Cat::modrinth_project(project, project + "-slug", project));
    auto v = Cat::modrinth_version(version, project, "0.5.8", {"1.20.1"}, {"fabric"}, "release",
                                   "2024-01-01T00:00:00Z", {{file, sha1(bytes), sha512(bytes), bytes.size()}});
    cat.add_modrinth_version(v);
  }
  // The stream is a temporary, so it is flushed and closed at the end of that statement and the
  // archive is complete when the path is returned. A name used twice overwrites the earlier
  // archive, which is why the loops below number theirs.
  fs::path write_pack(const std::string& name, const std::vector<fixtures::ZipEntry>& entries) {
    fs::path p = env.home.root() / name;
    std::ofstream(p, std::ios::binary) << fixtures::zip_bytes(entries);
    return p;
  }
  // Builds an entry that is right in every field, with hashes and size taken from `bytes`. Tests
  // that need a bad entry change one thing in it, so that a refusal can only come from that
  // change.
  static json file_entry(const std::string& path, const std::string& url, const std::string& bytes) {
    return {{"path", path},
            {"hashes", {{"sha1", sha1(bytes)}, {"sha512", sha512(bytes)}}},
            {"env", {{"client", "required"}, {"server", "required"}}},
            {"downloads", json::array({url})},
            {"fileSize", bytes.size()}};
  }
  // The name "Real Pack" and the default Fabric 0.15.11 on 1.20.1 are what the tests expect back
  // in answers and toasts. A test about loaders passes its own dependencies instead.
  static json index(json files, json deps = {{"minecraft", "1.20.1"}, {"fabric-loader", "0.15.11"}}) {
    return {{"formatVersion", 1}, {"game", "minecraft"}, {"versionId", "1.0.0"},
            {"name", "Real Pack"}, {"dependencies", deps}, {"files", files}};
  }
  // The work a test started ends before the next test begins (and before
  // this test's fakes go): a test that gave up waiting must not leave an
  // import running into the next one.
  ~ImportTest() override {
    // Runs while the World, the fakes and the folders are still alive, since members are destroyed
    // only after this body. A job that outlasts the limit fails the test rather than hanging it:
    // it is cancelled and given one more wait, and ~World then cancels again.
    if (!world().dispatcher.jobs().wait_idle(kSlow)) {
      ADD_FAILURE() << "a job was still running at the end of the test";
      world().dispatcher.jobs().cancel_all();
      (void)world().dispatcher.jobs().wait_idle(kSlow);
    }
  }
  std::vector<instances::Instance> listed() { return world().store.list(); }
  // Any entry counts, even an empty folder. If the cache folder is missing, the iterator comes
  // back equal to the end one and the error goes into `ec`, so a missing folder reads as empty.
  bool cache_is_empty() {
    std::error_code ec;
    return fs::directory_iterator(env.data() / "cache", ec) == fs::directory_iterator();
  }
  // Looser than cache_is_empty: folders may remain as long as no file is in them. A missing cache
  // folder gives nothing to walk and passes too.
  bool cache_holds_no_file() {
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(env.data() / "cache", ec))
      if (!e.is_directory()) return false;
    return true;
  }
  // Used only as the failure message of the waits on the cache, to show what was still lying
  // there.
  std::string cache_listing() {
    std::string out;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(env.data() / "cache", ec)) out += e.path().string() + "\n";
    return out;
  }
  // Imports fetch dozens of files over TLS: under a sanitizer on a loaded
  // machine that takes far longer than a quiet run.
  static constexpr std::chrono::seconds kSlow{180};
  // This command answers only when the whole import has ended, so it gets the long limit. The
  // background variant is sent through `call` with the short default, because it answers with an
  // id straight away.
  test::Answer import(const fs::path& p) { return call("import_pack", {{"path", p.string()}}, kSlow); }
  test::Answer install(json args) { return call("install_modpack", std::move(args), kSlow); }
  test::Answer call(const std::string& name, json args, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return test::call(world().dispatcher, name, std::move(args), limit);
  }

  fixtures::GameFilesEnv env;  // English
  Cat cat;
  // Kept behind a pointer and declared last, so that it is destroyed first: tearing it down waits
  // for jobs that may still talk to the fake server and write under the folders of `env`.
  std::unique_ptr<World> world_;
};

// Follows one pack through every stage: files chosen by their client setting, the two override
// layers, the record of installed content, the clean-up of the cache, and the events sent along
// the way.
TEST_F(ImportTest, RealFormMrpackFromTheCdn) {
  const std::string jar = "sodium jar bytes", server_only = "server mod";
  cdn_file(kCdnPath, jar);
  cdn_file("/data/SRV/versions/1/server.jar", server_only);
  modrinth_knows("AANobbMI", "mc1.20.1-0.5.8", "sodium-fabric-0.5.8.jar", jar);
  json srv = file_entry("mods/server.jar", "https://cdn.modrinth.com/data/SRV/versions/1/server.jar", server_only);
  // Marks the file as not meant for the client. It must be skipped quietly: the assertions below
  // want no file, no request for it, and no entry in the problems list either.
  srv["env"]["client"] = "unsupported";
  // Both override folders hold config/a.txt with different text, so the result shows which is
  // applied last: the client one wins. The file options.txt exists only in the general folder and
  // must survive the second layer.
  auto p = write_pack("Real Pack.mrpack",
                      {{"modrinth.index.json", index(json::array({file_entry("mods/sodium.jar", kCdnUrl, jar), srv})).dump()},
                       {"overrides/config/a.txt", "from overrides"},
                       {"overrides/options.txt", "lang:en_us"},
                       {"client-overrides/config/a.txt", "from client-overrides"}});
  auto a = import(p);
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(a.value["name"], "Real Pack");
  EXPECT_EQ(a.value["icon"], "modpack");
  EXPECT_EQ(a.value["mcVersion"], "1.20.1");
  EXPECT_EQ(a.value["loader"], "fabric");
  EXPECT_EQ(a.value["loaderVersion"], "0.15.11");
  EXPECT_EQ(a.value["problems"], json::array());
  fs::path game = world().store.game_dir(a.value["id"].get<std::string>());
  EXPECT_EQ(*read_file(game / "mods/sodium.jar"), jar);
  EXPECT_FALSE(fs::exists(game / "mods/server.jar"));
  EXPECT_EQ(cat.server().count("GET", "/data/SRV/versions/1/server.jar"), 0u);
  EXPECT_EQ(*read_file(game / "config/a.txt"), "from client-overrides");
  EXPECT_EQ(*read_file(game / "options.txt"), "lang:en_us");
  // The record is keyed by the path inside the game folder, and ties the jar to its Modrinth
  // project so that it counts as catalogue content rather than as an unknown file.
  auto record = json::parse(*read_file(game / ".zarvo/content.json"));
  ASSERT_TRUE(record.contains("mods/sodium.jar")) << record.dump();
  EXPECT_EQ(record["mods/sodium.jar"]["projectId"], "AANobbMI");
  // The scratch folder goes (moved aside, then removed by the module's own
  // work); the listing announced the new instance.
  EXPECT_TRUE(test::wait_until([&] { return cache_is_empty(); }, kSlow)) << cache_listing();
  EXPECT_FALSE(env.sink.named("instances-changed").empty());
  // Progress: the file count under the instance's id, then the final report.
  auto progress = env.sink.named("progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["task"], a.value["id"]);
  // A done of 1 against a total of 0 is the closing report, not a count of files. The CurseForge
  // test below ends on the same pair after counting to 3.
  EXPECT_EQ(progress.back()["done"], 1);
  EXPECT_EQ(progress.back()["total"], 0);
}

// The two entries agree in path, address and hashes. One request is the whole claim: the repeat is
// neither fetched again nor treated as an error.
TEST_F(ImportTest, SamePathListedTwiceIsFetchedOnce) {
  const std::string jar = "one jar";
  cdn_file(kCdnPath, jar);
  auto p = write_pack("twice.mrpack", {{"modrinth.index.json",
                                        index(json::array({file_entry("mods/s.jar", kCdnUrl, jar),
                                                           file_entry("mods/s.jar", kCdnUrl, jar)}))
                                            .dump()}});
  auto a = import(p);
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(cat.server().count("GET", kCdnPath), 1u);
}

TEST_F(ImportTest, LoaderChoice) {
  struct Case {
    json deps;
    const char* loader;
    const char* version;
  };
  // The cases fix the choice. Fabric wins over Forge when both are listed. A bare Forge version
  // gets the game version in front, so 47.2.0 becomes 1.20.1-47.2.0, while one that already has it
  // is left alone. A version that is not text, such as the number 15, does not count, so the next
  // loader (Quilt) is taken. With no loader listed, the instance is vanilla.
  const Case cases[] = {
      {{{"minecraft", "1.20.1"}, {"forge", "47.2.0"}, {"fabric-loader", "0.15.11"}}, "fabric", "0.15.11"},
      {{{"minecraft", "1.21.1"}, {"neoforge", "21.1.77"}}, "neoforge", "21.1.77"},
      {{{"minecraft", "1.20.1"}, {"forge", "47.2.0"}}, "forge", "1.20.1-47.2.0"},
      {{{"minecraft", "1.20.1"}, {"forge", "1.20.1-47.2.0"}}, "forge", "1.20.1-47.2.0"},
      {{{"minecraft", "1.20.1"}, {"fabric-loader", 15}, {"quilt-loader", "0.26.0"}}, "quilt", "0.26.0"},
      {{{"minecraft", "1.20.1"}}, "vanilla", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deps.dump());
    // The counter gives each case its own archive. The instances pile up in the same store, all
    // with the same name, which must not trouble the later imports.
    auto p = write_pack("loader" + std::to_string(n++) + ".mrpack",
                        {{"modrinth.index.json", index(json::array(), c.deps).dump()}});
    auto a = import(p);
    ASSERT_TRUE(a.ok) << a.text();
    EXPECT_EQ(a.value["loader"], c.loader);
    EXPECT_EQ(a.value["loaderVersion"], c.version);
  }
}

// Bad input: a clear answer, and an instance only where the pack got that far.
TEST_F(ImportTest, BadInputGetsAClearAnswer) {
  const std::string jar = "jar";
  // The CDN answers 404 for the one jar, which only the last case below asks for.
  cat.server().route("GET", kCdnPath, zarvo::testing::FakeResponse::code(404));
  fs::path not_zip = env.home.root() / "plain.mrpack";
  std::ofstream(not_zip) << "not a zip at all";
  struct Case {
    const char* what;
    fs::path pack;
    const char* starts_with;
    size_t instances_after;
  };
  // The order matters, because `instances_after` is the running total. The first five packs fail
  // before an instance is made and keep it at 0; the download failure comes after the instance was
  // made, leaves 1, and so has to stay last. The "no index" pack does contain an index, but inside
  // a folder, and only one at the root of the archive counts.
  const Case cases[] = {
      {"not a zip", not_zip, "The file isn't a valid modpack (zip): ", 0},
      {"missing file", env.home.root() / "nowhere.mrpack", "The file isn't a valid modpack (zip): ", 0},
      {"no index", write_pack("noindex.zip", {{"pack/modrinth.index.json", index(json::array()).dump()}}),
       "Unknown format — supported are .mrpack", 0},
      {"no game version",
       write_pack("nover.mrpack", {{"modrinth.index.json", json({{"name", "x"}, {"dependencies", json::object()}}).dump()}}),
       "mrpack without a Minecraft version", 0},
      {"index not JSON", write_pack("badjson.mrpack", {{"modrinth.index.json", "{"}}), "read ", 0},
      {"download fails", write_pack("fails.mrpack", {{"modrinth.index.json",
                                                      index(json::array({file_entry("mods/s.jar", kCdnUrl, jar)})).dump()}}),
       "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = import(c.pack);
    ASSERT_FALSE(a.ok);
    // Searching backwards from position 0 can only match at the very start, so this checks a
    // prefix. The rest of the message, such as the zip library's own wording, is left open.
    EXPECT_EQ(a.text().rfind(c.starts_with, 0), 0u) << a.text();
    EXPECT_EQ(listed().size(), c.instances_after);
  }
  // The instance made before the download failed stays listed, and the page heard of it.
  EXPECT_EQ(listed().at(0).name, "Real Pack");
  EXPECT_FALSE(env.sink.named("instances-changed").empty());
}

// Hostile packs: refused whole, or the offending file left out and named;
// nothing lands outside the data folder.
TEST_F(ImportTest, HostilePacks) {
  const std::string jar = "jar";
  cdn_file(kCdnPath, jar);
  // A neighbour of the data folder that the packs below try to reach, by relative paths, by
  // absolute paths or through links.
  fs::path outside = env.home.root() / "outside";
  // Wraps one file entry in an otherwise good index, so that the entry itself is all that can be
  // objected to.
  auto one_file = [&](json f) { return index(json::array({std::move(f)})).dump(); };
  struct Case {
    const char* what;
    std::vector<fixtures::ZipEntry> entries;
    bool refused;              // whole import refused
    const char* problem;       // else: the problem named
  };
  // The address and path are fine but there is nothing to check the bytes against, and that alone
  // must keep the file out.
  json no_hash = file_entry("mods/h.jar", kCdnUrl, jar);
  no_hash["hashes"] = json::object();
  // There are two kinds of outcome. A bad name or link in the archive itself refuses the whole
  // pack, while a bad entry in the index loses only that file. Mode 0120777 marks a symbolic link,
  // with the entry's content as its target. In the chain, `a` points to its harmless-looking
  // neighbour `b`, and only `b` leads outside, so looking at the first link alone would not be
  // enough.
  std::vector<Case> cases = {
      {"zip slip", {{"modrinth.index.json", index(json::array()).dump()}, {"../../outside/evil.txt", "x"}}, true, ""},
      {"absolute name", {{"modrinth.index.json", index(json::array()).dump()}, {(outside / "abs.txt").string(), "x"}}, true, ""},
      {"link out", {{"modrinth.index.json", index(json::array()).dump()}, {"overrides/lnk", outside.string(), 0120777}}, true, ""},
      {"link chain",
       {{"modrinth.index.json", index(json::array()).dump()},
        {"overrides/a", "b", 0120777},
        {"overrides/b", "../../../outside", 0120777}},
       true, ""},
      {"file:// address", {{"modrinth.index.json", one_file(file_entry("mods/f.jar", "file:///etc/passwd", jar))}}, false, "mods/f.jar"},
      {"http:// address", {{"modrinth.index.json", one_file(file_entry("mods/h.jar", "http://cdn.modrinth.com/x.jar", jar))}}, false, "mods/h.jar"},
      {"another host", {{"modrinth.index.json", one_file(file_entry("mods/o.jar", "https://evil.example/x.jar", jar))}}, false, "mods/o.jar"},
      {"../ path", {{"modrinth.index.json", one_file(file_entry("../../outside/p.jar", kCdnUrl, jar))}}, false, "../../outside/p.jar"},
      {"absolute path", {{"modrinth.index.json", one_file(file_entry((outside / "q.jar").string(), kCdnUrl, jar))}}, false, "outside/q.jar"},
      {"backslash path", {{"modrinth.index.json", one_file(file_entry("mods\\..\\..\\r.jar", kCdnUrl, jar))}}, false, "r.jar"},
      {"no hash", {{"modrinth.index.json", one_file(no_hash)}}, false, "mods/h.jar"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made afresh if needed, so that a stray write would succeed and be noticed rather than fail
    // for want of a folder. The emptiness check below also needs the folder to exist.
    fs::create_directories(outside);
    auto a = import(write_pack("hostile" + std::to_string(n++) + ".mrpack", c.entries));
    if (c.refused) {
      ASSERT_FALSE(a.ok) << a.raw;
      EXPECT_EQ(a.text().rfind("The file isn't a valid modpack (zip): ", 0), 0u) << a.text();
    } else {
      ASSERT_TRUE(a.ok) << a.text();
      ASSERT_EQ(a.value["problems"].size(), 1u) << a.raw;
      // Only a part of the path is looked for, since absolute and backslash paths may be worded
      // differently in the message from how the index spells them.
      EXPECT_NE(a.value["problems"][0].get<std::string>().find(c.problem), std::string::npos) << a.raw;
    }
    EXPECT_TRUE(fs::is_empty(outside)) << c.what;
    // The route exists and would answer, so a count of zero shows that entries with a bad path or
    // no hash are turned down before any request. It is checked after each case, so the first one
    // to fetch is the one reported.
    EXPECT_EQ(cat.server().count("GET", kCdnPath), 0u);
  }
}

TEST_F(ImportTest, SetIdModesAndBombs) {
  // The modes are those of Unix archives. 0106755 is a regular file with set-user-id and
  // set-group-id on top of 0755; 0100777 is a file and 040777 a folder that everyone may write to.
  auto p = write_pack("modes.mrpack", {{"modrinth.index.json", index(json::array()).dump()},
                                       {"overrides/run.sh", "#!/bin/sh\n", 0106755},
                                       {"overrides/config/open.txt", "anyone may write", 0100777},
                                       {"overrides/shared/", "", 040777}});
  auto a = import(p);
  ASSERT_TRUE(a.ok) << a.text();
  struct stat st {};
  fs::path f = world().store.game_dir(a.value["id"].get<std::string>()) / "run.sh";
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // The mask 07000 covers the set-user-id, set-group-id and sticky bits, none of which may come
  // over from the archive. The ordinary permission bits are not judged here.
  EXPECT_EQ(st.st_mode & 07000, 0u);
  // What the pack says is world-writable takes the umask like every file
  // the program makes.
  unsigned mask = 022;  // read, not set: other threads create files meanwhile
  for (const auto& line : test::split_lines(read_file("/proc/self/status").value_or("")))
    if (line.starts_with("Umask:")) mask = static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
  for (const char* name : {"config/open.txt", "shared"}) {
    ASSERT_EQ(::stat((f.parent_path() / name).c_str(), &st), 0) << name;
    // No bit that the mask forbids may be set. With a mask of 022, a file asked for as 0777 ends
    // as 0755, and 0755 & 022 is 0; a file left at 0777 would give 022 and fail.
    EXPECT_EQ(st.st_mode & mask & 0777, 0u) << name;
  }

  // Entries sharing one deflated run of zeros: gigabytes from a small file.
  fs::path bomb = env.home.root() / "bomb.mrpack";
  std::vector<fixtures::SparseZipEntry> entries{{"modrinth.index.json", 0}, {"overrides/z0", 64ull << 20, true}};
  // Together with z0 this makes 200 entries of 64 MiB each, which is 12,800 MiB once unpacked,
  // although the archive on disk stays small.
  for (int i = 1; i < 200; ++i) entries.push_back({"overrides/z" + std::to_string(i), 64ull << 20, true, 1});
  fixtures::write_sparse_zip(bomb, entries);
  auto b = import(bomb);
  ASSERT_FALSE(b.ok);
  EXPECT_EQ(b.text().rfind("The file isn't a valid modpack (zip): ", 0), 0u) << b.text();
  // The one instance is from the first import, so the refused archive did not leave one of its
  // own.
  EXPECT_EQ(listed().size(), 1u);
}


// Pack documents built to exhaust the program: an index that unpacks to
// 100 MB (refused from the archive's listing before anything is unpacked),
// more entries than a pack may list, and thousands of bad entries, which come
// back as a capped list and one log line, never one line each.
TEST_F(ImportTest, OversizedIndexesAndFloodsOfEntries) {
  const std::string jar = "jar";
  // An entry without hashes is left out but does not fail the import. That lets 3000 of them pass
  // through the whole path and test how problems are reported.
  json bad = file_entry("mods/x.jar", kCdnUrl, jar);
  bad["hashes"] = json::object();
  json too_many = json::array(), many_bad = json::array();
  // One more than the limit, and each entry is valid with a path of its own, so neither a bad
  // field nor merging of repeated paths can be the reason for the refusal.
  for (int i = 0; i < 5001; ++i) too_many.push_back(file_entry("mods/m" + std::to_string(i) + ".jar", kCdnUrl, jar));
  for (int i = 0; i < 3000; ++i) {
    bad["path"] = "mods/bad" + std::to_string(i) + ".jar";
    many_bad.push_back(bad);
  }
  json cf_too_many = {{"minecraft", {{"version", "1.20.1"}}}, {"files", json::array()}};
  // Ids differ from entry to entry and are well-formed numbers, so here too only the count is at
  // fault. This shows that the limit holds for CurseForge manifests as well as for Modrinth
  // indexes.
  for (int i = 0; i < 5001; ++i) cf_too_many["files"].push_back({{"projectID", 1000 + i}, {"fileID", 2000 + i}});

  fs::path big_index = env.home.root() / "big-index.mrpack";
  fixtures::write_sparse_zip(big_index, {{"modrinth.index.json", 100ull << 20, true}});
  fs::path big_export = env.home.root() / "big-export.zip";
  // Nine MiB is just past the limit of 8 MB, where the 100 MiB index above is far past it. The
  // program's own export format is held to the same limit.
  fixtures::write_sparse_zip(big_export, {{"zarvo.json", 9ull << 20, true}});

  struct Case {
    const char* what;
    fs::path pack;
    const char* refusal;  // in the error text; empty: imported
  };
  std::vector<Case> cases = {
      {"100 MB index", big_index, "The modpack's modrinth.index.json is too large (at most 8 MB)"},
      {"9 MB export index", big_export, "The modpack's zarvo.json is too large (at most 8 MB)"},
      {"5001 files", write_pack("many.mrpack", {{"modrinth.index.json", index(too_many).dump()}}),
       "The modpack lists too many items (5001, at most 5000)"},
      {"5001 CurseForge files", write_pack("many-cf.zip", {{"manifest.json", cf_too_many.dump()}}),
       "The modpack lists too many items (5001, at most 5000)"},
      {"3000 bad files", write_pack("bad.mrpack", {{"modrinth.index.json", index(many_bad).dump()}}), ""},
  };
  // Counted before the loop; `made` then grows only for packs that were accepted. The total at the
  // end shows that each refusal came before an instance was made.
  const size_t before = listed().size();
  size_t made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = std::chrono::steady_clock::now();
    auto a = import(c.pack);
    if (*c.refusal) {
      ASSERT_FALSE(a.ok) << a.raw;
      EXPECT_NE(a.text().find(c.refusal), std::string::npos) << a.text();
      // Judged from the listing or the count, not after gigabytes of parsing.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
      continue;
    }
    ASSERT_TRUE(a.ok) << a.text();
    ++made;
    // The list holds the first 100 problems and one closing line for the rest: 3000 - 100 = 2900.
    // The closing line is therefore at index 100.
    ASSERT_EQ(a.value["problems"].size(), 101u);
    EXPECT_NE(a.value["problems"][0].get<std::string>().find("mods/bad0.jar"), std::string::npos);
    EXPECT_EQ(a.value["problems"][100], "… and 2900 more");
    const std::string log = env.log_text();
    EXPECT_NE(log.find("mrpack: 3000 item(s) left out"), std::string::npos);
    size_t lines = 0;
    // Counts how often a bad path appears anywhere in the log. Logging each entry would give about
    // 3000 hits, whereas the single summary line may quote a few as examples.
    for (size_t at = log.find("mods/bad"); at != std::string::npos; at = log.find("mods/bad", at + 1)) ++lines;
    EXPECT_LT(lines, 10u) << "one line per skipped entry";
  }
  EXPECT_EQ(listed().size(), before + made);
  EXPECT_EQ(cat.server().count("GET", kCdnPath), 0u);
}

// A CurseForge zip: the primary loader, each file installed through the
// catalogue, a file that fails named in problems, the named overrides folder.
TEST_F(ImportTest, CurseForgeZip) {
  cat.set_curseforge_key("");
  // Registers a mod, one file of it and the bytes behind that file. The address and the length are
  // overwritten so that they point at the fake server and match the content, and the same "cf-"
  // name has to be used for the address and for the stored bytes.
  auto add = [&](uint64_t mod, uint64_t file, const std::string& name, const std::string& bytes) {
    cat.add_curseforge_mod(Cat::curseforge_mod(mod, "slug" + std::to_string(mod), "Mod " + std::to_string(mod)));
    auto f = Cat::curseforge_file(file, mod, name, {"1.20.1", "NeoForge"}, 1, "2024-01-01T00:00:00Z", 0, sha1(bytes));
    f["downloadUrl"] = cat.file_url("cf-" + name);
    f["fileLength"] = bytes.size();
    cat.add_curseforge_file(f);
    cat.add_file("cf-" + name, bytes);
  };
  add(100, 1000, "a.jar", "mod a");
  add(200, 2000, "b.jar", "mod b");
  // Each part is set up so that the lazy choice would be wrong. The primary loader is second in
  // the list, the second file does not exist in the catalogue, the third gives its project id as
  // text, and the overrides folder is not called "overrides".
  json manifest = {{"minecraft",
                    {{"version", "1.20.1"},
                     {"modLoaders", json::array({{{"id", "fabric-0.15.11"}, {"primary", false}},
                                                 {{"id", "neoforge-20.4.1"}, {"primary", true}}})}}},
                   {"manifestType", "minecraftModpack"},
                   {"name", "CF Pack"},
                   {"files", json::array({{{"projectID", 100}, {"fileID", 1000}, {"required", true}},
                                          {{"projectID", 999}, {"fileID", 9999}, {"required", true}},
                                          {{"projectID", "200"}, {"fileID", 2000}}})},
                   {"overrides", "extra"}};
  auto p = write_pack("cf.zip", {{"manifest.json", manifest.dump()},
                                 {"extra/config/x.txt", "x"},
                                 {"overrides/config/y.txt", "y"}});
  // Drops the events sent so far, so that the progress reports read below come from this import.
  env.sink.clear();
  auto a = import(p);
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(a.value["name"], "CF Pack");
  EXPECT_EQ(a.value["loader"], "neoforge");
  EXPECT_EQ(a.value["loaderVersion"], "20.4.1");
  // The id written as text is no id: named without a request; 999 fails at the catalogue.
  const std::string problems = a.value["problems"].dump();
  ASSERT_EQ(a.value["problems"].size(), 2u) << problems;
  EXPECT_NE(problems.find("999"), std::string::npos) << problems;
  EXPECT_NE(problems.find("200"), std::string::npos) << problems;
  // Mod 200 and its file 2000 do exist in the catalogue, so a request would have worked. The
  // search for "/200" would also catch a path with /2000, so neither id may have been sent.
  for (const auto& r : cat.requests("curseforge")) EXPECT_EQ(r.path.find("/200"), std::string::npos) << r.path;
  fs::path game = world().store.game_dir(a.value["id"].get<std::string>());
  EXPECT_EQ(*read_file(game / "mods/a.jar"), "mod a");
  EXPECT_FALSE(fs::exists(game / "mods/b.jar"));
  EXPECT_EQ(*read_file(game / "config/x.txt"), "x");
  // Once the manifest names another folder, the usual "overrides" folder is ordinary archive
  // content and must not be copied.
  EXPECT_FALSE(fs::exists(game / "config/y.txt"));
  // One report per file before it (done 0, 1, 2 of 3), then the final one.
  std::vector<std::pair<int, int>> seen;
  for (const auto& e : env.sink.named("progress"))
    if (e["task"] == a.value["id"] && (e["label"] == "Downloading modpack" || e["label"] == ""))
      seen.emplace_back(e["done"].get<int>(), e["total"].get<int>());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), std::make_pair(0, 3));
  EXPECT_EQ(seen.back(), std::make_pair(1, 0));
}

TEST_F(ImportTest, CurseForgeLoaderAndOverridesRules) {
  struct Case {
    json loaders;
    json overrides;
    const char* loader;
    const char* version;
  };
  // With no primary flag the first loader in the list is taken. The text after "forge-" goes
  // behind the game version as it stands, so 47.2.0 gives 1.20.1-47.2.0. An id with no version
  // part gives vanilla. An overrides value that is not a plain folder inside the archive falls
  // back to "overrides", which is why every case expects o.txt in the game folder.
  const Case cases[] = {
      {json::array({{{"id", "forge-47.2.0"}, {"primary", true}}}), nullptr, "forge", "1.20.1-47.2.0"},
      {json::array({{{"id", "forge-1.20.1-47.2.0"}}}), nullptr, "forge", "1.20.1-1.20.1-47.2.0"},
      {json::array({{{"id", "fabric-0.15.11"}}, {{"id", "neoforge-21.1.77"}}}), nullptr, "fabric", "0.15.11"},
      {json::array(), "../..", "vanilla", ""},
      {json::array({{{"id", "forge"}}}), "/tmp", "vanilla", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loaders.dump());
    json m = {{"minecraft", {{"version", "1.20.1"}, {"modLoaders", c.loaders}}}, {"files", json::array()}};
    // A null in the table means that the key is missing from the manifest altogether, not that it
    // is present with a null value.
    if (!c.overrides.is_null()) m["overrides"] = c.overrides;
    auto a = import(write_pack("cfrule" + std::to_string(n++) + ".zip",
                               {{"manifest.json", m.dump()}, {"overrides/o.txt", "o"}}));
    ASSERT_TRUE(a.ok) << a.text();
    EXPECT_EQ(a.value["loader"], c.loader);
    EXPECT_EQ(a.value["loaderVersion"], c.version);
    EXPECT_TRUE(fs::exists(world().store.game_dir(a.value["id"].get<std::string>()) / "o.txt"));
  }
  // With the game version missing there is nothing to build an instance for, so this is an error,
  // unlike a missing loader.
  auto none = import(write_pack("cfnover.zip", {{"manifest.json", json({{"minecraft", json::object()}}).dump()}}));
  ASSERT_FALSE(none.ok);
  EXPECT_EQ(none.text(), "manifest without a version");
}

// Ids from a manifest reach a catalogue address only as CurseForge ids; any
// other value leaves the element out and names it.
TEST(CurseForgeManifestIds, OnlyValidIdsPass) {
  struct Case {
    json project, file;
    bool passes;
  };
  // Only whole positive numbers of at most ten digits pass: 9999999999 is in and 10000000000 is
  // out. Zero, negative and fractional numbers, digits written as text, a missing id and a list
  // are all refused, whichever of the two ids is at fault.
  const Case cases[] = {
      {238222, 4000, true},
      {9999999999ull, 1, true},
      {"238222", 4000, false},
      {238222, "4000/../../x", false},
      {0, 4000, false},
      {-5, 4000, false},
      {1.5, 4000, false},
      {10000000000ull, 4000, false},
      {238222, nullptr, false},
      {json::array({1}), 4000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project.dump() + " " + c.file.dump());
    json entry = json::object();
    // As in the table above, null stands for a field that is not there.
    if (!c.project.is_null()) entry["projectID"] = c.project;
    if (!c.file.is_null()) entry["fileID"] = c.file;
    std::vector<std::string> problems;
    auto files = packs::curseforge_files(json{{"files", json::array({entry})}}, problems);
    // A refused element keeps its place as an empty slot, so the result lines up with the
    // manifest's list. The problems list grows by one for each such element.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].has_value(), c.passes);
    EXPECT_EQ(problems.size(), c.passes ? 0u : 1u);
    if (c.passes) {
      // Both ids come back as text in plain decimal, so 238222 and 4000 give "238222/4000", the
      // same as the JSON numbers print.
      EXPECT_EQ(files[0]->project + "/" + files[0]->file, c.project.dump() + "/" + c.file.dump());
    }
  }
}

// A Dawn pack of 81 references: two requests (80 + 1), a disabled file, one
// unresolved reference and one unsafe Java argument named in problems.
TEST_F(ImportTest, DawnPack) {
  json refs = json::array();
  for (int i = 0; i < 81; ++i) {
    std::string bytes = "dawn mod " + std::to_string(i), vid = "dv" + std::to_string(i);
    std::string path = "/data/DAWN" + std::to_string(i) + "/versions/" + vid + "/m" + std::to_string(i) + ".jar";
    // Reference 80 is still added to the pack below; only the catalogue does not know it. It is
    // also the only one in the second request, so a request whose ids are all unknown is covered
    // too.
    if (i != 80) {  // the last is not on Modrinth
      // Every version names its file "m.jar" in the catalogue. The separate m0.jar, m1.jar and so
      // on expected on disk must therefore come from somewhere else than that name.
      auto v = Cat::modrinth_version(vid, "DAWN" + std::to_string(i), "1", {"1.20.1"}, {"fabric"}, "release",
                                     "2024-01-01T00:00:00Z", {{"m.jar", sha1(bytes), sha512(bytes), bytes.size()}});
      v["files"][0]["url"] = "https://cdn.modrinth.com" + path;
      cat.add_modrinth_version(v);
      cdn_file(path, bytes);
    }
    // The CurseForge candidate comes first and has an id that leads nowhere, so the import has to
    // look past it to the Modrinth one. Only reference 1 is disabled, and its jar is still
    // downloaded but stored with ".disabled" at the end.
    refs.push_back({{"type", "Mod"},
                    {"fileName", "m" + std::to_string(i) + ".jar"},
                    {"enabled", i != 1},
                    {"providerCandidates", json::array({{{"provider", "CurseForge"}, {"versionId", "x"}},
                                                        {{"provider", "Modrinth"}, {"versionId", vid}}})}});
  }
  // The extra arguments mix two that are allowed, a number and one that would load code. The
  // allowed ones are joined by a space in their order, which gives "-Xmx4G -XX:+UseG1GC".
  json pack = {{"profile",
                {{"name", "Dawn Pack"},
                 {"minecraftVersion", "1.20.1"},
                 {"loader", {{"kind", "Fabric"}, {"version", "0.15.11"}}},
                 {"settings", {{"jvmOptions", {{"extraArguments", json::array({"-Xmx4G", "-XX:+UseG1GC", 5,
                                                                              "-javaagent:/tmp/x.jar"})}}}}}}},
               {"contentReferences", refs}};
  auto a = import(write_pack("dawn.dawnpack", {{"dawnpack.json", pack.dump()}, {"overrides/options.txt", "o"}}));
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(a.value["name"], "Dawn Pack");
  EXPECT_EQ(a.value["loader"], "fabric");
  EXPECT_EQ(a.value["jvmArgs"], "-Xmx4G -XX:+UseG1GC");
  fs::path game = world().store.game_dir(a.value["id"].get<std::string>());
  EXPECT_EQ(*read_file(game / "mods/m0.jar"), "dawn mod 0");
  EXPECT_EQ(*read_file(game / "mods/m1.jar.disabled"), "dawn mod 1");
  EXPECT_FALSE(fs::exists(game / "mods/m80.jar"));
  EXPECT_TRUE(fs::exists(game / "options.txt"));
  size_t batches = 0;
  // Adds 1 for each request to the batch address and 0 for any other, so single look-ups do not
  // disturb the count.
  for (const auto& r : cat.requests("modrinth")) batches += r.path == "/versions";
  EXPECT_EQ(batches, 2u);
  std::string problems = a.value["problems"].dump();
  EXPECT_NE(problems.find("-javaagent:"), std::string::npos) << problems;
  EXPECT_NE(problems.find("m80.jar"), std::string::npos) << problems;
  // Exactly two: the Java agent and m80.jar. The number 5 among the arguments is dropped without
  // being named.
  EXPECT_EQ(a.value["problems"].size(), 2u) << problems;
}

TEST(PackJvmArgs, OnlyMemoryAndCollectorOptionsPass) {
  // The whole text has to match, not just its beginning: "-Xmx4G;rm" and a second option after a
  // space both fail although they start well. A size needs digits, with or without a unit. Being
  // an -XX option is not enough either, since OnOutOfMemoryError would run a command.
  const std::pair<const char*, bool> cases[] = {
      {"-Xms512M", true}, {"-Xmx4G", true}, {"-Xmx4096", true}, {"-XX:+UseG1GC", true},
      {"-XX:-UseZGC", true}, {"-XX:MaxGCPauseMillis=50", true}, {"-javaagent:/x.jar", false},
      {"-Dfoo=bar", false}, {"-XX:OnOutOfMemoryError=sh", false}, {"-Djava.library.path=/x", false},
      {"-Xmx", false}, {"-Xmx4G;rm", false}, {"-XX:+UseG1GC -javaagent:x", false}, {"-agentpath:/x.so", false},
  };
  for (const auto& [arg, ok] : cases) EXPECT_EQ(packs::allowed_pack_jvm_arg(arg), ok) << arg;
}

// A catalogue modpack: resolved on Modrinth, its archive fetched into a
// folder of the install's own and removed after the import.
TEST_F(ImportTest, CatalogueModpackInstall) {
  const std::string jar = "sodium jar bytes";
  cdn_file(kCdnPath, jar);
  // The archive is built first because its hashes and size go into the catalogue entry below.
  std::string archive = fixtures::zip_bytes(
      {{"modrinth.index.json", index(json::array({file_entry("mods/sodium.jar", kCdnUrl, jar)})).dump()}});
  cat.add_modrinth_project(Cat::modrinth_project("PACK0001", "real-pack", "Real Pack", "modpack"));
  auto v = Cat::modrinth_version("PV1", "PACK0001", "1.0.0", {"1.20.1"}, {"fabric"}, "release",
                                 "2024-01-01T00:00:00Z",
                                 {{"Épic Pack!.mrpack", sha1(archive), sha512(archive), archive.size()}});
  // Modrinth names the archive on its CDN, its name percent-encoded.
  const std::string cdn_path = "/data/PACK0001/versions/PV1/%C3%89pic%20Pack%21.mrpack";
  v["files"][0]["url"] = "https://cdn.modrinth.com" + cdn_path;
  cat.add_modrinth_version(v);
  cdn_file(cdn_path, archive);
  env.sink.clear();
  auto a = install({{"source", "modrinth"}, {"project", "PACK0001"}, {"version", nullptr}});
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(a.value["name"], "Real Pack");
  fs::path game = world().store.game_dir(a.value["id"].get<std::string>());
  EXPECT_EQ(*read_file(game / "mods/sodium.jar"), jar);
  std::error_code ec;
  // Either state is fine: the shared parent folder may be gone or may stay, but nothing of this
  // install may be left in it.
  EXPECT_TRUE(!fs::exists(env.data() / "cache/modpack-download", ec) || fs::is_empty(env.data() / "cache/modpack-download"));
  EXPECT_FALSE(env.sink.named("instances-changed").empty());

  env.sink.clear();
  cat.add_modrinth_project(Cat::modrinth_project("EMPTY001", "empty", "Empty", "modpack"));
  // An absent version reads as null: the newest version, of which there is none.
  auto none = install({{"source", "modrinth"}, {"project", "EMPTY001"}});
  ASSERT_FALSE(none.ok);
  EXPECT_EQ(none.text(), "The modpack has no version");
  // The events were cleared just before, so this one belongs to the failed install: the page is
  // told to refresh even when no instance came of it.
  EXPECT_FALSE(env.sink.named("instances-changed").empty());
  EXPECT_EQ(listed().size(), 1u);
}

// The archive a catalogue names is imported only when it is the one the
// catalogue describes: its size, SHA-1 and SHA-512 (CurseForge: length and
// SHA-1). A mismatch leaves no instance and no archive behind.
TEST_F(ImportTest, CatalogueArchiveMustMatchTheCatalogue) {
  cat.set_curseforge_key("");
  const std::string jar = "sodium jar bytes";
  cdn_file(kCdnPath, jar);
  // The same good archive is served in every case, and only what the catalogue says about it
  // changes.
  const std::string archive = PackBuilder::mrpack().listed_file("mods/sodium.jar", kCdnUrl, jar).bytes();
  const std::string other = "not the archive";
  struct Case {
    const char* what;
    std::string source;
    std::string sha1, sha512;
    uint64_t size;
    const char* error;
  };
  // Each case spoils one value and leaves the others right, so the message has to name that value.
  // The two size cases fail at different points. With 10 bytes too few the download completes and
  // the check afterwards finds it short. With more bytes than declared the transfer itself is
  // stopped, hence the other message.
  const Case cases[] = {
      {"sha512 differs", "modrinth", sha1(archive), sha512(other), archive.size(),
       "The downloaded modpack doesn't match the catalogue: sha512 "},
      {"sha1 differs", "modrinth", sha1(other), sha512(archive), archive.size(),
       "The downloaded modpack doesn't match the catalogue: sha1 "},
      {"shorter than declared", "modrinth", sha1(archive), sha512(archive), archive.size() + 10,
       "The downloaded modpack doesn't match the catalogue: size "},
      {"longer than declared", "modrinth", sha1(archive), sha512(archive), archive.size() - 10,
       "Downloading the modpack failed: download https://cdn.modrinth.com/"},
      {"CurseForge sha1 differs", "curseforge", sha1(other), "", archive.size(),
       "The downloaded modpack doesn't match the catalogue: sha1 "},
      {"CurseForge length differs", "curseforge", sha1(archive), "", archive.size() + 1,
       "The downloaded modpack doesn't match the catalogue: size "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every round gets ids of its own, such as PACKBAD1 or mod 305, so that no case can be
    // answered with the catalogue entry of an earlier one.
    ++n;
    json args;
    if (c.source == "modrinth") {
      const std::string project = "PACKBAD" + std::to_string(n), version = "PVBAD" + std::to_string(n);
      cat.add_modrinth_project(Cat::modrinth_project(project, "bad-" + std::to_string(n), "Bad", "modpack"));
      auto v = Cat::modrinth_version(version, project, "1.0.0", {"1.20.1"}, {"fabric"}, "release",
                                     "2024-01-01T00:00:00Z", {{"bad.mrpack", c.sha1, c.sha512, c.size}});
      const std::string path = "/data/" + project + "/versions/" + version + "/bad.mrpack";
      v["files"][0]["url"] = "https://cdn.modrinth.com" + path;
      cat.add_modrinth_version(v);
      cdn_file(path, archive);
      args = {{"source", "modrinth"}, {"project", project}, {"version", nullptr}};
    } else {
      const uint64_t mod = 300 + n, file = 3000 + n;
      cat.add_curseforge_mod(Cat::curseforge_mod(mod, "cfpack" + std::to_string(n), "CF Pack", 4471));
      auto f = Cat::curseforge_file(file, mod, "pack.zip", {"1.20.1"}, 1, "2024-01-01T00:00:00Z", 0, c.sha1);
      f["downloadUrl"] = cat.file_url("cfpack" + std::to_string(n) + ".zip");
      f["fileLength"] = c.size;
      cat.add_curseforge_file(f);
      cat.add_file("cfpack" + std::to_string(n) + ".zip", archive);
      args = {{"source", "curseforge"}, {"project", std::to_string(mod)}, {"version", std::to_string(file)}};
    }
    auto a = install(args);
    ASSERT_FALSE(a.ok) << a.raw;
    EXPECT_EQ(a.text().rfind(c.error, 0), 0u) << a.text();
    EXPECT_TRUE(listed().empty());
    // The jar inside the pack was never asked for, so the archive is checked before its index is
    // acted on.
    EXPECT_EQ(cat.server().count("GET", kCdnPath), 0u);
    // The removal may finish after the answer, hence the wait. Only files matter here; an empty
    // folder may stay.
    EXPECT_TRUE(test::wait_until([&] { return cache_holds_no_file(); }, kSlow)) << cache_listing();
  }
}

TEST(PackArchiveName, UnsafeCharactersBecomeOneUnderscoreEach) {
  // É takes two bytes but gives a single underscore, so characters are replaced and not bytes.
  // Leading dots are dropped and inner ones stay: "../../etc/passwd" loses its first two dots and
  // its slashes become underscores, which gives "_.._etc_passwd". A name of dots alone leaves
  // nothing.
  EXPECT_EQ(packs::safe_archive_name("Épic Pack!.mrpack"), "_pic_Pack_.mrpack");
  EXPECT_EQ(packs::safe_archive_name("..x.zip"), "x.zip");
  EXPECT_EQ(packs::safe_archive_name("../../etc/passwd"), "_.._etc_passwd");
  EXPECT_EQ(packs::safe_archive_name("..."), "");
}

// Background imports: entries of the download list that answer at once.
class BackgroundTest : public ImportTest {
 protected:
  // Takes a fresh snapshot on every call, so callers can poll it. An id that is not in the list
  // gives null, which `ended` relies on.
  Json entry(uint64_t id) {
    for (const auto& e : world().downloads->snapshot())
      if (e["id"] == id) return e;
    return nullptr;
  }
  // True for any final status, be it done, error or canceled, so tests must check which one it
  // was. A missing entry does not count as ended.
  bool ended(uint64_t id) {
    Json e = entry(id);
    return e.is_object() && e["status"] != "running" && e["status"] != "paused";
  }
};

TEST_F(BackgroundTest, ImportEndsDoneWithToastAndCountedBytes) {
  const std::string jar(200000, 'j');
  cdn_file(kCdnPath, jar);
  auto p = write_pack("pack.mrpack", {{"modrinth.index.json", index(json::array({file_entry("mods/s.jar", kCdnUrl, jar)})).dump()}});
  env.sink.clear();
  auto a = call("import_pack_bg", {{"path", p.string()}});
  ASSERT_TRUE(a.ok) << a.text();
  ASSERT_TRUE(a.value.is_number_unsigned()) << a.raw;
  uint64_t id = a.value.get<uint64_t>();
  // The list shows the archive's file name without its extension, since the name inside the pack
  // is not known when the command answers. The toast at the end uses the real name.
  EXPECT_EQ(entry(id)["name"], "pack");
  ASSERT_TRUE(test::wait_until([&] { return ended(id); }, kSlow));
  Json e = entry(id);
  EXPECT_EQ(e["status"], "done") << e.dump();
  // The total is the 200,000 bytes that the index lists, and the done count must reach it exactly.
  EXPECT_EQ(e["total"], jar.size());
  EXPECT_EQ(e["done"], jar.size());
  auto toasts = env.sink.named("toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0], json({{"text", "Modpack Real Pack is ready"}, {"kind", "info"}}));
  EXPECT_FALSE(env.sink.named("instances-changed").empty());
}

TEST_F(BackgroundTest, FailuresAndProblemsReachTheEntryAndTheToast) {
  env.sink.clear();
  auto a = call("import_pack_bg", {{"path", ""}});
  ASSERT_TRUE(a.ok) << a.text();
  uint64_t id = a.value.get<uint64_t>();
  EXPECT_EQ(entry(id)["name"], "Modpack");
  ASSERT_TRUE(test::wait_until([&] { return ended(id); }, kSlow));
  EXPECT_EQ(entry(id)["status"], "error");
  EXPECT_EQ(entry(id)["error"].get<std::string>().rfind("The file isn't a valid modpack (zip)", 0), 0u);
  // A failed import is reported on its entry only; a toast is sent when an instance is ready.
  EXPECT_TRUE(env.sink.named("toast").empty());

  json bad = file_entry("mods/o.jar", "https://evil.example/o.jar", "x");
  // The leading dot is part of the name and not the start of an extension, so the entry must keep
  // ".mypack" whole.
  auto p = write_pack(".mypack", {{"modrinth.index.json", index(json::array({bad})).dump()}});
  auto b = call("import_pack_bg", {{"path", p.string()}});
  ASSERT_TRUE(b.ok) << b.text();
  uint64_t id2 = b.value.get<uint64_t>();
  EXPECT_EQ(entry(id2)["name"], ".mypack");
  ASSERT_TRUE(test::wait_until([&] { return ended(id2); }, kSlow));
  // An item left out does not make the import an error. The entry reads done, and the toast says
  // that something is missing by its text and its kind.
  EXPECT_EQ(entry(id2)["status"], "done");
  auto toasts = env.sink.named("toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0], json({{"text", "Modpack Real Pack is ready, but some items could not be installed"}, {"kind", "error"}}));
}

TEST_F(BackgroundTest, CancelDuringTheFileDownloads) {
  const std::string jar(400000, 's');
  auto slow = zarvo::testing::FakeResponse::ok(jar);
  // 400,000 bytes at 20,000 a second take about 20 seconds, which leaves ample time to cancel
  // while the file is still on its way.
  slow.bytes_per_second = 20000;
  cat.server().route("GET", kCdnPath, slow);
  auto p = write_pack("slow.mrpack", {{"modrinth.index.json", index(json::array({file_entry("mods/s.jar", kCdnUrl, jar)})).dump()}});
  env.sink.clear();
  auto a = call("import_pack_bg", {{"path", p.string()}});
  ASSERT_TRUE(a.ok) << a.text();
  uint64_t id = a.value.get<uint64_t>();
  // Waits for the first counted bytes, so that the cancel falls in the middle of a transfer and
  // not before the downloads start.
  ASSERT_TRUE(test::wait_until([&] { return entry(id)["done"].get<uint64_t>() > 0; }, kSlow));
  world().downloads->set_state(id, DownloadAction::cancel);
  ASSERT_TRUE(test::wait_until([&] { return ended(id); }, kSlow));
  EXPECT_EQ(entry(id)["status"], "canceled");
  // The entry reads canceled at the press; the job still unwinds after it.
  EXPECT_TRUE(world().dispatcher.jobs().wait_idle(kSlow));
  EXPECT_EQ(entry(id)["status"], "canceled");
  EXPECT_TRUE(env.sink.named("toast").empty());
  // The instance made before the downloads stays listed.
  EXPECT_EQ(listed().size(), 1u);
}

// A cancel pressed after the work ended stopped nothing: the entry reads done.
TEST_F(BackgroundTest, CancelAfterTheWorkEndedReadsDone) {
  // Works on the download list directly, with no job behind it, so the order of calls is fixed.
  // Both entries are cancelled first and finished afterwards, and what is passed to finish
  // decides: no error reads done, an error after a cancel reads canceled.
  DownloadHandle h = world().downloads->register_download("late");
  world().downloads->set_state(h.id, DownloadAction::cancel);
  world().downloads->finish(h.id, std::nullopt, true);
  EXPECT_EQ(entry(h.id)["status"], "done");
  DownloadHandle stopped = world().downloads->register_download("stopped");
  world().downloads->set_state(stopped.id, DownloadAction::cancel);
  world().downloads->finish(stopped.id, "canceled", false);
  EXPECT_EQ(entry(stopped.id)["status"], "canceled");
}

// Both packs have the same name and list the same jar at the same path, so the imports would
// collide if they shared an instance or a scratch folder. Each must end up with an instance and a
// jar of its own.
TEST_F(BackgroundTest, TwoImportsAtOnce) {
  const std::string jar = "jar";
  cdn_file(kCdnPath, jar);
  auto p1 = write_pack("one.mrpack", {{"modrinth.index.json", index(json::array({file_entry("mods/s.jar", kCdnUrl, jar)})).dump()}});
  auto p2 = write_pack("two.mrpack", {{"modrinth.index.json", index(json::array({file_entry("mods/s.jar", kCdnUrl, jar)})).dump()}});
  auto a = call("import_pack_bg", {{"path", p1.string()}});
  auto b = call("import_pack_bg", {{"path", p2.string()}});
  ASSERT_TRUE(a.ok && b.ok);
  uint64_t ida = a.value.get<uint64_t>(), idb = b.value.get<uint64_t>();
  ASSERT_TRUE(test::wait_until([&] { return ended(ida) && ended(idb); }, kSlow));
  EXPECT_EQ(entry(ida)["status"], "done");
  EXPECT_EQ(entry(idb)["status"], "done");
  auto all = listed();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& inst : all) EXPECT_EQ(*read_file(world().store.game_dir(inst.id) / "mods/s.jar"), jar);
}

// Background pack files follow a redirect only to https: plain http is
// refused however the listed https address sends it on.
TEST_F(BackgroundTest, RedirectsStayOnHttps) {
  // A second server, so that its request count shows whether the redirect was followed. It would
  // serve the right bytes, which means that only the scheme can be the reason for refusing.
  zarvo::testing::FakeServer plain;
  plain.start();
  const std::string jar = "jar over plain http";
  plain.route("GET", "/x.jar", zarvo::testing::FakeResponse::ok(jar));
  cat.server().route("GET", kCdnPath, zarvo::testing::FakeResponse::redirect(plain.url("/x.jar")));
  auto p = PackBuilder::mrpack().listed_file("mods/s.jar", kCdnUrl, jar).write(env.home.root() / "redirect.mrpack");
  auto a = call("import_pack_bg", {{"path", p.string()}});
  ASSERT_TRUE(a.ok) << a.text();
  uint64_t id = a.value.get<uint64_t>();
  ASSERT_TRUE(test::wait_until([&] { return ended(id); }, kSlow));
  // An error, and not a done entry with a problem: the listed address was acceptable, so the file
  // was tried and its download failed. The instance made beforehand stays, without the jar.
  EXPECT_EQ(entry(id)["status"], "error") << entry(id).dump();
  EXPECT_EQ(plain.count("GET", "/x.jar"), 0u);
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_FALSE(fs::exists(world().store.game_dir(listed()[0].id) / "mods/s.jar"));
  EXPECT_TRUE(world().dispatcher.jobs().wait_idle(kSlow));
}

// The entry counts only bytes that stay: an attempt cut off part-way takes
// its bytes back out, and a file the index gives no size joins total and done
// together once whole. Done never passes total, and ends equal to it.
TEST_F(BackgroundTest, CountsOnlyTheBytesKept) {
  const std::string cut = PackBuilder::content(150000, 1), unsized = PackBuilder::content(70000, 2);
  auto first_cut = zarvo::testing::FakeResponse::ok(cut);
  first_cut.cut_after = 60000;
  // The answers are given in turn: the first request breaks off after 60,000 of 150,000 bytes and
  // the second sends the whole file.
  cat.server().route("GET", kCdnPath, {first_cut, zarvo::testing::FakeResponse::ok(cut)});
  const std::string unsized_path = "/data/UNSIZED/versions/1/u.jar";
  cdn_file(unsized_path, unsized);
  auto pack = PackBuilder::mrpack()
                  .listed_file("mods/cut.jar", kCdnUrl, cut)
                  .listed_file("mods/u.jar", std::string("https://cdn.modrinth.com") + unsized_path, unsized);
  // Only the second file loses its size, so the total starts without its 70,000 bytes and has to
  // grow during the import.
  pack.index()["files"][1].erase("fileSize");
  auto p = pack.write(env.home.root() / "counted.mrpack");
  auto a = call("import_pack_bg", {{"path", p.string()}});
  ASSERT_TRUE(a.ok) << a.text();
  uint64_t id = a.value.get<uint64_t>();
  uint64_t worst_excess = 0;
  // The condition doubles as a probe: each poll compares the two counters and keeps the largest
  // excess. The comparison comes before the subtraction because the numbers are unsigned and would
  // wrap.
  ASSERT_TRUE(test::wait_until(
      [&] {
        Json e = entry(id);
        uint64_t done = e["done"].get<uint64_t>(), total = e["total"].get<uint64_t>();
        if (done > total) worst_excess = std::max(worst_excess, done - total);
        return ended(id);
      },
      kSlow));
  Json e = entry(id);
  EXPECT_EQ(e["status"], "done") << e.dump();
  EXPECT_EQ(cat.server().count("GET", kCdnPath), 2u);
  EXPECT_EQ(e["total"], cut.size() + unsized.size());
  // 150,000 + 70,000 = 220,000. Had the 60,000 bytes of the broken attempt been kept, done would
  // end at 280,000, above the total.
  EXPECT_EQ(e["done"], cut.size() + unsized.size());
  EXPECT_EQ(worst_excess, 0u);
  fs::path game = world().store.game_dir(listed().at(0).id);
  EXPECT_EQ(*read_file(game / "mods/cut.jar"), cut);
  EXPECT_EQ(*read_file(game / "mods/u.jar"), unsized);
  EXPECT_TRUE(world().dispatcher.jobs().wait_idle(kSlow));
}

// Pause holds the transfers: the entry reads paused and its bytes stop while
// the server goes on sending; resume finishes every file, each checked.
TEST_F(BackgroundTest, PauseHoldsTheFilesAndResumeFinishesThem) {
  std::vector<std::string> jars;
  auto pack = PackBuilder::mrpack();
  for (int i = 0; i < 3; ++i) {
    jars.push_back(PackBuilder::content(90000, 10 + i));
    const std::string path = "/data/PAUSE/versions/1/p" + std::to_string(i) + ".jar";
    auto slow = zarvo::testing::FakeResponse::ok(jars.back());
    // At 30,000 bytes a second each file of 90,000 takes about 3 seconds, enough to pause while
    // all of them are unfinished.
    slow.bytes_per_second = 30000;
    cat.server().route("GET", path, slow);
    pack.listed_file("mods/p" + std::to_string(i) + ".jar", "https://cdn.modrinth.com" + path, jars.back());
  }
  cat.server().route("GET", "/barrier", zarvo::testing::FakeResponse::ok("b"));
  auto p = pack.write(env.home.root() / "paused.mrpack");
  auto a = call("import_pack_bg", {{"path", p.string()}});
  ASSERT_TRUE(a.ok) << a.text();
  uint64_t id = a.value.get<uint64_t>();
  ASSERT_TRUE(test::wait_until([&] { return entry(id)["done"].get<uint64_t>() > 0; }, kSlow));
  world().downloads->set_state(id, DownloadAction::pause);
  EXPECT_EQ(entry(id)["status"], "paused");

  // The server keeps sending into the sockets; a held transfer takes none of
  // it. A request through the same client afterwards orders the reads.
  auto server_sends_more = [&] {
    const uint64_t from = cat.server().body_bytes_sent();
    EXPECT_TRUE(test::wait_until([&] { return cat.server().body_bytes_sent() >= from + 20000; },
                                 kSlow));
    auto barrier = test::run_task(net::send(zarvo::test::instant_http(), net::HttpRequest{.url = cat.server().url("/barrier")}));
    EXPECT_TRUE(barrier && barrier->status == 200);
  };
  // The first round lets anything that was under way at the moment of the pause settle before the
  // count is read. Only the second round is the test: more data is sent, and the count must not
  // move.
  server_sends_more();
  const uint64_t held = entry(id)["done"].get<uint64_t>();
  server_sends_more();
  EXPECT_EQ(entry(id)["done"].get<uint64_t>(), held);
  EXPECT_EQ(entry(id)["status"], "paused");
  // Less than the full 270,000 shows that the pause came in the middle of the transfers; otherwise
  // a steady count would prove nothing.
  EXPECT_LT(held, uint64_t{3 * 90000});

  world().downloads->set_state(id, DownloadAction::resume);
  ASSERT_TRUE(test::wait_until([&] { return ended(id); }, kSlow));
  Json e = entry(id);
  EXPECT_EQ(e["status"], "done") << e.dump();
  EXPECT_EQ(e["done"], 3 * 90000);
  EXPECT_EQ(e["total"], 3 * 90000);
  fs::path game = world().store.game_dir(listed().at(0).id);
  for (int i = 0; i < 3; ++i) {
    // Comparing hashes over the whole file would reveal bytes lost, repeated or out of order
    // around the pause, which the counters alone could not.
    auto got = digest::file_hex(digest::Algo::sha512, game / ("mods/p" + std::to_string(i) + ".jar"));
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, sha512(jars[i])) << i;
  }
  EXPECT_TRUE(world().dispatcher.jobs().wait_idle(kSlow));
}

// Stopping the program cancels the jobs and waits for them: a background
// import ends, its entry reads canceled and its scratch folder is gone.
TEST_F(BackgroundTest, StoppingTheJobsEndsAndDrainsAnImport) {
  const std::string jar(400000, 's');
  auto slow = zarvo::testing::FakeResponse::ok(jar);
  slow.bytes_per_second = 20000;
  cat.server().route("GET", kCdnPath, slow);
  auto p = write_pack("stop.mrpack", {{"modrinth.index.json", index(json::array({file_entry("mods/s.jar", kCdnUrl, jar)})).dump()}});
  auto a = call("import_pack_bg", {{"path", p.string()}});
  ASSERT_TRUE(a.ok) << a.text();
  uint64_t id = a.value.get<uint64_t>();
  ASSERT_TRUE(test::wait_until([&] { return entry(id)["done"].get<uint64_t>() > 0; }, kSlow));
  // Cancels through the job registry and not through the download list, as closing the program
  // does. The entry must still end as canceled, though nobody pressed cancel on it.
  world().dispatcher.jobs().cancel_all();
  EXPECT_TRUE(world().dispatcher.jobs().wait_idle(kSlow));
  EXPECT_EQ(entry(id)["status"], "canceled");
  std::error_code ec;
  for (auto& e : fs::directory_iterator(env.data() / "cache", ec))
    EXPECT_EQ(e.path().filename().string().rfind("import-", 0), std::string::npos) << e.path();
}

// A stop while the overrides are copied ends the copy at the next file: the
// job ends with most of the folder never copied, rather than after all of it.
TEST_F(BackgroundTest, StoppingDuringTheOverridesCopyEndsItWithinTheLimit) {
  // Enough files for the copy to be caught while it runs. The index lists no downloads, so the
  // overrides are all the work there is.
  constexpr size_t kFiles = 20000;
  std::vector<fixtures::ZipEntry> entries{{"modrinth.index.json", index(json::array()).dump()}};
  entries.reserve(kFiles + 1);
  for (size_t i = 0; i < kFiles; ++i) entries.push_back({fmt::format("overrides/config/many/f{:05}.txt", i), "x"});
  auto p = write_pack("many.mrpack", entries);
  const fs::path instances = env.data() / "instances";
  // Files in the new instance's copy of the folder, counting at most `upto`.
  auto copied = [&](size_t upto) -> size_t {
    std::error_code ec;
    for (const auto& inst : fs::directory_iterator(instances, ec)) {
      const fs::path many = inst.path() / "minecraft" / "config" / "many";
      if (!fs::is_directory(many, ec)) continue;
      size_t n = 0;
      for (fs::directory_iterator it(many, ec), end; !ec && it != end && n < upto; it.increment(ec)) ++n;
      return n;
    }
    return 0;
  };
  auto a = call("import_pack_bg", {{"path", p.string()}});
  ASSERT_TRUE(a.ok) << a.text();
  // The copy has begun once the first file is in the game folder.
  ASSERT_TRUE(test::wait_until([&] { return copied(1) > 0; }, kSlow));
  world().dispatcher.jobs().cancel_all();
  // The job ends without waiting for its 20,000 unpacked files to be removed:
  // the scratch folder is moved aside and removed by the module's own work.
  EXPECT_TRUE(world().dispatcher.jobs().wait_idle(std::chrono::seconds(30)));
  // Fewer than 10,000 of the 20,000 files may have arrived. The margin allows for files copied
  // between the poll that saw the first one and the cancel.
  EXPECT_LT(copied(kFiles), kFiles / 2);
  std::error_code ec;
  for (auto& e : fs::directory_iterator(env.data() / "cache", ec))
    EXPECT_FALSE(e.path().filename().string().starts_with("import-")) << e.path();
}

// What a stop left to remove goes at the next start; nothing else in the
// cache is touched.
TEST_F(BackgroundTest, TheNextStartRemovesWhatAStopLeft) {
  const fs::path cache = env.data() / "cache";
  // "trash-1" and "trash-2" have the form that the clean-up looks for. "trashcan" shares the first
  // letters but not the dash, and "modpack-download" belongs to another job; both hold a file, so
  // a removal would show.
  for (const char* dir : {"trash-1/overrides/config", "trash-2", "modpack-download/x", "trashcan"}) {
    fs::create_directories(cache / dir);
    std::ofstream(cache / dir / "f.txt") << "x";
  }
  // The fixture never starts the module, so the folders above are in place before the clean-up
  // begins, as they would be after a restart.
  world().packs.start();
  // The removal runs on its own after start returns, so it is waited for. The folders that must
  // stay are checked only once both others have gone.
  ASSERT_TRUE(test::wait_until([&] { return !fs::exists(cache / "trash-1") && !fs::exists(cache / "trash-2"); },
                               kSlow));
  EXPECT_TRUE(fs::exists(cache / "modpack-download/x/f.txt"));
  EXPECT_TRUE(fs::exists(cache / "trashcan/f.txt"));
}

}  // namespace
