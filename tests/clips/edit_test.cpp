// Clip editing: the argument lists and graphs as tables, then trims, strips
// and reels through a real dispatcher on clips the system's ffmpeg makes here.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <future>
#include <map>
#include <sstream>
#include <fstream>
#include <thread>

#include "clips/edit.hpp"
#include "clips/rig.hpp"
#include "settings/settings.hpp"

namespace zarvo::clips::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// --- Tables.

TrimReq req(double start, double end, std::string audio = "mix", bool precise = false, std::string text = "",
            double speed = 1.0) {
  // Fields not set here keep TrimReq's defaults. The default arguments describe a trim that a
  // plain stream copy can serve, so a case spells out just what it changes.
  TrimReq r;
  r.path = "/c/clip.mp4";
  r.start = start;
  r.end = end;
  r.audio = std::move(audio);
  r.precise = precise;
  r.text = std::move(text);
  r.speed = speed;
  return r;
}

// Whole argument vectors are compared, so a moved or extra argument fails like a wrong value. No
// ffmpeg runs here: the codec, nvenc and font come from the TrimInput, not from a real clip.
TEST(TrimArgs, ModesTagsAndRanges) {
  TrimInput h264;
  h264.clip = "/c/clip.mp4";
  h264.output = "/c/.~clip.trim.mp4";
  h264.video_entry = "avc1";
  TrimInput hevc = h264;
  hevc.video_entry = "hvc1";
  TrimInput nvenc = h264;
  nvenc.nvenc = true;
  const std::vector<std::string> tail = {"-movflags", "+faststart", "-progress", "pipe:1", "-f", "mp4",
                                         "/c/.~clip.trim.mp4"};
  auto with_tail = [&](std::vector<std::string> v) {
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  struct Case {
    const char* name;
    TrimReq r;
    TrimInput in;
    std::vector<std::string> want;
  };
  // The -t value is a length, not an end: 2 to 12.5 gives 10.500. The row with -1 to -5 shows the
  // limits, with the start raised to 0.000 and the length to 0.100. The hvc1 tag follows the
  // output's codec, so it appears for an HEVC copy and for hevc_nvenc alike. A changed speed also
  // needs the sound encoded, because atempo works on decoded samples.
  const std::vector<Case> cases = {
      {"copy of H.264: no HEVC tag", req(2, 12.5), h264,
       with_tail({"-ss", "2.000", "-t", "10.500", "-i", "/c/clip.mp4", "-map", "0:v:0", "-map", "0:a:0?", "-c", "copy",
                  "-disposition:a:0", "default"})},
      {"copy of HEVC keeps the tag", req(2, 12.5, "all"), hevc,
       with_tail({"-ss", "2.000", "-t", "10.500", "-i", "/c/clip.mp4", "-map", "0:v:0", "-map", "0:a?", "-c", "copy",
                  "-disposition:a:0", "default", "-tag:v", "hvc1"})},
      {"precise without nvenc: software, sound copied", req(-1, -5, "game", true), h264,
       with_tail({"-ss", "0.000", "-t", "0.100", "-i", "/c/clip.mp4", "-map", "0:v:0", "-map", "0:a:0?", "-c:v",
                  "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-c:a", "copy",
                  "-disposition:a:0", "default"})},
      {"precise with nvenc: hardware HEVC", req(1, 5, "", true), nvenc,
       with_tail({"-ss", "1.000", "-t", "4.000", "-i", "/c/clip.mp4", "-map", "0:v:0", "-map", "0:a?", "-c:v",
                  "hevc_nvenc", "-preset", "p7", "-tune", "hq", "-multipass", "fullres", "-rc", "vbr", "-cq", "19",
                  "-b:v", "0", "-spatial-aq", "1", "-temporal-aq", "1", "-rc-lookahead", "32", "-bf", "3", "-c:a",
                  "copy", "-disposition:a:0", "default", "-tag:v", "hvc1"})},
      {"speed 2: the input's range before -i", req(0, 4, "mix", false, "", 2), h264,
       with_tail({"-ss", "0.000", "-t", "4.000", "-i", "/c/clip.mp4", "-map", "0:v:0", "-map", "0:a:0?", "-c:v",
                  "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-vf", "setpts=0.500000*PTS",
                  "-af", "atempo=2.0000", "-c:a", "aac", "-b:a", "160k", "-disposition:a:0", "default"})},
      {"caption without a font", req(0, 4, "mix", false, "  50% off: it's done "), h264,
       with_tail({"-ss", "0.000", "-t", "4.000", "-i", "/c/clip.mp4", "-map", "0:v:0", "-map", "0:a:0?", "-c:v",
                  "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-vf",
                  "drawtext=expansion=none:text='50% off\\: it\u2019s done':fontcolor=white:fontsize=h/13:borderw=4:"
                  "bordercolor=black@0.85:x=(w-text_w)/2:y=h-(h/7)",
                  "-disposition:a:0", "default"})},
      {"blank caption allows a copy", req(0, 4, "mix", false, "   "), h264,
       with_tail({"-ss", "0.000", "-t", "4.000", "-i", "/c/clip.mp4", "-map", "0:v:0", "-map", "0:a:0?", "-c", "copy",
                  "-disposition:a:0", "default"})},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_args(c.r, c.in), c.want) << c.name;

  // The game track exists only beside a mix and a microphone.
  TrimInput three = h264;
  // Index 9 is the value of the second -map: -ss, -t and -i with their values take places 0 to 5,
  // the first -map 6 and 7, the second starts at 8. With three sound tracks "game" picks track 1;
  // with two it falls back to the first, whose "?" lets a clip without sound pass.
  three.sound_tracks = 3;
  EXPECT_EQ(trim_args(req(0, 1, "game"), three)[9], "0:a:1");
  TrimInput two = h264;
  two.sound_tracks = 2;
  EXPECT_EQ(trim_args(req(0, 1, "game"), two)[9], "0:a:0?");
  // A font found: its file name alone, its folder the working folder.
  TrimInput fonted = h264;
  fonted.font = Font{"/usr/share/fonts/x", "fontfile=Bold.ttf:"};
  const auto args = trim_args(req(0, 1, "mix", false, "hi"), fonted);
  // The argument after -vf is the graph. rfind with position 0 matches only at the start, so 0
  // means that the graph begins with this text; the rest isn't compared.
  EXPECT_EQ(args[std::find(args.begin(), args.end(), "-vf") - args.begin() + 1].rfind("drawtext=fontfile=Bold.ttf:expansion=none:text='hi'", 0), 0u);
}

TEST(TrimArgs, SpeedsTemposCaptionsAndProgress) {
  struct Speed {
    double asked;
    double used;
    bool change;
  };
  // Zero, negative, NaN and infinite speeds fall back to 1, while other speeds are held between
  // 0.25 and 4: 10 becomes 4 and 0.1 becomes 0.25. Being close to 1 is a separate question: 1.0005
  // is kept as the speed but doesn't count as a change, while 1.002 does.
  for (const Speed& s : std::vector<Speed>{{0, 1, false}, {-2, 1, false}, {10, 4, true}, {1.0005, 1.0005, false},
                                           {1.002, 1.002, true}, {0.1, 0.25, true}, {NAN, 1, false}, {INFINITY, 1, false}}) {
    const TrimPlan p = plan_trim(req(0, 1, "mix", false, "", s.asked));
    EXPECT_DOUBLE_EQ(p.speed, s.used) << s.asked;
    EXPECT_EQ(p.speed_change, s.change) << s.asked;
  }
  struct Tempo {
    double s;
    const char* chain;
  };
  // The factors multiply to the speed, with no step outside 0.5 to 2: 3 is 2.0 times 1.5, and 0.3
  // is 0.5 times 0.6. The last factor is printed with four decimals, and 4 stops at two steps of 2
  // instead of adding a third one of 1.
  for (const Tempo& t : std::vector<Tempo>{{4, "atempo=2.0,atempo=2.0000"},
                                           {0.25, "atempo=0.5,atempo=0.5000"},
                                           {1.5, "atempo=1.5000"},
                                           {3, "atempo=2.0,atempo=1.5000"},
                                           {0.3, "atempo=0.5,atempo=0.6000"}})
    EXPECT_EQ(tempo_chain(t.s), t.chain) << t.s;
  struct Esc {
    const char* in;
    const char* out;
  };
  // The caption ends up inside text='...' in a filter graph. A plain apostrophe would close that
  // quote, so it becomes U+2019; colons and backslashes get a backslash in front, or the filter
  // would read them as syntax. The percent sign passes unchanged because the graph sets
  // expansion=none.
  for (const Esc& e : std::vector<Esc>{{"50% off: it's done", "50% off\\: it\u2019s done"},
                                       {"a\\b", "a\\\\b"},
                                       {"C:\\x'", "C\\:\\\\x\u2019"},
                                       {"plain", "plain"}})
    EXPECT_EQ(escape_caption(e.in), e.out) << e.in;
  // Progress against the result's length (D / s).
  struct Line {
    const char* line;
    double out_len;
    std::optional<double> pct;
  };
  // The time is in microseconds and the length in seconds: 1000000 against 2 s is 50 percent.
  // Results are held between 0 and 100, so -5 gives 0 and 5000000 gives 100. An empty optional is
  // not the same as 0: it marks unreadable times and lines with other keys.
  for (const Line& l : std::vector<Line>{{"out_time_us=1000000", 2, 50.0},
                                         {"out_time_us=2000000", 2, 100.0},
                                         {"out_time_us=5000000", 2, 100.0},
                                         {"out_time_us=-5", 2, 0.0},
                                         {"out_time_us= 500000 ", 1, 50.0},
                                         {"out_time_us=N/A", 2, std::nullopt},
                                         {"out_time_ms=1000000", 2, std::nullopt},
                                         {"progress=end", 2, std::nullopt}})
    EXPECT_EQ(progress_pct(l.line, l.out_len), l.pct) << l.line;
}

TEST(TrimArgs, RequestReader) {
  // The unknown key "extra" must be ignored. Speed and text are absent on purpose: they are
  // optional and have to come back as 1.0 and an empty string.
  const json full = {{"path", "/c/a.mp4"}, {"start", 1}, {"end", 2.5}, {"audio", "mix"}, {"precise", false},
                     {"replace", true}, {"extra", 1}};
  auto r = read_trim_req(full);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->end, 2.5);
  EXPECT_EQ(r->speed, 1.0);
  EXPECT_EQ(r->text, "");
  for (const char* key : {"path", "start", "end", "audio", "precise", "replace"}) {
    json less = full;
    less.erase(key);
    auto refused = read_trim_req(less);
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error().render(), fmt::format("missing field `{}`", key));
  }
  json wrong = full;
  wrong["start"] = "1";
  EXPECT_FALSE(read_trim_req(wrong));
  wrong = full;
  // An explicit null isn't the same as a missing key: leaving speed out gives 1.0, but null is
  // refused.
  wrong["speed"] = nullptr;
  EXPECT_FALSE(read_trim_req(wrong));
  EXPECT_FALSE(read_trim_req(json::array()));
}

