// Clip editing through the real commands against what a user would run
// themselves: a copy trim of a large clip against `cp` of the same file, a
// software trim and a 12-clip highlight reel against ffmpeg run directly
// with the same arguments. Prints the load average beside each figure.
//
//   build/release/bench/edit_bench [rounds, default 3] [size in MB, default 200] [copy: the copy trim only]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "clips/edit.hpp"
#include "clips/module.hpp"
#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "commands/events.hpp"

namespace fs = std::filesystem;
using namespace zarvo;
using namespace zarvo::bench;

namespace {

// Swallows every event, so the module can be handed a working Events although nothing listens
// here.
struct NullSink final : EventSink {
  void emit(std::string_view, std::string) override {}
};

// Single quotes keep a path such as "Game 0.mp4" one word in the shell, and leave characters like
// $ unexpanded.
std::string sh_quote(const std::string& s) { return "'" + s + "'"; }

// args goes to the shell unquoted so that it splits into words; only the output path is quoted. A
// failure ends the whole program, since every later measurement needs the clip.
void make(const std::string& args, const fs::path& out) {
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " " + sh_quote(out.native());
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "ffmpeg could not make %s\n", out.c_str());
    std::exit(1);
  }
}

// One command through the dispatcher, to its answer.
std::pair<bool, std::string> call(Dispatcher& d, const std::string& name, nlohmann::json args) {
  // Shared because std::promise can only be moved: the responder's lambda keeps its own handle and
  // stays copyable.
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = promise->get_future();
  Invocation inv;
  inv.name = name;
  inv.args = std::move(args);
  // The command may answer once only; a second set_value on the same promise throws.
  inv.responder = Responder([promise](bool ok, std::string json) { promise->set_value({ok, json}); });
  d.dispatch(std::move(inv));
  // Blocks without a time limit until the command answers, from whichever thread that happens.
  return future.get();
}

