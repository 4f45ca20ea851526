#pragma once
// Inside the net module: the test-only connect-to map as libcurl's
// CURLOPT_CONNECT_TO lines. Production never has a map, and even when a
// file sets one it takes effect only toward loopback addresses and only
// while a test CA is trusted, so it can never send a real request elsewhere.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo::net::detail {

// "HOST:PORT:ADDRESS:PORT" lines from the map entries that qualify: a key of
// one host name and a port, a target of a loopback address and a port.
// Empty when extra_ca is empty.
std::vector<std::string> connect_to_lines(const std::vector<std::pair<std::string, std::string>>& map,
                                          std::string_view extra_ca);

}  // namespace zarvo::net::detail
