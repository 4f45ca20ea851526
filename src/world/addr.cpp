/*
 * Turns UDP endpoints into text and back, and builds and reads the small STUN messages that reveal
 * a socket's public IPv4 address. Input that does not fit gives an empty optional or is left out
 * of a list, and no state is kept between calls. For STUN the calls have an order: send a request
 * with a transaction id, check the answer with stun_matches, then let parse_stun_response read
 * what follows the header.
 */
#include "world/addr.hpp"

#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

namespace zarvo::world {

namespace asio = boost::asio;

std::string addr_text(const UdpAddr& a) {
  const auto ip = a.address();
  const std::string port = std::to_string(a.port());
  if (ip.is_v6()) return "[" + ip.to_v6().to_string() + "]:" + port;
  return ip.to_v4().to_string() + ":" + port;
}

std::optional<UdpAddr> parse_addr_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxAddrText) return std::nullopt;
  // The last colon splits host from port, so "[v6]:80" gives "[v6]" and "80" despite the colons
  // inside the brackets.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole port text must be digits, so "80x" fails. Reading into an unsigned lets 70000 be
  // refused here; narrowed to 16 bits first, it would pass as 4464.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
  // from_chars takes no sign, but it takes leading zeros; the written form has none.
  if (port_text.size() > 1 && port_text[0] == '0') return std::nullopt;
  boost::system::error_code perr;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    // make_address_v6 would accept a scope such as "%eth0", but that has a meaning just on the
    // machine that wrote it.
    if (host.find('%') != std::string_view::npos) return std::nullopt;
    auto v6 = asio::ip::make_address_v6(std::string(host), perr);
    if (perr) return std::nullopt;
    return UdpAddr(v6, static_cast<uint16_t>(port));
  }
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs its brackets
  auto v4 = asio::ip::make_address_v4(std::string(host), perr);
  if (perr) return std::nullopt;
  // inet_pton is strict (four decimal octets); the written form matches it.
  if (v4.to_string() != host) return std::nullopt;
  return UdpAddr(v4, static_cast<uint16_t>(port));
}

std::vector<UdpAddr> parse_addrs(const nlohmann::json& v) {
  std::vector<UdpAddr> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    // The limit counts accepted addresses; skipped elements do not use it up.
    if (out.size() >= kMaxPeerAddrs) break;
    if (!e.is_string()) continue;
    if (auto a = parse_addr_text(e.get_ref<const std::string&>())) out.push_back(*a);
  }
  return out;
}

std::string addrs_debug(const std::vector<std::string>& addrs) {
  std::string out = "[";
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += addrs[i];
    out += '"';
  }
  out += ']';
  return out;
}

namespace {
constexpr uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
}  // namespace

std::array<uint8_t, kStunHeader> stun_binding_request(const StunTxid& txid) {
  std::array<uint8_t, kStunHeader> m{0x00, 0x01, 0x00, 0x00, kCookie[0], kCookie[1], kCookie[2], kCookie[3]};
  for (size_t i = 0; i < txid.size(); ++i) m[8 + i] = txid[i];
  return m;
}

bool stun_matches(std::span<const uint8_t> d, const StunTxid& txid) {
  if (d.size() < kStunHeader) return false;
  for (size_t i = 0; i < txid.size(); ++i)
    if (d[8 + i] != txid[i]) return false;
  return true;
}

std::optional<UdpAddr> parse_stun_response(std::span<const uint8_t> d) {
  if (d.size() < kStunHeader + 4) return std::nullopt;
  size_t at = kStunHeader;
  while (at + 4 <= d.size()) {
    const uint16_t type = be16(&d[at]);
    const size_t len = be16(&d[at + 2]);
    // Together with len >= 8 below, this keeps the reads up to v[7] inside the datagram.
    if (at + 4 + len > d.size()) return std::nullopt;
    const uint8_t* v = &d[at + 4];
    if ((type == 0x0020 || type == 0x0001) && len >= 8 && v[1] == 0x01) {
      uint16_t port = be16(v + 2);
      std::array<uint8_t, 4> ip{v[4], v[5], v[6], v[7]};
      if (type == 0x0020) {
        // The port is XORed with the cookie's first two bytes: 0x3326 on the wire gives 0x1234,
        // port 4660.
        port ^= 0x2112;
        for (size_t i = 0; i < 4; ++i) ip[i] ^= kCookie[i];
      }
      return UdpAddr(asio::ip::address_v4(ip), port);
    }
    // Values are padded to four bytes: a length of 5 moves on by 4 + 8 = 12.
    at += 4 + ((len + 3) & ~size_t{3});
  }
  return std::nullopt;
}

}  // namespace zarvo::world
