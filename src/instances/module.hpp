#pragma once
// The instances module: the store of instances, their commands, the play
// history, the last place, media, icons and world backups. The App builds one
// with the services of other modules it calls.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/service.hpp"
#include "instances/backups.hpp"
#include "instances/instance.hpp"
#include "instances/ports.hpp"

namespace zarvo {
class Dispatcher;
}
namespace zarvo::packs {
class Presets;
}
namespace zarvo::compat {
class Fixer;
}

namespace zarvo::instances {

struct InstancesDeps {
  // The data folder as it is now (the App asks its settings store). Required.
  std::function<std::filesystem::path()> data_root;
  // Unset services are the "not available yet" defaults of their modules.
  std::shared_ptr<RunningGames> running;
  std::shared_ptr<ContentInstaller> installer;
  std::shared_ptr<ModFiles> mod_files;
  std::shared_ptr<packs::Presets> presets;
  std::shared_ptr<compat::Fixer> fixer;
};

class InstancesModule final : public Service {
 public:
  explicit InstancesModule(InstancesDeps deps = {});
  ~InstancesModule() override;
  InstancesModule(const InstancesModule&) = delete;
  InstancesModule& operator=(const InstancesModule&) = delete;

  InstanceStore& store() { return *store_; }
  // Backups, for the game-exit watcher (backup_all_worlds), the content
  // updates (pre_update_backup) and the launch (wait_for_pending_backup).
  Backups& backups() { return *backups_; }
  const RunningGames& running() const { return *deps_.running; }
  // The content installer and compatibility fixer this module was built with,
  // for the modules that must use the same ones (content updates).
  const std::shared_ptr<ContentInstaller>& installer() const { return deps_.installer; }
  const std::shared_ptr<compat::Fixer>& fixer() const { return deps_.fixer; }

  void register_commands(Dispatcher& dispatcher);

  std::string_view service_name() const override { return "instances"; }
  // Ends the version-change backups (see Backups::stop).
  void stop(std::chrono::milliseconds limit) override;

 private:
  struct Commands;
  InstancesDeps deps_;
  std::unique_ptr<InstanceStore> store_;
  std::unique_ptr<Backups> backups_;
};

// Bytes free to an unprivileged user on the file system of path's nearest
// existing ancestor; none when that cannot be read.
std::optional<uint64_t> free_space(const std::filesystem::path& path);

// Tells the page that the set of instances changed (modpack imports, share
// codes and other makers of instances outside the page's own commands).
void emit_instances_changed();

// "This instance's game is running" refusal, in the user's language.
Error game_running_error();

}  // namespace zarvo::instances
