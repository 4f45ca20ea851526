#pragma once
// Socket addresses as world sharing writes and reads them, and the small STUN
// exchange that finds a socket's public address. Pure functions: everything a
// peer or a STUN server sends passes through here before it is used.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json_fwd.hpp>

namespace zarvo::world {

using UdpAddr = boost::asio::ip::udp::endpoint;

// At most this many addresses are read from one list a peer sends, and an
// element longer than kMaxAddrText is no address: the list only ever holds a
// mapped, two STUN and one LAN address.
inline constexpr size_t kMaxPeerAddrs = 16;
inline constexpr size_t kMaxAddrText = 64;

// "a.b.c.d:port" or "[v6]:port".
std::string addr_text(const UdpAddr& a);
// The inverse; none for anything else (host names included).
std::optional<UdpAddr> parse_addr_text(std::string_view text);

// Every string element of a JSON array that is address text, in order;
// anything else yields nothing.
std::vector<UdpAddr> parse_addrs(const nlohmann::json& v);

// ["a", "b"] as the log and the self-test print candidate lists.
std::string addrs_debug(const std::vector<std::string>& addrs);

inline constexpr size_t kStunHeader = 20;
using StunTxid = std::array<uint8_t, 12>;

// A 20-byte binding request carrying txid.
std::array<uint8_t, kStunHeader> stun_binding_request(const StunTxid& txid);
// Whether a datagram answers the request with txid (length and bytes 8..19).
bool stun_matches(std::span<const uint8_t> datagram, const StunTxid& txid);
// The mapped IPv4 address a binding response reports, if any.
std::optional<UdpAddr> parse_stun_response(std::span<const uint8_t> datagram);

}  // namespace zarvo::world