TEST(StripAndReel, RatesGraphsAndSelection) {
  // The rate spreads 16 tiles over the clip: 16 / 30 = 0.53333. Without a probe the length is
  // taken as 60 s, giving 16 / 60 = 0.26667, and 0.4 s is raised to 1 s, giving 16. strip_span has
  // to use the same substituted lengths, or the padding and the frame rate would disagree.
  EXPECT_EQ(strip_rate(Probe{30, 1, ""}), "0.53333");
  EXPECT_EQ(strip_rate(std::nullopt), "0.26667");
  EXPECT_EQ(strip_rate(Probe{0.4, 0, ""}), "16.00000");
  EXPECT_EQ(strip_span(Probe{30, 1, ""}), "30.00000");
  EXPECT_EQ(strip_span(std::nullopt), "60.00000");
  EXPECT_EQ(strip_span(Probe{0.4, 0, ""}), "1.00000");
  // The flag for key frames puts its option before -i, where it applies to the decoder of the
  // input. tpad repeats the last decoded frame for the clip's length, because key frames can end
  // long before the clip does and tile=16x1 needs 16 frames to fill the picture.
  EXPECT_EQ(strip_args("0.53333", "30.00000", "/c/a.mp4", "/c/.thumbs/s.jpg", true),
            (std::vector<std::string>{"-skip_frame", "nokey", "-i", "/c/a.mp4", "-an", "-vf",
                                      "tpad=stop_mode=clone:stop_duration=30.00000,fps=0.53333:round=down,"
                                      "scale=192:-2,tile=16x1",
                                      "-frames:v", "1", "-q:v", "5", "/c/.thumbs/s.jpg"}));
  EXPECT_EQ(strip_args("1.00000", "16.00000", "/c/a.mp4", "/o.jpg", false).front(), "-i");

  struct Seg {
    double d, start, len;
  };
  // A segment leaves out the last 0.8 s and keeps up to 7 s before that: 100 s gives 99.2 - 7 =
  // 92.2. A 3 s clip has 2.2 s left and starts at 0; a 1 s clip would have 0.2 s and gets 0.5
  // instead. The tolerance absorbs rounding in these subtractions.
  for (const Seg& s : std::vector<Seg>{{3.0, 0, 2.2}, {100, 92.2, 7.0}, {1.0, 0, 0.5}, {30, 22.2, 7.0}}) {
    const Segment g = highlight_segment(s.d);
    EXPECT_NEAR(g.start, s.start, 1e-9) << s.d;
    EXPECT_NEAR(g.length, s.len, 1e-9) << s.d;
  }
  Clip a;
  a.path = "/c/A.mp4";
  a.duration = 30;
  a.audioTracks = 1;
  Clip b;
  b.path = "/c/B.mp4";
  b.duration = 5;
  b.audioTracks = 0;
  const std::string video =
      "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,fps=60,setsar=1,"
      "format=yuv420p";
  const std::string audio = "aresample=48000,aformat=channel_layouts=stereo";
  // concat with v=1 and a=1 needs a picture and a sound stream from each segment, so the silent
  // clip takes its sound from input 2, the first input after the two clips. The pairs
  // [v0][a0][v1][a1] have to stay in clip order, since concat reads its inputs segment by segment.
  EXPECT_EQ(highlight_graph({a, b}), "[0:v:0]" + video + "[v0];[0:a:0]" + audio + "[a0];[1:v:0]" + video +
                                         "[v1];[2:a]" + audio + "[a1];[v0][a0][v1][a1]concat=n=2:v=1:a=1[v][a]");
  const auto args = highlight_args({a, b}, "/c/out.mp4");
  // Six arguments for each of the two clips and six for the generated silence make 18. The 30 s
  // clip starts at 30 - 7.8 = 22.20 and runs 7 s; the 5 s clip starts at 0 and runs 5 - 0.8 =
  // 4.20. The silence is given the same 4.20, since anullsrc has no end of its own.
  const std::vector<std::string> inputs(args.begin(), args.begin() + 18);
  EXPECT_EQ(inputs, (std::vector<std::string>{"-ss", "22.20", "-t", "7.00", "-i", "/c/A.mp4", "-ss", "0.00", "-t",
                                              "4.20", "-i", "/c/B.mp4", "-f", "lavfi", "-t", "4.20", "-i",
                                              "anullsrc=r=48000:cl=stereo"}));
  EXPECT_EQ(args.back(), "/c/out.mp4");

  // Selection: period, length, reels left out, 12 newest kept oldest first.
  const int64_t now = 1'700'000'000;
  // now is in seconds but modified in milliseconds, hence the factor 1000. Working in double
  // allows fractions of a day such as 0.1.
  auto clip = [&](std::string name, double days_ago, double duration) {
    Clip c;
    c.name = std::move(name);
    c.path = "/c/" + c.name + ".mp4";
    c.modified = static_cast<int64_t>((static_cast<double>(now) - days_ago * 86400) * 1000);
    c.duration = duration;
    return c;
  };
  auto names = [](const std::vector<Clip>& v) {
    std::vector<std::string> out;
    for (const auto& c : v) out.push_back(c.name);
    return out;
  };
  // Two rows sit on the edge of the length rule: 3.0 is kept and 2.9 dropped. A duration of 0 is
  // dropped as well. Reels are recognised by how the name begins, with case, so "highlights lower"
  // stays in.
  const std::vector<Clip> some = {clip("two days", 2, 10),      clip("exact 3", 0.1, 3.0),  clip("short", 0.1, 2.9),
                                  clip("mkv", 0.1, 0),          clip("Highlights 2024", 0.1, 50),
                                  clip("Highlights", 0.1, 50),  clip("highlights lower", 0.2, 50)};
  EXPECT_EQ(names(select_highlights(some, now, 3)), (std::vector<std::string>{"two days", "highlights lower", "exact 3"}));
  EXPECT_EQ(names(select_highlights(some, now, 1)), (std::vector<std::string>{"highlights lower", "exact 3"}));
  EXPECT_EQ(names(select_highlights(some, now, 0)), names(select_highlights(some, now, 1)));
  // The period has an upper limit: asked for 365 days, the selection still leaves out a clip 61
  // days old and keeps one of 59.
  const std::vector<Clip> old = {clip("61 days", 61, 10), clip("59 days", 59, 10)};
  EXPECT_EQ(names(select_highlights(old, now, 365)), (std::vector<std::string>{"59 days"}));
  std::vector<Clip> thirteen;
  // Each later clip is 0.01 day newer, so "0" is the oldest, at 0.5 day, and "12" the newest, at
  // 0.38. With room for twelve the oldest has to go, and the result runs from "1" to "12".
  for (int i = 0; i < 13; ++i) thirteen.push_back(clip(std::to_string(i), 0.5 - i * 0.01, 10));
  const auto twelve = select_highlights(thirteen, now, 1);
  ASSERT_EQ(twelve.size(), 12u);
  EXPECT_EQ(twelve.front().name, "1");
  EXPECT_EQ(twelve.back().name, "12");
}

