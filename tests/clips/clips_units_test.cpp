// The clip recorder's pure parts on small fixtures: the settings file, the
// videos folder, the box reader, the thumbnail key, names, and what the
// outside programs are given and print.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/library.hpp"
#include "clips/module.hpp"
#include "clips/settings.hpp"
#include "clips/tools.hpp"
#include "core/fs.hpp"
#include "settings/settings.hpp"
#include "support/temp_home.hpp"

namespace zarvo::clips {
namespace {
namespace fs = std::filesystem;

// Defaults depend on the home and configuration folders, so both are taken from the temporary home
// and not from the user running the tests.
ClipsPlaces places_in(const test::TempHome& home) { return ClipsPlaces{home.home(), home.config()}; }

// --- Settings.

TEST(ClipsSettingsFile, DefaultsWriteTheExactBytes) {
  test::TempHome home;
  const ClipsSettings s = default_clips_settings(places_in(home));
  const std::string dir = (home.home() / "Zarvo Clips").native();
  // Pins key order, indentation, the fraction on whole floats and the absence of a final newline.
  // Here the clips folder lies directly in the home, the fallback when no videos folder is
  // configured.
  EXPECT_EQ(encode_clips_settings(s),
            "{\n  \"clipsDir\": \"" + dir +
                "\",\n  \"hotkey\": \"F8\",\n  \"bufferSecs\": 60,\n  \"postSecs\": 1.0,\n  \"fps\": 60,\n"
                "  \"quality\": \"balanced\",\n  \"monitor\": 0,\n  \"drawMouse\": true,\n  \"gameAudio\": true,\n"
                "  \"gameDevice\": \"\",\n  \"mic\": true,\n  \"micDevice\": \"\",\n  \"micVolume\": 1.0,\n"
                "  \"audioOffsetMs\": 0,\n  \"overlay\": true,\n  \"sound\": true,\n  \"gameFolders\": true,\n"
                "  \"ffmpegPath\": \"\",\n  \"enabled\": true,\n  \"voice\": false,\n  \"voiceLang\": \"en\",\n"
                "  \"autoKill\": false,\n  \"autoDeath\": false,\n  \"autoAdvancement\": false\n}");
  EXPECT_EQ(clips_settings_compact(s).find('\n'), std::string::npos);
  EXPECT_TRUE(clips_settings_compact(s).starts_with("{\"clipsDir\":"));
}

// The shortest form is that of a float, not of a double: 0.1f widened to double would print as
// 0.10000000149011612. Whole values gain ".0", but a value in exponent form, such as 1e-5, does
// not.
TEST(ClipsSettingsFile, FloatsInShortestFormWithAFraction) {
  struct Case {
    float value;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{1.0f, "1.0"}, {0.1f, "0.1"}, {2.5f, "2.5"}, {10.0f, "10.0"},
                                         {0.0f, "0.0"}, {1e-5f, "1e-5"}, {0.3f, "0.3"}})
    EXPECT_EQ(format_f32(c.value), c.text) << c.value;
}

// One bad field refuses the whole file rather than falling back for that field alone. The numbers
// sit just past their types: 4294967296 is one above the largest uint32_t and 2147483648 one above
// the largest int32_t. A repeated known key is refused, while unknown keys are skipped even with
// duplicates inside them. Whole numbers are accepted for float fields, and values that are merely
// out of range are left for sanitizing.
TEST(ClipsSettingsFile, ReaderRejectsTheWholeFile) {
  test::TempHome home;
  const ClipsPlaces places = places_in(home);
  struct Case {
    const char* text;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"bufferSecs": 60.5})", false},
           {R"({"hotkey": null})", false},
           {R"({"fps": 30, "fps": 60})", false},
           {R"({"bufferSecs": -1})", false},
           {R"({"bufferSecs": 4294967296})", false},
           {R"({"audioOffsetMs": 2147483648})", false},
           {R"({"drawMouse": 1})", false},
           {R"([1])", false},
           {R"({"a": 1} x)", false},
           {R"({"foo": 1, "postSecs": 3})", true},
           {R"( {"audioOffsetMs": -2147483648, "micVolume": 1e300} )", true},
           {R"({"nested": {"x": 1, "x": 2}})", true},
       }) {
    // The same file is rewritten for each case. The inner block closes the stream, so the text is
    // on disk before it is read.
    const fs::path file = home.root() / "s.json";
    { std::ofstream(file) << c.text; }
    EXPECT_EQ(read_clips_settings(file, places).has_value(), c.valid) << c.text;
  }
  EXPECT_FALSE(read_clips_settings(home.root() / "missing.json", places));
}

