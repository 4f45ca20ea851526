// Saving clips, the thumbnail worker and the commands of the page.
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <ctime>

#include "clips/module.hpp"
#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "contract/args/clips.hpp"
#include "contract/event_names.hpp"
#include "core/module_clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/stamp.hpp"
#include "logger/log.hpp"
#include "process/process.hpp"
#include "settings/settings.hpp"

namespace zarvo::clips {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The one label given to saves here. It travels with each queued request from request_clip_save
// through save_worker to save_one, where it names the game folder and opens the file name.
constexpr std::string_view kLabel = "Desktop";

// A file:// URI of an absolute path: every byte but the unreserved ones and
// "/" percent-encoded.
std::string file_uri(const fs::path& p) {
  std::string out = "file://";
  for (const std::string_view part : {std::string_view(p.native())}) {
    size_t start = 0;
    // The bound includes the end of the string, so a path ending in "/" runs one last round with
    // an empty piece and leaves through the break.
    while (start <= part.size()) {
      const size_t slash = part.find('/', start);
      out += percent_encode(part.substr(start, slash - start));
      if (slash == std::string_view::npos) break;
      out += "/";
      start = slash + 1;
    }
  }
  return out;
}

// Moves a file to a free name in another folder; across file systems by a
// copy that never replaces, then the source goes.
Result<fs::path> take_file(const fs::path& from, const fs::path& folder, const std::string& stem) {
  auto moved = move_to_free_name(from, folder, stem);
  // Success and every failure but a cross-device one are final. Only a rename between file
  // systems, which the kernel refuses, goes on to the copy below.
  if (moved || moved.error().sys != std::errc::cross_device_link) return moved;
  for (unsigned n = 1; n < 100000; ++n) {
    // The first try is the bare name and later ones are numbered from 2: "stem.mp4", "stem
    // (2).mp4", "stem (3).mp4".
    const fs::path target = folder / (n == 1 ? stem + ".mp4" : fmt::format("{} ({}).mp4", stem, n));
    std::error_code ec;
    // With copy_options::none an existing target is reported as file_exists and left untouched,
    // which is what moves the loop on to the next number.
    if (fs::copy_file(from, target, fs::copy_options::none, ec)) {
      // A failure to remove the source is ignored: the copy is complete by now, so its path is the
      // result either way.
      fs::remove(from, ec);
      return target;
    }
    // Only a taken name is worth another number. Any other error, such as a full disk, would meet
    // the next name too and ends the search.
    if (ec != std::errc::file_exists) return Error(ec.message());
  }
  return Error::from_errno(EEXIST);
}

}  // namespace

// --- Save requests.

void ClipsModule::request_clip_save(bool notify) {
  {
    // Requests closer than 1.2 s to the last accepted one are dropped without a notice. A dropped
    // request doesn't move the stamp, so with requests at 0, 1.0 and 1.3 s the first and third
    // pass. The stamp is set before the recorder's state is looked at, so a request refused below
    // also starts the interval.
    std::lock_guard lock(save_request_mutex_);
    const auto now = deps_.clock->now();
    if (last_save_request_ && now - *last_save_request_ < 1200ms) return;
    last_save_request_ = now;
  }
  // A copy, not the shared pointer's view: it goes into the queue, so a save keeps the folder,
  // delay and sound chosen when it was asked for even if the settings change while it waits.
  const ClipsSettings s = *settings();
  const std::string state = recorder_state().first;
  // Anything but "recording" is refused here and never reaches the queue. The recorder can still
  // end before its turn comes, so save_one checks again.
  if (state != "recording") {
    const std::string text = state == "paused"     ? tr("Nahrávání neběží — zapne se se hrou",
                                                        "Recording is off — it starts with the game")
                             : state == "starting" ? tr("Nahrávání se teprve spouští", "Recording is still starting")
                                                   : tr("Nahrávání neběží", "Recording is not running");
    // The notify flag governs only this refusal notice. The toast goes to the page in either case,
    // and the notices of an accepted save don't depend on the flag.
    if (notify) give_notice({"error", tr("Klip neuložen", "Clip not saved"), text}, s.overlay);
    emit_toast(text);
    return;
  }
  log_info(kClipsTarget, "clips: saving clip of {}", kLabel);
  give_notice({"saving", tr("Ukládám klip…", "Saving clip…"),
               fmt::format(fmt::runtime(tr("{} · posledních {} s", "{} · last {} s")), kLabel, s.bufferSecs)},
              s.overlay);
  emit(event::kClipsSaving, "null");
  bool start = false;
  {
    // The queue and saving_ change under one lock, and save_worker clears the flag under the same
    // lock when it finds the queue empty. So a request is either seen by the running worker or
    // starts a new one; it can't fall between the two, and two workers never run at once.
    std::lock_guard lock(saves_mutex_);
    saves_.emplace_back(s, std::string(kLabel));
    start = !saving_;
    saving_ = true;
  }
  // When the scope takes no more tasks, nobody will empty the queue. The requests are dropped and
  // the flag reset, otherwise later requests would wait for a worker that doesn't exist.
  if (start && !scope_.spawn(save_worker())) {
    std::lock_guard lock(saves_mutex_);
    saves_.clear();
    saving_ = false;
  }
}

