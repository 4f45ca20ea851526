#pragma once
// The clip recorder as one service the App owns: the settings (clips.json),
// the replay recorder's supervisor (gpu-screen-recorder kept running while a
// game runs), saving clips with their notices, the library and its
// thumbnails. Everything it starts in the background (the supervisor, the
// recorder's output readers, the one save worker, the one thumbnail worker,
// notifications) runs in its task scope and ends with stop(), which also
// ends the recorder.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "clips/edit.hpp"
#include "clips/library.hpp"
#include "clips/settings.hpp"
#include "clips/tools.hpp"
#include "clips/voice.hpp"
#include "commands/command_module.hpp"
#include "commands/events.hpp"
#include "core/clock.hpp"
#include "core/service.hpp"
#include "core/state_file.hpp"
#include "core/task_scope.hpp"

namespace zarvo {
class Dispatcher;
}

namespace zarvo::clips {

inline constexpr std::string_view kClipsTarget = "zarvo_client_lib::clips";

struct ClipsSettingsCodec {
  static ClipsSettings fresh();
  static std::string encode(const ClipsSettings& s) { return encode_clips_settings(s); }
  static Result<ClipsSettings> decode(const Json& json);
};
using ClipsSettingsFile = StateFile<ClipsSettings, ClipsSettingsCodec>;

// What the bridge publishes for its local video route.
struct BridgeInfo {
  uint16_t port = 0;
  std::string secret;
};

// The ports of the subsystems around the recorder; each default does nothing
// (the later subsystems fill them in).
struct ClipsDeps {
  // Where the page's events go.
  Events events;
  // The social event log; none: the notice goes to the page as an unnumbered
  // "social-event".
  std::function<void(std::string payload)> push_social_event;
  // Told after the voice listener followed the settings and the game state
  // (the module's own voice service decides; none: nobody else listens).
  std::function<void()> update_voice_listener;
  // The data folder (the voice pack lives in its "voice" folder) and the
  // client the pack is fetched with.
  std::function<std::filesystem::path()> data_dir;
  net::HttpClient* http = nullptr;
  // The voice pack's hosts and digests.
  Endpoints endpoints = {};
  VoiceTimings voice_timings;
  // The window layer's global shortcut: registers accelerator (after dropping
  // every earlier one) with a handler for presses; the error text, or none.
  std::function<std::optional<std::string>(const std::string& accelerator, std::function<void()> on_press)>
      register_hotkey;
  std::function<std::optional<BridgeInfo>()> bridge;
  // The program's own folders (data and configuration), which the clip
  // folder may never be, hold or lie in.
  std::vector<std::filesystem::path> protected_dirs;
  SearchPlaces search = SearchPlaces::from_environment();
  // Run the recorder self-test once the window layer is up (VQ_CLIPS_TEST),
  // then end the program through `quit`.
  bool selftest = false;
  std::function<void()> quit;
  // The notification icon files tried in order.
  std::vector<std::filesystem::path> icons = {"/usr/share/icons/hicolor/128x128/apps/zarvo-client.png",
                                              "/usr/share/icons/hicolor/256x256/apps/zarvo-client.png"};
  // The pauses of saving and of the recorder's back-off and self-test, the
  // recorder's age and the stamps of the log lines and highlight reels; none:
  // real time.
  Clock* clock = nullptr;
};

struct ClipNotice {
  std::string kind;  // "saving", "saved", "error"
  std::string title;
  std::string sub;
};

struct Monitor {
  uint32_t index = 0;
  std::string name;
  int32_t width = 0;
  int32_t height = 0;
  bool primary = false;
};
std::vector<Monitor> parse_capture_options(std::string_view output);
std::string serialize_monitors(const std::vector<Monitor>& monitors);
struct AudioDevices {
  std::vector<std::string> outputs;
  std::vector<std::string> inputs;
};
AudioDevices parse_audio_devices(std::string_view output);
std::string serialize_audio_devices(const AudioDevices& devices);
// gpu-screen-recorder's arguments for the settings, the capture target and
// the replay folder.
std::vector<std::string> recorder_args(const ClipsSettings& s, const std::string& target,
                                       const std::filesystem::path& replay_dir);
// notify-send's arguments; `replace` is the last notification's number (0: none).
std::vector<std::string> notify_args(const ClipNotice& notice, const std::string& icon, uint32_t replace);
// The plain form for a notify-send without those options.
std::vector<std::string> plain_notify_args(const ClipNotice& notice, const std::string& icon);
// The number notify-send printed, or none.
std::optional<uint32_t> parse_notification_id(std::string_view out);

class ClipsModule final : public Service, public CommandModule {
 public:
  // Loads clips.json (keeping a damaged one aside as clips.json.bad before the
  // legacy file or the defaults replace it) and writes it back normalized.
  // Blocking: build it off the window's thread.
  explicit ClipsModule(ClipsDeps deps);
  ~ClipsModule() override;

