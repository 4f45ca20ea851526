// The catalogue clients: their pure rules as tables, and their requests and
// answers against both catalogues faked on loopback.
#include <gtest/gtest.h>

#include "content/curseforge.hpp"
#include "content/modrinth.hpp"
#include "content/search.hpp"
#include "catalog_support.hpp"
#include "core/endpoints.hpp"

namespace zarvo::content {
namespace {

using json = nlohmann::json;
using test::run_task;
using testing::FakeCatalogs;
using testing::FakeResponse;

// Builds an instance with just the three fields these tests set; everything else keeps its
// default. The version lists below turn the game version and loader into query filters, so each
// case differs only in what it passes here.
instances::Instance game(std::string mc, std::string loader) {
  instances::Instance i;
  i.id = "inst";
  i.mcVersion = std::move(mc);
  i.loader = std::move(loader);
  return i;
}

// ---- Pure rules ----

TEST(CatalogRules, LoaderNames) {
  // Loader names match exactly, so "Fabric" with a capital gives no names, just like "vanilla" and
  // the empty text. Quilt gives two names because Fabric mods count for it as well, and their
  // order is part of the rule: it shows again in the query strings checked further down.
  struct Case {
    const char* loader;
    std::vector<std::string> names;
  } cases[] = {{"fabric", {"fabric"}}, {"quilt", {"quilt", "fabric"}}, {"forge", {"forge"}},
               {"neoforge", {"neoforge"}}, {"vanilla", {}}, {"Fabric", {}}, {"", {}}};
  for (const auto& c : cases) EXPECT_EQ(map_modrinth_loader(c.loader), c.names) << c.loader;
  EXPECT_EQ(curseforge_loader_type("quilt"), 5u);  // Quilt asks CurseForge for Quilt files only
  // No value, rather than some neutral number, tells the path builder to leave modLoaderType out
  // altogether, as the vanilla search in SearchPaths shows.
  EXPECT_EQ(curseforge_loader_type("vanilla"), std::nullopt);
}

TEST(CatalogRules, KindsAndSortCodes) {
  // Text that matches no kind falls back to Mod instead of failing. The plural "shaders" is such a
  // text, so a caller's misspelling quietly becomes a search for mods.
  struct Case {
    const char* text;
    Kind kind;
  } kinds[] = {{"mod", Kind::Mod},     {"resourcepack", Kind::ResourcePack}, {"shader", Kind::Shader},
               {"modpack", Kind::Modpack}, {"shaders", Kind::Mod},           {"Mod", Kind::Mod}, {"", Kind::Mod}};
  for (const auto& c : kinds) EXPECT_EQ(kind_from_text(c.text), c.kind) << c.text;
  // "newest" is the release date, never the last update.
  EXPECT_EQ(curseforge_sort_field("newest"), 11u);
  // These numbers go out unchanged as sortField. An unset sort shares code 2 with "popular", so a
  // request that never chose an order still gets a defined one.
  EXPECT_EQ(curseforge_sort_field("updated"), 3u);
  EXPECT_EQ(curseforge_sort_field("downloads"), 6u);
  EXPECT_EQ(curseforge_sort_field("popular"), 2u);
  EXPECT_EQ(curseforge_sort_field(""), 2u);
}

// Builds one Modrinth version. A null argument leaves its field out, which is a different case
// from a field of the wrong type; type and date are json rather than strings so that the table can
// pass numbers such as 5 and 7.
json mv(const char* id, json type, json date) {
  json v = {{"id", id}};
  if (!type.is_null()) v["version_type"] = type;
  if (!date.is_null()) v["date_published"] = date;
  return v;
}

// The choice compares release or not first, then the date, and on a full tie takes the later
// entry. In the first case "r" from 2023 wins although "a" is from June 2024, because no date
// makes up for not being a release.
TEST(CatalogRules, ModrinthVersionChoice) {
  // "Release" with a capital ranks with beta and alpha: it beats the 2024 beta by its 2025 date
  // alone, and loses to a true release from 2020. In the mistyped case the bare array and "x" both
  // rank with default keys, so the tie goes to the later one, "x".
  struct Case {
    const char* name;
    std::vector<json> list;
    const char* chosen;  // nullptr: nothing
  } cases[] = {
      {"release beats newer beta and alpha",
       {mv("b", "beta", "2024-05-01"), mv("r", "release", "2023-01-01"), mv("a", "alpha", "2024-06-01")}, "r"},
      {"an undated release loses to a dated one", {mv("r0", "release", nullptr), mv("r1", "release", "2020-01-01")},
       "r1"},
      {"equal keys: the later one", {mv("first", "release", "2020-01-01"), mv("second", "release", "2020-01-01")},
       "second"},
      {"newest of one class", {mv("old", "release", "2021-01-01"), mv("new", "release", "2022-01-01"),
                               mv("mid", "release", "2021-06-01")}, "new"},
      {"beta and alpha rank alike", {mv("b", "beta", "2024-01-01"), mv("a", "alpha", "2024-01-02")}, "a"},
      {"capital R is no release", {mv("R", "Release", "2025-01-01"), mv("b", "beta", "2024-01-01")}, "R"},
      {"capital R loses to a release", {mv("R", "Release", "2025-01-01"), mv("r", "release", "2020-01-01")}, "r"},
      {"mistyped fields read as defaults", {json::array(), mv("x", 5, 7)}, "x"},
      {"empty list", {}, nullptr},
  };
  for (const auto& c : cases) {
    auto got = choose_modrinth_version(c.list);
    // An empty list must give no version at all. Such a case ends here, since the lines below
    // dereference the result and compare against a null name.
    if (!c.chosen) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(json_text(*got, "id"), c.chosen) << c.name;
  }
  EXPECT_FALSE(rank_modrinth_version(mv("x", "Release", "d")).release);
}

// The CurseForge counterpart of mv, again leaving out what is null. It starts from an explicit
// object so that the result is still an object when all three arguments are null.
json cf(json id, json type, json date) {
  json f = json::object();
  if (!id.is_null()) f["id"] = id;
  if (!type.is_null()) f["releaseType"] = type;
  if (!date.is_null()) f["fileDate"] = date;
  return f;
}

// Release types rank 1 before 2 before 3, then the newer date wins. Unlike the Modrinth choice, a
// full tie goes to the earlier entry, so the two rules can't be merged without changing which file
// gets picked.
TEST(CatalogRules, CurseForgeFilePreferenceAndDependencies) {
  // In the first case file 1 is the newest but has type 2, so it drops out; files 2 and 3 are both
  // type 1, and February 2023 beats January, which leaves 2. A missing or negative type counts as
  // a release, so it beats a newer beta.
  struct Case {
    const char* name;
    std::vector<json> files;
    int chosen;
  } cases[] = {
      {"release over newer beta", {cf(1, 2, "2024-05-01"), cf(2, 1, "2023-02-01"), cf(3, 1, "2023-01-01")}, 2},
      {"beta over alpha", {cf(1, 3, "2024-05-01"), cf(2, 2, "2023-01-01")}, 2},
      {"missing type is a release", {cf(1, 2, "2024-05-01"), cf(2, nullptr, "2020-01-01")}, 2},
      {"equal keys: the earlier one", {cf(1, 1, "2024-01-01"), cf(2, 1, "2024-01-01")}, 1},
      {"negative type reads as release", {cf(1, 2, "2025-01-01"), cf(2, -4, "2020-01-01")}, 2},
  };
  for (const auto& c : cases) {
    auto got = prefer_curseforge_file(c.files);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ((*got)["id"], c.chosen) << c.name;
  }
  EXPECT_FALSE(prefer_curseforge_file({}));

  // Entries survive only with an integer relationType of 3 and a positive modId. That drops 5
  // (type 2), -1, 8 (3.0 parses as a floating-point number), the entry without a modId and the
  // bare string, leaving 7 and 12, returned as text in their original order.
  json deps = json::parse(R"([{"relationType":2,"modId":5},{"relationType":3,"modId":7},
    {"relationType":3,"modId":-1},{"relationType":3.0,"modId":8},{"relationType":3},"x",
    {"relationType":3,"modId":12}])");
  EXPECT_EQ(read_curseforge_dependencies(deps), (std::vector<std::string>{"7", "12"}));
  // An object where the array should be counts as no dependencies; the reader doesn't fail on it.
  EXPECT_TRUE(read_curseforge_dependencies(json::object()).empty());
}

TEST(CatalogRules, IdsAndEncoding) {
  for (const char* good : {"AANobbMI", "sodium", "fabric-api", "a_b.c", "x(1)"})
    EXPECT_TRUE(is_valid_catalog_id(good)) << good;
  // Ids end up inside request paths, so anything that could change the path or query is refused. A
  // dot is fine within a name, as in "a_b.c", but "." and ".." alone are path steps. The NUL case
  // needs an explicit length of 3, or the literal would end after "a".
  const std::string bad[] = {"", ".", "..", "../x", "a/b", "a\\b", "a?b", "a#b", "a%2F", "a b", "a\nb",
                             std::string("a\0b", 3), "é", std::string(101, 'a'), "a&loaders=x"};
  // The id is dumped as JSON so that a failure message shows newlines and NULs as escapes instead
  // of printing them raw.
  for (const auto& b : bad) EXPECT_FALSE(is_valid_catalog_id(b)) << json(b).dump();
  // CurseForge ids are stricter: decimal digits only, no sign, no leading zero and not zero
  // itself. 4294967295 is the largest unsigned 32-bit number and must still pass, while the
  // eleven-digit number below must not.
  for (const char* good : {"1", "238222", "4294967295"}) EXPECT_TRUE(is_valid_curseforge_id(good)) << good;
  for (const char* b : {"", "0", "012", "-1", "1.5", "12a", "12345678901", "1/2"})
    EXPECT_FALSE(is_valid_curseforge_id(b)) << b;

  // A space becomes %20, not a plus sign, and the characters ~ . - _ stay as they are. The
  // expected paths in the tests below depend on this exact form.
  EXPECT_EQ(encode_component("a b/c?d&e=f~g.h-i_j"), "a%20b%2Fc%3Fd%26e%3Df~g.h-i_j");
  EXPECT_EQ(encode_component("[\"1.20.1\"]"), "%5B%221.20.1%22%5D");
  // Encoding works byte by byte: é is the two UTF-8 bytes C3 and A9, so it gives two escapes.
  EXPECT_EQ(encode_component("\xc3\xa9"), "%C3%A9");
}

TEST(CatalogRules, SearchPaths) {
  // One request feeds both path builders, which shows what each makes of the same fields. The
  // offset of 40 is sent as offset to Modrinth and as index to CurseForge, and counts entries in
  // both, not pages.
  SearchRequest r;
  r.query = "fast render";
  r.gameVersion = "1.20.1";
  r.loader = "quilt";
  r.category = "optimization";
  r.sort = "newest";
  r.offset = 40;
  // In the facets, the outer list means "and" while an inner list means "or". Quilt therefore has
  // to put both its names into one inner list; as two separate lists they would ask for mods that
  // support both loaders.
  EXPECT_EQ(modrinth_search_path(r),
            "/search?query=fast%20render&facets=" +
                encode_component(R"([["project_type:mod"],["versions:1.20.1"],["categories:quilt","categories:fabric"],)"
                                 R"(["categories:optimization"]])") +
                "&index=newest&offset=40&limit=20");
  // The category is missing here on purpose: the CurseForge path drops it, since the request
  // carries a Modrinth category name. Quilt becomes 5 and "newest" becomes 11, as in the tables
  // above.
  EXPECT_EQ(curseforge_search_path(r),
            "/mods/search?gameId=432&classId=6&searchFilter=fast%20render&sortField=11&sortOrder=desc&pageSize=20"
            "&index=40&gameVersion=1.20.1&modLoaderType=5");

  // Unset fields vanish from the path instead of being sent empty, except for the query text,
  // which stays as an empty parameter. Modrinth calls the "popular" order relevance.
  SearchRequest plain;
  plain.loader = "vanilla";
  plain.sort = "popular";
  EXPECT_EQ(modrinth_search_path(plain), "/search?query=&facets=" + encode_component(R"([["project_type:mod"]])") +
                                             "&index=relevance&offset=0&limit=20");
  EXPECT_EQ(curseforge_search_path(plain),
            "/mods/search?gameId=432&classId=6&searchFilter=&sortField=2&sortOrder=desc&pageSize=20&index=0");

  // For shaders the loader is left out of both paths. No category is set here, so any "categories"
  // in the Modrinth path could only have come from the loader.
  SearchRequest shader;
  shader.kind = Kind::Shader;
  shader.loader = "fabric";
  shader.gameVersion = "1.21";
  EXPECT_EQ(modrinth_search_path(shader).find("categories"), std::string::npos);
  EXPECT_EQ(curseforge_search_path(shader).find("modLoaderType"), std::string::npos);
  EXPECT_NE(curseforge_search_path(shader).find("classId=6552"), std::string::npos);

  // A query cannot smuggle parameters of its own.
  SearchRequest sly;
  sly.query = "x&limit=100&index=downloads";
  // The ampersands in the query text are sent as %26, so they stay part of the search words and
  // the path's own limit of 20 remains the only one.
  EXPECT_EQ(modrinth_search_path(sly).find("&limit=100"), std::string::npos);
  EXPECT_EQ(curseforge_search_path(sly).find("&index=downloads"), std::string::npos);
}

TEST(CatalogRules, HitsFromBothCatalogues) {
  // The sample mixes good and odd values: a fractional download count, no authors, and a category
  // without a name. The count is cut to 1234567, the author becomes empty, and the first three
  // named categories are kept, so the nameless one is skipped without using up a place and "e"
  // falls off the end.
  json cfmod = json::parse(R"({"id":238222,"slug":"jei","name":"JEI","summary":"s","dateModified":"d",
    "downloadCount":1234567.8,"authors":[],"logo":{"thumbnailUrl":"t"},"links":{"websiteUrl":"w"},
    "categories":[{"name":"a"},{"id":1},{"name":"c"},{"name":"d"},{"name":"e"}]})");
  SearchHit h = parse_curseforge_mod(cfmod);
  EXPECT_EQ(h, (SearchHit{"curseforge", "238222", "jei", "JEI", "s", "", "t", 1234567, "d", {"a", "c", "d"}, "w"}));
  // The two parsers treat numbers differently. CurseForge counts may be fractional, so 12.5 is cut
  // to 12 and 1e300 is held at the largest 64-bit value; Modrinth accepts whole numbers only and
  // reads both as 0. Negative numbers and text give 0 in either.
  struct Count {
    json value;
    uint64_t cf;
    uint64_t mr;
  } counts[] = {{-5, 0, 0}, {12.5, 12, 0}, {json("9"), 0, 0}, {1e300, UINT64_MAX, 0}, {7, 7, 7}};
  for (const auto& c : counts) {
    EXPECT_EQ(parse_curseforge_mod(json{{"downloadCount", c.value}}).downloads, c.cf) << c.value;
    EXPECT_EQ(parse_modrinth_hit(json{{"downloads", c.value}}, "https://site.test").downloads, c.mr) << c.value;
  }
  // Even a null in place of the mod yields a hit, with "0" as its id, so one broken entry doesn't
  // bring down the parsing.
  EXPECT_EQ(parse_curseforge_mod(json(nullptr)).id, "0");

