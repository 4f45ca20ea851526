#pragma once
// The entry to the game launch: the page's launch_instance and launch_game,
// which the command-line self-test calls directly.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>

#include "commands/command_module.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/service.hpp"
#include "launch/pipeline.hpp"

namespace zarvo {
class Dispatcher;
}

namespace zarvo::launch {

class LaunchModule final : public Service, public CommandModule {
 public:
  explicit LaunchModule(PipelineDeps deps);
  ~LaunchModule() override;

  // The pipeline's services. Rebind them before the first launch (the App
  // while it is built, tests to inject a free-space answer or a step timer).
  PipelineDeps& deps() { return deps_; }
  // The games this module started.
  Registries& games() { return *deps_.registries; }

  // Refuses an instance that runs or is being started ("This instance is
  // already running"), else runs the pipeline under the instance's starting
  // mark. A failure is logged; either way the launch's progress is closed.
  // The job reports the launch's progress under the instance's id.
  rt::Task<Status> launch_game(Job& job, std::string id, std::optional<std::string> server);

  // launch_instance.
  void register_commands(Dispatcher& dispatcher) override;

  // Adds what a service does when a game starts and ends (see
  // GameListeners); a launch begun later tells it, after the listeners added
  // before it.
  void add_game_listener(std::shared_ptr<GameHooks> listener);

  std::string_view service_name() const override { return "launch"; }
  // Stops watching the running games (they run on) and ends their log
  // readers; a launch that reaches the game's start later fails as cancelled.
  bool stop(std::chrono::milliseconds limit) override;

 private:
  PipelineDeps deps_;
  std::mutex listeners_mutex_;
  std::vector<std::shared_ptr<GameHooks>> listeners_;  // guarded by listeners_mutex_
  // The games' log readers and exit watchers; last, so it stops first.
  rt::TaskScope scope_{"launch"};
};

// How the INFO line writes the join target: None, or Some("text") with quotes,
// backslashes and control characters escaped.
std::string describe_target(const std::optional<std::string>& server);

}  // namespace zarvo::launch
