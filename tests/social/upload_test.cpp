// Uploads, pasted pictures, shared clips and clip publishing through the real
// dispatcher against the fake service; files are made at test time.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "process/process.hpp"
#include "social/fixture.hpp"
#include "support/sanitizers.hpp"

namespace zarvo::social {
namespace {

// Fixture for uploads: the service's hooks are bound to state a test can change or read (picked_,
// opened_, ffmpeg_, no_ffmpeg_), and TearDown checks that no temporary upload file is left.
class SocialUploadTest : public SocialTest {
 protected:
  void SetUp() override {
    tweak_ = [this](SocialDeps& d) {
      // Allows a path that was picked or that lies under the clip folder. The slash after the
      // folder keeps a sibling such as clips-old from matching. The comparison is plain text, so
      // it relies on a resolved path: clips/../settings.json begins with the folder too.
      d.page_may_upload = [this](const std::filesystem::path& p) {
        std::lock_guard lock(mutex_);
        return std::find(picked_.begin(), picked_.end(), p) != picked_.end() ||
               p.string().rfind(clips_dir().string() + "/", 0) == 0;
      };
      d.clips_dir = [this] { return clips_dir(); };
      // Records the address instead of opening it and reports success, so a test can compare what
      // would have been handed to the desktop.
      d.open_uri = [this](std::string uri) -> rt::Task<Status> {
        std::lock_guard lock(mutex_);
        opened_.push_back(uri);
        co_return Status{};
      };
      // Both members are read at each call, so a test can swap or remove ffmpeg after SetUp.
      d.find_ffmpeg = [this](std::string_view) -> std::optional<std::filesystem::path> {
        if (no_ffmpeg_) return std::nullopt;
        return ffmpeg_;
      };
    };
    SocialTest::SetUp();
    tmp_ = home_.data() / "tmp";
    // TearDown walks this folder and the iterator throws if it is absent, so it is made even for
    // tests that write nothing there. TMPDIR then points temporary files at it.
    std::filesystem::create_directories(tmp_);
    std::filesystem::create_directories(clips_dir());
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    // Nothing made only to be uploaded stays behind, whatever happened.
    for (auto& e : std::filesystem::recursive_directory_iterator(tmp_)) {
      const std::string name = e.path().filename().string();
      // rfind with position 0 can match only at the very start, so npos means the name lacks this
      // prefix.
      EXPECT_EQ(name.rfind("zarvo-paste-", 0), std::string::npos) << e.path();
      EXPECT_EQ(name.rfind("zarvo-feed-", 0), std::string::npos) << e.path();
    }
    SocialTest::TearDown();
    ::unsetenv("TMPDIR");
  }

  std::filesystem::path clips_dir() const { return home_.data() / "clips"; }

  // A failed ASSERT here leaves just this helper; the calling test goes on, with the failure
  // recorded.
  void sign_in() {
    offline_with_token();
    auto r = call("social_login");
    ASSERT_TRUE(r.ok) << r.text();
  }
  // Stores the path with links resolved. The file must exist already, since canonical throws
  // otherwise.
  void pick(const std::filesystem::path& p) {
    std::lock_guard lock(mutex_);
    picked_.push_back(std::filesystem::canonical(p));
  }
  std::filesystem::path random_file(const std::string& name, size_t size) {
    const auto p = home_.data() / name;
    std::string bytes(size, '\0');
    // The size is the seed, so a given size yields the same bytes on each run, and two files of
    // equal size have equal content.
    std::mt19937 rng(static_cast<unsigned>(size));
    for (char& c : bytes) c = static_cast<char>(rng());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Returns a copy made under the lock, so a test can go through it while the hook adds more.
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  std::filesystem::path tmp_;
  // This list and opened_ are shared with the hooks and are read and written under mutex_.
  std::vector<std::filesystem::path> picked_;
  std::vector<std::string> opened_;
  // wrap_ffmpeg points this at its logging script; a test may also set a path that doesn't exist.
  std::filesystem::path ffmpeg_ = "/usr/bin/ffmpeg";
  bool no_ffmpeg_ = false;
};

TEST_F(SocialUploadTest, APickedFileIsStreamedWhole) {
  sign_in();
  // The odd size is no multiple of a power-of-two buffer, so the last piece is a short one. The
  // space in the name shows up as %20 in the query.
  const auto file = random_file("Screenshot 1.png", 1'000'003);
  pick(file);
  auto r = call("social_upload", {{"path", file.string()}});
  ASSERT_TRUE(r.ok) << r.text();
  EXPECT_NE(json_text(r.value, "url").find("Screenshot"), std::string::npos);
  auto ups = fake_.uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].name, "Screenshot 1.png");
  EXPECT_EQ(ups[0].size, 1'000'003u);
  // Compared with a hash of the file on disk: pieces lost, repeated or out of order would show
  // here even if the size came out right.
  EXPECT_EQ(ups[0].sha256, *digest::file_hex(digest::Algo::sha256, file));
  auto sent = fake_.requests("/upload");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "name=Screenshot%201.png");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-a");
  // Only the token and the length describe the body: no form content type.
  EXPECT_EQ(sent[0].headers.count("content-type"), 0u);
  EXPECT_EQ(sent[0].header("content-length"), "1000003");
  EXPECT_EQ(count_in_log("social: uploading Screenshot 1.png (1000003 B)"), 1u);
}

