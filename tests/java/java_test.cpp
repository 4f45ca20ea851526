/*
 * Checks how a Java runtime is chosen, found, unpacked and installed. The first tests call the
 * helpers directly on folders under /tmp. The `EnsureJava` tests run `ensure_java` against a local
 * server that plays both the package listing and the archive download. Each of them sets the
 * routes first, then runs the install, and then looks at the result, the error text, the progress
 * events, the request log and what is left on disk. A recurring check is that a failed install
 * leaves nothing under the `java` folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "java/java.hpp"
#include "minecraft/files_state.hpp"
#include "support/fixtures/env.hpp"
#include "support/task_job.hpp"

using namespace zarvo;
using namespace zarvo::java;
using namespace zarvo::fixtures;
using nlohmann::json;
using zarvo::testing::FakeResponse;

namespace {

// The pointer leads into a string kept per thread, so it holds only until the next call on the
// same thread. Use it at once, as the `route` calls here do.
const char* kAssetsPath(uint32_t major) {
  static thread_local std::string p;
  p = "/adoptium/v3/assets/latest/" + std::to_string(major) + "/hotspot";
  return p.c_str();
}

// `mkdtemp` writes the unique name over the X's, so the template must be a writable array and not
// a string literal. The caller removes the folder.
fs::path make_temp_dir() {
  char tmpl[] = "/tmp/zarvo-java-test-XXXXXX";
  return ::mkdtemp(tmpl);
}

}  // namespace

// 0 and 7 are raised to 8, everything tried from 9 to 16 becomes 17, and from 17 on the number
// stays as it is, even for 18.
TEST(JavaMajor, Normalisation) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 8},   {7, 8},   {8, 8},   {9, 17},  {11, 17},
                                                 {16, 17}, {17, 17}, {18, 18}, {21, 21}, {25, 25}};
  for (auto [in, out] : cases) EXPECT_EQ(normalize_major(in), out) << in;
}

TEST(JavaBinary, FindAndFor) {
  auto dir = make_temp_dir();
  // A folder that doesn't exist and one that is empty both give no result, without an exception.
  EXPECT_FALSE(find_java_binary(dir / "missing"));
  EXPECT_FALSE(find_java_binary(dir));
  ASSERT_TRUE(write_file_atomic(dir / "b-second/bin/java", "x"));
  ASSERT_TRUE(write_file_atomic(dir / "a-first/bin/java", "x"));
  // A `bin` folder alone must not make a candidate; the `java` file has to be in it.
  fs::create_directories(dir / "c-empty/bin");
  // Several candidates: the first in listing order wins.
  std::optional<fs::path> first;
  // The order of a directory listing is unspecified, so the expected path is taken from a listing
  // of the same folder. Expecting `a-first` would fail on some file systems.
  for (auto& e : fs::directory_iterator(dir))
    if (!first && fs::exists(e.path() / "bin/java")) first = e.path() / "bin/java";
  EXPECT_EQ(find_java_binary(dir), first);
  // bin/java directly inside is found without looking further.
  ASSERT_TRUE(write_file_atomic(dir / "bin/java", "x"));
  EXPECT_EQ(find_java_binary(dir), dir / "bin/java");
  // A path to a `bin` folder and a path to the binary itself both lead to the same file.
  EXPECT_EQ(java_binary_for(dir / "bin"), dir / "bin/java");
  EXPECT_EQ(java_binary_for(dir / "bin/java"), dir / "bin/java");
  fs::remove_all(dir);
}

TEST(JavaArchive, UnpacksWithModesAndLinks) {
  auto dir = make_temp_dir();
  ASSERT_TRUE(write_file_atomic(dir / "jre.tar.gz", tar_gz(jre_entries("jdk-21-jre"))));
  // Neither `out` nor `out/nested` exists yet, so unpacking has to create the whole path.
  ASSERT_TRUE(extract_java_archive(dir / "jre.tar.gz", dir / "out/nested"));
  auto java = dir / "out/nested/jdk-21-jre/bin/java";
  struct stat st {};
  ASSERT_EQ(::stat(java.c_str(), &st), 0);
  // The mask keeps the set-user-id, set-group-id and sticky bits as well as the permissions. With
  // 0777 a surviving special bit would go unnoticed.
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // the set-user-id bit is dropped
  // `read_symlink` gives the stored text without following it, so this shows that the link stays
  // relative and still fits when the folder is moved.
  EXPECT_EQ(fs::read_symlink(dir / "out/nested/jdk-21-jre/legal/RELEASE"), "../release");
  EXPECT_EQ(st.st_mtime, 1'700'000'000);
  fs::remove_all(dir);
}

// Every archive here holds an entry that must make the whole extraction fail, with the same outer
// message. The folder is new for each case, so nothing from one case can hide or cause a failure
// in the next.
TEST(JavaArchive, UnsafeEntriesFail) {
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
  };
  // The targets are worked out from `out`: `top/../../escape` would land in `dir/escape`, and the
  // link at `top/link` with `../../outside` would point to `dir/outside`. The link in "write
  // through a link" stays inside with its target `.`, yet a file written through it is refused
  // too.
  std::vector<Case> cases = {
      {"dot-dot path", {{TarEntry::File, "top/../../escape", "x"}}},
      {"absolute path", {{TarEntry::File, "/tmp/zarvo-escape-abs", "x"}}},
      {"symlink out", {{TarEntry::Symlink, "top/link", "", "../../outside"}}},
      {"absolute symlink", {{TarEntry::Symlink, "top/link", "", "/etc/passwd"}}},
      {"hard link out", {{TarEntry::Hardlink, "top/hl", "", "../outside"}}},
      {"write through a link", {{TarEntry::Symlink, "top/dir", "", "."}, {TarEntry::File, "top/dir/f", "x"}}},
      {"special file", {{TarEntry::Fifo, "top/fifo"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dir = make_temp_dir();
    ASSERT_TRUE(write_file_atomic(dir / "a.tar.gz", tar_gz(c.entries)));
    auto r = extract_java_archive(dir / "a.tar.gz", dir / "out");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "extract java");
    // These are the places the entries above would reach, so the test looks at the disk as well as
    // at the returned error.
    EXPECT_FALSE(fs::exists(dir / "escape"));
    EXPECT_FALSE(fs::exists(dir / "outside"));
    EXPECT_FALSE(fs::exists("/tmp/zarvo-escape-abs"));
    fs::remove_all(dir);
  }
}

// Gives each test its own server, data folder and event sink through `env`, and a good archive to
// serve or to damage.
class EnsureJava : public ::testing::Test {
 protected:
  GameFilesEnv env;
  std::string archive = tar_gz(jre_entries());

  // Sets both answers an install needs: the listing, with link, checksum and size, and the archive
  // itself. `body` only supplies the size, while `file_answer` is what is really sent, so a test
  // can make the two disagree. Tests call this again to replace earlier answers.
  void serve(uint32_t major, const std::string& body, const std::string& checksum, FakeResponse file_answer) {
    env.server.route("GET", kAssetsPath(major),
                     FakeResponse::json(adoptium_assets(env.base + "/dl/jre.tar.gz", checksum, body.size()).dump()));
    env.server.route("GET", "/dl/jre.tar.gz", std::move(file_answer));
  }
  void serve_good(uint32_t major) { serve(major, archive, sha256_of(archive), FakeResponse::ok(archive)); }
  // For 21 these two give `java/21` and `cache/java-21.tar.gz` under the data folder. The number
  // must already be normalised: a request for 16 is looked up under 17.
  fs::path runtime(uint32_t major) { return env.data() / "java" / std::to_string(major); }
  fs::path download_file(uint32_t major) { return env.data() / "cache" / ("java-" + std::to_string(major) + ".tar.gz"); }
  // Nothing but the runtime folders themselves under <data>/java.
  std::vector<std::string> java_folder() {
    // With the error code a missing `java` folder counts as empty and doesn't throw. Hidden names
    // are listed too, so a forgotten unpacking folder shows up. The sort makes the result
    // comparable.
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(env.data() / "java", ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Asks for Java 16 and gets 17, so the folder, the request and the labels must all carry the
// normalised number. The second call asks for 17 itself and must find the same runtime.
TEST_F(EnsureJava, InstallsVerifiedRuntime) {
  serve_good(17);
  auto r = run(ensure_java(env.files, *test::task_job("inst"), 16));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(*r, runtime(17) / "jdk-21.0.5+11-jre/bin/java");
  EXPECT_FALSE(fs::exists(download_file(17)));
  EXPECT_EQ(java_folder(), std::vector<std::string>{"17"});
  // The script runs.
  std::string cmd = r->string() + " > " + (env.data() / "out.txt").string();
  // Starting the unpacked file shows that its executable bit survived; zero means the shell ran it
  // and it ended well.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_NE(read_file(env.data() / "out.txt")->find("openjdk version"), std::string::npos);
  // The request names this platform's JRE.
  auto reqs = env.server.requests();
  // `front()` on an empty list is undefined, hence an `ASSERT_`. The first request has to be the
  // one for the listing.
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.front().path, "/adoptium/v3/assets/latest/17/hotspot");
  EXPECT_NE(reqs.front().query.find("os=linux"), std::string::npos);
  EXPECT_NE(reqs.front().query.find("architecture=x64"), std::string::npos);
  EXPECT_NE(reqs.front().query.find("image_type=jre"), std::string::npos);

  auto progress = env.sink.named("progress");
  // Three events are needed for the checks below: the opening one, at least one from the download
  // and the closing one for unpacking.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), json({{"task", "inst"}, {"label", "Downloading Java 17"}, {"done", 0}, {"total", 1}}));
  EXPECT_EQ(progress.back(), json({{"task", "inst"}, {"label", "Unpacking Java 17"}, {"done", 0}, {"total", 1}}));
  // The event just before the unpacking one is the last of the download, and it must report the
  // full size in bytes.
  auto last_download = progress[progress.size() - 2];
  EXPECT_EQ(last_download["done"], archive.size());
  EXPECT_EQ(last_download["total"], archive.size());

  // Installed: at once, no event, no request.
  env.sink.clear();
  // Without clearing the log, the requests of the first install would still be counted below.
  env.server.clear_log();
  auto again = run(ensure_java(env.files, *test::task_job("inst"), 17));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
  EXPECT_TRUE(env.sink.named("progress").empty());
  EXPECT_TRUE(env.server.requests().empty());
}

TEST_F(EnsureJava, ChecksumMismatchInstallsNothing) {
  // The size in the listing and the transfer are right and only the checksum is wrong, so nothing
  // but the comparison of checksums can refuse this archive.
  serve(21, archive, sha256_of("something else"), FakeResponse::ok(archive));
  auto r = run(ensure_java(env.files, *test::task_job("t"), 21));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "The downloaded Java 21 archive is damaged (checksum mismatch)");
  EXPECT_FALSE(fs::exists(runtime(21)));
  // The damaged download must go as well, or a later attempt could meet it again.
  EXPECT_FALSE(fs::exists(download_file(21)));
  EXPECT_TRUE(java_folder().empty());
  // The second attempt fails for the same reason, now with the Czech text: the language is read
  // when the call runs.
  env.set_language("cs");
  EXPECT_EQ(run(ensure_java(env.files, *test::task_job("t"), 21)).error().render(),
            "Stažený archiv Javy 21 je poškozený (kontrolní součet nesedí)");
}

TEST_F(EnsureJava, CutArchiveNeverCountsAsInstalled) {
  // The service's checksum is of a cut archive (as if the published file
  // itself were broken): it passes the check and fails while unpacking.
  std::string cut = archive.substr(0, archive.size() / 2);
  // Size and checksum both belong to the cut archive, so the download is accepted and the failure
  // has to come from unpacking.
  serve(21, cut, sha256_of(cut), FakeResponse::ok(cut));
  auto r = run(ensure_java(env.files, *test::task_job("t"), 21));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Couldn't unpack Java 21");
  // Position 1 of the chain is the cause below the message for the user. It is the same text that
  // `extract_java_archive` returns when called directly.
  EXPECT_EQ(r.error().chain().at(1), "extract java");
  EXPECT_FALSE(fs::exists(runtime(21)));
  EXPECT_TRUE(java_folder().empty());
  // A transfer cut short fails the download itself.
  auto answer = FakeResponse::ok(archive);
  // The listing still promises the whole archive, but the connection ends after a third of it.
  answer.cut_after = archive.size() / 3;
  serve(21, archive, sha256_of(archive), answer);
  EXPECT_FALSE(run(ensure_java(env.files, *test::task_job("t"), 21)));
  EXPECT_FALSE(fs::exists(runtime(21)));
  // Served whole, it installs over nothing left behind.
  serve_good(21);
  ASSERT_TRUE(run(ensure_java(env.files, *test::task_job("t"), 21)));
  EXPECT_EQ(java_folder(), std::vector<std::string>{"21"});
}

TEST_F(EnsureJava, UnsafeArchiveInstallsNothing) {
  auto entries = jre_entries();
  // The entry is added to a complete runtime, so the refusal can't come from a missing `java`
  // binary.
  entries.push_back({TarEntry::File, "../../../../escape-java", "x"});
  std::string evil = tar_gz(entries);
  serve(21, evil, sha256_of(evil), FakeResponse::ok(evil));
  auto r = run(ensure_java(env.files, *test::task_job("t"), 21));
  ASSERT_FALSE(r);
  // The reason is searched for in `render()`, since it stands below the outer message.
  EXPECT_NE(r.error().render().find("unsafe entry path"), std::string::npos);
  EXPECT_FALSE(fs::exists(runtime(21)));
  EXPECT_TRUE(java_folder().empty());
  // Four steps up from a folder directly under `java`: `java`, the data folder, its parent, and
  // the parent of that. This is where the entry would have landed.
  EXPECT_FALSE(fs::exists(env.data().parent_path().parent_path() / "escape-java"));
}

TEST_F(EnsureJava, ArchiveWithoutJava) {
  std::string nojava = tar_gz({{TarEntry::Dir, "top/", "", "", 0755}, {TarEntry::File, "top/readme", "x"}});
  // Served for 8 only. The calls below ask for 7 and 0, which both become 8, and the message names
  // 8 and not the number asked for.
  serve(8, nojava, sha256_of(nojava), FakeResponse::ok(nojava));
  auto r = run(ensure_java(env.files, *test::task_job("t"), 7));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "Java 8 wasn't found after unpacking");
  EXPECT_TRUE(java_folder().empty());
  env.set_language("cs");
  EXPECT_EQ(run(ensure_java(env.files, *test::task_job("t"), 0)).error().render(), "Java 8 se po rozbalení nenašla");
  EXPECT_TRUE(java_folder().empty());
}

TEST_F(EnsureJava, ServiceFailures) {
  // With the listing refused, no archive is ever asked for. The message carries the HTTP status in
  // both languages.
  env.server.route("GET", kAssetsPath(21), http_status(404));
  auto r = run(ensure_java(env.files, *test::task_job("t"), 21));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "Couldn't download Java 21 (404 Not Found)");
  env.set_language("cs");
  EXPECT_EQ(run(ensure_java(env.files, *test::task_job("t"), 21)).error().render(), "Java 21 se nepodařilo stáhnout (404 Not Found)");
  env.set_language("en");
  // No package for this platform, or one without a usable checksum.
  env.server.route("GET", kAssetsPath(21), FakeResponse::json("[]"));
  // An empty list is a valid answer with status 200, so it has its own text in place of a status.
  EXPECT_EQ(run(ensure_java(env.files, *test::task_job("t"), 21)).error().render(),
            "Couldn't download Java 21 (the service offered no package)");
  env.server.route("GET", kAssetsPath(21),
                   FakeResponse::json(adoptium_assets(env.base + "/dl/jre.tar.gz", "abc", 3).dump()));
  EXPECT_FALSE(run(ensure_java(env.files, *test::task_job("t"), 21)));
  // The archive itself missing.
  serve(21, archive, sha256_of(archive), http_status(404));
  r = run(ensure_java(env.files, *test::task_job("t"), 21));
  ASSERT_FALSE(r);
  // A missing archive gives the same message as a missing listing.
  EXPECT_EQ(r.error().render(), "Couldn't download Java 21 (404 Not Found)");
  EXPECT_TRUE(java_folder().empty());
}

TEST_F(EnsureJava, ProgressLabelsInCzech) {
  env.set_language("cs");
  serve_good(21);
  ASSERT_TRUE(run(ensure_java(env.files, *test::task_job("t"), 21)));
  auto progress = env.sink.named("progress");
  // At least two, so that the first and the last event are different ones.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front()["label"], "Stahuji Javu 21");
  EXPECT_EQ(progress.back(), json({{"task", "t"}, {"label", "Rozbaluji Javu 21"}, {"done", 0}, {"total", 1}}));
}

TEST_F(EnsureJava, FolderWithoutJavaIsReplaced) {
  // The folder for 21 exists but holds no `java`, so its presence alone must not count as an
  // install. It is replaced as a whole, and the old file may not survive beside the new runtime.
  ASSERT_TRUE(write_file_atomic(runtime(21) / "leftover/readme", "x"));
  serve_good(21);
  auto r = run(ensure_java(env.files, *test::task_job("t"), 21));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_FALSE(fs::exists(runtime(21) / "leftover"));
  EXPECT_EQ(java_folder(), std::vector<std::string>{"21"});
}

// Four callers ask for the same runtime at once. One of them downloads, and the others must wait
// and then take the finished install.
TEST_F(EnsureJava, ConcurrentCallsInstallOnce) {
  auto answer = FakeResponse::ok(archive);
  // The slow transfer keeps the first install busy long enough for the other calls to arrive in
  // the middle of it.
  answer.bytes_per_second = archive.size() * 4;  // about a quarter of a second
  serve(21, archive, sha256_of(archive), answer);
  std::vector<std::future<Result<fs::path>>> calls;
  // `std::launch::async` is needed for real threads. Under the default policy the calls could be
  // put off until `get()` and run one after another, and the count of one download would prove
  // nothing.
  for (int i = 0; i < 4; ++i) calls.push_back(std::async(std::launch::async, [this] { return run(ensure_java(env.files, *test::task_job("t"), 21)); }));
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(*r, runtime(21) / "jdk-21.0.5+11-jre/bin/java");
  }
  EXPECT_EQ(env.server.count("GET", "/dl/jre.tar.gz"), 1u);
  EXPECT_EQ(java_folder(), std::vector<std::string>{"21"});
}

// The install lock is the App's: while one App installs Java 21 (its lock
// held here), another App in the same process, over another data folder,
// installs its own without waiting for it.
TEST_F(EnsureJava, AnotherAppsInstallNeverWaitsForThisAppsLock) {
  serve_good(21);
  // The `optional` lets the test give the lock back at a chosen moment with `reset()` and not only
  // at the end of the scope.
  auto held = std::make_optional(run(env.files.state->installs.of("java-21").lock()));
  minecraft::GameFiles other = env.files;
  // The copy still shares the state of the first App until this line gives it its own, and with it
  // its own locks. Without it the call would wait for the lock held above.
  other.state = minecraft::new_game_files_state();
  const fs::path other_data = env.data() / "other-app";
  // The path is captured by value, since the function may be called from the other thread at any
  // time until the install ends.
  other.data_root = [other_data] { return other_data; };
  auto call = std::async(std::launch::async, [&] { return run(ensure_java(other, *test::task_job("b"), 21)); });
  // The limit turns a wait for the wrong lock into a failed check and not into a test that hangs.
  const bool free = call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Must come before `get()`: if the other install does wait for this lock, `get()` would never
  // return while it is held.
  held.reset();
  auto r = call.get();
  EXPECT_TRUE(free) << "it waited for the other App's lock";
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(*r, other_data / "java" / "21" / "jdk-21.0.5+11-jre/bin/java");
  EXPECT_FALSE(fs::exists(runtime(21)));
}

TEST_F(EnsureJava, LeftoversOfAKilledRunAreSwept) {
  // Moves the modification time 400 days back, so the file looks like one left by a run long ago.
  auto age = [](const fs::path& p) {
    fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(24 * 400));
  };
  const fs::path old_staging = env.data() / "java" / ".21.unpack.zarvo-1-2-00000003";
  ASSERT_TRUE(write_file_atomic(old_staging / "jre/bin/java", "x"));
  ::chmod((old_staging / "jre/bin").c_str(), 0);
  ::chmod((old_staging / "jre").c_str(), 0500);
  // Comes after the files are written, because creating an entry sets the folder's time anew. The
  // permissions were taken away first, so the sweep also has to cope with folders it can't simply
  // list or empty.
  age(old_staging);
  const fs::path old_part = download_file(21).string() + ".part-1-2-3";
  ASSERT_TRUE(write_file_atomic(old_part, "half"));
  age(old_part);
  // Work of this very run stays.
  const fs::path current = env.data() / "java" / ".17.unpack.zarvo-4-5-00000006";
  // Not aged, so it must stay, although its name has the same pattern as the old one and only its
  // time tells them apart.
  ASSERT_TRUE(write_file_atomic(current / "x", "x"));

  serve_good(21);
  auto r = run(ensure_java(env.files, *test::task_job("t"), 21));
  ASSERT_TRUE(r) << r.error().render();
  // The dot sorts before digits, so the folder that was kept comes first.
  EXPECT_EQ(java_folder(), (std::vector<std::string>{".17.unpack.zarvo-4-5-00000006", "21"}));
  EXPECT_FALSE(fs::exists(old_part));
}
