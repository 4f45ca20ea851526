// The command-line modes as a user's script meets them: the real start-up in
// a process of its own, against loopback fakes, judged by the exact lines on
// standard output and standard error and the exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/fs.hpp"
#include "instances/instance.hpp"
#include "lib/modes.hpp"
#include "lib/notation.hpp"
#include "support/fake_catalogs.hpp"
#include "support/fixtures/fixtures.hpp"
#include "support/pack_builder.hpp"
#include "support/temp_home.hpp"
#include "lib/mode_run.hpp"

using namespace zarvo;
using Lines = std::vector<std::string>;

namespace {

// A home with the catalogues faked and named in an endpoints file.
struct ModeHome {
  // Members are built in declaration order, and endpoints takes its path from home, so home has to
  // stay ahead of it. Destruction runs in reverse, so the temporary home outlives the fakes and
  // the store.
  test::TempHome home;
  zarvo::testing::FakeCatalogs cat;
  std::filesystem::path endpoints = home.root() / "endpoints.json";
  // This store works in the test's own process on the same ZarvoClient directory the mode uses,
  // which lets a test prepare instances before a run and inspect them after it. The lambda
  // captures this, so a ModeHome must stay where it was built.
  instances::InstanceStore store{[this] { return home.data() / "ZarvoClient"; }};

  ModeHome() {
    nlohmann::json e = {{"modrinth.api", cat.modrinth_base()},
                        {"modrinth.site", cat.modrinth_site()},
                        {"curseforge.api", cat.curseforge_base()},
                        {"curseforge.proxy", cat.proxy_base()}};
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before a mode can read it.
    std::ofstream(endpoints) << e.dump();
  }

  // env is taken by value, so the two entries appended here do not reach the caller. The endpoints
  // file is passed by path, so a test may rewrite it between construction and run, as
  // ModpackTestRoundTrip does.
  test::ModeRun run(const Lines& args, std::vector<std::pair<std::string, std::string>> env = {}) {
    env.push_back({"ZARVO_ENDPOINTS_FILE", endpoints.string()});
    env.push_back({"ZARVO_EXTRA_CA_FILE", zarvo::testing::FakeServer::ca_file()});
    return test::run_mode(home, args, env);
  }

  // Creates the instance through the store, without running a mode. The id is not chosen here:
  // callers take it from the returned instance and use it both as a mode argument and to find the
  // game directory.
  instances::Instance instance(const std::string& name, const std::string& loader = "fabric") {
    instances::Instance i;
    i.name = name;
    i.mcVersion = "1.20.1";
    i.loader = loader;
    auto made = store.create(i);
    EXPECT_TRUE(made) << made.error().render();
    return *made;
  }

  // A failed ASSERT leaves this helper but not the test that called it, so the test goes on with
  // the failure recorded.
  void put(const std::string& id, const std::string& rel, const std::string& bytes) {
    ASSERT_TRUE(write_file_atomic(store.game_dir(id) / rel, bytes).ok());
  }

  // The archive holds nothing but its metadata. That is enough for the compat test, which works on
  // declared ids, versions and breaks rather than on code.
  void mod_jar(const std::string& id, const std::string& file, const nlohmann::json& meta) {
    put(id, "mods/" + file, fixtures::zip_bytes({{"fabric.mod.json", meta.dump()}}));
  }
};

}  // namespace

TEST(ModeMatching, OnlyTheExactFirstArgumentIsAMode) {
  for (const char* name : {"--compat", "--import", "--install", "--copy-settings", "--optimize-plan",
                           "--optimize-apply", "--optimize-undo", "--modpack-test", "--selftest", "--world-test"})
    EXPECT_TRUE(find_cli_mode(name)) << name;
  // Near misses: wrong case, a value joined with "=", a trailing space, one dash or none, a URL.
  // Matching by prefix or without regard to case would let some of them through.
  for (const char* other : {"", "--COMPAT", "--compat=x", "--compat ", "-compat", "--save-clip", "--world-test=x",
                            "zarvo://join/abc", "compat"})
    EXPECT_FALSE(find_cli_mode(other)) << other;
}

