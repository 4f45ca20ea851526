#pragma once
// The desktop's media players over the session bus (MPRIS 2): what they play
// (media_state, the bridge's /media) and driving the one shown (media_command).
// The App owns one; its calls block and run on the blocking pool.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "commands/command_module.hpp"
#include "core/error.hpp"
#include "core/service.hpp"
#include "core/task.hpp"
#include "core/task_scope.hpp"
#include "media/now_playing.hpp"
#include "media/thumb.hpp"

namespace zarvo {
class Dispatcher;
}

namespace zarvo::media {

struct MediaDeps {
  // The session bus's address; none: the desktop's own (the environment's).
  std::function<std::optional<std::string>()> bus_address;
  // How long one call waits for a player (or the bus) to answer.
  std::chrono::milliseconds call_timeout{1000};
};

// Seconds to MPRIS microseconds: truncated toward zero, held to the int64
// range, 0 for a value that is not a number.
int64_t seconds_to_micros(double seconds);

// The display name a player gets when its Identity can't be read: the word
// after "org.mpris.MediaPlayer2." up to the next dot.
std::string identity_fallback(std::string_view bus_name);

class MediaModule final : public Service, public CommandModule, public std::enable_shared_from_this<MediaModule> {
 public:
  static std::shared_ptr<MediaModule> create(MediaDeps deps = {});
  ~MediaModule() override;
  MediaModule(const MediaModule&) = delete;
  MediaModule& operator=(const MediaModule&) = delete;

  std::string_view service_name() const override { return "media"; }
  // Waits for the reads and commands under way, then closes the bus
  // connection; later calls fail as cancelled.
  bool stop(std::chrono::milliseconds limit) override;

  // The shown player's record, or none when no player is on the bus.
  // prefer: the bus name to show when it is there. known_thumb: the thumbKey
  // whose art the caller holds (its thumb is left out), "*" for no art.
  // Blocks; counted as the module's work, so it ends when `stop` or the
  // module's stop is requested, and fails as cancelled once the module stops.
  Result<std::optional<NowPlaying>> read_now_playing(const std::optional<std::string>& prefer,
                                                     const std::optional<std::string>& known_thumb,
                                                     std::stop_token stop = {});

  // "playPause", "next", "previous" or "seek" (to `value` seconds) on the
  // player read_now_playing would show. Blocks, as read_now_playing.
  Status media_control(std::string_view action, std::optional<double> value, const std::optional<std::string>& prefer,
                       std::stop_token stop = {});

  // The same two from a coroutine: run on the blocking pool, ended by the
  // caller's cancellation as well (media_state, media_command).
  rt::Task<Result<std::optional<NowPlaying>>> now_playing(std::optional<std::string> prefer,
                                                          std::optional<std::string> known_thumb);
  rt::Task<Status> control(std::string action, std::optional<double> value, std::optional<std::string> prefer);

  // media_state, media_command.
  void register_commands(Dispatcher& dispatcher) override;

 private:
  class Bus;
  explicit MediaModule(MediaDeps deps);
  Result<std::optional<NowPlaying>> read_unscoped(const std::optional<std::string>& prefer,
                                                  const std::optional<std::string>& known_thumb, std::stop_token stop);
  Status control_unscoped(std::string_view action, std::optional<double> value,
                          const std::optional<std::string>& prefer, std::stop_token stop);

  MediaDeps deps_;
  std::unique_ptr<Bus> bus_;
  ThumbCache thumbs_;
  rt::TaskScope scope_{"media"};  // last: its stop ends the work before the bus goes
};

}  // namespace zarvo::media
