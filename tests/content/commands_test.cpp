// search_content and project_details through the real dispatcher, against
// both catalogues faked on loopback.
#include <gtest/gtest.h>

#include "catalog_support.hpp"
#include "content/commands.hpp"
#include "content/modrinth.hpp"
#include "support/dispatch_call.hpp"

namespace zarvo::content {
namespace {

using json = nlohmann::json;
using testing::FakeCatalogs;
using testing::FakeResponse;

// Drives the commands the way a client would, through a dispatcher, with an instance store in the
// test's own data folder. The instance made in the constructor fixes 1.20.1 and Fabric, and the
// expected version lists below follow from those two values.
class CatalogCommands : public test::CatalogTest {
 protected:
  CatalogCommands() {
    // Inside the fixture its own name hides the command class, hence the content:: qualifier. The
    // command object is a temporary that ends with this statement, so later calls run without it,
    // while store_ has to stay alive for them.
    content::CatalogCommands(store_, catalogs()).register_commands(dispatcher_);
    instances::Instance i;
    i.name = "Fabric one";
    i.mcVersion = "1.20.1";
    i.loader = "fabric";
    auto made = store_.create(i);
    // Fatal assertions return from the function and so can't be used in a constructor. A failed
    // create is recorded here and leaves instance_id empty.
    EXPECT_TRUE(made.ok());
    instance_id = made.ok() ? made->id : "";
  }

  // Commands still running end before the client and the store they use go.
  ~CatalogCommands() override {
    // A destructor body runs before the members are destroyed, so the wait ends while store_ still
    // exists. Cancelling comes before the wait, which then allows at most 30 seconds for the jobs
    // to finish.
    dispatcher_.close();
    dispatcher_.jobs().cancel_all();
    EXPECT_TRUE(dispatcher_.jobs().wait_idle(std::chrono::seconds(30)));
  }

  test::Answer call(const std::string& name, json args) { return test::call(dispatcher_, name, std::move(args)); }

  // A complete, valid argument set for a Modrinth search. Tests change single keys of a copy, so a
  // refusal can be traced to the changed key.
  json search_args() const {
    return json{{"source", "modrinth"}, {"query", ""},  {"kind", "mod"},   {"gameVersion", "1.20.1"},
                {"loader", "fabric"},   {"sort", "relevance"}, {"offset", 0}, {"category", nullptr}};
  }

  // Seeds project P1, slug "thing", with three versions: V2 is a beta, V1 has no type, and V0 is
  // for Forge. Several fields are odd on purpose, and the details tests rely on these exact
  // values.
  void add_modrinth_project() {
    auto p = FakeCatalogs::modrinth_project("P1", "thing", "Thing");
    p["body"] = "<script>alert(1)</script>\n# Thing\n<img src=x onerror=alert(2)>";
    p["categories"] = {"utility", "library"};
    p["downloads"] = 42;
    json gallery = json::array();
    // Twelve images are more than the eight that project_details returns, so both the cut and the
    // kept order can be checked: the last one kept is number 7.
    for (int i = 0; i < 12; ++i) gallery.push_back(json{{"url", "https://img/" + std::to_string(i)}});
    p["gallery"] = gallery;
    cat.add_modrinth_project(p);
    auto beta = FakeCatalogs::modrinth_version("V2", "P1", "1.1", {"1.20.1"}, {"fabric"}, "beta", "2024-02-01");
    auto untyped = FakeCatalogs::modrinth_version("V1", "P1", "1.0", {"1.20.1"}, {"fabric"}, "release", "2024-01-01");
    // Without version_type the version is expected to come back as "release", and the number 5
    // among its game versions is expected to be dropped, leaving just "1.20.1".
    untyped.erase("version_type");
    untyped["game_versions"] = {"1.20.1", 5};
    cat.add_modrinth_version(beta);
    cat.add_modrinth_version(untyped);
    // V0 fits the game version but not the loader, so a Fabric instance must get two of the three
    // versions.
    cat.add_modrinth_version(
        FakeCatalogs::modrinth_version("V0", "P1", "0.9", {"1.20.1"}, {"forge"}, "release", "2024-01-01"));
  }

