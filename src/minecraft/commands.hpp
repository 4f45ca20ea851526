#pragma once
// The page's commands over the game-files tree: the game version list and the
// title panorama of a downloaded version.
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/task.hpp"

namespace zarvo {
class Dispatcher;
}

namespace zarvo::minecraft {

// [{id, kind, releaseTime}] from the version manifest, in its order.
rt::Task<Result<Json>> game_versions();
Result<Json> game_versions_from(const Json& manifest);

// Copies panorama_0..3.png of the version's client jar into
// <data>/cache/panorama/<version>/ (once) and gives their paths. Blocking.
Result<std::vector<std::string>> title_panorama_files(const std::string& version);

// game_versions, title_panorama.
void register_minecraft_commands(Dispatcher& dispatcher);

}  // namespace zarvo::minecraft
