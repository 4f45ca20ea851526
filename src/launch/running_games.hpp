#pragma once
// What other modules may ask the game launch about the games it runs. The
// question is the instances module's port; the launch's registry answers it
// (running_games_view), and until the App hands that in no game counts as
// running.
#include "instances/ports.hpp"

namespace zarvo::launch {

using RunningGames = instances::RunningGames;
using NoRunningGames = instances::NoRunningGames;

}  // namespace zarvo::launch
