#include "app/app.hpp"

#include "core/paths.hpp"

#include "commands/data_move.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "accounts/accounts.hpp"
#include "art/art.hpp"
#include "bridge/server.hpp"
#include "clips/module.hpp"
#include "commands/builtin.hpp"
#include "commands/contract.hpp"
#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "commands/job.hpp"
#include "compat/crash_checks.hpp"
#include "compat/instance_locks.hpp"
#include "compat/module.hpp"
#include "content/bulk.hpp"
#include "content/commands.hpp"
#include "content/installer.hpp"
#include "content/local.hpp"
#include "content/modbot.hpp"
#include "content/search.hpp"
#include "content/services.hpp"
#include "content/tracked.hpp"
#include "content/updates.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/service.hpp"
#include "core/module_clock.hpp"
#include "crash/module.hpp"
#include "optimizer/module.hpp"
#include "downloads/downloads.hpp"
#include "instances/module.hpp"
#include "integrations/discord.hpp"
#include "integrations/obs.hpp"
#include "launch/game_process.hpp"
#include "launch/launch_command.hpp"
#include "launch/running.hpp"
#include "loaders/game_files.hpp"
#include "loaders/install.hpp"
#include "loaders/versions.hpp"
#include "logger/log.hpp"
#include "media/media.hpp"
#include "minecraft/batch_records.hpp"
#include "minecraft/commands.hpp"
#include "net/http.hpp"
#include "packs/catalogue.hpp"
#include "packs/module.hpp"
#include "packs/presets.hpp"
#include "settings/settings.hpp"
#include "skins/skins.hpp"
#include "pvp/pvp.hpp"
#include "servers/module.hpp"
#include "social/social.hpp"
#include "core/endpoints.hpp"
#include "core/version.hpp"
#include "update/module.hpp"
#include "veltrama/veltrama.hpp"
#include "world/world.hpp"

namespace zarvo {

namespace {
constexpr std::string_view kTarget = "zarvo_client_lib";

// A service made of one stop step, for the parts that have no object of
// their own shape (the pools, the HTTP client, the commands).
class StepService final : public Service {
 public:
  StepService(std::string name, std::function<bool(std::chrono::milliseconds)> stop)
      : name_(std::move(name)), stop_(std::move(stop)) {}
  std::string_view service_name() const override { return name_; }
  bool stop(std::chrono::milliseconds limit) override { return !stop_ || stop_(limit); }

 private:
  std::string name_;
  std::function<bool(std::chrono::milliseconds)> stop_;
};

// A step may take this long past what was left of the deadline before it is
// left running: asking it to stop costs a moment even when it need not wait
// for anything, and one that waited its whole limit still has to return.
constexpr std::chrono::milliseconds kStepGrace{500};

bool on_a_pool_thread() {
  return rt::workers().get_executor().running_in_this_thread() ||
         rt::blocking_pool().get_executor().running_in_this_thread();
}
}  // namespace

namespace {

// The shared game files: fetched through the App's client, under the data
// folder of the App's settings, asked afresh on each use.
minecraft::GameFiles game_files(const AppServices& services, minecraft::BatchRecords* records,
                                std::shared_ptr<minecraft::GameFilesState> files_state) {
  SettingsStore* settings = services.settings;
  return minecraft::GameFiles{services.http.get(), [settings] { return settings->data_dir(); }, records,
                              services.endpoints, std::move(files_state)};
}

skins::SkinAccount skin_account_of(const accounts::Account& a) {
  return skins::SkinAccount{a.id, a.kind, a.username, a.uuid, a.accessToken, a.skinUrl, a.skinVariant};
}

rt::Task<Result<skins::SkinAccount>> fresh_skin_account(accounts::Accounts* accounts, std::string id) {
  auto account = co_await accounts->get_fresh_account(std::move(id));
  if (!account) co_return std::move(account).error();
  co_return skin_account_of(*account);
}

// Records the skin an account now wears, in place: neither the active account
// nor the order of the list changes.
Result<skins::SkinAccount> save_account_skin(accounts::Accounts& accounts, const std::string& id,
                                             const std::string& url, const std::string& variant) {
  std::optional<accounts::Account> saved;
  Status done = accounts.store()->update([&](accounts::AccountStore& store) -> Status {
    for (accounts::Account& a : store.accounts) {
      if (a.id != id) continue;
      a.skinUrl = url;
      a.skinVariant = variant;
      saved = a;
      return {};
    }
    return Error(tr("Účet neexistuje", "That account doesn't exist"));
  });
  if (!done) return std::move(done).error();
  return skin_account_of(*saved);
}

// Instances ask the launch's registry whether a game runs (or is starting),
// and switch mods for their profiles by the content tab's rules.
instances::InstancesDeps instances_deps(SettingsStore& settings, std::shared_ptr<content::Installer> installer,
                                       std::shared_ptr<launch::Registries> games,
                                       std::shared_ptr<instances::Fixer> fixer, Events events) {
  instances::InstancesDeps deps;
  deps.fixer = std::move(fixer);
  deps.events = std::move(events);
  deps.data_root = [&settings] { return settings.data_dir(); };
  deps.installer = std::move(installer);
  deps.running = launch::running_games_view(std::move(games));
  deps.mod_files = std::make_shared<content::LocalModFiles>();
  deps.presets = std::make_shared<packs::PresetLists>();
  return deps;
}

DownloadsDeps downloads_deps(SettingsStore& settings, net::HttpClient* http, EventSink* events, Clock& clock,
                             Endpoints endpoints) {
  DownloadsDeps deps;
  deps.http = http;
  deps.events = events;
  deps.clock = &clock;
  // Pictures of offline skins come from the local skin cache, with no request.
  deps.local_image = [&settings, endpoints = std::move(endpoints)](const std::string& url) {
    return skins::local_skin_file(endpoints, settings.data_dir(), url);
  };
  return deps;
}

// The crash module reads the launch's buffered game logs and masks session
// texts the way the launch does, through functions, not the launch itself;
// its repairs take the instance's lock the compatibility fixer takes.
crash::CrashDeps crash_deps(instances::InstancesModule& instances, content::TrackedStore& tracked,
                            std::shared_ptr<content::Installer> installer, std::shared_ptr<launch::Registries> games,
                            compat::InstanceLocks& locks, compat::CompatModule& compat, Clock& clock) {
  crash::CrashDeps deps;
  deps.checks = compat::crash_checks(compat);
  deps.store = &instances.store();
  deps.tracked = &tracked;
  deps.running = launch::running_games_view(games);
  deps.installer = std::move(installer);
  deps.log_lines = [games](const std::string& id) { return launch::game_log_lines(*games, id); };
  deps.mask = [](std::string_view text) { return launch::mask_secrets(text, ""); };
  deps.clock = &clock;
  deps.lock_instance = locks.port();
  return deps;
}

// The optimiser's applies and undos take the instance's lock the fixer takes.
optimizer::OptimizerDeps optimizer_deps(const AppServices& services, instances::InstancesModule& instances,
                                        content::TrackedStore& tracked,
                                        std::shared_ptr<content::Installer> installer,
                                        std::shared_ptr<launch::Registries> games, compat::InstanceLocks& locks) {
  optimizer::OptimizerDeps deps;
  deps.http = services.http.get();
  deps.endpoints = services.endpoints;
  deps.settings = services.settings;
  deps.store = &instances.store();
  deps.tracked = &tracked;
  deps.running = launch::running_games_view(std::move(games));
  deps.installer = std::move(installer);
  deps.clock = services.clock;
  deps.lock_instance = locks.port();
  return deps;
}

// The social presence follows the games: a signed-in session keeps the
// launcher for the game.
class SocialGameListener final : public launch::GameHooks {
 public:
  explicit SocialGameListener(social::SocialService* social) : social_(social) {}
  bool social_signed_in() override { return social_->uuid().has_value(); }
  void social_set_presence(const Json& presence) override { social_->set_presence(presence); }

