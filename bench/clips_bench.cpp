// The clip library against the programs a user would reach for: a cold
// listing of 200 clips (every file probed by the box reader) against ffprobe
// of the same files; a warm listing of 2,000 clips against `find -printf`;
// 50 thumbnails through the thumbnail worker against the same ffmpeg command
// lines run one after another. Prints the load average beside each figure.
//
//   build/release/bench/clips_bench [rounds, default 3]
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "clips/library.hpp"
#include "clips/module.hpp"
#include "clips/tools.hpp"
#include "commands/events.hpp"

namespace fs = std::filesystem;
using namespace zarvo;
using namespace zarvo::bench;

namespace {

// Builds a scratch folder of copies of one generated clip and times the library's work on it, each
// time next to shell commands doing comparable work. The three parts run in order: cold listing,
// warm listing, thumbnails. Each gathers seconds into ours and theirs, which are cleared between
// parts, and prints medians and their ratio. In the thumbnail part this sink is the link back from
// the module: it counts clips-thumb events, and main polls that atomic count to learn when the
// queue is done.
struct CountingSink final : EventSink {
  std::atomic<int> thumbs{0};
  void emit(std::string_view event, std::string) override {
    if (event == "clips-thumb") thumbs.fetch_add(1);
  }
};

// Two seconds of plain blue video with the one silent input mapped three times, so the file
// carries three audio tracks. The -t 2 is needed because anullsrc has no end of its own. Without a
// sample nothing else can run, hence the exit.
fs::path make_sample(const fs::path& dir) {
  const fs::path out = dir / "sample.mp4";
  const std::string cmd =
      "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i color=c=blue:s=160x90:d=2:r=10 "
      "-f lavfi -i anullsrc=r=8000:cl=mono -t 2 -map 0:v -map 1:a -map 1:a -map 1:a "
      "-c:v libx264 -preset ultrafast -c:a aac '" + out.native() + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the sample clip\n");
    std::exit(1);
  }
  return out;
}

// n copies, a tenth of them in label folders, each with its own time.
void fill(const fs::path& dir, const fs::path& sample, int n) {
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) {
    // Clips 0, 10, 20 and so on go into label folders, the rest straight into dir. Clip 0 lands in
    // "Game 0", clip 10 in "Game 3" (10 % 7), clip 20 in "Game 6".
    const fs::path folder = i % 10 == 0 ? dir / ("Game " + std::to_string(i % 7)) : dir;
    fs::create_directories(folder);
    const fs::path f = folder / ("Clip " + std::to_string(i) + ".mp4");
    fs::copy_file(sample, f, fs::copy_options::overwrite_existing);
    // The copies have the same bytes and size, so the time is what sets them apart: clip 0 is the
    // newest, clip 5 about five seconds older.
    fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::seconds(i));
  }
}

