// The clip editor's commands: trims, strips and highlight reels.
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>

#include "clips/edit.hpp"
#include "clips/module.hpp"
#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "contract/args/clips.hpp"
#include "contract/event_names.hpp"
#include "core/clock.hpp"
#include "core/stamp.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "process/process.hpp"
#include "settings/settings.hpp"

namespace zarvo::clips {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

Error no_clip() { return Error(tr("klip neexistuje", "the clip does not exist")); }

// Gives the clip's turn back when the trim ends, however it ends.
struct Turn {
  // The map in trim_unqueued keeps only weak references, so this pointer keeps the semaphore alive
  // while a trim holds its turn. It stays null for a trim that makes a new file, and the
  // destructor then releases nothing.
  std::shared_ptr<std::binary_semaphore> sem;
  Turn() = default;
  // A copy would release the same turn twice and raise a binary semaphore above its maximum of 1,
  // which is undefined behaviour.
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    if (sem) sem->release();
  }
};

}  // namespace

// The first call runs ffmpeg and keeps the answer; calls made meanwhile wait in call_once, and
// later ones read the stored value. It blocks until the child exits, so call it from a blocking
// worker, as trim_unqueued does.
bool ClipsModule::nvenc_works(const fs::path& program) {
  std::call_once(nvenc_once_, [&] {
    proc::Command cmd;
    cmd.program = program.native();
    cmd.args = nvenc_probe_args();
    auto child = proc::spawn(cmd);
    if (!child) return;
    // Its output is not wanted; closed pipes stand for the null device.
    child->take_stdout().close();
    child->take_stderr().close();
    const auto status = child->wait_blocking();
    // An exit code other than 0 and a death by signal both count as no hardware encoder.
    nvenc_ = status && status->exited() && status->code() == 0;
  });
  return nvenc_;
}