 private:
  social::SocialService* social_;
};

launch::PipelineDeps launch_deps(const AppServices& services, minecraft::BatchRecords* records,
                                 std::shared_ptr<minecraft::GameFilesState> files_state, accounts::Accounts* accounts, instances::InstancesModule* instances, std::shared_ptr<content::Installer> installer,
                                 std::shared_ptr<launch::Registries> games, std::shared_ptr<instances::Fixer> fixer,
                                 std::shared_ptr<crash::CrashAnalyzer> crash, loaders::BridgeLookup bridge) {
  launch::PipelineDeps deps;
  deps.fixer = std::move(fixer);
  deps.crash = std::move(crash);
  deps.accounts = accounts;
  deps.instances = instances;
  deps.settings = services.settings;
  deps.registries = std::move(games);
  // The window layer's; the services' listeners join at each launch.
  deps.hooks = services.game_hooks;
  deps.http = services.http.get();
  deps.endpoints = services.endpoints;
  deps.batch_records = records;
  deps.files_state = files_state;
  deps.loaders = std::make_shared<loaders::Installer>(game_files(services, records, files_state));
  deps.clock = services.clock;
  // The companion mod's API library comes through the slug installer; the
  // bridge file carries what the bridge published.
  loaders::CompanionDeps companion;
  companion.settings = services.settings;
  companion.bridge = std::move(bridge);
  companion.resource_dir = services.resource_dir;
  companion.clock = services.clock;
  deps.game_files = std::make_shared<loaders::GameFiles>(std::function<std::optional<unsigned>()>{},
                                                         std::move(installer), std::move(companion));
  return deps;
}

// The clip recorder follows the games; while it records, it keeps the
// launcher for the game.
class ClipsGameListener final : public launch::GameHooks {
 public:
  explicit ClipsGameListener(std::weak_ptr<clips::ClipsModule> clips) : clips_(std::move(clips)) {}
  bool clips_enabled() override {
    auto c = clips_.lock();
    return c && c->clips_enabled();
  }
  void clips_on_game_start(const std::string& name) override {
    if (auto c = clips_.lock()) c->on_game_start(name);
  }
  void clips_on_game_exit() override {
    if (auto c = clips_.lock()) c->on_game_exit();
  }

