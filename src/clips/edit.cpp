/*
 * Builds the ffmpeg command lines for trimming a clip, drawing its strip of 16 frames and joining
 * recent clips into a reel, and runs the trim. A trim request goes from JSON through read_trim_req
 * to trim_args, which normalises it with plan_trim, picks a mode and appends the options in the
 * order ffmpeg needs: input options, input, output options, output. run_trim_ffmpeg then runs such
 * a list, reports progress and deletes the output unless the run succeeded. For a reel,
 * select_highlights picks the clips, and highlight_args and highlight_graph must number the inputs
 * alike. The argument builders touch no file and share no state.
 */
#include "clips/edit.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include "clips/tools.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "process/process.hpp"

namespace zarvo::clips {
namespace fs = std::filesystem;

// --- The request.

Result<TrimReq> read_trim_req(const Json& req) {
  if (!req.is_object())
    return Error(fmt::format("invalid type: {}, expected struct TrimReq", describe_json_value(req)));
  TrimReq r;
  auto need = [&](const char* key) -> const Json* { return json_find(req, key); };
  auto missing = [](const char* key) { return Error(fmt::format("missing field `{}`", key)); };
  auto wrong = [](const char* key, const Json& v, const char* what) {
    return Error(fmt::format("invalid type for `{}`: {}, expected {}", key, describe_json_value(v), what));
  };
  auto text = [&](const char* key, std::string& out, bool required) -> Status {
    const Json* v = need(key);
    if (!v) return required ? Status(missing(key)) : Status{};
    if (!v->is_string()) return wrong(key, *v, "a string");
    out = v->get<std::string>();
    return {};
  };
  auto number = [&](const char* key, double& out, bool required) -> Status {
    const Json* v = need(key);
    if (!v) return required ? Status(missing(key)) : Status{};
    if (!v->is_number()) return wrong(key, *v, "f64");
    out = v->get<double>();
    return {};
  };
  auto flag = [&](const char* key, bool& out) -> Status {
    const Json* v = need(key);
    if (!v) return missing(key);
    if (!v->is_boolean()) return wrong(key, *v, "a boolean");
    out = v->get<bool>();
    return {};
  };
  // The list runs every check, in this order, before the loop looks at the results, so a request
  // with several faults reports the first one listed. An absent "text" or "speed" keeps the
  // default of TrimReq.
  for (Status s : {text("path", r.path, true), number("start", r.start, true), number("end", r.end, true),
                   text("audio", r.audio, true), flag("precise", r.precise), flag("replace", r.replace),
                   text("text", r.text, false), number("speed", r.speed, false)})
    if (!s) return std::move(s).error();
  return r;
}

TrimPlan plan_trim(const TrimReq& r) {
  TrimPlan p;
  // Zero, negative, infinite and NaN speeds become 1; others are held to 0.25 to 4, so 10 becomes
  // 4. tempo_chain relies on this.
  p.speed = std::isfinite(r.speed) && r.speed > 0 ? std::clamp(r.speed, 0.25, 4.0) : 1.0;
  p.length = std::max(r.end - r.start, 0.1);
  // std::max hands back a NaN first argument unchanged, so NaN and infinity are caught here.
  if (!std::isfinite(p.length)) p.length = 0.1;
  p.start = std::isfinite(r.start) ? std::max(r.start, 0.0) : 0.0;
  // A speed this close to 1 counts as unchanged, which keeps a stream copy possible.
  p.speed_change = std::fabs(p.speed - 1.0) > 0.001;
  p.caption = std::string(trim(r.text));
  return p;
}

// Splits the speed into atempo steps of 0.5 to 2.0 whose product is s: 4 gives
// "atempo=2.0,atempo=2.0000" and 0.25 gives "atempo=0.5,atempo=0.5000". s must be finite and above
// zero, or a loop would not end.
std::string tempo_chain(double s) {
  std::string chain;
  double x = s;
  while (x > 2.0) {
    chain += "atempo=2.0,";
    x /= 2;
  }
  while (x < 0.5) {
    chain += "atempo=0.5,";
    x *= 2;
  }
  return chain + fmt::format("atempo={:.4f}", x);
}

// The result goes between single quotes in the drawtext filter. A quote cannot be escaped inside
// them, so it becomes a typographic apostrophe; the backslash and the colon, which separates
// options, get a backslash: "3:1" becomes "3\:1".
std::string escape_caption(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\'')
      out += "\u2019";
    else if (c == ':')
      out += "\\:";
    else
      out.push_back(c);
  }
  return out;
}

