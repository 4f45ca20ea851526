/*
 * Checks how content files are matched to catalogue projects by their digests and how the matches
 * are written to an instance's tracked record. Tests register bytes with a fake catalogue, put
 * files on disk or pass path and SHA-1 pairs, run the task to its end, then compare the record and
 * the requests that were logged. The folder scan asks Modrinth first and CurseForge about what is
 * left, while the variant with given pairs uses Modrinth alone. Failures must leave the stored
 * record unchanged. The last test covers the hashing on which the scan depends.
 */
#include <gtest/gtest.h>

#include <cctype>

#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "content/identify.hpp"
#include "content/support.hpp"
#include "core/digest.hpp"
#include "core/runtime.hpp"
#include "support/fake_catalogs.hpp"
#include "support/run_task.hpp"

using namespace zarvo;
using namespace zarvo::content;
using nlohmann::json;
using testing_ = zarvo::testing::FakeCatalogs;
namespace fs = std::filesystem;

namespace {

using test::run_task;

std::string sha1(const std::string& bytes) { return digest::hex(digest::Algo::sha1, bytes); }

// Ties together the fake catalogues and a test instance. A file counts as known only if its exact
// bytes were registered through one of the two helpers below.
class IdentifyTest : public ::testing::Test, public test::ContentTest {
 protected:
  // A Modrinth project with one version whose file has these bytes.
  void modrinth_knows(const std::string& project, const std::string& title, const std::string& version,
                      const std::string& bytes) {
    cat.add_modrinth_project(testing_::modrinth_project(project, project + "-slug", title));
    auto v = testing_::modrinth_version(version, project, version + ".0", {"1.20.1"}, {"fabric"}, "release",
                                        "2024-01-01T00:00:00Z", {{"f.jar", sha1(bytes), "", bytes.size()}});
    v["project_id"] = project;
    cat.add_modrinth_version(v);
  }
  // Registers the file under its fingerprint, by which the scan looks it up. The display name
  // differs from the file name because it is what ends up as the version number: file 4000 is
  // recorded as "CF 4000".
  void curseforge_knows(uint64_t mod, const std::string& name, uint64_t file, const std::string& bytes) {
    cat.add_curseforge_mod(testing_::curseforge_mod(mod, "slug" + std::to_string(mod), name));
    auto f = testing_::curseforge_file(file, mod, "cf.jar", {"1.20.1", "Forge"}, 1, "2024-01-01T00:00:00Z",
                                       digest::fingerprint(bytes), sha1(bytes));
    f["displayName"] = "CF " + std::to_string(file);
    cat.add_curseforge_file(f);
  }
  // Each comparison yields a bool that adds 0 or 1, so n is the number of requests with this
  // method and path.
  size_t count(const std::string& catalogue, const std::string& method, const std::string& path) {
    size_t n = 0;
    for (const auto& r : cat.requests(catalogue)) n += r.method == method && r.path == path;
    return n;
  }

  testing_ cat;
  // The catalogues of this test's client at the fake's addresses.
  content::Catalogs catalogs() { return content::Catalogs{env.http, env.catalogs().curseforge_key, cat.endpoints()}; }
};

}  // namespace

