#pragma once
// Which performance mods an instance still lacks and can get: the loader's
// list less what its content records or its mods folder already hold, less
// the heavy mods on a crowded folder, less what Modrinth has no version of
// for the instance's game and loader.
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "content/catalogs.hpp"
#include "core/task.hpp"

namespace zarvo::net {
class HttpClient;
}

namespace zarvo::optimizer {

// Names in the folder's listing order that are at least 4 bytes long and end
// in ".jar" (not ".jar.disabled"); none for a missing folder. Blocking.
std::vector<std::string> list_mod_files(const std::filesystem::path& folder);

// The text without its "-" and "_".
std::string strip_name_separators(std::string_view text);
// A jar name as compared with slugs: lower case, separators stripped.
std::string mod_file_key(std::string_view name);

// More jars than this make the heavy mods unwelcome.
inline constexpr size_t kManyMods = 40;

struct ResolveInput {
  std::string loader;
  std::string mc_version;
  std::vector<std::string> jars;                 // list_mod_files of the mods folder
  std::unordered_set<std::string> tracked_ids;   // project ids of the content records
};

struct PerformanceMods {
  std::vector<std::string> slugs;
  std::vector<std::string> titles;  // index-aligned with slugs
};

// The candidates that pass the local tests, in list order, before Modrinth
// is asked (exposed for tests of the local rules).
std::vector<std::string> local_candidates(const ResolveInput& in);

// One "/projects" request for all candidates, then one version query per
// survivor, all at once. Never fails: a failed lookup drops its mods.
rt::Task<PerformanceMods> resolve_performance_mods(content::Catalogs catalogs, ResolveInput in);

}  // namespace zarvo::optimizer
