#pragma once
// The crash module: explains crashed games (for the exit watcher and the
// analyze_crash command), builds repair plans, carries out their actions and
// undoes them. The App owns one and hands it to the launch as its
// CrashAnalyzer.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_module.hpp"
#include "core/module_clock.hpp"
#include "core/task.hpp"
#include "core/service.hpp"
#include "core/task_scope.hpp"
#include "crash/repair.hpp"
#include "crash/services.hpp"

namespace zarvo {
class Dispatcher;
}
namespace zarvo::instances {
class InstanceStore;
class RunningGames;
class ContentInstaller;
}  // namespace zarvo::instances
namespace zarvo::content {
class TrackedStore;
}

namespace zarvo::crash {

struct CrashDeps {
  // Required: the instances and their installed-content records.
  instances::InstanceStore* store = nullptr;
  content::TrackedStore* tracked = nullptr;
  // Whether an instance's game runs or starts (the launch's registry); apply
  // and undo refuse such an instance. Unset: none runs.
  std::shared_ptr<instances::RunningGames> running;
  // Installs the missing mods a plan names. Unset: "not available yet".
  std::shared_ptr<instances::ContentInstaller> installer;
  // The compatibility checks. Unset: UnavailableModChecks.
  std::shared_ptr<ModChecks> checks;
  // The game log lines buffered for an instance (the launch's). Unset: none.
  std::function<std::vector<std::string>(const std::string&)> log_lines;
  // Masks session texts in crash explanations before the page or the log
  // sees them. Unset: texts as they are.
  std::function<std::string(std::string_view)> mask;
  // The wall clock a crash report's age is measured on. Unset: real time.
  Clock* clock = nullptr;
  // Waits for the instance's lock of mods-folder changes (the one the
  // compatibility fixer and the mixin repair hold) and answers a guard that
  // holds it until it goes; an apply and an undo hold it throughout. The wait
  // ends with the job's cancellation. Unset: nothing is excluded.
  std::function<rt::Task<std::shared_ptr<void>>(std::string instance_id)> lock_instance;
};

class CrashModule final : public Service, public CommandModule, public CrashAnalyzer {
 public:
  explicit CrashModule(CrashDeps deps);
  ~CrashModule() override;
  CrashModule(const CrashModule&) = delete;
  CrashModule& operator=(const CrashModule&) = delete;

  // Blocking. The explanation, masked.
  Json analyze(const std::vector<std::string>& lines, const std::filesystem::path& game_dir) override;

  // analyze_crash, repair_plan, repair_apply, repair_undo.
  void register_commands(Dispatcher& dispatcher) override;

  std::string_view service_name() const override { return "crash"; }
  // Ends the file work of running commands (snapshots, restores) between
  // files and waits for it up to `limit`.
  bool stop(std::chrono::milliseconds limit) override { return scope_.stop(limit); }

  CrashDeps& deps() { return deps_; }

  struct Commands;

 private:
  CrashDeps deps_;
  // Last: it stops before the members its work uses go.
  rt::TaskScope scope_{"crash"};
};

}  // namespace zarvo::crash