// A folder of untracked files is identified with one request per catalogue:
// Modrinth by SHA-1 for all of them, CurseForge by fingerprint for the rest.
TEST_F(IdentifyTest, FolderOfUntrackedFilesInOneBatchPerCatalogue) {
  const std::string a = "modrinth mod bytes", b = "curse\tforge \r\nmod bytes", r = "resource pack bytes";
  modrinth_knows("AAAA1111", "Mod A", "va", a);
  modrinth_knows("RRRR2222", "Pack R", "vr", r);
  curseforge_knows(238222, "Mod B", 4000, b);
  put("mods/a.jar", a);
  put("mods/b.jar.disabled", b);
  put("mods/c.jar", "nobody knows me");
  // From here on, several files must not be counted: one is already tracked, and notes.txt,
  // elsewhere.jar and the link hold known bytes but have the wrong extension, lie outside the
  // content folders or are a symbolic link. Known bytes matter, since a wrongly scanned file would
  // then show up as an extra match.
  put("mods/tracked.jar", a + "x");
  put("mods/notes.txt", a);
  put("resourcepacks/r.zip", r);
  put("shaderpacks/s.zip", "unknown shader");
  put("elsewhere.jar", a);
  fs::create_symlink(game / "elsewhere.jar", game / "mods/link.jar");
  Tracked mine;
  mine.title = "Mine";
  mine.pinned = true;
  ASSERT_TRUE(tracked().save(id, {{"mods/tracked.jar", mine}}));

  auto report = run_task(identify_untracked_files(catalogs(), tracked(), id));
  ASSERT_TRUE(report) << report.error().render();
  // These are a.jar, b.jar.disabled, c.jar, r.zip and s.zip. Being disabled doesn't exclude a
  // file.
  EXPECT_EQ(report->untracked, 5u);
  EXPECT_EQ(report->modrinth, 2u);
  EXPECT_EQ(report->curseforge, 1u);
  EXPECT_TRUE(report->warnings.empty());

  // Logged paths lack the catalogue's prefix, which a call to route() has to include, as in
  // /modrinth/v2/version_files.
  ASSERT_EQ(count("modrinth", "POST", "/version_files"), 1u);
  EXPECT_EQ(count("modrinth", "GET", "/projects"), 1u);
  EXPECT_EQ(count("proxy", "POST", "/fingerprints/432"), 1u);
  for (const auto& req : cat.requests("modrinth"))
    if (req.path == "/version_files") {
      json body = json::parse(req.body);
      EXPECT_EQ(body["algorithm"], "sha1");
      EXPECT_EQ(body["hashes"].size(), 5u);
    }
  for (const auto& req : cat.requests("proxy"))
    if (req.path == "/fingerprints/432") {
      // Five files less the two that Modrinth recognised.
      EXPECT_EQ(json::parse(req.body)["fingerprints"].size(), 3u);
    }

  TrackedRecord rec = tracked().load(id);
  // The three new matches and the entry that was there before, which must come through unchanged,
  // pin included.
  ASSERT_EQ(rec.size(), 4u);
  EXPECT_EQ(rec["mods/tracked.jar"], mine);
  const Tracked& ma = rec["mods/a.jar"];
  EXPECT_EQ(ma.source, "modrinth");
  EXPECT_EQ(ma.projectId, "AAAA1111");
  EXPECT_EQ(ma.versionId, "va");
  EXPECT_EQ(ma.versionNumber, "va.0");
  EXPECT_EQ(ma.title, "Mod A");
  EXPECT_EQ(ma.kind, "mod");
  EXPECT_EQ(rec["resourcepacks/r.zip"].kind, "resourcepack");
  EXPECT_EQ(rec["resourcepacks/r.zip"].title, "Pack R");
  // The key drops the .disabled suffix, so the entry still fits the file once it is enabled again.
  const Tracked& cb = rec["mods/b.jar"];
  EXPECT_EQ(cb.source, "curseforge");
  EXPECT_EQ(cb.projectId, "238222");
  EXPECT_EQ(cb.versionId, "4000");
  EXPECT_EQ(cb.versionNumber, "CF 4000");
  EXPECT_EQ(cb.title, "Mod B");
  EXPECT_FALSE(cb.iconUrl.empty());

  // Nothing left untracked that a catalogue knows: a second run asks only
  // about the two unknown files, and records nothing new.
  cat.server().clear_log();
  auto again = run_task(identify_untracked_files(catalogs(), tracked(), id));
  ASSERT_TRUE(again);
  // Only c.jar and s.zip remain, as unknown files get no entry and are asked about again on each
  // scan.
  EXPECT_EQ(again->untracked, 2u);
  EXPECT_EQ(tracked().load(id).size(), 4u);
}