  // The commands of this test alone, on its client and its home's data folder.
  instances::InstanceStore store_{[] { return zarvo::test::settings().data_dir(); }};
  // Declared after store_ and therefore destroyed before it, since members go in reverse order.
  Dispatcher dispatcher_{JobRegistry::create()};
  std::string instance_id;
};

TEST_F(CatalogCommands, SearchAnswersHitsAndTotal) {
  for (int i = 0; i < 3; ++i) {
    auto p = FakeCatalogs::modrinth_project("P" + std::to_string(i), "p" + std::to_string(i), "P " + std::to_string(i));
    p["game_versions"] = {"1.20.1"};
    p["loaders"] = {"fabric"};
    cat.add_modrinth_project(p);
  }
  auto a = call("search_content", search_args());
  ASSERT_TRUE(a.ok) << a.text();
  // Key order can be checked only in the raw text, because a parsed nlohmann::json object keeps
  // its keys sorted by name.
  EXPECT_EQ(a.raw.substr(0, 9), "{\"hits\":[");
  EXPECT_EQ(a.value["total"], 3);
  ASSERT_EQ(a.value["hits"].size(), 3u);
  json first = a.value["hits"][0];
  std::vector<std::string> keys;
  // The record's keys in their declared order, as sent.
  size_t pos = a.raw.find("{\"source\"");
  // Each search starts where the previous key was found, so a key out of order is either missed or
  // found in a later record's place. The first pos is the record's opening brace and "source" sits
  // one character further, so the strict comparison holds for the first key too.
  for (const char* k : {"source", "id", "slug", "title", "description", "author", "iconUrl", "downloads", "updated",
                        "categories", "url"}) {
    size_t at = a.raw.find(std::string("\"") + k + "\":", pos);
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, pos) << k;
    pos = at;
  }
  EXPECT_EQ(first["source"], "modrinth");
  EXPECT_EQ(first["id"], "P0");
}

// Wrong types and ranges must fail before anything is sent, while unknown kinds and nulls are
// accepted. Kinds are matched exactly: "shader" is passed on, but "shaders" and "Mod" both become
// "mod".
TEST_F(CatalogCommands, SearchArgumentsAreReadStrictly) {
  // Each patch is laid over search_args(). The offset 4294967296 is 2^32, one more than the
  // largest unsigned 32-bit number, so it must be refused and not wrap round to 0.
  struct Case {
    const char* name;
    json patch;
    bool ok;
    std::string facet_kind;  // the project_type sent when ok
  } cases[] = {
      {"kind shaders searches mods", {{"kind", "shaders"}}, true, "mod"},
      {"kind Mod searches mods", {{"kind", "Mod"}}, true, "mod"},
      {"kind shader", {{"kind", "shader"}}, true, "shader"},
      {"category left out", {{"category", nullptr}}, true, "mod"},
      {"nulls read as empty", {{"loader", nullptr}, {"gameVersion", nullptr}, {"sort", nullptr}}, true, "mod"},
      {"offset -1", {{"offset", -1}}, false, ""},
      {"offset 1.5", {{"offset", 1.5}}, false, ""},
      {"offset text", {{"offset", "20"}}, false, ""},
      {"offset beyond 32 bits", {{"offset", 4294967296ull}}, false, ""},
      {"query missing", {{"query", "MISSING"}}, false, ""},
      {"source a number", {{"source", 5}}, false, ""},
  };
  for (const auto& c : cases) {
    json args = search_args();
    for (auto& [k, v] : c.patch.items()) {
      // Null is itself a value under test, so it can't stand for removal. The text MISSING marks a
      // key to be erased instead.
      if (v == "MISSING") args.erase(k);
      else args[k] = v;
    }
    // The patch sets category to null, which search_args() already does. Erasing it here is what
    // makes this case differ from the plain arguments.
    if (std::string(c.name) == "category left out") args.erase("category");
    // The log runs across cases, so without clearing it the request counts below would include
    // earlier searches.
    cat.server().clear_log();
    auto a = call("search_content", args);
    EXPECT_EQ(a.ok, c.ok) << c.name << ": " << a.text();
    auto sent = cat.requests("modrinth");
    if (!c.ok) {
      EXPECT_TRUE(sent.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.name;
    // The query is percent-encoded, so the expected facet is encoded the same way. The closing
    // quote is part of the search so that "mod" can't match the start of a longer kind such as
    // "modpack".
    EXPECT_NE(sent[0].query.find(encode_component("project_type:" + c.facet_kind + "\"")), std::string::npos)
        << c.name << " " << sent[0].query;
    // This is the encoded form of a categories facet whose colon is followed directly by the
    // closing quote, that is, a filter on an empty category. A null or absent category must add no
    // such filter.
    EXPECT_EQ(sent[0].query.find("categories%3A%22"), std::string::npos) << c.name;
  }
}

// A 403 from the CurseForge search becomes a fixed explanation for the user, and the same text
// must appear in the log beside an ERROR mark.
TEST_F(CatalogCommands, SearchFailureIsOneLoggedText) {
  // A route set here takes the place of the fake's usual reply for that method and path.
  cat.server().route("GET", "/social/cf/mods/search", FakeResponse::code(403));
  json args = search_args();
  args["source"] = "curseforge";
  auto a = call("search_content", args);
  ASSERT_FALSE(a.ok);
  const std::string text =
      "CurseForge hasn't enabled search for this API key yet. Installs and updates from CurseForge work — search on "
      "Modrinth for now.";
  EXPECT_EQ(a.text(), text);
  EXPECT_NE(log_text().find("ERROR"), std::string::npos);
  EXPECT_NE(log_text().find(text), std::string::npos);
}

TEST_F(CatalogCommands, ModrinthDetails) {
  add_modrinth_project();
  // The owner comes second, so an author of "boss" shows that the role decides and not the
  // position.
  cat.set_modrinth_members("P1", json::parse(R"([{"role":"Member","user":{"username":"helper"}},
                                                {"role":"Owner","user":{"username":"boss"}}])"));
  // The project is asked for by its slug, yet the hit must carry the catalogue's id, P1.
  auto a = call("project_details", {{"source", "modrinth"}, {"id", "thing"}, {"kind", "mod"}, {"instance", instance_id}});
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(a.raw.substr(0, 7), "{\"hit\":");
  EXPECT_LT(a.raw.find("\"body\":"), a.raw.find("\"gallery\":"));
  EXPECT_LT(a.raw.find("\"gallery\":"), a.raw.find("\"versions\":"));
  const json& hit = a.value["hit"];
  EXPECT_EQ(hit["author"], "boss");
  EXPECT_EQ(hit["id"], "P1");
  EXPECT_EQ(hit["downloads"], 42);
  EXPECT_EQ(hit["categories"], json({"utility", "library"}));
  EXPECT_EQ(hit["url"], cat.modrinth_site() + "/mod/thing");
  // The description reaches the page exactly as the catalogue wrote it.
  EXPECT_EQ(a.value["body"], "<script>alert(1)</script>\n# Thing\n<img src=x onerror=alert(2)>");
  ASSERT_EQ(a.value["gallery"].size(), 8u);
  EXPECT_EQ(a.value["gallery"][7], "https://img/7");
  // The Fabric instance's versions, newest first as the catalogue lists them.
  json versions = a.value["versions"];
  // V2 and V1 remain; the Forge version V0 is filtered out.
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0]["kind"], "beta");
  EXPECT_EQ(versions[1]["kind"], "release");  // no version_type
  EXPECT_EQ(versions[1]["gameVersions"], json({"1.20.1"}));
  EXPECT_EQ(versions[1]["loaders"], json({"fabric"}));
  // Both searches must land on the same place, which means that the first record for V2 starts
  // with its id, directly followed by its name. The next check covers the remaining keys in order.
  EXPECT_EQ(a.raw.find("{\"id\":\"V2\",\"name\":"), a.raw.find("{\"id\":\"V2\""));
  EXPECT_NE(a.raw.find(R"("versionNumber":"1.1","gameVersions":["1.20.1"],"loaders":["fabric"],"date":"2024-02-01","kind":"beta"})"),
            std::string::npos);
}

// The author is the member whose role is exactly "Owner", or else the first member. An owner
// without a username, or a first entry that isn't an object, gives an empty author and no search
// further down the list.
TEST_F(CatalogCommands, ModrinthAuthorAndOptionalParts) {
  add_modrinth_project();
  struct Case {
    const char* name;
    // A whole response and not just a body, so that a failing status can stand in the same table
    // as the odd member lists.
    FakeResponse members;
    const char* author;
  } cases[] = {
      {"empty list", FakeResponse::json("[]"), ""},
      {"lower-case owner is no owner",
       FakeResponse::json(R"([{"role":"Dev","user":{"username":"a"}},{"role":"owner","user":{"username":"b"}}])"), "a"},
      {"first member not an object", FakeResponse::json(R"([5,{"role":"Dev","user":{"username":"b"}}])"), ""},
      {"owner without username", FakeResponse::json(R"([{"role":"Owner","user":{}}])"), ""},
      {"not a list", FakeResponse::json(R"({"role":"Owner"})"), ""},
      {"request fails", FakeResponse::code(500), ""},
  };
  json args = {{"source", "modrinth"}, {"id", "P1"}, {"kind", "mod"}, {"instance", instance_id}};
  for (const auto& c : cases) {
    cat.server().route("GET", "/modrinth/v2/project/P1/members", c.members);
    auto a = call("project_details", args);
    ASSERT_TRUE(a.ok) << c.name << ": " << a.text();
    EXPECT_EQ(a.value["hit"]["author"], c.author) << c.name;
    // Not even the failed members request adds a warning, and the key is then absent, not an empty
    // list.
    EXPECT_FALSE(a.value.contains("warnings")) << c.name;
  }
  // The version list failing leaves the versions empty; the rest still answers.
  cat.server().route("GET", "/modrinth/v2/project/P1/version", FakeResponse::code(500));
  auto a = call("project_details", args);
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_TRUE(a.value["versions"].empty());
  EXPECT_EQ(a.value["hit"]["title"], "Thing");
  // ... and says why, so that the empty list is not taken for "none exist".
  ASSERT_EQ(a.value["warnings"].size(), 1u) << a.raw;
  // rfind with position 0 tests for a prefix: it gives 0 if the text starts this way and npos
  // otherwise.
  EXPECT_EQ(a.value["warnings"][0].get<std::string>().rfind("Couldn't load the version list: GET ", 0), 0u);
  EXPECT_NE(a.value["warnings"][0].get<std::string>().find("-> 500 Internal Server Error"), std::string::npos);

  // Only the project request can fail the details.
  cat.server().route("GET", "/modrinth/v2/project/P1", FakeResponse::code(404));
  auto gone = call("project_details", args);
  ASSERT_FALSE(gone.ok);
  EXPECT_NE(gone.text().find("-> 404 Not Found"), std::string::npos) << gone.text();

  // A reply that is not an object gives a hit of defaults.
  cat.server().route("GET", "/modrinth/v2/project/P1", FakeResponse::json("[]"));
  auto odd = call("project_details", args);
  ASSERT_TRUE(odd.ok) << odd.text();
  // An empty list has no slug to offer, so the page address stops after the kind.
  EXPECT_EQ(odd.value["hit"]["url"], cat.modrinth_site() + "/mod/");
  EXPECT_EQ(odd.value["body"], "");
}

TEST_F(CatalogCommands, CurseForgeDetails) {
  auto mod = FakeCatalogs::curseforge_mod(10, "ten", "Ten");
  json shots = json::array();
  // Nine screenshots, one more than the gallery's limit of eight.
  for (int i = 0; i < 9; ++i) shots.push_back(json{{"url", "https://shot/" + std::to_string(i)}});
  mod["screenshots"] = shots;
  cat.add_curseforge_mod(mod);
  cat.set_curseforge_description(10, "<p onclick=x>Ten</p>");
  int type = 1;
  for (const char* date : {"2024-01-01", "2024-02-01", "2024-03-01", "2024-04-01"}) {
    // The counter serves as release type, file number and part of the id: the loop makes files 101
    // to 104 with types 1 to 4, each a month newer than the one before.
    auto f = FakeCatalogs::curseforge_file(100 + type, 10, "ten-" + std::to_string(type) + ".jar",
                                           {"1.20.1", "Fabric"}, type, date);
    f["displayName"] = "Ten " + std::to_string(type);
    cat.add_curseforge_file(f);
    ++type;
  }
  auto noid = FakeCatalogs::curseforge_file(0, 10, "noid.jar", {"1.20.1", "Fabric"}, 1, "2023-01-01");
  // A file without an id is still listed, with the id "0". Its 2023 date puts it last.
  noid.erase("id");
  cat.add_curseforge_file(noid);
  // The Forge file has the newest date, so if the loader filter let it through it would head the
  // list.
  cat.add_curseforge_file(FakeCatalogs::curseforge_file(200, 10, "forge.jar", {"1.20.1", "Forge"}, 1, "2025-01-01"));

  json args = {{"source", "curseforge"}, {"id", "10"}, {"kind", "mod"}, {"instance", instance_id}};
  auto a = call("project_details", args);
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_FALSE(a.value.contains("warnings"));
  EXPECT_EQ(a.value["hit"]["source"], "curseforge");
  EXPECT_EQ(a.value["hit"]["author"], "author-ten");
  EXPECT_EQ(a.value["body"], "<p onclick=x>Ten</p>");
  EXPECT_EQ(a.value["gallery"].size(), 8u);
  json v = a.value["versions"];
  // The four files of the loop and the one without an id.
  ASSERT_EQ(v.size(), 5u);  // the Forge file is not the Fabric instance's
  std::vector<std::string> kinds, ids;
  for (const auto& x : v) {
    kinds.push_back(x["kind"]);
    ids.push_back(x["id"]);
    // CurseForge mixes loader names into the game versions, so "Fabric" stays there and the
    // separate loader list is empty.
    EXPECT_EQ(x["loaders"], json::array());
  }
  // Newest first, the types are 4, 3, 2, 1 and 1. Type 3 reads as alpha and 2 as beta; 1 and the
  // unknown 4 both read as release.
  EXPECT_EQ(kinds, (std::vector<std::string>{"release", "alpha", "beta", "release", "release"}));
  EXPECT_EQ(ids, (std::vector<std::string>{"104", "103", "102", "101", "0"}));
  EXPECT_EQ(v[0]["name"], "Ten 4");
  EXPECT_EQ(v[0]["versionNumber"], "ten-4.jar");
  EXPECT_EQ(v[0]["gameVersions"], json({"1.20.1", "Fabric"}));

  // The description and the files are optional; a 429 on them is no failure.
  cat.server().route("GET", "/social/cf/mods/10/description", FakeResponse::retry_after(429, "1"));
  cat.server().route("GET", "/social/cf/mods/10/files", FakeResponse::code(500));
  auto partial = call("project_details", args);
  ASSERT_TRUE(partial.ok) << partial.text();
  EXPECT_EQ(partial.value["body"], "");
  EXPECT_TRUE(partial.value["versions"].empty());
  // The order is fixed, the description's warning before the version list's. The second one quotes
  // the request, which shows the instance's game version being sent as a filter.
  EXPECT_EQ(partial.value["warnings"],
            json({"Couldn't load the description: CurseForge: too many requests, try again in a few minutes.",
                  "Couldn't load the version list: CurseForge /mods/10/files?gameVersion=1.20.1&modLoaderType=4&"
                  "pageSize=50 (500 Internal Server Error)"}));

  // A 429 on the mod itself fails the details with CurseForge's text.
  cat.server().route("GET", "/social/cf/mods/10", FakeResponse::retry_after(429, "1"));
  auto busy = call("project_details", args);
  ASSERT_FALSE(busy.ok);
  EXPECT_EQ(busy.text(), "CurseForge: too many requests, try again in a few minutes.");
}

// A bad instance, catalogue id or argument set has to be refused locally. An id containing a slash
// would otherwise change the path of the request built from it.
TEST_F(CatalogCommands, DetailsRefuseBeforeAnyRequest) {
  struct Case {
    const char* name;
    json args;
    std::string expect;
  } cases[] = {
      {"unknown instance", {{"source", "modrinth"}, {"id", "P1"}, {"kind", "mod"}, {"instance", "nope"}},
       "Instance nope doesn't exist"},
      {"instance escaping its folder", {{"source", "curseforge"}, {"id", "1"}, {"kind", "mod"}, {"instance", "../x"}},
       "doesn't exist"},
      {"hostile Modrinth id", {{"source", "modrinth"}, {"id", "../search"}, {"kind", "mod"}, {"instance", ""}},
       "Invalid catalogue id"},
      {"hostile CurseForge id", {{"source", "curseforge"}, {"id", "1/description"}, {"kind", "mod"}, {"instance", ""}},
       "Invalid catalogue id"},
      {"id missing", {{"source", "modrinth"}, {"kind", "mod"}, {"instance", ""}}, "missing required key id"},
  };
  // The cases are copied because an empty instance in the table is a placeholder, replaced here
  // with the fixture's real id. That way only the catalogue id or the missing key can cause the
  // refusal.
  for (auto c : cases) {
    if (c.args.contains("instance") && c.args["instance"] == "") c.args["instance"] = instance_id;
    cat.server().clear_log();
    auto a = call("project_details", c.args);
    ASSERT_FALSE(a.ok) << c.name;
    EXPECT_NE(a.text().find(c.expect), std::string::npos) << c.name << ": " << a.text();
    // Looks at the whole server's log, so neither catalogue may have been contacted.
    EXPECT_TRUE(cat.server().requests().empty()) << c.name;
  }
}

// "CurseForge" with capitals is not the source "curseforge" and is handled as Modrinth, which is
// where P1 is found.
TEST_F(CatalogCommands, SourceIsComparedExactly) {
  add_modrinth_project();
  auto a = call("project_details", {{"source", "CurseForge"}, {"id", "P1"}, {"kind", "mod"}, {"instance", instance_id}});
  ASSERT_TRUE(a.ok) << a.text();
  EXPECT_EQ(a.value["hit"]["source"], "modrinth");
  // Requests for CurseForge are logged under "proxy".
  EXPECT_TRUE(cat.requests("proxy").empty());
}

}  // namespace
}  // namespace zarvo::content