 private:
  std::weak_ptr<clips::ClipsModule> clips_;
};

// The clip recorder; its game listener joins the launch once both exist.
std::shared_ptr<clips::ClipsModule> make_clips(const AppServices& services, Events events, social::SocialService* social,
                                               std::function<std::optional<clips::BridgeInfo>()> bridge) {
  clips::ClipsDeps deps;
  deps.events = std::move(events);
  deps.bridge = std::move(bridge);
  // Clip notices and voice screenshots join the social event log, so the
  // companion mod hears them as well as the page.
  deps.push_social_event = [social](std::string payload) {
    auto event = parse_json(payload);
    if (event) social->push_event(*event);
  };
  deps.register_hotkey = services.register_hotkey;
  deps.protected_dirs = {services.settings->data_dir(), product_config_dir()};
  deps.selftest = std::getenv("VQ_CLIPS_TEST") != nullptr;
  deps.quit = [hooks = services.game_hooks] {
    if (hooks) hooks->exit_launcher();
  };
  deps.data_dir = [settings = services.settings] { return settings->data_dir(); };
  deps.http = services.http.get();
  deps.endpoints = services.endpoints;
  deps.clock = services.clock;
  auto module = std::make_shared<clips::ClipsModule>(std::move(deps));
  if (services.add_served_roots)
    services.add_served_roots([weak = std::weak_ptr<clips::ClipsModule>(module)] {
      auto c = weak.lock();
      return c ? c->served_roots() : std::vector<std::filesystem::path>{};
    });
  return module;
}

// The App's own Discord presence and OBS exchange follow the games (command-
// line modes drive them as well). Every failure is dropped without a word: a
// missing Discord or OBS never disturbs a game.
class IntegrationGameListener final : public launch::GameHooks {
 public:
  IntegrationGameListener(integrations::DiscordPresence* discord, SettingsStore* settings)
      : discord_(discord), settings_(settings) {}
  void discord_set_presence(const std::optional<Activity>& a) override {
    std::optional<integrations::DiscordActivity> activity;
    if (a) activity = integrations::DiscordActivity{a->details, a->state};
    (void)discord_->set_presence(activity);
  }
  rt::Task<void> obs_request(std::vector<std::pair<std::string, Json>> requests) override {
    std::vector<integrations::ObsRequest> list;
    for (auto& [type, data] : requests) list.push_back(integrations::ObsRequest{std::move(type), std::move(data)});
    (void)co_await integrations::obs_request(*settings_, std::move(list));
  }

 private:
  integrations::DiscordPresence* discord_;
  SettingsStore* settings_;
};

social::SocialDeps social_deps(const AppServices& services, Events events, accounts::Accounts* accounts,
                               std::function<std::shared_ptr<clips::ClipsModule>()> clips,
                               std::function<world::WorldSharing&()> world) {
  social::SocialDeps deps;
  // The party warp offers the hosted world.
  deps.hosted_world = [world]() -> std::optional<social::HostedWorld> {
    auto w = world().hosting().state().hosted_world();
    if (!w) return std::nullopt;
    return social::HostedWorld{w->id, w->name};
  };
  SettingsStore* settings = services.settings;
  deps.skin_file = [settings, endpoints = services.endpoints](const std::string& url) {
    return skins::local_skin_file(endpoints, settings->data_dir(), url);
  };
  // The page uploads files picked in the native dialog and clips of the
  // clip folder, never the data or configuration folder.
  deps.page_may_upload = [clips, picked = services.picked_file](const std::filesystem::path& file) {
    if (picked && picked(file)) return true;
    auto c = clips();
    return c && c->may_upload(file);
  };
  deps.clips_dir = [clips] {
    auto c = clips();
    return c ? c->clips_dir() : std::filesystem::path();
  };
  deps.check_clip = [clips](std::string_view path) -> Result<std::filesystem::path> {
    auto c = clips();
    if (!c) return Error(tr("klip nenalezen", "clip not found"));
    auto checked = c->check_clip_path(path);
    if (!checked) return std::move(checked).error();
    return checked->resolved;
  };
  deps.ffmpeg_path = [clips] {
    auto c = clips();
    return c ? c->settings()->ffmpegPath : std::string();
  };
  deps.settings = services.settings;
  deps.http = services.http.get();
  deps.endpoints = services.endpoints;
  deps.events = std::move(events);
  deps.sleep = [clock = services.clock](std::chrono::milliseconds d) { return rt::sleep_for(*clock, d); };
  deps.fresh_account = [accounts] { return accounts->get_fresh_account(); };
  deps.active_account = [accounts] { return accounts->active_account(); };
  deps.has_microsoft_account = [accounts] {
    auto store = accounts->load();
    return std::any_of(store->accounts.begin(), store->accounts.end(),
                       [](const accounts::Account& a) { return a.kind == "msa"; });
  };
  return deps;
}

// The assistant's ports: the active account's kind, the social session and
// its requests, the catalogue search, instance creation and the slug
// installer. Coroutines take their parts by value so no frame outlives a
// capture.
rt::Task<Result<std::string>> fresh_account_kind(accounts::Accounts* accounts) {
  auto account = co_await accounts->get_fresh_account();
  if (!account) co_return account.error();
  co_return account->kind;
}

rt::Task<Status> social_sign_in(social::SocialService* social) {
  auto signed_in = co_await social->sign_in();
  if (!signed_in) co_return signed_in.error();
  co_return Status{};
}

content::ModbotPorts modbot_ports(const AppServices& services, Events events, accounts::Accounts* accounts,
                                  social::SocialService* social, instances::InstanceStore* store,
                                  std::shared_ptr<content::ProjectInstaller> installer) {
  content::ModbotPorts ports;
  ports.fresh_account_kind = [accounts] { return fresh_account_kind(accounts); };
  ports.social_has_token = [social] { return social->token().has_value(); };
  ports.social_sign_in = [social] { return social_sign_in(social); };
  ports.social_request = [social](std::string method, std::string path, Json body) {
    return social->request(std::move(method), std::move(path), std::move(body));
  };
  ports.search = [catalogs = content::catalogs_of(*services.http, *services.settings, services.endpoints)](content::SearchRequest request) {
    return content::search_projects(catalogs, std::move(request));
  };
  ports.create_instance = [store](instances::Instance draft) { return store->create(std::move(draft)); };
  ports.install_slugs = [installer](std::string id, std::vector<std::string> slugs, const Job& job) {
    return installer->install_mod_slugs(std::move(id), std::move(slugs), content::Kind::Mod, job);
  };
  ports.instances_changed = [events] { instances::emit_instances_changed(events); };
  ports.language = [settings = services.settings] { return settings->snapshot()->language; };
  return ports;
}

// The user's cache folder: XDG_CACHE_HOME when absolute, else ".cache" in the home.
std::filesystem::path user_cache_dir() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && std::filesystem::path(x).is_absolute()) return x;
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".cache";
  return std::filesystem::temp_directory_path();
}

