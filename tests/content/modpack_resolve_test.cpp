// Which archive a catalogue modpack resolves to, against both catalogues
// faked on loopback HTTPS.
#include <gtest/gtest.h>

#include <functional>

#include "catalog_support.hpp"
#include "content/modpack_resolve.hpp"

namespace zarvo::content {
namespace {

using json = nlohmann::json;
using testing::FakeCatalogs;

// Fixture whose builders tie their records to two fixed projects, Modrinth PACK and CurseForge
// 900. A test has to register those projects itself before it resolves them; the builders just
// make JSON and add nothing to the fake catalogues.
class ModpackResolve : public test::CatalogTest {
 protected:
  // The id doubles as the version number, and the game version and loader are the same for every
  // record, so type, date and files are what tell two versions apart.
  json mr_version(const std::string& id, const std::string& type, const std::string& date,
                  std::vector<FakeCatalogs::FakeFile> files) {
    auto v = FakeCatalogs::modrinth_version(id, "PACK", id, {"1.20.1"}, {"fabric"}, type, date, std::move(files));
    // Overwrites whatever address the builder set with one derived from the file name, so
    // old.mrpack gets an address ending in /old.mrpack. A case that needs a missing or different
    // address or name therefore has to edit the record after this call.
    for (auto& f : v["files"]) f["url"] = "https://cdn.example/" + f["filename"].get<std::string>();
    return v;
  }
  json cf_file(uint64_t id, int release_type, const std::string& date) {
    return FakeCatalogs::curseforge_file(id, 900, "pack-" + std::to_string(id) + ".zip", {"1.20.1"}, release_type,
                                         date);
  }
  Result<ModpackDownload> resolve(const std::string& source, const std::string& project,
                                  std::optional<std::string> version = std::nullopt) {
    return test::run_task(resolve_modpack_download(catalogs(), source, project, std::move(version)));
  }
};

// The rows share one catalogue and nothing is removed between them, so a row sees the versions
// that earlier rows added. Rows that let the resolver choose must allow for that: the later
// Modrinth releases are dated 2023-01-01, older than r23 of 2023-05-01, and so don't displace it.
TEST_F(ModpackResolve, Cases) {
  cat.add_modrinth_project(FakeCatalogs::modrinth_project("PACK", "pack", "Pack", "modpack"));
  cat.add_curseforge_mod(FakeCatalogs::curseforge_mod(900, "cfpack", "CF Pack", 4471));
  struct Case {
    const char* name;
    // Runs just before its own row's request, so records of later rows don't exist yet.
    std::function<void()> setup;
    std::string source, project;
    std::optional<std::string> version;
    std::string url, file_name;  // expected; empty url: an error holding `error`
    std::string error;
  };
  const std::string cf = "curseforge", mr = "modrinth";
  const Case cases[] = {
      {"a release before a newer beta",
       [&] {
         // The type outweighs the date: b24 is a year newer than r23 but loses because it is a
         // beta.
         cat.add_modrinth_version(mr_version("r23", "release", "2023-05-01", {{"old.mrpack", "", "", 1}}));
         cat.add_modrinth_version(mr_version("b24", "beta", "2024-05-01", {{"new.mrpack", "", "", 1}}));
       },
       mr, "pack", std::nullopt, "https://cdn.example/old.mrpack", "old.mrpack", ""},
      {"the primary file of a given version",
       [&] {
         // The primary file stands second, so picking by position would give side.mrpack and fail
         // here.
         cat.add_modrinth_version(mr_version("two", "release", "2023-01-01",
                                             {{"side.mrpack", "", "", 1, false}, {"main.mrpack", "", "", 1, true}}));
       },
       mr, "PACK", "two", "https://cdn.example/main.mrpack", "main.mrpack", ""},
      {"no primary file: the first",
       [&] {
         cat.add_modrinth_version(mr_version("np", "release", "2023-01-01",
                                             {{"a.mrpack", "", "", 1, false}, {"b.mrpack", "", "", 1, false}}));
       },
       mr, "PACK", "np", "https://cdn.example/a.mrpack", "a.mrpack", ""},
      {"no file name",
       [&] {
         // The address was already built from x.mrpack when the name is erased. The expected
         // modpack.mrpack shows that the fallback is a fixed name, not the last part of the
         // address.
         auto v = mr_version("nf", "release", "2023-01-01", {{"x.mrpack", "", "", 1}});
         v["files"][0].erase("filename");
         cat.add_modrinth_version(v);
       },
       mr, "PACK", "nf", "https://cdn.example/x.mrpack", "modpack.mrpack", ""},
      {"a file without an address",
       [&] {
         auto v = mr_version("nu", "release", "2023-01-01", {{"x.mrpack", "", "", 1}});
         v["files"][0].erase("url");
         cat.add_modrinth_version(v);
       },
       mr, "PACK", "nu", "", "", "no download address"},
      {"an address that is not https",
       [&] {
         auto v = mr_version("hp", "release", "2023-01-01", {{"x.mrpack", "", "", 1}});
         v["files"][0]["url"] = "http://cdn.example/x.mrpack";
         cat.add_modrinth_version(v);
       },
       mr, "PACK", "hp", "", "", "isn't https"},
      {"a file name that is a path",
       [&] { cat.add_modrinth_version(mr_version("bad", "release", "2023-01-01", {{"../x.mrpack", "", "", 1}})); },
       mr, "PACK", "bad", "", "", "Invalid file name"},
      {"a version without files",
       [&] { cat.add_modrinth_version(mr_version("empty", "release", "2023-01-01", {})); }, mr, "PACK", "empty", "",
       "", "version has no file"},
      {"a version record that is not an object",
       [&] { cat.server().route("GET", "/modrinth/v2/version/arr", testing::FakeResponse::json("[1,2]")); }, mr,
       "PACK", "arr", "", "", "version has no file"},
      {"a project without versions",
       [&] { cat.add_modrinth_project(FakeCatalogs::modrinth_project("NOVE", "nove", "None", "modpack")); }, mr,
       "nove", std::nullopt, "", "", "The modpack has no version"},
      {"an unknown project", [] {}, mr, "unknown", std::nullopt, "", "", "404"},
      {"the newest release on CurseForge",
       [&] {
         // File 1 is the newest but a beta, which leaves the releases 2 and 3; of these 3 wins
         // with June 2023 over January 2023.
         cat.add_curseforge_file(cf_file(1, 2, "2024-05-01T00:00:00Z"));
         cat.add_curseforge_file(cf_file(2, 1, "2023-01-01T00:00:00Z"));
         cat.add_curseforge_file(cf_file(3, 1, "2023-06-01T00:00:00Z"));
       },
       cf, "900", std::nullopt, "https://edge.example/files/3/pack-3.zip", "pack-3.zip", ""},
      {"a given file without a name",
       [&] {
         // The fallback name ends in .zip here, unlike the .mrpack used for Modrinth. The download
         // address keeps pack-4.zip because the builder had set it before the name was erased.
         auto f = cf_file(4, 1, "2023-01-01T00:00:00Z");
         f.erase("fileName");
         cat.add_curseforge_file(f);
       },
       cf, "900", "4", "https://edge.example/files/4/pack-4.zip", "modpack.zip", ""},
      {"downloads only on CurseForge",
       [&] {
         // A null downloadUrl is how this record says the file can't be fetched from elsewhere.
         // File 5 stays in the catalogue and is asked for again in Czech after the table.
         auto f = cf_file(5, 1, "2023-01-01T00:00:00Z");
         f["downloadUrl"] = nullptr;
         cat.add_curseforge_file(f);
       },
       cf, "900", "5", "", "", "This modpack's author disallows downloads outside CurseForge"},
      {"no CurseForge file", [&] { cat.add_curseforge_mod(FakeCatalogs::curseforge_mod(901, "e", "E", 4471)); }, cf,
       "901", std::nullopt, "", "", "The modpack has no version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto r = resolve(c.source, c.project, c.version);
    // An error row compares a part of the rendered text, which lets a row give just 404 and ignore
    // the words around it.
    if (c.url.empty()) {
      ASSERT_FALSE(r) << r->url;
      EXPECT_NE(r.error().render().find(c.error), std::string::npos) << r.error().render();
    } else {
      ASSERT_TRUE(r) << r.error().render();
      EXPECT_EQ(r->url, c.url);
      EXPECT_EQ(r->file_name, c.file_name);
    }
  }
  // Any other source text is Modrinth; the request carries no game or loader filter.
  cat.server().clear_log();
  // The source is matched with case: the capital C sends this to Modrinth, where slug pack still
  // resolves to r23 and its old.mrpack.
  auto other = resolve("Curseforge", "pack");
  ASSERT_TRUE(other) << other.error().render();
  EXPECT_EQ(other->file_name, "old.mrpack");
  for (const auto& r : cat.requests("modrinth")) EXPECT_TRUE(r.query.empty()) << r.target;

  // Switched after the table, whose expected texts are English.
  set_language("cs");
  auto czech = resolve("curseforge", "900", "5");
  ASSERT_FALSE(czech);
  EXPECT_EQ(czech.error().render(),
            "Autor tohohle modpacku zakázal stahování mimo CurseForge — stáhni zip v prohlížeči a importuj ho");
}

// What the catalogue says of the archive, for the check after its download:
// digests as lower-case hex when they are digests at all, a size only when
// the catalogue knows one (CurseForge shows 0 when it does not).
TEST_F(ModpackResolve, SizeAndDigestsOfTheArchive) {
  cat.add_modrinth_project(FakeCatalogs::modrinth_project("PACK", "pack", "Pack", "modpack"));
  cat.add_curseforge_mod(FakeCatalogs::curseforge_mod(900, "cfpack", "CF Pack", 4471));
  // A SHA-1 is 20 bytes or 40 hex digits, a SHA-512 64 bytes or 128. Both are lower-case here, so
  // the upper-case row passes by conversion.
  const std::string sha1(40, 'a'), sha512(128, 'b');
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string source, version;
    std::optional<uint64_t> size;
    std::optional<std::string> sha1, sha512;
  };
  const Case cases[] = {
      {"Modrinth, upper-case hex",
       [&] {
         cat.add_modrinth_version(mr_version("up", "release", "2023-01-01", {{"a.mrpack", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", std::string(128, 'B'), 321}}));
       },
       "modrinth", "up", 321u, sha1, sha512},
      {"Modrinth, not digests",
       [&] { cat.add_modrinth_version(mr_version("bad", "release", "2023-01-01", {{"b.mrpack", "xyz", std::string(127, 'b'), 5}})); },
       "modrinth", "bad", 5u, std::nullopt, std::nullopt},
      {"CurseForge, SHA-1 among its hashes",
       [&] {
         auto f = cf_file(7, 1, "2024-01-01T00:00:00Z");
         f["fileLength"] = 4096;
         // The 32-digit MD5 comes first, so the SHA-1 has to be found by its algo number 1 and not
         // by its position.
         f["hashes"] = json::array({{{"value", std::string(32, 'c')}, {"algo", 2}}, {{"value", sha1}, {"algo", 1}}});
         cat.add_curseforge_file(f);
       },
       "curseforge", "7", 4096u, sha1, std::nullopt},
      {"CurseForge, length 0 and only an MD5",
       [&] {
         auto f = cf_file(8, 1, "2024-01-01T00:00:00Z");
         f["hashes"] = json::array({{{"value", std::string(32, 'c')}, {"algo", 2}}});
         cat.add_curseforge_file(f);
       },
       "curseforge", "8", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto r = resolve(c.source, c.source == "modrinth" ? "PACK" : "900", c.version);
    ASSERT_TRUE(r) << r.error().render();
    // These compare optionals: an expected nullopt matches nothing but nullopt, so a size of 0 or
    // an empty digest would fail.
    EXPECT_EQ(r->size, c.size);
    EXPECT_EQ(r->sha1, c.sha1);
    EXPECT_EQ(r->sha512, c.sha512);
  }
}

}  // namespace
}  // namespace zarvo::content
