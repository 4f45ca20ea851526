#pragma once
// One test's instance with a game folder, the content record and the local
// content commands bound to the test dispatcher.
#include <memory>
#include <string>

#include "content/local.hpp"
#include "content/tracked.hpp"
#include "core/fs.hpp"
#include "instances/instance.hpp"
#include "settings/settings.hpp"
#include "support/dispatch_call.hpp"
#include "support/fixtures/env.hpp"

namespace zarvo::test {

struct ContentWorld {
  // Bound once per process: the dispatcher outlives every test.
  static ContentWorld& get() {
    static ContentWorld* w = [] {
      auto* made = new ContentWorld();
      made->local.register_commands(dispatcher());
      return made;
    }();
    return *w;
  }
  instances::InstanceStore store{[] { return zarvo::test::settings().data_dir(); }};
  content::TrackedStore tracked{store};
  content::LocalContent local{tracked};
};

// A fresh home with one instance "i" (its game folder made).
class ContentTest {
 protected:
  ContentTest() {
    instances::Instance inst;
    inst.name = "I";
    auto made = world().store.create(inst);
    id = made ? made->id : std::string();
    game = world().store.game_dir(id);
  }
  static ContentWorld& world() { return ContentWorld::get(); }
  content::TrackedStore& tracked() { return world().tracked; }
  void put(const std::string& rel, const std::string& bytes) { (void)write_file_atomic(game / rel, bytes); }
  std::string content_of(const std::string& rel) {
    auto r = read_file(game / rel);
    return r ? *r : std::string("<missing>");
  }
  bool there(const std::string& rel) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(game / rel, ec));
  }

  fixtures::GameFilesEnv env;
  std::string id;
  std::filesystem::path game;
};

}  // namespace zarvo::test
