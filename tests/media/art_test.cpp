// Art of the current track: which URLs become a thumb, and the one kept thumb.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "media/now_playing.hpp"
#include "media/thumb.hpp"
#include "support/temp_home.hpp"

using namespace zarvo;
using namespace zarvo::media;
namespace fs = std::filesystem;

namespace {

// The signature is followed by filler, so no decoder would accept this. The thumbs expected below
// need nothing more than the right leading bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR-bytes";
const std::string kJpeg = "\xFF\xD8\xFF\xE0jfif";

// The parent folders come first because ofstream does not create them. The stream is a temporary,
// closed at the end of its statement, so the bytes are in the file when the function returns.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string data_url(std::string_view type, const std::string& bytes) {
  return "data:" + std::string(type) + ";base64," + base64_encode(bytes);
}

}  // namespace

// Escapes decode byte by byte: %e2%82%ac gives the three UTF-8 bytes of one character. A percent
// sign without two hex digits after it stays as it stands, so "100%" and "%zz%2" come back
// unchanged.
TEST(MediaArt, PercentDecoding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/a%20b.png", "/a b.png"}, {"%2f%2F", "//"},  {"100%", "100%"},       {"%zz%2", "%zz%2"},
      {"%41%4a%4A", "AJJ"},       {"plain", "plain"}, {"%e2%82%ac", "\xe2\x82\xac"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(MediaArt, UrlTable) {
  test::TempHome home;
  const fs::path dir = home.root() / "art";
  write_file(dir / "cover art.png", kPng);
  // The type in the thumb follows the spelling of the name: these PNG bytes are expected as
  // image/jpeg because the extension is not the lower-case .png.
  write_file(dir / "upper.PNG", kPng);
  write_file(dir / "photo.jpg", kJpeg);
  write_file(dir / "gif.gif", "GIF89a....");
  // The length of 16 is needed because the literal holds zero bytes; without it the string would
  // end after the fifth byte.
  write_file(dir / "pic.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16));
  write_file(dir / "secret.png", "not a picture, a private note");
  // Also a RIFF container, but with WAVE where a picture has WEBP, so matching the first four
  // bytes alone would wrongly accept it.
  write_file(dir / "riff.png", std::string("RIFF\x10\0\0\0WAVEfmt ", 16));
  // One byte over the limit, with a picture's signature.
  write_file(dir / "huge.png", kPng + std::string(kMaxArtBytes + 1 - kPng.size(), 'x'));
  // Exactly kMaxArtBytes long: the limit itself is still allowed, and the file above is the first
  // size refused.
  write_file(dir / "max.png", kPng + std::string(kMaxArtBytes - kPng.size(), 'x'));
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  fs::create_directories(dir / "folder.png");

  const std::string f = "file://" + dir.string();
  struct Case {
    std::string url;
    std::optional<std::string> thumb;
  } cases[] = {
      {f + "/cover%20art.png", data_url("image/png", kPng)},
      {f + "/upper.PNG", data_url("image/jpeg", kPng)},
      {f + "/photo.jpg", data_url("image/jpeg", kJpeg)},
      {f + "/gif.gif", data_url("image/jpeg", "GIF89a....")},
      {f + "/pic.webp", data_url("image/jpeg", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16))},
      {f + "/missing.png", std::nullopt},
      {f + "/secret.png", std::nullopt},
      {f + "/riff.png", std::nullopt},
      {f + "/huge.png", std::nullopt},
      {f + "/pipe.png", std::nullopt},
      {f + "/folder.png", std::nullopt},
      {"https://img.example/a.png", "https://img.example/a.png"},
      {"http://img.example/a.png", "http://img.example/a.png"},
      {"data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
      {dir.string() + "/photo.jpg", std::nullopt},
      {"ftp://host/a.png", std::nullopt},
      {"FILE://" + dir.string() + "/photo.jpg", std::nullopt},
      {"", std::nullopt},
  };
  const auto started = std::chrono::steady_clock::now();
  for (const Case& c : cases) EXPECT_EQ(resolve_art_url(c.url), c.thumb) << c.url;
  // The FIFO has no writer: opening it may not wait for one.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  auto max = resolve_art_url(f + "/max.png");
  ASSERT_TRUE(max);
  // Base64 turns every started group of three bytes into four characters, hence the rounding up:
  // 10 bytes would make (10 + 2) / 3 = 4 groups and 16 characters.
  EXPECT_EQ(max->size(), std::string("data:image/png;base64,").size() + (kMaxArtBytes + 2) / 3 * 4);
}

// The file is removed and written again between calls, so each result tells whether the cache
// answered from memory or went back to the disk.
TEST(MediaArt, CacheReadsEachTrackOnce) {
  test::TempHome home;
  const fs::path art = home.root() / "cover.png";
  write_file(art, kPng);
  const std::string url = "file://" + art.string();
  ThumbCache cache;
  ThumbCache::Key a{"org.mpris.MediaPlayer2.p", "Song", "Artist"};
  EXPECT_EQ(cache.thumb(a, url), data_url("image/png", kPng));
  // The same track: the kept thumb, though the file is gone.
  fs::remove(art);
  EXPECT_EQ(cache.thumb(a, url), data_url("image/png", kPng));
  // Another title on the same player: read again (now missing).
  ThumbCache::Key b{a.id, "Other", a.artist};
  EXPECT_EQ(cache.thumb(b, url), std::nullopt);
  // The absence is kept like a thumb, until the track changes.
  write_file(art, kPng);
  EXPECT_EQ(cache.thumb(b, url), std::nullopt);
  // Only the artist differs from the first key, which is enough for a new read. It finds the file
  // that the call before ignored.
  EXPECT_EQ(cache.thumb(ThumbCache::Key{a.id, a.title, "Else"}, url), data_url("image/png", kPng));
}

TEST(MediaRecord, JsonTextKeepsTheKeyOrder) {
  NowPlaying np;
  np.id = "org.mpris.MediaPlayer2.vlc";
  np.source = "VLC";
  np.title = "T \"q\"";
  np.thumbKey = "org.mpris.MediaPlayer2.vlc|T|";
  np.position = 12.5;
  // JSON has no infinity, so the record must carry null here; the NaN further down is held to the
  // same rule.
  np.duration = std::numeric_limits<double>::infinity();
  np.playing = true;
  np.canSeek = true;
  np.sessions = {{"org.mpris.MediaPlayer2.vlc", "VLC", "T", true}};
  // Compared as text because the order of the keys is part of what is checked, and a comparison of
  // parsed objects could miss a change in it.
  EXPECT_EQ(now_playing_json_text(np),
            R"({"id":"org.mpris.MediaPlayer2.vlc","source":"VLC","title":"T \"q\"","artist":"","album":"","thumb":null,)"
            R"("thumbKey":"org.mpris.MediaPlayer2.vlc|T|","position":12.5,"duration":null,"playing":true,)"
            R"("canNext":false,"canPrev":false,"canSeek":true,)"
            R"("sessions":[{"id":"org.mpris.MediaPlayer2.vlc","source":"VLC","title":"T","playing":true}]})");
  Json v = serialize_now_playing(np);
  // The record can be turned into JSON in two ways, as text and as a value. A field added to one
  // and not the other fails here.
  EXPECT_EQ(v, Json::parse(now_playing_json_text(np)));
  np.thumb = "data:x";
  np.duration = std::nan("");
  v = serialize_now_playing(np);
  EXPECT_EQ(v["thumb"], "data:x");
  EXPECT_TRUE(v["duration"].is_null());
}
