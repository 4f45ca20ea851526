#pragma once
// Clip editing: trims (a stream copy or a re-encode, with speed, caption and
// sound choice), strips of key frames and highlight reels. The argument lists
// and filter graphs are pure functions; the runners around them reserve the
// output under a hidden ".~" name and give it its final name only once ffmpeg
// left a whole file there.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clips/library.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/task.hpp"

namespace zarvo::clips {

struct TrimReq {
  std::string path;
  double start = 0;
  double end = 0;
  std::string audio;
  bool precise = false;
  bool replace = false;
  std::string text;
  double speed = 1.0;
};
// The request object; a missing key or a value of the wrong type is the
// reason text.
Result<TrimReq> read_trim_req(const Json& req);

enum class TrimMode { copy, hardware, software };

// What a request asks for, once its values are brought into range.
struct TrimPlan {
  double start = 0;   // S, at least 0
  double length = 0;  // D, at least 0.1 s
  double speed = 1;   // s, 0.25 to 4
  bool speed_change = false;
  std::string caption;  // trimmed; empty: none
  double out_length() const { return length / speed; }
};
TrimPlan plan_trim(const TrimReq& r);

// "atempo=2.0,atempo=2.0000" for 4: atempo takes 0.5 to 2 per stage.
std::string tempo_chain(double speed);
// The caption as drawtext's text value: "\" doubled, "'" as "’", ":" escaped.
std::string escape_caption(std::string_view text);

// The caption's font: its folder (ffmpeg's working folder) and the option
// naming its file; none when no candidate is a regular file.
struct Font {
  std::filesystem::path dir;
  std::string option;  // "fontfile=Name.ttf:" or "" (ffmpeg's default font)
};
std::optional<Font> choose_font(const std::vector<std::filesystem::path>& candidates);
std::vector<std::filesystem::path> default_fonts();

struct TrimInput {
  std::filesystem::path clip;    // absolute
  std::filesystem::path output;  // absolute
  uint32_t sound_tracks = 0;
  std::string video_entry;  // the clip's video sample entry
  bool nvenc = false;       // the hardware probe's answer (only asked for precise trims)
  std::optional<Font> font;
};
TrimMode trim_mode(const TrimPlan& plan, bool precise, bool nvenc);
// ffmpeg's arguments after "-hide_banner -nostats -loglevel error -y".
std::vector<std::string> trim_args(const TrimReq& r, const TrimInput& in);

// The hardware encoder probe's 15 arguments.
std::vector<std::string> nvenc_probe_args();

// The percentage an "out_time_us=" line stands for; none for other lines and
// values that are not numbers.
std::optional<double> progress_pct(std::string_view line, double out_length);

// Strips: 16 frames of 192 pixels in one row. The span is the clip's length
// the 16 are spread over (at least 1 s; 60 s when the length is unknown).
std::string strip_rate(const std::optional<Probe>& probe);
std::string strip_span(const std::optional<Probe>& probe);
// The last frame decoded (with key frames only, the last key frame) stands
// for the rest of the span, so every tile shows a frame of the clip: a tile
// after the last key frame is never left black.
std::vector<std::string> strip_args(const std::string& rate, const std::string& span, const std::filesystem::path& clip,
                                    const std::filesystem::path& out, bool key_frames_only);
std::filesystem::path strip_path(const std::filesystem::path& clips_dir, const FileStamp& stamp);

// Highlight reels: the newest 12 clips of the period that last 3 s or more
// and are not reels themselves, oldest first.
std::vector<Clip> select_highlights(std::vector<Clip> clips, int64_t now_secs, uint64_t days);
struct Segment {
  double start = 0;
  double length = 0;
};
Segment highlight_segment(double duration);
std::string highlight_graph(const std::vector<Clip>& clips);
// Every argument after "-hide_banner -nostdin -loglevel error -y".
std::vector<std::string> highlight_args(const std::vector<Clip>& clips, const std::filesystem::path& output);

// Runs a trim's ffmpeg: progress from its standard output while its error
// output is read at the same time; success only with a non-empty regular
// output file, else the file is removed and the error holds the last error
// lines.
rt::Task<Status> run_trim_ffmpeg(std::filesystem::path program, std::vector<std::string> args,
                                 std::filesystem::path workdir, std::filesystem::path output, double out_length,
                                 std::function<void(double pct)> progress);

// A regular file with at least one byte.
bool is_whole_file(const std::filesystem::path& p);
// An empty file "<dir>/.~<stem>.XXXXXX<suffix>" made for the caller alone.
Result<std::filesystem::path> reserve_hidden(const std::filesystem::path& dir, const std::string& stem,
                                             const std::string& suffix);

}  // namespace zarvo::clips
