#pragma once
// The game's Server List Ping: the address split into host and port (the SRV
// record over DNS-over-HTTPS when no port is given), the handshake in the
// status state, one status request, and the status JSON made into the page's
// PingResult.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/task.hpp"

namespace zarvo::net {
class HttpClient;
}

namespace zarvo::servers {

inline constexpr uint16_t kDefaultGamePort = 25565;
inline constexpr std::chrono::milliseconds kPingDeadline{5000};
inline constexpr uint32_t kMaxStatusBytes = 2 * 1024 * 1024;
inline constexpr std::string_view kSrvLabel = "_minecraft._tcp.";

// The VarInt of the game's protocol (negative numbers take 5 bytes).
std::string varint(int32_t value);
// The VarInt of (payload length + 1), the packet id 0x00, the payload.
std::string frame_packet(std::string_view payload);
// The handshake (protocol -1, host, port, next state 1) and the status request.
std::string status_request_bytes(std::string_view host, uint16_t port);

// Takes one VarInt off the front of `bytes`: the value, none when more bytes
// are needed, or "varint too long" when a fifth byte still continues.
std::optional<Result<int32_t>> take_varint(std::string_view& bytes);

// Decimal digits with at most one leading "+", 0 to 65535.
std::optional<uint16_t> port_number(std::string_view text);

struct HostPort {
  std::string host;
  uint16_t port = kDefaultGamePort;
  bool explicit_port = false;  // the address named it: no SRV lookup
};
// At the last ":" when a port number follows it, else the whole (trimmed)
// address on the default port.
HostPort split_address(std::string_view address);

std::string trim_dns_dot(std::string_view text);
// The first SRV answer (type 33) of a DNS-over-HTTPS JSON reply as host and
// port, when it is usable; later answers are never looked at.
std::optional<HostPort> srv_target(const Json& reply);

// A chat component as text with "§" codes (colour names, bold).
std::string flatten_chat_component(const Json& value);

// The reply text: online, max, motd, version, icon, pingMs in that order.
std::string ping_result_text(const Json& status, uint64_t ping_ms);

struct PingOptions {
  std::string doh_url;  // the resolver's JSON endpoint
  std::chrono::milliseconds deadline = kPingDeadline;
};

// The whole ping of one address: the reply text, or the failure's text.
// Honours the caller's cancellation (the connection is closed).
rt::Task<Result<std::string>> ping_server(net::HttpClient& http, std::string address, PingOptions options);

struct StatusReply {
  std::string text;      // the status JSON as the server sent it
  uint64_t ping_ms = 0;  // from before the connection to the end of the reply
};
// The TCP part alone (after the lookup), under the deadline.
rt::Task<Result<StatusReply>> status_exchange(std::string host, uint16_t port, std::chrono::milliseconds deadline);

}  // namespace zarvo::servers