  // The page address is put together from the site, the project type and the slug. Without a
  // project_type the type part falls back to "mod"; the next check gives "shader" and gets
  // /shader/p. The 3 among the categories isn't text and is skipped.
  SearchHit m = parse_modrinth_hit(json::parse(R"({"project_id":"P","slug":"s","display_categories":["x",3,"y"]})"), "https://site.test");
  EXPECT_EQ(m.url, "https://site.test/mod/s");
  EXPECT_EQ(m.categories, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(parse_modrinth_hit(json{{"slug", "p"}, {"project_type", "shader"}}, "https://site.test").url, "https://site.test/shader/p");
  EXPECT_TRUE(parse_modrinth_hits(json::object(), "https://site.test").empty());

  // The whole text is compared, so the order of the fields and the download count staying a bare
  // number are both part of the format.
  EXPECT_EQ(serialize_search_hit(h),
            R"({"source":"curseforge","id":"238222","slug":"jei","title":"JEI","description":"s","author":"",)"
            R"("iconUrl":"t","downloads":1234567,"updated":"d","categories":["a","c","d"],"url":"w"})");

  // Thirteen entries go in, the first of them not an object. It is skipped before counting, so the
  // cap of eight takes g0 to g7; counting it would have ended the list at g6.
  json gallery = json::array();
  for (int i = 0; i < 12; ++i) gallery.push_back(json{{"url", "g" + std::to_string(i)}});
  gallery.insert(gallery.begin(), json("not an object"));
  auto urls = gallery_urls(gallery);
  ASSERT_EQ(urls.size(), 8u);
  EXPECT_EQ(urls.front(), "g0");
  EXPECT_EQ(urls.back(), "g7");
}

// ---- Against the fakes ----

class CatalogClients : public test::CatalogTest {
 protected:
  // Fills the fake with 25 mods, P100 to P124, and one shader. Odd ones are for Fabric (12) and
  // even ones for Forge (13), and downloads rise with the number, so every expected total and
  // first hit can be worked out from i.
  void add_sodium_family() {
    for (int i = 0; i < 25; ++i) {
      auto p = FakeCatalogs::modrinth_project("P" + std::to_string(100 + i), "render-" + std::to_string(i),
                                              "Render " + std::to_string(i));
      p["downloads"] = 1000 + i;
      p["categories"] = {"optimization"};
      p["loaders"] = i % 2 ? json{"fabric"} : json{"forge"};
      p["game_versions"] = {"1.20.1"};
      cat.add_modrinth_project(p);
    }
    auto shader = FakeCatalogs::modrinth_project("S1", "render-shader", "Render shader", "shader");
    shader["game_versions"] = {"1.20.1"};
    cat.add_modrinth_project(shader);
  }
};

TEST_F(CatalogClients, ModrinthSearchFiltersAndPages) {
  add_sodium_family();
  SearchRequest r;
  r.query = "render";
  r.gameVersion = "1.20.1";
  r.loader = "quilt";  // quilt or fabric: the odd ones
  r.category = "optimization";
  r.sort = "downloads";
  auto first = run_task(search_projects(catalogs(), r));
  ASSERT_TRUE(first.ok()) << first.error().render();
  EXPECT_EQ(first->total, 12u);
  ASSERT_EQ(first->hits.size(), 12u);
  // P124 has the most downloads of all but is a Forge mod, so the best odd one, i = 23 with 1023
  // downloads, comes first.
  EXPECT_EQ(first->hits[0].id, "P123");  // most downloads first
  EXPECT_EQ(first->hits[0].url, cat.modrinth_site() + "/mod/render-23");

  // Without a loader all 25 mods match. Skipping 20 leaves five, starting with the twenty-first,
  // P120, while the total still counts every match and not just this page.
  r.loader = "";
  r.sort = "relevance";
  r.offset = 20;
  auto second = run_task(search_projects(catalogs(), r));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->total, 25u);
  ASSERT_EQ(second->hits.size(), 5u);
  EXPECT_EQ(second->hits[0].id, "P120");

