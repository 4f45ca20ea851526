#pragma once
// The entry to the game launch: the page's launch_instance and launch_game,
// which the command-line self-test calls directly.
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "launch/pipeline.hpp"

namespace zarvo {
class Dispatcher;
}

namespace zarvo::launch {

class LaunchModule {
 public:
  explicit LaunchModule(PipelineDeps deps);

  // The pipeline's services. Rebind them before the first launch (the App
  // while it is built, tests to inject a free-space answer or a step timer).
  PipelineDeps& deps() { return deps_; }

  // Refuses an instance that runs or is being started ("This instance is
  // already running"), else runs the pipeline under the instance's starting
  // mark. A failure is logged; either way the launch's progress is closed.
  rt::Task<Status> launch_game(std::string id, std::optional<std::string> server);

  // launch_instance.
  void register_commands(Dispatcher& dispatcher);

 private:
  PipelineDeps deps_;
};

// How the INFO line writes the join target: None, or Some("text") with quotes,
// backslashes and control characters escaped.
std::string describe_target(const std::optional<std::string>& server);

}  // namespace zarvo::launch