std::vector<fs::path> default_fonts() {
  return {"/usr/share/fonts/TTF/DejaVuSans-Bold.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
          "/usr/share/fonts/dejavu/DejaVuSans.ttf", "/System/Library/Fonts/Supplemental/Arial.ttf"};
}

// The first candidate that is a regular file wins, even when its name cannot be used and the
// option stays empty. The option holds the bare file name, so ffmpeg finds the font only when it
// runs with Font::dir as its working directory.
std::optional<Font> choose_font(const std::vector<fs::path>& candidates) {
  for (const fs::path& p : candidates) {
    struct ::stat st{};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    Font f;
    f.dir = p.parent_path();
    const std::string name = p.filename().native();
    // A name that is not UTF-8, or that would end the option early, leaves
    // the choice to ffmpeg.
    if (utf8_lossy(name) == name && name.find_first_of(":'\\,;[]=") == std::string::npos)
      f.option = "fontfile=" + name + ":";
    return f;
  }
  return std::nullopt;
}

// Filters need decoded frames, so a speed change or a caption rules out the copy. The hardware
// encoder is used for precise requests only; a caption without precise goes to software even when
// nvenc is there.
TrimMode trim_mode(const TrimPlan& plan, bool precise, bool nvenc) {
  if (!plan.speed_change && plan.caption.empty() && !precise) return TrimMode::copy;
  if (precise && nvenc) return TrimMode::hardware;
  return TrimMode::software;
}

std::vector<std::string> trim_args(const TrimReq& r, const TrimInput& in) {
  // Works from the normalised plan; the raw request is read again only for the audio choice and
  // precise.
  const TrimPlan plan = plan_trim(r);
  // The length is an input option, as the start is: the result holds D
  // seconds of the clip, whatever its speed.
  std::vector<std::string> a = {"-ss", fmt::format("{:.3f}", plan.start), "-t", fmt::format("{:.3f}", plan.length),
                                "-i", in.clip.native(), "-map", "0:v:0", "-map"};
  if (r.audio == "mix")
    a.push_back("0:a:0?");
  else if (r.audio == "game")
    a.push_back(in.sound_tracks >= 3 ? "0:a:1" : "0:a:0?");
  else
    a.push_back("0:a?");
  // Video and audio filters are collected apart because each kind goes into one comma-joined
  // option; a repeated -vf or -af would replace the one before.
  std::vector<std::string> vf, af;
  if (plan.speed_change) {
    // Timestamps shrink as speed grows: speed 2 gives 0.500000*PTS. The audio gets the same factor
    // through tempo_chain, or the two would drift apart.
    vf.push_back(fmt::format("setpts={:.6f}*PTS", 1.0 / plan.speed));
    af.push_back(tempo_chain(plan.speed));
  }
  if (!plan.caption.empty()) {
    const std::string font = in.font ? in.font->option : "";
    // expansion=none: a "%" is text, not the start of an expansion that
    // would blank the caption.
    vf.push_back(fmt::format("drawtext={}expansion=none:text='{}':fontcolor=white:fontsize=h/13:borderw=4:"
                             "bordercolor=black@0.85:x=(w-text_w)/2:y=h-(h/7)",
                             font, escape_caption(plan.caption)));
  }
  const TrimMode mode = trim_mode(plan, r.precise, in.nvenc);
  switch (mode) {
    case TrimMode::copy:
      a.insert(a.end(), {"-c", "copy"});
      break;
    case TrimMode::hardware:
      // A bitrate of 0 lifts the rate target, so the -cq value governs the quality.
      a.insert(a.end(), {"-c:v", "hevc_nvenc", "-preset", "p7", "-tune", "hq", "-multipass", "fullres", "-rc", "vbr",
                         "-cq", "19", "-b:v", "0", "-spatial-aq", "1", "-temporal-aq", "1", "-rc-lookahead", "32",
                         "-bf", "3"});
      break;
    case TrimMode::software:
      a.insert(a.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p"});
      break;
  }
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& f : v) out += (out.empty() ? "" : ",") + f;
    return out;
  };
  // ffmpeg cannot filter a stream it copies; vf is non-empty only when trim_mode has ruled out the
  // copy.
  if (!vf.empty()) a.insert(a.end(), {"-vf", join(vf)});
  if (!af.empty())
    a.insert(a.end(), {"-af", join(af), "-c:a", "aac", "-b:a", "160k"});
  else if (r.precise)
    a.insert(a.end(), {"-c:a", "copy"});
  a.insert(a.end(), {"-disposition:a:0", "default"});
  // The tag names HEVC; an H.264 stream under it makes the muxer fail.
  const bool hevc_copy = mode == TrimMode::copy && (in.video_entry == "hvc1" || in.video_entry == "hev1");
  if (mode == TrimMode::hardware || hevc_copy) a.insert(a.end(), {"-tag:v", "hvc1"});
  // The progress lines go to standard output, where read_progress parses them. faststart moves the
  // movie box to the front, so playback can start before the whole file is loaded.
  a.insert(a.end(), {"-movflags", "+faststart", "-progress", "pipe:1", "-f", "mp4", in.output.native()});
  return a;
}