TEST(ModeMatching, OtherFirstArgumentsStartTheProgram) {
  test::TempHome home;
  const std::vector<Lines> cases = {{}, {"--COMPAT"}, {"--compat=x"}, {"--save-clip"}, {"x", "--compat"},
                                    {"zarvo://join/abc"}};
  for (const auto& args : cases) {
    auto r = test::run_mode(home, args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The count includes the program's own name: {"x", "--compat"} has two entries and must print
    // 3, and an empty list prints 1. That same case shows that a mode name in second place does
    // not start the mode.
    EXPECT_EQ(r.out_lines, Lines{"shell reached with " + std::to_string(args.size() + 1) + " arguments"})
        << (args.empty() ? "" : args[0]);
  }
}

TEST(Notation, Durations) {
  using std::chrono::nanoseconds;
  // The unit is the largest one with a non-zero whole part, and trailing zeros of the fraction are
  // dropped: 12'034'518'000 is 12 s and 34'518'000 ns, hence 12.034518s. Nothing is rounded up, so
  // 999'999'999 stays 999.999999ms instead of becoming 1s. Zero falls to the smallest unit.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {2'000'000'000, "2s"},       {1'500'000'000, "1.5s"},      {12'034'518'000, "12.034518s"},
      {1'000'000'001, "1.000000001s"}, {830'250'000, "830.25ms"}, {999'999'999, "999.999999ms"},
      {1'000'000, "1ms"},          {12'000, "12µs"},             {1'500, "1.5µs"},
      {999, "999ns"},              {7, "7ns"},                   {0, "0ns"}};
  for (const auto& [ns, text] : cases) EXPECT_EQ(duration_notation(nanoseconds(ns)), text) << ns;
}

TEST(Notation, ListsPairsAndRecords) {
  EXPECT_EQ(list_notation({}), "[]");
  EXPECT_EQ(list_notation({"Sodium", "a \"b\" \\c", "line\nfeed", "esc\x1b"}),
            R"(["Sodium", "a \"b\" \\c", "line\nfeed", "esc\u{1b}"])");
  EXPECT_EQ(pair_list_notation({}), "[]");
  EXPECT_EQ(pair_list_notation({{"JEI", "https://x/a"}, {"q\"", "u"}}), R"([("JEI", "https://x/a"), ("q\"", "u")])");
  EXPECT_EQ(record_list_notation({}), "[]");
  // Records spread over several lines, fields indented by eight spaces, with a comma after the
  // last field and the last record too. An empty list stays "[]" on one line, and the compat
  // output depends on that difference.
  EXPECT_EQ(record_list_notation({{"Conflict", {{"declarer", "a"}, {"text", "x \"y\""}}}, {"Conflict", {{"kind", "k"}}}}),
            "[\n    Conflict {\n        declarer: \"a\",\n        text: \"x \\\"y\\\"\",\n    },\n"
            "    Conflict {\n        kind: \"k\",\n    },\n]");
}

TEST(Modes, InstallNeedsAllThreeArguments) {
  test::TempHome home;
  // The longest case still lacks the project id, since the mode's own name counts as an entry.
  for (const Lines& args : std::vector<Lines>{{"--install"}, {"--install", "a"}, {"--install", "a", "modrinth"}}) {
    auto r = test::run_mode(home, args);
    // Status 2 marks wrong usage, as opposed to status 1 for a mode that ran and failed.
    EXPECT_EQ(r.status, 2) << args.size();
    EXPECT_EQ(r.err_lines, Lines{"usage: --install <instance id> <modrinth|curseforge> <project id>"});
    EXPECT_TRUE(r.out_lines.empty());
  }
}

TEST(Modes, StandardErrorStartsWithTheBanner) {
  test::TempHome home;
  auto r = test::run_mode(home, {"--optimize-plan", "x"});
  // Three lines at least: the two banner lines checked below and the error for the unknown
  // instance "x". all_err keeps the banner, while err_lines leaves it out, which is why other
  // tests can compare err_lines with a single line.
  ASSERT_GE(r.all_err.size(), 3u) << r.err;
  EXPECT_NE(r.all_err[0].find("Zarvo Client"), std::string::npos) << r.all_err[0];
  EXPECT_NE(r.all_err[1].find("data dir: "), std::string::npos) << r.all_err[1];
}

// The optimiser's modes: failures on standard error with status 1; the plan
// and the result as indented JSON in the module's key order; undo after apply.
TEST(Modes, OptimizeFailuresEndWithTheirLineAndStatusOne) {
  ModeHome h;
  // A real instance gets the last case past the lookup, so that it fails for want of an undo and
  // not for an unknown id.
  auto plain = h.instance("Plain", "vanilla");
  struct Case {
    Lines args;
    std::string line;
  };
  // The id is placed in the message as given, so the missing one leaves two spaces between the
  // words.
  const std::vector<Case> cases = {
      {{"--optimize-plan", "gone"}, "OPTIMIZE PLAN ERROR: Instance gone neexistuje"},
      {{"--optimize-apply", "gone"}, "OPTIMIZE ERROR: Instance gone neexistuje"},
      {{"--optimize-undo", "gone"}, "OPTIMIZE ERROR: Instance gone neexistuje"},
      // No instance id at all is the id of no instance.
      {{"--optimize-undo"}, "OPTIMIZE ERROR: Instance  neexistuje"},
      // Nothing was applied, so there is nothing to undo.
      {{"--optimize-undo", plain.id}, "OPTIMIZE ERROR: Není co vrátit"},
  };
  for (const auto& c : cases) {
    auto r = h.run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.err_lines, Lines{c.line}) << r.err;
    EXPECT_TRUE(r.out_lines.empty()) << r.out;
  }
}

