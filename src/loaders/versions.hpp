#pragma once
// The version lists of the mod loaders (Fabric, Quilt, Forge, NeoForge) for one
// game version, as the page shows them and as the launch picks from them.
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_module.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "minecraft/game_files.hpp"

namespace zarvo {
class Dispatcher;
}

namespace zarvo::loaders {

inline constexpr std::string_view kLogTarget = "zarvo_client_lib::launch";

struct LoaderVersion {
  // As the loader's service spells it; for Forge the full Maven version
  // (game version, a hyphen, the Forge version).
  std::string version;
  bool stable = false;
};

// {"version": ..., "stable": ...} in that order.
Json to_json(const LoaderVersion& v);
Json to_json(const std::vector<LoaderVersion>& list);

// One path segment, percent-encoded: a version from the page or a document
// never changes which resource a request names.
std::string url_segment(std::string_view text);

// A service base without its trailing slashes.
std::string endpoint_base(const Endpoints& endpoints, std::string_view role);

// The lists from the services' replies; malformed data gives fewer entries,
// never an error.
std::vector<LoaderVersion> fabric_versions_from(const Json& body);
std::vector<LoaderVersion> quilt_versions_from(const Json& body);
// table: game version -> Maven versions; promotions: the "promos" document (null
// when it could not be fetched).
std::vector<LoaderVersion> forge_versions_from(const Json& table, const Json& promotions, const std::string& game);
std::vector<LoaderVersion> neoforge_versions_from(const Json& body, const std::string& game);
// "21.1." for 1.21.1, "21.0." for 1.21, "26.1." for 26.1.
std::string neoforge_prefix(std::string_view game);

// The list for a loader ("fabric", "quilt", "forge", "neoforge", exactly) and a
// game version, fetched through files.http; any other name gives an empty list
// without a request. The Forge version table is kept for an hour in the cache
// folder of files.
rt::Task<Result<std::vector<LoaderVersion>>> fetch_loader_versions(const minecraft::GameFiles& files, std::string loader,
                                                                   std::string game);

// loader_versions.
class LoaderCommands final : public CommandModule {
 public:
  explicit LoaderCommands(minecraft::GameFiles files) : files_(std::move(files)) {}
  void register_commands(Dispatcher& dispatcher) override;

 private:
  minecraft::GameFiles files_;
};

}  // namespace zarvo::loaders