// Decoding checks only types, so these odd values get through it; sanitize_clips_settings then
// brings them into range. Code that decodes without sanitizing would see a buffer of 5 seconds or
// a volume of 1e300.
TEST(ClipsSettingsFile, NormalizationClampsAndReplaces) {
  test::TempHome home;
  const ClipsPlaces places = places_in(home);
  auto decoded = decode_clips_settings(
      nlohmann::json::parse(R"({"bufferSecs": 5, "fps": 144, "quality": "ultra", "voiceLang": "de",
        "postSecs": -1, "micVolume": 1e300, "audioOffsetMs": -5000, "hotkey": "  ", "clipsDir": " ",
        "gameDevice": "  "})"),
      places);
  ASSERT_TRUE(decoded);
  ClipsSettings s = *decoded;
  sanitize_clips_settings(s, places);
  // The buffer is clamped to 10 through 600 seconds: 5 is raised to 10 here, and 1000 is lowered
  // to 600 further down.
  EXPECT_EQ(s.bufferSecs, 10u);
  EXPECT_EQ(s.fps, 60u);
  EXPECT_EQ(s.quality, "balanced");
  EXPECT_EQ(s.voiceLang, "en");
  EXPECT_EQ(s.postSecs, 0.0);
  // Negative zero compares equal to 0.0, so the sign needs its own check; it would otherwise
  // appear in the file as "-0.0".
  EXPECT_FALSE(std::signbit(s.postSecs));
  EXPECT_EQ(s.micVolume, 3.0);
  EXPECT_EQ(s.audioOffsetMs, -1000);
  EXPECT_EQ(s.hotkey, "F8");
  EXPECT_EQ(s.clipsDir, (home.home() / "Zarvo Clips").native());
  EXPECT_EQ(s.gameDevice, "  ");  // kept as it came
  s.bufferSecs = 1000;
  // Only a blank hotkey is replaced. One with text in it keeps its leading space.
  s.hotkey = " F9";
  // A float cannot hold a magnitude as small as 1e-50, so clamping has to happen while the value
  // is still a double.
  s.postSecs = -1e-50;  // narrowed first, this would be a negative zero
  sanitize_clips_settings(s, places);
  EXPECT_EQ(s.bufferSecs, 600u);
  EXPECT_EQ(s.hotkey, " F9");
  EXPECT_EQ(encode_clips_settings(s).find("\"postSecs\": -"), std::string::npos);
}

// Only a quoted value that is absolute or starts with $HOME/ counts. A value of just "$HOME/"
// names no folder of its own, so the search moves on, and the first usable line wins: "/v", not
// "/w". $HOME is expanded at the start only, and a backslash yields the character after it.
TEST(ClipsSettingsFile, VideosFolderFromUserDirs) {
  const fs::path home = "/home/u";
  struct Case {
    const char* text;
    std::optional<fs::path> want;
  };
  for (const Case& c : std::vector<Case>{
           {"XDG_VIDEOS_DIR=\"$HOME/Videos\"\n", fs::path("/home/u/Videos")},
           {"  XDG_VIDEOS_DIR =\t\"$HOME/Videa\" \n", fs::path("/home/u/Videa")},
           {"XDG_VIDEOS_DIR=\"$HOME/\"\n", std::nullopt},
           {"XDG_VIDEOS_DIR=/data/Videos\n", std::nullopt},
           {"XDG_VIDEOS_DIR=\"/data/Videos\"", fs::path("/data/Videos")},
           {"XDG_VIDEOS_DIR=\"Videos\"\n", std::nullopt},
           {"XDG_VIDEOS_DIR=\"$HOME/My\\ Videos\"\n", fs::path("/home/u/My Videos")},
           {"# comment\nXDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_VIDEOS_DIR=\"$HOME/$HOME/\"\n", fs::path("/home/u/$HOME/")},
           {"XDG_VIDEOS_DIR=\"$HOME/\"\nXDG_VIDEOS_DIR=\"/v\"\nXDG_VIDEOS_DIR=\"/w\"\n", fs::path("/v")},
       }) {
    EXPECT_EQ(videos_dir_from_user_dirs(c.text, home), c.want) << c.text;
  }
}

