#pragma once
// OBS, the streaming and recording application, driven through the
// WebSocket server it runs (protocol version 5, JSON text messages). Every
// use is one short exchange of its own: connect, identify, send the
// requests, collect their responses, close. Nothing survives between two.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_module.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/task.hpp"

namespace zarvo {
class Dispatcher;
class SettingsStore;
}  // namespace zarvo

namespace zarvo::integrations {

// One request of an exchange: an OBS request name and its data, sent as is.
struct ObsRequest {
  std::string type;
  Json data = Json::object();
};

// How long each wait of an exchange may take (tests shorten them).
struct ObsLimits {
  // TCP connection and WebSocket opening handshake together.
  std::chrono::milliseconds connect{4000};
  // The silence allowed before the Hello and between two later messages.
  std::chrono::milliseconds silence{5000};
};

// One exchange with the OBS at the settings' `obsUrl`, identified with
// `obsPassword` (read from the store at the start). The answer holds the
// response objects ("d" of each RequestResponse, or null) in the order they
// arrived; they are not matched to the requests, and a request OBS rejected
// still has its object, OBS's status inside. Runs inside the caller's task
// and ends as cancelled with it. Writes no log line; the error never holds
// the password.
rt::Task<Result<std::vector<Json>>> obs_request(SettingsStore& settings, std::vector<ObsRequest> requests,
                                                ObsLimits limits = {});

// Base64 of SHA-256 of (Base64 of SHA-256 of (password + salt)) + challenge:
// what the Identify proves the password with.
std::string obs_authentication(std::string_view password, std::string_view salt, std::string_view challenge);

// The scene names in a "GetSceneList" response, last scene first; empty when
// the response has no list.
Json obs_scene_names(const Json& response);

// The OBS exchange as the page reaches it.
class ObsCommands final : public CommandModule {
 public:
  explicit ObsCommands(SettingsStore& settings, ObsLimits limits = {}) : settings_(&settings), limits_(limits) {}
  // The scene names of the OBS the settings name, last scene first.
  rt::Task<Result<Json>> scene_names() const;
  // obs_test.
  void register_commands(Dispatcher& d) override;

 private:
  SettingsStore* settings_;
  ObsLimits limits_;
};

}  // namespace zarvo::integrations