// A failing catalogue is a warning while the other still answers; when both
// fail the operation fails and the record stays as it was.
TEST_F(IdentifyTest, CatalogueFailuresAreReportedNeverReadAsNoMatch) {
  const std::string b = "forge only";
  curseforge_knows(7, "Seven", 70, b);
  put("mods/b.jar", b);
  // With Modrinth down, its files count as unanswered and go on to CurseForge, which still finds
  // b.jar.
  cat.server().route("POST", "/modrinth/v2/version_files", zarvo::testing::FakeResponse::code(500, "down"));
  auto report = run_task(identify_untracked_files(catalogs(), tracked(), id));
  ASSERT_TRUE(report) << report.error().render();
  ASSERT_EQ(report->warnings.size(), 1u);
  EXPECT_NE(report->warnings[0].find("Modrinth could not identify the files"), std::string::npos)
      << report->warnings[0];
  EXPECT_EQ(report->curseforge, 1u);
  EXPECT_EQ(tracked().load(id)["mods/b.jar"].projectId, "7");

  // b.jar is tracked by now, so the second run needs a new untracked file to have something to ask
  // about.
  put("mods/c.jar", "another");
  const auto before = read_file(tracked().json_path(id));
  // Now both catalogues fail. The run must return an error, and the record is compared byte for
  // byte to show that it wasn't rewritten.
  cat.server().route("POST", "/social/cf/fingerprints/432", zarvo::testing::FakeResponse::code(404));
  auto failed = run_task(identify_untracked_files(catalogs(), tracked(), id));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().render().find("Modrinth could not identify"), std::string::npos);
  EXPECT_EQ(*read_file(tracked().json_path(id)), *before);

  // An id that leads out of the instances folder is refused.
  EXPECT_FALSE(run_task(identify_untracked_files(catalogs(), tracked(), "../" + id)));
}

// identify_untracked_content: the pairs a caller gives, Modrinth only.
TEST_F(IdentifyTest, GivenPairsOnModrinth) {
  const std::string x = "x bytes", y = "y bytes";
  modrinth_knows("XXXX0000", "Project X", "vx", x);
  modrinth_knows("YYYY0000", "Project Y", "vy", y);

  // Nothing given: no request, no file.
  ASSERT_TRUE(run_task(identify_untracked_content(catalogs(), tracked(), id, {})));
  EXPECT_TRUE(cat.requests("modrinth").empty());
  EXPECT_FALSE(there(".zarvo/content.json"));

  Tracked pinned;
  pinned.pinned = true;
  pinned.title = "old";
  ASSERT_TRUE(tracked().save(id, {{"mods/y.jar", pinned}}));
  // Of these seven pairs only mods/x.jar.disabled and mods/y.jar may be recorded. The others lie
  // outside the content folders, are nested, contain "..", or have a digest that Modrinth doesn't
  // know.
  const std::vector<FileSha1> pairs = {{"config/options.txt", sha1(x)}, {"modpacks/pack.zip", sha1(x)},
                                       {"mods/sub/x.jar", sha1(x)},     {"mods/../x.jar", sha1(x)},
                                       {"mods/x.jar.disabled", sha1(x)}, {"mods/y.jar", sha1(y)},
                                       {"mods/unknown.jar", sha1("?")}};
  // The projects request fails: titles fall back to the file names.
  cat.server().route("GET", "/modrinth/v2/projects", zarvo::testing::FakeResponse::code(500));
  // Titles are a separate request, so its failure costs only the titles and the call still
  // succeeds.
  ASSERT_TRUE(run_task(identify_untracked_content(catalogs(), tracked(), id, pairs)));
  TrackedRecord rec = tracked().load(id);
  ASSERT_EQ(rec.size(), 2u);
  // The fallback title is the file name as given, with .disabled, although the key has lost that
  // suffix.
  EXPECT_EQ(rec["mods/x.jar"].title, "x.jar.disabled");
  EXPECT_EQ(rec["mods/x.jar"].projectId, "XXXX0000");
  EXPECT_FALSE(rec["mods/y.jar"].pinned);  // identified again: replaced
  EXPECT_EQ(rec["mods/y.jar"].title, "y.jar");

  // A digest in upper case is the same digest; a text that is no digest is
  // left out without failing the others.
  std::string upper = sha1(x);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The record is emptied first, so the single entry expected below can come only from this call.
  ASSERT_TRUE(tracked().save(id, {}));
  // Dropping the first character leaves 39 hex digits, one too few for a SHA-1. Both malformed
  // digests are skipped while the upper-case one is matched.
  ASSERT_TRUE(run_task(identify_untracked_content(catalogs(), tracked(), id,
                                                  {{"mods/upper.jar", upper}, {"mods/bad.jar", "not a digest"},
                                                   {"mods/short.jar", upper.substr(1)}})))
      << "an upper-case or malformed digest failed the call";
  rec = tracked().load(id);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec["mods/upper.jar"].projectId, "XXXX0000");

  // A failed POST leaves the record alone.
  const auto before = read_file(tracked().json_path(id));
  cat.server().route("POST", "/modrinth/v2/version_files", zarvo::testing::FakeResponse::code(404));
  EXPECT_FALSE(run_task(identify_untracked_content(catalogs(), tracked(), id, {{"mods/z.jar", sha1(x)}})));
  EXPECT_EQ(*read_file(tracked().json_path(id)), *before);
}