  // Fabric stays set although the shader was given no loader: the search must ignore it for this
  // kind, or S1 wouldn't be found. The offset has to go back to 0, as a single match would
  // otherwise lie before the page.
  r.kind = Kind::Shader;
  r.loader = "fabric";
  r.category = "";
  r.offset = 0;
  auto shaders = run_task(search_projects(catalogs(), r));
  ASSERT_TRUE(shaders.ok());
  ASSERT_EQ(shaders->hits.size(), 1u);
  EXPECT_EQ(shaders->hits[0].id, "S1");
  EXPECT_EQ(shaders->hits[0].url, cat.modrinth_site() + "/shader/render-shader");
}

TEST_F(CatalogClients, CurseForgeSearchThroughProxyAndKey) {
  // Update dates rise with i while release dates fall, so sorting by the wrong one turns the order
  // around. Every third mod has a Fabric file, which makes ten: i = 3, 6 and so on up to 30.
  for (uint64_t i = 1; i <= 30; ++i) {
    auto m = FakeCatalogs::curseforge_mod(1000 + i, "mod-" + std::to_string(i), "Mod " + std::to_string(i));
    m["dateModified"] = "2024-01-" + fmt::format("{:02}", i);
    m["dateReleased"] = "2020-01-" + fmt::format("{:02}", 31 - i);  // the oldest update is the newest release
    cat.add_curseforge_mod(m);
    cat.add_curseforge_file(FakeCatalogs::curseforge_file(5000 + i, 1000 + i, "m.jar",
                                                          {"1.20.1", i % 3 ? "Forge" : "Fabric"}, 1, "2024-01-01"));
  }
  SearchRequest r;
  r.source = "curseforge";
  r.query = "mod";
  r.gameVersion = "1.20.1";
  r.loader = "fabric";
  r.sort = "newest";
  r.category = "ignored";
  auto fabric = run_task(search_projects(catalogs(), r));
  ASSERT_TRUE(fabric.ok()) << fabric.error().render();
  EXPECT_EQ(fabric->total, 10u);
  ASSERT_EQ(fabric->hits.size(), 10u);
  // Among the ten Fabric mods, i = 3 has the latest release date, 2020-01-28. Sorting by update
  // would have put 1030 here instead.
  EXPECT_EQ(fabric->hits[0].id, "1003");  // released last
  auto sent = cat.requests("proxy");
  ASSERT_EQ(sent.size(), 1u);
  // Without a key the request goes to the proxy and carries no key header.
  EXPECT_EQ(sent[0].header("x-api-key"), "");

  // With a key (blanks around it trimmed) the API itself is asked, paged.
  set_key(" \t secret-key\xe2\x80\x83 ");
  // The fake gets the bare key, while the setting has a tab and spaces around it, including the em
  // space U+2003. Trimming only ASCII blanks would leave that one in the header.
  cat.set_curseforge_key("secret-key");
  r.loader = "";
  r.sort = "updated";
  r.offset = 20;
  auto page = run_task(search_projects(catalogs(), r));
  ASSERT_TRUE(page.ok()) << page.error().render();
  EXPECT_EQ(page->total, 30u);
  ASSERT_EQ(page->hits.size(), 10u);
  // Newest update first means 1030 down to 1011 fill the first twenty places, so this page opens
  // with 1010 and holds the last ten.
  EXPECT_EQ(page->hits[0].id, "1010");
  auto keyed = cat.requests("curseforge");
  ASSERT_EQ(keyed.size(), 1u);
  EXPECT_EQ(keyed[0].header("x-api-key"), "secret-key");
  EXPECT_EQ(keyed[0].query.find("category"), std::string::npos);

  // A key of blanks only is no key.
  set_key(" \xc2\xa0 ");
  // The setting holds ordinary spaces and a no-break space, which all count as blank. The proxy's
  // log was not cleared in between, so this is its second request after the Fabric search.
  ASSERT_TRUE(run_task(search_projects(catalogs(), r)).ok());
  EXPECT_EQ(cat.requests("proxy").size(), 2u);

  // A key no header can carry fails before anything is sent, without showing it.
  set_key("secret\nkey");
  // Clearing the log first makes the empty check below speak about this attempt alone.
  cat.server().clear_log();
  auto bad = run_task(search_projects(catalogs(), r));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().render().find("secret"), std::string::npos) << bad.error().render();
  EXPECT_TRUE(cat.server().requests().empty());
  EXPECT_EQ(log_text().find("secret"), std::string::npos);
}