// Calls upload_file directly, past the page's check, so the files need no picking. Letters, digits
// and the characters . ~ - _ stay as they are; other bytes are encoded one by one, so é, two bytes
// in UTF-8, becomes %C3%A9.
TEST_F(SocialUploadTest, UploadNamesArePercentEncoded) {
  sign_in();
  struct Case {
    std::string file, query;
  };
  const std::vector<Case> cases{{"é.png", "name=%C3%A9.png"},
                                {"a&b=c+d.png", "name=a%26b%3Dc%2Bd.png"},
                                {"x~y-z_.png", "name=x~y-z_.png"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Emptied for each case so that at(0) below is this case's request and not the first one's.
    fake_.server().clear_log();
    const auto file = random_file(c.file, 10);
    auto r = test::run_task(social_->upload_file(file.string()));
    ASSERT_TRUE(r.ok()) << r.error().render();
    EXPECT_EQ(fake_.requests("/upload").at(0).query, c.query);
  }
  // The name is the last part of the path; a path ending in .. or the root has none. A byte that
  // isn't valid UTF-8 becomes the replacement character, EF BF BD.
  EXPECT_EQ(upload_name("/a/b/c.png"), "c.png");
  EXPECT_EQ(upload_name("/a/.."), "");
  EXPECT_EQ(upload_name("/"), "");
  EXPECT_EQ(upload_name(std::string("/x/\xff.png")), "\xEF\xBF\xBD.png");
}

TEST_F(SocialUploadTest, The300MegabyteLimitIsExact) {
  // 300 MB through the client and the fake takes ThreadSanitizer most of a
  // minute and meets no thread the smaller uploads below don't; the
  // AddressSanitizer stage runs it whole.
  if (test::kThreadSanitizer) GTEST_SKIP() << "too large for ThreadSanitizer; the ASan stage runs it";
  sign_in();
  const auto file = home_.data() / "big.mp4";
  // 300 × 1,048,576 bytes, so a megabyte here is 1024 × 1024. The limit itself is allowed: one
  // byte more is refused, exactly this many pass.
  const uint64_t limit = 314'572'800;
  {
    // Sparse: no disk and no time to make.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(limit + 1)), 0);
    ::close(fd);
  }
  // Czech goes first because english() changes the setting for the rest of the test.
  for (bool english_text : {false, true}) {
    if (english_text) english();
    auto over = test::run_task(social_->upload_file(file.string()));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().render(), english_text ? "The file is over 300 MB" : "Soubor je větší než 300 MB");
  }
  // The refusal comes from the size alone, before any request is made.
  EXPECT_TRUE(fake_.requests("/upload").empty());

  // Cuts the same file by its one extra byte, leaving it exactly at the limit.
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(limit)), 0);
  auto ok = test::run_task(social_->upload_file(file.string()));
  ASSERT_TRUE(ok.ok()) << ok.error().render();
  auto ups = fake_.uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].size, limit);
  // The expected hash is built from 300 blocks of 1 MiB of zeros, which is what the sparse file
  // reads as, without holding 300 MB in memory.
  digest::Hasher zeros(digest::Algo::sha256);
  const std::string block(1 << 20, '\0');
  for (int i = 0; i < 300; ++i) zeros.update(block);
  EXPECT_EQ(ups[0].sha256, zeros.finish());
}

