#pragma once
// An instance as a zip that the archive import turns back into an instance:
// zarvo.json (its PackSpec: catalogue content as references) and overrides/
// with what cannot be downloaded again (config, options.txt, servers.dat,
// every content file the instance does not track, and the global datapacks).
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zarvo::instances {
class InstanceStore;
}
namespace zarvo::content {
class TrackedStore;
}

namespace zarvo::packs {

// Names of config/ where the account switcher of the "pvp" preset keeps (or
// kept, in its older versions) the player's accounts: never exported.
bool account_switcher_file(std::string_view config_entry);

// Writes the zip to a part file beside dest that no other writer uses and
// renames it over dest only when whole, so a failure or a stop leaves dest as
// it was. Links in the game folder are not followed. zarvo.json is written
// into a staging folder of this export alone under <data>/cache.
Status export_instance_pack(instances::InstanceStore& store, content::TrackedStore& tracked,
                            const std::string& instance_id, const std::filesystem::path& dest,
                            std::stop_token stop = {});

}  // namespace zarvo::packs