// The key comes from the catalogues a module was handed, asked again for every
// request: two modules keep their own, and a key removed counts at once.
TEST_F(CatalogClients, EachModuleAsksItsOwnKeyForEveryRequest) {
  cat.add_curseforge_mod(FakeCatalogs::curseforge_mod(5, "five", "Five"));
  cat.set_curseforge_key("key-a");
  // A third key goes into the home's settings so that a client reading them, instead of the source
  // it was handed, would show up with the wrong header.
  set_key("key-of-the-test-home");
  // The lambda holds a copy of the shared pointer, not of the text, so emptying the text later
  // changes what the existing catalogue object gets on its next request.
  auto key = std::make_shared<std::string>("key-a");
  const zarvo::content::Catalogs keyed{http(), [key] { return *key; }, cat.endpoints()};
  // An empty function in place of a key source is allowed and means the same as having no key: the
  // request takes the proxy.
  const zarvo::content::Catalogs unkeyed{http(), {}, cat.endpoints()};
  cat.server().clear_log();
  ASSERT_TRUE(run_task(curseforge_mod(keyed, "5")).ok());
  ASSERT_TRUE(run_task(curseforge_mod(unkeyed, "5")).ok());
  auto api = cat.requests("curseforge");
  ASSERT_EQ(api.size(), 1u);
  EXPECT_EQ(api[0].header("x-api-key"), "key-a");
  auto proxy = cat.requests("proxy");
  ASSERT_EQ(proxy.size(), 1u);
  EXPECT_EQ(proxy[0].header("x-api-key"), "");
  *key = "";
  // With the key now empty, the same object changes over to the proxy. The API count stays at 1,
  // and the proxy count rises from the unkeyed request to 2.
  ASSERT_TRUE(run_task(curseforge_mod(keyed, "5")).ok());
  EXPECT_EQ(cat.requests("curseforge").size(), 1u);
  EXPECT_EQ(cat.requests("proxy").size(), 2u);
}

