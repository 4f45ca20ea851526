#pragma once
// The CurseForge catalogue (API v1, game Minecraft). With the settings' key the
// requests go to the endpoint "curseforge.api" with the key in "x-api-key";
// without one they go to the maker's proxy ("curseforge.proxy"), which answers
// the same paths without a key. The key is asked of the caller's `Catalogs`
// for every request, trimmed, and never logged or put into an error text.
//
// https only (redirects included; a keyed request follows no redirect, so the
// key never travels to another host), capped bodies, a 429 or 503 retried after
// its Retry-After, and every status outside 200..299 an error.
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

namespace zarvo::content {

inline constexpr uint32_t kCurseForgeGameId = 432;

// The API base and the proxy base, without trailing slashes.
std::string curseforge_api_base(const Endpoints& endpoints);
std::string curseforge_proxy_base(const Endpoints& endpoints);

// "classId": mod 6, resourcepack 12, shader 6552, modpack 4471.
uint32_t curseforge_class_id(Kind kind);
// "modLoaderType": forge 1, fabric 4, quilt 5, neoforge 6; none for others.
std::optional<uint32_t> curseforge_loader_type(std::string_view loader);
// "sortField": downloads 6; newest 11 (release date); updated 3; else 2 (relevance).
uint32_t curseforge_sort_field(std::string_view sort);

// A CurseForge mod or file id: 1 to 10 decimal digits without a leading zero.
bool is_valid_curseforge_id(std::string_view id);

// One GET / POST. path begins with "/" and carries its own encoded query.
// Failures by status: 403 on a search path, 403 elsewhere, 429 (after the
// retries), and "CurseForge {path} ({status} {reason})" for any other status.
rt::Task<Result<Json>> curseforge_get(Catalogs catalogs, std::string path);
rt::Task<Result<Json>> curseforge_post(Catalogs catalogs, std::string path, Json body);

// The first page (50) of a project's files for the instance, newest first
// (stable; undated files last). A reply without a "data" array is empty.
rt::Task<Result<std::vector<Json>>> curseforge_mod_files(Catalogs catalogs, std::string mod_id, instances::Instance instance,
                                                         Kind kind);

// The file preferred for an install: lowest release type (release, beta,
// alpha), then the newest date; with equal keys the earlier one. Nothing for
// an empty list.
std::optional<Json> prefer_curseforge_file(const std::vector<Json>& files);

// The mod ids (decimal) of the required dependencies (relationType 3), in order.
std::vector<std::string> read_curseforge_dependencies(const Json& dependencies);

// GET /mods/{id}: the "data" record (null when missing).
rt::Task<Result<Json>> curseforge_mod(Catalogs catalogs, std::string mod_id);
// GET /mods/{id}/files/{fileId}: the "data" record.
rt::Task<Result<Json>> curseforge_file(Catalogs catalogs, std::string mod_id, std::string file_id);
// POST /mods {"modIds": [...]}: the "data" array; empty input, no request.
rt::Task<Result<Json>> curseforge_mods(Catalogs catalogs, std::vector<uint64_t> mod_ids);
// POST /mods/files {"fileIds": [...]}: the "data" array; empty input, no request.
rt::Task<Result<Json>> curseforge_files(Catalogs catalogs, std::vector<uint64_t> file_ids);
// POST /fingerprints/432 {"fingerprints": [...]}: the "data" object
// ({"exactMatches": [{"id", "file"}...], "exactFingerprints", ...}); empty
// input answers an empty object without a request.
rt::Task<Result<Json>> curseforge_fingerprint_matches(Catalogs catalogs, std::vector<uint32_t> fingerprints);

// The status reason used in the generic error ("404 Not Found").
std::string curseforge_status_error(std::string_view path, int status);

}  // namespace zarvo::content
