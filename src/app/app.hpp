#pragma once
// The composition root: builds the modules with what they depend on, binds
// their commands to the dispatcher and stops them again in order.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "commands/save_targets.hpp"
#include "core/endpoints.hpp"

namespace zarvo {

class Service;
namespace net {
class HttpClient;
}
class BuiltinModule;
class DownloadsModule;
namespace art {
class ArtModule;
}
namespace minecraft {
class BatchRecords;
struct GameFilesState;
class GameVersions;
}
namespace accounts {
class Accounts;
}
class JobRegistry;
class DataFolderGate;
class DataMove;
class CommandModule;
class Clock;
class SettingsStore;
namespace skins {
class SkinsModule;
}
namespace pvp {
class PvpStats;
}
namespace social {
class SocialService;
}
namespace content {
class TrackedStore;
class LocalContent;
class ProjectInstaller;
class PackInstaller;
}  // namespace content
namespace instances {
class InstancesModule;
class ContentInstaller;
}
namespace packs {
class PacksModule;
}
namespace compat {
class InstanceLocks;
class CompatModule;
}  // namespace compat
namespace crash {
class CrashModule;
}
namespace optimizer {
class OptimizerModule;
}
namespace media {
class MediaModule;
}
namespace servers {
class ServersModule;
}
namespace integrations {
class DiscordPresence;
}
namespace veltrama {
class VeltramaLink;
}
namespace world {
class WorldSharing;
}
namespace launch {
class LaunchModule;
class GameHooks;
struct Registries;
}
namespace clips {
class ClipsModule;
}
namespace update {
class UpdateModule;
}
namespace bridge {
class BridgeServer;
}

struct AppServices {
  // The process's arguments, program path first.
  std::vector<std::string> process_args;
  // Where the App's events go: start-up's relay to the windows, or a
  // command-line mode's console; none: nowhere. Outlives the App.
  EventSink* events = nullptr;
  // The user's settings, handed to every module that reads them. Required;
  // outlives the App.
  SettingsStore* settings = nullptr;
  // The clock the App's modules wait and read the time on (retries, polls,
  // pauses, run times, stamps); none: real time. Outlives the App.
  Clock* clock = nullptr;
  // The folder of what is shipped beside the program (the companion mod's
  // jars under "resources"), while the window layer runs; none otherwise.
  std::optional<std::filesystem::path> resource_dir;
  // The App's HTTP client: every module that makes requests gets it, and it
  // is stopped after the modules, so a request made after that fails as
  // cancelled. Required.
  std::shared_ptr<net::HttpClient> http;
  // The outside services' addresses every module is handed (the production
  // table unless a test gives its own); the client above applies its
  // connect-to map.
  Endpoints endpoints = {};
  // Called right after the HTTP client stopped (tests record the order).
  std::function<void()> stop_http;
  // What a game's start and exit do to the windows (the window layer's);
  // none: nothing, as in command-line modes. The App's own services (the clip
  // recorder, Discord, OBS, the social presence) register game listeners with
  // the launch, which command-line modes get as well.
  std::shared_ptr<launch::GameHooks> game_hooks;
  // The window layer's global shortcut for the clip hotkey: registers the
  // accelerator (dropping every earlier one) with a press handler; the error
  // text, or none. None: no hotkey (command-line modes, tests).
  std::function<std::optional<std::string>(const std::string& accelerator, std::function<void()> on_press)>
      register_hotkey;
  // Hands the window layer's local-file access a provider of folders the page
  // may load files from (the clip folder). None: nothing is served.
  std::function<void(std::function<std::vector<std::filesystem::path>()>)> add_served_roots;
  // Restarts the program into the build an update installed (the window
  // layer's); none: a channel install asks the user to start it again.
  std::function<void()> restart;
  // What the program's own updates trust and use; unset: the program's own
  // (the built-in release key, /usr/bin/pkexec, the package databases under
  // "/", the APPIMAGE variable, the user's cache folder). Tests give theirs.
  struct Updates {
    std::optional<std::string> release_key;
    std::optional<std::filesystem::path> pkexec;
    std::optional<std::filesystem::path> root;
    std::optional<std::filesystem::path> staging_parent;
    std::function<std::optional<std::string>()> appimage;
  } updates;
  // Whether the user picked this file (resolved) in the native file dialog;
  // none: no dialog, so nothing counts as picked.
  std::function<bool(const std::filesystem::path&)> picked_file;
  // Stops the run time's pools, and joins them when join is true (false when
  // the stop runs on one of their threads); called last.
  std::function<void(bool join)> stop_pools;
  // How long stopping may take in all: the commands' drain, every module's
  // stop, the HTTP client's and the pools' joins share this one budget.
  std::chrono::milliseconds drain_limit{3000};
};

// The program's own services: the real HTTP client and run time pools, the
// process's settings (process_settings()) and endpoints (start-up reads them:
// Endpoints::from_env()).
AppServices production_services(std::vector<std::string> process_args, Endpoints endpoints);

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
  social::SocialService& social() { return *social_; }
  instances::InstancesModule& instances() { return *instances_; }
  launch::LaunchModule& launch() { return *launch_; }
  // The catalogue installer (project and slug installs), for the modules that
  // install content of their own choosing.
  std::shared_ptr<instances::ContentInstaller> installer() const;
  // The bulk install of a modpack's content, for the modpack import.
  content::PackInstaller& pack_installer() { return *pack_installer_; }
  packs::PacksModule& packs() { return *packs_; }
  compat::CompatModule& compat() { return *compat_; }
  crash::CrashModule& crash() { return *crash_; }
  optimizer::OptimizerModule& optimizer() { return *optimizer_; }
  clips::ClipsModule& clips() { return *clips_; }
  // The one lock per instance of the work that rewrites its mods, for every
  // module that does (compatibility fixes, crash repairs and their undo).
  compat::InstanceLocks& instance_locks() { return *instance_locks_; }
  // The data folder's move and the gate between it and the commands that
  // write into the data folder.
  DataMove& data_move() { return *data_move_; }
  DataFolderGate& data_gate() { return *data_gate_; }
  // The desktop's media players (media_state, media_command; the bridge).
  media::MediaModule& media() { return *media_; }
  // The Discord presence the game hooks set and clear.
  integrations::DiscordPresence& discord() { return *discord_; }
  // The program's own updates.
  update::UpdateModule& updates() { return *update_; }
  // The link to the music application Veltrama.
  veltrama::VeltramaLink& veltrama() { return *veltrama_; }
  // The in-game companion bridge; it listens once the window's setup steps
  // (or a command-line mode) start it.
  bridge::BridgeServer& bridge() { return *bridge_; }
  // World sharing's direct connections and their tasks.
  world::WorldSharing& world() { return *world_; }

