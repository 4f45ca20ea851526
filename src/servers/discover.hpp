#pragma once
// The list of servers to discover: the maker's published list through an
// hour-long cache file, else the list built into the program.
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "core/task.hpp"

namespace zarvo::net {
class HttpClient;
}

namespace zarvo::servers {

inline constexpr uint64_t kDiscoverCacheSecs = 3600;

// The built-in list, parsed from its text on every call.
Json builtin_discover_list();
// An object whose "servers" is an array; the rest is the page's to read.
bool usable_discover_list(const Json& value);

// The published list (cached, or the stale cache when the fetch fails) when
// it is usable, else the built-in one. Never fails.
rt::Task<Json> discover_servers(net::HttpClient& http, std::string url, std::filesystem::path cache_file);

}  // namespace zarvo::servers
