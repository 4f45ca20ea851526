#pragma once
// Voice commands: the microphone through parec, pw-record or ALSA, the offline
// speech library loaded from the voice pack, the phrase matching and its
// actions, the listener that runs while a game runs or the launcher has the
// focus, and the installation of the voice pack. One service the clip module
// owns: the listener thread, the capture readers and the focus timer are its
// work and end with stop().
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <stop_token>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "clips/voice_phrases.hpp"
#include "commands/events.hpp"
#include "core/endpoints.hpp"
#include "core/error.hpp"
#include "core/task.hpp"
#include "core/task_scope.hpp"

namespace zarvo::net {
class HttpClient;
}

namespace zarvo::clips {

inline constexpr std::string_view kVoiceTarget = "zarvo_client_lib::clips::voice";

// --- Capture pieces.

// The capture programs in the order they are tried, with their arguments.
struct CaptureProgram {
  std::string program;
  std::vector<std::string> args;
};
std::vector<CaptureProgram> capture_programs(const std::string& mic_device);
// Root mean square of 16-bit samples on the scale 0..1.
float block_rms(const int16_t* samples, size_t n);
// The level shown to the page: 4 × rms, at most 1.
float shown_level(float rms);

// Linear interpolation down (or up) to 16 kHz; position and previous sample
// carry over from one delivery to the next.
class VoiceResampler {
 public:
  explicit VoiceResampler(double device_rate) : ratio_(device_rate / 16000.0) {}
  std::vector<int16_t> push(const float* mono, size_t n);