// Returns true once the request is passed on, even if request_clip_save then drops it as too soon
// or refuses it because nothing is recording.
bool ClipsModule::auto_clip(std::string_view event) {
  const auto s = settings();
  if (!s->enabled) return false;
  // Each known event has its own switch in the settings; an unknown event name counts as switched
  // off.
  const bool on = event == "kill" ? s->autoKill : event == "death" ? s->autoDeath
                                             : event == "advancement" ? s->autoAdvancement : false;
  if (!on) return false;
  log_info(kClipsTarget, "clips: auto clip ({})", event);
  request_clip_save(true);
  return true;
}

// One save after another, in the order asked: each takes only the file its
// own signal made.
rt::Task<void> ClipsModule::save_worker() {
  for (;;) {
    std::pair<ClipsSettings, std::string> next;
    {
      std::lock_guard lock(saves_mutex_);
      if (saves_.empty()) {
        saving_ = false;
        co_return;
      }
      next = std::move(saves_.front());
      saves_.pop_front();
    }
    // save_one takes its settings and label by reference, so both must outlive its suspensions.
    // They do because next lives in this coroutine's frame until the await below has finished.
    const ClipsSettings& s = next.first;
    auto saving = save_one(s, next.second);
    auto saved = co_await std::move(saving);
    // A saved clip has already been announced by save_one; only failures are reported here. A
    // failure doesn't end the worker, so the requests behind it still get their turn.
    if (saved) continue;
    const std::string text = saved.error().render();
    log_warn(kClipsTarget, "clips: saving failed: {}", text);
    give_notice({"error", tr("Uložení selhalo", "Saving failed"), text}, s.overlay);
    emit_toast(fmt::format(fmt::runtime(tr("Uložení klipu selhalo: {}", "Saving the clip failed: {}")), text));
  }
}