TEST(Modes, OptimizePlanApplyAndUndo) {
  ModeHome h;
  auto inst = h.instance("Tuned", "vanilla");
  // Known content, so that the test can see apply change the file and undo bring back the same
  // bytes.
  h.put(inst.id, "options.txt", "renderDistance:32\n");

  auto plan = h.run({"--optimize-plan", inst.id});
  ASSERT_EQ(plan.status, 0) << plan.err;
  ASSERT_GE(plan.out_lines.size(), 3u) << plan.out;
  EXPECT_EQ(plan.out_lines.front(), "{");
  EXPECT_TRUE(plan.out_lines[1].starts_with("  \"tier\": \"")) << plan.out;
  EXPECT_TRUE(plan.out_lines[2].starts_with("  \"hardware\": \"")) << plan.out;
  EXPECT_EQ(plan.out_lines.back(), "}");
  std::string text;
  for (const auto& l : plan.out_lines) text += l + "\n";
  // ordered_json keeps the keys as printed. Plain nlohmann::json sorts them, which would hide a
  // change in the order checked below.
  auto printed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = printed.begin(); it != printed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Lines{"tier", "hardware", "changes", "undoAvailable"}));
  EXPECT_EQ(printed["undoAvailable"], false);
  // Without this, an empty plan would skip the loop below and its field checks would pass unseen.
  ASSERT_FALSE(printed["changes"].empty()) << plan.out;
  for (const auto& change : printed["changes"]) {
    std::vector<std::string> fields;
    for (auto it = change.begin(); it != change.end(); ++it) fields.push_back(it.key());
    EXPECT_EQ(fields, (Lines{"id", "group", "title", "detail", "from", "to"}));
  }

  // Apply takes every change of the plan, in plan order.
  auto applied = h.run({"--optimize-apply", inst.id});
  ASSERT_EQ(applied.status, 0) << applied.err;
  std::string result_text;
  for (const auto& l : applied.out_lines) result_text += l + "\n";
  auto result = nlohmann::ordered_json::parse(result_text);
  std::vector<std::string> result_keys;
  for (auto it = result.begin(); it != result.end(); ++it) result_keys.push_back(it.key());
  EXPECT_EQ(result_keys, (Lines{"applied", "installed", "unavailable", "skipped"}));
  EXPECT_FALSE(result["applied"].empty()) << result_text;
  EXPECT_EQ(applied.out_lines.front(), "{");
  EXPECT_TRUE(applied.out_lines[1].starts_with("  \"applied\": ")) << applied.out;
  EXPECT_NE(read_file(h.store.game_dir(inst.id) / "options.txt").value_or(""), "renderDistance:32\n");

  // Another process answers here, so the undo record has to outlast the run that applied the
  // changes. Before apply the same field was false.
  auto again = h.run({"--optimize-plan", inst.id});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("\"undoAvailable\": true"), std::string::npos) << again.out;

  auto undone = h.run({"--optimize-undo", inst.id});
  EXPECT_EQ(undone.status, 0) << undone.err;
  EXPECT_EQ(undone.out_lines, Lines{"undone"});
  EXPECT_TRUE(undone.err_lines.empty()) << undone.err;
  // A missing file reads as empty here and fails the comparison, so undo must restore the file and
  // not merely remove the changed one.
  EXPECT_EQ(read_file(h.store.game_dir(inst.id) / "options.txt").value_or(""), "renderDistance:32\n");
}

