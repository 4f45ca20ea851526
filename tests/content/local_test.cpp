/*
 * Tests for the files a player keeps in an instance: listing, switching on and off, adding,
 * removing and pinning mods, resource packs and shaders. Most cases lay files down in the game
 * folder, run a command by name with JSON arguments, then check the answer together with what is
 * left on disk. The tracked record, keyed by folder and enabled file name, is the state shared
 * between listing, removing and pinning, so tests seed it first and read it back afterwards. Some
 * cases go below the commands and call the scan, the name checks, the TOML line reader or the mod
 * files service directly. A language set in a test stays in force for the calls after it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "content/names.hpp"
#include "contract/records.hpp"
#include "content/support.hpp"
#include "core/text.hpp"

using namespace zarvo;
using namespace zarvo::content;
using fixtures::zip_bytes;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class LocalContentTest : public ::testing::Test, public test::ContentTest {
 protected:
  // Writes the test's own instance id over whatever the arguments hold under that key. A test that
  // needs another instance id therefore has to use test::call directly, as the bad id loop further
  // down does.
  test::Answer call(const char* name, json args) {
    args["instance"] = id;
    return test::call(name, std::move(args));
  }
};

// A zip with a single entry, so the entry's path alone decides which metadata format the listing
// finds in it.
std::string jar(const std::string& entry, const std::string& text) { return zip_bytes({{entry, text}}); }

// Carries traps for a careless reader: loaderVersion and versionRange look like version, modId
// occurs in two tables, and displayName has a comment after its value. The listing must still give
// "Forge Mod" and "2.0.1".
const char* kForgeToml = R"T(modLoader="javafml"
loaderVersion="[47,)"
license="MIT"
[[mods]]
modId="forgemod"
version="2.0.1"
displayName="Forge Mod" # shown in the list
[[dependencies.forgemod]]
modId="minecraft"
versionRange="[1.20.1,1.21)"
)T";

}  // namespace

// The listing over jars made from small real-shaped metadata files, through
// the command, so the wire form (member order) is checked as well.
TEST_F(LocalContentTest, ListingReadsEachMetadataFormat) {
  put("mods/fabric.jar", jar("fabric.mod.json", R"({"schemaVersion":1,"id":"fab","version":"1.2","name":"Fabric Thing"})"));
  // There is no name, so the id becomes the title. The version is the number 5 and not a string,
  // and the listing is expected to show an empty version for it.
  put("mods/fabric-id.jar", jar("fabric.mod.json", R"({"id":"only-id","version":5})"));
  put("mods/quilt.jar", jar("quilt.mod.json",
                            R"({"quilt_loader":{"id":"q","version":"0.3","metadata":{"name":"Quilty"}}})"));
  put("mods/forge.jar", jar("META-INF/mods.toml", kForgeToml));
  // A version still holding a ${...} build placeholder is shown as empty instead of as the raw
  // text, while the title from the same table is kept.
  put("mods/placeholder.jar", jar("META-INF/mods.toml", "[[mods]]\nmodId='p'\nversion=\"1.0-${build}\"\n"
                                                         "displayName='Placeholder'\n"));
  put("mods/neo.jar", jar("META-INF/neoforge.mods.toml",
                          "modLoader=\"javafml\"\nloaderVersion=\"[4,)\"\n[[mods]]\nmodId=\"neo\"\n"
                          "version=\"21.1.0\"\ndisplayName=\"Neo Mod\"\n"));
  // Not valid TOML because of the last line, and the keys stand outside any [[mods]] table. Title
  // and version are still expected, so a parse failure must not lose them.
  put("mods/loose.jar", jar("META-INF/mods.toml", "displayName = \"Loose\"\nversion=\"3\"\n[[[broken\n"));
  // With both formats in one jar the Fabric metadata wins: the row expects "From Fabric" and 9,
  // not the Forge values.
  put("mods/both.jar", zip_bytes({{"META-INF/mods.toml", kForgeToml},
                                  {"fabric.mod.json", R"({"name":"From Fabric","version":"9"})"}}));
  // This jar, the one with cut-off JSON and the one without metadata stay in the listing, with the
  // file name less its extension as title and no version.
  put("mods/notzip.jar", "plain bytes");
  put("mods/badjson.jar", jar("fabric.mod.json", "{\"name\": "));
  put("mods/nometa.jar", jar("other.txt", "x"));
  put("mods/example.jar.disabled", jar("fabric.mod.json", R"({"name":"example mod","version":"1"})"));
  // Has no row in the expected table, so the title "never" turning up would mean this file was
  // listed.
  put("mods/Example.JAR", jar("fabric.mod.json", R"({"name":"never"})"));
  put("mods/readme.txt", "no");
  // A folder under mods is left out of the listing, while the folder made next under shaderpacks
  // is an item of its own, titled by its name.
  fs::create_directories(game / "mods/folder.jar.d");
  fs::create_directories(game / "shaderpacks/MyShader");
  // Both .zip endings go from the title, which is expected to be "pack", while the file field
  // keeps the full name.
  put("resourcepacks/pack.zip.zip", "rp");
  put("mods/tracked.jar", jar("fabric.mod.json", R"({"name":"Jar Says","version":"0"})"));
  put("mods/untitled.jar", jar("fabric.mod.json", R"({"name":"Untitled Jar","version":"4"})"));
  // The two records cover both halves of the merge. This one has a title and version, which win
  // over "Jar Says" and 0 in the jar; the other leaves them empty, so the jar's "Untitled Jar" and
  // 4 show through beside the recorded icon and source.
  Tracked t;
  t.title = "Recorded";
  t.versionNumber = "7.7";
  t.source = "modrinth";
  t.projectId = "AAA";
  Tracked u;
  u.iconUrl = "https://cdn.example/icon.png";
  u.source = "curseforge";
  u.projectId = "42";
  u.pinned = true;
  ASSERT_TRUE(tracked().save(id, {{"mods/tracked.jar", t}, {"mods/untitled.jar", u}}));

  test::Answer a = call("list_content", json::object());
  ASSERT_TRUE(a.ok) << a.text();
  // Checked on the raw text because the parsed json value sorts its keys and would hide a wrong
  // member order.
  ASSERT_EQ(a.raw.find(R"([{"file":)"), 0u) << a.raw;
  EXPECT_NE(a.raw.find(R"("file":"quilt.jar","kind":"mod","enabled":true,"title":"Quilty","version":"0.3",)"
                       R"("iconUrl":"","source":"","projectId":"","size":)"),
            std::string::npos)
      << a.raw;

  // Every item carries the contract's ContentItem keys, in its order.
  std::string keys;
  for (const auto& r : contract::kRecords)
    if (r.name == "ContentItem") keys = std::string(r.fields);
  // If the record were renamed in the contract the loop would find nothing, and this stops the
  // test before it compares against an empty key list.
  ASSERT_FALSE(keys.empty());
  {
    // The wire order: the raw text of the first item.
    const std::string first = a.raw.substr(1, a.raw.find('}'));
    std::string got;
    // The slice starts past the opening bracket and its length is the index of the first closing
    // brace, so it ends on that brace: in [{"a":1}] the brace is at 7 and substr(1, 7) gives
    // {"a":1}. That holds while the first item has no nested object and no brace in a string.
    // ordered_json keeps the members as written, which plain json would not.
    const auto parsed = nlohmann::ordered_json::parse(first);
    for (const auto& [k, v] : parsed.items()) {
      if (!got.empty()) got += ',';
      got += k;
    }
    EXPECT_EQ(got, keys);
  }

  struct Row {
    std::string file, kind, title, version;
    bool enabled;
  };
  // Rows stand in the order the listing must return, by title regardless of case and across kinds:
  // "MyShader", a shader, falls between the mods "Loose" and "Neo Mod". The file names play no
  // part, so fabric-id.jar sorts under "only-id".
  const std::vector<Row> want = {
      {"badjson.jar", "mod", "badjson", "", true},
      {"example.jar.disabled", "mod", "example mod", "1", false},
      {"fabric.jar", "mod", "Fabric Thing", "1.2", true},
      {"forge.jar", "mod", "Forge Mod", "2.0.1", true},
      {"both.jar", "mod", "From Fabric", "9", true},
      {"loose.jar", "mod", "Loose", "3", true},
      {"MyShader", "shader", "MyShader", "", true},
      {"neo.jar", "mod", "Neo Mod", "21.1.0", true},
      {"nometa.jar", "mod", "nometa", "", true},
      {"notzip.jar", "mod", "notzip", "", true},
      {"fabric-id.jar", "mod", "only-id", "", true},
      {"pack.zip.zip", "resourcepack", "pack", "", true},
      {"placeholder.jar", "mod", "Placeholder", "", true},
      {"quilt.jar", "mod", "Quilty", "0.3", true},
      {"tracked.jar", "mod", "Recorded", "7.7", true},
      {"untitled.jar", "mod", "Untitled Jar", "4", true},
  };
  // Has to be fatal, since the loop and the fixed positions after it index the answer without a
  // bounds check.
  ASSERT_EQ(a.value.size(), want.size()) << a.raw;
  for (size_t i = 0; i < want.size(); ++i) {
    const json& got = a.value[i];
    SCOPED_TRACE(want[i].file);
    EXPECT_EQ(got["file"], want[i].file);
    EXPECT_EQ(got["kind"], want[i].kind);
    EXPECT_EQ(got["title"], want[i].title);
    EXPECT_EQ(got["version"], want[i].version);
    EXPECT_EQ(got["enabled"], want[i].enabled);
  }
  // Position 15 is the last row of the table and position 9 below is notzip.jar. A new row that
  // sorts before either one shifts these numbers.
  const json& untitled = a.value[15];
  EXPECT_EQ(untitled["iconUrl"], u.iconUrl);
  EXPECT_EQ(untitled["source"], "curseforge");
  EXPECT_EQ(untitled["projectId"], "42");
  EXPECT_EQ(untitled["pinned"], true);
  EXPECT_EQ(a.value[9]["size"], 11);  // "plain bytes"
}

// Calls the scan directly, below the command, so that an error result can be told from an empty
// list.
TEST_F(LocalContentTest, ListingEdgeCases) {
  // Titles compare case-insensitively: Alpha and alpha (in the listing's
  // own order) come before beta.
  for (auto [file, title] : {std::pair{"b.jar", "beta"}, {"c.jar", "Alpha"}, {"d.jar", "alpha"}})
    put(std::string("mods/") + file, jar("fabric.mod.json", json{{"name", title}}.dump()));
  auto items = world().local.scan(id);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  EXPECT_TRUE(iequals((*items)[0].title, "alpha"));
  EXPECT_TRUE(iequals((*items)[1].title, "alpha"));
  // The order between the two equal titles is left open, but they must be spelled differently,
  // which shows that both files are listed and not one of them twice.
  EXPECT_NE((*items)[0].title, (*items)[1].title);
  EXPECT_EQ((*items)[2].title, "beta");

  // A pipe named like a jar is listed by its name and never opened (opening
  // it would wait for a writer for good); adding it is refused.
  ASSERT_EQ(::mkfifo((game / "mods/pipe.jar").c_str(), 0644), 0);
  auto with_pipe = world().local.scan(id);
  ASSERT_TRUE(with_pipe);
  ASSERT_EQ(with_pipe->size(), 4u);
  // "pipe" sorts after "beta", which is why the new item is expected at the end.
  EXPECT_EQ(with_pipe->back().title, "pipe");
  ASSERT_EQ(::mkfifo((env.home.root() / "picked.jar").c_str(), 0644), 0);
  EXPECT_FALSE(world().local.add_local_files(id, {(env.home.root() / "picked.jar").string()}));
  EXPECT_FALSE(there("mods/picked.jar"));

  // An instance without a game folder lists nothing; an unsafe id is refused.
  auto none = world().local.scan("no-such");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(world().local.scan("../" + id));
}

// Pins down the reader that works line by line, without parsing TOML.
TEST_F(LocalContentTest, ReadTomlStringLineRule) {
  struct Case {
    std::string text, key;
    std::optional<std::string> want;
  };
  // A key must match whole, so versionRange does not answer for version. Quotes are trimmed only
  // at the ends of the value: "A" # c loses its first double quote and keeps the second, which is
  // no longer at the end, along with the comment. Single quotes stay. The clean "Forge Mod" in the
  // listing test therefore can't be this function's result for that line.
  const std::vector<Case> cases = {
      {"versionRange=\"1\"\nversion = \"2\"", "version", "2"},
      {"  displayName = \"A\" # c\r\n", "displayName", "A\" # c"},
      {"displayName='single'", "displayName", "'single'"},
      {"displayNames=\"x\"\n", "displayName", std::nullopt},
      {"", "version", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_toml_string(c.text, c.key), c.want) << c.text;
}

// The file argument names the form that is there now, and the enabled flag gives the state wanted.
// Each direction is checked by content, so a rename that lost the bytes would show.
TEST_F(LocalContentTest, ToggleRenamesAndRefusesWhenBothFormsExist) {
  put("mods/example.jar.disabled", "E");
  ASSERT_TRUE(call("toggle_content", {{"kind", "mod"}, {"file", "example.jar.disabled"}, {"enabled", true}}).ok);
  EXPECT_EQ(content_of("mods/example.jar"), "E");
  EXPECT_FALSE(there("mods/example.jar.disabled"));
  ASSERT_TRUE(call("toggle_content", {{"kind", "mod"}, {"file", "example.jar"}, {"enabled", false}}).ok);
  EXPECT_EQ(content_of("mods/example.jar.disabled"), "E");
  // Nothing in the expected form: success, nothing changes.
  ASSERT_TRUE(call("toggle_content", {{"kind", "mod"}, {"file", "missing.jar"}, {"enabled", true}}).ok);

  // Both forms: refused either way, both files unchanged.
  put("resourcepacks/p.zip", "on");
  put("resourcepacks/p.zip.disabled", "off");
  // Both directions are tried because each has the other file as its target, and a plain POSIX
  // rename would silently replace it.
  for (bool enable : {true, false}) {
    test::Answer a = call("toggle_content", {{"kind", "resourcepack"}, {"file", "p.zip"}, {"enabled", enable}});
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.text().find("Both p.zip and p.zip.disabled exist"), std::string::npos) << a.text();
  }
  EXPECT_EQ(content_of("resourcepacks/p.zip"), "on");
  EXPECT_EQ(content_of("resourcepacks/p.zip.disabled"), "off");
  // The same refusal reaches mod profiles through the mod files service.
  LocalModFiles files;
  // This service takes the game folder in place of an instance id, so it is called without going
  // through a command.
  put("mods/q.jar", "on");
  put("mods/q.jar.disabled", "off");
  EXPECT_FALSE(files.set_mod_enabled(game, "q.jar", false));
  EXPECT_EQ(content_of("mods/q.jar.disabled"), "off");
}

// Adding works in two stages that the cases below tell apart: unsupported files are passed over as
// long as something usable is in the call, while a name clash refuses the whole call.
TEST_F(LocalContentTest, AddLocalFilesSortsByKindAndNeverReplaces) {
  const fs::path src = env.home.root() / "picked";
  fs::create_directories(src);
  // Returns the full path as a string for the command's arguments. Making the same name again
  // rewrites the source file, which the clash case below uses.
  auto make = [&](const std::string& name, const std::string& bytes) {
    EXPECT_TRUE(write_file_atomic(src / name, bytes));
    return (src / name).string();
  };
  const std::string mod = make("MOD.JAR", "jar");
  // Both archives end in .zip, so only what is inside can sort them: an entry under shaders/ leads
  // to shaderpacks, and the one with assets/ goes to resourcepacks.
  const std::string shader = make("pack.zip", zip_bytes({{"shaders/final.fsh", "x"}}));
  const std::string rp = make("other.zip", zip_bytes({{"assets/x.png", "x"}}));
  const std::string notes = make("notes.txt", "n");
  const std::string disabled = make("example.jar.disabled", "d");

  test::Answer a = call("add_local_files", {{"paths", {mod, shader, rp, notes, disabled}}});
  ASSERT_TRUE(a.ok) << a.text();
  // Three of the five were copied. The text file and the .disabled jar are skipped without failing
  // the call, and MOD.JAR shows that the extension check ignores case and the name keeps its
  // spelling.
  EXPECT_EQ(a.value, 3);
  EXPECT_EQ(content_of("mods/MOD.JAR"), "jar");
  EXPECT_TRUE(there("shaderpacks/pack.zip"));
  EXPECT_TRUE(there("resourcepacks/other.zip"));
  EXPECT_FALSE(there("mods/example.jar.disabled"));
  EXPECT_FALSE(there("mods/notes.txt"));

  // Onto an existing name: refused before anything is copied, nothing replaced.
  const std::string fresh = make("fresh.jar", "new");
  // The source now differs from the copy in mods, so an overwrite would be visible in the content
  // check.
  make("MOD.JAR", "replacement");
  // The new file comes first on purpose. Copying file by file would already have placed fresh.jar
  // by the time the clash on MOD.JAR was found.
  a = call("add_local_files", {{"paths", {fresh, mod}}});
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.text().find("A file named MOD.JAR is already in mods"), std::string::npos) << a.text();
  EXPECT_EQ(content_of("mods/MOD.JAR"), "jar");
  EXPECT_FALSE(there("mods/fresh.jar"));
  // The same name twice in one call is refused the same way.
  EXPECT_FALSE(call("add_local_files", {{"paths", {fresh, fresh}}}).ok);
  EXPECT_FALSE(there("mods/fresh.jar"));

  // Only unsupported files: the message in the user's language, nothing copied.
  a = call("add_local_files", {{"paths", {notes}}});
  // The same text file was passed over in the mixed call above; it becomes an error only when
  // nothing else in the call can be added.
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text(), "Only .jar and .zip files are supported");
  env.set_language("cs");
  EXPECT_EQ(call("add_local_files", {{"paths", {notes}}}).text(), "Podporované jsou jen soubory .jar a .zip");

  // A path without a last component, a hidden file and a missing file fail.
  EXPECT_EQ(call("add_local_files", {{"paths", {"/"}}}).text(), "bad path");
  // The last component here is "..", which is refused as a name and not resolved to the folder it
  // stands for.
  EXPECT_EQ(call("add_local_files", {{"paths", {src.string() + "/.."}}}).text(), "bad path");
  EXPECT_FALSE(call("add_local_files", {{"paths", {make(".hidden.jar", "h")}}}).ok);
  EXPECT_FALSE(call("add_local_files", {{"paths", {(src / "gone.jar").string()}}}).ok);
  EXPECT_FALSE(there("mods/gone.jar"));
  // No temporary file is left behind by a failed copy.
  for (const auto& e : fs::directory_iterator(game / "mods"))
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
}

// The removals run against one seeded record, so the check that it ends up empty covers all of
// them together.
TEST_F(LocalContentTest, RemoveAndPin) {
  fs::create_directories(game / "shaderpacks/MyShader/shaders");
  put("shaderpacks/MyShader/shaders/a.fsh", "a");
  put("mods/x.jar.disabled", "x");
  put("outside/keep.jar", "keep");
  fs::create_directories(game / "outside/dir");
  put("outside/dir/inner.txt", "inner");
  fs::create_symlink(game / "outside/keep.jar", game / "mods/link.jar");
  // A link to a folder is the harder case: a recursive delete that followed it would empty
  // outside/dir, which is why inner.txt is checked afterwards.
  fs::create_symlink(game / "outside/dir", game / "resourcepacks/linkdir");
  Tracked t;
  t.title = "X";
  // Keys use the enabled name even though x.jar is disabled on disk. Removing "x.jar.disabled"
  // must drop the ending to find its entry.
  ASSERT_TRUE(tracked().save(id, {{"mods/x.jar", t}, {"mods/link.jar", t}, {"mods/other.jar", t}}));

  ASSERT_TRUE(call("remove_content", {{"kind", "shader"}, {"file", "MyShader"}}).ok);
  EXPECT_FALSE(there("shaderpacks/MyShader"));
  ASSERT_TRUE(call("remove_content", {{"kind", "mod"}, {"file", "x.jar.disabled"}}).ok);
  EXPECT_FALSE(there("mods/x.jar.disabled"));
  // Links go, what they point to stays.
  ASSERT_TRUE(call("remove_content", {{"kind", "mod"}, {"file", "link.jar"}}).ok);
  ASSERT_TRUE(call("remove_content", {{"kind", "resourcepack"}, {"file", "linkdir"}}).ok);
  EXPECT_FALSE(there("mods/link.jar"));
  EXPECT_FALSE(there("resourcepacks/linkdir"));
  EXPECT_EQ(content_of("outside/keep.jar"), "keep");
  EXPECT_EQ(content_of("outside/dir/inner.txt"), "inner");
  // A file already gone still loses its entry.
  ASSERT_TRUE(call("remove_content", {{"kind", "mod"}, {"file", "other.jar"}}).ok);
  EXPECT_TRUE(tracked().load(id).empty());

  // Pinning a file without an entry changes nothing but writes the record.
  fs::remove(game / ".zarvo/content.json");
  // The record was deleted just before, so the "{}" found next can only have been written by this
  // call.
  ASSERT_TRUE(call("set_pinned", {{"kind", "mod"}, {"file", "none.jar"}, {"pinned", true}}).ok);
  EXPECT_EQ(content_of(".zarvo/content.json"), "{}");
  ASSERT_TRUE(tracked().save(id, {{"resourcepacks/p.zip", t}}));
  // Given the disabled name, the pin must land on the entry stored as resourcepacks/p.zip, without
  // a second key being made.
  ASSERT_TRUE(call("set_pinned", {{"kind", "resourcepack"}, {"file", "p.zip.disabled"}, {"pinned", true}}).ok);
  EXPECT_TRUE(tracked().load(id)["resourcepacks/p.zip"].pinned);
}

// Every file name and instance id from the page passes the shared checks
// before it reaches a path: nothing outside the content folder is touched.
// Names from catalogues pass the stricter check.
TEST_F(LocalContentTest, MaliciousNamesAreRefused) {
  // Lies directly in the game folder, one level above mods, exactly where "../victim.jar" would
  // lead from there.
  put("victim.jar", "v");
  put("mods/a.jar", "a");
  // The explicit length 7 keeps the bytes after the NUL. Without it the string would end at "a"
  // and test a different name.
  const std::vector<std::string> refused = {"../victim.jar", "..", ".", "", "sub/a.jar", std::string("a\0b.jar", 7),
                                            "../../../../victim.jar"};
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_local_entry_name(name));
    EXPECT_FALSE(call("toggle_content", {{"kind", "mod"}, {"file", name}, {"enabled", false}}).ok);
    EXPECT_FALSE(call("remove_content", {{"kind", "mod"}, {"file", name}}).ok);
    EXPECT_FALSE(call("set_pinned", {{"kind", "mod"}, {"file", name}, {"pinned", true}}).ok);
  }
  EXPECT_EQ(content_of("victim.jar"), "v");
  EXPECT_FALSE(there("victim.jar.disabled"));
  // Pinning an accepted name writes this record even when it has no entry, so its absence shows
  // the names were refused before anything was saved.
  EXPECT_FALSE(there(".zarvo/content.json"));
  // Backslashes, a leading dot, control characters and a name of 256 bytes are refused here,
  // though the page's own check lets several of them through, as the next test shows.
  for (const std::string& name : std::vector<std::string>{"../victim.jar", "..", ".", "", "sub/a.jar", "a\\b.jar",
                                                          ".hidden.jar", std::string("a\0b.jar", 7), "ctl\x1f.jar",
                                                          "del\x7f.jar", std::string(256, 'a')})
    EXPECT_FALSE(is_content_file_name(name)) << name;
  // Letters outside ASCII, spaces, the .disabled ending and two dots inside a name are all fine;
  // only ".." as the whole name means the parent folder.
  for (const std::string ok : {"a.jar", "Šťovík mod 1.0.jar", "x.jar.disabled", "a..b.jar"})
    EXPECT_TRUE(is_content_file_name(ok)) << ok;

  // Goes through test::call because the fixture's own helper would put the valid id back over the
  // bad one.
  for (const std::string& bad_id : std::vector<std::string>{"../" + id, "..", "a/b", std::string("i\0d", 3)}) {
    SCOPED_TRACE(bad_id);
    test::Answer a = test::call("remove_content", {{"instance", bad_id}, {"kind", "mod"}, {"file", "a.jar"}});
    EXPECT_FALSE(a.ok);
    EXPECT_FALSE(test::call("list_content", {{"instance", bad_id}}).ok);
    EXPECT_FALSE(test::call("add_local_files", {{"instance", bad_id}, {"paths", json::array({"/x.jar"})}}).ok);
  }
  EXPECT_EQ(content_of("mods/a.jar"), "a");
}

// Whatever the listing shows, the tab's actions take: a player's hidden jar,
// names with control characters or a backslash are one component each, so
// they can be switched off and on and removed, inside their folder.
TEST_F(LocalContentTest, ListedNamesAreNamesTheActionsTake) {
  // On POSIX file systems a name may hold any byte but the slash and NUL, so each of these is a
  // real file that the tab has to be able to handle.
  const std::vector<std::string> names = {".hidden.jar", "ctl\x01.jar", "esc\x1b[31m.jar", "a\\b.jar", "del\x7f.jar"};
  for (const std::string& name : names) put("mods/" + name, "bytes of " + name);
  // Sorted by file name here because the listing orders by title. Comparing whole lists also
  // proves that no name was changed or dropped on its way through JSON.
  auto listed = [&] {
    std::vector<std::string> files;
    test::Answer a = call("list_content", json::object());
    EXPECT_TRUE(a.ok) << a.text();
    for (const json& item : a.value) files.push_back(item["file"].get<std::string>());
    std::sort(files.begin(), files.end());
    return files;
  };
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(listed(), expected);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    test::Answer a = call("toggle_content", {{"kind", "mod"}, {"file", name}, {"enabled", false}});
    ASSERT_TRUE(a.ok) << a.text();
    EXPECT_TRUE(there("mods/" + name + ".disabled"));
    // Back on by the name the file has after being switched off, which is what a fresh listing
    // would hand to the page.
    a = call("toggle_content", {{"kind", "mod"}, {"file", name + ".disabled"}, {"enabled", true}});
    ASSERT_TRUE(a.ok) << a.text();
    EXPECT_EQ(content_of("mods/" + name), "bytes of " + name);
    ASSERT_TRUE(call("set_pinned", {{"kind", "mod"}, {"file", name}, {"pinned", true}}).ok);
    a = call("remove_content", {{"kind", "mod"}, {"file", name}});
    ASSERT_TRUE(a.ok) << a.text();
    EXPECT_FALSE(there("mods/" + name));
  }
  // Empty only if each file was removed under its exact name and the round trips left no .disabled
  // copy behind.
  EXPECT_TRUE(listed().empty());
}

// A pipe, a device or a folder named like a jar is refused with what it is,
// never with an unrelated error left over from an earlier call.
TEST_F(LocalContentTest, AddLocalFilesRefusesWhatIsNoRegularFile) {
  const fs::path src = env.home.root() / "picked";
  fs::create_directories(src / "folder.jar");
  ASSERT_EQ(::mkfifo((src / "pipe.jar").c_str(), 0600), 0);
  struct Case {
    std::string path, text;
  };
  const Case cases[] = {
      {(src / "pipe.jar").string(), (src / "pipe.jar").string() + " is not a regular file"},
      {"/dev/null.jar", "Can't open /dev/null.jar: No such file or directory"},
      {(src / "folder.jar").string(), "Can't copy " + (src / "folder.jar").string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Planted as the left-over error. A pipe is refused for what it is, not by a failed system
    // call, so a message built from errno would wrongly say "No such file or directory".
    errno = ENOENT;
    test::Answer a = call("add_local_files", {{"paths", {c.path}}});
    ASSERT_FALSE(a.ok);
    // Compared whole, since the cause at the end of the text is the very part a stale error would
    // change.
    EXPECT_EQ(a.text(), c.text);
  }
  EXPECT_FALSE(there("mods/pipe.jar"));
  EXPECT_FALSE(there("mods/folder.jar"));
  // In Czech, cause and action alike.
  env.set_language("cs");
  test::Answer a = call("add_local_files", {{"paths", {(src / "gone.jar").string()}}});
  EXPECT_EQ(a.text(), "Nelze otevřít " + (src / "gone.jar").string() + ": Soubor nebo složka neexistuje");
}

// With a window, only files the user handed over (dropped on it or picked)
// are copied in; any other path the page names is refused before anything is
// copied, and a link to a handed-over file counts as that file.
TEST_F(LocalContentTest, OnlyFilesTheUserHandedOverAreAdded) {
  const fs::path src = env.home.root() / "handed";
  fs::create_directories(src);
  ASSERT_TRUE(write_file_atomic(src / "dropped.jar", "d"));
  ASSERT_TRUE(write_file_atomic(src / "secret.jar", "s"));
  fs::create_symlink(src / "dropped.jar", src / "link.jar");
  // The check below compares paths for equality, so the allowed file is kept in resolved form.
  // link.jar can only pass if its path is resolved as well before the check is asked.
  const fs::path handed = fs::canonical(src / "dropped.jar");
  // A service of its own with a check that allows one file, over the same tracked record. The
  // lambda holds a reference to the path above, which has to outlive it.
  LocalContent local(tracked(), [&](const fs::path& file) { return file == handed; });
  // A missing mods folder sets the error code and gives an empty list, so the refused cases hold
  // whether or not the folder has been created.
  auto in_mods = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(game / "mods", ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Case {
    std::vector<std::string> names;
    bool ok;
    std::vector<std::string> mods;  // the mods folder afterwards
  };
  // The cases build on each other, so their order matters: the folder stays empty through the
  // refusals, then gains link.jar, then dropped.jar. The link is added under its own name, not its
  // target's, which is why the last case meets no clash.
  const std::vector<Case> cases = {
      {{"secret.jar"}, false, {}},
      {{"dropped.jar", "secret.jar"}, false, {}},  // refused whole, the handed one too
      {{"missing.jar"}, false, {}},
      {{"link.jar"}, true, {"link.jar"}},
      {{"dropped.jar"}, true, {"dropped.jar", "link.jar"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> paths;
    for (const auto& n : c.names) paths.push_back((src / n).string());
    EXPECT_EQ(static_cast<bool>(local.add_local_files(id, paths)), c.ok) << c.names.back();
    EXPECT_EQ(in_mods(), c.mods) << c.names.back();
  }
  auto refused = local.add_local_files(id, {(src / "secret.jar").string()});
  ASSERT_FALSE(refused);
  // The message gives the bare file name, without the folder it lies in.
  EXPECT_EQ(refused.error().message(), "secret.jar was neither dropped on the window nor picked");
}