// Waits the configured seconds, signals the recorder, finds the replay file it writes, moves that
// into the clip folder and announces the clip. Only save_worker's one-at-a-time order lets a new
// file be matched to its request, so two of these must not overlap.
rt::Task<Result<Clip>> ClipsModule::save_one(const ClipsSettings& s, const std::string& label) {
  // The wait comes before the signal, so the replay also holds what happens after the request.
  // postSecs may be fractional: 2.5 becomes 2,500,000,000 ns.
  co_await rt::sleep_for(*deps_.clock, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s.postSecs)));
  const fs::path clips = absolute_clips_dir(s.clipsDir, ClipsPlaces::from_environment());
  const fs::path replay = clips / ".replay";
  // Compared with the files' own times, so the system's clock.
  const auto requested = std::chrono::system_clock::now() - 1s;
  std::shared_ptr<Recorder> rec;
  {
    // recorder_mutex_ is held across the check and the signal, so the recorder can't be swapped in
    // between. The recorder's own mutex is taken inside it; keep that order wherever both are
    // needed.
    std::lock_guard lock(recorder_mutex_);
    rec = recorder_;
    if (rec && !rec->ended.load()) {
      {
        std::lock_guard saved_lock(rec->mutex);
        // Names left from earlier output must go before the signal is sent. Cleared afterwards,
        // the answer to this very signal could be lost; not cleared, an older file could be taken
        // for this clip.
        rec->saved.clear();
      }
      // SIGUSR1 asks gpu-screen-recorder to write out its replay buffer while it keeps recording.
      rec->process.kill(SIGUSR1);
    }
  }
  // Covers both no recorder at all and one that ended during the wait above or around the signal.
  if (!rec || rec->ended.load()) co_return Error(tr("nahrávání neběží", "recording is not running"));
  std::optional<fs::path> file;
  // Up to 150 rounds with a 100 ms pause each, so about 15 s before giving up. Each round first
  // looks at the names the recorder printed, then at the folder itself.
  for (int pass = 0; pass < 150 && !file; ++pass) {
    co_await rt::sleep_for(*deps_.clock, 100ms);
    {
      std::lock_guard lock(rec->mutex);
      while (!rec->saved.empty() && !file) {
        fs::path printed(rec->saved.front());
        // The name leaves the queue before it is judged, so a rejected one isn't looked at again
        // in the next round.
        rec->saved.pop_front();
        // Only a file in the replay folder is taken, whatever was printed.
        if (printed.parent_path().lexically_normal() == replay.lexically_normal()) file = printed;
      }
    }
    if (file) break;
    std::error_code ec;
    std::optional<std::pair<fs::file_time_type, fs::path>> newest;
    // The fallback when no usable name was printed: the newest .mp4 in the replay folder. If the
    // folder can't be opened or read on, ec ends the loop and the next round tries again.
    for (fs::directory_iterator it(replay, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code fec;
      if (it->path().extension() != ".mp4" || !it->is_regular_file(fec)) continue;
      const auto t = it->last_write_time(fec);
      if (fec) continue;
      const auto sys = fs::file_time_type::clock::to_sys(t);
      // Leaves out replays from before this request, which would otherwise be saved a second time
      // under a new name.
      if (sys < requested) continue;
      if (!newest || t >= newest->first) newest = std::make_pair(t, it->path());
    }
    if (newest) {
      // Unlike a printed name, a file found by its time may still be growing, so it gets a further
      // 400 ms before it is moved.
      co_await rt::sleep_for(*deps_.clock, 400ms);
      file = newest->second;
    }
  }
  if (!file)
    co_return Error(tr("gpu-screen-recorder replay neuložil", "gpu-screen-recorder didn't write the replay"));
  // With game folders on, a clip lands in a subfolder named after the label, here "Desktop";
  // otherwise directly in the clip folder.
  const fs::path folder = s.gameFolders ? clips / label : clips;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) co_return Error(ec.message());
  // The time is written with dashes, and take_file adds a number if two clips share the same
  // second.
  auto target = take_file(*file, folder, fmt::format("{} {}", label, local_stamp(std::chrono::system_clock::now(), "%Y-%m-%d %H-%M-%S")));
  if (!target) co_return std::move(target).error();
  // Read only after the move, so the clip carries its final path, which the notice, the thumbnail
  // job and the page's event below all use.
  auto clip = read_clip(clips, *target, probe_cache_);
  if (!clip) co_return std::move(clip).error();
  if (s.sound) play_clip_sound();
  // The size is divided by 1024 × 1024 and rounded: 50,000,000 bytes show as "48 MB".
  give_notice({"saved", tr("Klip uložen", "Clip saved"),
               fmt::format("{} · {:.0f} s · {:.0f} MB", clip->game, clip->duration,
                           static_cast<double>(clip->size) / 1048576.0)},
              s.overlay);
  log_info(kClipsTarget, "clips: saved {} ({:.1f} s, {} B)", clip->path, clip->duration, clip->size);
  queue_thumbnails(clips, {*clip});
  emit(event::kClipsSaved, serialize_clip(*clip));
  co_return std::move(*clip);
}

// --- Thumbnails: one worker, jobs in order.