TEST(Modes, CopySettings) {
  ModeHome h;
  auto a = h.instance("A");
  auto b = h.instance("B");
  h.put(a.id, "options.txt", "fov:90\n");
  h.put(a.id, "servers.dat", "srv");
  struct Case {
    Lines args;
    // Failures of this mode are expected on standard output with status 1, unlike the optimiser's,
    // which go to standard error.
    int status;
    Lines out;
  };
  // The cases share B and run in order. Without a list of groups nothing is copied, yet that is a
  // success with status 0. "game,,servers" then gives 2, matching the options.txt and servers.dat
  // put into A.
  const std::vector<Case> cases = {
      // No ids: two empty ids are the same instance.
      {{"--copy-settings"}, 1, {"copy failed: Vyber jinou instanci"}},
      {{"--copy-settings", a.id, b.id}, 0, {"copied 0 files"}},
      // An empty piece between two commas is kept and matches nothing.
      {{"--copy-settings", a.id, b.id, "game,,servers"}, 0, {"copied 2 files"}},
      {{"--copy-settings", a.id, "missing", "game"}, 1, {"copy failed: Instance missing neexistuje"}},
  };
  for (const auto& c : cases) {
    auto r = h.run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out_lines, c.out);
  }
  // Checks the copied bytes themselves, since the printed count alone would not show that the
  // content arrived.
  EXPECT_EQ(read_file(h.store.game_dir(b.id) / "servers.dat").value_or(""), "srv");
}