// Wraps without escaping, so s must hold no single quote.
std::string sh_quote(const std::string& s) { return "'" + s + "'"; }

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for text that is no number, and max lifts that to 1, so each median has at least
  // one figure.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // mkdtemp writes the final name into this buffer, so it has to be a writable array.
  char tmpl[] = "/tmp/zarvo-clips-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  // HOME now points into the scratch folder, so settings looked up through it come from there and
  // not from the user's own home.
  fs::create_directories(root / "home");
  const fs::path sample = make_sample(root);

  // Cold listing of 200 clips against ffprobe of each.
  const fs::path cold = root / "cold";
  const int cold_clips = bench::smoke_or(5, 200);
  fill(cold, sample, cold_clips);
  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    clips::ProbeCache cache;  // cold: nothing probed yet
    auto t0 = std::chrono::steady_clock::now();
    // Cold refers to the ProbeCache alone; nothing here drops the kernel's cache of the files just
    // written.
    const auto listed = clips::collect_clip_files(cold, cache);
    ours.push_back(secs_since(t0));
    if (listed.size() != static_cast<size_t>(cold_clips)) std::fprintf(stderr, "listed %zu clips\n", listed.size());
    if (r > 0) continue;  // the reference takes long: one round of it
    t0 = std::chrono::steady_clock::now();
    int status = 0;
    // Depth 2 takes in the label folders, and the \; form starts one ffprobe per file.
    run_capture("find " + sh_quote(cold.native()) + " -maxdepth 2 -name '*.mp4' -exec ffprobe -v error -show_entries "
                "format=duration -of csv=p=0 {} \\; | wc -l",
                status);
    theirs.push_back(secs_since(t0));
  }
  std::printf("cold listing, 200 clips: %.4f s, ffprobe %.3f s, ratio %.3f (goal <= 0.1), load %s\n", median(ours),
              median(theirs), median(ours) / median(theirs), load_average().c_str());

  // Warm listing of 2,000 clips against find -printf.
  const fs::path warm = root / "warm";
  fill(warm, sample, bench::smoke_or(5, 2000));
  ours.clear();
  theirs.clear();
  clips::ProbeCache cache;
  // An untimed pass fills the cache, so the rounds below measure only listings that find it
  // filled.
  clips::collect_clip_files(warm, cache);
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    clips::collect_clip_files(warm, cache);
    ours.push_back(secs_since(t0));
    t0 = std::chrono::steady_clock::now();
    int status = 0;
    run_capture("find " + sh_quote(warm.native()) + " -maxdepth 2 -name '*.mp4' -printf '%s %T@\\n' >/dev/null", status);
    theirs.push_back(secs_since(t0));
  }
  std::printf("warm listing, 2000 clips: %.4f s, find -printf %.4f s, ratio %.2f (goal <= 3), load %s\n",
              median(ours), median(theirs), median(ours) / median(theirs), load_average().c_str());

  // 50 thumbnails through the worker against the same command lines.
  const auto ffmpeg = clips::find_ffmpeg("", clips::SearchPlaces::from_environment());
  if (!ffmpeg) {
    std::fprintf(stderr, "no ffmpeg\n");
    return 1;
  }
  const fs::path thumbs = root / "thumbs";
  const int thumb_clips = bench::smoke_or(2, 50);
  fill(thumbs, sample, thumb_clips);
  ours.clear();
  theirs.clear();
  for (int r = 0; r < rounds; ++r) {
    std::error_code ec;
    // Thumbnails left from before would spare the worker its work. The error_code form keeps a
    // failed removal from throwing.
    fs::remove_all(thumbs / ".thumbs", ec);
    // A new sink each round starts the count at zero. It is declared before the module and the
    // inner block ends the module first, so the sink outlives it.
    CountingSink sink;
    clips::ClipsDeps deps;
    deps.events = Events(sink);
    {
      clips::ClipsModule module(deps);
      clips::ProbeCache c;
      const auto list = clips::collect_clip_files(thumbs, c);
      // The clock starts after the listing, so only queueing and making the thumbnails count.
      auto t0 = std::chrono::steady_clock::now();
      module.queue_thumbnails(thumbs, list);
      while (sink.thumbs.load() < thumb_clips) {
        if (secs_since(t0) > 300) {
          std::fprintf(stderr, "only %d of %d thumbnails after 300 s\n", sink.thumbs.load(), thumb_clips);
          return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Taken before stop, so shutting the worker down is not part of the figure.
      ours.push_back(secs_since(t0));
      module.stop(std::chrono::seconds(10));
    }
    deps.events.close();
    fs::remove_all(thumbs / ".thumbs", ec);
    // ffmpeg does not create missing folders for its output, so the emptied one is made again.
    fs::create_directories(thumbs / ".thumbs");
    std::string script;
    // The script is put together before the clock starts; listing, stat calls and quoting stay out
    // of the direct figure.
    for (const auto& clip : clips::collect_clip_files(thumbs, cache)) {
      struct ::stat st{};
      ::stat(clip.path.c_str(), &st);
      std::string line = sh_quote(ffmpeg->native()) + " -hide_banner -nostdin -loglevel error -y";
      // The arguments and target path come from the library's own functions, with the stamp taken
      // from the clip's stat.
      for (const auto& a : clips::thumbnail_args(clip.duration, clip.path, clips::thumb_path(thumbs, clips::file_stamp(st))))
        line += " " + sh_quote(a);
      // One line per clip, which sh runs one after another.
      script += line + " </dev/null >/dev/null\n";
    }
    const fs::path script_file = root / "thumbs.sh";
    {
      FILE* f = std::fopen(script_file.c_str(), "w");
      std::fputs(script.c_str(), f);
      std::fclose(f);
    }
    auto t0 = std::chrono::steady_clock::now();
    int status = 0;
    run_capture("sh " + sh_quote(script_file.native()), status);
    if (status != 0) std::fprintf(stderr, "the direct ffmpeg runs failed\n");
    theirs.push_back(secs_since(t0));
  }
  std::printf("50 thumbnails: %.3f s, ffmpeg directly %.3f s, ratio %.3f (goal <= 1.1), load %s\n", median(ours),
              median(theirs), median(ours) / median(theirs), load_average().c_str());
  std::error_code ec;
  fs::remove_all(root, ec);
  rt::shutdown();
  return 0;
}