void ClipsModule::queue_thumbnails(const fs::path& clips_dir, const std::vector<Clip>& clips) {
  // Both the library listing and a fresh save call this, often for the same clips, so the checks
  // below must keep a clip from being queued twice.
  bool start = false;
  {
    std::lock_guard lock(thumbs_mutex_);
    for (const Clip& clip : clips) {
      if (clip.thumb) continue;
      struct ::stat st{};
      // A clip that vanished since it was listed is skipped; without its stat there is neither a
      // key nor a thumbnail path.
      if (::stat(clip.path.c_str(), &st) != 0) continue;
      const FileStamp stamp = file_stamp(st);
      const std::string key = thumb_key(stamp);
      // Failures are remembered by a key made from the file's stat, while waiting jobs are tracked
      // by path.
      if (failed_thumbs_.count(key)) continue;
      // A path stays in the set until its job has finished, not just until it is taken from the
      // queue, so a clip being pictured right now isn't queued again.
      if (!pending_thumbs_.insert(fs::path(clip.path)).second) continue;
      thumb_jobs_.push_back(ThumbJob{clips_dir, fs::path(clip.path), thumb_path(clips_dir, stamp), key});
    }
    // Looks at the whole queue, not just at what this call added, so jobs left behind by a failed
    // spawn are picked up by the next call.
    start = !thumb_jobs_.empty() && !thumbing_;
    if (start) thumbing_ = true;
  }
  if (start && !scope_.spawn(thumbs_worker())) {
    // Unlike the save queue, the jobs are kept here and only the flag is reset.
    std::lock_guard lock(thumbs_mutex_);
    thumbing_ = false;
  }
}

rt::Task<void> ClipsModule::thumbs_worker() {
  for (;;) {
    ThumbJob job;
    {
      std::lock_guard lock(thumbs_mutex_);
      if (thumb_jobs_.empty()) {
        thumbing_ = false;
        co_return;
      }
      job = std::move(thumb_jobs_.front());
      thumb_jobs_.pop_front();
    }
    // Looked up anew for each job, so a changed ffmpeg path applies from the next thumbnail on.
    const auto ffmpeg = find_ffmpeg(settings()->ffmpegPath, deps_.search);
    // Two flags because there are three outcomes. Without ffmpeg, or without a thumbnail folder,
    // the job is neither made nor failed: it is dropped but not remembered, and the next listing
    // may queue the clip again.
    bool made = false;
    bool failed = false;
    if (ffmpeg) {
      std::error_code ec;
      fs::create_directories(job.thumb.parent_path(), ec);
      if (!ec) {
        // A file that can't be probed is still tried, with the duration of a default Probe.
        const double duration = probe_mp4(job.clip).value_or(Probe{}).duration;
        std::vector<std::string> args = thumbnail_args(duration, job.clip, job.thumb);
        fs::path program = *ffmpeg;
        auto running = run_ffmpeg(std::move(program), std::move(args));
        Status ran = co_await std::move(running);
        made = bool(ran);
        failed = !ran;
      }
    }
    // The listing was returned without this picture, so the event tells the page which clip it
    // belongs to.
    if (made)
      emit(event::kClipsThumb, fmt::format(R"({{"path":{},"thumb":{}}})", dump_json(Json(utf8_lossy(job.clip.native()))),
                                      dump_json(Json(utf8_lossy(job.thumb.native())))));
    // Taken only after ffmpeg has finished, so queue_thumbnails never waits for a running job. It
    // is released at the end of the round, before the next one locks the mutex again.
    std::lock_guard lock(thumbs_mutex_);
    pending_thumbs_.erase(job.clip);
    if (failed) {
      // The remembered keys belong to one ffmpeg path. A failure under a different path first
      // drops the older keys, then adds its own. ffmpeg is set here, since failed is only true
      // after it ran.
      if (failed_thumbs_ffmpeg_ != ffmpeg->native()) {
        failed_thumbs_.clear();
        failed_thumbs_ffmpeg_ = ffmpeg->native();
      }
      failed_thumbs_.insert(job.key);
    }
  }
}

std::vector<Clip> ClipsModule::load_clip_library(std::stop_token stop) {
  const fs::path dir = clips_dir();
  auto clips = collect_clip_files(dir, probe_cache_, stop);
  // The clips are returned at once, without waiting for the missing pictures; each follows as an
  // event from the worker.
  queue_thumbnails(dir, clips);
  return clips;
}

rt::Task<std::vector<Clip>> ClipsModule::list_clips() {
  auto scanning = rt::run_blocking([this](std::stop_token stop) { return load_clip_library(stop); });
  co_return co_await std::move(scanning);
}

std::optional<fs::path> ClipsModule::detect_ffmpeg(const std::string& configured) const {
  return find_ffmpeg(configured, deps_.search);
}

void ClipsModule::test_notification() {
  const auto s = settings();
  // Goes straight to notify_clip, so the test doesn't depend on the overlay setting or on a
  // running recorder.
  notify_clip({"saved", tr("Klip uložen", "Clip saved"),
               tr("Takhle vypadá notifikace ve hře", "This is how the in-game notification looks")});
  if (s->sound) play_clip_sound();
}