update::UpdateDeps update_deps(const AppServices& services, Events events) {
  update::UpdateDeps deps;
  deps.http = services.http.get();
  deps.events = std::move(events);
  deps.running_version = kAppVersion;
  deps.site = services.endpoints.at("zarvo.updates");
  const AppServices::Updates& u = services.updates;
  deps.release_key = u.release_key.value_or(update::kReleaseKey);
  deps.pkexec = u.pkexec.value_or("/usr/bin/pkexec");
  deps.root = u.root.value_or("/");
  deps.staging_parent = u.staging_parent.value_or(user_cache_dir() / "ZarvoClient");
  deps.appimage = u.appimage ? u.appimage : []() -> std::optional<std::string> {
    if (const char* v = std::getenv("APPIMAGE")) return std::string(v);
    return std::nullopt;
  };
  deps.restart = services.restart;
  return deps;
}

AppServices checked(AppServices services) {
  if (!services.settings) throw std::invalid_argument("the App needs a settings store");
  if (!services.http) throw std::invalid_argument("the App needs an HTTP client");
  if (!services.clock) services.clock = &real_clock();
  return services;
}

BuiltinDeps builtin_deps(const AppServices& services, Events events, std::shared_ptr<const SaveTargets> save_targets) {
  BuiltinDeps deps;
  deps.save_targets = std::move(save_targets);
  deps.events = std::move(events);
  deps.process_args = services.process_args;
  deps.settings = services.settings;
  deps.curseforge_proxy = services.endpoints.at("curseforge.proxy");
  // The logs window is the window layer's; command-line modes have none.
  if (auto hooks = services.game_hooks) deps.open_logs_window = [hooks] { hooks->open_logs_window(); };
  return deps;
}

// The presence; its game listener joins the launch once both exist.
std::unique_ptr<integrations::DiscordPresence> make_discord(const AppServices& services) {
  integrations::DiscordDeps deps;
  deps.settings = services.settings;
  deps.clock = services.clock;
  return std::make_unique<integrations::DiscordPresence>(std::move(deps));
}

std::shared_ptr<veltrama::VeltramaLink> make_veltrama(Events events, Clock& clock) {
  veltrama::VeltramaDeps deps;
  deps.events = std::move(events);
  deps.clock = &clock;
  return veltrama::VeltramaLink::create(std::move(deps));
}

// The companion bridge's routes answered by the App's modules. The world
// service is built after the bridge: its routes reach it once both exist.
std::unique_ptr<bridge::BridgeServer> make_bridge(const AppServices& services, social::SocialService* social,
                                                  std::shared_ptr<media::MediaModule> media,
                                                  std::shared_ptr<clips::ClipsModule> clips,
                                                  accounts::Accounts* accounts, pvp::PvpStats* pvp,
                                                  skins::SkinsModule* skins, Dispatcher* dispatcher, Events events,
                                                  std::function<world::WorldSharing&()> world) {
  bridge::BridgeDeps deps;
  deps.routes.skins = skins;
  deps.routes.instances_dir = [settings = services.settings] { return settings->data_dir() / "instances"; };
  // A posted share code installs as the page's import_code does: the same
  // gate against a moving data folder, a job of its own, its progress.
  deps.routes.install_code = [dispatcher](std::string code) -> rt::Task<Result<std::string>> {
    auto calling = call_command(*dispatcher, "import_code", Json{{"code", std::move(code)}});
    auto made = co_await std::move(calling);
    if (!made) co_return std::move(made).error();
    co_return made->value("name", std::string());
  };
  deps.routes.instances_changed = [events] { instances::emit_instances_changed(events); };
  deps.routes.join_world = [world](std::string id) { return world().join_world(std::move(id)); };
  deps.routes.host_world = [world](std::string name, std::string mc, std::string loader, uint16_t port) {
    return world().hosting().host_world(std::move(name), std::move(mc), std::move(loader), port);
  };
  deps.routes.stop_hosting = [world] { world().hosting().stop_hosting(); };
  deps.routes.hosted_world = [world]() -> std::optional<bridge::HostedWorldView> {
    auto w = world().hosting().state().hosted_world();
    if (!w) return std::nullopt;
    return bridge::HostedWorldView{w->id, w->name, w->direct};
  };
  deps.routes.is_offline_guest = [world](const std::string& name) {
    return world().hosting().state().is_offline_guest(name);
  };
  deps.routes.social = social;
  deps.routes.link_prefixes = {services.endpoints.at("zarvo.player_pages"), services.endpoints.at("torvane.site")};
  deps.routes.now_playing = [media](std::stop_token stop) {
    // No preferred player, and no art: the companion shows none.
    return media->read_now_playing(std::nullopt, std::string("*"), stop);
  };
  deps.routes.clip_library = [clips] { return clips->load_clip_library(); };
  deps.routes.active_account = [accounts] { return accounts->active_account(); };
  deps.routes.skin_cache_path = [settings = services.settings, endpoints = services.endpoints](const std::string& url) {
    return skins::local_skin_file(endpoints, settings->data_dir(), url);
  };
  deps.routes.record_pvp_stats = [pvp](const Json& report) { return pvp->record(report); };
  deps.routes.auto_clip = [clips](const std::string& reason) { return clips->auto_clip(reason); };
  deps.routes.open_clip = [clips](const Json& payload) { clips->emit_open_clip(payload); };
  deps.routes.show_main_window = [hooks = services.game_hooks] {
    if (hooks && hooks->window_up()) hooks->show_main_window();
  };
  deps.routes.media_control = [media](const std::string& command, std::optional<double> value, std::stop_token stop) {
    return media->media_control(command, value, std::nullopt, stop);
  };
  deps.routes.clock = services.clock;
  // The clip folder only while the clips module would serve it to the page.
  deps.clips_dir = [clips]() -> std::optional<std::filesystem::path> {
    auto roots = clips->served_roots();
    if (roots.empty()) return std::nullopt;
    return roots.front();
  };
  return std::make_unique<bridge::BridgeServer>(std::move(deps));
}

