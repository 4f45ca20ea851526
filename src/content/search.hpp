#pragma once
// One search page over either catalogue, and the record in which a catalogue
// project is shown everywhere (result lists, the head of the project details,
// the assistant's proposals).
#include <cstdint>
#include <string>
#include <vector>

#include "content/catalogs.hpp"
#include "content/services.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"

namespace zarvo::net {
class HttpClient;
}

namespace zarvo::content {

inline constexpr uint32_t kSearchPageSize = 20;

struct SearchHit {
  std::string source;  // "modrinth" or "curseforge"
  std::string id;
  std::string slug;
  std::string title;
  std::string description;
  std::string author;
  std::string iconUrl;
  uint64_t downloads = 0;
  std::string updated;
  std::vector<std::string> categories;
  std::string url;
  bool operator==(const SearchHit&) const = default;
};

struct SearchRequest {
  std::string source;       // "curseforge" (exact) or anything else for Modrinth
  std::string query;
  std::string gameVersion;  // empty: no filter
  std::string loader;       // as an instance names it; mods only
  std::string sort;         // relevance, downloads, newest, updated
  std::string category;     // Modrinth only; empty: none
  uint32_t offset = 0;
  Kind kind = Kind::Mod;
};

struct SearchResult {
  std::vector<SearchHit> hits;
  uint64_t total = 0;
};

// The request URL path and query of each catalogue (after the base), for the
// request that search_projects sends.
std::string modrinth_search_path(const SearchRequest& request);
std::string curseforge_search_path(const SearchRequest& request);

rt::Task<Result<SearchResult>> search_projects(Catalogs catalogs, SearchRequest request);

// site: the Modrinth web site's address (modrinth_site), the base of a hit's url.
std::vector<SearchHit> parse_modrinth_hits(const Json& hits, const std::string& site);
SearchHit parse_modrinth_hit(const Json& hit, const std::string& site);
SearchHit parse_curseforge_mod(const Json& mod);

// The eleven keys in their fixed order, compact.
std::string serialize_search_hit(const SearchHit& hit);

// The "url" strings of the array's object elements, at most 8.
std::vector<std::string> gallery_urls(const Json& array);

}  // namespace zarvo::content