TEST(BoxReader, VideoSampleEntry) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // A box's size counts its own header, 4 bytes of size and 4 of type, so an empty payload still
  // gives 8.
  auto box = [&](const std::string& type, const std::string& payload) {
    return be32(static_cast<uint32_t>(payload.size() + 8)) + type + payload;
  };
  auto hdlr = [&](const std::string& kind) { return box("hdlr", std::string(8, '\0') + kind + std::string(12, '\0')); };
  // The count is passed apart from the entry, so a table can claim 0 entries while the bytes of
  // one follow; the reader must go by the count. The 78 zero bytes stand for the fixed part of a
  // video sample entry.
  auto stsd = [&](const std::string& entry, uint32_t count) {
    return box("stsd", std::string(4, '\0') + be32(count) + box(entry, std::string(78, '\0')));
  };
  auto trak = [&](const std::string& kind, const std::string& table) {
    return box("trak", box("mdia", hdlr(kind) + box("minf", box("stbl", table))));
  };
  struct Case {
    const char* name;
    std::string moov;
    std::string entry;
  };
  // A sound track in front must be passed over, and of two video tracks the first decides. Finding
  // no entry isn't an error: the probe still succeeds, with an empty video_entry.
  for (const Case& c : std::vector<Case>{
           {"H.264", trak("vide", stsd("avc1", 1)), "avc1"},
           {"HEVC after a sound track", trak("soun", stsd("mp4a", 1)) + trak("vide", stsd("hvc1", 1)), "hvc1"},
           {"first video track wins", trak("vide", stsd("hev1", 1)) + trak("vide", stsd("avc1", 1)), "hev1"},
           {"no entries", trak("vide", stsd("avc1", 0)), ""},
           {"cut stsd", trak("vide", box("stsd", std::string(10, '\0'))), ""},
           {"sound only", trak("soun", stsd("mp4a", 1)), ""},
       }) {
    auto probe = probe_mp4_bytes(box("moov", c.moov));
    ASSERT_TRUE(probe) << c.name;
    EXPECT_EQ(probe->video_entry, c.entry) << c.name;
  }
  // The recorder's own kind of file, made by ffmpeg.
  EXPECT_EQ(probe_mp4(sample_clip()).value_or(Probe{}).video_entry, "avc1");
}

