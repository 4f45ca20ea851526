#pragma once
// The instances module: the store of instances, their commands, the play
// history, the last place, media, icons and world backups. The App builds one
// with the services of other modules it calls.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>

#include "commands/command_module.hpp"
#include "core/service.hpp"
#include "core/task_scope.hpp"
#include "instances/backups.hpp"
#include "instances/instance.hpp"
#include "instances/ports.hpp"

namespace zarvo {
class Dispatcher;
class Events;
}

namespace zarvo::instances {

struct InstancesDeps {
  // The data folder as it is now (the App asks its settings store). Required.
  std::function<std::filesystem::path()> data_root;
  // Unset services are the "not available yet" defaults of their modules.
  std::shared_ptr<RunningGames> running;
  std::shared_ptr<ContentInstaller> installer;
  std::shared_ptr<ModFiles> mod_files;
  std::shared_ptr<Presets> presets;
  std::shared_ptr<Fixer> fixer;
  // Where failed world backups are told.
  Events events;
};

class InstancesModule final : public Service, public CommandModule {
 public:
  explicit InstancesModule(InstancesDeps deps = {});
  ~InstancesModule() override;
  InstancesModule(const InstancesModule&) = delete;
  InstancesModule& operator=(const InstancesModule&) = delete;

  InstanceStore& store() { return *store_; }
  // Backups, for the game-exit watcher (backup_all_worlds), the content
  // updates (pre_update_backup) and the launch (pending_backup_done).
  Backups& backups() { return *backups_; }
  const RunningGames& running() const { return *deps_.running; }
  // The content installer and compatibility fixer this module was built with,
  // for the modules that must use the same ones (content updates).
  const std::shared_ptr<ContentInstaller>& installer() const { return deps_.installer; }
  const std::shared_ptr<Fixer>& fixer() const { return deps_.fixer; }

  void register_commands(Dispatcher& dispatcher) override;

  std::string_view service_name() const override { return "instances"; }
  // Ends the copies and removals of instances (what they half made is
  // cleaned up) and the version-change backups (see Backups::stop), waiting
  // for them up to `limit` in all; later ones fail as cancelled.
  bool stop(std::chrono::milliseconds limit) override;

  // Runs a copy or a removal of an instance on the calling thread as work of
  // this module, handing it the module's stop token; false, with fn not run,
  // once the module is stopping.
  bool run_file_work(const std::function<void(std::stop_token)>& fn) { return scope_.run_here(fn); }
  // Tests: told of every file a copy of an instance copied, to gate it. Set
  // before the first copy.
  void observe_copies(std::function<void(const std::filesystem::path&, const std::stop_token&)> observer) {
    copy_observer_ = std::move(observer);
  }
  CopyControl copy_control(std::stop_token stop) const { return {std::move(stop), copy_observer_}; }

 private:
  struct Commands;
  InstancesDeps deps_;
  std::unique_ptr<InstanceStore> store_;
  std::unique_ptr<Backups> backups_;
  std::function<void(const std::filesystem::path&, const std::stop_token&)> copy_observer_;
  // Last: it stops before the members its work uses go.
  rt::TaskScope scope_{"instances"};
};

// Bytes free to an unprivileged user on the file system of path's nearest
// existing ancestor; none when that cannot be read.
std::optional<uint64_t> free_space(const std::filesystem::path& path);

// Tells the page that the set of instances changed (modpack imports, share
// codes and other makers of instances outside the page's own commands).
void emit_instances_changed(const Events& events);

// "This instance's game is running" refusal, in the user's language.
Error game_running_error();

}  // namespace zarvo::instances