  std::string_view service_name() const override { return "clips"; }
  void start() override;
  // Ends the recorder (SIGINT, SIGKILL after about 3 s), then the scope.
  bool stop(std::chrono::milliseconds limit) override;

  void register_commands(Dispatcher& dispatcher) override;

  // The window layer is up: registers the hotkey, once.
  void setup_window();
  // The folders the page may load clip files from (the clip folder while it
  // is safe to serve).
  std::vector<std::filesystem::path> served_roots() const;

  std::shared_ptr<const ClipsSettings> settings() const;
  std::filesystem::path clips_dir() const;
  // The clip folder as resolved when the folder rule (ClipsDirRule) allows
  // it, else the refusal: every action on clips and every upload asks first.
  Result<std::filesystem::path> checked_clips_dir() const;
  // A page path of something beneath the allowed clip folder.
  Result<CheckedPath> check_clip_path(std::string_view path) const;
  // Whether the page may upload this file (resolved, absolute): a clip file
  // beneath the allowed clip folder.
  bool may_upload(const std::filesystem::path& resolved) const;
  bool clips_enabled() const;
  void on_game_start(const std::string& name);
  void on_game_exit();
  void request_clip_save(bool notify);
  // The "main" window gained or lost the focus (main thread; never waits).
  void on_main_window_focus(bool focused);
  VoiceService& voice() { return *voice_; }
  // The companion mod's kill/death/advancement: true when a save was asked for.
  bool auto_clip(std::string_view event);
  // Asks the page to open a clip ("open-clip" with the payload).
  void emit_open_clip(const Json& payload);
  // The clip library, newest first, with the thumbnails it lacks queued
  // (blocking; the walk ends early once `stop` is requested).
  std::vector<Clip> load_clip_library(std::stop_token stop = {});
  // The same on the blocking pool, ended by the caller's cancellation (clips_list).
  rt::Task<std::vector<Clip>> list_clips();
  // The notice (and its sound, when on) that a saved clip shows.
  void test_notification();
  // ffmpeg as the recorder and the editor would find it from `configured`
  // (clips_detect_ffmpeg); none when there is none.
  std::optional<std::filesystem::path> detect_ffmpeg(const std::string& configured) const;

  // The settings record a caller sends (clips_set_settings' `s`), read
  // against this user's folders; fails naming what is wrong with it.
  static Result<ClipsSettings> read_settings_record(const Json& record);
  // clips_set_settings without the command layer: the stored record, or the
  // save error / hotkey warning.
  Result<ClipsSettings> set_settings(ClipsSettings next);
  void set_recording(bool on);
  // The library's actions, as the page's commands and the bridge ask them.
  Status delete_clip(std::string_view path);
  Result<Clip> rename_clip(std::string_view path, std::string_view name);
  Status reveal_clip(std::string_view path);
  Status open_clips_dir();
  Result<std::string> video_url(std::string_view path);
  // The key-frame strip of one clip (its picture's path).
  rt::Task<Result<std::filesystem::path>> clip_strip(std::string path);
  std::string status_json();
  std::vector<std::string> log_lines();
  std::pair<std::string, std::optional<std::string>> recorder_state();
  std::optional<std::string> hotkey_error();

  // The clips handed to the thumbnail worker.
  void queue_thumbnails(const std::filesystem::path& clips_dir, const std::vector<Clip>& clips);

  // The editor's outputs (clips_trim, clips_highlights): the new clip, its
  // thumbnail already queued.
  rt::Task<Result<Clip>> trim_clip(TrimReq req);
  rt::Task<Result<Clip>> highlights(uint64_t days);

  struct Recorder;