 private:
  double ratio_;
  double position_ = 0;
  float previous_ = 0;
};

// --- Direct ALSA capture, the last of the three methods.

// What a capture device offers: its sample formats by name ("I16", "F32", …,
// or the library's own name for formats without one), channel and rate ranges.
struct MicOffer {
  std::vector<std::string> formats;
  unsigned channels_min = 0, channels_max = 0;
  unsigned rate_min = 0, rate_max = 0;
};
struct MicConfig {
  std::string format;
  unsigned channels = 0;
  unsigned rate = 0;
};
// The device's default configuration: the preferred format it offers, the
// fewest channels it allows (at least one), 44 100 Hz when in range, else its
// highest rate. Never fails; whether the format can be read is decided apart.
MicConfig default_mic_config(const MicOffer& offer);
// Whether a capture in this format is read ("I16", "I32", "U16", "F32", "F64").
bool mic_format_supported(std::string_view format);
// One delivery of interleaved samples in `format` to mono on -1..1: each frame
// of `channels` samples becomes their converted sum divided by `channels`,
// also for a shorter last frame.
std::vector<float> mic_to_mono(std::string_view format, const void* data, size_t samples, unsigned channels);

// Blocks of 16 kHz mono samples from a capture to the listener; unbounded,
// closed once the sending side is done and everything was taken.
class BlockChannel {
 public:
  void send(std::vector<int16_t> block);
  void close();
  struct Timeout {};
  struct Closed {};
  std::variant<std::vector<int16_t>, Timeout, Closed> receive_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::vector<int16_t>> blocks_;
  bool closed_ = false;
};

// --- The voice pack.

struct VoicePackJob {
  bool library = false;
  std::string path;    // below its host
  std::string sha256;  // expected digest of the archive
  uint64_t nominal = 0;
};
// The library job and the model job of lang ("cs": Czech, anything else
// English), with the digests the endpoints hold for them.
VoicePackJob library_job(const Endpoints& endpoints);
VoicePackJob model_job(const Endpoints& endpoints, std::string_view lang);
// Where an archive entry lands below the unpack target, by the pack's rules
// (backslashes as slashes, top folder stripped, the library's files flat);
// none for entries that are skipped (folders, the library's other files); an
// error for a name that would climb out or start at a root.
Result<std::optional<std::string>> voice_pack_entry_path(std::string_view name, bool library);
// Unpacks `zip` into `target` by those rules: first into a private staging
// folder through the checked archive reader (so no entry can write outside
// it), then the kept files moved into place.
Status install_voice_pack(const std::filesystem::path& zip, const std::filesystem::path& target, bool library,
                          std::stop_token stop = {});

// --- The service.

struct VoiceWanted {
  bool enabled = false;  // clips on
  bool voice = false;    // voice commands on
  std::string lang = "cs";
  std::string mic;
  bool game_running = false;
};

struct VoiceTimings {
  // How long the launcher counts as focused after it lost the focus.
  std::chrono::milliseconds focus_linger{120'000};
  // How long silence may last before the warning.
  std::chrono::milliseconds silence_after{10'000};
  std::chrono::milliseconds level_every{200};
  // A capture program that ends within this is passed over.
  std::chrono::milliseconds open_grace{300};
  // The listener looks at its stop flag at least this often.
  std::chrono::milliseconds wait_step{300};
  // The voice-progress events at most this often.
  std::chrono::milliseconds progress_every{100};
};

struct VoiceDeps {
  Events events;
  std::function<std::filesystem::path()> data_dir;
  std::function<VoiceWanted()> wanted;
  // A clip save with notices, as the hotkey asks for it.
  std::function<void()> save_clip;
  // Into the social event log (none: to the page as "social-event").
  std::function<void(std::string payload)> push_social_event;
  net::HttpClient* http = nullptr;
  // The pack's hosts ("voice.library", "voice.models") and digests.
  Endpoints endpoints = {};
  VoiceTimings timings;
};

class VoiceService {
 public:
  explicit VoiceService(VoiceDeps deps);
  ~VoiceService();

  // Follows the listener to the settings, the games and the focus. Never
  // waits: the decision runs on the blocking pool, one at a time.
  void update();
  // The "main" window's focus changed (called on the main thread).
  void on_main_window_focus(bool focused);
  // Stops the listener, the timer and every reader, and waits for them.
  bool stop(std::chrono::milliseconds limit);

  std::filesystem::path voice_dir() const;
  std::filesystem::path model_dir(std::string_view lang) const;
  bool installed(std::string_view lang) const;
  std::optional<std::string> error_text() const;
  // Whether a listener is running now (tests and status).
  bool listening() const;

  // clips_install_voice: downloads what is missing with progress, checks,
  // unpacks, then updates the listener and emits "clips-status" {}.
  rt::Task<Status> install(std::string lang);

  struct Capture;
  struct Listener;
  struct Recognizer;

 private:
  void decide();
  void run_listener(std::shared_ptr<Listener> listener);
  Status listen(Listener& listener);
  Result<std::shared_ptr<Capture>> open_capture(const std::string& lang, const std::string& mic,
                                                const std::shared_ptr<std::atomic<bool>>& stop);
  Result<std::shared_ptr<Capture>> open_alsa_capture(const std::string& lang, const std::string& mic,
                                                     const std::shared_ptr<std::atomic<bool>>& stop);
  void close_capture(Capture& capture);
  rt::Task<void> read_capture(std::shared_ptr<Capture> capture);
  void recognize(Recognizer& rec, const std::string& lang, const std::vector<int16_t>& block);
  void act(VoiceAction action);
  void set_error(std::optional<std::string> text);
  void emit_status();
  rt::Task<void> focus_timer();
  rt::Task<Status> download_job(const VoicePackJob& job, const std::string& url, const std::filesystem::path& file,
                                uint64_t finished, uint64_t total);

  VoiceDeps deps_;
  mutable std::mutex error_mutex_;
  std::optional<std::string> error_;

  // The listener last started.
  mutable std::mutex slot_mutex_;
  std::shared_ptr<Listener> listener_;

  // The focus rule.
  std::atomic<bool> focused_{false};
  std::atomic<uint64_t> focus_generation_{0};
  std::mutex focus_mutex_;
  std::optional<std::pair<uint64_t, std::chrono::steady_clock::time_point>> focus_due_;
  std::function<void()> wake_focus_timer_;

  std::atomic<bool> installing_{false};
  std::atomic<bool> stopping_{false};
  rt::TaskScope scope_{"voice"};  // last: stops before the members go
};

}  // namespace zarvo::clips