// Encodes a generated black picture and discards the result, so the exit status tells whether
// hevc_nvenc works here without needing a clip.
std::vector<std::string> nvenc_probe_args() {
  return {"-hide_banner", "-loglevel", "error", "-nostdin", "-f",     "lavfi", "-i", "color=black:s=128x128:r=5:d=0.2",
          "-frames:v",    "3",         "-c:v",  "hevc_nvenc", "-f", "null",  "-"};
}

// With out_length 10, "out_time_us=2500000" gives 25. Other keys and values that are not plain
// numbers, such as "N/A", give nothing. out_length is the length of the result, after any speed
// change.
std::optional<double> progress_pct(std::string_view line, double out_length) {
  if (!line.starts_with("out_time_us=")) return std::nullopt;
  const std::string value(trim(line.substr(12)));
  if (value.empty()) return std::nullopt;
  char* end = nullptr;
  const double us = std::strtod(value.c_str(), &end);
  // The whole value must be consumed, so a number with trailing text is refused too.
  if (end != value.c_str() + value.size() || !std::isfinite(us)) return std::nullopt;
  const double pct = out_length > 0 ? 100.0 * (us / 1e6) / out_length : 100.0;
  return std::clamp(pct, 0.0, 100.0);
}

// --- Strips.

namespace {
// Without a probe a minute is assumed; the floor of one second keeps the division in strip_rate
// sound for a duration of 0.
double strip_length(const std::optional<Probe>& probe) { return probe ? std::max(probe->duration, 1.0) : 60.0; }
}  // namespace

// Frames per second that spread 16 pictures over the clip: 32 seconds give 0.50000.
std::string strip_rate(const std::optional<Probe>& probe) { return fmt::format("{:.5f}", 16.0 / strip_length(probe)); }

std::string strip_span(const std::optional<Probe>& probe) { return fmt::format("{:.5f}", strip_length(probe)); }