 private:
  // Clip editing (edit_commands.cpp).
  void register_edit_commands(Dispatcher& dispatcher);
  rt::Task<Result<Clip>> trim_unqueued(TrimReq req);
  rt::Task<Result<std::filesystem::path>> thumb_strip(std::filesystem::path program, std::filesystem::path clips_dir,
                                                      std::filesystem::path clip);
  rt::Task<Result<Clip>> highlights_unqueued(uint64_t days);
  bool nvenc_works(const std::filesystem::path& program);
  // The recorder self-test of VQ_CLIPS_TEST (selftest.cpp).
  rt::Task<void> selftest();

  void update_voice_listener();
  void emit(std::string_view name, std::string payload);
  void emit_status(std::string state, std::optional<std::string> error);
  void emit_toast(const std::string& text);
  void emit_clip_notice(const ClipNotice& notice);
  void notify_clip(const ClipNotice& notice);
  void give_notice(const ClipNotice& notice, bool overlay);
  void play_clip_sound();
  void stamp_line(std::string line);
  std::optional<std::string> register_hotkey(const std::string& hotkey);

  rt::Task<void> supervise();
  rt::Task<Status> start_recorder();
  rt::Task<void> stop_recorder_here();
  void stop_recorder_now();
  rt::Task<void> read_output(std::shared_ptr<Recorder> rec, bool is_stdout);
  rt::Task<void> save_worker();
  rt::Task<Result<Clip>> save_one(const ClipsSettings& s, const std::string& label);
  rt::Task<void> thumbs_worker();
  rt::Task<std::vector<Monitor>> list_capture_options();
  rt::Task<AudioDevices> list_audio_devices();
  rt::Task<void> notify_send(ClipNotice notice, std::string icon);
  void start_detached_child(std::string program, std::vector<std::string> args);

  ClipsDeps deps_;
  std::unique_ptr<ClipsSettingsFile> file_;
  mutable std::shared_mutex settings_mutex_;
  std::shared_ptr<const ClipsSettings> settings_;

  std::mutex hotkey_mutex_;
  std::optional<std::string> hotkey_error_;
  std::atomic<uint64_t> running_games_{0};
  std::mutex save_request_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_save_request_;
  std::atomic<uint32_t> last_notification_id_{0};

  // The recorder.
  std::atomic<bool> paused_{true};
  std::atomic<bool> restart_wanted_{false};
  std::mutex status_mutex_;
  std::pair<std::string, std::optional<std::string>> status_{"paused", std::nullopt};
  std::mutex ring_mutex_;
  std::deque<std::string> ring_;
  std::mutex recorder_mutex_;
  std::shared_ptr<Recorder> recorder_;

  // The one save worker: requests in order.
  std::mutex saves_mutex_;
  std::deque<std::pair<ClipsSettings, std::string>> saves_;
  bool saving_ = false;

  // The one thumbnail worker.
  struct ThumbJob {
    std::filesystem::path clips_dir, clip, thumb;
    std::string key;
  };
  std::mutex thumbs_mutex_;
  std::deque<ThumbJob> thumb_jobs_;
  std::set<std::filesystem::path> pending_thumbs_;
  // Keys ffmpeg could not picture, with the ffmpeg they failed under: not run
  // again until the program changes.
  std::set<std::string> failed_thumbs_;
  std::string failed_thumbs_ffmpeg_;
  bool thumbing_ = false;

  // The hardware encoder probe, run once, by the first precise trim.
  std::once_flag nvenc_once_;
  bool nvenc_ = false;
  // In-place trims of one clip run one after another: each holds its clip's
  // turn (by resolved path) from the start of its ffmpeg to its rename.
  std::mutex in_place_mutex_;
  std::map<std::string, std::weak_ptr<std::binary_semaphore>> in_place_;

  ProbeCache probe_cache_;
  std::once_flag window_once_;
  std::atomic<bool> stopping_{false};
  // Children run with a time limit now (listings, notifications): stop()
  // lets them end rather than cancel them mid-race with their limit.
  std::atomic<int> limited_runs_{0};
  struct LimitedRun;
  std::unique_ptr<VoiceService> voice_;
  rt::TaskScope scope_{"clips"};  // last: stops before the members go
};

}  // namespace zarvo::clips
