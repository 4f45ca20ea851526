#pragma once
// The composition root: builds the modules with what they depend on, binds
// their commands to the dispatcher and stops them again in order.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zarvo {

class BuiltinModule;
class DownloadsModule;
namespace art {
class ArtModule;
}
namespace minecraft {
class GameVersions;
}
namespace accounts {
class Accounts;
}
class Dispatcher;
class EventSink;
class JobRegistry;
namespace skins {
class SkinsModule;
}
namespace content {
class TrackedStore;
class LocalContent;
class Installer;
class ProjectInstaller;
class PackInstaller;
}  // namespace content
namespace instances {
class InstancesModule;
}
namespace launch {
class LaunchModule;
}

struct AppServices {
  // The process's arguments, program path first.
  std::vector<std::string> process_args;
  // Where events go; when set, it becomes the process's event sink.
  EventSink* events = nullptr;
  // Ends the HTTP client's thread; called after the jobs drained.
  std::function<void()> stop_http;
  // Stops and joins the run time's pools; called last.
  std::function<void()> stop_pools;
  // How long stopping waits for cancelled jobs to end.
  std::chrono::milliseconds drain_limit{3000};
};

// The program's own services: the real HTTP client and run time pools.
AppServices production_services(std::vector<std::string> process_args);

class App {
 public:
  explicit App(AppServices services);
  // Stops, when stop() has not run yet.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Dispatcher& dispatcher() { return *dispatcher_; }
  JobRegistry& jobs() { return *jobs_; }
  BuiltinModule& builtin() { return *builtin_; }
  // The download list, for the workers of long downloads (modpacks).
  DownloadsModule& downloads() { return *downloads_; }
  art::ArtModule& art() { return *art_; }
  minecraft::GameVersions& game_versions() { return *game_versions_; }
  accounts::Accounts& accounts() { return *accounts_; }
  skins::SkinsModule& skins() { return *skins_; }
  instances::InstancesModule& instances() { return *instances_; }
  launch::LaunchModule& launch() { return *launch_; }
  // The catalogue installer (project and slug installs), for the modules that
  // install content of their own choosing.
  std::shared_ptr<content::Installer> installer() const;
  // The bulk install of a modpack's content, for the modpack import.
  content::PackInstaller& pack_installer() { return *pack_installer_; }

  // Makes this the process's App: the shell's dispatch(), stop_application()
  // and the built-in module's entry points reach it.
  void make_current();

  // Cancels running jobs, waits for them up to the drain limit, ends the
  // download list's sampler, stops the HTTP client and joins the pools, in
  // that order. Later commands are refused.
  // Safe to call more than once and from any thread; when called from a
  // pool's own thread the pools are stopped but not joined.
  void stop();

 private:
  AppServices services_;
  std::shared_ptr<JobRegistry> jobs_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<BuiltinModule> builtin_;
  std::shared_ptr<DownloadsModule> downloads_;
  std::shared_ptr<art::ArtModule> art_;
  std::shared_ptr<minecraft::GameVersions> game_versions_;
  std::unique_ptr<accounts::Accounts> accounts_;
  std::shared_ptr<skins::SkinsModule> skins_;
  // Made before the instances module, which installs through it, and attached
  // to the stores once they exist.
  std::shared_ptr<content::ProjectInstaller> installer_;
  std::unique_ptr<instances::InstancesModule> instances_;
  std::unique_ptr<content::TrackedStore> tracked_;
  std::unique_ptr<content::LocalContent> local_content_;
  std::unique_ptr<content::PackInstaller> pack_installer_;
  std::unique_ptr<launch::LaunchModule> launch_;
  std::once_flag stopped_;
  bool current_ = false;
};

}  // namespace zarvo