// Wall seconds of one run of program, with the shell's start included. A failed run is reported on
// stderr, yet its time is still returned and counts in the median.
double direct(const std::string& program, const std::vector<std::string>& prefix, const std::vector<std::string>& args,
              const fs::path& cwd = {}) {
  // With no cwd the line starts at the program: ffmpeg with the prefix -y becomes 'ffmpeg' '-y'
  // and then the quoted args.
  std::string line = (cwd.empty() ? "" : "cd " + sh_quote(cwd.native()) + " && ") + sh_quote(program);
  for (const auto& a : prefix) line += " " + sh_quote(a);
  for (const auto& a : args) line += " " + sh_quote(a);
  // An empty stdin keeps ffmpeg from waiting for keys or reading the terminal.
  line += " </dev/null >/dev/null";
  const auto t0 = std::chrono::steady_clock::now();
  int status = 0;
  run_capture(line, status);
  if (status != 0) std::fprintf(stderr, "failed: %s\n", line.c_str());
  return secs_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, and max lifts that to 1, so each median below has at
  // least one sample.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int megabytes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  const bool copy_only = argc > 3 && std::string(argv[3]) == "copy";
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/zarvo-edit-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  // HOME now lies in the scratch folder and the XDG overrides are gone. This must come before the
  // module is made, so that folders looked up from the environment land under root.
  fs::create_directories(root / "home");
  NullSink sink;
  clips::ClipsDeps deps;
  deps.events = Events(sink);
  auto module = std::make_shared<clips::ClipsModule>(deps);
  Dispatcher dispatcher(JobRegistry::create());
  module->register_commands(dispatcher);
  const fs::path dir = module->clips_dir();
  // This binary serves the direct runs; make() takes whichever ffmpeg is on PATH.
  const auto ffmpeg = clips::find_ffmpeg("", clips::SearchPlaces::from_environment());
  if (!ffmpeg) {
    std::fprintf(stderr, "no ffmpeg\n");
    return 1;
  }

  // A large clip: noisy 720p frames at a fixed high rate, with sound.
  const fs::path big = dir / "big.mp4";
  const int secs = bench::smoke_or(2, 20);
  // The size is steered by a constant bit rate: 200 MB * 8 / 20 s = 80 Mbit/s, with minrate and
  // maxrate equal and nal-hrd=cbr padding what the encoder does not need. The division is whole,
  // so 201 MB gives 80M too. The sound comes on top.
  make(std::string("-f lavfi -i testsrc2=s=") + (bench::smoke() ? "320x180" : "1280x720") + ":r=30:d=" + std::to_string(secs) + " -f lavfi -i sine=f=440:d=" +
           std::to_string(secs) + " -c:v libx264 -preset ultrafast -g 30 -b:v " +
           std::to_string(megabytes * 8 / secs) + "M -minrate " + std::to_string(megabytes * 8 / secs) +
           "M -maxrate " + std::to_string(megabytes * 8 / secs) + "M -bufsize 8M -x264-params nal-hrd=cbr -c:a aac",
       big);
  std::printf("clip of %.1f MB\n", static_cast<double>(fs::file_size(big)) / 1e6);
  std::vector<double> ours, theirs, plain;
  // Every round times the command, ffmpeg and cp one after another, so that a change in the
  // machine's load touches all three figures.
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    // The range is the whole clip, which makes the output about as large as what cp writes.
    auto answer = call(dispatcher, "clips_trim",
                       {{"req", {{"path", big.native()}, {"start", 0}, {"end", secs}, {"audio", "all"},
                                 {"precise", false}, {"replace", false}}}});
    // Taken before the output is removed, so the cleanup is not in the figure.
    ours.push_back(secs_since(t0));
    if (!answer.first) std::fprintf(stderr, "trim failed: %s\n", answer.second.c_str());
    fs::remove(nlohmann::json::parse(answer.second)["path"].get<std::string>());
    {
      clips::TrimReq req;
      req.path = big.native();
      req.end = secs;
      req.audio = "all";
      clips::TrimInput in;
      in.clip = big;
      in.output = root / "direct.mp4";
      // avc1 is the MP4 sample entry for H.264, which is what libx264 wrote in make(). Another
      // encoder there needs another value here.
      in.video_entry = "avc1";
      plain.push_back(direct(ffmpeg->native(), {"-hide_banner", "-nostats", "-loglevel", "error", "-y"},
                             clips::trim_args(req, in)));
      fs::remove(root / "direct.mp4");
    }
    t0 = std::chrono::steady_clock::now();
    int status = 0;
    run_capture("cp " + sh_quote(big.native()) + " " + sh_quote((root / "copy.mp4").native()), status);
    theirs.push_back(secs_since(t0));
    fs::remove(root / "copy.mp4");
  }
  // The ratio is one median over the other, not the median of the rounds' ratios: 0.30 s against
  // 0.20 s gives 1.50.
  std::printf("copy trim: %.3f s, cp %.3f s, ratio %.2f (goal <= 1.5); ffmpeg directly %.3f s, load %s\n",
              median(ours), median(theirs), median(ours) / median(theirs), median(plain), load_average().c_str());
  // Leaves with the same teardown as the end of main; a step added to one belongs in the other.
  if (copy_only) {
    module->stop(std::chrono::seconds(10));
    deps.events.close();
    std::error_code ec;
    fs::remove_all(root, ec);
    rt::shutdown();
    return 0;
  }

  // A software trim of 6 s of a 480p clip, then ffmpeg with the same arguments.
  const fs::path mid = dir / "mid.mp4";
  const std::string mid_secs = bench::smoke() ? "3" : "10";
  // Start and end must lie inside mid_secs: 2 to 8 of 10 s, or 1 to 2 of 3 s in a smoke run.
  const int trim_from = bench::smoke_or(1, 2), trim_to = bench::smoke_or(2, 8);
  make(std::string("-f lavfi -i testsrc2=s=") + (bench::smoke() ? "320x180" : "854x480") + ":r=30:d=" + mid_secs +
           " -f lavfi -i sine=f=440:d=" + mid_secs + " -c:v libx264 -preset ultrafast -g 30 -c:a aac",
       mid);
  // The vectors are reused, and samples left from the copy trim would shift these medians.
  ours.clear();
  theirs.clear();
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    auto answer = call(dispatcher, "clips_trim",
                       {{"req", {{"path", mid.native()}, {"start", trim_from}, {"end", trim_to}, {"audio", "all"},
                                 {"precise", true}, {"replace", false}}}});
    ours.push_back(secs_since(t0));
    if (!answer.first) std::fprintf(stderr, "trim failed: %s\n", answer.second.c_str());
    fs::remove(nlohmann::json::parse(answer.second)["path"].get<std::string>());
    // Has to repeat the command's request above field by field, or the two runs would do different
    // work.
    clips::TrimReq req;
    req.path = mid.native();
    req.start = trim_from;
    req.end = trim_to;
    req.audio = "all";
    req.precise = true;
    clips::TrimInput in;
    in.clip = mid;
    in.output = root / "direct.mp4";
    // Matches the single sine input that mid was made with.
    in.sound_tracks = 1;
    in.video_entry = "avc1";
    // direct.mp4 stays between rounds here; -y lets the next one overwrite it.
    theirs.push_back(direct(ffmpeg->native(), {"-hide_banner", "-nostats", "-loglevel", "error", "-y"},
                            clips::trim_args(req, in)));
  }
  std::printf("software trim: %.3f s, ffmpeg directly %.3f s, ratio %.3f (goal <= 1.05), load %s\n", median(ours),
              median(theirs), median(ours) / median(theirs), load_average().c_str());

  // A reel of 12 clips of 4 s each (every one at the start of the period).
  std::vector<clips::Clip> reel;
  const size_t reel_clips = bench::smoke_or<size_t>(2, 12);
  for (size_t i = 0; i < reel_clips; ++i) {
    const fs::path f = dir / ("Game " + std::to_string(i) + ".mp4");
    make(std::string("-f lavfi -i testsrc2=s=") + (bench::smoke() ? "160x90" : "640x360") +
             ":r=30:d=4 -f lavfi -i sine=f=440:d=4 -c:v libx264 -preset ultrafast -g 30 -c:a aac",
         f);
  }
  // Both clips must go before the reel: they lie in the folder that is searched for highlights and
  // would be candidates beside the reel's own clips.
  fs::remove(big);
  fs::remove(mid);
  ours.clear();
  theirs.clear();
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    // The clips were written moments ago, so a period of one day covers them.
    auto answer = call(dispatcher, "clips_highlights", {{"days", 1}});
    ours.push_back(secs_since(t0));
    if (!answer.first) std::fprintf(stderr, "reel failed: %s\n", answer.second.c_str());
    // Removed before the folder is listed below, so that a finished reel cannot be chosen as a
    // clip there or in the next round.
    fs::remove(nlohmann::json::parse(answer.second)["path"].get<std::string>());
    // A new cache each round makes the probing start from nothing. None of this choosing is timed,
    // as direct() starts its own clock, so theirs holds ffmpeg's run alone.
    clips::ProbeCache cache;
    const auto chosen = clips::select_highlights(clips::collect_clip_files(dir, cache),
                                                 std::chrono::duration_cast<std::chrono::seconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count(),
                                                 1);
    // Another count means the direct reel was not built from the clips made above, and the ratio
    // then says little.
    if (chosen.size() != reel_clips) std::fprintf(stderr, "chose %zu clips\n", chosen.size());
    theirs.push_back(direct(ffmpeg->native(), {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"},
                            clips::highlight_args(chosen, root / "reel.mp4")));
  }
  std::printf("12-clip reel: %.3f s, ffmpeg directly %.3f s, ratio %.3f (goal <= 1.05), load %s\n", median(ours),
              median(theirs), median(ours) / median(theirs), load_average().c_str());
  // The module stops first, with up to 10 s for it, while its events can still be sent; the
  // scratch folder goes only after that. The error_code keeps a failed removal from throwing.
  module->stop(std::chrono::seconds(10));
  deps.events.close();
  std::error_code ec;
  fs::remove_all(root, ec);
  rt::shutdown();
  return 0;
}
