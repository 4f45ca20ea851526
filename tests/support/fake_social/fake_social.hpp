#pragma once
// The social service and the session service's join on one loopback HTTPS
// server (test CA), with its live socket on the same port. Answers as the
// service does: tokens only for a proven player, 401 {"error": "not signed in"}
// for an unknown bearer, the service's error codes for refused logins.
//
//   FakeSocial social;                         // started; endpoints point at it
//   social.add_player("tok-1", "uuid-1", "Steve");   // a token the service knows
//   social.script_join({429, 429, 204});       // the join's answers, the last repeats
//   social.server().ws_push_text(...);         // the live socket (FakeServer's WebSocket routes)
//   social.requests("/me");                    // what reached a path of the service
//   social.tokens();                           // every token it handed out (logs must hold none)
//
// Worlds and the world relay, as the service keeps them: POST /worlds
// announces a world of the signed-in player ({"id"}), DELETE /worlds/{id}
// withdraws it (its owner only), GET /worlds/{id} says whether it is "online"
// (its host's control channel is connected), POST /worlds/{id}/punch passes
// the guest's {"addrs"} to the host's control channel as a punch message and
// answers the host's punch answer as it came (504 when the host stays silent),
// POST /worlds/{id}/invite records an invitation. The relay under
// "<social.relay>": the host's control WebSocket "/host?token=…&world=…" (its
// owner's token only), relayed guests' WebSockets "/guest?token=…&world=…"
// (each one announced to the host as an "open" message with a fresh conn),
// and the host's data WebSockets "/data?token=…&conn=…", paired with the
// waiting guest: binary messages cross between the two, a close on one side
// closes the other.
#include <chrono>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/endpoints.hpp"
#include "support/fake_server/fake_server.hpp"

namespace zarvo::testing {

class FakeSocial {
 public:
  FakeSocial();
  ~FakeSocial();  // forgets the trusted test CA

  // The roles this fake serves, pointed at it; to hand to what the test
  // builds. point() adds them to a value that holds other fakes' roles too.
  const Endpoints& endpoints() const { return endpoints_; }
  Endpoints& point(Endpoints& e) const;

  FakeServer& server() { return server_; }
  static constexpr const char* kBase = "/torvane/social";

  void add_player(const std::string& token, const std::string& uuid, const std::string& name);
  // A player without a Microsoft account behind the name (the relay tells
  // hosts so); players of password accounts are offline too.
  void add_offline_player(const std::string& token, const std::string& uuid, const std::string& name);
  // A password account of the service (offline players).
  void add_password_account(const std::string& name, const std::string& password, const std::string& uuid);
  // The join's answers in order, the last repeating; with retry_after, each
  // 429 among them carries that Retry-After value (else none).
  void script_join(std::vector<int> statuses, std::optional<std::string> retry_after = std::nullopt);
  // Makes /login answer without a token (a broken service).
  void login_without_token(bool on);

  // Requests to a path of the service (without kBase), or of the join.
  std::vector<FakeRequest> requests(const std::string& path) const;
  std::vector<FakeRequest> join_requests() const;
  std::vector<std::string> tokens() const;
  // Uploads as the service stored them.
  struct Upload {
    std::string name;  // the decoded ?name=
    uint64_t size = 0;
    std::string sha256;
  };
  std::vector<Upload> uploads() const;
  // The next uploads answer this status and body instead (e.g. 401, or 200 without url).
  void script_upload(int status, std::string body);
  // Feed entries published so far (the bodies of POST /clips/publish).
  std::vector<nlohmann::json> published() const;
  // A shared clip under the player pages: path below "/torvane/u/" (the
  // service's host) — served with those bytes.
  void add_shared_clip(const std::string& below, std::string bytes, bool cut = false);
  std::string shared_clip_link(const std::string& below) const { return server_.url("/torvane/u/" + below); }
  std::string former_clip_link(const std::string& below) const { return server_.url("/u/" + below); }
  // The next list replies (/pets, /capes, /skins) fail with 500.
  void fail_lists(bool on);
  // What POST /modbot answers a signed-in player, in turn, the last one
  // repeating (status and body); before any script, an empty reply.
  void script_modbot(std::vector<std::pair<int, std::string>> replies);
  // /modbot replies are sent at this many bytes a second from now on (0: at
  // once), as a slow assistant's answer trickles in.
  void set_modbot_rate(size_t bytes_per_second);