// Without a key and without a proxy address nothing can reach CurseForge: the
// request is refused with the text the page shows for it, and nothing is sent.
TEST_F(CatalogClients, NoKeyAndNoProxyAsksForAKeyAndSendsNothing) {
  cat.add_curseforge_mod(FakeCatalogs::curseforge_mod(5, "five", "Five"));
  // The address is cleared in a copy of the endpoints, so the catalogues built from the fake's own
  // endpoints further down still have the proxy.
  const zarvo::content::Catalogs unkeyed{http(), {}, Endpoints(cat.endpoints()).set("curseforge.proxy", "")};
  cat.server().clear_log();
  // The same catalogue object answers in both languages, so the text must be chosen when the
  // request fails and not when the object is built.
  for (const char* lang : {"cs", "en"}) {
    set_language(lang);
    auto r = run_task(curseforge_mod(unkeyed, "5"));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().render().find(std::string(lang) == "cs" ? "CurseForge potřebuje API klíč" : "CurseForge needs an API key"),
              std::string::npos)
        << r.error().render();
  }
  EXPECT_TRUE(cat.server().requests().empty());
  const zarvo::content::Catalogs proxied{http(), {}, cat.endpoints()};
  // The same unkeyed request succeeds once the proxy address is back, which shows that the refusal
  // came from the missing address and not from the mod or the client.
  ASSERT_TRUE(run_task(curseforge_mod(proxied, "5")).ok());
}

TEST_F(CatalogClients, TotalsAndWrongShapes) {
  cat.server().route("GET", "/social/cf/mods/search",
                     FakeResponse::json(R"({"data":[{"id":1}],"pagination":{"totalCount":250000}})"));
  cat.server().route("GET", "/modrinth/v2/search", FakeResponse::json(R"({"hits":{},"total_hits":250000})"));
  SearchRequest r;
  r.source = "curseforge";
  auto c = run_task(search_projects(catalogs(), r));
  ASSERT_TRUE(c.ok());
  // CurseForge totals are held at 10000 even when the reply claims 250000, so that paging stops
  // there. Modrinth totals pass through as they come.
  EXPECT_EQ(c->total, 10000u);
  r.source = "modrinth";
  auto m = run_task(search_projects(catalogs(), r));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->total, 250000u);
  // The hits were an object rather than an array: the list comes back empty, but the total beside
  // it is still read.
  EXPECT_TRUE(m->hits.empty());
}

TEST_F(CatalogClients, ErrorRepliesAreErrorsNeverEmptyResults) {
  set_language("en");
  // Each expected text is only a part of the message, so a case can pin the piece that matters. A
  // 403 on the search gets an explanation of its own, other statuses name the request and its
  // status, and 599 shows what happens when a status has no known name.
  struct Case {
    const char* source;
    const char* path;  // on the fake
    int status;
    std::string expect;
  } cases[] = {
      {"curseforge", "/social/cf/mods/search", 403,
       "CurseForge hasn't enabled search for this API key yet. Installs and updates from CurseForge work — search "
       "on Modrinth for now."},
      {"curseforge", "/social/cf/mods/search", 500, "CurseForge /mods/search?gameId=432&classId=6&searchFilter=x&"
                                                     "sortField=2&sortOrder=desc&pageSize=20&index=0 (500 Internal "
                                                     "Server Error)"},
      {"curseforge", "/social/cf/mods/search", 599, "(599 <unknown status code>)"},
      {"curseforge", "/social/cf/mods/search", 404, "(404 Not Found)"},
      {"modrinth", "/modrinth/v2/search", 500, " -> 500 Internal Server Error"},
      {"modrinth", "/modrinth/v2/search", 404, " -> 404 Not Found"},
  };
  for (const auto& c : cases) {
    // The body would parse as a valid empty result in either format. Only the status tells failure
    // from "nothing found", so a client that skipped the status check would pass for a search
    // without hits.
    cat.server().route("GET", c.path, FakeResponse::json("{\"hits\":[],\"data\":[]}", c.status));
    SearchRequest r;
    r.source = c.source;
    r.query = "x";
    auto got = run_task(search_projects(catalogs(), r));
    ASSERT_FALSE(got.ok()) << c.path << " " << c.status;
    EXPECT_NE(got.error().render().find(c.expect), std::string::npos) << got.error().render();
    // The status also travels as a number, so callers can tell failures apart without reading the
    // translated text.
    EXPECT_EQ(got.error().http_status, c.status);
  }
  // A body that is not JSON is an error too.
  cat.server().route("GET", "/modrinth/v2/search", FakeResponse::ok("<html>"));
  EXPECT_FALSE(run_task(search_projects(catalogs(), SearchRequest{})).ok());

  // Czech texts when the user reads Czech.
  set_language("cs");
  cat.server().route("GET", "/social/cf/mods/123", FakeResponse::code(403));
  std::string mod_id = "123";
  // A 403 on a single mod reads as a rejected key, whereas on the search it means that search
  // isn't enabled for the key. The two must keep separate texts.
  auto cs = run_task(curseforge_mod(catalogs(), mod_id));
  ASSERT_FALSE(cs.ok());
  EXPECT_EQ(cs.error().render(), "CurseForge odmítl API klíč — zkontroluj ho v Nastavení.");
}