// World sharing: discovery's servers, and hosting through the social
// service's requests and the relay.
world::WorldDeps world_deps(const AppServices& services, social::SocialService* social) {
  world::WorldDeps deps;
  deps.stun_servers = world::split_servers(services.endpoints.at("p2p.stun_servers"));
  deps.local_ip_probe = services.endpoints.at("p2p.local_ip_probe");
  deps.hosting.social_request = [social](std::string method, std::string path, std::optional<Json> body) {
    return social->request(std::move(method), std::move(path), std::move(body));
  };
  deps.hosting.social_token = [social] { return social->token(); };
  deps.hosting.relay_base = services.endpoints.at("social.relay");
  deps.hosting.trusted_ca_file = services.http->extra_ca_file();
  deps.hosting.clock = services.clock;
  deps.join.social = deps.hosting.social_request;
  return deps;
}

// The running games, reporting through the App's events.
std::shared_ptr<launch::Registries> running_games(Events events) {
  auto games = std::make_shared<launch::Registries>();
  games->events = std::move(events);
  return games;
}

Events events_of(const AppServices& services) {
  return services.events ? Events(*services.events, *services.clock) : Events();
}

minecraft::GameVersionsDeps game_versions_deps(const AppServices& services, minecraft::BatchRecords* records,
                                               std::shared_ptr<minecraft::GameFilesState> files_state) {
  minecraft::GameVersionsDeps deps;
  deps.files = game_files(services, records, files_state);
  return deps;
}

}  // namespace

struct App::StopRun {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;  // guarded by m
  bool ended = false;  // guarded by m: the service said nothing of it still runs

  void finish(bool all_ended) {
    std::lock_guard lock(m);
    done = true;
    ended = all_ended;
    cv.notify_all();
  }
  // Whether the stop returned within limit.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [this] { return done; });
  }
  // What the stop said, once it returned, however long that takes.
  bool outcome() {
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return done; });
    return ended;
  }
};

struct App::Late {
  std::mutex m;
  std::weak_ptr<clips::ClipsModule> clips;  // guarded by m
  bridge::BridgeServer* bridge = nullptr;   // guarded by m; outlives all work that reads it
  world::WorldSharing* world = nullptr;     // guarded by m; outlives all work that reads it

  std::shared_ptr<clips::ClipsModule> clips_module() {
    std::lock_guard lock(m);
    return clips.lock();
  }
  world::WorldSharing& world_sharing() {
    std::lock_guard lock(m);
    return *world;
  }
  std::optional<bridge::BridgeInfo> bridge_info() {
    bridge::BridgeServer* b = nullptr;
    {
      std::lock_guard lock(m);
      b = bridge;
    }
    return b ? b->info() : std::nullopt;
  }
};

AppServices production_services(std::vector<std::string> process_args, Endpoints endpoints) {
  AppServices s;
  s.process_args = std::move(process_args);
  s.settings = &process_settings();
  // The App's own client: every request of this process goes through it, and
  // stopping it ends the transfers that cancelled jobs left on the wire.
  s.endpoints = std::move(endpoints);
  s.http = std::make_shared<net::HttpClient>(
      real_clock(),
      net::ClientOptions{.connect_to = s.endpoints.connect_to(), .extra_ca_file = net::extra_ca_from_environment()});
  s.stop_pools = [](bool join) {
    // Pending work would keep join() waiting (a periodic sampler never ends),
    // and nothing queued now can still reach a window.
    rt::workers().stop();
    rt::blocking_pool().stop();
    if (join) rt::shutdown();
  };
  return s;
}