// --- The library's actions.

Status ClipsModule::delete_clip(std::string_view path) {
  auto checked = check_clip_path(path);
  if (!checked) return std::move(checked).error();
  // The resolved path is used for the file itself; the path as given is what the page knows a clip
  // by.
  return trash_file(checked->resolved);
}

Result<Clip> ClipsModule::rename_clip(std::string_view path, std::string_view name) {
  auto checked = check_clip_path(path);
  if (!checked) return std::move(checked).error();
  const auto cleaned = clean_clip_name(name);
  if (!cleaned) return Error(tr("neplatný název", "invalid name"));
  const fs::path given_name = checked->given.filename();
  // The clip keeps its extension, whatever the new name says: "a.mkv" renamed to "b" becomes
  // "b.mkv". A name without one, or ending in a bare dot, gets "mp4".
  std::string ext = given_name.has_extension() && given_name.stem() != "" ? given_name.extension().native().substr(1) : "";
  if (ext.empty()) ext = "mp4";
  const std::string new_name = *cleaned + "." + ext;
  const fs::path new_given = checked->given.parent_path() / new_name;
  // An unchanged name skips the rename, which would otherwise find the clip's own file and report
  // the name as taken.
  if (new_given.compare(checked->given) != 0) {
    // Never replaces another clip: an existing target comes back as EEXIST and gets its own
    // message.
    const int err = rename_noreplace(checked->resolved, checked->resolved.parent_path() / new_name);
    if (err == EEXIST) return Error(tr("soubor s tímto názvem už existuje", "a file with this name already exists"));
    if (err != 0) return Error::from_errno(err);
  }
  // Read back under the given folder, not the resolved one, so the page gets a path of the same
  // form it sent.
  return read_clip(clips_dir(), new_given, probe_cache_);
}

Status ClipsModule::reveal_clip(std::string_view path) {
  auto checked = check_clip_path(path);
  if (!checked) return std::move(checked).error();
  // Opens the folder holding the clip. The result covers only the path check, as the started
  // program reports nothing back.
  start_detached_child("xdg-open", {file_uri(checked->resolved.parent_path())});
  return {};
}

Status ClipsModule::open_clips_dir() {
  auto allowed = checked_clips_dir();
  if (!allowed) return std::move(allowed).error();
  const fs::path dir = clips_dir();
  std::error_code ec;
  // A clip folder that doesn't exist yet is created first, so that there is something to open.
  fs::create_directories(dir, ec);
  start_detached_child("xdg-open", {file_uri(dir)});
  return {};
}

Result<std::string> ClipsModule::video_url(std::string_view path) {
  auto checked = check_clip_path(path);
  if (!checked) return std::move(checked).error();
  // No bridge port and a bridge that isn't up both end in the same error.
  const auto bridge = deps_.bridge ? deps_.bridge() : std::nullopt;
  if (!bridge) return Error("bridge not running");
  return fmt::format("http://127.0.0.1:{}/video?k={}&p={}", bridge->port, bridge->secret,
                     percent_encode(utf8_lossy(checked->given.native())));
}

Result<ClipsSettings> ClipsModule::read_settings_record(const Json& record) {
  return decode_clips_settings(record, ClipsPlaces::from_environment());
}

// --- The commands.

