#include "launch/launch_world.hpp"


#include <cstdlib>
#include <mutex>
#include <thread>

#include "clips/module.hpp"
#include "core/fs.hpp"
#include "instances/module.hpp"
#include "launch/launch_command.hpp"
#include "launch/running.hpp"
#include "net/http.hpp"
#include "support/test_http.hpp"

namespace zarvo::e2e {

namespace {

std::string base64url(std::string_view in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += k[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += k[(acc << (6 - bits)) & 63];
  return out;
}

}  // namespace

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

LaunchWorld::LaunchWorld(bool english, const std::function<void(fixtures::GameFilesEnv&)>& roles)
    : env(english), files(env.server, env.base) {
  if (roles) roles(env);
  AppServices services;
  services.process_args = {"zarvo-client"};
  services.events = &env.sink;
  services.settings = &env.home.settings();
  // The App's modules wait and read the time on the world's fake clock.
  services.clock = &env.clock;
  // The world's own client, stopped with its App.
  services.http = std::make_shared<net::HttpClient>(real_clock(), zarvo::test::client_options());
  // The world's addresses: its fake server's.
  services.endpoints = env.endpoints;
  services.drain_limit = std::chrono::milliseconds(10000);
  app = std::make_unique<App>(std::move(services));
  // The world's own game-file work records into the App's record, as the
  // App's modules do.
  env.files.state = app->game_files_state();
  // Clip recording off: with no recorder installed its supervisor retries
  // after pauses on the App's clock, which in these worlds is the test's
  // fake one, and would move the games' run times on.
  clips::ClipsSettings no_clips = clips::ClipsSettingsCodec::fresh();
  no_clips.enabled = false;
  (void)app->clips().set_settings(no_clips);
}

LaunchWorld::~LaunchWorld() {
  // A game left running would outlive the store its watcher writes to.
  launch::Registries& games = app->launch().games();
  for (const std::string& id : launch::running_instance_ids(games)) {
    size_t exits = env.sink.named("game-exit").size();
    launch::kill_game(games, id);
    eventually([&] { return env.sink.named("game-exit").size() > exits; });
  }
  app->stop();
}

fs::path LaunchWorld::game_dir(const std::string& id) const { return env.data() / "instances" / id / "minecraft"; }

ServedVersion LaunchWorld::serve_version(const VersionSpec& spec) { return files.serve_version(spec); }

void LaunchWorld::publish_manifest() { files.publish_manifest(); }

void LaunchWorld::serve_java(uint32_t major) { files.serve_java(major); }

fs::path LaunchWorld::managed_java(uint32_t major) const { return GameWorld::managed_java(env.data(), major); }

accounts::Account LaunchWorld::add_account(const std::string& username) {
  accounts::Account a;
  a.kind = "msa";
  a.uuid = "4566e69fc90748ee8d71d7ba5aa00d20";
  a.id = "msa-" + a.uuid;
  a.username = username;
  // A token carrying the game's profile claim, so no refresh is needed.
  a.accessToken = "eyJhbGciOiJub25lIn0." + base64url(R"({"profiles":{"mc":"e2e"}})") + ".SECRET-e2e-sig";
  a.refreshToken = "refresh-e2e";
  a.expiresAt = 4'000'000'000;
  a.xuid = "2535400000000001";
  Status stored = app->accounts().store_account(a);
  if (!stored) throw std::runtime_error(stored.error().render());
  return a;
}

instances::Instance LaunchWorld::add_instance(const std::string& name, const std::string& version,
                                              const std::function<void(instances::Instance&)>& tweak) {
  instances::Instance inst;
  inst.name = name;
  inst.mcVersion = version;
  inst.loader = "vanilla";
  if (tweak) tweak(inst);
  auto made = app->instances().store().create(inst);
  if (!made) throw std::runtime_error(made.error().render());
  return *made;
}

test::Answer LaunchWorld::launch(const std::string& id, std::optional<std::string> server) {
  Json args = {{"id", id}, {"server", server ? Json(*server) : Json(nullptr)}};
  return test::call(app->dispatcher(), "launch_instance", std::move(args), std::chrono::seconds(180));
}

test::Answer LaunchWorld::call(const std::string& name, Json args) {
  return test::call(app->dispatcher(), name, std::move(args));
}

Json LaunchWorld::wait_exit(const std::string& id, size_t nth, std::chrono::seconds limit) {
  Json found;
  eventually(
      [&] {
        size_t seen = 0;
        for (const Json& e : env.sink.named("game-exit")) {
          if (e.value("instance", "") != id) continue;
          if (seen++ == nth) {
            found = e;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

std::vector<std::string> LaunchWorld::game_log(const std::string& id) const {
  std::vector<std::string> out;
  for (const Json& e : env.sink.named("game-log"))
    if (e.value("instance", "") == id) out.push_back(e.value("line", ""));
  return out;
}

bool LaunchWorld::wait_log(const std::string& id, const std::string& text, std::chrono::seconds limit) {
  return eventually(
      [&] {
        for (const std::string& line : game_log(id))
          if (line.find(text) != std::string::npos) return true;
        return false;
      },
      limit);
}

}  // namespace zarvo::e2e