App::App(AppServices services)
    : services_(checked(std::move(services))),
      late_(std::make_shared<Late>()),
      game_files_state_(minecraft::new_game_files_state()),
      events_(events_of(services_)),
      jobs_(JobRegistry::create(events_)),
      data_gate_(std::make_unique<DataFolderGate>()),
      batch_records_(std::make_unique<minecraft::BatchRecords>()),
      dispatcher_(std::make_unique<Dispatcher>(jobs_)),
      save_targets_(std::make_shared<SaveTargets>([settings = services_.settings] { return settings->data_dir(); },
                                                  [] { return product_config_dir(); })),
      builtin_(std::make_unique<BuiltinModule>(builtin_deps(services_, events_, save_targets_))),
      downloads_(DownloadsModule::create(downloads_deps(*services_.settings, services_.http.get(), services_.events, *services_.clock,
                                                  services_.endpoints))),
      art_(art::ArtModule::create(*services_.http, services_.endpoints)),
      game_versions_(minecraft::GameVersions::create(game_versions_deps(services_, batch_records_.get(), game_files_state_))),
      accounts_(std::make_unique<accounts::Accounts>(*services_.settings, *services_.http, *services_.clock,
                                                      services_.endpoints)),
      skins_(skins::SkinsModule::create(*services_.settings, *services_.http, services_.endpoints, skins::no_accounts(),
                                       skins::no_social(*services_.settings, services_.endpoints), *services_.clock)),
      discord_(make_discord(services_)),
      social_(std::make_unique<social::SocialService>(
          social_deps(services_, events_, accounts_.get(), [late = late_] { return late->clips_module(); },
                      [late = late_]() -> world::WorldSharing& { return late->world_sharing(); }))),
      pvp_(std::make_unique<pvp::PvpStats>(*services_.settings)),
      games_(running_games(events_)),
      installer_(std::make_shared<content::ProjectInstaller>(content::catalogs_of(*services_.http, *services_.settings, services_.endpoints))),
      instance_locks_(std::make_unique<compat::InstanceLocks>()),
      compat_(std::make_shared<compat::CompatModule>(*instance_locks_, *services_.http, services_.endpoints)),
      instances_(std::make_unique<instances::InstancesModule>(
          instances_deps(*services_.settings, installer_, games_, compat_, events_))),
      tracked_(std::make_unique<content::TrackedStore>(instances_->store())),
      local_content_(std::make_unique<content::LocalContent>(*tracked_, services_.picked_file)),
      pack_installer_(std::make_unique<content::BulkInstaller>(
          *tracked_, content::catalogs_of(*services_.http, *services_.settings, services_.endpoints))),
      crash_(std::make_shared<crash::CrashModule>(crash_deps(*instances_, *tracked_, installer_, games_, *instance_locks_, *compat_,
                                                        *services_.clock))),
      optimizer_(std::make_unique<optimizer::OptimizerModule>(
          optimizer_deps(services_, *instances_, *tracked_, installer_, games_, *instance_locks_))),
      clips_(make_clips(services_, events_, social_.get(),
                        [late = late_]() -> std::optional<clips::BridgeInfo> {
                          auto info = late->bridge_info();
                          if (!info) return std::nullopt;
                          return clips::BridgeInfo{info->port, info->secret};
                        })),
      launch_(std::make_unique<launch::LaunchModule>(
          launch_deps(services_, batch_records_.get(), game_files_state_, accounts_.get(), instances_.get(), installer_, games_, compat_, crash_,
                      [late = late_]() -> std::optional<loaders::BridgeInfo> {
                        auto info = late->bridge_info();
                        if (!info) return std::nullopt;
                        return loaders::BridgeInfo{info->port, info->secret};
                      }))),
      packs_(std::make_unique<packs::PacksModule>(packs::PacksDeps{&instances_->store(), tracked_.get(), installer_,
                                                                   downloads_.get(), services_.http.get(),
                                                                   pack_installer_.get(),
                                                                   content::catalogs_of(*services_.http, *services_.settings, services_.endpoints)
                                                                       .curseforge_key,
                                                                   save_targets_,
                                                                   services_.endpoints})),
      media_(media::MediaModule::create()),
      servers_(std::make_unique<servers::ServersModule>(servers::ServersDeps{
          .settings = services_.settings,
          .http = services_.http.get(),
          .discovery_url = services_.endpoints.at("servers.discovery"),
          .doh_url = services_.endpoints.at("dns.doh"),
      })),
      update_(std::make_unique<update::UpdateModule>(update_deps(services_, events_))),
      veltrama_(make_veltrama(events_, *services_.clock)),
      bridge_(make_bridge(services_, social_.get(), media_, clips_, accounts_.get(), pvp_.get(), skins_.get(),
                          dispatcher_.get(), events_,
                          [late = late_]() -> world::WorldSharing& { return late->world_sharing(); })),
      world_(std::make_unique<world::WorldSharing>(world_deps(services_, social_.get()))) {
  {
    std::lock_guard lock(late_->m);
    late_->clips = clips_;
    late_->bridge = bridge_.get();
    late_->world = world_.get();
  }
  // What follows the games, in the order a launch tells them.
  launch_->add_game_listener(std::make_shared<IntegrationGameListener>(discord_.get(), services_.settings));
  launch_->add_game_listener(std::make_shared<ClipsGameListener>(clips_));
  launch_->add_game_listener(std::make_shared<SocialGameListener>(social_.get()));
  installer_->attach(instances_->store(), *tracked_);
  // The game's buffered log lines reach the crash repair through this
  // function, so the compatibility module does not depend on the launch.
  compat_->attach(instances_->store(), *tracked_, installer_,
                  [games = games_](const std::string& id) { return launch::game_log_lines(*games, id); });

  // The start order; stop() runs it backwards. The pools and the HTTP client
  // come first, so they stop last; the commands come last, so running jobs are
  // cancelled and drained before any module stops.
  // A step's stop may still run after the App is gone (one that ran over):
  // it takes what it uses along rather than the App.
  auto step = [this](std::string name, std::function<bool(std::chrono::milliseconds)> stop) {
    own_services_.push_back(std::make_unique<StepService>(std::move(name), std::move(stop)));
    start_service(*own_services_.back());
  };
  step("pools", [stop_pools = services_.stop_pools](std::chrono::milliseconds) {
    // The pools cannot join the thread the stop was called on: they stop,
    // and the process's end takes their threads.
    const bool join = !on_a_pool_thread();
    if (!join) write_log_line("WARN", kTarget, "stopping from a pool thread: the pools are not joined");
    if (stop_pools) stop_pools(join);
    return true;
  });
  step("http", [http = services_.http, stop_http = services_.stop_http](std::chrono::milliseconds) {
    // The modules keep it: a request after this fails as cancelled.
    http->stop();
    if (stop_http) stop_http();
    return true;
  });
  // After every module stopped nothing reports any more: the progress held
  // back is sent, and the sink may go once the App is gone.
  step("events", [events = events_](std::chrono::milliseconds) {
    events.close();
    return true;
  });
  // The sampler runs on the pools and reaches the window.
  start_service(*downloads_);
  // Stops after every module and job that fetches game files: a flush it
  // still holds ends, recorded, before the pools go.
  start_service(*batch_records_);
  start_service(*accounts_);
  start_service(*instances_);
  start_service(*compat_);
  start_service(*crash_);
  start_service(*optimizer_);
  start_service(*clips_);
  start_service(*launch_);
  start_service(*packs_);
  // Stops before the accounts and the client it signs in with.
  start_service(*social_);
  // Stopped after the commands drained: the bus connection and Discord's
  // socket close once no job uses them.
  start_service(*media_);
  start_service(*servers_);
  start_service(*discord_);
  // Its installs run as jobs: the commands drain them before it stops.
  start_service(*update_);
  // Its link, registration and the waits for started programs end before
  // the commands' jobs are gone; programs it started keep running.
  start_service(*veltrama_);
  // Its punching, accepting and forwarding tasks end before the pools go.
  start_service(*world_);
  // Listens once the setup steps start it; its connections end before the
  // modules their routes reach (the world's hosting and joins among them).
  start_service(*bridge_);
  data_move_ = std::make_unique<DataMove>(DataMoveDeps{
      services_.settings, [games = games_] { return !launch::running_instance_ids(*games).empty(); }, data_gate_.get(),
      [records = batch_records_.get()] { records->settle(); }});
  builtin_->set_before_save([move = data_move_.get()](Settings& s) { move->keep_moved_folder(s); });
  dispatcher_->set_gate([gate = data_gate_.get()](const CommandInfo& command) { return gate->enter(command); });
  social::SocialService* social = social_.get();
  accounts_->set_social_hooks({.account_changed = [social] { social->account_changed(); }});
  accounts::Accounts* accounts = accounts_.get();
  skins_->set_accounts(skins::AccountPort{
      [accounts](std::string id) { return fresh_skin_account(accounts, std::move(id)); },
      [accounts](const std::string& id, const std::string& url, const std::string& variant) {
        return save_account_skin(*accounts, id, url, variant);
      }});
  {
    // Offline skins reach friends through the social service.
    skins::SocialPort port = skins::no_social(*services_.settings, services_.endpoints);
    port.sync_skin = [social](skins::SkinAccount a) -> rt::Task<void> {
      accounts::Account account;
      account.id = a.id;
      account.kind = a.kind;
      account.username = a.username;
      account.uuid = a.uuid;
      account.skinUrl = a.skin_url;
      account.skinVariant = a.skin_variant;
      co_await social->sync_skin(std::move(account));
    };
    port.clear_skins_cache = [social] { social->clear_skins_cache(); };
    skins_->set_social(std::move(port));
  }
  // Modules that are no service of their own: commands over values the App
  // hands them.
  const content::Catalogs catalogs = content::catalogs_of(*services_.http, *services_.settings, services_.endpoints);
  command_groups_.push_back(std::make_unique<launch::RunningCommands>(games_));
  command_groups_.push_back(
      std::make_unique<loaders::LoaderCommands>(game_files(services_, batch_records_.get(), game_files_state_)));
  command_groups_.push_back(std::make_unique<content::CatalogCommands>(instances_->store(), catalogs));
  command_groups_.push_back(std::make_unique<content::Modbot>(
      modbot_ports(services_, events_, accounts_.get(), social_.get(), &instances_->store(), installer_)));
  command_groups_.push_back(std::make_unique<integrations::ObsCommands>(*services_.settings));
  {
    content::UpdatesDeps updates;
    updates.http = services_.http.get();
    updates.curseforge_key = catalogs.curseforge_key;
    updates.endpoints = services_.endpoints;
    updates.store = &instances_->store();
    updates.tracked = tracked_.get();
    instances::Backups* backups = &instances_->backups();
    updates.pre_update_backup = [backups](const std::string& id) { return backups->pre_update_backup(id); };
    updates.installer = instances_->installer();
    updates.fixer = instances_->fixer();
    command_groups_.push_back(std::make_unique<content::ContentUpdates>(std::move(updates)));
  }
  // Every module hands its commands over the one way.
  std::vector<CommandModule*> modules{builtin_.get(),   data_move_.get(),  downloads_.get(),     game_versions_.get(),
                                      art_.get(),       accounts_.get(),   social_.get(),        skins_.get(),
                                      pvp_.get(),       instances_.get(),  launch_.get(),        local_content_.get(),
                                      installer_.get(), packs_.get(),      compat_.get(),        crash_.get(),
                                      optimizer_.get(), clips_.get(),      media_.get(),         servers_.get(),
                                      veltrama_.get(),  update_.get(),  world_.get()};
  for (const auto& group : command_groups_) modules.push_back(group.get());
  for (CommandModule* module : modules) module->register_commands(*dispatcher_);
  // A build whose registrations disagree with the contract still starts, but says
  // which commands the page will find missing.
  for (const std::string& fault : check_contract(*dispatcher_)) write_log_line("ERROR", kTarget, fault);
  step("commands", [dispatcher = dispatcher_.get(), jobs = jobs_](std::chrono::milliseconds limit) {
    dispatcher->close();
    jobs->close();
    jobs->cancel_all();
    if (jobs->wait_idle(limit)) return true;
    write_log_line("WARN", kTarget, fmt::format("{} jobs still running after {} ms", jobs->running(), limit.count()));
    return false;
  });
}

