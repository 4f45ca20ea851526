#pragma once
// The page's world-sharing command: `world_join`.
namespace zarvo {
class Dispatcher;
}

namespace zarvo::world {

class WorldSharing;

void register_world_commands(Dispatcher& d, WorldSharing& world);

}  // namespace zarvo::world
