#pragma once
// The download list: long background downloads the page shows with progress,
// speed and remaining time, and lets the user pause, resume, cancel and clear.
// Workers report through the shared counters of their handle without locking.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "net/http.hpp"

namespace zarvo {

struct DownloadHandle {
  uint64_t id = 0;
  net::DoneCounter done;                        // bytes received so far
  std::shared_ptr<std::atomic<uint64_t>> total;  // bytes expected, 0 while unknown
  net::Control control;                         // pause, resume and cancel of the worker's transfers
};

// Adds a running entry (kind "modpack"), starts the speed sampler on the first
// call, emits "downloads".
DownloadHandle register_download(std::string name);

// What the user asked of an entry.
enum class DownloadAction { resume, pause, cancel };

// Only a running or paused entry takes the action and its status ("running",
// "paused", "canceled"). Emits "downloads" in every case.
void set_download_state(uint64_t id, DownloadAction action);

// Called once by the worker at its end: cancel requested -> "canceled", an
// error text -> "error", else "done" (done raised to total). Emits "downloads".
void finish_download(uint64_t id, std::optional<std::string> error);

// Removes every entry that is neither running nor paused. Emits "downloads".
void clear_downloads();

// The page's view: a JSON array of DownloadInfo objects with the keys in the
// order id, name, kind, done, total, speed, etaSecs, status, error.
std::string download_snapshot_json();
Json download_snapshot();

// Emits "downloads" with the whole list. Bursts are coalesced to about ten
// events a second; the newest state always arrives.
void emit_downloads();

// One pass of the once-a-second speed sampler.
void download_speed_tick();
// Starts the sampler task once (guarded); register_download calls it.
void start_download_ticker();

// The fetch of a picture for the page as a data address. A local file named by
// the lookup (the social service's skin cache) is used without a request.
using LocalImageLookup = std::function<std::optional<std::filesystem::path>(const std::string& url)>;
void set_local_image_lookup(LocalImageLookup lookup);
rt::Task<Result<std::string>> fetch_image_data_url(std::string url);
// "png", "jpeg", "gif" or "webp" by the bytes' signature; nothing for anything else.
std::optional<std::string> image_type_of(std::string_view bytes);
inline constexpr uint64_t kMaxImageBytes = 8u * 1024 * 1024;

// download_list, download_pause, download_resume, download_cancel,
// download_clear and fetch_image.
class Dispatcher;
void register_downloads_commands(Dispatcher& dispatcher);

// Tests: an empty list, ids from 1 again, and the sampler kept from starting.
void reset_downloads_for_tests();
// Tests: whether a coalesced "downloads" event is still to come.
bool downloads_event_pending();

}  // namespace zarvo