// --- The box reader.

std::string be32(uint32_t v) {
  // The cast to char keeps the low 8 bits, so the bytes come out highest first: 1000 becomes 00 00
  // 03 E8.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }
// The size field counts its own 8-byte header, so a one-byte payload gives a size of 9. The type
// must be exactly four characters, or that sum is wrong.
std::string box(const std::string& type, const std::string& payload) {
  return be32(static_cast<uint32_t>(8 + payload.size())) + type + payload;
}
std::string mvhd0(uint32_t scale, uint32_t duration) {
  // In version 0 the 12 zero bytes hold version, flags and two 32-bit times, which puts the time
  // scale at payload offset 12 and the duration at 16.
  return box("mvhd", std::string(12, '\0') + be32(scale) + be32(duration) + std::string(80, '\0'));
}
std::string mvhd1(uint32_t scale, uint64_t duration) {
  // Version 1 widens both times and the duration to 64 bits: one version byte and 19 zeros put the
  // time scale at offset 20 and the duration at 24.
  return box("mvhd", std::string(1, '\1') + std::string(19, '\0') + be32(scale) + be64(duration) + std::string(80, '\0'));
}
std::string trak(const char* handler) {
  // The handler type follows 8 bytes of version, flags and a reserved field in hdlr. The reader
  // has to go through mdia to reach it.
  return box("trak", box("tkhd", std::string(84, '\0')) +
                         box("mdia", box("mdhd", std::string(24, '\0')) +
                                         box("hdlr", std::string(8, '\0') + handler + std::string(12, '\0'))));
}

TEST(ClipsBoxReader, Cases) {
  const std::string ftyp = box("ftyp", "isom" + std::string(8, '\0'));
  // 2500 units at 1000 per second make 2.5 seconds. Only the two "soun" tracks are counted, hence
  // the Probe{2.5, 2, ""} in the cases that use this box.
  const std::string moov = box("moov", mvhd0(1000, 2500) + trak("vide") + trak("soun") + trak("soun"));
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<Probe> want;
  };
  // A size field of 1 means a 64-bit size follows the type, and it counts the 16-byte header: 16 +
  // 4 for "abcd". A size of 0 runs to the end of the file, so on mdat it swallows the moov behind
  // it. In the wrapping case ftyp ends at offset 20, and adding 2^64 - 4 would land on 16, inside
  // ftyp, so the end must be checked without overflow. The version 1 duration is 777,600,000,000
  // units, more than 32 bits can hold.
  const std::vector<Case> cases = {
      {"moov first", ftyp + moov + box("mdat", std::string(100, 'x')), Probe{2.5, 2, ""}},
      {"moov after mdat", ftyp + box("mdat", std::string(100, 'x')) + moov, Probe{2.5, 2, ""}},
      {"mvhd v1", box("moov", mvhd1(90000, 90000ull * 3600 * 24 * 100)), Probe{3600.0 * 24 * 100, 0, ""}},
      {"later mvhd wins", box("moov", mvhd0(10, 10) + mvhd0(10, 20)), Probe{2.0, 0, ""}},
      {"time scale 0", box("moov", mvhd0(0, 20)), Probe{0, 0, ""}},
      {"three sound traks", box("moov", trak("soun") + trak("soun") + trak("soun") + trak("vide")), Probe{0, 3, ""}},
      {"empty moov", box("moov", ""), Probe{0, 0, ""}},
      {"short mvhd ignored", box("moov", box("mvhd", std::string(31, '\0'))), Probe{0, 0, ""}},
      {"64-bit size", ftyp + be32(1) + "mdat" + be64(16 + 4) + "abcd" + moov, Probe{2.5, 2, ""}},
      {"size 0 runs to the end", ftyp + be32(0) + "moov" + mvhd0(2, 4), Probe{2.0, 0, ""}},
      {"size 0 on mdat: no moov", ftyp + be32(0) + "mdat" + moov, std::nullopt},
      {"shorter than a header", std::string(7, '\0'), std::nullopt},
      {"size field 5", be32(5) + "ftyp" + moov, std::nullopt},
      {"no moov", ftyp + box("mdat", "x"), std::nullopt},
      {"box beyond the end", ftyp + be32(1000) + "mdat" + moov, std::nullopt},
      {"64-bit size wraps", ftyp + be32(1) + "mdat" + be64(~0ull - 3) + moov, std::nullopt},
      {"truncated moov", ftyp + moov.substr(0, moov.size() - 10), std::nullopt},
      {"child larger than its parent", box("moov", be32(500) + "trak" + trak("soun")), Probe{0, 0, ""}},
      {"trak with two sound handlers counts once",
       box("moov", box("trak", box("mdia", box("hdlr", std::string(8, '\0') + "soun" + std::string(4, '\0')) +
                                               box("hdlr", std::string(8, '\0') + "soun" + std::string(4, '\0'))))),
       Probe{0, 1, ""}},
  };
  // Damage at the top level gives no result at all, while a bad child inside a complete moov only
  // ends or skips that part: an oversized trak still leaves Probe{0, 0, ""}. Callers can therefore
  // see a clip of zero length.
  for (const Case& c : cases) EXPECT_EQ(probe_mp4_bytes(c.bytes), c.want) << c.what;
}

