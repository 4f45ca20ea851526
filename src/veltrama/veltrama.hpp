#pragma once
// The link to Veltrama, the companion music application: finding its socket
// (a discovery file it writes under the runtime folder), the access token it
// grants the launcher (veltrama.token in the configuration folder, 0600), the
// status the page shows, the one JSON-RPC connection that forwards Veltrama's
// player events to the page and carries the page's calls, and the
// registration that asks the user inside Veltrama to let the launcher in.
//
// The token is a secret: it goes only into the hello line on a socket whose
// peer runs as this user, and never into a log line, an error, an event or
// the status.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_module.hpp"
#include "commands/events.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/service.hpp"
#include "core/task.hpp"

namespace zarvo {
class Clock;
class Dispatcher;
}  // namespace zarvo

namespace zarvo::veltrama {

// The launcher's identity toward Veltrama, the same in every hello and in
// the registration.
inline constexpr std::string_view kAppId = "cz.zarvo.client";
inline constexpr std::string_view kHomepage = "https://zarvo.cz";
// Ids of the two lines every connection begins with.
inline constexpr uint64_t kHelloId = 0;
inline constexpr uint64_t kSubscribeId = 18446744073709551614ull;
// A stored token is never longer than this; a bigger file is no token.
inline constexpr uint64_t kMaxTokenBytes = 64 * 1024;

using EnvFn = std::function<std::optional<std::string>(const char*)>;

struct Discovery {
  std::string path;
  // The low 32 bits of "pid"; 0 when it is missing or not a non-negative integer.
  uint32_t pid = 0;
};

// <XDG_RUNTIME_DIR>/veltrama/discovery.json, read anew on every call; none
// when the variable is unset, the file unreadable, not JSON or without a
// string "path".
std::optional<Discovery> read_discovery(const EnvFn& env);
// Whether Veltrama runs with its API on: a discovery file, and its process
// alive when it names one.
bool veltrama_available(const EnvFn& env);

// <config>/ZarvoClient/veltrama.token; none without a configuration folder
// (the token is never put under the working folder).
std::optional<std::filesystem::path> token_path(const std::optional<std::filesystem::path>& config_dir);
// The stored token, Unicode white space trimmed; none when unreadable, over
// kMaxTokenBytes, or blank. The file itself is never rewritten here.
std::optional<std::string> read_token(const std::optional<std::filesystem::path>& config_dir);

struct VeltramaStatus {
  bool available = false;
  bool registered = false;
  bool connected = false;
  bool pending = false;
  std::vector<std::string> grantedScopes;
  bool signedIn = false;
  std::string appVersion;
  std::optional<std::string> error;
  std::optional<uint64_t> retryAfterMs;
};
// The nine keys in their fixed order.
std::string status_json(const VeltramaStatus& status);

// One request line, final line feed included: compact JSON, keys sorted.
std::string write_rpc_request(std::string_view method, uint64_t id, const Json& params);
// The string elements of an array, in order; empty for anything else.
std::vector<std::string> json_string_array(const Json& value);
// The retry delay of a refused registration: `first` when present, else
// outcome.error.data.retryAfterMs when a non-negative integer.
std::optional<uint64_t> rpc_retry_after_ms(std::optional<uint64_t> first, const Json& outcome);
// The params of "app.register" in the user's language.
Json registration_params();
// The product's icon: a 64 x 64 RGBA PNG.
std::string_view icon_png();
// Whether `method` is one of the calls the page may make, byte for byte.
bool method_allowed(std::string_view method);

// How a request through the link ended.
struct RequestOutcome {
  enum class Kind { Replied, Refused, NotConnected, QueueClosed, NoReply };
  Kind kind = Kind::NoReply;
  Json value;         // Replied
  std::string error;  // Refused
};

struct VeltramaTiming {
  std::chrono::milliseconds call_deadline{30000};
  std::chrono::milliseconds unregister_deadline{3000};
  std::chrono::milliseconds registration_deadline{330000};
  // A longer line from Veltrama fails its connection.
  uint64_t max_line_bytes = 16u << 20;
};

struct VeltramaDeps {
  // "veltrama-status" and "veltrama"; an empty handle emits nothing.
  Events events{};
  // The environment (XDG_RUNTIME_DIR); none: the process's.
  EnvFn env;
  // The configuration folder; none: user_config_dir().
  std::function<std::optional<std::filesystem::path>()> config_dir;
  // The wall time that jitters the reconnect waits; none: real time.
  Clock* clock = nullptr;
  // The reconnect waits; none: a timer (instant on a fake clock).
  std::function<rt::Task<void>(std::chrono::milliseconds)> backoff_sleep;
  // The time limits of replies and of the user's decision; none: a timer.
  std::function<rt::Task<void>(std::chrono::milliseconds)> deadline;
  // The programs open_music_app tries, in order, looked up on PATH.
  std::vector<std::string> programs{"veltrama", "Veltrama", "korvix"};
  VeltramaTiming timing{};
};

class VeltramaLink final : public Service, public CommandModule, public std::enable_shared_from_this<VeltramaLink> {
 public:
  static std::shared_ptr<VeltramaLink> create(VeltramaDeps deps = {});
  ~VeltramaLink() override;
  VeltramaLink(const VeltramaLink&) = delete;
  VeltramaLink& operator=(const VeltramaLink&) = delete;

  std::string_view service_name() const override { return "veltrama"; }
  // Ends the link, its connection and the waits for started programs (which
  // keep running); later starts do nothing.
  bool stop(std::chrono::milliseconds limit) override;

  // Starts the link when a token is stored and none runs; decided on the
  // link's strand, so a start right after a link ended gets a new one.
  void start_link();
  // Whether a link task exists (tests).
  bool link_running() const;

  // The shared status (available and registered false, as in every event).
  VeltramaStatus status_snapshot() const;
  // The page's view: available and registered computed afresh.
  VeltramaStatus status_for_page() const;

  // Asks Veltrama to let the launcher in; on approval stores the token and
  // starts the link. Success at once while a registration is pending.
  rt::Task<Status> register_app();
  // One request on the link's connection.
  rt::Task<RequestOutcome> request(std::string method, Json params, std::chrono::milliseconds deadline);
  // Unregisters (when connected), deletes the token, ends the connection at
  // once and resets the status.
  rt::Task<void> disconnect();
  // The page's call: allow-list, then the request with the call deadline.
  rt::Task<Result<Json>> call(std::string method, Json params);
  // Starts the first of the programs that starts; its exit is awaited in the
  // link's scope so it is reaped.
  Status open_music_app();

  // veltrama_status, open_music_app, veltrama_connect, veltrama_disconnect, veltrama_call.
  void register_commands(Dispatcher& dispatcher) override;

  struct Impl;

 private:
  explicit VeltramaLink(VeltramaDeps deps);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarvo::veltrama
