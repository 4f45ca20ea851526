/*
 * Lets tests send instance commands to one shared module whose outside services are replaced by
 * fakes. InstancesWorld builds the module on the first call of module(), gives it the fakes and
 * registers its commands; later calls return the same object. A test sets up the fakes before a
 * command and can read the recorded installer calls after it. The fakes live as long as the
 * program, so reset() is there to clear what an earlier test left in them.
 */
#pragma once
// The instances module bound to the test dispatcher, with fakes of the
// services of other modules that each test sets up.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "content/services.hpp"
#include "core/fs.hpp"
#include "instances/module.hpp"
#include "launch/running_games.hpp"
#include "support/dispatch_call.hpp"
#include "support/fixtures/env.hpp"

namespace zarvo::test {

class FakeRunning final : public launch::RunningGames {
 public:
  bool is_running(std::string_view id) const override {
    std::lock_guard g(m_);
    // The set has no lookup by string_view, so a string is made for the search.
    return ids_.count(std::string(id)) > 0;
  }
  void set(std::set<std::string> ids) {
    std::lock_guard g(m_);
    ids_ = std::move(ids);
  }

 private:
  mutable std::mutex m_;
  std::set<std::string> ids_;
};

// Presets: unavailable until a test gives slugs.
class FakePresets final : public instances::Presets {
 public:
  Result<std::vector<std::string>> preset_mod_slugs(const std::vector<std::string>& packs, const std::string&,
                                                    bool optimize) const override {
    std::lock_guard g(m_);
    // Hands over to UnavailablePresets, so a test sees that class's own answer instead of an
    // imitation of it.
    if (!available) return instances::UnavailablePresets().preset_mod_slugs(packs, "", optimize);
    return slugs;
  }
  // Giving an empty list still makes the presets available, which differs from the state after
  // reset().
  void give(std::vector<std::string> s) {
    std::lock_guard g(m_);
    available = true;
    slugs = std::move(s);
  }
  void reset() {
    std::lock_guard g(m_);
    available = false;
    slugs.clear();
  }

 private:
  mutable std::mutex m_;
  bool available = false;
  std::vector<std::string> slugs;
};

class FakeInstaller final : public content::Installer {
 public:
  // Reports each requested slug as installed, and skip as it stands, even if a slug is in both.
  // Two slugs for p are recorded as "mods p 2". Nothing is awaited while the lock is held.
  rt::Task<Result<content::InstallReport>> install_mod_slugs(std::string id, std::vector<std::string> slugs,
                                                             content::Kind, const Job&) override {
    std::lock_guard g(m_);
    calls.push_back("mods " + id + " " + std::to_string(slugs.size()));
    content::InstallReport r;
    r.installed = slugs;
    r.skipped = skip;
    co_return r;
  }
  rt::Task<Result<content::InstallReport>> install_projects(std::string id, std::string source, std::string project,
                                                            content::Kind, std::optional<std::string>,
                                                            const Job&) override {
    std::lock_guard g(m_);
    calls.push_back("project " + id + " " + source + " " + project);
    co_return content::InstallReport{};
  }
  // Returns the recorded calls and empties the list under one lock, so each call is handed out
  // once.
  std::vector<std::string> take() {
    std::lock_guard g(m_);
    return std::exchange(calls, {});
  }
  // Has no setter that takes the lock, so change it only while no command is running.
  std::vector<std::string> skip;

 private:
  std::mutex m_;
  std::vector<std::string> calls;
};

struct InstancesWorld {
  static inline std::shared_ptr<FakeRunning> running = std::make_shared<FakeRunning>();
  static inline std::shared_ptr<FakePresets> presets = std::make_shared<FakePresets>();
  static inline std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>();

  static instances::InstancesModule& module() {
    // Runs once, so the commands are registered a single time. The module is never deleted and
    // stays valid for the dispatcher until the process ends.
    static instances::InstancesModule* m = [] {
      instances::InstancesDeps deps;
      // The running test's home: the module outlives each test's folder.
      deps.data_root = [] { return test::settings().data_dir(); };
      // The module shares these very objects, so changes made to them later reach it, while
      // putting a new object into the static pointer would not.
      deps.running = running;
      deps.presets = presets;
      deps.installer = installer;
      deps.events = program_events();
      auto* made = new instances::InstancesModule(std::move(deps));
      made->register_commands(dispatcher());
      return made;
    }();
    return *m;
  }
  // Clears the fakes in place because the module holds on to them. Instances on disk are not
  // touched.
  static void reset() {
    running->set({});
    presets->reset();
    installer->take();
    installer->skip.clear();
  }
};

}  // namespace zarvo::test