// --- Real ffmpeg on generated clips.

// What a shell command prints (ffprobe), trimmed.
std::string output_of(const std::string& cmd) {
  // Returns standard output alone. The exit status is dropped and a failed start gives an empty
  // string, so a caller notices a failed command only by its empty or unexpected text.
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}
std::string quoted(const fs::path& p) { return "'" + p.native() + "'"; }
int frames(const fs::path& p) {
  return std::atoi(output_of("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                             "-of csv=p=0 " + quoted(p)).c_str());
}
// One line comes per sound stream. output_of has cut the last newline, so the count is newlines
// plus one, and empty output must be handled apart or it would count as 1.
size_t sound_streams(const fs::path& p) {
  const std::string s = output_of("ffprobe -v error -select_streams a -show_entries stream=index -of csv=p=0 " + quoted(p));
  return s.empty() ? 0 : std::count(s.begin(), s.end(), '\n') + 1;
}
std::string codec(const fs::path& p) {
  return output_of("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 " + quoted(p));
}

enum class Kind { keyed_with_sound, one_key_silent };
// 10 frames a second at 160x90: a key frame a second with a sine tone, or a
// single key frame and no sound.
const fs::path& fixture(Kind kind, int seconds) {
  // Fixtures are made once for each kind and length and shared within this process. The lock is
  // held while ffmpeg runs, so two callers asking for the same clip can't both make it.
  static std::map<std::pair<int, int>, fs::path> made;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  auto& slot = made[{static_cast<int>(kind), seconds}];
  if (!slot.empty()) return slot;
  char tmpl[] = "/tmp/zarvo-edit-fixture-XXXXXX";
  const fs::path out = fs::path(::mkdtemp(tmpl)) / "clip.mp4";
  const std::string d = std::to_string(seconds);
  // At 10 frames a second -g 10 puts a key frame on each whole second, which lets a stream copy
  // cut there. -g 1000 is far longer than the fixtures used here, so their one key frame is the
  // first frame.
  const std::string cmd =
      kind == Kind::keyed_with_sound
          ? "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=s=160x90:r=10:d=" + d +
                " -f lavfi -i sine=f=440:r=48000:d=" + d + " -c:v libx264 -preset ultrafast -g 10 -c:a aac -shortest " +
                quoted(out)
          : "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=s=160x90:r=10:d=" + d +
                " -c:v libx264 -preset ultrafast -g 1000 -an " + quoted(out);
  // The function returns a value, so it can't use ASSERT. After the failure is recorded the slot
  // is still filled, and later callers get the path without a new attempt.
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "ffmpeg could not make " << cmd;
  slot = out;
  return slot;
}

void put(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// directory_iterator promises no order, so the names are sorted for comparing. Hidden files are
// included, which lets tests find leftover temporary files; folders such as .thumbs are not.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().filename().native());
  std::sort(out.begin(), out.end());
  return out;
}

json trim_req(const fs::path& path, double start, double end, json more = json::object()) {
  json r = {{"path", path.native()}, {"start", start}, {"end", end}, {"audio", "all"}, {"precise", false},
            {"replace", false}};
  for (auto& [k, v] : more.items()) r[k] = v;
  return {{"req", r}};
}

struct EditRig : Rig {
  explicit EditRig(bool english = true) {
    // Set before build, so the module starts with this language, which decides the suffix of
    // trimmed names. ASSERT can't be used in a constructor because it returns from the function.
    EXPECT_TRUE(home.settings().update([&](Settings& s) { s.language = english ? "en" : "cs"; }));
    build();
  }
  zarvo::test::Answer run(const std::string& name, json args, std::chrono::seconds limit = 60s) {
    return zarvo::test::call(*dispatcher, name, std::move(args), limit);
  }
};

TEST(ClipsTrim, CopySpeedCaptionAndNames) {
  EditRig rig;
  const fs::path src = rig.clips() / "Minecraft 2024-05-01 18-30-12.mp4";
  put(fixture(Kind::keyed_with_sound, 8), src);

  // A stream copy of an H.264 clip (the HEVC tag would make it fail), cut at
  // the key frames of whole seconds.
  auto copy = rig.run("clips_trim", trim_req(src, 2, 5), 120s);
  ASSERT_TRUE(copy.ok) << copy.text();
  EXPECT_EQ(copy.value["name"], "Minecraft 2024-05-01 18-30-12 (trim)");
  const fs::path first = rig.clips() / "Minecraft 2024-05-01 18-30-12 (trim).mp4";
  EXPECT_EQ(copy.value["path"], first.native());
  EXPECT_NEAR(probe_mp4(first)->duration, 3.0, 0.15);
  EXPECT_EQ(codec(first), "h264");
  // Progress came for the page's path and reached 100.
  ASSERT_FALSE(rig.payloads("clips-trim-progress").empty());
  EXPECT_EQ(json::parse(rig.payloads("clips-trim-progress").back())["pct"], 100.0);
  EXPECT_EQ(json::parse(rig.payloads("clips-trim-progress").back())["path"], src.native());
  // Its thumbnail follows.
  EXPECT_TRUE(wait_until([&] {
    for (const auto& p : rig.payloads("clips-thumb"))
      if (json::parse(p)["path"] == first.native()) return true;
    return false;
  }, 60s));

  // Speed 2 of 4 s: 4 s of the clip in about 2 s (ffmpeg keeps the clip's 10
  // frames a second, so about 20 frames); with the length read as the
  // output's, it would last 4 s.
  auto fast = rig.run("clips_trim", trim_req(src, 1, 5, {{"speed", 2}}), 120s);
  ASSERT_TRUE(fast.ok) << fast.text();
  const fs::path second = rig.clips() / "Minecraft 2024-05-01 18-30-12 (trim) (2).mp4";
  EXPECT_EQ(fast.value["path"], second.native());
  EXPECT_NEAR(probe_mp4(second)->duration, 2.0, 0.3);
  EXPECT_NEAR(frames(second), 20, 3);
  EXPECT_EQ(sound_streams(second), 1u);

  // A caption with "%", ":" and "'" is drawn: the bottom of the picture
  // differs from the same trim without it.
  auto plain = rig.run("clips_trim", trim_req(src, 0, 2, {{"precise", true}}), 120s);
  auto captioned = rig.run("clips_trim", trim_req(src, 0, 2, {{"text", "50% off: it's done"}}), 120s);
  ASSERT_TRUE(plain.ok) << plain.text();
  ASSERT_TRUE(captioned.ok) << captioned.text();
  auto bottom = [](const std::string& p) {
    return output_of("ffmpeg -hide_banner -loglevel error -nostdin -i '" + p +
                     "' -frames:v 1 -vf crop=iw:ih/4:0:ih*3/4 -f rawvideo -pix_fmt gray - | od -An -v -tu1");
  };
  const std::string a = bottom(plain.value["path"]), b = bottom(captioned.value["path"]);
  ASSERT_FALSE(a.empty());
  std::istringstream sa(a), sb(b);
  long diff = 0, count = 0;
  int x, y;
  while (sa >> x && sb >> y) {
    diff += std::abs(x - y);
    ++count;
  }
  // A quarter of 160x90 is about 3500 pixels. Demanding more than 1000 keeps the mean from resting
  // on a few values, and from dividing by zero.
  ASSERT_GT(count, 1000);
  EXPECT_GT(static_cast<double>(diff) / count, 8.0) << "the caption is missing";

  // Nothing hidden stays behind, and the source is untouched.
  for (const auto& n : folder_names(rig.clips())) EXPECT_FALSE(n.starts_with(".~")) << n;
  EXPECT_EQ(fs::file_size(src), fs::file_size(fixture(Kind::keyed_with_sound, 8)));
}

TEST(ClipsTrim, CzechNameAndReplace) {
  EditRig rig(false);
  const fs::path src = rig.clips() / "Desktop" / "Desktop 2024-05-01 18-30-12.mp4";
  put(fixture(Kind::keyed_with_sound, 4), src);
  auto trimmed = rig.run("clips_trim", trim_req(src, 0, 2), 120s);
  ASSERT_TRUE(trimmed.ok) << trimmed.text();
  EXPECT_EQ(trimmed.value["name"], "Desktop 2024-05-01 18-30-12 (střih)");
  // Removed so that the folder holds the source alone; the checks below compare its full listing.
  fs::remove(fs::path(trimmed.value["path"].get<std::string>()));

  // In place: the original goes to the trash through gio, the result takes
  // its name, one file is left.
  auto replaced = rig.run("clips_trim", trim_req(src, 1, 3, {{"replace", true}}), 120s);
  ASSERT_TRUE(replaced.ok) << replaced.text();
  EXPECT_EQ(replaced.value["path"], src.native());
  EXPECT_EQ(folder_names(src.parent_path()), std::vector<std::string>{src.filename().native()});
  EXPECT_NEAR(probe_mp4(src)->duration, 2.0, 0.15);
  const auto gio = rig.runs("gio");
  // One run although two trims are done: the first made a new file and must not have touched the
  // trash.
  ASSERT_EQ(gio.size(), 1u);
  EXPECT_EQ(gio[0], (std::vector<std::string>{"trash", src.native()}));
  EXPECT_TRUE(fs::exists(rig.home.home() / ".local/share/Trash/files" / src.filename()));

  // Two in-place trims of one clip at once: one after the other, both
  // answered, the clip still one whole file.
  auto f1 = std::async(std::launch::async, [&] { return rig.run("clips_trim", trim_req(src, 0, 1.5, {{"replace", true}}), 120s); });
  // launch::async forces real threads; the default policy could defer both calls until get(), and
  // the trims would not overlap. Whichever comes second works on a clip already cut to about 1.5
  // s, where 0 to 1.5 is still a usable range.
  auto f2 = std::async(std::launch::async, [&] { return rig.run("clips_trim", trim_req(src, 0, 1.5, {{"replace", true}}), 120s); });
  const auto r1 = f1.get(), r2 = f2.get();
  EXPECT_TRUE(r1.ok) << r1.text();
  EXPECT_TRUE(r2.ok) << r2.text();
  EXPECT_EQ(folder_names(src.parent_path()), std::vector<std::string>{src.filename().native()});
  EXPECT_TRUE(probe_mp4(src));
}

TEST(ClipsTrim, RefusalsAndFailuresKeepTheSource) {
  EditRig rig;
  const fs::path src = rig.clips() / "clip.mp4";
  put(fixture(Kind::keyed_with_sound, 4), src);
  const auto size = fs::file_size(src);
  // A fake ffmpeg that reports progress, writes half a file and fails.
  const fs::path fake = rig.home.root() / "bin" / "ffmpeg";
  fs::create_directories(fake.parent_path());
  {
    std::ofstream f(fake);
    // The loop leaves the last argument in out, which is the output path because the argument
    // lists end with it. Writing "partial" before failing gives the cleanup something to remove.
    // Unless the two variables say otherwise, the script writes and exits with 1.
    f << "#!/bin/sh\n"
         "for a; do out=$a; done\n"
         "printf 'out_time_us=N/A\\nout_time_us=1000000\\nprogress=continue\\n'\n"
         "[ -n \"$FAKE_FFMPEG_NOWRITE\" ] || printf 'partial' > \"$out\"\n"
         "printf 'line one\\n\\n  \\r\\nline two\\nline three\\nInvalid data found\\r\\n' >&2\n"
         "exit ${FAKE_FFMPEG_EXIT:-1}\n";
  }
  fs::permissions(fake, fs::perms::owner_all);

  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  const fs::path outside = rig.home.root() / "outside.mp4";
  put(fixture(Kind::keyed_with_sound, 4), outside);
  fs::create_directories(rig.clips() / "folder.mp4");
  for (const Case& c : std::vector<Case>{
           {"outside the folder", trim_req(outside, 0, 1), "the file is not in the clips folder"},
           {"missing file", trim_req(rig.clips() / "none.mp4", 0, 1), "clip not found"},
           {"a folder", trim_req(rig.clips() / "folder.mp4", 0, 1), "the clip does not exist"},
           {"no path", {{"req", {{"start", 0}, {"end", 1}, {"audio", "mix"}, {"precise", false}, {"replace", false}}}},
            "missing field `path`"},
       }) {
    auto r = rig.run("clips_trim", c.args);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_NE(r.text().find(c.error), std::string::npos) << c.name << ": " << r.text();
  }

  // set_settings takes a whole object, so the current settings are copied and one field changed; a
  // fresh object would reset the others.
  ASSERT_TRUE(rig.module->set_settings([&] {
    ClipsSettings s = *rig.module->settings();
    s.ffmpegPath = fake.native();
    return s;
  }()));
  for (const bool replace : {false, true}) {
    auto failed = rig.run("clips_trim", trim_req(src, 0, 2, {{"replace", replace}}));
    EXPECT_FALSE(failed.ok);
    // The message keeps the last three lines that hold text. The script writes four, so "line one"
    // is cut off; blank lines and the trailing carriage return are dropped.
    EXPECT_EQ(failed.text(), "ffmpeg: line two\nline three\nInvalid data found");
    EXPECT_EQ(folder_names(rig.clips()), std::vector<std::string>{"clip.mp4"});
    EXPECT_EQ(fs::file_size(src), size);
  }
  // Progress against the result's 2 s: the unreadable line skipped.
  std::vector<double> pcts;
  // Each of the two failed runs reports one readable time: 1000000 microseconds of a 2 s result is
  // 50. The refusals above must have added nothing, and a failed run must not end with 100.
  for (const auto& p : rig.payloads("clips-trim-progress")) pcts.push_back(json::parse(p)["pct"]);
  EXPECT_EQ(pcts, (std::vector<double>{50.0, 50.0}));
  // A failed in-place trim never sends the original to the trash.
  for (const auto& run : rig.runs("gio")) ADD_FAILURE() << "nothing may go to the trash: " << run[1];
  // Exit 0 without an output file is a failure too.
  ::setenv("FAKE_FFMPEG_EXIT", "0", 1);
  ::setenv("FAKE_FFMPEG_NOWRITE", "1", 1);
  // The script inherits both variables from this process. With exit 0 and no file the failure
  // shows only in the missing output, and the text from standard error still serves as the
  // message.
  auto no_file = rig.run("clips_trim", trim_req(src, 0, 2));
  ::unsetenv("FAKE_FFMPEG_EXIT");
  ::unsetenv("FAKE_FFMPEG_NOWRITE");
  EXPECT_FALSE(no_file.ok);
  EXPECT_EQ(no_file.text(), "ffmpeg: line two\nline three\nInvalid data found");
  EXPECT_EQ(folder_names(rig.clips()), std::vector<std::string>{"clip.mp4"});

  // Without ffmpeg.
  ASSERT_TRUE(rig.module->set_settings([&] {
    ClipsSettings s = *rig.module->settings();
    s.ffmpegPath = (rig.home.root() / "no-ffmpeg").native();
    return s;
  }()));
  // A configured path that leads nowhere must be reported and not quietly replaced by another
  // ffmpeg, or these three commands could go on to work.
  EXPECT_EQ(rig.run("clips_trim", trim_req(src, 0, 2)).text(), "ffmpeg not found");
  EXPECT_EQ(rig.run("clips_strip", {{"path", src.native()}}).text(), "ffmpeg not found");
  EXPECT_EQ(rig.run("clips_highlights", {{"days", 1}}).text(), "ffmpeg not found");
}

TEST(ClipsStrip, MadeOnceAndFromOneKeyFrame) {
  EditRig rig;
  const fs::path keyed = rig.clips() / "keyed.mp4";
  const fs::path single = rig.clips() / "single.mp4";
  put(fixture(Kind::keyed_with_sound, 8), keyed);
  put(fixture(Kind::one_key_silent, 4), single);
  // The first clip has eight key frames for 16 tiles and the second just one, so both strips need
  // repeated frames to reach full width: 16 tiles of 192 pixels are 3072.
  for (const fs::path& clip : {keyed, single}) {
    auto strip = rig.run("clips_strip", {{"path", clip.native()}}, 120s);
    ASSERT_TRUE(strip.ok) << strip.text();
    const fs::path made = strip.value.get<std::string>();
    struct ::stat st{};
    ASSERT_EQ(::stat(clip.c_str(), &st), 0);
    EXPECT_EQ(made, rig.clips() / ".thumbs" / (thumb_key(file_stamp(st)) + "_strip.jpg"));
    ASSERT_TRUE(is_whole_file(made)) << clip;
    EXPECT_EQ(output_of("ffprobe -v error -show_entries stream=width -of csv=p=0 " + quoted(made)), "3072") << clip;
    // The second request is served from the file.
    const auto written = fs::last_write_time(made);
    auto again = rig.run("clips_strip", {{"path", clip.native()}});
    EXPECT_EQ(again.value, strip.value);
    EXPECT_EQ(fs::last_write_time(made), written);
  }
  for (const auto& n : folder_names(rig.clips() / ".thumbs")) EXPECT_FALSE(n.starts_with(".~")) << n;
  // Outside the folder: refused, nothing made.
  const fs::path outside = rig.home.root() / "elsewhere" / "x.mp4";
  put(fixture(Kind::keyed_with_sound, 8), outside);
  auto refused = rig.run("clips_strip", {{"path", outside.native()}});
  EXPECT_EQ(refused.text(), "the file is not in the clips folder");
  EXPECT_FALSE(fs::exists(outside.parent_path() / ".thumbs"));
}

// A white clip of 30 s whose key frames come every 10 s: the key frames end
// 10 s before the clip does, yet no tile of its strip is black.
TEST(ClipsStrip, EveryTileShowsAFrameOfTheClip) {
  EditRig rig;
  const fs::path clip = rig.clips() / "sparse.mp4";
  fs::create_directories(clip.parent_path());
  const std::string make = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i color=c=white:s=160x90:r=10:d=30 "
                           "-c:v libx264 -preset ultrafast -g 100 -pix_fmt yuv420p " + quoted(clip);
  ASSERT_EQ(std::system(make.c_str()), 0);
  auto strip = rig.run("clips_strip", {{"path", clip.native()}}, 120s);
  ASSERT_TRUE(strip.ok) << strip.text();
  const fs::path made = strip.value.get<std::string>();
  for (int tile = 0; tile < 16; ++tile) {
    // The tile's mean brightness, one grey byte.
    const std::string cmd = "ffmpeg -v error -i " + quoted(made) + " -vf crop=192:ih:" + std::to_string(192 * tile) +
                            ":0,format=gray,scale=1:1:flags=area -f rawvideo - | od -An -tu1";
    // Tile 15 is cut at x = 192 * 15 = 2880. Scaling the crop to one pixel by area averages it, so
    // even a tile half white and half black would land far below 200.
    const int grey = std::atoi(output_of(cmd).c_str());
    EXPECT_GT(grey, 200) << "tile " << tile;
  }
}

TEST(ClipsHighlights, ReelOfSoundAndSilence) {
  EditRig rig;
  // Empty period first, in both languages.
  EXPECT_EQ(rig.run("clips_highlights", {{"days", 1}}).text(), "You have no clips from this period");
  ASSERT_TRUE(rig.home.settings().update([](Settings& s) { s.language = "cs"; }));
  EXPECT_EQ(rig.run("clips_highlights", {{"days", 1}}).text(), "Za tohle období nemáš žádné klipy");
  ASSERT_TRUE(rig.home.settings().update([](Settings& s) { s.language = "en"; }));

  // One clip in a game's folder, one silent, and one whose name marks it as a reel. Just the first
  // two may count; the third would add another 3.2 s to the length checked below.
  put(fixture(Kind::keyed_with_sound, 4), rig.clips() / "Game" / "Game 2024-05-01 18-30-12.mp4");
  put(fixture(Kind::one_key_silent, 4), rig.clips() / "silent.mp4");
  put(fixture(Kind::keyed_with_sound, 4), rig.clips() / "Highlights old.mp4");
  auto reel = rig.run("clips_highlights", {{"days", 3}}, 300s);
  ASSERT_TRUE(reel.ok) << reel.text();
  const std::string name = reel.value["name"];
  EXPECT_TRUE(name.starts_with("Highlights 2")) << name;
  EXPECT_EQ(reel.value["game"], "");
  const fs::path made = reel.value["path"].get<std::string>();
  EXPECT_EQ(made.parent_path(), rig.clips());
  // Two segments of 3.2 s each (4 s − 0.8), one sound stream for both.
  EXPECT_NEAR(reel.value["duration"].get<double>(), 6.4, 0.2);
  EXPECT_EQ(sound_streams(made), 1u);
  EXPECT_EQ(output_of("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " + quoted(made)),
            "1920,1080");
  // A second reel the same day: "(2)", the first reel left out of it.
  auto second = rig.run("clips_highlights", {{"days", 3}}, 300s);
  ASSERT_TRUE(second.ok) << second.text();
  EXPECT_EQ(second.value["name"], name + " (2)");
  // Had the first reel of 6.4 s been taken in, it would have added 6.4 - 0.8 = 5.6 s, and this one
  // would last 12 s.
  EXPECT_NEAR(second.value["duration"].get<double>(), 6.4, 0.2);
  for (const auto& n : folder_names(rig.clips())) EXPECT_FALSE(n.starts_with(".~")) << n;
}

}  // namespace
}  // namespace zarvo::clips::test
