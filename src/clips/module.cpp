/*
 * Runs gpu-screen-recorder as a replay buffer while a game is on, and carries the settings,
 * status, notices and hotkey around it. Callers such as the game hooks, set_recording and
 * set_settings do not start the recorder; they flip the atomics paused_ and restart_wanted_, and
 * the supervise task acts on them in its half-second rounds. A started recorder sits in recorder_
 * as a shared Recorder, which tasks of scope_ fill with its output and exit status. Settings are
 * immutable snapshots swapped under a lock. At the end, stop() has to take down the recorder
 * before the scope, since the scope's tasks report the exit.
 */
#include "clips/module.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "commands/job.hpp"
#include "contract/args/clips.hpp"
#include "contract/event_names.hpp"
#include "core/module_clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/stamp.hpp"
#include "core/text.hpp"
#include "logger/log.hpp"
#include "process/process.hpp"
#include "settings/settings.hpp"

namespace zarvo::clips {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// stamp_line drops the oldest lines beyond this count, so the log holds the last 200 lines of
// recorder output and start commands together.
constexpr size_t kRingSize = 200;

// Gives JSON text ready to be put into a format string: a quoted, escaped string, or the bare word
// null for an empty optional.
std::string text_or_null(const std::optional<std::string>& s) { return s ? dump_json(Json(*s)) : "null"; }

// A child whose outcome nobody waits for (xdg-open, canberra-gtk-play) is
// still reaped, by a task of the scope.
rt::Task<void> reap(std::shared_ptr<proc::Process> child) {
  // The coroutine takes the shared_ptr by value, so its own frame keeps the Process alive until
  // the child has exited, after the caller's copy is gone.
  auto waiting = child->wait();
  co_await std::move(waiting);
}

}  // namespace

ClipsSettings ClipsSettingsCodec::fresh() { return default_clips_settings(ClipsPlaces::from_environment()); }

Result<ClipsSettings> ClipsSettingsCodec::decode(const Json& json) {
  return decode_clips_settings(json, ClipsPlaces::from_environment());
}

// --- Parsing what gpu-screen-recorder and notify-send print.

std::vector<Monitor> parse_capture_options(std::string_view output) {
  // A usable line has the form "name|WxH": "DP-1|2560x1440" gives the name "DP-1", width 2560 and
  // height 1440. A line without a bar, without an 'x' after it, or with a side that is not a whole
  // number is skipped.
  std::vector<Monitor> out;
  const std::string text = utf8_lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    // On a last line without a newline, find gives npos: substr then takes all that is left, and
    // rest becomes empty, which ends the loop.
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const size_t bar = line.find('|');
    if (bar == std::string_view::npos) continue;
    const std::string_view size = line.substr(bar + 1);
    const size_t x = size.find('x');
    if (x == std::string_view::npos) continue;
    auto number = [](std::string_view t) -> std::optional<int32_t> {
      t = trim(t);
      if (t.empty()) return std::nullopt;
      int64_t v = 0;
      size_t i = 0;
      bool neg = false;
      if (t[0] == '+' || t[0] == '-') {
        neg = t[0] == '-';
        i = 1;
      }
      if (i == t.size()) return std::nullopt;
      for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        v = v * 10 + (t[i] - '0');
        // Checked after each digit, so v stays far from overflowing 64 bits however long the text
        // is. 2147483648 itself must pass here because it is valid with a minus sign; the range
        // check after the sign is applied refuses it when positive.
        if (v > (int64_t{1} << 31)) return std::nullopt;
      }
      v = neg ? -v : v;
      if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
      return static_cast<int32_t>(v);
    };
    const auto w = number(size.substr(0, x));
    const auto h = number(size.substr(x + 1));
    if (!w || !h) continue;
    Monitor m;
    // Counts accepted monitors and not lines read, so a skipped line leaves no gap and the index
    // equals the position in the vector. start_recorder relies on this when it uses the monitor
    // setting as a subscript. The first accepted monitor is marked primary.
    m.index = static_cast<uint32_t>(out.size());
    m.name = std::string(line.substr(0, bar));
    m.width = *w;
    m.height = *h;
    m.primary = out.empty();
    out.push_back(std::move(m));
  }
  return out;
}

std::string serialize_monitors(const std::vector<Monitor>& monitors) {
  std::string out = "[";
  for (const Monitor& m : monitors) {
    // More than the opening bracket in the text means an object was already written, so a comma
    // has to come first.
    if (out.size() > 1) out += ",";
    // Doubled braces are literal ones to fmt. The name is outside text and goes through dump_json
    // for quoting and escaping; the numbers are written as they are.
    out += fmt::format(R"({{"index":{},"name":{},"width":{},"height":{},"primary":{}}})", m.index,
                       dump_json(Json(m.name)), m.width, m.height, m.primary ? "true" : "false");
  }
  return out + "]";
}