void App::start_service(Service& service) {
  service.start();
  started_.push_back(&service);
}

std::vector<std::string> App::service_names() const {
  std::vector<std::string> names;
  for (const Service* s : started_) names.emplace_back(s->service_name());
  return names;
}

std::shared_ptr<instances::ContentInstaller> App::installer() const { return installer_; }

App::~App() {
  stop();
  // What has ended by now needs nothing kept.
  std::erase_if(unfinished_, [](const std::pair<Service*, std::shared_ptr<StopRun>>& u) {
    const auto& [service, run] = u;
    if (run && !run->wait_for(std::chrono::milliseconds(0))) return false;
    if (run && run->outcome()) return true;
    return service->stop(std::chrono::milliseconds(0));
  });
  if (unfinished_.empty()) {
    // The bridge goes before the clips and the launch, which may still be
    // held elsewhere (the shell's ports) and ask it for its address.
    std::lock_guard lock(late_->m);
    late_->bridge = nullptr;
    return;
  }
  // Work of a service that did not stop still uses the App's parts: they go
  // to a thread that waits for it (no one waits for that thread) and then
  // destroys them in the order this destructor would have.
  auto parts = std::make_shared<std::vector<std::shared_ptr<void>>>();
  auto keep = [&parts](auto& member) { parts->push_back(std::shared_ptr<void>(std::move(member))); };
  parts->push_back(std::make_shared<AppServices>(std::move(services_)));
  parts->push_back(late_);
  keep(game_files_state_);
  parts->push_back(std::make_shared<std::vector<std::unique_ptr<Service>>>(std::move(own_services_)));
  parts->push_back(std::make_shared<Events>(events_));
  keep(jobs_);
  keep(data_gate_);
  keep(batch_records_);
  keep(dispatcher_);
  keep(save_targets_);
  keep(builtin_);
  keep(downloads_);
  keep(art_);
  keep(game_versions_);
  keep(accounts_);
  keep(skins_);
  keep(discord_);
  keep(social_);
  keep(pvp_);
  keep(games_);
  keep(installer_);
  keep(instance_locks_);
  keep(compat_);
  keep(instances_);
  keep(tracked_);
  keep(local_content_);
  keep(pack_installer_);
  keep(crash_);
  keep(optimizer_);
  keep(clips_);
  keep(launch_);
  keep(packs_);
  keep(data_move_);
  keep(media_);
  keep(servers_);
  keep(update_);
  keep(veltrama_);
  keep(bridge_);
  keep(world_);
  write_log_line("WARN", kTarget,
                 fmt::format("{} services still running after the stop: their parts are kept until they end",
                             unfinished_.size()));
  std::thread([parts, unfinished = std::move(unfinished_)] {
    for (const auto& [service, run] : unfinished) {
      // The stop that ran over returns first; a service that still had work
      // running is asked again until it has none.
      bool ended = run ? run->outcome() : false;
      while (!ended) ended = service->stop(std::chrono::minutes(1));
    }
    while (!parts->empty()) parts->pop_back();
    write_log_line("INFO", kTarget, "the services left running after the stop have ended");
  }).detach();
}

