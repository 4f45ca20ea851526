#pragma once
// What the game-file work of one App shares, and two Apps in one process never
// do: the record of the files checked against their digests, and one lock per
// install under the tree that must not run twice at once (a Java runtime by
// its version).
#include "minecraft/game_files.hpp"
#include "minecraft/tasks.hpp"
#include "minecraft/verified.hpp"

namespace zarvo::minecraft {

struct GameFilesState {
  InstallLocks installs;
  verified::Records verified;
};

}  // namespace zarvo::minecraft
