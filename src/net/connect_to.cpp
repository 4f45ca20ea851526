/*
 * Turns the connect-to map into libcurl's lines, dropping each entry that doesn't qualify without
 * an error. Both sides are split at their last colon, then the key must be a plain host name and
 * the target a loopback address.
 */
#include "net/connect_to.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace zarvo::net::detail {

namespace {

bool valid_port(std::string_view p) {
  // The length limit also keeps std::stoi within range.
  if (p.empty() || p.size() > 5) return false;
  if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  int v = std::stoi(std::string(p));
  return v >= 1 && v <= 65535;
}

// A DNS name: letters, digits, '-' and '.', nothing libcurl would read as
// another field of the line.
bool valid_host_name(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
  });
}

bool loopback_address(std::string_view h) {
  // The brackets are still there because split cuts only at the last colon: "[::1]:8443" gives
  // "[::1]" and "8443".
  if (h == "[::1]") return true;
  in_addr a{};
  std::string s(h);
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

// Splits "host:port" at its last ':'.
bool split(std::string_view hp, std::string_view& host, std::string_view& port) {
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = hp.substr(0, colon);
  port = hp.substr(colon + 1);
  return valid_port(port);
}

}  // namespace

std::vector<std::string> connect_to_lines(const std::vector<std::pair<std::string, std::string>>& map,
                                          std::string_view extra_ca) {
  std::vector<std::string> out;
  if (extra_ca.empty()) return out;
  for (const auto& [from, to] : map) {
    std::string_view fh, fp, th, tp;
    if (!split(from, fh, fp) || !valid_host_name(fh)) continue;
    if (!split(to, th, tp) || !loopback_address(th)) continue;
    out.push_back(std::string(fh) + ":" + std::string(fp) + ":" + std::string(th) + ":" + std::string(tp));
  }
  return out;
}

}  // namespace zarvo::net::detail
