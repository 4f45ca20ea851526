#pragma once
// The in-game companion mod: which of the shipped jars fits a game version,
// putting it (or taking it out) of an instance's mods folder before a launch,
// the two files the mod reads from the instance's config folder, and taking
// over what the mod left under the product's former name.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/task.hpp"
#include "settings/settings.hpp"

namespace zarvo {
class Job;
}

namespace zarvo::instances {
struct Instance;
class ContentInstaller;
}

namespace zarvo::loaders {

namespace fs = std::filesystem;

// The shipped jar for a game version (exact match), or none.
std::optional<std::string> companion_mod_jar(std::string_view mc_version);

// The jar to look for in the source folders: Forge and NeoForge builds carry
// the loader in their name ("…-1.21.10-forge.jar").
std::optional<std::string> companion_source_jar(std::string_view loader, std::string_view mc_version);

// An enabled Fabric API (or Quilted Fabric API) jar, judged by its file name.
bool is_fabric_api_jar(const fs::path& file_name);
// True at the first such jar in the folder; false when it cannot be listed.
bool has_fabric_api(const fs::path& mods_dir);
// The same library present but switched off by the player ("….jar.disabled").
bool has_disabled_fabric_api(const fs::path& mods_dir);

// The bridge's loopback address as the companion mod needs it. Published once
// by the bridge when it listens; absent before and when it cannot listen.
struct BridgeInfo {
  uint16_t port = 0;
  std::string secret;
};
// Reads the published BridgeInfo. The default answers "no bridge".
using BridgeLookup = std::function<std::optional<BridgeInfo>()>;

// config/zarvo-bridge.json and config/zarvo-launcher.json as the mod reads
// them: keys in order, two-space indent, no final line break.
std::string bridge_file_text(const BridgeInfo& bridge);
std::string launcher_file_text(const Settings& settings);

// Folders that may hold the shipped jars, first match wins: "resources" in the
// application's resource folder (given while the window layer runs), the
// system-wide install, and in developer builds only the source tree's
// "resources".
std::vector<fs::path> companion_source_dirs(const std::optional<fs::path>& resource_dir);

struct CompanionDeps {
  // Whether the player wants the mod, and what the launcher file tells it
  // (accent, language, streamer mode). Required; outlives the deps.
  const SettingsStore* settings = nullptr;
  // The application's resource folder while the window layer runs; none otherwise.
  std::optional<fs::path> resource_dir;
  // Installs the API library when missing. Unset: installing is not available.
  std::shared_ptr<instances::ContentInstaller> installer;
  // Unset: no bridge.
  BridgeLookup bridge;
  // Unset: companion_source_dirs(resource_dir).
  std::function<std::vector<fs::path>()> source_dirs;
  // The gap between attempts to move the former mod's files; unset: real time.
  Clock* clock = nullptr;
};

// Before a launch: the companion jar placed as mods/zarvo-mod.jar for an
// eligible instance (or removed from one that is not), then the bridge and
// launcher files. Fabric and Quilt instances get their API library installed
// when it is missing, unless the player disabled it. Whenever this launch
// writes no bridge file, an earlier one is removed so the mod never reads an
// address or secret of another run. The API library's install reports through
// the job.
rt::Task<Status> place_companion_mod(CompanionDeps deps, instances::Instance inst, fs::path game_dir,
                                     const Job& job);

// Removes config/zarvo-bridge.json, so no game reads the address and secret
// written for a launch that did not start it.
Status remove_bridge_file(const fs::path& game_dir);

// Renames from -> to, never replacing an existing target: false at once when
// the source is missing or the target exists; otherwise up to 10 attempts,
// waiting 300 ms on the clock between them on the run time (no thread is held
// meanwhile).
rt::Task<bool> rename_with_retry_async(Clock& clock, fs::path from, fs::path to);

// Takes over the former companion mod's files in a game folder. Never fails;
// skipped when ZARVO_NO_MIGRATE is set unless ZARVO_MIGRATE_INSTANCE is too.
rt::Task<void> migrate_companion_mod_files(Clock& clock, fs::path game_dir);

}  // namespace zarvo::loaders
