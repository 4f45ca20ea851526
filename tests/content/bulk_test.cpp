// The bulk installer of a modpack's content against the Modrinth fake on
// loopback HTTPS: batched look-ups, checked downloads, the record, and what
// the answer lists.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "content/bulk.hpp"
#include "content/support.hpp"
#include "core/digest.hpp"
#include "core/runtime.hpp"
#include "net/net_test_util.hpp"
#include "support/fake_catalogs.hpp"
#include "support/killed_child.hpp"
#include "support/run_task.hpp"
#include "support/task_job.hpp"

using namespace zarvo;
using namespace zarvo::content;
using nlohmann::json;
using Fake = zarvo::testing::FakeCatalogs;
namespace fs = std::filesystem;

namespace {

using test::run_task;

// Generous for a loaded machine.
template <class Pred>
bool wait_until_20s(Pred pred) {
  return test::wait_until(pred, std::chrono::seconds(20));
}

template <class T>
std::future<std::optional<T>> start_task(rt::Task<T> task) {
  auto wrap = [](rt::Task<T> t) -> rt::Task<std::optional<T>> { co_return std::optional<T>(co_await std::move(t)); };
  auto work = wrap(std::move(task));
  return test::start_task(std::move(work));
}

std::string bulk_sha1(const std::string& b) { return digest::hex(digest::Algo::sha1, b); }
std::string bulk_sha512(const std::string& b) { return digest::hex(digest::Algo::sha512, b); }

PackContentItem item(std::string vid, Kind kind = Kind::Mod) { return PackContentItem{std::move(vid), kind}; }

int part_files(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    n += it->path().filename().string().find(".part") != std::string::npos;
  return n;
}

class BulkTest : public ::testing::Test, public test::ContentTest {
 protected:
  // A project and one version of it whose only file, `file`, is served with `bytes`.
  json& publish(const std::string& vid, const std::string& project, const std::string& file,
                const std::string& bytes) {
    cat.add_modrinth_project(Fake::modrinth_project(project, project + "-slug", "Title " + project));
    json v = Fake::modrinth_version(vid, project, vid + ".0", {"1.20.1"}, {"fabric"}, "release",
                                    "2024-01-01T00:00:00Z", {{file, bulk_sha1(bytes), bulk_sha512(bytes), bytes.size()}});
    v["files"][0]["url"] = cat.file_url(vid);
    cat.add_file(vid, bytes);
    versions[vid] = v;
    cat.add_modrinth_version(v);
    return versions[vid];
  }
  void republish(const std::string& vid) { cat.add_modrinth_version(versions[vid]); }
  size_t fetches(const std::string& vid) { return cat.server().count("GET", "/files/" + vid); }
  std::vector<std::string> queries(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : cat.requests("modrinth"))
      if (r.path == path) out.push_back(r.query);
    return out;
  }
  Result<PackContentResult> install(std::vector<PackContentItem> items) {
    return run_task(bulk.install_pack_content(id, std::move(items), *job));
  }
  std::vector<json> progress() { return env.sink.named("progress"); }

  Fake cat;
  BulkInstaller bulk{tracked(), content::Catalogs{env.http, {}, cat.endpoints()}};
  std::shared_ptr<Job> job = test::task_job(id);
  std::map<std::string, json> versions;
};