TEST_F(CatalogClients, BusyCataloguesAreWaitedForThenReported) {
  // Retry-After is honoured: one wait of its length, then the answer.
  cat.add_curseforge_mod(FakeCatalogs::curseforge_mod(77, "busy", "Busy"));
  // The fake hands out these answers in turn: the first request is told to wait two seconds, the
  // second gets the mod.
  cat.server().route("GET", "/social/cf/mods/77",
                     std::vector<FakeResponse>{FakeResponse::retry_after(429, "2"),
                                               FakeResponse::json(R"({"data":{"id":77}})")});
  auto got = run_task(curseforge_mod(catalogs(), "77"));
  ASSERT_TRUE(got.ok()) << got.error().render();
  EXPECT_EQ((*got)["id"], 77);
  // Pauses run on the fake clock, which is new for each test, so the total slept is exactly the
  // one wait the server asked for.
  EXPECT_EQ(clock.slept(), std::chrono::seconds(2));
  EXPECT_EQ(cat.server().count("GET", "/social/cf/mods/77"), 2u);

  // Still busy after the retries: CurseForge's own text, three requests.
  cat.server().route("GET", "/social/cf/mods/78", FakeResponse::retry_after(429, "1"));
  auto busy = run_task(curseforge_mod(catalogs(), "78"));
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().render(), "CurseForge: too many requests, try again in a few minutes.");
  EXPECT_EQ(cat.server().count("GET", "/social/cf/mods/78"), 3u);

  // A pause longer than we wait is not waited for.
  auto before = clock.slept();
  cat.server().route("GET", "/modrinth/v2/project/slow", FakeResponse::retry_after(429, "3600"));
  auto slow = run_task(modrinth_project(catalogs(), "slow"));
  ASSERT_FALSE(slow.ok());
  // The status of the busy reply is passed on, and the checks below show that it came after a
  // single request and no pause.
  EXPECT_EQ(slow.error().http_status, 429);
  EXPECT_EQ(clock.slept(), before);
  EXPECT_EQ(cat.server().count("GET", "/modrinth/v2/project/slow"), 1u);

  // Without Retry-After: a growing back-off; a 503 counts as busy too.
  before = clock.slept();
  // Two busy replies, one 503 and one 429, cost two pauses that together make three seconds. The
  // clock adds up everything slept in this test, hence the difference from a fresh reading.
  cat.server().route("GET", "/modrinth/v2/project/down",
                     std::vector<FakeResponse>{FakeResponse::code(503), FakeResponse::code(429),
                                               FakeResponse::json(R"({"id":"down"})")});
  ASSERT_TRUE(run_task(modrinth_project(catalogs(), "down")).ok());
  EXPECT_EQ(clock.slept() - before, std::chrono::seconds(3));
}

TEST_F(CatalogClients, TransportRules) {
  // An endless answer is cut off at the cap, and is an error.
  cat.server().route("GET", "/modrinth/v2/project/huge",
                     FakeResponse::ok("[" + std::string(9u << 20, ' ') + "]", "application/json"));
  // The body is nine mebibytes of blanks between two brackets, which is still valid JSON. A parser
  // would accept it, so it takes the size limit to stop it.
  auto huge = run_task(modrinth_project(catalogs(), "huge"));
  EXPECT_FALSE(huge.ok());

  // A catalogue address that is not https is refused before anything is sent.
  testing::FakeServer plain;
  std::string base = plain.start();
  plain.route("GET", "/v2/project/x", FakeResponse::json("{}"));
  // Only the Modrinth address is replaced by a plain http one. The path is served there, so a
  // client that did connect would get an answer and leave a trace in that server's log.
  const content::Catalogs plain_api{http(), {}, Endpoints(cat.endpoints()).set("modrinth.api", base + "/v2")};
  auto r = run_task(modrinth_project(plain_api, "x"));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(plain.requests().size(), 0u);

  // A redirect to plain http is not followed.
  plain.route("GET", "/v2/project/y", FakeResponse::json(R"({"id":"y"})"));
  cat.server().route("GET", "/modrinth/v2/project/y", FakeResponse::redirect(base + "/v2/project/y"));
  // The first request does reach the fake over https; what must not happen is the second step,
  // which the plain server's empty log confirms.
  EXPECT_FALSE(run_task(modrinth_project(catalogs(), "y")).ok());
  EXPECT_EQ(plain.requests().size(), 0u);

  // A keyed CurseForge request follows no redirect at all: the key stays home.
  set_key("k");
  cat.set_curseforge_key("k");
  // The target is the proxy, which is itself reached over https, so this refusal can't be put down
  // to the rule about plain http. The redirect comes back to the caller as an error with status
  // 302.
  cat.server().route("GET", "/curseforge/v1/mods/5", FakeResponse::redirect(cat.proxy_base() + "/mods/5"));
  auto keyed = run_task(curseforge_mod(catalogs(), "5"));
  ASSERT_FALSE(keyed.ok());
  EXPECT_EQ(keyed.error().http_status, 302);
  EXPECT_TRUE(cat.requests("proxy").empty());
}