TEST(ClipsBoxReader, ReadsFiles) {
  test::TempHome home;
  // The moov lies behind 5,000 bytes of media, so the reader has to get past mdat to find it. 1800
  // units at 600 per second make 3 seconds.
  const fs::path f = home.root() / "a.mp4";
  { std::ofstream(f, std::ios::binary) << box("ftyp", "isom") << box("mdat", std::string(5000, 'x'))
                                       << box("moov", mvhd0(600, 1800) + trak("soun")); }
  EXPECT_EQ(probe_mp4(f), (Probe{3.0, 1, ""}));
  EXPECT_FALSE(probe_mp4(home.root() / "missing.mp4"));
  EXPECT_FALSE(probe_mp4(home.root()));  // a folder reads nothing
}

// --- Thumbnail keys and names.

TEST(ClipsThumbKey, KnownValues) {
  // The cast comes before the multiplication because the two literals are int, and their product
  // would overflow as int.
  FileStamp with{1000, static_cast<unsigned __int128>(1'700'000'000) * 1'000'000'000 + 500'000'000};
  // The key names the file under .thumbs, so a change in how it is computed would no longer find
  // the thumbnails already made. A stamp without a time still gets a key, and a different one.
  EXPECT_EQ(thumb_key(with), "8c9d02680df7ea7e");
  EXPECT_EQ(thumb_key(FileStamp{1000, std::nullopt}), "ef5831e222e1ab1b");
  EXPECT_EQ(thumb_path("/c", with), fs::path("/c/.thumbs/8c9d02680df7ea7e.jpg"));
}

// A name ending in a space and a full date and time gives the text before them as the game.
// Otherwise the subfolder decides, and a clip directly in the clips folder has no game. In the two
// names with the bytes c3 a9, the last 19 bytes begin in the middle of that character, so a check
// that cuts by byte count must not split it.
TEST(ClipsLibraryNames, GameRule) {
  const fs::path dir = "/c";
  struct Case {
    std::string name;
    fs::path file;
    std::string game;
  };
  for (const Case& c : std::vector<Case>{
           {"Minecraft 2024-05-01 18-30-12", "/c/Minecraft 2024-05-01 18-30-12.mp4", "Minecraft"},
           {"2024-05-01 18-30-12", "/c/Survival/2024-05-01 18-30-12.mp4", "Survival"},
           {" 2024-05-01 18-30-12", "/c/ 2024-05-01 18-30-12.mp4", ""},
           {"Best moment", "/c/Survival/Best moment.mp4", "Survival"},
           {"Best moment", "/c/Best moment.mp4", ""},
           {"Hra\xc3\xa9" "2024-05-01 18-30-1", "/c/Sub/x.mp4", "Sub"},
           {"\xc3\xa9" "024-05-01 18-30-12", "/c/x.mp4", ""},
           {"A 2024/05/01 18-30-12", "/c/x.mp4", ""},
       })
    EXPECT_EQ(clip_game(c.name, c.file, dir), c.game) << c.name;
}

// The extension is compared without regard to case and needs a name before it, so ".mp4" is no
// clip but ".clip.mp4" is. Names starting with ".~", like the trim file here, stay out of the
// library.
TEST(ClipsLibraryNames, WhatCountsAsAClip) {
  for (const char* yes : {"Clip.MP4", "clip.mkv", "clip.mov", ".clip.mp4", "a.b.Mov"}) EXPECT_TRUE(is_clip_name(yes)) << yes;
  for (const char* no : {"clip.webm", ".mp4", ".~clip.trim.mp4", "mp4", "clip."}) EXPECT_FALSE(is_clip_name(no)) << no;
}

// Forbidden and control characters are dropped, including the two-byte control c2 85, without
// harming other UTF-8 text. Blanks are trimmed before the trailing dots, and not again afterwards:
// "name . ." loses its last dot and keeps the space before it. A name with nothing left is
// refused.
TEST(ClipsLibraryNames, CleanedRenames) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  for (const Case& c : std::vector<Case>{{" My<best>: clip?. ", "Mybest clip"},
                                         {"...", std::nullopt},
                                         {"   ", std::nullopt},
                                         {"a/b\\c|d*e\"f", "abcdef"},
                                         {"x\x01y\x7f", "xy"},
                                         {"x\xc2\x85y", "xy"},
                                         {"Žluťoučký kůň", "Žluťoučký kůň"},
                                         {"name . .", "name . "},  // the uncovered blank stays
                                         {"a\tb", "ab"}})
    EXPECT_EQ(clean_clip_name(c.in), c.out) << c.in;
}

