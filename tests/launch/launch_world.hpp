#pragma once
// One launcher with everything a vanilla launch reaches, on loopback (the
// files of GameWorld: versions, libraries, assets, the stand-in game and Java
// runtimes that run this machine's JDK). The real App answers the commands.
//
//   LaunchWorld w;
//   auto v = w.serve_version({.id = "1.21.4", .java_major = 17});
//   w.publish_manifest();
//   w.serve_java(17);
//   w.add_account();
//   auto inst = w.add_instance("Survival", "1.21.4");
//   auto answer = w.launch(inst.id);           // launch_instance through the dispatcher
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/accounts.hpp"
#include "app/app.hpp"
#include "instances/instance.hpp"
#include "support/dispatch_call.hpp"
#include "support/fixtures/env.hpp"
#include "support/game_world/game_world.hpp"

namespace zarvo::e2e {

class LaunchWorld {
 public:
  // roles: points further roles of the world's endpoints (env.set) before its
  // App is built with them.
  explicit LaunchWorld(bool english = true, const std::function<void(fixtures::GameFilesEnv&)>& roles = {});
  // Kills whatever game still runs and waits for its watcher.
  ~LaunchWorld();
  LaunchWorld(const LaunchWorld&) = delete;
  LaunchWorld& operator=(const LaunchWorld&) = delete;

  ServedVersion serve_version(const VersionSpec& spec);
  // Serves the manifest of every version served so far.
  void publish_manifest();
  // A managed runtime of that major version on the fake Adoptium service.
  void serve_java(uint32_t major);
  // Where ensure_java puts the runtime's program.
  fs::path managed_java(uint32_t major) const;

  // The active account: a Microsoft account with a token good for hours.
  accounts::Account add_account(const std::string& username = "Steve");
  // A vanilla instance of the version; tweak changes the record before it is made.
  instances::Instance add_instance(const std::string& name, const std::string& version,
                                   const std::function<void(instances::Instance&)>& tweak = {});

  test::Answer launch(const std::string& id, std::optional<std::string> server = std::nullopt);
  test::Answer call(const std::string& name, Json args);

  // The "game-exit" payload of the instance's n-th exit (0 = first), waiting
  // for it up to limit; null when it did not come.
  Json wait_exit(const std::string& id, size_t nth = 0, std::chrono::seconds limit = std::chrono::seconds(90));
  // The instance's "game-log" lines so far, in order.
  std::vector<std::string> game_log(const std::string& id) const;
  // Waits until some game-log line of the instance contains text.
  bool wait_log(const std::string& id, const std::string& text, std::chrono::seconds limit = std::chrono::seconds(90));

  fs::path meta() const { return env.meta(); }
  fs::path game_dir(const std::string& id) const;

  fixtures::GameFilesEnv env;
  GameWorld files;
  std::unique_ptr<App> app;
};

// Polls pred until it holds or limit passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(90));

}  // namespace zarvo::e2e