AudioDevices parse_audio_devices(std::string_view output) {
  AudioDevices out;
  const std::string text = utf8_lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The name is what stands before the first bar, or the whole line when there is none.
    // "default_output|Default" is dropped as an alias, "alsa_output.x.monitor|X" goes to outputs
    // by its ".monitor" ending, and other names go to inputs.
    const std::string_view name = trim(line.substr(0, line.find('|')));
    if (name.empty() || name.starts_with("default_")) continue;
    (name.ends_with(".monitor") ? out.outputs : out.inputs).emplace_back(name);
  }
  return out;
}

std::string serialize_audio_devices(const AudioDevices& d) {
  auto list = [](const std::vector<std::string>& v) {
    Json a = Json::array();
    for (const auto& s : v) a.push_back(s);
    return dump_json(a);
  };
  // The two defaults are fixed nulls because the parser drops the "default_" lines and
  // AudioDevices carries no choice of its own.
  return fmt::format(R"({{"outputs":{},"inputs":{},"defaultOutput":null,"defaultInput":null}})", list(d.outputs),
                     list(d.inputs));
}

std::vector<std::string> recorder_args(const ClipsSettings& s, const std::string& target, const fs::path& replay) {
  // The setting's names sit one step away from the recorder's: "small" becomes "high", "high"
  // becomes "ultra", and any other value becomes "very_high". Passing the setting straight through
  // would give "high" the wrong level.
  const std::string quality = s.quality == "small" ? "high" : s.quality == "high" ? "ultra" : "very_high";
  const std::string game = s.gameDevice.empty() ? "default_output" : s.gameDevice;
  const std::string mic = s.micDevice.empty() ? "default_input" : s.micDevice;
  std::vector<std::string> a = {"-w", target, "-f", std::to_string(s.fps), "-c", "mp4", "-q", quality,
                                "-r", std::to_string(s.bufferSecs), "-cursor", s.drawMouse ? "yes" : "no"};
  if (s.gameAudio && s.mic) {
    // Three tracks, in this order: both sources mixed into one, then the game alone, then the
    // microphone alone. With no devices chosen they are "default_output|default_input",
    // "default_output" and "default_input". The mix comes first so that a player which takes only
    // the first track still has both sounds.
    a.insert(a.end(), {"-a", game + "|" + mic, "-a", game, "-a", mic});
  } else if (s.gameAudio) {
    a.insert(a.end(), {"-a", game});
  } else if (s.mic) {
    a.insert(a.end(), {"-a", mic});
  }
  // In replay mode the recorder takes a folder here, not a file name, and picks the file names
  // itself. The path goes over as its raw bytes.
  a.insert(a.end(), {"-o", replay.native()});
  return a;
}

std::vector<std::string> notify_args(const ClipNotice& n, const std::string& icon, uint32_t replace) {
  // With -p notify-send prints the notice's id, which notify_send keeps and hands back through
  // `replace`. The two hints carry a fixed tag for desktops that replace notices by tag instead of
  // by id.
  std::vector<std::string> a = {"-a", "Zarvo Clips", "-i", icon, "-t", "3500", "-p",
                                "-h", "string:x-canonical-private-synchronous:zarvo-clips",
                                "-h", "string:x-dunst-stack-tag:zarvo-clips"};
  // Zero stands for "no notice shown yet", so the first notice is sent without -r.
  if (replace != 0) a.insert(a.end(), {"-r", std::to_string(replace)});
  a.insert(a.end(), {n.title, n.sub});
  return a;
}

std::vector<std::string> plain_notify_args(const ClipNotice& n, const std::string& icon) {
  return {"-a", "Zarvo Clips", "-i", icon, "-t", "3500", n.title, n.sub};
}

