#pragma once
// The optimiser: the hardware probe, the optimisation plan of an instance,
// applying chosen changes after a backup and undoing them, and installing a
// loader's whole performance list. The App owns one and binds its commands.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/command_module.hpp"
#include "core/endpoints.hpp"
#include "core/module_clock.hpp"
#include "core/service.hpp"
#include "core/task.hpp"
#include "core/task_scope.hpp"
#include "optimizer/hardware.hpp"

namespace zarvo {
class Dispatcher;
class SettingsStore;
}  // namespace zarvo
namespace zarvo::instances {
class InstanceStore;
class RunningGames;
class ContentInstaller;
}  // namespace zarvo::instances
namespace zarvo::content {
class TrackedStore;
}
namespace zarvo::net {
class HttpClient;
}

namespace zarvo::optimizer {

struct OptimizerDeps {
  // Required: the instances and their installed-content records.
  instances::InstanceStore* store = nullptr;
  content::TrackedStore* tracked = nullptr;
  // Required: the client the Modrinth lookups go through.
  net::HttpClient* http = nullptr;
  // The catalogues' addresses.
  Endpoints endpoints = {};
  // Required: the user's settings, whose memory counts for an instance
  // without its own.
  const SettingsStore* settings = nullptr;
  // Whether an instance's game runs or starts; apply and undo refuse such an
  // instance (recording and light mode put options.txt and mods back when the
  // game ends, over what an apply would change). Unset: none runs.
  std::shared_ptr<instances::RunningGames> running;
  // Installs performance mods. Unset: "not available yet".
  std::shared_ptr<instances::ContentInstaller> installer;
  // Where the machine's figures are read.
  HardwareSources hardware;
  // The wall clock that names backup folders. Unset: real time.
  Clock* clock = nullptr;
  // Waits for the instance's lock of mods-folder changes and answers a guard
  // holding it; apply and undo hold it throughout. Unset: nothing excluded.
  std::function<rt::Task<std::shared_ptr<void>>(std::string instance_id)> lock_instance;
};

class OptimizerModule final : public Service, public CommandModule {
 public:
  explicit OptimizerModule(OptimizerDeps deps);
  ~OptimizerModule() override;
  OptimizerModule(const OptimizerModule&) = delete;
  OptimizerModule& operator=(const OptimizerModule&) = delete;

  // hardware_info, optimize_plan, optimize_apply, optimize_undo, optimize_instance.
  void register_commands(Dispatcher& dispatcher) override;

  std::string_view service_name() const override { return "optimizer"; }
  // Ends the file work of running commands between files and waits for it.
  bool stop(std::chrono::milliseconds limit) override { return scope_.stop(limit); }

  // Tests point the hardware sources at a machine of their own before any
  // command runs.
  OptimizerDeps& deps() { return deps_; }

  struct Commands;

 private:
  OptimizerDeps deps_;
  // Last: it stops before the members its work uses go.
  rt::TaskScope scope_{"optimizer"};
};

}  // namespace zarvo::optimizer