TEST_F(CatalogClients, HostileIdsNeverReachTheCatalogue) {
  const std::string hostile[] = {"../../v2/search", "a/b", "x?ids=1", "a%2e%2e", "", "..", std::string("a\0", 2)};
  // Each id goes through every call that puts one into a path, because each of them has to check
  // before building its request. One call without the check would show up in the log examined at
  // the end.
  for (const auto& id : hostile) {
    EXPECT_FALSE(run_task(modrinth_project(catalogs(), id)).ok()) << json(id).dump();
    EXPECT_FALSE(run_task(modrinth_project_versions(catalogs(), id, game("1.20.1", "fabric"), Kind::Mod)).ok());
    EXPECT_FALSE(run_task(modrinth_version(catalogs(), id)).ok());
    EXPECT_FALSE(run_task(curseforge_mod(catalogs(), id)).ok());
    EXPECT_FALSE(run_task(curseforge_mod_files(catalogs(), id, game("1.20.1", "fabric"), Kind::Mod)).ok());
  }
  // One bad id fails the whole list; the good one beside it is not looked up on its own.
  EXPECT_FALSE(run_task(modrinth_projects(catalogs(), {"ok", "b/ad"})).ok());
  // Hashes are checked by form as well: "abc" is too short for SHA-1, and forty capital letters
  // fail because only lower case is accepted. A well-formed hash still fails when the algorithm is
  // md5.
  EXPECT_FALSE(run_task(modrinth_version_files(catalogs(), {"abc"}, "sha1")).ok());
  EXPECT_FALSE(run_task(modrinth_version_files(catalogs(), {std::string(40, 'A')}, "sha1")).ok());
  EXPECT_FALSE(run_task(modrinth_version_files(catalogs(), {std::string(40, 'a')}, "md5")).ok());
  EXPECT_FALSE(run_task(curseforge_file(catalogs(), "1", "../2")).ok());
  EXPECT_TRUE(cat.server().requests().empty());
}

TEST_F(CatalogClients, ModrinthVersionListsAskByKindAndLoader) {
  cat.add_modrinth_project(FakeCatalogs::modrinth_project("P1", "thing", "Thing"));
  cat.add_modrinth_version(FakeCatalogs::modrinth_version("v-fab", "P1", "1.0", {"1.20.1"}, {"fabric"}, "release",
                                                          "2024-01-01T00:00:00Z"));
  cat.add_modrinth_version(FakeCatalogs::modrinth_version("v-qui", "P1", "1.1", {"1.20.1"}, {"quilt"}, "beta",
                                                          "2024-02-01T00:00:00Z"));
  cat.add_modrinth_version(FakeCatalogs::modrinth_version("v-for", "P1", "1.0", {"1.20.1"}, {"forge"}, "release",
                                                          "2024-03-01T00:00:00Z"));
  cat.add_modrinth_version(FakeCatalogs::modrinth_version("v-old", "P1", "0.9", {"1.19.2"}, {"fabric"}, "release",
                                                          "2023-01-01T00:00:00Z"));
  // Lists come newest first, so v-for from March leads and v-old from 2023 ends. Mods are filtered
  // by version and loader, shaders and resource packs by version only, and modpacks by nothing,
  // which is why v-old appears just there. Vanilla has no loader names and so sends no loader
  // filter.
  struct Case {
    const char* loader;
    Kind kind;
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {
      {"quilt", Kind::Mod, "game_versions=%5B%221.20.1%22%5D&loaders=%5B%22quilt%22%2C%22fabric%22%5D",
       {"v-qui", "v-fab"}},
      {"fabric", Kind::Mod, "game_versions=%5B%221.20.1%22%5D&loaders=%5B%22fabric%22%5D", {"v-fab"}},
      {"vanilla", Kind::Mod, "game_versions=%5B%221.20.1%22%5D", {"v-for", "v-qui", "v-fab"}},
      {"forge", Kind::Shader, "game_versions=%5B%221.20.1%22%5D", {"v-for", "v-qui", "v-fab"}},
      {"forge", Kind::ResourcePack, "game_versions=%5B%221.20.1%22%5D", {"v-for", "v-qui", "v-fab"}},
      {"forge", Kind::Modpack, "", {"v-for", "v-qui", "v-fab", "v-old"}},
  };
  for (const auto& c : cases) {
    // The log is cleared each round so that exactly one request can be expected and compared.
    cat.server().clear_log();
    auto got = run_task(modrinth_project_versions(catalogs(), "thing", game("1.20.1", c.loader), c.kind));
    ASSERT_TRUE(got.ok()) << got.error().render();
    std::vector<std::string> ids;
    for (const auto& v : *got) ids.push_back(json_text(v, "id"));
    EXPECT_EQ(ids, c.ids) << c.loader;
    auto sent = cat.requests("modrinth");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/project/thing/version");
    EXPECT_EQ(sent[0].query, c.query) << c.loader;
  }
  // For a Quilt instance the Quilt beta loses to the Fabric release.
  auto quilt = run_task(modrinth_project_versions(catalogs(), "P1", game("1.20.1", "quilt"), Kind::Mod));
  ASSERT_TRUE(quilt.ok());
  // v-qui is a month newer, but choose_modrinth_version looks at the release type first. The list
  // itself stays in date order; choosing is a separate step.
  EXPECT_EQ(json_text(*choose_modrinth_version(*quilt), "id"), "v-fab");

  // An object instead of an array is an empty list, not an error.
  cat.server().route("GET", "/modrinth/v2/project/odd/version", FakeResponse::json(R"({"x":1})"));
  auto odd = run_task(modrinth_project_versions(catalogs(), "odd", game("1.20.1", "fabric"), Kind::Mod));
  ASSERT_TRUE(odd.ok());
  EXPECT_TRUE(odd->empty());
}

TEST_F(CatalogClients, CurseForgeFileListsAskByKindAndSortNewestFirst) {
  cat.add_curseforge_mod(FakeCatalogs::curseforge_mod(10, "ten", "Ten"));
  auto undated = FakeCatalogs::curseforge_file(3, 10, "c.jar", {"1.20.1", "Fabric"}, 1, "");
  // The date is removed after building, as the helper would otherwise leave an empty one in place;
  // this covers the field being absent.
  undated.erase("fileDate");
  cat.add_curseforge_file(FakeCatalogs::curseforge_file(1, 10, "a.jar", {"1.20.1", "Fabric"}, 1, "2024-03-01"));
  cat.add_curseforge_file(undated);
  cat.add_curseforge_file(FakeCatalogs::curseforge_file(2, 10, "b.jar", {"1.20.1", "Fabric"}, 2, "2024-05-01"));
  cat.add_curseforge_file(FakeCatalogs::curseforge_file(4, 10, "d.jar", {"1.20.1", "Forge"}, 1, "2024-06-01"));
  // By date the order is 4, 2, 1, with the undated file 3 last. File 2 is a beta and still stands
  // before release 1, since the list sorts by date alone. A Fabric mod request leaves out file 4,
  // which is for Forge.
  struct Case {
    const char* loader;
    Kind kind;
    std::string query;
    std::vector<int> ids;
  } cases[] = {
      {"fabric", Kind::Mod, "gameVersion=1.20.1&modLoaderType=4&pageSize=50", {2, 1, 3}},
      {"vanilla", Kind::Mod, "gameVersion=1.20.1&pageSize=50", {4, 2, 1, 3}},
      {"fabric", Kind::ResourcePack, "gameVersion=1.20.1&pageSize=50", {4, 2, 1, 3}},
      {"fabric", Kind::Modpack, "pageSize=50", {4, 2, 1, 3}},
  };
  for (const auto& c : cases) {
    cat.server().clear_log();
    auto got = run_task(curseforge_mod_files(catalogs(), "10", game("1.20.1", c.loader), c.kind));
    ASSERT_TRUE(got.ok()) << got.error().render();
    std::vector<int> ids;
    for (const auto& f : *got) ids.push_back(f["id"].get<int>());
    EXPECT_EQ(ids, c.ids) << c.loader;
    auto sent = cat.requests("proxy");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, c.query);
  }
  auto fabric = run_task(curseforge_mod_files(catalogs(), "10", game("1.20.1", "fabric"), Kind::Mod));
  ASSERT_TRUE(fabric.ok());
  EXPECT_EQ((*prefer_curseforge_file(*fabric))["id"], 1);  // the release over the newer beta
}