std::optional<uint32_t> parse_notification_id(std::string_view out) {
  const std::string text = utf8_lossy(out);
  std::string_view t = trim(text);
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  // UINT32_MAX, 4294967295, has ten digits, so longer text cannot be an id and the 64-bit sum
  // below cannot overflow. Ten digits can still be too large: 9999999999 passes here and is
  // refused by the final range check.
  if (t.empty() || t.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

struct ClipsModule::LimitedRun {
  // Lives in the frame of a coroutine that runs a short-lived program, so the count drops on every
  // way out, early co_return included. stop() waits for the count to reach zero; the module must
  // outlive the guard, which only refers to the counter.
  explicit LimitedRun(std::atomic<int>& n) : count(n) { count.fetch_add(1); }
  ~LimitedRun() { count.fetch_sub(1); }
  std::atomic<int>& count;
};

// --- The recorder's process slot.

struct ClipsModule::Recorder {
  // The slot, the supervisor and the reading and waiting tasks share one Recorder by shared_ptr,
  // so taking it out of the slot does not destroy it under a task still using it.
  proc::Process process;
  // Read from the module's clock, so it may only be compared with deps_.clock->now() and not with
  // the system's steady clock.
  std::chrono::steady_clock::time_point spawned;
  // Set after `status` is stored, so whoever sees it true finds the final exit status. Other code
  // waits for a stopped recorder by polling it.
  std::atomic<bool> ended{false};
  // Guards status and saved; `ended` is atomic and is read without it.
  std::mutex mutex;
  std::optional<proc::ExitStatus> status;
  // Paths the recorder printed after saving its buffer, oldest first.
  std::deque<std::string> saved;
};

// --- Construction and the service's life.

ClipsModule::ClipsModule(ClipsDeps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = &real_clock();
  const ClipsPlaces places = ClipsPlaces::from_environment();
  const fs::path path = places.settings_file();
  struct ::stat st{};
  // Noted before the settings file object is made, so the choice below rests on what was on disk
  // at start. lstat does not follow links, so a link counts as present even if its target is gone.
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  StateFileOptions opts;
  opts.json.reject_duplicates = true;
  opts.json.duplicates_max_depth = 1;
  opts.log_target = std::string(kClipsTarget);
  opts.english = [] { return is_english(); };
  file_ = std::make_unique<ClipsSettingsFile>(path, opts);
  ClipsSettings s;
  // Three sources in order: the module's own file if it was there and loaded without a problem,
  // then the legacy file, then the defaults. Whichever wins is sanitized before it is stored and
  // used.
  if (existed && !file_->load_problem()) {
    s = *file_->snapshot();
  } else if (auto legacy = read_clips_settings(places.legacy_file(), places)) {
    s = std::move(*legacy);
  } else {
    s = default_clips_settings(places);
  }
  sanitize_clips_settings(s, places);
  // Written back at every start; a failure leaves the settings in force all the same.
  if (auto saved = file_->store(s); !saved) log_warn(kClipsTarget, "clips: cannot write clips.json: {}", saved.error().render());
  std::error_code ec;
  // An error is ignored on purpose: start_recorder creates the folder again together with the
  // replay folder and reports the failure there, where it matters.
  fs::create_directories(absolute_clips_dir(s.clipsDir, places), ec);
  settings_ = std::make_shared<const ClipsSettings>(std::move(s));
  VoiceDeps voice;
  voice.events = deps_.events;
  voice.data_dir = deps_.data_dir;
  voice.http = deps_.http;
  voice.endpoints = deps_.endpoints;
  voice.timings = deps_.voice_timings;
  // Asked for at call time and not copied at construction, so the voice service sees the settings
  // and the game count of that moment. It holds `this`, so the service must be stopped before the
  // module's members go.
  voice.wanted = [this] {
    const auto now = settings();
    return VoiceWanted{now->enabled, now->voice, now->voiceLang, now->micDevice, running_games_.load() != 0};
  };
  voice.save_clip = [this] { request_clip_save(true); };
  voice.push_social_event = deps_.push_social_event;
  voice_ = std::make_unique<VoiceService>(std::move(voice));
}

void ClipsModule::update_voice_listener() {
  voice_->update();
  if (deps_.update_voice_listener) deps_.update_voice_listener();
}

void ClipsModule::on_main_window_focus(bool focused) { voice_->on_main_window_focus(focused); }

// Tasks and callbacks hold `this`, so they have to end before the members are destroyed. Calling
// stop() earlier is fine: a second call starts no second shutdown of the recorder.
ClipsModule::~ClipsModule() { stop(std::chrono::milliseconds(3000)); }

void ClipsModule::start() {
  const auto s = settings();
  log_info(kClipsTarget, "clips ready: dir {}, hotkey {}, enabled {}", s->clipsDir, s->hotkey, s->enabled);
  if (!scope_.spawn(supervise())) log_warn(kClipsTarget, "clips: supervisor not started: stopping");
}

bool ClipsModule::stop(std::chrono::milliseconds limit) {
  // Only the first caller gets past the exchange and stops the recorder. A later call just waits
  // on the voice service and the scope and tells whether everything has ended.
  if (stopping_.exchange(true)) return voice_->stop(limit) && scope_.stop(limit) && limited_runs_.load() == 0;
  // One limit for the voice service, the recorder's runs and the scope.
  const auto until = std::chrono::steady_clock::now() + limit;
  // What remains of the limit, never below zero, so a slow earlier step shortens the scope's wait
  // instead of giving it a negative one.
  auto left = [until] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
  };
  // Set before the recorder is stopped: a supervisor sitting out its pause after a failure looks
  // at this flag when it wakes and so does not start a new recorder.
  paused_.store(true);
  const bool voice = voice_->stop(limit);
  stop_recorder_now();
  while (limited_runs_.load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool scope = scope_.stop(left());
  return voice && scope && limited_runs_.load() == 0;
}

void ClipsModule::setup_window() {
  // A second call does nothing, so the hotkey is not registered twice and the self-test is not
  // started twice.
  std::call_once(window_once_, [this] {
    register_hotkey(settings()->hotkey);
    if (deps_.selftest && !scope_.spawn(selftest())) log_warn(kClipsTarget, "clips selftest not started: stopping");
  });
}

std::shared_ptr<const ClipsSettings> ClipsModule::settings() const {
  // Copies only the pointer under the lock. A caller keeps a consistent snapshot even if
  // set_settings swaps in a new one meanwhile, so read several fields from one snapshot and not
  // through several calls.
  std::shared_lock lock(settings_mutex_);
  return settings_;
}

fs::path ClipsModule::clips_dir() const {
  return absolute_clips_dir(settings()->clipsDir, ClipsPlaces::from_environment());
}

Result<fs::path> ClipsModule::checked_clips_dir() const {
  // Judged anew on each call, because the folder on disk, or a link leading to it, can change
  // after set_settings has accepted it.
  return check_clips_dir(clips_dir(), ClipsDirRule::from_environment(deps_.protected_dirs));
}

Result<CheckedPath> ClipsModule::check_clip_path(std::string_view path) const {
  auto dir = checked_clips_dir();
  if (!dir) return std::move(dir).error();
  return resolve_clip_path(*dir, path);
}

bool ClipsModule::may_upload(const fs::path& resolved) const {
  auto dir = checked_clips_dir();
  if (!dir || !resolved.is_absolute() || !is_clip_name(path_to_utf8(resolved.filename()))) return false;
  // Compares path text and follows no link, so the caller must pass a path that is already
  // resolved. With the folder /home/u/Videos, /home/u/Videos/a/b.mp4 gives "a/b.mp4" and is
  // allowed, while /home/u/x.mp4 gives "../x.mp4" and is refused. The folder itself would give
  // ".".
  const fs::path rel = resolved.lexically_normal().lexically_relative(*dir);
  return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}

std::vector<fs::path> ClipsModule::served_roots() const {
  const fs::path dir = clips_dir();
  // A folder that breaks the rule yields no roots at all. One that passes is returned as
  // configured, not in its resolved form.
  if (!checked_clips_dir()) return {};
  return {dir};
}

bool ClipsModule::clips_enabled() const { return settings()->enabled; }

// --- Events and notices.

void ClipsModule::emit(std::string_view name, std::string payload) {
  deps_.events.emit_raw(name, std::move(payload));
}

void ClipsModule::emit_open_clip(const Json& payload) { deps_.events.emit("open-clip", payload); }

void ClipsModule::emit_status(std::string state, std::optional<std::string> error) {
  {
    // The lock ends before the event goes out, so a listener that asks for recorder_state() in
    // reply does not block on it. The values are copied, not moved, because the payload still
    // needs them.
    std::lock_guard lock(status_mutex_);
    status_ = {state, error};
  }
  emit(event::kClipsStatus, fmt::format(R"({{"state":{},"error":{}}})", dump_json(Json(state)), text_or_null(error)));
}

void ClipsModule::emit_toast(const std::string& text) {
  emit(event::kClipsToast, fmt::format(R"({{"kind":"error","text":{}}})", dump_json(Json(text))));
}

void ClipsModule::emit_clip_notice(const ClipNotice& n) {
  std::string payload = fmt::format(R"({{"type":"clip","kind":{},"title":{},"sub":{}}})", dump_json(Json(n.kind)),
                                    dump_json(Json(n.title)), dump_json(Json(n.sub)));
  if (deps_.push_social_event)
    deps_.push_social_event(std::move(payload));
  else
    emit(event::kSocialEvent, std::move(payload));
}

void ClipsModule::notify_clip(const ClipNotice& n) {
  emit_clip_notice(n);
  // The "saving" notice is for the page only; the desktop notice waits for the outcome.
  if (n.kind == "saving") return;
  // An icon name for the desktop's theme, used when none of the candidate files exists. Otherwise
  // the first existing file wins, so the order of deps_.icons matters.
  std::string icon = "zarvo-client";
  for (const fs::path& candidate : deps_.icons) {
    struct ::stat st{};
    if (::stat(candidate.c_str(), &st) == 0) {
      icon = candidate.native();
      break;
    }
  }
  scope_.spawn(notify_send(n, std::move(icon)));
}

void ClipsModule::give_notice(const ClipNotice& n, bool overlay) {
  if (overlay)
    notify_clip(n);
  else
    emit_clip_notice(n);
}

rt::Task<void> ClipsModule::notify_send(ClipNotice n, std::string icon) {
  if (stopping_.load()) co_return;
  LimitedRun guard(limited_runs_);
  // Passing the last id makes the new notice take the place of the old one instead of piling up.
  // Output without a readable id leaves the remembered one as it was.
  const uint32_t last = last_notification_id_.load();
  proc::Command cmd;
  cmd.program = "notify-send";
  cmd.args = notify_args(n, icon, last);
  proc::RunLimits limits;
  limits.time_limit = 10s;
  auto running = proc::run(std::move(cmd), limits);
  auto ran = co_await std::move(running);
  if (ran && ran->success()) {
    if (auto id = parse_notification_id(ran->stdout_tail)) last_notification_id_.store(*id);
    co_return;
  }
  // An older notify-send without these options: once more, plainly.
  proc::Command plain;
  plain.program = "notify-send";
  plain.args = plain_notify_args(n, icon);
  auto again = proc::run(std::move(plain), limits);
  auto plain_ran = co_await std::move(again);
  if (!plain_ran)
    log_warn(kClipsTarget, "clips: desktop notice not shown: {}", plain_ran.error().render());
  else if (!plain_ran->success())
    log_warn(kClipsTarget, "clips: desktop notice not shown: notify-send {}",
             plain_ran->timed_out || !plain_ran->status ? std::string("did not finish") : plain_ran->status->describe());
}

void ClipsModule::start_detached_child(std::string program, std::vector<std::string> args) {
  auto child = proc::spawn(proc::Command{std::move(program), std::move(args), {}, {}});
  // A program that cannot be started is no error for the caller: the sound or the opened folder is
  // an extra, and nothing is reported.
  if (!child) return;
  auto owned = std::make_shared<proc::Process>(std::move(*child));
  // The scope refuses new tasks once it is stopping. The child still has to be waited for or it
  // would stay a zombie, so this thread does it.
  if (!scope_.spawn(reap(owned))) owned->wait_blocking();
}

void ClipsModule::play_clip_sound() { start_detached_child("canberra-gtk-play", {"-i", "complete"}); }

void ClipsModule::stamp_line(std::string line) {
  // The text is built before the lock is taken, which keeps the locked part short. New entries go
  // to the back, and supervise counts on that order when it quotes the last lines.
  std::string entry = local_stamp(deps_.clock->wall(), "%H:%M:%S") + " " + std::move(line);
  std::lock_guard lock(ring_mutex_);
  ring_.push_back(std::move(entry));
  while (ring_.size() > kRingSize) ring_.pop_front();
}

std::vector<std::string> ClipsModule::log_lines() {
  std::lock_guard lock(ring_mutex_);
  return {ring_.begin(), ring_.end()};
}

std::pair<std::string, std::optional<std::string>> ClipsModule::recorder_state() {
  std::lock_guard lock(status_mutex_);
  return status_;
}

std::optional<std::string> ClipsModule::hotkey_error() {
  std::lock_guard lock(hotkey_mutex_);
  return hotkey_error_;
}

std::optional<std::string> ClipsModule::register_hotkey(const std::string& hotkey) {
  if (!deps_.register_hotkey) return std::nullopt;
  auto failed = deps_.register_hotkey(hotkey, [this] { request_clip_save(true); });
  std::lock_guard lock(hotkey_mutex_);
  if (!failed) {
    hotkey_error_.reset();
    return std::nullopt;
  }
  std::string warning =
      fmt::format(fmt::runtime(tr("Klávesu {} nejde zaregistrovat (nemáš zapnutý starý Zarvo Clips?): {}",
                                  "Cannot register the {} key (is the old Zarvo Clips app still running?): {}")),
                  hotkey, *failed);
  log_warn(kClipsTarget, "{}", warning);
  // Kept for status_json as well as returned, so the page can still show the problem after the
  // call that caused it. A later successful registration clears it.
  hotkey_error_ = warning;
  return warning;
}

// --- Settings, status and recording switches.

Result<ClipsSettings> ClipsModule::set_settings(ClipsSettings next) {
  const ClipsPlaces places = ClipsPlaces::from_environment();
  // Cleaned first, so the comparisons with the old settings, the stored file and the returned
  // value all use the same values.
  sanitize_clips_settings(next, places);
  const auto old = settings();
  // A new folder is judged before anything is stored: a folder the page
  // could then act on or upload from is never taken.
  if (next.clipsDir != old->clipsDir) {
    auto allowed = check_clips_dir(absolute_clips_dir(next.clipsDir, places),
                                   ClipsDirRule::from_environment(deps_.protected_dirs));
    if (!allowed) return std::move(allowed).error();
  }
  // The file is written before the snapshot is swapped: if writing fails, the old settings stay in
  // force in memory.
  if (auto saved = file_->store(next); !saved) return std::move(saved).error();
  {
    std::unique_lock lock(settings_mutex_);
    settings_ = std::make_shared<const ClipsSettings>(next);
  }
  if (next.clipsDir != old->clipsDir) {
    std::error_code ec;
    fs::create_directories(absolute_clips_dir(next.clipsDir, places), ec);
  }
  bool restart = next.bufferSecs != old->bufferSecs || next.postSecs != old->postSecs;
  // When the switch itself changes, paused_ below takes care of the recorder, so these options ask
  // for a restart only while the switch stays as it was.
  if (next.enabled == old->enabled)
    restart = restart || next.fps != old->fps || next.quality != old->quality || next.monitor != old->monitor ||
              next.drawMouse != old->drawMouse || next.gameAudio != old->gameAudio ||
              next.gameDevice != old->gameDevice || next.mic != old->mic || next.micDevice != old->micDevice ||
              next.audioOffsetMs != old->audioOffsetMs || next.ffmpegPath != old->ffmpegPath;
  // The recorder is stopped on its own task, never here: the supervisor ends
  // it at its next round and starts it again with the new settings.
  if (restart) restart_wanted_.store(true);
  if (next.enabled != old->enabled) {
    // Switching clips on with no game running leaves the buffer paused; on_game_start lifts the
    // pause later. Switching off pauses it whatever is running.
    const bool pause = running_games_.load() == 0 || !next.enabled;
    paused_.store(pause);
    if (pause) emit_status("paused", std::nullopt);
  }
  if (next.hotkey != old->hotkey) {
    if (auto warning = register_hotkey(next.hotkey)) return Error(*warning);
  }
  update_voice_listener();
  return next;
}

void ClipsModule::set_recording(bool on) {
  // Only sets the flag; the supervisor starts or ends the recorder at a later round, so this
  // returns at once.
  paused_.store(!on);
  if (!on) emit_status("paused", std::nullopt);
}

std::string ClipsModule::status_json() {
  const auto [state, error] = recorder_state();
  double buffered = 0;
  const auto s = settings();
  {
    std::lock_guard lock(recorder_mutex_);
    if (recorder_ && !recorder_->ended.load()) {
      const double secs = std::chrono::duration<double>(deps_.clock->now() - recorder_->spawned).count();
      // Estimated from the time since the start, because the buffer holds at most bufferSecs: with
      // a 30 s buffer, 12 s after the start gives 12 and 90 s gives 30.
      buffered = std::clamp(secs, 0.0, static_cast<double>(s->bufferSecs));
    }
  }
  const auto ffmpeg = find_ffmpeg(s->ffmpegPath, deps_.search);
  const auto hotkey = hotkey_error();
  const bool game = running_games_.load() != 0;
  const bool missing = !find_gpu_screen_recorder(deps_.search);
  return fmt::format(
      R"({{"state":{},"error":{},"bufferBytes":0,"bufferSecs":{},"ffmpeg":{},"hotkeyError":{},"gameRunning":{},"platform":"linux","recorderMissing":{},"voiceInstalled":{},"voiceError":{}}})",
      dump_json(Json(state)), text_or_null(error), dump_json(Json(buffered)),
      ffmpeg ? dump_json(Json(path_to_utf8(*ffmpeg))) : "null", text_or_null(hotkey), game ? "true" : "false",
      missing ? "true" : "false", voice_->installed(s->voiceLang) ? "true" : "false", text_or_null(voice_->error_text()));
}

// --- Game hooks.

void ClipsModule::on_game_start(const std::string& name) {
  // fetch_add returns the count before the game was added, so only the first of several games
  // lifts the pause.
  const uint64_t before = running_games_.fetch_add(1);
  if (before == 0 && settings()->enabled) {
    log_info(kClipsTarget, "clips: game started ({}), buffer on", name);
    paused_.store(false);
  }
  update_voice_listener();
}

void ClipsModule::on_game_exit() {
  uint64_t before = running_games_.load();
  // Lowers the count without letting it pass below zero, which a plain subtraction would do on an
  // exit with no matching start. A failed exchange reloads `before`. Afterwards `before` is the
  // old count: 2 means one game is left and the buffer stays on, 1 or 0 means none is.
  while (before > 0 && !running_games_.compare_exchange_weak(before, before - 1)) {
  }
  if (before < 2) {
    log_info(kClipsTarget, "clips: no game running, buffer off");
    // The supervisor ends the recorder at its next round; this caller (a
    // launch worker) never waits for it.
    paused_.store(true);
    emit_status("paused", std::nullopt);
  }
  update_voice_listener();
}

// --- The supervisor: one task for the module's life.

rt::Task<void> ClipsModule::supervise() {
  uint32_t failures = 0;
  for (;;) {
    // Waits 5 s longer for each failure in a row, up to a minute: 5 s after the first, 10 s after
    // the second, 60 s from the twelfth on. The 64-bit product cannot overflow.
    const auto pause = std::chrono::seconds(std::min<uint64_t>(uint64_t{5} * failures, 60));
    // The round's cadence is real time even on a test's fake clock: it is a
    // poll, not a pause, and on a fake clock, which returns at once, the
    // loop would spin and move the module's time on by half a second a round.
    rt::asio::steady_timer tick(co_await rt::asio::this_coro::executor, 500ms);
    co_await tick.async_wait(rt::asio::use_awaitable);
    if (stopping_.load()) co_return;
    std::shared_ptr<Recorder> rec;
    {
      std::lock_guard lock(recorder_mutex_);
      rec = recorder_;
    }
    // While paused, the flag is not read, so a restart request stays set; it is cleared before the
    // next start. Otherwise the exchange takes the request, so one request stops the recorder
    // once.
    if (rec && (paused_.load() || restart_wanted_.exchange(false))) {
      co_await stop_recorder_here();
      continue;
    }
    if (paused_.load()) {
      failures = 0;
      continue;
    }
    if (!rec) {
      // The coming start reads the current settings anyway, so an older request would only stop
      // the fresh recorder again.
      restart_wanted_.store(false);
      if (failures != 0) {
        co_await rt::sleep_for(*deps_.clock, pause);
        if (paused_.load()) continue;
      }
      auto starting = start_recorder();
      if (auto started = co_await std::move(starting); !started) {
        emit_status("error", started.error().render());
        ++failures;
      }
      continue;
    }
    if (rec->ended.load()) {
      {
        std::lock_guard lock(recorder_mutex_);
        // stop_recorder_now may have emptied the slot since it was copied above, so it is cleared
        // only if it still holds this recorder.
        if (recorder_ == rec) recorder_.reset();
      }
      if (paused_.load()) continue;
      std::vector<std::string> lines = log_lines();
      std::string joined;
      // Quotes up to three lines, newest first: a log ending in b, c, d gives "d | c | b". The
      // recorder's last words usually explain the exit.
      for (size_t i = 0; i < 3 && i < lines.size(); ++i) {
        if (i) joined += " | ";
        joined += lines[lines.size() - 1 - i];
      }
      std::optional<proc::ExitStatus> status;
      {
        std::lock_guard lock(rec->mutex);
        status = rec->status;
      }
      const std::string how = status ? status->describe() : "?";
      emit_status("error", fmt::format(fmt::runtime(tr("gpu-screen-recorder skončil ({}): {}",
                                                       "gpu-screen-recorder exited ({}): {}")),
                                       how, joined));
      ++failures;
      continue;
    }
    // A recorder counts as running only after 1.5 s alive. One that dies at once never gets here,
    // so its failures keep adding up and the pause keeps growing.
    if (deps_.clock->now() - rec->spawned > 1500ms && recorder_state().first != "recording") {
      emit_status("recording", std::nullopt);
      failures = 0;
    }
  }
}

rt::Task<std::vector<Monitor>> ClipsModule::list_capture_options() {
  const auto gsr = find_gpu_screen_recorder(deps_.search);
  if (!gsr || stopping_.load()) co_return std::vector<Monitor>{};
  LimitedRun guard(limited_runs_);
  proc::Command cmd;
  cmd.program = gsr->native();
  cmd.args.push_back("--list-capture-options");
  proc::RunLimits limits;
  limits.time_limit = 5s;
  auto running = proc::run(std::move(cmd), limits);
  auto ran = co_await std::move(running);
  // Output of a run cut off by the time limit may be incomplete, so it is dropped. start_recorder
  // then gets an empty list and records "screen".
  if (!ran || ran->timed_out) co_return std::vector<Monitor>{};
  co_return parse_capture_options(ran->stdout_tail);
}

rt::Task<AudioDevices> ClipsModule::list_audio_devices() {
  const auto gsr = find_gpu_screen_recorder(deps_.search);
  if (!gsr || stopping_.load()) co_return AudioDevices{};
  LimitedRun guard(limited_runs_);
  proc::Command cmd;
  cmd.program = gsr->native();
  cmd.args.push_back("--list-audio-devices");
  proc::RunLimits limits;
  limits.time_limit = 5s;
  auto running = proc::run(std::move(cmd), limits);
  auto ran = co_await std::move(running);
  if (!ran || ran->timed_out) co_return AudioDevices{};
  co_return parse_audio_devices(ran->stdout_tail);
}

rt::Task<Status> ClipsModule::start_recorder() {
  const auto gsr = find_gpu_screen_recorder(deps_.search);
  if (!gsr)
    co_return Error(tr("gpu-screen-recorder není nainstalovaný (Arch: yay -S gpu-screen-recorder)",
                       "gpu-screen-recorder isn't installed (Arch: yay -S gpu-screen-recorder)"));
  const auto s = settings();
  const fs::path replay = clips_dir() / ".replay";
  std::error_code ec;
  fs::create_directories(replay, ec);
  if (ec) co_return Error(ec.message()).context("replay folder");
  // Buffers no save took (a crash, a save that failed half-way) go now.
  for (fs::directory_iterator it(replay, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->path().extension() == ".mp4" && it->is_regular_file(fec)) fs::remove(it->path(), fec);
  }
  auto listing = list_capture_options();
  const std::vector<Monitor> monitors = co_await std::move(listing);
  // The stored monitor index may point past the end, for instance after a monitor was unplugged or
  // when the listing failed; the recorder's own "screen" target is used then.
  const std::string target = s->monitor < monitors.size() ? monitors[s->monitor].name : "screen";
  const std::vector<std::string> args = recorder_args(*s, target, replay);
  std::string line = "start: " + dump_json(Json(gsr->native()));
  for (const auto& a : args) line += " " + dump_json(Json(a));
  stamp_line(std::move(line));
  // stop() may have begun while the listing ran, so this is checked again just before the spawn.
  // Success is returned because nothing failed; the supervisor ends itself at its next round.
  if (stopping_.load()) co_return Status{};
  emit_status("starting", std::nullopt);
  auto child = proc::spawn(proc::Command{gsr->native(), args, {}, {}});
  if (!child) co_return std::move(child).error().context("gpu-screen-recorder");
  auto rec = std::make_shared<Recorder>();
  rec->process = std::move(*child);
  rec->spawned = deps_.clock->now();
  scope_.spawn(read_output(rec, true));
  scope_.spawn(read_output(rec, false));
  // The recorder is passed as a parameter and not captured: parameters are copied into the
  // coroutine's frame, while captures would vanish with the temporary lambda as the coroutine goes
  // on.
  scope_.spawn([](std::shared_ptr<Recorder> r) -> rt::Task<void> {
    auto waiting = r->process.wait();
    auto status = co_await std::move(waiting);
    {
      std::lock_guard lock(r->mutex);
      r->status = status;
    }
    r->ended.store(true);
  }(rec));
  {
    std::lock_guard lock(recorder_mutex_);
    recorder_ = rec;
  }
  co_return Status{};
}

rt::Task<void> ClipsModule::read_output(std::shared_ptr<Recorder> rec, bool is_stdout) {
  // Both pipes are read, each by its own task, since a full pipe nobody empties would block the
  // recorder.
  proc::Pipe pipe = is_stdout ? rec->process.take_stdout() : rec->process.take_stderr();
  std::string pending;
  char buf[8192];
  auto handle = [&](std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // Read lossily and to the end: a line that is not UTF-8 never closes the
    // pipe, which would end the recorder with SIGPIPE.
    std::string line = utf8_lossy(raw);
    if (is_stdout) {
      line = std::string(trim(line));
      // On stdout, a line ending in ".mp4" is taken as the path of a saved buffer. It goes into
      // the log like any other line too.
      if (line.size() > 3 && line.ends_with(".mp4")) {
        std::lock_guard lock(rec->mutex);
        rec->saved.push_back(line);
      }
    }
    stamp_line(escape_log_text(line));
  };
  for (;;) {
    const size_t n = co_await pipe.read_some(std::span<char>(buf, sizeof buf));
    if (n == 0) break;
    pending.append(buf, n);
    size_t nl;
    // One read can hold several lines or only part of one: after "a.mp4\nb." the first line is
    // handled and "b." waits for the next read.
    while ((nl = pending.find('\n')) != std::string::npos) {
      handle(std::string_view(pending).substr(0, nl));
      pending.erase(0, nl + 1);
    }
    // A line without an end is cut, not grown without limit.
    if (pending.size() > 64 * 1024) {
      handle(pending);
      pending.clear();
    }
  }
  // The pipe closed after text without a newline; a last message from a dying recorder would
  // otherwise be lost.
  if (!pending.empty()) handle(pending);
}

rt::Task<void> ClipsModule::stop_recorder_here() {
  std::shared_ptr<Recorder> rec;
  {
    std::lock_guard lock(recorder_mutex_);
    // Moving the pointer out empties the slot under the lock, so if two stops meet, only one
    // signals the recorder and the other returns.
    rec = std::move(recorder_);
  }
  if (!rec) co_return;
  rec->process.kill(SIGINT);
  // SIGINT lets the recorder end in order, and it has 30 rounds of 100 ms, 3 s on the module's
  // clock, to do so before its whole process group is killed.
  for (int i = 0; i < 30 && !rec->ended.load(); ++i) co_await rt::sleep_for(*deps_.clock, 100ms);
  if (!rec->ended.load()) {
    rec->process.kill_group(SIGKILL);
    // Real time here: the exit comes from the system, whatever the module's clock.
    for (int i = 0; i < 500 && !rec->ended.load(); ++i) {
      rt::asio::steady_timer t(co_await rt::asio::this_coro::executor, 10ms);
      co_await t.async_wait(rt::asio::use_awaitable);
    }
  }
}

void ClipsModule::stop_recorder_now() {
  std::shared_ptr<Recorder> rec;
  {
    std::lock_guard lock(recorder_mutex_);
    rec = std::move(recorder_);
  }
  if (!rec) return;
  rec->process.kill(SIGINT);
  // The blocking counterpart of stop_recorder_here, for stop(), which is no coroutine. `ended` is
  // set by a task of the scope, so this must run before scope_.stop() and not on the thread that
  // has to run that task, or the wait would run its full length.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (!rec->ended.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  if (!rec->ended.load()) rec->process.kill_group(SIGKILL);
  // SIGKILL takes effect at once but the exit still has to be collected by the waiting task; two
  // more seconds give it time.
  const auto reaped = std::chrono::steady_clock::now() + 2s;
  while (!rec->ended.load() && std::chrono::steady_clock::now() < reaped) std::this_thread::sleep_for(10ms);
}

}  // namespace zarvo::clips