// Works in four steps: check the path and find ffmpeg, wait for the clip's turn when replacing,
// encode into a hidden file, then give that file its final name. The turn is held until the new
// clip has been read back, so a second replacing trim of the same clip starts from the finished
// result.
rt::Task<Result<Clip>> ClipsModule::trim_unqueued(TrimReq req) {
  const fs::path dir = clips_dir();
  auto checked = check_clip_path(req.path);
  if (!checked) co_return std::move(checked).error();
  const auto ffmpeg = find_ffmpeg(settings()->ffmpegPath, deps_.search);
  if (!ffmpeg) co_return Error(ffmpeg_not_found_error());
  const fs::path clip = checked->resolved;

  Turn turn;
  if (req.replace) {
    std::shared_ptr<std::binary_semaphore> sem;
    {
      std::lock_guard lock(in_place_mutex_);
      // Drops the clips no trim holds or waits for, so the map does not grow with every clip ever
      // replaced.
      std::erase_if(in_place_, [](const auto& e) { return e.second.expired(); });
      auto& slot = in_place_[clip.native()];
      // Lookup and creation share one lock, otherwise two trims of one clip could each make a
      // semaphore and run together. With one semaphore, the first trim takes the count from 1 to 0
      // and the second waits for its Turn to end.
      sem = slot.lock();
      if (!sem) {
        sem = std::make_shared<std::binary_semaphore>(1);
        slot = sem;
      }
    }
    // Waits on a blocking worker in slices of 100 ms, so a stop request is noticed between them.
    // The captured pointer keeps the semaphore alive during the wait.
    auto waiting = rt::run_blocking([sem](std::stop_token stop) {
      while (!stop.stop_requested())
        if (sem->try_acquire_for(100ms)) return true;
      return false;
    });
    if (!co_await std::move(waiting)) co_return Error::stopped();
    // Handed over only after a successful acquire; set earlier, a stopped wait would release a
    // turn that another trim still holds.
    turn.sem = std::move(sem);
  }

  // Needed here for the caption and the output length: 10 s of clip at speed 2 gives 5 s of
  // output, and progress is measured against those 5 s.
  const TrimPlan plan = plan_trim(req);
  struct Prepared {
    std::vector<std::string> args;
    fs::path output;
    fs::path workdir;
  };
  auto preparing = rt::run_blocking([&]() -> Result<Prepared> {
    struct ::stat st{};
    // Looked up after the wait, because the trim that held the turn before may have removed or
    // replaced the clip.
    if (::stat(clip.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return no_clip();
    const auto probe = probe_mp4(clip);
    TrimInput in;
    in.clip = clip;
    // A clip that cannot be probed is still trimmed, as one with no sound tracks and an unknown
    // video entry.
    in.sound_tracks = probe ? probe->sound_tracks : 0;
    in.video_entry = probe ? probe->video_entry : "";
    if (!plan.caption.empty()) in.font = choose_font(default_fonts());
    if (req.precise) in.nvenc = nvenc_works(*ffmpeg);
    // Reserved beside the clip, so the later rename stays within one folder. "Game.mp4" gives
    // ".~Game.trim.XXXXXX.mp4", which is_clip_name rejects, so a scan does not list the
    // half-written file.
    auto reserved = reserve_hidden(clip.parent_path(), utf8_lossy(clip.stem().native()) + ".trim", ".mp4");
    if (!reserved) return std::move(reserved).error();
    in.output = *reserved;
    // The font option names its file without a folder, so ffmpeg has to run in the font's folder.
    // That is why the clip and output paths must be absolute.
    Prepared p{trim_args(req, in), in.output, in.font ? in.font->dir : fs::path()};
    return p;
  });
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::move(prepared).error();

  // Progress events carry the path as the page sent it, not the resolved one, so the page can
  // match them to its request.
  const std::string page_path = req.path;
  auto progress = [this, page_path](double pct) {
    emit(event::kClipsTrimProgress, fmt::format(R"({{"path":{},"pct":{}}})", dump_json(Json(page_path)), dump_json(Json(pct))));
  };
  auto running = run_trim_ffmpeg(*ffmpeg, prepared->args, prepared->workdir, prepared->output, plan.out_length(),
                                 progress);
  // run_trim_ffmpeg removes the output itself when it fails, so no cleanup is needed here.
  if (auto ran = co_await std::move(running); !ran) co_return std::move(ran).error();

  const fs::path output = prepared->output;
  const bool replace = req.replace;
  auto finishing = rt::run_blocking([&]() -> Result<fs::path> {
    if (replace) {
      // The original goes only now that its replacement is whole; when it
      // cannot go, the trimmed file stays under its hidden name.
      if (!trash_file(clip)) return Error(tr("nelze nahradit originál", "cannot replace the original"));
      if (std::rename(output.c_str(), clip.c_str()) != 0) return Error::from_errno(errno);
      return clip;
    }
    // "Game" becomes "Game (trim)", or the Czech word in its place, and move_to_free_name adds a
    // number when that name is taken.
    const std::string stem = fmt::format("{} ({})", utf8_lossy(clip.stem().native()), tr("střih", "trim"));
    auto moved = move_to_free_name(output, clip.parent_path(), stem);
    if (!moved) {
      std::error_code ec;
      fs::remove(output, ec);
    }
    return moved;
  });
  auto final_path = co_await std::move(finishing);
  if (!final_path) co_return std::move(final_path).error();
  // The reply keeps the page's own spelling of a replaced clip.
  const fs::path reply = replace && fs::path(req.path).is_absolute() ? fs::path(req.path) : *final_path;
  // The probe cache is keyed by path and file stamp, so a replaced clip with a new size or time is
  // probed afresh although its path is the same.
  co_return read_clip(dir, reply, probe_cache_);
}

// The strip's name comes from the clip's stamp, so a finished strip is reused until the clip
// changes. A new one is built under a hidden name and renamed at the end, so a reader of the final
// name does not meet a partial picture.
rt::Task<Result<fs::path>> ClipsModule::thumb_strip(fs::path program, fs::path dir, fs::path clip) {
  struct Plan {
    fs::path strip;
    fs::path temp;
    std::string rate;
    std::string span;
    bool ready = false;
  };
  auto planning = rt::run_blocking([&]() -> Result<Plan> {
    struct ::stat st{};
    if (::stat(clip.c_str(), &st) != 0) return Error::from_errno(errno);
    Plan p;
    p.strip = strip_path(dir, file_stamp(st));
    if (is_whole_file(p.strip)) {
      p.ready = true;
      return p;
    }
    std::error_code ec;
    fs::create_directories(p.strip.parent_path(), ec);
    if (ec) return Error::from_code(ec);
    const auto probe = probe_mp4(clip);
    p.rate = strip_rate(probe);
    p.span = strip_span(probe);
    // Lies in the strip's own folder, which must exist by now, so that the final rename does not
    // cross file systems.
    auto temp = reserve_hidden(p.strip.parent_path(), p.strip.stem().native(), ".jpg");
    if (!temp) return std::move(temp).error();
    p.temp = *temp;
    return p;
  });
  auto plan = co_await std::move(planning);
  if (!plan) co_return std::move(plan).error();
  if (plan->ready) co_return plan->strip;
  std::error_code ec;
  // Key frames only, unless the clip has too few of them to fill a picture.
  for (const bool key_frames_only : {true, false}) {
    // A failed run ends the work at once. The second pass is only for a run that succeeded but
    // left the reserved file empty.
    auto running = run_ffmpeg(program, strip_args(plan->rate, plan->span, clip, plan->temp, key_frames_only));
    if (auto ran = co_await std::move(running); !ran) {
      fs::remove(plan->temp, ec);
      co_return std::move(ran).error();
    }
    if (is_whole_file(plan->temp)) break;
  }
  if (!is_whole_file(plan->temp)) {
    fs::remove(plan->temp, ec);
    co_return Error(tr("pás náhledů se nepodařilo vytvořit", "the strip could not be made"));
  }
  // Replaces a strip that another request finished meanwhile; each request writes its own hidden
  // file, so the two do not mix.
  if (std::rename(plan->temp.c_str(), plan->strip.c_str()) != 0) {
    // Saved first, because removing the file may change errno.
    const int err = errno;
    fs::remove(plan->temp, ec);
    co_return Error::from_errno(err);
  }
  co_return plan->strip;
}

rt::Task<Result<fs::path>> ClipsModule::clip_strip(std::string path) {
  auto checked = check_clip_path(path);
  if (!checked) co_return std::move(checked).error();
  const auto ffmpeg = find_ffmpeg(settings()->ffmpegPath, deps_.search);
  if (!ffmpeg) co_return Error(ffmpeg_not_found_error());
  auto making = thumb_strip(*ffmpeg, clips_dir(), checked->resolved);
  co_return co_await std::move(making);
}

// Lists the library, lets select_highlights choose, encodes into a hidden file in the clips folder
// and moves it to a free name. Every failure before that move removes the hidden file.
rt::Task<Result<Clip>> ClipsModule::highlights_unqueued(uint64_t days) {
  const auto ffmpeg = find_ffmpeg(settings()->ffmpegPath, deps_.search);
  if (!ffmpeg) co_return Error(ffmpeg_not_found_error());
  const fs::path dir = clips_dir();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(deps_.clock->wall().time_since_epoch()).count();
  ProbeCache* cache = &probe_cache_;
  auto listing = rt::run_blocking([dir, cache](std::stop_token stop) { return collect_clip_files(dir, *cache, stop); });
  const std::vector<Clip> chosen = select_highlights(co_await std::move(listing), now, days);
  if (chosen.empty()) co_return Error(tr("Za tohle období nemáš žádné klipy", "You have no clips from this period"));
  // A second reel on the same local day has the same stem and gets " (2)" from move_to_free_name.
  const std::string name = "Highlights " + local_stamp(deps_.clock->wall(), "%Y-%m-%d");
  auto reserving = rt::run_blocking([&] { return reserve_hidden(dir, name, ".mp4"); });
  auto temp = co_await std::move(reserving);
  if (!temp) co_return std::move(temp).error();
  auto running = run_ffmpeg(*ffmpeg, highlight_args(chosen, *temp));
  Status ran = co_await std::move(running);
  const fs::path made = *temp;
  // The encoder's status is examined in here, so that removing the file also happens on a blocking
  // worker.
  auto finishing = rt::run_blocking([&]() -> Result<Clip> {
    std::error_code ec;
    if (!ran) {
      fs::remove(made, ec);
      return std::move(ran).error();
    }
    const Error not_saved("the highlights video wasn't saved");
    if (!is_whole_file(made)) {
      fs::remove(made, ec);
      return not_saved;
    }
    auto moved = move_to_free_name(made, dir, name);
    if (!moved) {
      fs::remove(made, ec);
      return std::move(moved).error();
    }
    auto clip = read_clip(dir, *moved, *cache);
    if (!clip) return not_saved;
    return clip;
  });
  co_return co_await std::move(finishing);
}

// Thumbnails are queued only once the clip has its final name, since a thumbnail is looked up by
// the stamp of the finished file.
rt::Task<Result<Clip>> ClipsModule::trim_clip(TrimReq req) {
  auto trimming = trim_unqueued(std::move(req));
  auto clip = co_await std::move(trimming);
  if (clip) queue_thumbnails(clips_dir(), {*clip});
  co_return clip;
}

rt::Task<Result<Clip>> ClipsModule::highlights(uint64_t days) {
  auto making = highlights_unqueued(days);
  auto clip = co_await std::move(making);
  if (clip) queue_thumbnails(clips_dir(), {*clip});
  co_return clip;
}

void ClipsModule::register_edit_commands(Dispatcher& d) {
  // Only the outermost text of a failure reaches the page.
  auto fail = [](Invocation& inv, const Error& e) { inv.responder.reject(e.message()); };
  d.add("clips_trim", task([this, fail](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::ClipsTrim>(inv);
          if (!a) co_return;
          auto req = read_trim_req(a->req);
          if (!req) {
            // An unreadable request object is reported as an error of the argument "req", unlike
            // failures of the trim itself, which go through fail.
            inv.responder.reject(arg_error("clips_trim", "req", req.error().render()));
            co_return;
          }
          auto trimming = trim_clip(std::move(*req));
          auto clip = co_await std::move(trimming);
          if (!clip) co_return fail(inv, clip.error());
          inv.responder.resolve_raw(serialize_clip(*clip));
        }));
  d.add("clips_strip", task([this, fail](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::ClipsStrip>(inv);
          if (!a) co_return;
          auto making = clip_strip(a->path);
          auto strip = co_await std::move(making);
          if (!strip) co_return fail(inv, strip.error());
          // A bare JSON string; bytes of the path that are not UTF-8 are replaced, as JSON text
          // must be valid UTF-8.
          inv.responder.resolve_raw(dump_json(Json(utf8_lossy(strip->native()))));
        }));
  d.add("clips_highlights", task([this, fail](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::ClipsHighlights>(inv);
          if (!a) co_return;
          auto making = highlights(a->days);
          auto clip = co_await std::move(making);
          if (!clip) co_return fail(inv, clip.error());
          inv.responder.resolve_raw(serialize_clip(*clip));
        }));
}

}  // namespace zarvo::clips
