/*
 * Checks where version documents live on disk, how a child document is laid over its parent, and
 * how a local copy is kept in step with the server's manifest. The first tests call the path and
 * merge functions on literals and need no server. The VersionDocs tests share a fake server and a
 * data folder through env: a test first sets up the manifest, routes and local documents, then
 * runs a task with run(), and last looks at files, request counts, log or error text. Setup has to
 * come first, since the task reads the disk and the server as it finds them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "minecraft/versions.hpp"
#include "support/fixtures/env.hpp"

using namespace zarvo;
using namespace zarvo::minecraft;
using namespace zarvo::fixtures;
using nlohmann::json;
using zarvo::testing::FakeResponse;

// A library key is the name without its third field, the version, so two versions of one library
// share a key. The fourth field stays and anything after it goes: "g:a:1:cls:extra" gives
// "g:a:cls". An "@zip" suffix goes with the version if it hangs on that ("1@zip") but stays if it
// hangs on the fourth field ("cls@zip"). Names of one or two fields come back unchanged.
TEST(LibraryKey, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"net.fabricmc:fabric-loader:0.16.9", "net.fabricmc:fabric-loader"},
      {"org.lwjgl:lwjgl:3.3.3:natives-linux", "org.lwjgl:lwjgl:natives-linux"},
      {"a:b", "a:b"},
      {"a", "a"},
      {"", ""},
      {"g:a:1:cls:extra", "g:a:cls"},
      {"g:a:1@zip", "g:a"},
      {"g:a:1:cls@zip", "g:a:cls@zip"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(library_key(name), key) << name;
}

TEST(VersionPaths, OneComponentIdsOnly) {
  test::TempHome home;
  // Working out a path needs only the data folder callback, so the HTTP client is left null.
  const fs::path meta = minecraft::GameFiles{nullptr, [] { return zarvo::test::settings().data_dir(); }}.meta_dir();
  EXPECT_EQ(meta, zarvo::test::settings().data_dir() / "meta");
  for (const char* id : {"1.21.4", "24w14a", "1.20.1-rc1", "fabric-loader-0.16.9-1.21.4", "verze ü 1", "a b"}) {
    auto p = version_json_path(meta, id);
    ASSERT_TRUE(p) << id;
    // The suffix is appended to the id as text. fs::path::replace_extension would take ".4" for
    // the extension and turn "1.21.4" into "1.21.json".
    EXPECT_EQ(*p, zarvo::test::settings().data_dir() / "meta" / "versions" / id / (std::string(id) + ".json"));
    EXPECT_EQ(*version_jar_path(meta, id), zarvo::test::settings().data_dir() / "meta" / "versions" / id / (std::string(id) + ".jar"));
  }
  // Joined to the versions folder, these would name the folder itself, something above it or
  // something nested deeper. "/abs" would even replace the whole path, because fs::path drops the
  // left side when the right side is absolute.
  for (const char* id : {"", ".", "..", "a/b", "../x", "/abs"}) {
    EXPECT_FALSE(version_json_path(meta, id)) << id;
    EXPECT_FALSE(version_jar_path(meta, id)) << id;
  }
}

// Parent and child meet by three rules: libraries are matched by library_key with the child's
// first, the game and jvm argument lists are joined with the parent's first, and for other fields
// the child's value wins where it has one.
TEST(MergeVersionJson, ProfileOverVanilla) {
  json parent = json::parse(R"({
    "id": "1.21.4", "mainClass": "net.minecraft.client.main.Main", "type": "release",
    "assetIndex": {"id": "19"},
    "arguments": {"game": ["--username", "u"], "jvm": ["-cp", "${classpath}"], "extra": [1]},
    "libraries": [
      {"name": "org.ow2.asm:asm:9.3"},
      {"name": "org.lwjgl:lwjgl:3.3.3:natives-linux"},
      {"name": "com.mojang:brigadier:1.3.10"},
      {"name": "com.mojang:brigadier:1.3.10"}
    ]})");
  json child = json::parse(R"({
    "id": "fabric", "inheritsFrom": "1.21.4", "mainClass": "Knot",
    "arguments": {"game": ["--loaderFlag"], "other": ["dropped"]},
    "libraries": [
      {"name": "net.fabricmc:fabric-loader:0.16.9"},
      {"name": "org.ow2.asm:asm:9.6"},
      {"name": "org.lwjgl:lwjgl:3.3.3"},
      {"name": "org.lwjgl:lwjgl:3.3.3"}
    ]})");
  json merged = merge_version_json(parent, child);
  std::vector<std::string> names;
  for (const auto& l : merged["libraries"]) names.push_back(l["name"]);
  // The child's four entries lead, its repeated lwjgl included. The parent's asm 9.3 is gone
  // because the child brings the key "org.ow2.asm:asm". The natives entry stays, as its key
  // "org.lwjgl:lwjgl:natives-linux" differs from the child's "org.lwjgl:lwjgl". Brigadier stays
  // twice: an entry is displaced only by the other document, not by a duplicate in its own list.
  EXPECT_EQ(names, (std::vector<std::string>{"net.fabricmc:fabric-loader:0.16.9", "org.ow2.asm:asm:9.6",
                                             "org.lwjgl:lwjgl:3.3.3", "org.lwjgl:lwjgl:3.3.3",
                                             "org.lwjgl:lwjgl:3.3.3:natives-linux", "com.mojang:brigadier:1.3.10",
                                             "com.mojang:brigadier:1.3.10"}));
  EXPECT_EQ(merged["arguments"]["game"], json::parse(R"(["--username","u","--loaderFlag"])"));
  EXPECT_EQ(merged["arguments"]["jvm"], json::parse(R"(["-cp","${classpath}"])"));
  // Lists other than game and jvm are not joined: the parent's "extra" passes through, while the
  // child's "other" is dropped.
  EXPECT_EQ(merged["arguments"]["extra"], json::parse("[1]"));
  EXPECT_FALSE(merged["arguments"].contains("other"));
  EXPECT_EQ(merged["id"], "fabric");
  EXPECT_EQ(merged["mainClass"], "Knot");
  EXPECT_EQ(merged["type"], "release");
  EXPECT_EQ(merged["assetIndex"]["id"], "19");
  // The parent has been folded in, so a leftover inheritsFrom would make a reader resolve it a
  // second time.
  EXPECT_FALSE(merged.contains("inheritsFrom"));
}

TEST(MergeVersionJson, ArgumentEdges) {
  // No arguments in the child: the parent's object unchanged.
  json parent = json::parse(R"({"arguments": {"game": ["a"]}, "libraries": []})");
  EXPECT_EQ(merge_version_json(parent, json::parse(R"({"id":"c"})"))["arguments"], parent["arguments"]);
  // A child list that is not an array leaves the parent's list alone.
  EXPECT_EQ(merge_version_json(parent, json::parse(R"({"arguments":{"game":"x"}})"))["arguments"]["game"],
            json::parse(R"(["a"])"));
  // A parent without arguments gets the child's lists alone.
  EXPECT_EQ(merge_version_json(json::parse("{}"), json::parse(R"({"arguments":{"jvm":["-x"]}})"))["arguments"],
            json::parse(R"({"jvm":["-x"]})"));
  // Neither has arguments: none appears; libraries are always set.
  json m = merge_version_json(json::parse(R"({"minecraftArguments":"--a b"})"), json::parse(R"({"id":"c"})"));
  // contains() leaves the document as it is, whereas operator[] on a non-const json would insert a
  // null under the missing key.
  EXPECT_FALSE(m.contains("arguments"));
  EXPECT_EQ(m["libraries"], json::array());
  EXPECT_EQ(m["minecraftArguments"], "--a b");
}

// Fixture for the tests that need a server and a data folder. GoogleTest builds a new instance for
// each test, so routes, files and request counts start afresh.
class VersionDocs : public ::testing::Test {
 protected:
  GameFilesEnv env;
  // Has to be declared after env: members are initialised in declaration order, and this one reads
  // env.base.
  json vanilla = modern_vanilla("1.21.4", env.base).doc;
  // Puts the path together by hand, so tests can plant and inspect files without relying on
  // version_json_path, and without its check of the id.
  fs::path local(const std::string& id) { return env.meta() / "versions" / id / (id + ".json"); }
};

TEST_F(VersionDocs, ListedVersionIsDownloaded) {
  env.serve_manifest({{"1.21.4", vanilla}});
  ASSERT_TRUE(run(ensure_version_json(env.files, "1.21.4")));
  // Compares parsed documents, so the layout of the text on disk does not matter here.
  EXPECT_EQ(*read_json_file(local("1.21.4")), vanilla);
  // A second call finds it current: the manifest comes from its cache file and
  // the document is not fetched again.
  ASSERT_TRUE(run(ensure_version_json(env.files, "1.21.4")));
  EXPECT_EQ(env.server.count("GET", "/v/1.21.4.json"), 1u);
  EXPECT_EQ(env.server.count("GET", "/mc/game/version_manifest_v2.json"), 1u);
}

// Two sets of game files over two data folders keep to their own: the
// manifest's cache and the document land under the folder each was given,
// never under the test's own.
TEST_F(VersionDocs, EachGameFilesWorksInItsOwnDataFolder) {
  env.serve_manifest({{"1.21.4", vanilla}});
  const fs::path first = env.home.root() / "first", second = env.home.root() / "second";
  // The callback captures the folder by value and thus keeps its own copy of the path. Client and
  // endpoints are the same in both sets; only the folder differs.
  const minecraft::GameFiles one{&env.http, [first] { return first; }, nullptr, env.endpoints};
  const minecraft::GameFiles two{&env.http, [second] { return second; }, nullptr, env.endpoints};
  EXPECT_EQ(*version_json_path(one.meta_dir(), "1.21.4"), first / "meta/versions/1.21.4/1.21.4.json");
  EXPECT_EQ(*version_json_path(two.meta_dir(), "1.21.4"), second / "meta/versions/1.21.4/1.21.4.json");
  for (const auto* files : {&one, &two}) {
    ASSERT_TRUE(run(ensure_version_json(*files, "1.21.4")));
    EXPECT_EQ(*read_json_file(files->meta_dir() / "versions/1.21.4/1.21.4.json"), vanilla);
    EXPECT_TRUE(fs::exists(files->data_root() / "cache/version_manifest_v2.json"));
  }
  // One manifest request for each set. A cache shared between them would have answered the second
  // and left the count at 1.
  EXPECT_EQ(env.server.count("GET", "/mc/game/version_manifest_v2.json"), 2u);
  EXPECT_FALSE(fs::exists(local("1.21.4")));
  EXPECT_FALSE(fs::exists(env.data() / "cache/version_manifest_v2.json"));
}

// The manifest gives the digest in upper case, while the file on disk holds exactly the bytes it
// was computed from. A comparison that minded letter case would take the file for outdated and
// fetch it again.
TEST_F(VersionDocs, DigestInOtherLetterCaseIsTheSameDocument) {
  std::string body = vanilla.dump();
  std::string upper = sha1_of(body);
  // std::toupper is undefined for negative values other than EOF, and plain char may be signed,
  // hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  env.server.route("GET", "/mc/game/version_manifest_v2.json",
                   FakeResponse::json(version_manifest({{"1.21.4", "release", env.base + "/v/1.21.4.json", upper}}).dump()));
  // The document is on offer, so a needless download would succeed and show up only in the request
  // count below.
  env.server.route("GET", "/v/1.21.4.json", FakeResponse::ok(body));
  ASSERT_TRUE(write_file_atomic(local("1.21.4"), body));
  ASSERT_TRUE(run(ensure_version_json(env.files, "1.21.4")));
  EXPECT_EQ(env.server.count("GET", "/v/1.21.4.json"), 0u);
}

TEST_F(VersionDocs, ChangedDocumentIsReplaced) {
  env.serve_manifest({{"1.21.4", vanilla}});
  ASSERT_TRUE(write_file_atomic(local("1.21.4"), R"({"id":"old"})"));
  // Must be taken from the same text as the file written above, because the log line names the
  // digest of the old content.
  std::string old_sha = sha1_of(R"({"id":"old"})");
  ASSERT_TRUE(run(ensure_version_json(env.files, "1.21.4")));
  EXPECT_EQ(*read_json_file(local("1.21.4")), vanilla);
  EXPECT_NE(env.log_text().find(fmt::format("1.21.4.json changed at Mojang (sha1 Some(\"{}\") -> Some(\"{}\")), "
                                            "downloading it again",
                                            old_sha, sha1_of(vanilla.dump()))),
            std::string::npos);
  // Nothing but the document is left in its folder.
  size_t n = 0;
  // Adds 1 for each entry with another name, so a leftover temporary file would make the sum
  // nonzero.
  for (auto& e : fs::directory_iterator(local("1.21.4").parent_path())) n += e.path().filename() != "1.21.4.json";
  EXPECT_EQ(n, 0u);
}

// A download that fails must cost the user nothing: the task reports the error, yet the old file
// keeps its exact bytes and no partial file stays beside it.
TEST_F(VersionDocs, OldDocumentStaysUntilItsReplacementArrives) {
  const std::string old_text = R"({"id":"1.21.4","libraries":[]})";
  struct Case {
    const char* what;
    FakeResponse answer;
  };
  // The first two answers fail by status. The third arrives whole with a good status, but its body
  // does not have the digest the manifest promises. The last is cut short after 100 of its 2000
  // bytes.
  std::vector<Case> cases = {{"server error", http_status(500)},
                             {"not found", http_status(404)},
                             {"corrupted body", FakeResponse::ok("{\"id\":\"tampered\"}")},
                             {"cut short", [] {
                                auto r = FakeResponse::ok(std::string(2000, 'x'));
                                r.cut_after = 100;
                                return r;
                              }()}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    env.serve_manifest({{"1.21.4", vanilla}});
    // Has to follow serve_manifest, which sets up the good document under this same address; the
    // other way round the download would succeed.
    env.server.route("GET", "/v/1.21.4.json", c.answer);
    // Its digest differs from the manifest's, so each round really attempts the download.
    ASSERT_TRUE(write_file_atomic(local("1.21.4"), old_text));
    auto r = run(ensure_version_json(env.files, "1.21.4"));
    EXPECT_FALSE(r);
    // Compared as raw text, so even a rewrite with equal JSON but another layout would be noticed.
    EXPECT_EQ(*read_file(local("1.21.4")), old_text);
    size_t others = 0;
    for (auto& e : fs::directory_iterator(local("1.21.4").parent_path()))
      others += e.path().filename() != "1.21.4.json";
    EXPECT_EQ(others, 0u);
  }
}

// Without a digest in the manifest there is nothing to compare with, so a file that exists is
// accepted as it is, even one that looks nothing like the listed version.
TEST_F(VersionDocs, EntryWithoutDigestKeepsWhateverIsOnDisk) {
  env.server.route("GET", "/mc/game/version_manifest_v2.json",
                   FakeResponse::json(version_manifest({{"1.21.4", "release", env.base + "/v/1.21.4.json", std::nullopt}}).dump()));
  ASSERT_TRUE(write_file_atomic(local("1.21.4"), "{\"mine\":true}"));
  ASSERT_TRUE(run(ensure_version_json(env.files, "1.21.4")));
  EXPECT_EQ(*read_file(local("1.21.4")), "{\"mine\":true}");
  EXPECT_EQ(env.server.count("GET", "/v/1.21.4.json"), 0u);
}

TEST_F(VersionDocs, UnlistedVersions) {
  env.serve_manifest({{"1.21.4", vanilla}});
  // A loader profile is not in the manifest; being on disk is enough for it. An id found in
  // neither place is the one that fails.
  env.write_local_version("fabric-loader-0.16.9-1.21.4", loader_profile("x", "1.21.4", env.base + "/maven").doc);
  EXPECT_TRUE(run(ensure_version_json(env.files, "fabric-loader-0.16.9-1.21.4")));
  auto missing = run(ensure_version_json(env.files, "nope-1.0"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(), "Version nope-1.0 doesn't exist");
  // The language stays switched for the rest of the test, so the non-ASCII id below is also
  // answered in Czech.
  env.set_language("cs");
  EXPECT_EQ(run(ensure_version_json(env.files, "nope-1.0")).error().render(), "Verze nope-1.0 neexistuje");
  // Ids are one path component, not just ASCII: this one simply isn't listed.
  EXPECT_EQ(run(ensure_version_json(env.files, "verze-ů")).error().render(), "Verze verze-ů neexistuje");
}

TEST_F(VersionDocs, ManifestUnreachable) {
  // No manifest route and no cache file: the server answers 404.
  env.write_local_version("1.21.4", vanilla);
  EXPECT_TRUE(run(ensure_version_json(env.files, "1.21.4")));
  EXPECT_NE(env.log_text().find("version manifest unavailable, using the local 1.21.4.json: "), std::string::npos);
  // With neither manifest nor local file it is unknown whether the version exists, so the error
  // names the manifest that could not be had and does not claim the version is missing.
  auto r = run(ensure_version_json(env.files, "1.20.1"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().render().find("version_manifest_v2.json"), std::string::npos);
}

TEST_F(VersionDocs, IdsThatAreNotOneComponentAreRefusedWithoutARequest) {
  // The manifest is on offer, so an empty request list at the end shows that the id is checked
  // before anything is fetched.
  env.serve_manifest({{"1.21.4", vanilla}});
  for (const char* id : {"", "..", "../../etc/passwd", "a/b"}) {
    auto r = run(ensure_version_json(env.files, id));
    ASSERT_FALSE(r) << id;
    EXPECT_NE(r.error().render().find("Invalid version id"), std::string::npos);
  }
  EXPECT_TRUE(env.server.requests().empty());
}

TEST_F(VersionDocs, InheritanceChainOfThree) {
  env.serve_manifest({{"1.21.4", vanilla}});
  json mid = loader_profile("loader-1", "1.21.4", env.base + "/maven").doc;
  json top = json::parse(R"({"id":"pack","inheritsFrom":"loader-1","mainClass":"Pack",
                             "arguments":{"game":["--pack"]},
                             "libraries":[{"name":"net.fabricmc:fabric-loader:0.17.0"}]})");
  env.write_local_version("loader-1", mid);
  env.write_local_version("pack", top);
  auto merged = run(resolve_version_json(env.files, "pack"));
  ASSERT_TRUE(merged) << merged.error().render();
  // Merging runs from the root down: vanilla takes the loader's document first, then the pack's
  // goes over that result. The nearer a document is to the requested id, the later it is applied
  // and the more it overrides.
  json expected = merge_version_json(merge_version_json(vanilla, mid), top);
  EXPECT_EQ(*merged, expected);
  EXPECT_EQ((*merged)["mainClass"], "Pack");
  EXPECT_EQ((*merged)["libraries"][0]["name"], "net.fabricmc:fabric-loader:0.17.0");
  // The loader's own fabric-loader was displaced by the pack's; vanilla asm by the loader's.
  int loaders = 0, asm_old = 0;
  for (const auto& l : (*merged)["libraries"]) {
    std::string n = l["name"];
    // rfind with start position 0 can match only at the beginning, which makes it a prefix test;
    // the comparison adds 1 or 0.
    loaders += n.rfind("net.fabricmc:fabric-loader:", 0) == 0;
    asm_old += n == "org.ow2.asm:asm:9.3";
  }
  EXPECT_EQ(loaders, 1);
  EXPECT_EQ(asm_old, 0);
  json game = (*merged)["arguments"]["game"];
  // Each merge appends the child's arguments, so the tail shows the order of the chain: the
  // loader's flag, then the pack's.
  EXPECT_EQ(game[game.size() - 2], "--loaderFlag");
  EXPECT_EQ(game.back(), "--pack");
  EXPECT_FALSE(merged->contains("inheritsFrom"));
}

TEST_F(VersionDocs, InheritanceLoopsFail) {
  // The manifest is reachable but lists nothing, so these ids can come only from the local files.
  env.serve_manifest({});
  env.write_local_version("self", json::parse(R"({"id":"self","inheritsFrom":"self","libraries":[{"name":"a:b:1"}]})"));
  auto r = run(resolve_version_json(env.files, "self"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "Version self inherits from itself (self -> self)");

  // The loop here does not include the starting id: a leads into b -> c -> b. Comparing each
  // parent with the first id alone would miss it; the ids already visited have to be checked. The
  // message names the requested version, and its trail ends at the first id that repeats.
  env.write_local_version("a", json::parse(R"({"id":"a","inheritsFrom":"b"})"));
  env.write_local_version("b", json::parse(R"({"id":"b","inheritsFrom":"c"})"));
  env.write_local_version("c", json::parse(R"({"id":"c","inheritsFrom":"b"})"));
  r = run(resolve_version_json(env.files, "a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "Version a inherits from itself (a -> b -> c -> b)");
  env.set_language("cs");
  EXPECT_EQ(run(resolve_version_json(env.files, "self")).error().render(), "Verze self dědí sama ze sebe (self -> self)");
}

TEST_F(VersionDocs, ParentThatIsNotOneComponentFails) {
  env.serve_manifest({});
  // A parent id comes from file content and is turned into a path like a requested one, so it has
  // to pass the same check; otherwise "../../../x" would lead out of the versions folder.
  env.write_local_version("evil", json::parse(R"({"id":"evil","inheritsFrom":"../../../x"})"));
  auto r = run(resolve_version_json(env.files, "evil"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().render().find("Invalid version id"), std::string::npos);
}

TEST_F(VersionDocs, ChainStopsAtEightDocuments) {
  env.serve_manifest({});
  // Writes v0 to v8, each naming the next as its parent and carrying a key of its own, so the
  // merged result shows which documents were read. The v9 that v8 names does not exist, so
  // following the chain to its end would fail.
  for (int i = 0; i < 9; ++i) {
    json d = {{"id", "v" + std::to_string(i)}, {"k" + std::to_string(i), true}};
    if (i < 9) d["inheritsFrom"] = "v" + std::to_string(i + 1);
    env.write_local_version("v" + std::to_string(i), d);
  }
  auto r = run(resolve_version_json(env.files, "v0"));
  ASSERT_TRUE(r) << r.error().render();
  // v0 counts as the first document, so v7 is the eighth and the last one merged; v8 is left out
  // without an error.
  EXPECT_TRUE(r->contains("k7"));
  EXPECT_FALSE(r->contains("k8"));
  EXPECT_EQ((*r)["id"], "v0");
}

TEST_F(VersionDocs, BrokenDocumentFailsWithTheReadError) {
  env.serve_manifest({});
  // The id is not in the manifest, so no download replaces the damaged file and resolving has to
  // fail on its content.
  ASSERT_TRUE(write_file_atomic(local("broken"), "{not json"));
  EXPECT_FALSE(run(resolve_version_json(env.files, "broken")));
}

// client_jar_id works on the local documents alone. It follows inheritsFrom to the last ancestor
// and gives that id, unless a document has a "jar" field, which wins over its parent. An id
// without a document is returned as it is, and a document that inherits from itself ends the walk
// and does not hang it.
TEST_F(VersionDocs, ClientJarId) {
  env.write_local_version("vanilla", json::parse(R"({"id":"vanilla"})"));
  env.write_local_version("loader", json::parse(R"({"inheritsFrom":"vanilla"})"));
  env.write_local_version("named", json::parse(R"({"jar":"elsewhere","inheritsFrom":"vanilla"})"));
  env.write_local_version("loop", json::parse(R"({"inheritsFrom":"loop"})"));
  EXPECT_EQ(client_jar_id(env.meta(), "vanilla"), "vanilla");
  EXPECT_EQ(client_jar_id(env.meta(), "loader"), "vanilla");
  EXPECT_EQ(client_jar_id(env.meta(), "named"), "elsewhere");
  EXPECT_EQ(client_jar_id(env.meta(), "missing"), "missing");
  EXPECT_EQ(client_jar_id(env.meta(), "loop"), "loop");
}
