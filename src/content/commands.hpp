#pragma once
// The catalogue browser's commands: search_content (one page of hits) and
// project_details (the hit, the long description, the gallery and the versions
// that suit an instance).
#include <string>

#include "commands/command_module.hpp"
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

// The catalogues as the page browses them (search_content, project_details).
class CatalogCommands final : public CommandModule {
 public:
  // The store loads the instance of a details call; it outlives the commands.
  CatalogCommands(instances::InstanceStore& store, Catalogs catalogs) : store_(&store), catalogs_(std::move(catalogs)) {}

  // fetch_project_details for the instance (an empty id: none) once it
  // loaded: an unknown instance is the whole answer, before any request.
  rt::Task<Result<std::string>> project_details(std::string source, std::string id, Kind kind,
                                                std::string instance_id) const;

  void register_commands(Dispatcher& dispatcher) override;

 private:
  instances::InstanceStore* store_;
  Catalogs catalogs_;
};

}  // namespace zarvo::content