// The main path: files of three kinds are fetched into their folders and
// checked (SHA-512, else SHA-1); a file whose bytes do not match fails alone,
// leaves nothing behind and is named in the WARN line; a version the
// catalogue does not know fails without a download.
TEST_F(BulkTest, InstallsCheckedFilesAndFailsOnlyTheBadOnes) {
  publish("va", "PA", "a.jar", "mod a");
  json& b = publish("vb", "PB", "b.zip", "pack b");
  b["files"][0]["hashes"].erase("sha512");
  republish("vb");
  json& c = publish("vc", "PC", "c.zip", "shader c");
  c["files"][0]["hashes"]["sha512"] = bulk_sha512("something else");
  republish("vc");

  auto r = install({item("va"), item("vb", Kind::ResourcePack), item("vc", Kind::Shader), item("vnone")});
  ASSERT_TRUE(r) << r.error().render();

  EXPECT_EQ(content_of("mods/a.jar"), "mod a");
  EXPECT_EQ(content_of("resourcepacks/b.zip"), "pack b");
  EXPECT_FALSE(there("shaderpacks/c.zip"));
  EXPECT_EQ(part_files(game), 0);
  EXPECT_EQ(r->report.installed, (std::vector<std::string>{"Title PA", "Title PB"}));
  EXPECT_TRUE(r->report.skipped.empty());
  EXPECT_TRUE(r->report.manual.empty());
  // Planning failures first, then the failed download.
  EXPECT_EQ(r->failed, (std::vector<PackContentItem>{item("vnone"), item("vc", Kind::Shader)}));
  EXPECT_TRUE(r->missing_dependencies.empty());

  TrackedRecord rec = tracked().load(id);
  ASSERT_EQ(rec.size(), 2u);
  const Tracked want_a{"modrinth", "PA", "va", "Title PA", "https://cdn.example/PA/icon.png", "mod", "va.0", false, ""};
  EXPECT_EQ(rec["mods/a.jar"], want_a);
  EXPECT_EQ(rec["resourcepacks/b.zip"].kind, "resourcepack");

  // One request per table, ids as one encoded compact array in list order.
  EXPECT_EQ(queries("/versions"),
            (std::vector<std::string>{"ids=%5B%22va%22%2C%22vb%22%2C%22vc%22%2C%22vnone%22%5D"}));
  EXPECT_EQ(queries("/projects").size(), 1u);

  auto events = progress();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), (json{{"task", id}, {"label", "Downloading modpack"}, {"done", 0}, {"total", 3}}));
  EXPECT_EQ(events.back()["done"], 3);
  for (size_t i = 1; i < events.size(); ++i) EXPECT_GT(events[i]["done"], events[i - 1]["done"]);

  const std::string log = env.log_text();
  EXPECT_NE(log.find("downloading 3 files (48 at a time)"), std::string::npos);
  EXPECT_NE(log.find("modpack: some downloads failed: "), std::string::npos);
  EXPECT_NE(log.find("sha512 mismatch"), std::string::npos);
}

// Files that cannot be fetched safely are never requested; their entries fail.
struct RefusedCase {
  const char* name;
  std::function<void(json& file, json& version)> change;
};

