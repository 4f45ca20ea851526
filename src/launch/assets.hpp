#pragma once
// The game's asset store under <data>/meta/assets: the version's index, its
// objects, and the copy under real names that old versions read.
#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "minecraft/game_files.hpp"


namespace zarvo {
class Job;
}

namespace zarvo::launch {

namespace fs = std::filesystem;

struct GameAssets {
  fs::path root;         // <data>/meta/assets
  fs::path game_assets;  // what the game is told to read: root, root/virtual/<id> or <game>/resources
};

// Fetches the index when missing and every object that is missing (48 at a
// time, progress through the job), then lays out the copy an index marked
// "map_to_resources" or "virtual" asks for, all under files' meta folder. The
// needed part of version is copied before the call returns.
rt::Task<Result<GameAssets>> prepare_assets(const minecraft::GameFiles& files, const Json& version, const Job& job,
                                            fs::path game_dir);

// The folder the game reads: <game_dir>/resources for "map_to_resources",
// <root>/virtual/<index_id> for "virtual", else root.
fs::path game_assets_folder(const Json& index, const fs::path& root, std::string_view index_id,
                            const fs::path& game_dir);

// Copies each object to folder/<name> unless that exists, in name order.
// Names that are absolute or hold a ".." component, and hashes that are not 40
// hexadecimal digits, are skipped with a warning; a copy that fails is skipped;
// a folder that cannot be made fails. Blocking.
Status lay_out_assets(const Json& index, const fs::path& root, const fs::path& folder);

}  // namespace zarvo::launch
