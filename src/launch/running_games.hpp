#pragma once
// What other modules may ask the game launch about the games it runs. The
// launch module installs the real registry; until then no game counts as
// running.
#include <string_view>

namespace zarvo::launch {

class RunningGames {
 public:
  virtual ~RunningGames() = default;
  // Whether a game of this instance is running now.
  virtual bool is_running(std::string_view instance_id) const = 0;
};

class NoRunningGames final : public RunningGames {
 public:
  bool is_running(std::string_view) const override { return false; }
};

}  // namespace zarvo::launch