class BulkRefused : public BulkTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(BulkRefused, EntryFailsAndNothingIsFetched) {
  json& v = publish("vx", "PX", "x.jar", "bytes x");
  GetParam().change(v["files"][0], v);
  republish("vx");
  auto r = install({item("vx")});
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->failed, std::vector<PackContentItem>{item("vx")});
  EXPECT_TRUE(r->report.installed.empty());
  EXPECT_EQ(fetches("vx"), 0u);
  EXPECT_TRUE(progress().empty());
  EXPECT_TRUE(tracked().load(id).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BulkRefused,
    ::testing::Values(RefusedCase{"dot_dot", [](json& f, json&) { f["filename"] = "../x.jar"; }},
                      RefusedCase{"hidden", [](json& f, json&) { f["filename"] = ".hidden.jar"; }},
                      RefusedCase{"backslash", [](json& f, json&) { f["filename"] = "a\\b.jar"; }},
                      RefusedCase{"slash", [](json& f, json&) { f["filename"] = "a/b.jar"; }},
                      RefusedCase{"control", [](json& f, json&) { f["filename"] = "a\x01.jar"; }},
                      RefusedCase{"empty_url", [](json& f, json&) { f["url"] = ""; }},
                      RefusedCase{"no_url", [](json& f, json&) { f.erase("url"); }},
                      RefusedCase{"plain_http",
                                  [](json& f, json&) {
                                    std::string u = f["url"];
                                    f["url"] = "http" + u.substr(5);
                                  }},
                      RefusedCase{"no_hashes", [](json& f, json&) { f.erase("hashes"); }},
                      RefusedCase{"hash_not_hex", [](json& f, json&) { f["hashes"] = {{"sha1", "zz"}}; }},
                      RefusedCase{"empty_files", [](json&, json& v) { v["files"] = json::array(); }},
                      RefusedCase{"no_files", [](json&, json& v) { v.erase("files"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The primary file is the first with "primary": true, else the first; a file
// without a string name is "mod.jar".
TEST_F(BulkTest, ChoosesThePrimaryFileAndDefaultsItsName) {
  json& p = publish("vp", "PP", "first.jar", "first");
  p["files"][0]["primary"] = false;
  json second = p["files"][0];
  second["filename"] = "second.jar";
  second["primary"] = true;
  second["url"] = cat.file_url("vp-second");
  second["hashes"] = {{"sha1", bulk_sha1("second")}, {"sha512", bulk_sha512("second")}};
  second["size"] = 6;
  cat.add_file("vp-second", "second");
  p["files"].push_back(second);
  republish("vp");
  json& n = publish("vn", "PN", "ignored.jar", "nameless");
  n["files"][0]["primary"] = false;
  n["files"][0].erase("filename");
  republish("vn");

  auto r = install({item("vp"), item("vn")});
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(content_of("mods/second.jar"), "second");
  EXPECT_FALSE(there("mods/first.jar"));
  EXPECT_EQ(content_of("mods/mod.jar"), "nameless");
  EXPECT_TRUE(r->failed.empty());
}

// A file already present is checked, not trusted: the right bytes are kept
// and recorded without a download (and not counted); the right length with
// the wrong bytes is fetched again. A second run fetches nothing at all.
TEST_F(BulkTest, PresentFilesAreCheckedAndARerunFetchesNothing) {
  publish("vk", "PK", "keep.jar", "kept bytes");
  publish("vr", "PR", "redo.jar", "good bytes");
  put("mods/keep.jar", "kept bytes");
  put("mods/redo.jar", "evil bytes");

  auto r = install({item("vk"), item("vr")});
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(fetches("vk"), 0u);
  EXPECT_EQ(fetches("vr"), 1u);
  EXPECT_EQ(content_of("mods/redo.jar"), "good bytes");
  EXPECT_EQ(r->report.installed, (std::vector<std::string>{"Title PK", "Title PR"}));
  auto events = progress();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["total"], 1);

  env.sink.clear();
  auto again = install({item("vk"), item("vr")});
  ASSERT_TRUE(again) << again.error().render();
  EXPECT_EQ(fetches("vk") + fetches("vr"), 1u);
  EXPECT_TRUE(progress().empty());
  EXPECT_EQ(again->report.installed.size(), 2u);
}

// A version listed twice, and two installs of one list into one instance at
// the same time, fetch each file once and never leave a part file.
TEST_F(BulkTest, OnePathIsNeverFetchedTwiceAtOnce) {
  publish("vd", "PD", "d.jar", "dup bytes");
  auto r = install({item("vd"), item("vd")});
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(fetches("vd"), 1u);
  EXPECT_EQ(r->report.installed, (std::vector<std::string>{"Title PD", "Title PD"}));
  EXPECT_EQ(content_of("mods/d.jar"), "dup bytes");

  // The first install's download is held until the second has started its own downloads.
  publish("vs", "PS", "s.jar", "shared bytes");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  cat.server().route("GET", "/files/vs", [released](const zarvo::testing::FakeRequest&) {
    released.wait();
    return zarvo::testing::FakeResponse::ok("shared bytes");
  });
  env.sink.clear();
  const std::vector<PackContentItem> one{item("vs")};
  auto first = start_task(bulk.install_pack_content(id, one, *job));
  ASSERT_TRUE(wait_until_20s([&] { return cat.server().count("GET", "/files/vs") == 1; }));
  auto second = start_task(bulk.install_pack_content(id, one, *job));
  ASSERT_TRUE(wait_until_20s([&] { return progress().size() >= 2; }));
  release.set_value();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(*a && *b);
  EXPECT_EQ(fetches("vs"), 1u);
  EXPECT_EQ(content_of("mods/s.jar"), "shared bytes");
  EXPECT_EQ(part_files(game), 0);
  EXPECT_EQ((*b)->report.installed, std::vector<std::string>{"Title PS"});
  EXPECT_EQ(tracked().load(id).size(), 2u);
}

// A cancelled install records nothing and leaves no part file, and the path
// it was fetching is free again: the next install of the list completes.
TEST_F(BulkTest, CancelledInstallLeavesNothingAndFreesItsPaths) {
  publish("vq", "PQ", "q.jar", "quick");
  publish("vh", "PH", "h.jar", "held bytes");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  cat.server().route("GET", "/files/vh", [released](const zarvo::testing::FakeRequest&) {
    released.wait();
    return zarvo::testing::FakeResponse::ok("held bytes");
  });
  const std::vector<PackContentItem> list{item("vq"), item("vh")};
  test::CancellableTask<Result<PackContentResult>> running(bulk.install_pack_content(id, list, *job));
  ASSERT_TRUE(wait_until_20s([&] { return fetches("vh") == 1; }));
  running.cancel();
  bool canceled = false;
  try {
    auto r = running.get();
    canceled = !r && r.error().canceled;
  } catch (const boost::system::system_error& e) {
    canceled = e.code() == boost::asio::error::operation_aborted;
  }
  release.set_value();
  EXPECT_TRUE(canceled);
  EXPECT_FALSE(there(".zarvo/content.json"));
  EXPECT_FALSE(there("mods/h.jar"));
  EXPECT_EQ(part_files(game), 0);

  cat.server().route("GET", "/files/vh", zarvo::testing::FakeResponse::ok("held bytes"));
  auto again = start_task(bulk.install_pack_content(id, list, *job));
  ASSERT_EQ(again.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = again.get();
  ASSERT_TRUE(*r) << (*r).error().render();
  EXPECT_EQ((*r)->report.installed, (std::vector<std::string>{"Title PQ", "Title PH"}));
}

// Required projects the instance lacks afterwards, sorted and each once: not
// those content.json already records or another entry installs; optional
// dependencies and ones named only by version are not followed.
TEST_F(BulkTest, ListsMissingRequiredProjectsOnce) {
  Tracked old;
  old.projectId = "ZOLD";
  ASSERT_TRUE(tracked().save(id, {{"mods/old.jar", old}}));
  json& a = publish("va", "PA", "a.jar", "a");
  a["dependencies"] = json::array({{{"project_id", "ZOLD"}, {"dependency_type", "required"}},
                                   {{"project_id", "PB"}, {"dependency_type", "required"}},
                                   {{"project_id", "MISS2"}, {"dependency_type", "required"}},
                                   {{"project_id", "OPT"}, {"dependency_type", "optional"}},
                                   {{"version_id", "vv"}, {"dependency_type", "required"}}});
  republish("va");
  json& b = publish("vb", "PB", "b.jar", "b");
  b["dependencies"] = json::array({{{"project_id", "MISS2"}, {"dependency_type", "required"}},
                                   {{"project_id", "MISS1"}, {"dependency_type", "required"}}});
  republish("vb");

  auto r = install({item("va"), item("vb")});
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->missing_dependencies, (std::vector<std::string>{"MISS1", "MISS2"}));
}

// Ids go out 100 a request, in list order; an empty list asks nothing, shows
// no progress and leaves content.json as it was.
TEST_F(BulkTest, BatchesOfAHundredAndAnEmptyList) {
  Tracked old;
  old.title = "Old";
  old.pinned = true;
  ASSERT_TRUE(tracked().save(id, {{"mods/old.jar", old}}));
  auto empty = install({});
  ASSERT_TRUE(empty) << empty.error().render();
  EXPECT_TRUE(empty->report.installed.empty() && empty->failed.empty() && empty->missing_dependencies.empty());
  EXPECT_TRUE(cat.requests("modrinth").empty());
  EXPECT_TRUE(progress().empty());
  EXPECT_EQ(tracked().load(id), (TrackedRecord{{"mods/old.jar", old}}));

  std::vector<PackContentItem> many;
  for (int i = 0; i < 250; ++i) many.push_back(item("v" + std::to_string(i)));
  auto r = install(many);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->failed, many);
  auto asked = queries("/versions");
  ASSERT_EQ(asked.size(), 3u);
  std::vector<size_t> sizes;
  std::vector<std::string> seen;
  for (const auto& q : asked) {
    std::string text;
    for (size_t i = 4; i < q.size(); ++i) {
      if (q[i] == '%') {
        text += static_cast<char>(std::stoi(q.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        text += q[i];
      }
    }
    json ids = json::parse(text);
    sizes.push_back(ids.size());
    for (const auto& v : ids) seen.push_back(v);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
  ASSERT_EQ(seen.size(), 250u);
  for (int i = 0; i < 250; ++i) EXPECT_EQ(seen[i], "v" + std::to_string(i));
}

// A failing versions request ends the call with its error before anything is
// fetched or written.
TEST_F(BulkTest, FailingCatalogueRequests) {
  publish("va", "PA", "a.jar", "a");
  cat.server().route("GET", "/modrinth/v2/versions", zarvo::testing::FakeResponse::code(500));
  auto failed = install({item("va")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().http_status, 500);
  EXPECT_EQ(fetches("va"), 0u);
  EXPECT_FALSE(there(".zarvo/content.json"));
}

// An entry already recorded under the same key, pinned or not, is replaced
// and unpinned; a failing projects request leaves the file name as title.
TEST_F(BulkTest, ReplacesTheEntryUnderItsKeyAndFallsBackToTheFileName) {
  publish("va", "PA", "a.jar", "a");
  Tracked pinned;
  pinned.title = "Pinned";
  pinned.projectId = "OTHER";
  pinned.pinned = true;
  ASSERT_TRUE(tracked().save(id, {{"mods/a.jar", pinned}}));
  cat.server().route("GET", "/modrinth/v2/projects", zarvo::testing::FakeResponse::code(500));
  auto r = install({item("va")});
  ASSERT_TRUE(r) << r.error().render();
  TrackedRecord rec = tracked().load(id);
  const Tracked want{"modrinth", "PA", "va", "a.jar", "", "mod", "va.0", false, ""};
  EXPECT_EQ(rec["mods/a.jar"], want);
  EXPECT_EQ(r->report.installed, std::vector<std::string>{"a.jar"});
}

// What is made durable before content.json names a fetched file: each file
// is fsynced before its rename (the download's own rule), then every folder a
// file was renamed into and each folder above it up to the instance's (the
// install may have made them), deepest first, once each; a file that was
// present already needs none. A reader sees the whole record as soon as the
// install returns. A failed flush (it stops at the first folder that fails)
// records nothing fetched: those entries fail, a WARN line says why, the
// files stay, and the next install checks them, fetches nothing and records
// them.
TEST_F(BulkTest, FetchedFilesReachTheDiskBeforeTheRecordNamesThem) {
  struct Case {
    const char* tag;
    bool flush_fails;
  };
  for (const Case& c : {Case{"flushed", false}, Case{"failing", true}}) {
    SCOPED_TRACE(c.tag);
    instances::Instance inst;
    inst.name = c.tag;
    auto made = world().store.create(inst);
    ASSERT_TRUE(made) << made.error().render();
    const std::string iid = made->id;
    const fs::path g = world().store.game_dir(iid);
    const std::string t = c.tag;
    publish(t + "-m", "M" + t, "m.jar", "mod " + t);
    publish(t + "-r", "R" + t, "r.zip", "pack " + t);
    publish(t + "-s", "S" + t, "s.zip", "shader " + t);
    ASSERT_TRUE(write_file_atomic(g / "shaderpacks/s.zip", "shader " + t));
    const std::vector<PackContentItem> list{item(t + "-m"), item(t + "-r", Kind::ResourcePack),
                                            item(t + "-s", Kind::Shader)};

    std::vector<fs::path> flushed;
    size_t named_at_flush = 0;
    int parts_at_flush = 0;
    BulkInstaller watched(tracked(), content::Catalogs{env.http, {}, cat.endpoints()}, [&](const fs::path& folder) -> Status {
      flushed.push_back(folder);
      named_at_flush += tracked().load(iid).size();
      parts_at_flush += part_files(g);
      if (c.flush_fails) return Error("The disk failed");
      return sync_folder(folder);
    });
    env.sink.clear();
    auto r = run_task(watched.install_pack_content(iid, list, *test::task_job(iid)));
    ASSERT_TRUE(r) << r.error().render();
    // A failure ends the flush there: what it covers is recorded by no one.
    std::vector<fs::path> want{g / "mods", g / "resourcepacks", g, g.parent_path()};
    want.resize(c.flush_fails ? 1 : want.size());
    EXPECT_EQ(flushed, want);
    EXPECT_EQ(named_at_flush, 0u);
    EXPECT_EQ(parts_at_flush, 0);
    EXPECT_EQ(*read_file(g / "mods/m.jar"), "mod " + t);
    EXPECT_EQ(*read_file(g / "resourcepacks/r.zip"), "pack " + t);
    // Read straight after the return, as any reader of the record would.
    TrackedRecord rec = tracked().load(iid);
    const std::string log = env.log_text();
    if (c.flush_fails) {
      EXPECT_EQ(rec.size(), 1u);
      EXPECT_TRUE(rec.contains("shaderpacks/s.zip"));
      EXPECT_EQ(r->failed, (std::vector<PackContentItem>{item(t + "-m"), item(t + "-r", Kind::ResourcePack)}));
      EXPECT_NE(log.find("cannot flush the modpack's files to disk, not recording them: The disk failed"),
                std::string::npos);
    } else {
      EXPECT_EQ(rec.size(), 3u);
      EXPECT_TRUE(r->failed.empty());
      EXPECT_EQ(log.find("cannot flush"), std::string::npos);
    }

    // The next install checks what is there and flushes nothing it did not fetch.
    flushed.clear();
    auto again = run_task(bulk.install_pack_content(iid, list, *test::task_job(iid)));
    ASSERT_TRUE(again) << again.error().render();
    EXPECT_TRUE(again->failed.empty());
    EXPECT_EQ(fetches(t + "-m") + fetches(t + "-r") + fetches(t + "-s"), 2u);
    EXPECT_EQ(tracked().load(iid).size(), 3u);
  }
}

// A process killed part-way through an install has recorded nothing, so
// nothing it wrote is trusted: the next install checks every file it finds
// (fetching again one whose bytes a crash lost, which is what a file renamed
// but never flushed can come back as) and fetches the rest.
TEST_F(BulkTest, KilledInstallLeavesNothingTrusted) {
  const size_t count = 8, fast = 6;
  std::vector<std::string> vids, bodies;
  for (size_t i = 0; i < count; ++i) {
    vids.push_back("vk" + std::to_string(i));
    bodies.push_back(std::string(150'000 + 1'000 * i, static_cast<char>('a' + i)));
    publish(vids[i], "PK" + std::to_string(i), "k" + std::to_string(i) + ".jar", bodies[i]);
  }
  auto file_of = [&](size_t i) { return game / "mods" / ("k" + std::to_string(i) + ".jar"); };
  for (size_t i = fast; i < count; ++i) {
    auto stalled = zarvo::testing::FakeResponse::ok(bodies[i]);
    stalled.delay = std::chrono::minutes(10);
    cat.server().route("GET", "/files/" + vids[i], stalled);
  }

  std::vector<std::string> args{ZARVO_BULK_CHILD, cat.modrinth_base(), zarvo::testing::FakeServer::ca_file(), id};
  for (const auto& v : vids) args.push_back(v);
  const test::KilledChild child = test::kill_child_when(
      std::move(args),
      [&] {
        for (size_t i = 0; i < fast; ++i)
          if (!fs::exists(file_of(i))) return false;
        return cat.server().count("GET", "/files/" + vids[count - 1]) == 1;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(child.started);
  ASSERT_FALSE(child.ended) << "the child ended on its own";
  ASSERT_TRUE(child.reached);
  ASSERT_TRUE(WIFSIGNALED(child.status));
  EXPECT_TRUE(tracked().load(id).empty());
  EXPECT_FALSE(fs::exists(file_of(count - 1)));

  // What a crash before the flush can leave: a file of the right size whose bytes never reached the disk.
  ASSERT_TRUE(write_file_atomic(file_of(0), std::string(bodies[0].size(), '\0')));
  for (size_t i = fast; i < count; ++i)
    cat.server().route("GET", "/files/" + vids[i], zarvo::testing::FakeResponse::ok(bodies[i]));
  std::vector<size_t> before;
  for (const auto& v : vids) before.push_back(fetches(v));
  std::vector<PackContentItem> list;
  for (const auto& v : vids) list.push_back(item(v));
  auto r = install(list);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_TRUE(r->failed.empty());
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(*read_file(file_of(i)), bodies[i]) << i;
    EXPECT_EQ(fetches(vids[i]) - before[i], i == 0 || i >= fast ? 1u : 0u) << i;
  }
  EXPECT_EQ(tracked().load(id).size(), count);
}

TEST_F(BulkTest, RefusesAnInstanceThatIsNotThere) {
  for (const std::string bad : {"../x", "gone"}) {
    const std::vector<PackContentItem> list{item("va")};
    auto r = run_task(bulk.install_pack_content(bad, list, *test::task_job(bad)));
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_TRUE(cat.requests("modrinth").empty());
}

}  // namespace