TEST_F(CatalogClients, LookupsByHashFingerprintAndId) {
  // Repeated hex letters give hashes of the right length, 40 for SHA-1 and 128 for SHA-512, which
  // the form check requires before anything is sent.
  const std::string sha1 = std::string(40, 'a'), other = std::string(40, 'b'), sha512 = std::string(128, 'c');
  cat.add_modrinth_project(FakeCatalogs::modrinth_project("P1", "one", "One"));
  cat.add_modrinth_project(FakeCatalogs::modrinth_project("P2", "two", "Two"));
  cat.add_modrinth_version(FakeCatalogs::modrinth_version("V1", "P1", "1.0", {"1.20.1"}, {"fabric"}, "release",
                                                          "2024-01-01", {{"one.jar", sha1, sha512, 10}}));
  auto files = run_task(modrinth_version_files(catalogs(), {sha1, other}));
  ASSERT_TRUE(files.ok()) << files.error().render();
  // Checked before the subscript below, which would otherwise add an empty entry for a missing
  // hash and hide the real cause.
  ASSERT_TRUE(files->contains(sha1));
  EXPECT_EQ((*files)[sha1]["id"], "V1");
  // A hash the catalogue doesn't know is simply absent from the result; it doesn't fail the other
  // lookups.
  EXPECT_FALSE(files->contains(other));
  auto posted = cat.requests("modrinth");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].method, "POST");
  // No algorithm was passed, so this also fixes the default as sha1, with the hashes in the order
  // given.
  EXPECT_EQ(posted[0].body, R"({"algorithm":"sha1","hashes":[")" + sha1 + "\",\"" + other + "\"]}");
  EXPECT_EQ(posted[0].header("content-type"), "application/json");

  auto by512 = run_task(modrinth_version_file(catalogs(), sha512, "sha512"));
  ASSERT_TRUE(by512.ok());
  EXPECT_EQ((*by512)["id"], "V1");
  auto projects = run_task(modrinth_projects(catalogs(), {"P1", "P2", "P9"}));
  ASSERT_TRUE(projects.ok());
  // P9 doesn't exist and is left out without an error, so callers can't match results to ids by
  // position.
  EXPECT_EQ(projects->size(), 2u);
  auto versions = run_task(modrinth_versions(catalogs(), {"V1"}));
  ASSERT_TRUE(versions.ok());
  EXPECT_EQ(versions->size(), 1u);
  // Empty lists are answered on the spot. The log is cleared first so that the check below covers
  // just these two calls.
  cat.server().clear_log();
  EXPECT_TRUE(run_task(modrinth_version_files(catalogs(), {}))->empty());
  EXPECT_TRUE(run_task(modrinth_projects(catalogs(), {}))->empty());
  EXPECT_TRUE(cat.server().requests().empty());

  cat.add_curseforge_mod(FakeCatalogs::curseforge_mod(10, "ten", "Ten"));
  // The fingerprint lies above 2147483647, the largest signed 32-bit number, so a signed type
  // anywhere on the way would turn it negative.
  cat.add_curseforge_file(FakeCatalogs::curseforge_file(100, 10, "ten.jar", {"1.20.1"}, 1, "2024", 4000000000u));
  auto fp = run_task(curseforge_fingerprint_matches(catalogs(), {4000000000u, 12345u}));
  ASSERT_TRUE(fp.ok()) << fp.error().render();
  ASSERT_EQ((*fp)["exactMatches"].size(), 1u);
  EXPECT_EQ((*fp)["exactMatches"][0]["file"]["id"], 100);
  // Fingerprints without a match are named in the reply, so a caller can tell which of its files
  // remain unknown.
  EXPECT_EQ((*fp)["unmatchedFingerprints"], json::array({12345}));
  auto fp_sent = cat.requests("proxy");
  ASSERT_EQ(fp_sent.size(), 1u);
  EXPECT_EQ(fp_sent[0].path, "/fingerprints/432");
  EXPECT_EQ(fp_sent[0].body, R"({"fingerprints":[4000000000,12345]})");

  auto file = run_task(curseforge_file(catalogs(), "10", "100"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ((*file)["fileName"], "ten.jar");
  auto mods = run_task(curseforge_mods(catalogs(), {10, 11}));
  ASSERT_TRUE(mods.ok());
  // Mod 11 is unknown and just missing from the list, as with Modrinth's projects.
  EXPECT_EQ(mods->size(), 1u);
  auto many = run_task(curseforge_files(catalogs(), {100}));
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many->size(), 1u);
  // Asking for one file by id is stricter than the list calls: a missing file is an error that
  // names the path and the status.
  auto missing = run_task(curseforge_file(catalogs(), "10", "999"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().render(), "CurseForge /mods/10/files/999 (404 Not Found)");
}

}  // namespace
}  // namespace zarvo::content