  // The record of checked game files and the install locks the modules were
  // handed: work that fetches game files beside them (tests) shares them.
  const std::shared_ptr<minecraft::GameFilesState>& game_files_state() const { return game_files_state_; }

  // The outside services' addresses the modules were handed.
  const Endpoints& endpoints() const { return services_.endpoints; }

  // What the window shell reaches of this App: its dispatcher, its stop and
  // its settings (start-up adds the events' relay).
  ShellPorts shell_ports();

  // Stops every service in the reverse order of their start: the commands
  // first (later commands are refused, running jobs are cancelled and waited
  // for), then the modules, each cancelling its own background work and
  // waiting for it, then the HTTP client, then the pools, which are joined.
  // The waits share one deadline, the drain limit from the start of the
  // stop: each service gets what is left of it, and a step that holds on
  // past it is logged and left running (never waited for without a limit).
  // Whatever still runs keeps the App's parts: the destructor hands them to
  // a thread that destroys them once it ended.
  // Safe to call more than once and from any thread; when called from a
  // pool's own thread the pools are stopped but not joined.
  void stop();

  // The services in the order they started, for tests and logs.
  std::vector<std::string> service_names() const;

 private:
  // Appends a service to the start order and starts it.
  void start_service(Service& service);

  // A service's stop under way on a thread of its own.
  struct StopRun;
  // What modules reach of each other late (made after them, or going
  // before them): through this rather than the App, so work still running
  // after the App is gone never reads the App.
  struct Late;