std::vector<std::string> strip_args(const std::string& rate, const std::string& span, const fs::path& clip,
                                    const fs::path& out, bool key_frames_only) {
  std::vector<std::string> a;
  if (key_frames_only) a = {"-skip_frame", "nokey"};
  // tpad repeats the last frame for another span, so the tile filter gets its 16 pictures even
  // when the clip yields fewer. One output frame is one full sheet.
  a.insert(a.end(), {"-i", clip.native(), "-an", "-vf",
                     fmt::format("tpad=stop_mode=clone:stop_duration={},fps={}:round=down,scale=192:-2,tile={}x1", span,
                                 rate, 16),
                     "-frames:v", "1", "-q:v", "5", out.native()});
  return a;
}

fs::path strip_path(const fs::path& clips_dir, const FileStamp& stamp) {
  return clips_dir / ".thumbs" / (thumb_key(stamp) + "_strip.jpg");
}

// --- Highlight reels.

std::vector<Clip> select_highlights(std::vector<Clip> clips, int64_t now_secs, uint64_t days) {
  // 0 days counts as 1 and anything above 60 as 60. Clip times are in milliseconds, hence the
  // factor on the next line.
  const int64_t n = static_cast<int64_t>(std::clamp<uint64_t>(days, 1, 60));
  const int64_t from_ms = (now_secs - n * 86400) * 1000;
  std::vector<Clip> kept;
  for (Clip& c : clips)
    if (c.modified >= from_ms && c.duration >= 3.0 && !std::string_view(c.name).starts_with("Highlights"))
      kept.push_back(std::move(c));
  std::stable_sort(kept.begin(), kept.end(), [](const Clip& a, const Clip& b) { return a.modified < b.modified; });
  // The list is sorted oldest first, so erasing from the front keeps the 12 newest, still in
  // playing order.
  if (kept.size() > 12) kept.erase(kept.begin(), kept.end() - 12);
  return kept;
}

// Takes up to 7 seconds that end 0.8 before the clip does: 30 seconds give start 22.2 and length
// 7, while 3 seconds give start 0 and length 2.2.
Segment highlight_segment(double duration) {
  const double end = std::max(duration - 0.8, 0.5);
  const double start = std::max(end - 7.0, 0.0);
  return {start, end - start};
}

std::string highlight_graph(const std::vector<Clip>& clips) {
  const size_t n = clips.size();
  std::string g;
  size_t silent = 0;
  for (size_t i = 0; i < n; ++i) {
    // concat needs the same picture size and pixel shape from every input, so each clip is fitted
    // into 1920x1080 and padded with bars.
    g += fmt::format(
        "[{0}:v:0]scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,fps=60,"
        "setsar=1,format=yuv420p[v{0}];",
        i);
    // Clips without sound take a silent input, numbered after all the clips: with three clips of
    // which the last two are silent, those use inputs 3 and 4.
    const std::string source =
        clips[i].audioTracks == 0 ? fmt::format("[{}:a]", n + silent++) : fmt::format("[{}:a:0]", i);
    g += fmt::format("{}aresample=48000,aformat=channel_layouts=stereo[a{}];", source, i);
  }
  for (size_t i = 0; i < n; ++i) g += fmt::format("[v{0}][a{0}]", i);
  return g + fmt::format("concat=n={}:v=1:a=1[v][a]", n);
}

std::vector<std::string> highlight_args(const std::vector<Clip>& clips, const fs::path& output) {
  std::vector<std::string> a;
  for (const Clip& c : clips) {
    const Segment s = highlight_segment(c.duration);
    a.insert(a.end(), {"-ss", fmt::format("{:.2f}", s.start), "-t", fmt::format("{:.2f}", s.length), "-i", c.path});
  }
  // Adds the silent inputs in clip order, which is the numbering highlight_graph counts on. Each
  // lasts as long as its clip's segment.
  for (const Clip& c : clips) {
    if (c.audioTracks != 0) continue;
    a.insert(a.end(), {"-f", "lavfi", "-t", fmt::format("{:.2f}", highlight_segment(c.duration).length), "-i",
                       "anullsrc=r=48000:cl=stereo"});
  }
  a.insert(a.end(), {"-filter_complex", highlight_graph(clips), "-map", "[v]", "-map", "[a]", "-c:v", "libx264",
                     "-preset", "veryfast", "-crf", "21", "-c:a", "aac", "-b:a", "160k", "-movflags", "+faststart",
                     output.native()});
  return a;
}