  // The player's own record as GET /me shows it under "profile" (the cape
  // worn, the achievements) and PUT /me replaces it; a player who never had
  // one is shown without it.
  void set_profile(const std::string& uuid, nlohmann::json profile);
  std::optional<nlohmann::json> profile(const std::string& uuid) const;

  // Upgrades of the live socket so far.
  uint64_t sockets() const { return server_.ws_accepted(); }

  // ---- worlds and the relay ----
  static constexpr const char* kRelay = "/torvane/social/relay";
  struct World {
    std::string id, owner, name, mc, loader;  // owner: the announcing player's uuid
    bool online = false;
    std::vector<std::string> invited;  // uuids, in order
  };
  // Announced and not withdrawn, in announcement order.
  std::vector<World> worlds() const;
  std::optional<World> world(const std::string& id) const;
  // The next POST /worlds answers this instead of announcing (e.g. {"id":42}).
  void script_world_reply(int status, std::string body);
  // How the relay meets control connections from now on.
  enum class ControlMode { Serve, Refuse, CloseAtOnce };
  void set_control_mode(ControlMode mode);
  // How long a punch request waits for the host's answer.
  void set_punch_wait(std::chrono::milliseconds wait);
  // A text on the world's current control connection, as the relay sends it;
  // false when the host has none.
  bool relay_send(const std::string& world_id, const std::string& text);
  // Control connections accepted for the world so far, and when each opened.
  std::vector<std::chrono::steady_clock::time_point> control_opens(const std::string& world_id) const;
  // Texts the world's host sent on its control connections, in order.
  std::vector<std::string> control_received(const std::string& world_id) const;
  // Control connections of the world open now.
  size_t controls_open(const std::string& world_id) const;
  // Relayed connections paired with a host's data connection so far, and open now.
  uint64_t relays_paired() const;
  size_t relays_open() const;

 private:
  Endpoints endpoints_;
  struct Player {
    std::string uuid, name;
    bool offline = false;
  };
  struct Relay;
  friend struct Relay;
  std::optional<Player> player_of(const std::string& token) const;
  void install_worlds();
  std::string issue(const std::string& uuid, const std::string& name, bool offline = false);
  nlohmann::json me(const Player& p) const;
  FakeResponse authed(const FakeRequest& r, const std::function<FakeResponse(const Player&)>& then);

  FakeServer server_{{.tls = true}};
  mutable std::mutex mutex_;
  std::map<std::string, Player> by_token_;
  std::map<std::string, std::pair<std::string, std::string>> password_accounts_;  // name -> password, uuid
  std::map<std::string, std::string> joined_;  // serverId -> profile uuid
  std::vector<int> join_script_{204};
  std::optional<std::string> join_retry_after_;
  size_t joins_ = 0;
  int challenges_ = 0;
  int issued_ = 0;
  bool no_token_ = false;
  std::vector<std::string> tokens_;
  std::vector<Upload> uploads_;
  std::optional<std::pair<int, std::string>> upload_script_;
  std::vector<nlohmann::json> published_;
  bool fail_lists_ = false;
  std::map<std::string, nlohmann::json> profiles_;  // uuid -> profile
  int list_version_ = 0;
  std::vector<std::pair<int, std::string>> modbot_script_{{200, R"({"reply":"","picks":[]})"}};
  size_t modbot_asked_ = 0;
  size_t modbot_rate_ = 0;
  std::shared_ptr<Relay> relay_;  // the destructor stops the server before this goes
};

}  // namespace zarvo::testing
