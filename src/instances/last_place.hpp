#pragma once
// Where the player was last in an instance, read back from the game's own log
// and the instance's folders.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::instances {

struct LastPlace {
  std::string kind;  // "server" or "world"
  std::string name;  // server address, or the world's folder name
  std::optional<std::string> image;
};

// The most recently changed world (a folder of saves/ holding a level.dat).
std::optional<std::string> newest_world(const std::filesystem::path& game_dir);
// Blocking. The last server joined or world opened, with a picture.
std::optional<LastPlace> read_last_place(const std::filesystem::path& game_dir);
// The answer's JSON: {kind, name, image} in that order.
std::string last_place_json(const LastPlace& place);

}  // namespace zarvo::instances