// Encoding works on bytes, so "é" becomes two escapes. The slash is escaped as well, which makes a
// whole path fit into one URL segment.
TEST(ClipsLibraryNames, PercentEncoding) {
  EXPECT_EQ(percent_encode("/home/u/Videos/My clip.mp4"), "%2Fhome%2Fu%2FVideos%2FMy%20clip.mp4");
  EXPECT_EQ(percent_encode("a-._~Z9"), "a-._~Z9");
  EXPECT_EQ(percent_encode("é"), "%C3%A9");
}

// The folder names an attacker gave the clip folder to reach the user's
// secrets, against the one rule; the file system decides where links lead.
TEST(ClipsFolderRule, OnlyAFolderOfItsOwnInTheHome) {
  test::TempHome t;
  const fs::path h = t.home();
  const fs::path moved_data = h / "Games" / "ZarvoData";  // a data folder the user moved
  ClipsDirRule rule;
  rule.home = h;
  // Each entry blocks in both directions: a folder inside it is refused, and so is a folder that
  // contains it, such as Games around the moved data folder.
  rule.forbidden = {moved_data, t.product_config(), t.config(), t.data(), h / ".cache", h / ".ssh"};
  for (const fs::path& d : {h / "Videos", h / ".ssh", t.config(), moved_data, h / "Documents"}) fs::create_directories(d);
  std::ofstream(h / "notes.txt") << "x";
  // The three links lead out of the home, into a forbidden folder and to an allowed one. Only the
  // last may pass, and the result has to be the real path.
  fs::create_symlink("/etc", h / "etc-link");
  fs::create_symlink(h / ".ssh", h / "ssh-link");
  fs::create_symlink(h / "Videos", h / "videos-link");
  struct Case {
    fs::path dir;
    std::optional<fs::path> allowed;  // the resolved folder, none: refused
  };
  // "Zarvo Clips" is not created beforehand, so a folder that does not exist yet is acceptable.
  // Spellings with "..", a trailing slash or a link are judged by the place they resolve to.
  for (const Case& c : std::vector<Case>{
           {h / "Videos" / "Zarvo Clips", h / "Videos" / "Zarvo Clips"},
           {h / "Zarvo Clips", h / "Zarvo Clips"},
           {h / "Videos" / "", h / "Videos"},
           {h / "videos-link" / "Clips", h / "Videos" / "Clips"},  // a link that stays in the home
           {h, std::nullopt},
           {h / "", std::nullopt},
           {h / "Videos" / "..", std::nullopt},
           {"/", std::nullopt},
           {"/etc", std::nullopt},
           {"/usr/share", std::nullopt},
           {h.parent_path(), std::nullopt},  // holds the home
           {"/tmp/clips", std::nullopt},
           {h / ".ssh", std::nullopt},
           {h / "Videos" / ".." / ".ssh", std::nullopt},
           {h / "ssh-link", std::nullopt},
           {h / "etc-link", std::nullopt},
           {h / "etc-link" / "ssl", std::nullopt},
           {t.config(), std::nullopt},
           {t.product_config(), std::nullopt},
           {t.product_config() / "clips", std::nullopt},
           {h / ".local", std::nullopt},  // holds the data folder
           {t.data() / "ZarvoClient", std::nullopt},
           {h / ".cache", std::nullopt},
           {h / ".cache" / "clips", std::nullopt},
           {h / "Games", std::nullopt},  // holds the moved data folder
           {moved_data / "clips", std::nullopt},
           {h / "notes.txt", std::nullopt},  // not a folder
           {"Zarvo Clips", std::nullopt},    // relative
       }) {
    auto got = check_clips_dir(c.dir, rule);
    // Stops the test at the first mismatch, because the next check reads the value and a refused
    // result has none.
    ASSERT_EQ(got.ok(), c.allowed.has_value()) << c.dir;
    if (c.allowed) {
      EXPECT_EQ(*got, *c.allowed) << c.dir;
    }
  }
  // No home known: nothing is the user's.
  EXPECT_FALSE(check_clips_dir(h / "Videos", ClipsDirRule{std::nullopt, {}}).ok());
  // The refusal names the rule in the user's language.
  ASSERT_TRUE(t.settings().update([](Settings& s) { s.language = "en"; }));
  auto refused = check_clips_dir(h, rule);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with("The clip folder must be a folder of its own inside your home"))
      << refused.error().message();

  // From the environment: the user's configuration, data and cache folders
  // and ~/.ssh, with the program's own.
  const ClipsDirRule env = ClipsDirRule::from_environment({moved_data});
  for (const fs::path& d : {t.config() / "x", t.data() / "x", h / ".ssh" / "x", moved_data})
    EXPECT_FALSE(check_clips_dir(d, env).ok()) << d;
  // Shows that the rule built from the environment still accepts an ordinary folder; the refusals
  // above would also pass if it refused everything.
  EXPECT_TRUE(check_clips_dir(h / "Videos" / "Zarvo Clips", env).ok());
}