// --- Files.

bool is_whole_file(const fs::path& p) {
  struct ::stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

Result<fs::path> reserve_hidden(const fs::path& dir, const std::string& stem, const std::string& suffix) {
  // mkostemps needs exactly six X before the suffix and overwrites them in this string, so name
  // then holds the real path.
  std::string name = (dir / (".~" + stem + ".XXXXXX" + suffix)).native();
  const int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno);
  ::close(fd);
  // The empty file stays behind to hold the name; the caller has to fill or remove it.
  return fs::path(name);
}

// --- The trim's ffmpeg.

namespace {

// The pipe and the callback are held by reference, so the caller must keep both alive until this
// task ends.
rt::Task<void> read_progress(proc::Pipe& pipe, double out_length, const std::function<void(double)>& progress) {
  std::string pending;
  char buf[8192];
  for (;;) {
    const size_t n = co_await pipe.read_some(std::span<char>(buf, sizeof buf));
    if (n == 0) break;
    pending.append(buf, n);
    size_t nl;
    // A read may end in the middle of a line; the rest stays in pending until its newline arrives.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string_view line = std::string_view(pending).substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto pct = progress_pct(line, out_length); pct && progress) progress(*pct);
      pending.erase(0, nl + 1);
    }
    // Bounds the memory when the output never sends a newline.
    if (pending.size() > 64 * 1024) pending.clear();
  }
}

rt::Task<void> read_all(proc::Pipe& pipe, std::string& out) {
  char buf[8192];
  for (;;) {
    const size_t n = co_await pipe.read_some(std::span<char>(buf, sizeof buf));
    if (n == 0) break;
    out.append(buf, n);
    // The error tail needs the end only.
    if (out.size() > 256 * 1024) out.erase(0, out.size() - 128 * 1024);
  }
}

}  // namespace

rt::Task<Status> run_trim_ffmpeg(fs::path program, std::vector<std::string> args, fs::path workdir, fs::path output,
                                 double out_length, std::function<void(double pct)> progress) {
  proc::Command cmd;
  cmd.program = program.native();
  // -y lets ffmpeg write over an existing output, such as the empty file reserve_hidden leaves.
  cmd.args = {"-hide_banner", "-nostats", "-loglevel", "error", "-y"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.working_dir = workdir;
  auto started = proc::spawn(cmd);
  std::error_code ec;
  if (!started) {
    fs::remove(output, ec);
    co_return std::move(started).error();
  }
  auto child = std::make_shared<proc::Process>(std::move(*started));
  proc::Pipe out = child->take_stdout();
  proc::Pipe err = child->take_stderr();
  std::string errors;
  std::optional<proc::ExitStatus> status;
  try {
    auto ex = co_await rt::asio::this_coro::executor;
    // Both pipes are drained at the same time: if only one were read, ffmpeg could block on the
    // other once it filled up. Each lane ends at its pipe's end, and the exit status is collected
    // after that.
    auto lanes = rt::all_lanes(ex, 2, [&](size_t lane) -> rt::Task<void> {
      if (lane == 0) return read_progress(out, out_length, progress);
      return read_all(err, errors);
    });
    co_await std::move(lanes);
    auto waiting = child->wait();
    status = co_await std::move(waiting);
  } catch (...) {
    // Cancelled: the child and its half-written file go with the request.
    child->kill_group(SIGKILL);
    child->wait_blocking();
    fs::remove(output, ec);
    throw;
  }
  // Exit code 0 is not enough; the output must also be a regular file with something in it.
  if (status && status->exited() && status->code() == 0 && is_whole_file(output)) co_return Status{};
  fs::remove(output, ec);
  co_return Error("ffmpeg: " + ffmpeg_error_tail(errors));
}

}  // namespace zarvo::clips
