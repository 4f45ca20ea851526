#pragma once
// The catalogue browser's commands: search_content (one page of hits) and
// project_details (the hit, the long description, the gallery and the versions
// that suit an instance).
#include <string>

#include "content/search.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "instances/instance.hpp"

namespace zarvo::net {
class HttpClient;
}

namespace zarvo {
class Dispatcher;
}

namespace zarvo::content {

// {"hits":[...],"total":n}, compact, keys in that order.
std::string serialize_search_result(const SearchResult& result);

// One ProjectVersion record from a Modrinth version or a CurseForge file.
std::string modrinth_project_version(const Json& version);
std::string curseforge_project_version(const Json& file);

// {"hit","body","gallery","versions"} as JSON text. Only the project (Modrinth)
// or mod (CurseForge) request can fail it; versions, members and description
// are optional. When the versions or the description could not be had, a fifth
// key "warnings" (texts in the user's language) says so, so that an empty list
// is never taken for "no versions". The body is the catalogue's text
// unchanged: the page renders it only through its sanitiser.
rt::Task<Result<std::string>> fetch_project_details(Catalogs catalogs, std::string source, std::string id, Kind kind,
                                                    instances::Instance instance);

// search_content and project_details; the store loads the instance of a details call.
void register_catalog_commands(Dispatcher& dispatcher, instances::InstanceStore& store, Catalogs catalogs);

}  // namespace zarvo::content