TEST(ClipsFolderRule, PathsMustLieBeneathTheFolder) {
  test::TempHome t;
  const fs::path dir = t.home() / "Clips";
  fs::create_directories(dir / "Survival");
  std::ofstream(dir / "a.mp4") << "x";
  std::ofstream(t.home() / "secret.txt") << "x";
  fs::create_symlink(dir, t.home() / "link");
  struct Case {
    fs::path path;
    bool ok;
  };
  // The path and the clips folder are both resolved before they are compared, so a clip reached
  // through the link passes. "Survival/.." resolves to the folder itself and is refused like it,
  // and a missing file is refused too.
  for (const Case& c : std::vector<Case>{
           {dir / "a.mp4", true},
           {t.home() / "link" / "a.mp4", true},
           {dir / "Survival", true},
           {dir, false},  // the folder itself: renaming it would take the library
           {dir / "", false},
           {dir / ".", false},
           {dir / "Survival" / "..", false},
           {t.home() / "link", false},
           {dir / ".." / "secret.txt", false},
           {dir / "missing.mp4", false},
       })
    EXPECT_EQ(resolve_clip_path(dir, c.path.native()).ok(), c.ok) << c.path;
}

// --- Finding and running ffmpeg.

void make_program(const fs::path& p, bool executable = true) {
  // Writes a stub that would run and exit with 0. With executable set to false the file still
  // exists but lacks the execute bit, which the search has to notice.
  fs::create_directories(p.parent_path());
  { std::ofstream(p) << "#!/bin/sh\nexit 0\n"; }
  fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// A configured path comes first and is final, the program's own folder is next, and PATH is then
// read from left to right. Blanks around the configured path are trimmed, and a path that is blank
// altogether counts as unset.
TEST(ClipsTools, FindFfmpegOrder) {
  test::TempHome home;
  const fs::path r = home.root();
  make_program(r / "exe/ffmpeg");
  make_program(r / "a/ffmpeg", false);  // not executable: passed over
  make_program(r / "b/ffmpeg");
  make_program(r / "c/ffmpeg");
  fs::create_directories(r / "dir/ffmpeg");
  // The double colon leaves an empty entry between a and b, meaning the working folder. The b
  // result below therefore relies on the tests not being started from a folder with an ffmpeg in
  // it.
  const std::string path_env = (r / "a").native() + "::" + (r / "b").native() + ":" + (r / "c").native();
  EXPECT_EQ(find_ffmpeg("", SearchPlaces{path_env, r / "exe"}), r / "exe/ffmpeg");
  EXPECT_EQ(find_ffmpeg(" \t", SearchPlaces{path_env, r / "none"}), r / "b/ffmpeg");
  EXPECT_EQ(find_ffmpeg("  " + (r / "c/ffmpeg").native() + "  ", SearchPlaces{path_env, r / "exe"}), r / "c/ffmpeg");
  // A wrong configured path is never replaced by the search.
  EXPECT_EQ(find_ffmpeg((r / "dir/ffmpeg").native(), SearchPlaces{path_env, r / "exe"}), std::nullopt);
  EXPECT_EQ(find_ffmpeg((r / "a/ffmpeg").native(), SearchPlaces{path_env, r / "exe"}), std::nullopt);
  EXPECT_EQ(find_ffmpeg("c/ffmpeg", SearchPlaces{path_env, r / "exe"}), std::nullopt);  // relative
  EXPECT_EQ(find_ffmpeg("", SearchPlaces{std::nullopt, std::nullopt}), std::nullopt);
  // An empty entry is the working folder, made absolute.
  const fs::path cwd = fs::current_path();
  // The working folder belongs to the whole process, so it is put back at the end. The checks in
  // between are EXPECTs, so a failed one does not skip that step.
  fs::current_path(r / "c");
  // a/ffmpeg is not executable, so the empty entry, now c, is reached before b.
  EXPECT_EQ(find_ffmpeg("", SearchPlaces{(r / "a").native() + "::" + (r / "b").native(), std::nullopt}), r / "c/ffmpeg");
  EXPECT_EQ(find_gpu_screen_recorder(SearchPlaces{":", std::nullopt}), std::nullopt);
  fs::current_path(cwd);
}

// The tail is the last three lines that are not blank, joined by newlines. Bytes that are not
// UTF-8 become U+FFFD, so the text can go into JSON.
TEST(ClipsTools, ErrorTailAndSeek) {
  EXPECT_EQ(ffmpeg_error_tail("one\n\ntwo\r\n  \nthree\nfour\n\t\nfive"), "three\nfour\nfive");
  EXPECT_EQ(ffmpeg_error_tail("only\r\n"), "only");
  EXPECT_EQ(ffmpeg_error_tail(" \n\n"), "");
  EXPECT_EQ(ffmpeg_error_tail("bad \xff byte"), "bad \xef\xbf\xbd byte");
  struct Case {
    double d;
    const char* seek;
  };
  // Long clips are sought three seconds before their end, 60.016 - 3 = 57.016, rounded to 57.02.
  // Short ones use the middle, so 4 seconds gives 2.00, and the seek does not fall before the
  // start.
  for (const Case& c : std::vector<Case>{{60.016, "57.02"}, {4.0, "2.00"}, {3.0, "1.50"}, {0, "0.00"}})
    EXPECT_EQ(thumbnail_seek(c.d), c.seek) << c.d;
  // With -ss before -i, ffmpeg seeks in the input instead of decoding up to that point. The -2
  // keeps the aspect ratio with an even height.
  EXPECT_EQ(thumbnail_args(10, "/c/a.mp4", "/c/.thumbs/k.jpg"),
            (std::vector<std::string>{"-ss", "7.00", "-i", "/c/a.mp4", "-frames:v", "1", "-vf", "scale=480:-2", "-q:v",
                                      "4", "-threads", "2", "/c/.thumbs/k.jpg"}));
}

// --- The recorder's command line and what it prints.

TEST(ClipsRecorder, Arguments) {
  ClipsSettings s;
  const fs::path replay = "/c/.replay";
  using V = std::vector<std::string>;
  // With game sound and microphone both on, there are three audio tracks: the mix, joined by "|",
  // then each source alone. The default quality "balanced" is passed as very_high.
  EXPECT_EQ(recorder_args(s, "DP-1", replay),
            (V{"-w", "DP-1", "-f", "60", "-c", "mp4", "-q", "very_high", "-r", "60", "-cursor", "yes", "-a",
               "default_output|default_input", "-a", "default_output", "-a", "default_input", "-o", "/c/.replay"}));
  struct Case {
    std::string quality;
    bool game, mic;
    V tail;  // from "-q"'s value on, without the buffer and cursor pairs
  };
  // A single source gives one track and no mix, and with both off there is no -a at all.
  // "Balanced" with a capital is not a known quality and gets the same value as the default.
  for (const Case& c : std::vector<Case>{{"small", true, false, {"high", "-a", "out"}},
                                         {"high", false, true, {"ultra", "-a", "in"}},
                                         {"Balanced", false, false, {"very_high"}}}) {
    s.quality = c.quality;
    s.gameAudio = c.game;
    s.mic = c.mic;
    s.gameDevice = "out";
    s.micDevice = "in";
    s.drawMouse = false;
    V args = recorder_args(s, "screen", replay);
    // The positions are fixed: index 7 is the value of -q, 8 to 11 are the -r and -cursor pairs,
    // and audio starts at 12. The loop stops before the final -o and its path. An argument added
    // earlier in the list would shift these.
    V got = {args[7]};
    for (size_t i = 12; i + 2 < args.size(); ++i) got.push_back(args[i]);
    EXPECT_EQ(got, c.tail) << c.quality;
    EXPECT_EQ(args[11], "no");
  }
}

TEST(ClipsRecorder, ListsItPrints) {
  // Lines without a size of two whole numbers are skipped, though blanks around the numbers are
  // allowed. The index counts only the monitors kept, so HDMI-1 gets 1, and the first one kept is
  // the primary.
  const auto monitors = parse_capture_options("window\nDP-1|2560x1440\nportal|\nHDMI-1| 1920 x 1080 \nbad|axb\nx|1x\n");
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(serialize_monitors(monitors),
            R"([{"index":0,"name":"DP-1","width":2560,"height":1440,"primary":true},)"
            R"({"index":1,"name":"HDMI-1","width":1920,"height":1080,"primary":false}])");
  const auto devices =
      parse_audio_devices("default_output|Default output\nalsa_output.pci.monitor|Speakers\nalsa_input.usb|Mic\n\n  |x\n");
  // The default_output line is an alias, not a device, so it is missing from the list, as is the
  // line with a blank name. Both defaults are null because this output names no real device for
  // them.
  EXPECT_EQ(serialize_audio_devices(devices),
            R"({"outputs":["alsa_output.pci.monitor"],"inputs":["alsa_input.usb"],"defaultOutput":null,"defaultInput":null})");
  struct Case {
    const char* out;
    std::optional<uint32_t> id;
  };
  // The id is what notify-send prints for -p. A plus sign and surrounding blanks are accepted, but
  // a value one past uint32_t yields nothing instead of wrapping to 0.
  for (const Case& c : std::vector<Case>{{"42\n", 42u}, {" +7 ", 7u}, {"", std::nullopt}, {"4294967296", std::nullopt},
                                         {"x", std::nullopt}, {"-1", std::nullopt}})
    EXPECT_EQ(parse_notification_id(c.out), c.id) << c.out;
  const ClipNotice n{"saved", "Clip saved", "Desktop · 2 s · 0 MB"};
  EXPECT_EQ(notify_args(n, "icon", 42),
            (std::vector<std::string>{"-a", "Zarvo Clips", "-i", "icon", "-t", "3500", "-p", "-h",
                                      "string:x-canonical-private-synchronous:zarvo-clips", "-h",
                                      "string:x-dunst-stack-tag:zarvo-clips", "-r", "42", "Clip saved",
                                      "Desktop · 2 s · 0 MB"}));
  // An id of 0 means there is no earlier notification to replace, so -r and its value are left
  // out: 15 arguments become 13.
  EXPECT_EQ(notify_args(n, "icon", 0).size(), 13u);
}

}  // namespace
}  // namespace zarvo::clips