TEST(Modes, CompatPrintsBeforeFixedAndRemaining) {
  ModeHome h;
  auto empty = h.instance("Empty");
  auto clash = h.instance("Clash");
  // alpha breaks beta at "*", which matches whatever version b.jar declares, so the pair must
  // clash. alpha becomes the declarer in the output and beta the target.
  h.mod_jar(clash.id, "a.jar", {{"schemaVersion", 1}, {"id", "alpha"}, {"version", "1.0"}, {"breaks", {{"beta", "*"}}}});
  h.mod_jar(clash.id, "b.jar", {{"schemaVersion", 1}, {"id", "beta"}, {"version", "2.0"}});
  // A log path that does not exist is no error: the output must equal that of a run without a log.
  // A path that exists but is not a regular file does fail, as NamedFilesAreRegularAndCapped
  // shows.
  const auto missing_log = (h.home.root() / "no-such.log").string();

  for (const Lines& args : std::vector<Lines>{{"--compat", empty.id}, {"--compat", empty.id, missing_log}}) {
    auto r = h.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out_lines, (Lines{"before: []", "fixed: []", "remaining: []"})) << r.out;
  }

  auto r = h.run({"--compat", clash.id});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_GE(r.out_lines.size(), 8u) << r.out;
  // One conflict takes eight lines: the opening bracket, the record's head, four fields, the
  // record's end and the closing bracket. The text line is compared with itself, because its
  // wording is left open, and only its beginning is checked below.
  const Lines before(r.out_lines.begin(), r.out_lines.begin() + 8);
  EXPECT_EQ(before, (Lines{"before: [", "    Conflict {", "        declarer: \"alpha\",", "        target: \"beta\",",
                           "        kind: \"breaks\",", before[5], "    },", "]"}));
  EXPECT_TRUE(before[5].starts_with("        text: \"")) << before[5];
  EXPECT_EQ(r.out_lines[8], "fixed: []");
  // A bare bracket means the list is not empty, since an empty one prints "[]" on the same line.
  // Nothing was fixed, so the conflict must still be listed.
  EXPECT_EQ(r.out_lines[9], "remaining: [");

  // A failure still prints "before" first, then the error, and ends with 1.
  auto gone = h.run({"--compat", "gone"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out_lines, (Lines{"before: []", "error: Instance gone neexistuje"}));
}