ShellPorts App::shell_ports() {
  ShellPorts ports;
  ports.dispatch = [this](Invocation&& inv) { dispatcher_->dispatch(std::move(inv)); };
  ports.stop = [this] { stop(); };
  ports.settings = services_.settings;
  ports.save_chosen = [targets = save_targets_](const std::filesystem::path& path) { targets->note_chosen(path); };
  ports.save_clip = [clips = clips_](bool notify) { clips->request_clip_save(notify); };
  ports.deep_link = [builtin = builtin_.get()](std::string link) { builtin->hand_over_link(std::move(link)); };
  ports.main_window_focus = [clips = clips_](bool focused) { clips->on_main_window_focus(focused); };
  ports.setup_steps.push_back([clips = clips_] { clips->setup_window(); });
  ports.setup_steps.push_back([bridge = bridge_.get()] { bridge->listen(); });
  // The start-up sign-in starts in the background and the step returns.
  ports.setup_steps.push_back([social = social_.get()] { social->sign_in_at_start(); });
  // The music link starts when a token is stored (read off this thread).
  ports.setup_steps.push_back([veltrama = veltrama_] { veltrama->start_link(); });
  return ports;
}

void App::stop() {
  std::call_once(stopped_, [this] {
    // One budget for the whole stop: each service gets what the ones before
    // it left, so nineteen slow steps cannot add up to nineteen limits. Each
    // stop runs on a thread of its own, so one that holds on past its limit
    // (a join, a blocked hook) is left running instead of holding the rest.
    const auto deadline = std::chrono::steady_clock::now() + services_.drain_limit;
    for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
      Service* service = *it;
      const auto left = std::max(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
          std::chrono::milliseconds(0));
      auto run = std::make_shared<StopRun>();
      std::thread stopping([service, run, left] {
        bool ended = false;
        try {
          ended = service->stop(left);
        } catch (const std::exception& e) {
          write_log_line("ERROR", kTarget, fmt::format("stopping {} failed: {}", service->service_name(), e.what()));
        }
        run->finish(ended);
      });
      if (!run->wait_for(left + kStepGrace)) {
        write_log_line("WARN", kTarget,
                       fmt::format("stopping {} ran over the stop's limit of {} ms ({} ms were left): left running",
                                   service->service_name(), services_.drain_limit.count(), left.count()));
        stopping.detach();
        unfinished_.emplace_back(service, std::move(run));
        continue;
      }
      stopping.join();
      if (!run->outcome()) {
        write_log_line("WARN", kTarget,
                       fmt::format("{} still has work running after the stop's limit", service->service_name()));
        unfinished_.emplace_back(service, nullptr);
      }
    }
  });
}

}  // namespace zarvo
