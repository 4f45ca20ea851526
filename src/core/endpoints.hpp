#pragma once
// Addresses of outside services, by role. The table holds the production values;
// tests override entries in-process, and whole-process tests name a JSON file of
// overrides ({"role": "url", ...}) in ZARVO_ENDPOINTS_FILE, which only tests set.
// That file may also hold "connectTo": {"host:port": "127.0.0.1:port", ...},
// so that absolute addresses inside documents (pack files on a CDN) reach a
// loopback fake unchanged; the HTTP client alone decides when it applies.
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

// The address for a role; an unknown role is a programming error (throws).
std::string endpoint(std::string_view role);

// Every role with its production value, in table order.
std::vector<std::pair<std::string, std::string>> endpoint_defaults();

void override_endpoint(std::string_view role, std::string url);
void clear_endpoint_overrides();

// Reads ZARVO_ENDPOINTS_FILE when set. Returns false (and leaves the table alone)
// when the file cannot be read or names an unknown role.
bool load_endpoint_overrides_from_env();

// Tests only: the connect-to map ("host:port" -> "address:port"); cleared with
// the overrides. The HTTP client applies it only to loopback addresses and
// only while a test CA is trusted.
void override_connect_to(std::string host_port, std::string target);
std::vector<std::pair<std::string, std::string>> connect_to_overrides();

}  // namespace zarvo