  AppServices services_;
  std::shared_ptr<Late> late_;
  // The record of checked game files and the install locks (Java runtimes),
  // in every module's GameFiles: this App's own.
  std::shared_ptr<minecraft::GameFilesState> game_files_state_;
  // Services the App made itself (the HTTP client, the pools, the commands,
  // modules without a shape of their own).
  std::vector<std::unique_ptr<Service>> own_services_;
  // Every service, in start order; stop() walks it backwards.
  std::vector<Service*> started_;
  // What every module and job emits through; closed when they all stopped.
  Events events_;
  std::shared_ptr<JobRegistry> jobs_;
  std::unique_ptr<DataFolderGate> data_gate_;
  // The game-files batches' flushes and records after they returned; every
  // module that fetches game files holds it, so it goes after them.
  std::unique_ptr<minecraft::BatchRecords> batch_records_;
  std::unique_ptr<Dispatcher> dispatcher_;
  // The paths the save dialog returned, for the commands that write there.
  std::shared_ptr<SaveTargets> save_targets_;
  std::unique_ptr<BuiltinModule> builtin_;
  std::shared_ptr<DownloadsModule> downloads_;
  std::shared_ptr<art::ArtModule> art_;
  std::shared_ptr<minecraft::GameVersions> game_versions_;
  std::unique_ptr<accounts::Accounts> accounts_;
  std::shared_ptr<skins::SkinsModule> skins_;
  // Before the launch, whose game hooks set and clear the presence.
  std::unique_ptr<integrations::DiscordPresence> discord_;
  // Before the launch, whose game hooks carry the presence to it.
  std::unique_ptr<social::SocialService> social_;
  std::unique_ptr<pvp::PvpStats> pvp_;
  // The running games: the launch's, asked by the instances module whether a
  // game runs.
  std::shared_ptr<launch::Registries> games_;
  // Made before the instances module, which installs through it, and attached
  // to the stores once they exist.
  std::shared_ptr<content::ProjectInstaller> installer_;
  std::unique_ptr<compat::InstanceLocks> instance_locks_;
  // Made before the modules that run the fixer, attached to the stores and the
  // installer once they exist.
  std::shared_ptr<compat::CompatModule> compat_;
  std::unique_ptr<instances::InstancesModule> instances_;
  std::unique_ptr<content::TrackedStore> tracked_;
  std::unique_ptr<content::LocalContent> local_content_;
  std::unique_ptr<content::PackInstaller> pack_installer_;
  // Before the launch, which explains crashed games through it.
  std::shared_ptr<crash::CrashModule> crash_;
  std::unique_ptr<optimizer::OptimizerModule> optimizer_;
  // Before the launch, whose game hooks reach it.
  std::shared_ptr<clips::ClipsModule> clips_;
  std::unique_ptr<launch::LaunchModule> launch_;
  std::unique_ptr<packs::PacksModule> packs_;
  std::unique_ptr<DataMove> data_move_;
  // The command modules that are no service of their own.
  std::vector<std::unique_ptr<CommandModule>> command_groups_;
  std::shared_ptr<media::MediaModule> media_;
  std::unique_ptr<servers::ServersModule> servers_;
  std::unique_ptr<update::UpdateModule> update_;
  std::shared_ptr<veltrama::VeltramaLink> veltrama_;
  // Its routes reach the social service, the media players and the clips, so
  // it stops before them.
  std::unique_ptr<bridge::BridgeServer> bridge_;
  std::unique_ptr<world::WorldSharing> world_;
  std::once_flag stopped_;
  // The services whose stop ran over or left work running, each with its
  // stop still under way (or none); the destructor keeps the parts for them.
  std::vector<std::pair<Service*, std::shared_ptr<StopRun>>> unfinished_;
};

}  // namespace zarvo