void ClipsModule::register_commands(Dispatcher& d) {
  d.add("clips_get_settings", sync([this](Invocation& inv) { inv.responder.resolve_raw(clips_settings_compact(*settings())); }));
  d.add("clips_set_settings", sync([this](Invocation& inv) {
          auto a = decode_args<args::ClipsSetSettings>(inv);
          if (!a) return;
          auto decoded = read_settings_record(a->s);
          if (!decoded) {
            // A record that can't be read is rejected as a bad argument "s"; a failure to store a
            // readable one is answered below as an ordinary command error.
            inv.responder.reject(arg_error("clips_set_settings", "s", decoded.error().render()));
            return;
          }
          auto stored = set_settings(std::move(*decoded));
          if (!stored) {
            respond(inv, command_result_unit(std::move(stored).error()));
            return;
          }
          // Answers with the record as stored, not as sent.
          inv.responder.resolve_raw(clips_settings_compact(*stored));
        }));
  d.add("clips_status", sync([this](Invocation& inv) { inv.responder.resolve_raw(status_json()); }));
  // Answers as soon as the request is made. How the save went reaches the page through events, and
  // a refusal shows only as a toast because notify is false.
  d.add("clips_save", sync([this](Invocation&) -> Status {
          request_clip_save(false);
          return {};
        }));
  d.add("clips_set_recording", sync([this](Invocation& inv) {
          auto a = decode_args<args::ClipsSetRecording>(inv);
          if (!a) return;
          set_recording(a->on);
          inv.responder.resolve_raw("null");
        }));
  d.add("clips_delete", sync([this](Invocation& inv) {
          auto a = decode_args<args::ClipsDelete>(inv);
          if (!a) return;
          answer(inv, delete_clip(a->path));
        }));
  d.add("clips_rename", sync([this](Invocation& inv) {
          auto a = decode_args<args::ClipsRename>(inv);
          if (!a) return;
          auto clip = rename_clip(a->path, a->name);
          if (!clip) return answer(inv, Status(std::move(clip).error()));
          inv.responder.resolve_raw(serialize_clip(*clip));
        }));
  d.add("clips_reveal", sync([this](Invocation& inv) {
          auto a = decode_args<args::ClipsReveal>(inv);
          if (!a) return;
          Status shown = reveal_clip(a->path);
          if (!shown) return answer(inv, std::move(shown));
          inv.responder.resolve_raw("null");
        }));
  d.add("clips_open_dir", sync([this](Invocation& inv) {
          Status opened = open_clips_dir();
          if (!opened) return answer(inv, std::move(opened));
          inv.responder.resolve_raw("null");
        }));
  d.add("clips_detect_ffmpeg", sync([this](Invocation& inv) {
          auto a = decode_args<args::ClipsDetectFfmpeg>(inv);
          if (!a) return;
          const auto found = detect_ffmpeg(a->path);
          // Finding no ffmpeg is an ordinary answer, null, not a rejection.
          inv.responder.resolve_raw(found ? dump_json(Json(utf8_lossy(found->native()))) : "null");
        }));
  d.add("clips_install_voice", task([this](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::ClipsInstallVoice>(inv);
          if (!a) co_return;
          // Answered with the whole chain and not logged: the page shows it
          // beside the install button.
          Status done = co_await voice_->install(a->lang);
          if (done)
            inv.responder.resolve_raw("null");
          else
            inv.responder.reject(done.error().render());
        }));
  d.add("clips_install_ffmpeg", task([](Invocation& inv, Job&) -> rt::Task<void> {
          inv.responder.reject("Install ffmpeg with your package manager");
          co_return;
        }));
  d.add("clips_video_url", sync([this](Invocation& inv) {
          auto a = decode_args<args::ClipsVideoUrl>(inv);
          if (!a) return;
          auto url = video_url(a->path);
          if (!url) return answer(inv, Status(std::move(url).error()));
          inv.responder.resolve_raw(dump_json(Json(*url)));
        }));
  d.add("clips_log", sync([this](Invocation& inv) {
          Json lines = Json::array();
          for (auto& l : log_lines()) lines.push_back(std::move(l));
          inv.responder.resolve_raw(dump_json(lines));
        }));
  // Accepted and answered, with nothing to do.
  d.add("clips_overlay_hide", sync([](Invocation&) -> Status { return {}; }));
  d.add("clips_test_notification", sync([this](Invocation&) -> Status {
          test_notification();
          return {};
        }));
  d.add("clips_list", task([this](Invocation& inv, Job&) -> rt::Task<void> {
          auto listing = list_clips();
          const std::vector<Clip> clips = co_await std::move(listing);
          inv.responder.resolve_raw(serialize_clips(clips));
        }));
  d.add("clips_monitors", task([this](Invocation& inv, Job&) -> rt::Task<void> {
          auto listing = list_capture_options();
          auto monitors = co_await std::move(listing);
          inv.responder.resolve_raw(serialize_monitors(monitors));
        }));
  d.add("clips_devices", task([this](Invocation& inv, Job&) -> rt::Task<void> {
          auto listing = list_audio_devices();
          auto devices = co_await std::move(listing);
          inv.responder.resolve_raw(serialize_audio_devices(devices));
        }));
  register_edit_commands(d);
}

}  // namespace zarvo::clips