TEST(Modes, ImportReportsTheNewInstance) {
  ModeHome h;
  const auto pack = zarvo::testing::PackBuilder::mrpack("Tiny Pack", "1.20.1")
                        .dependency("fabric-loader", "0.15.11")
                        .override_file("config/a.txt", "a")
                        .write(h.home.root() / "tiny.mrpack");
  auto r = h.run({"--import", pack.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out_lines.size(), 1u) << r.out;
  // The printed id is the pack's name in lower case with a dash, and the pack's fabric-loader
  // dependency appears as the loader "fabric" with its version.
  EXPECT_EQ(r.out_lines[0], "imported: tiny-pack (1.20.1 fabric 0.15.11)");

  auto bad = h.run({"--import", (h.home.root() / "none.mrpack").string()});
  EXPECT_EQ(bad.status, 1);
  ASSERT_EQ(bad.out_lines.size(), 1u) << bad.out;
  EXPECT_TRUE(bad.out_lines[0].starts_with("error: ")) << bad.out_lines[0];
}

// Files named on the command line that are no game log or pack: a device
// that never ends, FIFOs nobody writes to (which once hung the mode for
// good), a log far larger than any game writes. Each fails the mode at once
// with one error line; nothing is made.
TEST(Modes, NamedFilesAreRegularAndCapped) {
  ModeHome h;
  auto inst = h.instance("Target");
  const auto fifo = h.home.root() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto huge = h.home.root() / "huge.log";
  {
    // Opening the stream creates the file and the block's end closes it; resize_file needs a file
    // that already exists.
    std::ofstream f(huge);
  }
  // 64 MiB is 67,108,864 bytes, and this file is one byte longer.
  std::filesystem::resize_file(huge, (64ull << 20) + 1);  // sparse: no disk used
  struct Case {
    const char* what;
    Lines args;
    const char* error;  // in the one error line
  };
  const Case cases[] = {
      {"compat log from /dev/zero", {"--compat", inst.id, "/dev/zero"}, "not a regular file"},
      {"compat log from a FIFO", {"--compat", inst.id, fifo.string()}, "not a regular file"},
      {"compat log too large", {"--compat", inst.id, huge.string()}, "larger than"},
      {"import from a FIFO", {"--import", fifo.string()}, "not a regular file"},
      {"import from /dev/zero", {"--import", "/dev/zero"}, "not a regular file"},
  };
  // Taken after Target was created, so a failed import that left an instance behind would raise
  // the count.
  const size_t before = h.store.list().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = h.run(c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    // Exactly one line also means that a refused log stops the compat mode before it prints
    // "before:", unlike an unknown instance id, where that line still comes first.
    ASSERT_EQ(r.out_lines.size(), 1u) << r.out;
    EXPECT_TRUE(r.out_lines[0].starts_with("error: ")) << r.out_lines[0];
    EXPECT_NE(r.out_lines[0].find(c.error), std::string::npos) << r.out_lines[0];
  }
  EXPECT_EQ(h.store.list().size(), before);
}

TEST(Modes, InstallFromTheCatalogue) {
  ModeHome h;
  auto inst = h.instance("Target");
  const std::string bytes = fixtures::zip_bytes({{"fabric.mod.json", R"({"schemaVersion":1,"id":"sodium","version":"0.5.8"})"}});
  h.cat.add_modrinth_project(zarvo::testing::FakeCatalogs::modrinth_project("AANobbMI", "sodium", "Sodium"));
  // Hashes and size come from the very bytes served below, so a download checked against them
  // matches.
  auto v = zarvo::testing::FakeCatalogs::modrinth_version(
      "v1", "AANobbMI", "0.5.8", {"1.20.1"}, {"fabric"}, "release", "2024-01-02T00:00:00Z",
      {{"sodium.jar", digest::hex(digest::Algo::sha1, bytes), digest::hex(digest::Algo::sha512, bytes), bytes.size()}});
  v["files"][0]["url"] = h.cat.file_url("sodium.jar");
  h.cat.add_file("sodium.jar", bytes);
  h.cat.add_modrinth_version(v);

  auto r = h.run({"--install", inst.id, "modrinth", "AANobbMI"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The lists show the project's title, not the id given on the command line or the slug.
  EXPECT_EQ(r.out_lines, (Lines{"installed: [\"Sodium\"]", "manual: []", "skipped: []"})) << r.out;
  EXPECT_TRUE(std::filesystem::exists(h.store.game_dir(inst.id) / "mods" / "sodium.jar"));

  auto missing = h.run({"--install", inst.id, "modrinth", "nothing-here"});
  EXPECT_EQ(missing.status, 1);
  ASSERT_EQ(missing.out_lines.size(), 1u) << missing.out;
  EXPECT_TRUE(missing.out_lines[0].starts_with("error: ")) << missing.out_lines[0];
}

// The modpack round trip against the fake Modrinth and its CDN: a catalogue
// install, its export and the re-import, timed; then both instances and the
// archive are gone.
TEST(Modes, ModpackTestRoundTrip) {
  ModeHome h;
  auto endpoints = nlohmann::json::parse(read_file(h.endpoints).value_or("{}"));
  endpoints["connectTo"] = {{"cdn.modrinth.com:443", "127.0.0.1:" + std::to_string(h.cat.server().port())}};
  std::ofstream(h.endpoints) << endpoints.dump();
  using Cat = zarvo::testing::FakeCatalogs;
  const std::string jar =
      fixtures::zip_bytes({{"fabric.mod.json", R"({"schemaVersion":1,"id":"sodium","version":"0.5.8"})"}});
  // One path serves the route, the catalogue entry and the pack's own file list; if they drifted
  // apart, the download would miss the route.
  const std::string jar_path = "/data/AANobbMI/versions/v1/sodium.jar";
  h.cat.add_modrinth_project(Cat::modrinth_project("AANobbMI", "sodium", "Sodium"));
  auto sodium = Cat::modrinth_version("v1", "AANobbMI", "0.5.8", {"1.20.1"}, {"fabric"}, "release",
                                      "2024-01-02T00:00:00Z",
                                      {{"sodium.jar", digest::hex(digest::Algo::sha1, jar),
                                        digest::hex(digest::Algo::sha512, jar), jar.size()}});
  sodium["files"][0]["url"] = "https://cdn.modrinth.com" + jar_path;
  h.cat.add_modrinth_version(sodium);
  h.cat.server().route("GET", jar_path, zarvo::testing::FakeResponse::ok(jar, "application/java-archive"));

  // The pack brings one listed download and one override, yet the run is expected to report 1
  // tracked file. Its bytes must be final here, because the version entry below records their
  // hashes and size.
  const std::string pack = zarvo::testing::PackBuilder::mrpack("Tiny Pack", "1.20.1")
                               .dependency("fabric-loader", "0.15.11")
                               .listed_file("mods/sodium.jar", "https://cdn.modrinth.com" + jar_path, jar)
                               .override_file("config/a.txt", "a")
                               .bytes();
  const std::string pack_path = "/data/PACK0001/versions/PV1/tiny.mrpack";
  h.cat.add_modrinth_project(Cat::modrinth_project("PACK0001", "tiny-pack", "Tiny Pack", "modpack"));
  auto v = Cat::modrinth_version("PV1", "PACK0001", "1.0.0", {"1.20.1"}, {"fabric"}, "release", "2024-01-01T00:00:00Z",
                                 {{"tiny.mrpack", digest::hex(digest::Algo::sha1, pack),
                                   digest::hex(digest::Algo::sha512, pack), pack.size()}});
  v["files"][0]["url"] = "https://cdn.modrinth.com" + pack_path;
  h.cat.add_modrinth_version(v);
  h.cat.server().route("GET", pack_path, zarvo::testing::FakeResponse::ok(pack));

  auto r = h.run({"--modpack-test", "tiny-pack"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out_lines.size(), 4u) << r.out << r.err;
  EXPECT_TRUE(r.out_lines[0].starts_with("install tiny-pack: ")) << r.out_lines[0];
  EXPECT_TRUE(r.out_lines[0].ends_with(", 1 tracked files")) << r.out_lines[0];
  EXPECT_TRUE(r.out_lines[1].starts_with("export: ")) << r.out_lines[1];
  EXPECT_TRUE(r.out_lines[1].ends_with(" KB")) << r.out_lines[1];
  EXPECT_TRUE(r.out_lines[2].starts_with("re-import: ")) << r.out_lines[2];
  // The same count as after the first install shows that the export and the re-import did not lose
  // the tracked file.
  EXPECT_TRUE(r.out_lines[2].ends_with(", 1 tracked files")) << r.out_lines[2];
  EXPECT_EQ(r.out_lines[3], "MODPACK TEST OK");
  EXPECT_TRUE(r.err_lines.empty()) << r.err;
  // This test creates no instance of its own, so the list must be empty once the mode has cleaned
  // up.
  EXPECT_TRUE(h.store.list().empty());
  EXPECT_FALSE(std::filesystem::exists(h.home.data() / "ZarvoClient/cache/modpack-test.zip"));

  // An empty slug is tested as given, not replaced by the default; a failure
  // ends with its line on standard error and status 1.
  for (const Lines& args : std::vector<Lines>{{"--modpack-test", ""}, {"--modpack-test", "no-such-pack"}}) {
    // Drops the requests of earlier runs, so the check below sees this run's alone.
    h.cat.server().clear_log();
    auto failed = h.run(args);
    EXPECT_EQ(failed.status, 1) << failed.err;
    ASSERT_EQ(failed.err_lines.size(), 1u) << failed.err;
    EXPECT_TRUE(failed.err_lines[0].starts_with("MODPACK TEST ERROR: ")) << failed.err_lines[0];
    EXPECT_TRUE(failed.out_lines.empty()) << failed.out;
    // The error line could not tell whether the default slug was used, since the fake has no such
    // project and would fail for it as well. The requested paths do show it.
    for (const auto& req : h.cat.server().requests())
      EXPECT_EQ(req.path.find("fabulously-optimized"), std::string::npos) << req.path;
  }
}
