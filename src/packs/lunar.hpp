#pragma once
// Lunar Client's Fabric profiles: finding the mods folders under
// ~/.lunarclient/profiles, and copying one into a new Fabric instance.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "instances/instance.hpp"

namespace zarvo::instances {
class InstanceStore;
}

namespace zarvo::packs {

struct LunarProfile {
  std::string path;  // the mods folder
  std::string name;  // the profile folder relative to the profiles folder ("Lunar" when it is that folder)
  std::optional<std::string> mcVersion;
  uint64_t mods = 0;
};

// The mods folders that hold jars, down to six folders below profiles
// (never inside a mods folder), sorted by name (stable, by bytes).
std::vector<LunarProfile> lunar_profiles(const std::filesystem::path& profiles, std::stop_token stop = {});
// The profiles folder of the user's home; none without a home.
std::optional<std::filesystem::path> lunar_profiles_folder();
// The page's form: members path, name, mcVersion, mods in this order.
std::string lunar_profiles_json(const std::vector<LunarProfile>& profiles);

// The regular files (links not followed) of a folder whose name ends in
// ".jar" in any case, in listing order ("Mod.JAR" counts, ".jar" alone,
// "a.jar.disabled" and a folder "x.jar" do not).
std::vector<std::filesystem::path> list_jar_files(const std::filesystem::path& folder);

// Whether a folder name is a game version ("1.20.1", "1.8", "26.1").
bool lunar_version_name(std::string_view name);

// The checks before anything is made, then the new instance with the jars
// and the profile's config copied (links not followed). Its mods still need
// recognising: their content keys and SHA-1s are in hashes.
struct LunarCopy {
  instances::Instance instance;
  std::vector<std::pair<std::string, std::string>> hashes;  // ("mods/<file>", sha1)
};
Result<LunarCopy> import_lunar_files(instances::InstanceStore& store, const std::filesystem::path& mods,
                                     const std::string& mc_version, const std::string& name,
                                     std::stop_token stop = {});

}  // namespace zarvo::packs