// An upload answered with 401 gives the message about an expired sign-in, yet the status stays
// signed in and no signed-out event is sent.
TEST_F(SocialUploadTest, A401ToAnUploadKeepsTheSession) {
  sign_in();
  fake_.script_upload(401, R"({"error":"not signed in"})");
  const auto file = random_file("a.png", 100);
  auto r = test::run_task(social_->upload_file(file.string()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render(), "Přihlášení vypršelo, přihlas se znovu");
  EXPECT_EQ(call("social_status").value["signedIn"], true);
  EXPECT_EQ(count_events("signed-out"), 0u);
}

TEST_F(SocialUploadTest, ThePageUploadsOnlyPickedFilesAndClips) {
  sign_in();
  english();
  const std::string refused = "Only a file picked in the file dialog or a clip from the clip folder can be uploaded";
  // Lies in the data folder, outside the clip folder, and is never picked; the link and the ..
  // path below both lead to it.
  const auto secret = random_file("settings.json", 50);
  const auto picked = random_file("picked.png", 50);
  pick(picked);
  const auto clip = clips_dir() / "clip.mp4";
  std::ofstream(clip) << "clip";
  std::filesystem::create_symlink(secret, clips_dir() / "link.mp4");
  // Permission follows the target of a link, not its place: this link lies outside the clip folder
  // but leads to a picked file, so it passes.
  std::filesystem::create_symlink(picked, home_.data() / "to-picked.png");
  struct Case {
    std::string path;
    bool ok;
  };
  // Three of these are allowed (the picked file, the clip and the link to the picked file), which
  // is the count of uploads checked after the loop.
  const std::vector<Case> cases{
      {picked.string(), true},
      {clip.string(), true},
      {secret.string(), false},
      {(clips_dir() / "link.mp4").string(), false},        // a link in the clip folder to elsewhere
      {(home_.data() / "to-picked.png").string(), true},  // a link to a picked file is that file
      {(clips_dir() / ".." / "settings.json").string(), false},
      {"picked.png", false},
      {"", false},
      {(clips_dir() / "missing.mp4").string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = call("social_upload", {{"path", c.path}});
    EXPECT_EQ(r.ok, c.ok) << r.text();
    if (!c.ok) {
      // A missing file gets the same words as a forbidden one, so the page can't use the answer to
      // learn which files exist.
      EXPECT_EQ(r.text(), refused);
    }
  }
  EXPECT_EQ(fake_.uploads().size(), 3u);
  // Czech too.
  ASSERT_TRUE(home_.settings().update([](Settings& s) { s.language = "cs"; }));
  EXPECT_EQ(call("social_upload", {{"path", secret.string()}}).text(),
            "Nahrát jde jen soubor vybraný v okně pro výběr souboru nebo klip ze složky klipů");
}

// The extension comes from the last path component and is lowercased: a.tar.GIF gives gif,
// dir.webp/x has none. A name without an extension counts as png, while a bare trailing dot or a
// type that isn't a picture is refused.
TEST_F(SocialUploadTest, PastedPicturesByExtension) {
  sign_in();
  struct Case {
    std::string name;
    std::optional<std::string> ext;
  };
  const std::vector<Case> cases{{"Photo.PNG", "png"}, {"clip.mp4", std::nullopt}, {"image", "png"},
                                {".png", "png"},      {"image.", std::nullopt},   {"a.tar.GIF", "gif"},
                                {"x.jpeg", "jpeg"},   {"x.JPG", "jpg"},           {"dir.webp/x", "png"},
                                {"..", "png"},        {"a/b.WebP", "webp"},       {"", "png"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(picture_extension(c.name), c.ext);
    // Uploads pile up over the loop, so each case is measured against the count before it.
    const size_t before = fake_.uploads().size();
    auto r = call("social_upload_bytes", {{"name", c.name}, {"data", {137, 80, 78, 71}}});
    if (!c.ext) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.text(), "Jde nahrát jen obrázek (PNG, JPG, WebP, GIF)");
      EXPECT_EQ(fake_.uploads().size(), before);
      continue;
    }
    ASSERT_TRUE(r.ok) << r.text();
    auto ups = fake_.uploads();
    ASSERT_EQ(ups.size(), before + 1);
    const std::string& name = ups.back().name;
    EXPECT_EQ(name.rfind("zarvo-paste-", 0), 0u) << name;
    // The name sent is made up, not the page's: the 12-character prefix, 32 characters, a dot and
    // the extension, so 48 in all for png.
    EXPECT_EQ(name.size(), std::string("zarvo-paste-").size() + 32 + 1 + c.ext->size()) << name;
    EXPECT_TRUE(name.ends_with("." + *c.ext)) << name;
    EXPECT_EQ(ups.back().size, 4u);
  }
  english();
  // The name alone decides here: the data is an empty list, which is accepted under a picture's
  // name.
  EXPECT_EQ(call("social_upload_bytes", {{"name", "a.exe"}, {"data", Json::array()}}).text(),
            "Only pictures can be uploaded (PNG, JPG, WebP, GIF)");
}

TEST_F(SocialUploadTest, PasteDataMustBeBytes) {
  sign_in();
  // 256 and -1 lie outside a byte's range of 0 to 255, 1.5 is no whole number, and a string is no
  // list of numbers. One bad element refuses the whole paste, as with 1 followed by 256.
  for (const Json& data : {Json{1, 256}, Json{-1}, Json{1.5}, Json("abc"), Json{Json("1")}}) {
    SCOPED_TRACE(data.dump());
    auto r = call("social_upload_bytes", {{"name", "a.png"}, {"data", data}});
    EXPECT_FALSE(r.ok);
  }
  EXPECT_TRUE(fake_.uploads().empty());
  // An empty picture is still a file.
  auto empty = call("social_upload_bytes", {{"name", "a.png"}, {"data", Json::array()}});
  ASSERT_TRUE(empty.ok) << empty.text();
  EXPECT_EQ(fake_.uploads().at(0).size, 0u);
}

// Covers two ways to fail: no sign-in, and a refusal by the service. The service's own text about
// the size is replaced with the app's sentence in the chosen language.
TEST_F(SocialUploadTest, APasteRefusedOrSignedOutLeavesNoFile) {
  english();
  auto r = call("social_upload_bytes", {{"name", "a.png"}, {"data", {1, 2, 3}}});
  EXPECT_EQ(r.text(), "You're not signed in to friends");
  sign_in();
  fake_.script_upload(500, R"({"error":"file is over 300 MB"})");
  r = call("social_upload_bytes", {{"name", "a.png"}, {"data", {1, 2, 3}}});
  EXPECT_EQ(r.text(), "The file is over 300 MB");
  // The TearDown looks for any zarvo-paste- file left.
}

TEST_F(SocialUploadTest, SharedClipsOpenOnlyOurLinks) {
  sign_in();
  fake_.add_shared_clip("steve/clip-1", "MP4-1");
  // Drops the requests logged so far, so the search after the loop looks at what came during or
  // after the refused links.
  fake_.server().clear_log();
  const std::string host = fake_.server().base_url();
  // Each link breaks one part of the expected form: another host, x for u, no clip id, no final
  // slash, text too short to be an address, another scheme, and a path in capitals. The substr(5)
  // cuts five characters, which turns an https base into plain http.
  for (const std::string& link :
       {std::string("https://example.com/torvane/u/steve/clip-1"), host + "/torvane/x/steve/clip-1",
        host + "/torvane/u/", host + "/torvane/u", std::string("h"), std::string(""),
        std::string("file:///etc/passwd"), "http" + host.substr(5) + "/torvane/u/steve/clip-1",
        host + "/TORVANE/u/steve/clip-1"}) {
    SCOPED_TRACE(link);
    auto r = call("social_open_clip", {{"url", link}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text(), "only shared clips can be opened");
  }
  // The sign-in's own socket and lists may still be arriving; what must not
  // have arrived is a fetch of a clip.
  for (const auto& req : fake_.server().requests()) {
    EXPECT_FALSE(req.path.ends_with("/clip-1")) << req.method << " " << req.target;
  }
  EXPECT_TRUE(opened().empty());
}

// Steve's link is opened twice but fetched once, so the second open comes from the cached file.
// Alex's link has the older path without /torvane and must work as well.
TEST_F(SocialUploadTest, ASharedClipIsFetchedOnceAndOpenedAsAFileUri) {
  fake_.add_shared_clip("steve/clip-1", "MP4-steve");
  fake_.add_shared_clip("alex/clip-1", "MP4-alex");
  const std::string steve = fake_.shared_clip_link("steve/clip-1");
  const std::string alex = fake_.former_clip_link("alex/clip-1");
  ASSERT_TRUE(call("social_open_clip", {{"url", steve}}).ok);
  ASSERT_TRUE(call("social_open_clip", {{"url", steve}}).ok);
  ASSERT_TRUE(call("social_open_clip", {{"url", alex}}).ok);
  // Counts exact paths, so requests for other paths don't disturb the numbers.
  auto fetched = [&](const std::string& path) {
    size_t n = 0;
    for (auto& r : fake_.server().requests())
      if (r.path == path) ++n;
    return n;
  };
  EXPECT_EQ(fetched("/torvane/u/steve/clip-1"), 1u);
  EXPECT_EQ(fetched("/u/alex/clip-1"), 1u);
  auto uris = opened();
  ASSERT_EQ(uris.size(), 3u);
  EXPECT_EQ(uris[0], uris[1]);
  // Two players' clips with the same last name never share a file.
  EXPECT_NE(uris[0], uris[2]);
  const auto dir = home_.data() / "ZarvoClient" / "cache" / "shared-clips";
  for (const auto& [link, bytes] : {std::pair{steve, "MP4-steve"}, std::pair{alex, "MP4-alex"}}) {
    // The file's name is worked out from the whole link, which keeps steve/clip-1 and alex/clip-1
    // apart although both end in clip-1.
    const auto file = dir / shared_clip_file_name(link);
    EXPECT_EQ(read_text(file), bytes);
    EXPECT_NE(std::find(uris.begin(), uris.end(), "file://" + file.string()), uris.end());
  }
}

// The fake breaks off the transfer of a 100,000-byte clip. The error must be reported, nothing
// opened, and no partial file left that a later open could take for the whole clip.
TEST_F(SocialUploadTest, ACutDownloadLeavesNoFile) {
  fake_.add_shared_clip("steve/cut", std::string(100'000, 'x'), /*cut=*/true);
  auto r = call("social_open_clip", {{"url", fake_.shared_clip_link("steve/cut")}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text().rfind("downloading the clip: ", 0), 0u) << r.text();
  const auto dir = home_.data() / "ZarvoClient" / "cache" / "shared-clips";
  // is_empty throws for a missing folder, and a folder that was never made is a valid outcome too.
  if (std::filesystem::exists(dir)) {
    EXPECT_TRUE(std::filesystem::is_empty(dir));
  }
  EXPECT_TRUE(opened().empty());
}

// ---- publishing (real ffmpeg on clips made here) ----

class SocialPublishTest : public SocialUploadTest {
 protected:
  // One flat colour per name: every publish converts to 720p with the real
  // encoder, which a flat picture costs a fraction of a test pattern's time
  // (and both sanitizer stages run these), while clips of different names
  // still convert to different bytes.
  std::filesystem::path make_clip(const std::string& name, int seconds, int height) {
    const auto out = clips_dir() / name;
    // Keeps the low 24 bits of the hash, enough for the six hex digits of a colour.
    const auto colour = std::hash<std::string>{}(name) & 0xffffff;
    proc::Command cmd;
    cmd.program = "ffmpeg";
    // The width is worked out in whole numbers for a 16:9 picture and rounded down to even, which
    // yuv420p with libx264 needs: height 480 gives 853, then 852. The silent sound track gives the
    // publish step audio to convert.
    cmd.args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                fmt::format("color=c=0x{:06x}:size={}x{}:rate=10:duration={}", colour, height * 16 / 9 / 2 * 2,
                            height, seconds),
                "-f", "lavfi", "-i", fmt::format("anullsrc=r=22050:cl=mono:d={}", seconds), "-shortest", "-c:v",
                "libx264", "-preset", "ultrafast", "-c:a", "aac", "-pix_fmt", "yuv420p", out.string()};
    auto r = test::run_task(proc::run(std::move(cmd)));
    EXPECT_TRUE(r.ok() && r->success()) << (r.ok() ? r->stderr_tail : r.error().render());
    return out;
  }
  // Seconds and height of a video the fake received is not kept, so the
  // converted copy is probed on its way: ffprobe of a file.
  static std::pair<double, int> probe(const std::filesystem::path& file) {
    proc::Command cmd;
    cmd.program = "ffprobe";
    cmd.args = {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=height:format=duration", "-of",
                "default=nw=1", file.string()};
    auto r = test::run_task(proc::run(std::move(cmd)));
    double dur = 0;
    int height = 0;
    // A failed start gives zeros, and so do lines that never come, so the comparisons in the
    // calling test fail instead of the parsing.
    if (!r.ok()) return {0, 0};
    std::istringstream in(r->stdout_tail);
    for (std::string line; std::getline(in, line);) {
      // 7 and 9 are the lengths of "height=" and "duration=", so the rest of the line is the
      // number.
      if (line.rfind("height=", 0) == 0) height = std::stoi(line.substr(7));
      if (line.rfind("duration=", 0) == 0) dur = std::stod(line.substr(9));
    }
    return {dur, height};
  }
  // The 70500 ms need not match the clip: the tests expect the value back as it was sent, even for
  // a clip of 3 seconds.
  Json publish_args(const std::filesystem::path& clip) {
    return Json{{"path", clip.string()}, {"title", "Clutch"}, {"description", "1v3"}, {"tags", {"pvp"}},
                {"hashtags", Json::array()}, {"durationMs", 70500}, {"captured", 1700000000000}};
  }
  // ffmpeg behind a wrapper that logs each run and keeps a copy of what it
  // wrote; with the marker file, a still (.jpg) fails.
  void wrap_ffmpeg() {
    kept_ = home_.data() / "kept";
    std::filesystem::create_directories(kept_);
    ffmpeg_ = home_.data() / "ffmpeg";
    // The empty loop leaves the last argument, ffmpeg's output path, in $last. The marker is
    // tested before the real run, so a failing still writes nothing. The copy is made after a
    // successful run, because the temporary output is gone once the publish has ended.
    std::ofstream(ffmpeg_) << "#!/bin/sh\n"
                           << "echo \"$@\" >> '" << (home_.data() / "ffmpeg.log").string() << "'\n"
                           << "for last; do :; done\n"
                           << "case \"$last\" in *.jpg) [ -e '" << (home_.data() / "fail-still").string()
                           << "' ] && exit 1;; esac\n"
                           << "/usr/bin/ffmpeg \"$@\" || exit $?\n"
                           << "cp \"$last\" '" << kept_.string() << "/'\n";
    // A newly written file isn't executable; the script can't be started without this.
    std::filesystem::permissions(ffmpeg_, std::filesystem::perms::owner_all);
  }
  // Returns the first .mp4 found, in no fixed order, so it suits tests with a single publish. With
  // none, the path is empty and probe reports zeros.
  std::filesystem::path kept_video() const {
    for (auto& e : std::filesystem::directory_iterator(kept_))
      if (e.path().extension() == ".mp4") return e.path();
    return {};
  }
  std::filesystem::path kept_;
  // Every publish converts with the real ffmpeg (the 70 s clip: 60 s of
  // 720p), which on a loaded machine can take longer than the 30 s a
  // command's answer is awaited by default.
  test::Answer publish(const Json& args) {
    return test::call(dispatcher_, "clips_publish", args, std::chrono::minutes(5));
  }
};

TEST_F(SocialPublishTest, AClipIsConvertedUploadedAndPublished) {
  sign_in();
  const auto clip = make_clip("fight.mp4", 3, 480);
  auto r = publish(publish_args(clip));
  ASSERT_TRUE(r.ok) << r.text();
  auto pub = fake_.published();
  ASSERT_EQ(pub.size(), 1u);
  const Json& e = pub[0];
  EXPECT_EQ(e["title"], "Clutch");
  EXPECT_EQ(e["description"], "1v3");
  EXPECT_EQ(e["tags"], (Json{"pvp"}));
  EXPECT_EQ(e["hashtags"], Json::array());
  EXPECT_EQ(e["durationMs"], 70500);
  EXPECT_EQ(e["captured"], 1700000000000);
  // The height of the converted video, not of the 480-line source.
  EXPECT_EQ(e["height"], 720);
  EXPECT_EQ(e["unlisted"], false);
  auto ups = fake_.uploads();
  // The video goes first and the still second; the checks below rely on that order.
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].name.rfind("zarvo-feed-", 0), 0u);
  EXPECT_TRUE(ups[0].name.ends_with(".mp4"));
  EXPECT_TRUE(ups[1].name.ends_with(".jpg"));
  // The published address must lead to the converted copy, whose made-up name is the one the fake
  // received.
  EXPECT_EQ(e["url"].get<std::string>().find(ups[0].name) != std::string::npos, true);
  EXPECT_NE(e["thumb"].get<std::string>().find(ups[1].name), std::string::npos);
  // It shows in the feed.
  auto feed = call("clips_feed", {{"offset", 0}, {"hashtag", ""}, {"player", ""}, {"mine", true}});
  ASSERT_TRUE(feed.ok);
  EXPECT_EQ(feed.value["clips"].size(), 1u);
}

TEST_F(SocialPublishTest, ATenSecondClipIsConvertedWholeAt720) {
  sign_in();
  wrap_ffmpeg();
  const auto clip = make_clip("ten.mp4", 10, 480);
  const auto r = publish(publish_args(clip));
  ASSERT_TRUE(r.ok) << r.text();
  auto [seconds, height] = probe(kept_video());
  // The 60 s cap leaves a 10 s clip whole; the margin allows for frame and audio packet
  // boundaries.
  EXPECT_NEAR(seconds, 10.0, 0.3);
  EXPECT_EQ(height, 720);
  const std::string log = read_text(home_.data() / "ffmpeg.log");
  // The final space ends the +faststart argument, so what follows it is the output path. The -2
  // lets ffmpeg choose an even width that keeps the proportions.
  EXPECT_NE(log.find("-i " + clip.string() + " -t 60 -vf scale=-2:720 -c:v libx264 -preset veryfast -crf 23 "
                     "-pix_fmt yuv420p -c:a aac -b:a 128k -movflags +faststart "),
            std::string::npos)
      << log;
  // The still is a single frame taken one second in, scaled to a height of 360.
  EXPECT_NE(log.find("-ss 1 -i "), std::string::npos);
  EXPECT_NE(log.find("-frames:v 1 -vf scale=-2:360 "), std::string::npos);
}

TEST_F(SocialPublishTest, ASeventySecondClipIsCutToSixty) {
  sign_in();
  wrap_ffmpeg();
  // The low height keeps a 70-second source cheap to make; the result is still scaled up to 720.
  const auto clip = make_clip("long.mp4", 70, 144);
  Json args = publish_args(clip);
  args["durationMs"] = 70000;
  const auto r = publish(args);
  ASSERT_TRUE(r.ok) << r.text();
  auto [seconds, height] = probe(kept_video());
  EXPECT_NEAR(seconds, 60.0, 0.3);
  EXPECT_EQ(height, 720);
  // The page's duration is published unchanged, although the uploaded video is only 60 s long.
  EXPECT_EQ(fake_.published().at(0)["durationMs"], 70000);
}

TEST_F(SocialPublishTest, AMissingStillPublishesWithAnEmptyThumb) {
  sign_in();
  wrap_ffmpeg();
  // The wrapper tests just for the file's existence, so it can be empty. From here on each run
  // that writes a .jpg exits with 1.
  std::ofstream(home_.data() / "fail-still") << "";
  const auto clip = make_clip("c.mp4", 2, 240);
  const auto r = publish(publish_args(clip));
  ASSERT_TRUE(r.ok) << r.text();
  EXPECT_EQ(fake_.published().at(0)["thumb"], "");
  // Just the video was sent: a failed still doesn't stop the publish and isn't uploaded.
  EXPECT_EQ(fake_.uploads().size(), 1u);
}

TEST_F(SocialPublishTest, TwoPublishesAtOnceKeepTheirOwnFiles) {
  sign_in();
  const auto a = make_clip("a.mp4", 2, 240);
  const auto b = make_clip("b.mp4", 2, 144);
  // Each answer is written by one thread and read after both joins, so no lock is needed.
  test::Answer ra, rb;
  std::thread ta([&] { ra = publish(publish_args(a)); });
  std::thread tb([&] { rb = publish(publish_args(b)); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra.ok) << ra.text();
  ASSERT_TRUE(rb.ok) << rb.text();
  auto ups = fake_.uploads();
  // Two videos and two stills, in whatever order the two threads got there.
  ASSERT_EQ(ups.size(), 4u);
  // Each video arrived whole and different (neither overwrote the other).
  std::set<std::string> videos;
  for (const auto& u : ups)
    if (u.name.ends_with(".mp4")) videos.insert(u.sha256);
  // The set is keyed by hash, so two equal videos would count as one; the clips' different colours
  // make different bytes.
  EXPECT_EQ(videos.size(), 2u);
  EXPECT_EQ(fake_.published().size(), 2u);
}

TEST_F(SocialPublishTest, UnlistedLeftOutNullOrTrue) {
  sign_in();
  const auto clip = make_clip("short.mp4", 2, 240);
  // Three copies of the same arguments; the first keeps no unlisted key at all, which must mean
  // the same as null: listed.
  Json left_out = publish_args(clip), null = publish_args(clip), yes = publish_args(clip);
  null["unlisted"] = nullptr;
  yes["unlisted"] = true;
  for (const Json& args : {left_out, null, yes}) {
    const auto r = publish(args);
    ASSERT_TRUE(r.ok) << r.text();
  }
  auto pub = fake_.published();
  ASSERT_EQ(pub.size(), 3u);
  EXPECT_EQ(pub[0]["unlisted"], false);
  EXPECT_EQ(pub[1]["unlisted"], false);
  EXPECT_EQ(pub[2]["unlisted"], true);
}

TEST_F(SocialPublishTest, RefusalsComeBeforeAnyConversion) {
  english();
  const auto clip = make_clip("c.mp4", 1, 240);
  // Signed out: no minute of ffmpeg.
  ffmpeg_ = home_.data() / "no-such-ffmpeg";
  auto r = call("clips_publish", publish_args(clip));
  EXPECT_EQ(r.text(), "You're not signed in to friends");
  sign_in();
  // The hook now returns nothing, which must give its own message; it is switched back so the next
  // refusals have another cause.
  no_ffmpeg_ = true;
  EXPECT_EQ(call("clips_publish", publish_args(clip)).text(), "ffmpeg not found");
  no_ffmpeg_ = false;
  // Neither picked nor in the clip folder, so the page may not publish it.
  const auto outside = random_file("outside.mp4", 10);
  r = call("clips_publish", publish_args(outside));
  EXPECT_FALSE(r.ok);
  Json bad = publish_args(clip);
  // A duration must be a whole number of milliseconds.
  bad["durationMs"] = 1.5;
  EXPECT_FALSE(call("clips_publish", bad).ok);
  EXPECT_TRUE(fake_.uploads().empty());
  EXPECT_TRUE(fake_.published().empty());
}

TEST_F(SocialPublishTest, AnUploadWithoutUrlPublishesNothing) {
  sign_in();
  const auto clip = make_clip("c.mp4", 1, 240);
  // All three replies have status 200 but no usable address: the key is missing, its value is a
  // number, or the reply is a list. The video's upload is the one that gets the reply, so the
  // publish stops there.
  for (const char* reply : {R"({"ok":true})", R"({"url":5})", "[]"}) {
    SCOPED_TRACE(reply);
    fake_.script_upload(200, reply);
    auto r = publish(publish_args(clip));
    EXPECT_EQ(r.text(), "upload returned no url");
  }
  // Text from the service that has no sentence of its own in the app is passed on as it came.
  fake_.script_upload(500, R"({"error":"error"})");
  EXPECT_EQ(publish(publish_args(clip)).text(), "error");
  EXPECT_TRUE(fake_.published().empty());
}

}  // namespace
}  // namespace zarvo::social

namespace zarvo::social {
namespace {

// The desktop's opener as it is run: xdg-open with the cached file's address,
// a fake of it first on PATH, and a short limit in place of the 30 s.
class SocialOpenerTest : public SocialTest {
 protected:
  void SetUp() override {
    // Long enough for a script that exits at once, short enough that the foreground player's case
    // ends quickly.
    tweak_ = [](SocialDeps& d) { d.opener_limit = std::chrono::milliseconds(500); };
    SocialTest::SetUp();
    bin_ = home_.data() / "bin";
    std::filesystem::create_directories(bin_);
    // Copied into a string because the pointer from getenv may not survive setenv. The fake's
    // folder goes in front, so its xdg-open is found first while the shell still finds sleep
    // further on.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  // A case that passes ends its own player and removes the id file; this kill matters when an
  // ASSERT left the loop early.
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // The stand-in player of a case is ended by the id it wrote.
    if (auto pid = read_text(player_pid()); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    SocialTest::TearDown();
  }
  // Before running the body, the script writes the number of its arguments and then each on a line
  // of its own, so an address split in two would show as 2.
  void fake_opener(const std::string& body) {
    std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" << log().string() << "'\n"
                                     << body << "\n";
    std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
  }
  std::filesystem::path log() const { return home_.data() / "xdg-open.log"; }
  std::filesystem::path player_pid() const { return home_.data() / "player.pid"; }
  // Children of this process not yet reaped.
  static size_t zombies() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string stat = read_text(e.path() / "stat");
      // The program's name stands in parentheses and may itself hold spaces or a parenthesis, so
      // the last one is sought. From "71 (xdg-open) Z 40" the skip of 2 leaves "Z 40": state, then
      // parent. Entries of /proc that aren't processes have no such text and are passed over.
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      long ppid = 0;
      rest >> state >> ppid;
      if (state == 'Z' && ppid == ::getpid()) ++n;
    }
    return n;
  }

  std::filesystem::path bin_;
  std::string old_path_;
};

// Each case runs a different opener script and checks the answer, the time taken, the address
// handed over, that no ended child stays unreaped, and that a started player lives on.
TEST_F(SocialOpenerTest, XdgOpenIsWaitedForWithinItsLimitAndAlwaysReaped) {
  struct Case {
    const char* what;
    std::string script;
    const char* error;  // "" when the open succeeds
    bool player_left_running;
  };
  // The shell's $! is the id of the sleep it has just put in the background, kept so the test can
  // check and end it. The sleep stays attached to the opener's output, like a real player.
  const std::string player = "sleep 600 & echo $! > '" + player_pid().string() + "'";
  const Case cases[] = {
      {"hands the file over and returns", "exit 0", "", false},
      {"fails", "exit 3", "xdg-open: exit code 3", false},
      // A player in the background still holding our output must not keep the
      // call waiting for as long as it plays.
      {"starts a player that keeps its output", player + "\nexit 0", "", true},
      // No desktop: the player runs in the foreground. xdg-open is ended at the
      // limit; the player is not.
      {"runs the player in the foreground", player + "\nwait", "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The script appends to its log, so the last case's lines must go before the comparison below.
    std::filesystem::remove(log());
    std::filesystem::remove(player_pid());
    fake_opener(c.script);
    // A new id per case, so each one fetches its own clip.
    const std::string id = "steve/clip-" + std::to_string(++n);
    fake_.add_shared_clip(id, "MP4");
    // The query tries to climb out of the cache folder; the file must still lie in shared-clips
    // under the name made from the link.
    const std::string link = fake_.shared_clip_link(id) + "?y=1&z=../../etc";
    const auto t0 = std::chrono::steady_clock::now();
    auto r = call("social_open_clip", {{"url", link}});
    const auto took = std::chrono::steady_clock::now() - t0;
    if (*c.error) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.text(), c.error);
    } else {
      EXPECT_TRUE(r.ok) << r.text();
    }
    // Far above the 500 ms limit, for a loaded machine, and far below the player's 600 s, so
    // waiting for the player would fail here.
    EXPECT_LT(took, std::chrono::seconds(20));
    const auto file = home_.data() / "ZarvoClient" / "cache" / "shared-clips" / shared_clip_file_name(link);
    EXPECT_EQ(read_text(log()), "1\nfile://" + file.string() + "\n");
    // Polled, since the ended child may be collected a moment after the command has answered.
    EXPECT_TRUE(test::wait_until([] { return zombies() == 0; })) << "xdg-open was not reaped";
    if (c.player_left_running) {
      const std::string pid = read_text(player_pid());
      ASSERT_FALSE(pid.empty());
      // Signal 0 sends nothing; it only asks whether the process exists.
      EXPECT_EQ(::kill(std::stoi(pid), 0), 0) << "the player was ended with xdg-open";
      ::kill(std::stoi(pid), SIGKILL);
      // Without the file TearDown won't signal this id again, which by then could belong to
      // another process.
      std::filesystem::remove(player_pid());
    }
  }
}

}  // namespace
}  // namespace zarvo::social
