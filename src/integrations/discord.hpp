#pragma once
// Discord's rich presence over its local IPC socket: the game being played
// shows in the user's Discord profile. One socket from a game's start to its
// exit; the calls block (the game hooks run them on the blocking pool).
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/service.hpp"
#include "core/unique_fd.hpp"

namespace zarvo {
class Clock;
class SettingsStore;
}  // namespace zarvo

namespace zarvo::integrations {

// What the profile shows: two lines.
struct DiscordActivity {
  std::string details;
  std::string state;
};

// Replies are cut here; the rest of a longer one is read and dropped.
inline constexpr size_t kMaxDiscordPayload = 1u << 20;

// The product's own Discord application and icon.
inline constexpr std::string_view kDiscordAppId = "1318205937471946752";
inline constexpr std::string_view kDiscordIconUrl = "https://zarvo.cz/icon-512.png";

// One frame: opcode and payload length (both little-endian u32), then the
// payload as compact JSON.
std::string write_discord_frame(uint32_t opcode, const Json& payload);
// One frame's payload read from fd: null when it is empty or not JSON; only
// I/O failures are errors.
Result<Json> read_discord_frame(int fd);

// Where Discord's socket may be, in the order tried: for each base folder
// (XDG_RUNTIME_DIR, TMPDIR, TMP, TEMP when set to valid UTF-8, then /tmp),
// the folder itself, its Flatpak and its Snap sub-folder, each with
// discord-ipc-0 to -9.
std::vector<std::string> discord_socket_paths(const std::function<std::optional<std::string>(const char*)>& env);

struct DiscordDeps {
  // The user's settings (discordAppId). Required.
  SettingsStore* settings = nullptr;
  // The environment; none: the process's.
  std::function<std::optional<std::string>(const char*)> env;
  // The start time shown; none: real time.
  Clock* clock = nullptr;
  // Every read and write on the socket ends after this long.
  std::chrono::milliseconds io_timeout{3000};
};

class DiscordPresence final : public Service {
 public:
  explicit DiscordPresence(DiscordDeps deps);
  ~DiscordPresence() override;
  DiscordPresence(const DiscordPresence&) = delete;
  DiscordPresence& operator=(const DiscordPresence&) = delete;

  std::string_view service_name() const override { return "discord"; }
  // Closes the socket (Discord drops the presence with it); later calls fail
  // as cancelled.
  bool stop(std::chrono::milliseconds limit) override;

  // Shows the activity, or clears it (none). Connects and handshakes when no
  // socket is open; a clear, or any failure, closes the socket.
  Status set_presence(const std::optional<DiscordActivity>& activity);

 private:
  Status connect_locked();
  std::string app_id() const;

  DiscordDeps deps_;
  std::mutex mutex_;  // held for a whole call, across the socket's I/O
  UniqueFd socket_;
  bool stopped_ = false;
};

}  // namespace zarvo::integrations
