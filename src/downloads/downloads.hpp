#pragma once
// The download list: long background downloads the page shows with progress,
// speed and remaining time, and lets the user pause, resume, cancel and clear.
// Workers report through the shared counters of their handle without locking.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_module.hpp"
#include "core/json.hpp"
#include "core/service.hpp"
#include "core/task_scope.hpp"
#include "net/http.hpp"

namespace zarvo {

class Clock;
class Dispatcher;
class EventSink;

struct DownloadHandle {
  uint64_t id = 0;
  net::DoneCounter done;                        // bytes received so far
  std::shared_ptr<std::atomic<uint64_t>> total;  // bytes expected, 0 while unknown
  net::Control control;                         // pause, resume and cancel of the worker's transfers
};

// What the user asked of an entry.
enum class DownloadAction { resume, pause, cancel };

// A local file standing in for a picture's address (the social service's skin
// cache), or nothing.
using LocalImageLookup = std::function<std::optional<std::filesystem::path>(const std::string& url)>;

struct DownloadsDeps {
  // Where "downloads" events go; nullptr: nowhere.
  EventSink* events = nullptr;
  // The time of the speed samples and of the event coalescing; nullptr: real
  // time.
  Clock* clock = nullptr;
  // How often the speed sampler wakes (a real timer: a fake clock in tests
  // must not turn it into a busy loop; tests sample by hand instead).
  std::chrono::milliseconds sample_period{1000};
  // The client of the picture fetch. Required.
  net::HttpClient* http = nullptr;
  // Consulted before a picture is fetched; may be empty.
  LocalImageLookup local_image;
};

// The download list and the picture fetch for the page. Made by the App; the
// workers that run long downloads (modpacks) get it from there.
class DownloadsModule final : public Service, public CommandModule, public std::enable_shared_from_this<DownloadsModule> {
 public:
  static std::shared_ptr<DownloadsModule> create(DownloadsDeps deps = {});
  // Stops, when stop() has not run yet.
  ~DownloadsModule();
  DownloadsModule(const DownloadsModule&) = delete;
  DownloadsModule& operator=(const DownloadsModule&) = delete;

  // Adds a running entry (kind "modpack"), starts the speed sampler on the
  // first call, emits "downloads". Ids count up from 1 and are never reused.
  DownloadHandle register_download(std::string name);

  // Only a running or paused entry takes the action and its status ("running",
  // "paused", "canceled"). Emits "downloads" in every case.
  void set_state(uint64_t id, DownloadAction action);

  // Called once by the worker at its end: cancel requested -> "canceled", an
  // error text -> "error", else "done" (done raised to total). Emits "downloads".
  // completed: the work itself ended (a cancel that came after it is too
  // late to have stopped anything), so no error reads "done".
  void finish(uint64_t id, std::optional<std::string> error, bool completed = false);

  // Removes every entry that is neither running nor paused. Emits "downloads".
  void clear();

  // The page's view: a JSON array of DownloadInfo objects with the keys in the
  // order id, name, kind, done, total, speed, etaSecs, status, error.
  std::string snapshot_json() const;
  Json snapshot() const;

  // Emits "downloads" with the whole list. Bursts are coalesced to about ten
  // events a second; the newest state always arrives.
  void emit();
  // Whether a coalesced "downloads" event is still to come.
  bool event_pending() const;

  // One pass of the speed sampler (the sampler task runs it every period).
  void sample_speeds();
  // Whether the sampler task is alive.
  bool sampling() const;

  // The fetch of a picture for the page as a data address. A local file named
  // by the lookup is used without a request.
  rt::Task<Result<std::string>> fetch_image_data_url(std::string url);

  // download_list, download_pause, download_resume, download_cancel,
  // download_clear and fetch_image.
  void register_commands(Dispatcher& dispatcher) override;

  // Ends the sampler task (waits for it up to limit) and the events: once
  // this returns true no thread of the module reads its clock or reaches its
  // event sink. The list itself stays usable. Safe to call more than once.
  std::string_view service_name() const override { return "downloads"; }
  bool stop(std::chrono::milliseconds limit) override;
  bool stop() { return stop(rt::TaskScope::kDefaultStopLimit); }

 private:
  struct Entry;
  struct Sampler;
  explicit DownloadsModule(DownloadsDeps deps);
  void emit_now_locked();
  void flush_event();
  void start_sampler();

  DownloadsDeps deps_;
  Clock* clock_;

  mutable std::mutex mutex_;  // the entries, and stopped_ for the sampler
  std::vector<Entry> entries_;
  uint64_t next_id_ = 1;
  bool stopped_ = false;

  // Also serialises the emits, so an older list never arrives last.
  mutable std::mutex emit_mutex_;
  std::chrono::steady_clock::time_point last_emit_{};
  bool ever_emitted_ = false;
  bool flush_scheduled_ = false;
  bool events_stopped_ = false;

  mutable std::mutex sampler_mutex_;
  std::shared_ptr<Sampler> sampler_;
  // The sampler task lives here, so the App's stop cancels and waits for it.
  rt::TaskScope scope_{"downloads"};
};

// "png", "jpeg", "gif" or "webp" by the bytes' signature; nothing for anything else.
std::optional<std::string> image_type_of(std::string_view bytes);
inline constexpr uint64_t kMaxImageBytes = 8u * 1024 * 1024;

}  // namespace zarvo