// All 250 digests fit in one POST, but the projects are fetched in groups of 100, 100 and 50,
// which makes three GET requests.
TEST_F(IdentifyTest, ProjectsAreFetchedInBatchesOfAHundred) {
  std::vector<FileSha1> pairs;
  for (int i = 0; i < 250; ++i) {
    const std::string bytes = "file " + std::to_string(i);
    modrinth_knows(fmt::format("P{:07}", i), fmt::format("Project {}", i), fmt::format("v{}", i), bytes);
    pairs.push_back({fmt::format("mods/m{}.jar", i), sha1(bytes)});
  }
  ASSERT_TRUE(run_task(identify_untracked_content(catalogs(), tracked(), id, pairs)));
  EXPECT_EQ(count("modrinth", "POST", "/version_files"), 1u);
  EXPECT_EQ(count("modrinth", "GET", "/projects"), 3u);
  TrackedRecord rec = tracked().load(id);
  EXPECT_EQ(rec.size(), 250u);
  // A title from the project's reply; had its batch been lost, the fallback would give m249.jar.
  EXPECT_EQ(rec["mods/m249.jar"].title, "Project 249");
}

// The digests agree with a one-piece computation, for a file read in memory
// and one streamed, in the order given; a missing file is the error.
TEST_F(IdentifyTest, HashingInParallelKeepsOrderAndAgrees) {
  std::vector<fs::path> files;
  std::vector<std::string> contents;
  for (int i = 0; i < 20; ++i) {
    // Sizes run from 1000 filler bytes to 1703 and each file has its own letter, so results
    // returned in the wrong order can't pass.
    contents.push_back(std::string(1000 + i * 37, static_cast<char>('a' + i)) + " \t\n" + std::to_string(i));
    files.push_back(game / fmt::format("f{}.bin", i));
    ASSERT_TRUE(write_file_atomic(files.back(), contents.back()));
  }
  // Read in several pieces, blanks on both sides of each piece's edge.
  std::string pieces((5u << 19) + 3, 'y');
  for (size_t edge : {size_t{1} << 20, size_t{2} << 20})
    for (size_t k = edge - 2; k < edge + 2; ++k) pieces[k] = k % 2 ? ' ' : '\r';
  files.push_back(game / "pieces.bin");
  contents.push_back(pieces);
  ASSERT_TRUE(write_file_atomic(files.back(), pieces));
  // Five bytes over 64 MiB, the large file of the set.
  std::string big((64u << 20) + 5, 'z');
  big[17] = '\n';
  files.push_back(game / "big.bin");
  contents.push_back(big);
  ASSERT_TRUE(write_file_atomic(files.back(), big));
  auto got = run_task(hash_content_files(files));
  ASSERT_TRUE(got) << got.error().render();
  ASSERT_EQ(got->size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ((*got)[i].sha1, sha1(contents[i])) << i;
    EXPECT_EQ((*got)[i].fingerprint, digest::fingerprint(contents[i])) << i;
    EXPECT_EQ((*got)[i].size, contents[i].size());
  }
  // The list still names big.bin, so two paths are now missing. The call must fail as a whole,
  // though the other 21 files can be read.
  fs::remove(game / "big.bin");
  files.push_back(game / "missing.bin");
  EXPECT_FALSE(run_task(hash_content_files(files)));
}
