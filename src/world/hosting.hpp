#pragma once
// Hosting the world that is open in the player's game: the hosting state (the
// hosted world, the router mapping of its LAN port, the generation that ends a
// stopped hosting period's control channel, the players who joined offline)
// and the operations that start and stop hosting. The state belongs to the
// world-sharing service; every task hosting starts runs in its scope.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "world/upnp.hpp"

namespace zarvo {
class Clock;
}

namespace zarvo::world {

struct P2p;

struct HostedWorld {
  std::string id;    // the social service's id of the announced world
  std::string name;
  std::optional<std::string> direct;  // the router's external address of the LAN port
  uint16_t port = 0;                  // the LAN port the game serves the world on
};

// What the relay can make a host do in one hosting period, and the sizes it
// may send. A punch answer holds a UDP socket, a fresh certificate and an
// endpoint for up to the accept limit; a relayed session holds a TLS link and
// a connection to the game.
struct RelayLimits {
  size_t punch_answers = 8;      // at once
  size_t relayed_sessions = 32;  // at once
  uint64_t control_message = 64 * 1024;
  uint64_t data_message = 1u << 20;
  size_t offline_guests = 256;
  size_t guest_name = 64;  // bytes; a longer name is no player's and is not remembered
};

// The control channel's clock: the quiet after which the generation is
// checked, and the waits between connection attempts (doubling up to the most).
struct RelayTiming {
  std::chrono::milliseconds quiet{2000};
  std::chrono::milliseconds first_wait{2000};
  std::chrono::milliseconds most_wait{30000};
  std::chrono::milliseconds connect_limit{15000};
};

// A name in Unicode lower case (simple mapping, code point by code point);
// bytes that are not UTF-8 stay as they are.
std::string lower_name(std::string_view name);

class HostingState {
 public:
  // `clock` dates the offline guests; it outlives the state.
  explicit HostingState(Clock& clock, size_t max_offline_guests = RelayLimits{}.offline_guests);

  std::optional<HostedWorld> hosted_world() const;
  // Whether the name (any case) was announced as an offline player within the
  // last 120 seconds while a world is hosted. Forgets older entries.
  bool is_offline_guest(std::string_view name) const;
  // Remembers the name as an offline player now. When the list is full, the
  // expired entries go first, then the oldest.
  void note_offline_guest(std::string_view name);

  uint64_t generation() const { return generation_.load(); }
  // The counter moved on by one; the new value.
  uint64_t advance_generation() { return generation_.fetch_add(1) + 1; }

  // Each slot swapped under its own lock; the previous value.
  std::optional<HostedWorld> swap_world(std::optional<HostedWorld> next);
  std::optional<PortMapping> swap_mapping(std::optional<PortMapping> next);

  static constexpr std::chrono::seconds kOfflineFor{120};

 private:
  Clock& clock_;
  size_t max_offline_;
  mutable std::mutex world_mutex_;
  std::optional<HostedWorld> world_;
  mutable std::mutex mapping_mutex_;
  std::optional<PortMapping> mapping_;
  std::atomic<uint64_t> generation_{0};
  mutable std::mutex offline_mutex_;
  mutable std::map<std::string, std::chrono::steady_clock::time_point> offline_;
};

struct HostingDeps {
  // The social service: a request (method, path below its base, body) and
  // the session's token. Required.
  std::function<rt::Task<Result<Json>>(std::string method, std::string path, std::optional<Json> body)> social_request;
  std::function<std::optional<std::string>()> social_token;
  // The world relay's base ("wss://…/torvane/social/relay").
  std::string relay_base;
  // The CA file the relay's links trust instead of the system store (the
  // App's HTTP client's); empty: the system's.
  std::string trusted_ca_file{};
  // Dates offline guests and paces reconnects. Required; outlives the service.
  Clock* clock = nullptr;
  RelayLimits limits{};
  RelayTiming timing{};
  // The router mapping of the LAN port within the limit, and its removal;
  // none: UPnP on the service's scope.
  std::function<rt::Task<std::optional<PortMapping>>(boost::asio::ip::address_v4 lan, uint16_t port,
                                                     std::chrono::milliseconds limit)>
      map_port;
  std::function<void(PortMapping)> unmap_port;
};

class Hosting {
 public:
  // p2p (addresses, the scope of every task) outlives this.
  Hosting(P2p& p2p, HostingDeps deps);
  ~Hosting();
  Hosting(const Hosting&) = delete;
  Hosting& operator=(const Hosting&) = delete;

  HostingState& state() { return state_; }
  const HostingState& state() const { return state_; }

  // Stops what was hosted, announces the world, maps the LAN port on the
  // router and opens the relay's control channel: {"direct": text or null,
  // "id": text}, or the error.
  rt::Task<Result<Json>> host_world(std::string name, std::string mc, std::string loader, uint16_t port);
  // Ends the hosting period: the control channel ends at its next check, the
  // mapping's removal and the withdrawal run as tasks of the scope. Never waits.
  void stop_hosting();

  static constexpr std::chrono::milliseconds kMappingLimit{4000};

 private:
  struct Relay;
  P2p& p2p_;
  HostingDeps deps_;
  HostingState state_;
  std::unique_ptr<Relay> relay_;  // what the control channel and its tasks run with
};

}  // namespace zarvo::world
