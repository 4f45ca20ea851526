#pragma once
// The world relay as the host meets it: the control channel, over which the
// relay announces guests (a punch request is answered with a per-guest
// endpoint's addresses and fingerprint; an open request gets a relayed data
// connection), and the relayed sessions that join one data connection to the
// game's LAN port. Every task here runs in the world-sharing scope.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "world/hosting.hpp"
#include "world/p2p.hpp"

namespace zarvo {
class Clock;
}

namespace zarvo::world {

// One message of the relay as the control channel reads it.
struct RelayMessage {
  enum class Kind { ignored, punch, open };
  Kind kind = Kind::ignored;
  std::string conn;                 // empty when absent
  std::optional<std::string> name;  // "guest" → "name" when it is text
  bool offline = false;             // "guest" → "offline" is true
  Json addrs;                       // punch only: "addrs" as it came (null when absent)
};
RelayMessage parse_relay_message(std::string_view text, uint64_t max_bytes = RelayLimits{}.control_message);

// The answer to a punch request, written with its keys in ascending order.
std::string punch_answer_text(const std::string& conn, const Result<HostAnswer>& answer);

// What the relay's tasks run with. Everything outlives the scope's tasks.
struct RelayContext {
  P2p* p2p = nullptr;
  HostingState* state = nullptr;
  Clock* clock = nullptr;
  std::string base;  // the relay base address
  std::string trusted_ca_file{};  // empty: the system's trust store
  RelayLimits limits{};
  RelayTiming timing{};
};

// How many of a hosting period's punch answers and relayed sessions run now.
struct PeriodLoad {
  std::atomic<size_t> punches{0};
  std::atomic<size_t> sessions{0};
};

// The control channel of one hosting period: connects, serves and reconnects
// (2, 4, 8, 16, then every 30 s) until the generation moves on.
rt::Task<void> host_control_loop(const RelayContext& ctx, std::string token, HostedWorld world, uint64_t generation);

// One relayed game connection: the data connection for conn joined to the
// game's port on 127.0.0.1 until either side ends.
rt::Task<void> relay_guest_session(const RelayContext& ctx, std::string token, std::string conn, uint16_t port);

}  // namespace zarvo::world
