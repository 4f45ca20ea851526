#pragma once
// The Modrinth catalogue (API v2): the requests every content part shares, the
// translation of an instance's loader into Modrinth loader names, and the rule
// that picks one version out of a list.
//
// Every request goes to the endpoint "modrinth.api" over https only (redirects
// included), with a capped body; a 429 or 503 is retried after its Retry-After;
// any other status outside 200..299 is an error, never an empty answer. Ids and
// slugs are checked before they become a path segment, and every path segment
// and query value is percent-encoded.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/catalogs.hpp"
#include "content/services.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "instances/instance.hpp"

namespace zarvo::net {
class HttpClient;
}

namespace zarvo::content {

// ---- Kinds ----

// "mod", "resourcepack", "shader", "modpack".
std::string_view kind_name(Kind kind);
// Exact comparison; any other text (the empty one included) is Kind::Mod.
Kind kind_from_text(std::string_view text);

// ---- Shared request rules ----

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string encode_component(std::string_view text);

// A project id, slug, version id or file hash that may become one path
// segment: 1 to 100 bytes of ASCII letters, digits and - _ . ! @ $ ( ) + , '
// ~, and not "." or "..".
bool is_valid_catalog_id(std::string_view id);
// "Invalid catalogue id: {}" in the user's language (the id quoted as JSON).
Error invalid_catalog_id(std::string_view id);

// The API base without a trailing slash, and the public web site's address.
std::string modrinth_api_base(const Endpoints& endpoints);
std::string modrinth_site(const Endpoints& endpoints);

// One GET or POST of a JSON document under the API base; path begins with
// "/" and carries its own (already encoded) query. Errors: "GET {url} -> {status}"
// (Error::http_status set) or the HTTP client's error with "GET {url}" as context.
rt::Task<Result<Json>> modrinth_get(Catalogs catalogs, std::string path);
rt::Task<Result<Json>> modrinth_post(Catalogs catalogs, std::string path, Json body);

// ---- Loaders and version choice ----

// fabric -> [fabric]; quilt -> [quilt, fabric]; forge -> [forge];
// neoforge -> [neoforge]; anything else -> none. Exact, case-sensitive.
std::vector<std::string> map_modrinth_loader(std::string_view loader);

struct VersionRank {
  bool release = false;   // "version_type" is exactly "release"
  std::string published;  // "date_published", or empty
  auto operator<=>(const VersionRank&) const = default;
};
VersionRank rank_modrinth_version(const Json& version);

// The record with the greatest rank; among equal ranks the later one wins.
// Nothing for an empty list.
std::optional<Json> choose_modrinth_version(const std::vector<Json>& versions);

// ---- Requests ----

// The versions of a project (id or slug) that suit the instance: modpacks
// unfiltered, resource packs and shaders by game version, mods also by the
// loader names. A reply that is not an array is an empty list.
rt::Task<Result<std::vector<Json>>> modrinth_project_versions(Catalogs catalogs, std::string project, instances::Instance instance,
                                                              Kind kind);

// GET /project/{id|slug}.
rt::Task<Result<Json>> modrinth_project(Catalogs catalogs, std::string project);
// GET /project/{id|slug}/members.
rt::Task<Result<Json>> modrinth_project_members(Catalogs catalogs, std::string project);
// GET /projects?ids=[...]; ids are checked, the array is encoded as one value.
// An empty list answers an empty array without a request.
rt::Task<Result<Json>> modrinth_projects(Catalogs catalogs, std::vector<std::string> ids);
// GET /version/{id}.
rt::Task<Result<Json>> modrinth_version(Catalogs catalogs, std::string version_id);
// GET /versions?ids=[...]; an empty list answers an empty array without a request.
rt::Task<Result<Json>> modrinth_versions(Catalogs catalogs, std::vector<std::string> ids);
// POST /version_files {"algorithm": "sha1"|"sha512", "hashes": [...]}: the
// reply object keyed by hash (versions of the files Modrinth knows). Hashes
// must be lower-case hex of the algorithm's length; an empty list answers an
// empty object without a request.
rt::Task<Result<Json>> modrinth_version_files(Catalogs catalogs, std::vector<std::string> hashes, std::string algorithm = "sha1");
// GET /version_file/{hash}?algorithm=...: the version of one file.
rt::Task<Result<Json>> modrinth_version_file(Catalogs catalogs, std::string hash, std::string algorithm = "sha1");

}  // namespace zarvo::content
