#pragma once
// The page's commands over the game-files tree: the game version list and the
// title panorama of a downloaded version.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_module.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "minecraft/game_files.hpp"

namespace zarvo::net {
class HttpClient;
}

namespace zarvo {
class Dispatcher;
}

namespace zarvo::minecraft {

// [{id, kind, releaseTime}] from the version manifest, in its order.
Result<Json> game_versions_from(const Json& manifest);

struct GameVersionsDeps {
  // Where the version manifest is fetched and the game files live; the
  // panorama cache is under the same data folder, asked on every use (the
  // user may move it). Both required.
  GameFiles files;
};

// The game version list and the title panorama of a downloaded version. The
// game files themselves are the shared tree of minecraft/versions.hpp.
class GameVersions : public CommandModule, public std::enable_shared_from_this<GameVersions> {
 public:
  static std::shared_ptr<GameVersions> create(GameVersionsDeps deps);
  GameVersions(const GameVersions&) = delete;
  GameVersions& operator=(const GameVersions&) = delete;

  // game_versions_from of the manifest (its cache, or a stale copy offline).
  rt::Task<Result<Json>> game_versions();

  // Copies panorama_0..3.png of the version's client jar into
  // <data>/cache/panorama/<version>/ (once) and gives their paths. Blocking.
  Result<std::vector<std::string>> title_panorama_files(const std::string& version);
  // The same on the blocking pool (title_panorama); an invalid id fails
  // without the hop.
  rt::Task<Result<std::vector<std::string>>> title_panorama(std::string version);

  // game_versions, title_panorama.
  void register_commands(Dispatcher& dispatcher) override;

 private:
  explicit GameVersions(GameVersionsDeps deps);
  GameVersionsDeps deps_;
};

}  // namespace zarvo::minecraft
