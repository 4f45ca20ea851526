#pragma once
// Where the catalogue requests of a module go: the client that sends them, the
// catalogues' addresses and the user's CurseForge key. The key is asked afresh
// for every request, so a key saved in the settings counts from the next
// request on.
#include <functional>
#include <string>

#include "core/endpoints.hpp"

namespace zarvo::net {
class HttpClient;
}

namespace zarvo {
class SettingsStore;
}

namespace zarvo::content {

struct Catalogs {
  net::HttpClient& http;
  // The key as stored (trimmed where it is used); unset or empty: CurseForge
  // is reached through the maker's proxy.
  std::function<std::string()> curseforge_key;

  // The catalogues' addresses ("modrinth.api", "modrinth.site",
  // "curseforge.api", "curseforge.proxy").
  Endpoints endpoints = {};

  std::string key() const { return curseforge_key ? curseforge_key() : std::string(); }
};

// The catalogues with the key of this store's settings.
Catalogs catalogs_of(net::HttpClient& http, const SettingsStore& settings, Endpoints endpoints);

}  // namespace zarvo::content
