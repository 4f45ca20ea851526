#pragma once
// A throw-away home for one test: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME point
// into a fresh folder, the log writes into it, and the test's own settings
// store reads and writes its settings.json (the modules a test builds are
// handed that store, as the App hands them its own).
#include <cassert>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "logger/log.hpp"
#include "settings/settings.hpp"

namespace zarvo::test {

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/zarvo-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    home_ = root_ / "home";
    std::filesystem::create_directories(home_);
    save("HOME", old_home_);
    save("XDG_CONFIG_HOME", old_config_);
    save("XDG_DATA_HOME", old_data_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    reset_log_for_tests(config() / "ZarvoClient" / "launcher.log");
    settings_ = std::make_unique<SettingsStore>(product_config() / "settings.json");
    previous_ = current_;
    current_ = this;
  }
  ~TempHome() {
    restore("HOME", old_home_);
    restore("XDG_CONFIG_HOME", old_config_);
    restore("XDG_DATA_HOME", old_data_);
    current_ = previous_;
    reset_log_for_tests({});
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path config() const { return home_ / ".config"; }
  std::filesystem::path data() const { return home_ / ".local/share"; }
  std::filesystem::path product_config() const { return config() / "ZarvoClient"; }
  // This home's settings.json and its record; the data folder defaults to
  // data() / "ZarvoClient".
  SettingsStore& settings() { return *settings_; }
  // Reads settings.json anew, as a new start of the program would.
  SettingsStore& reload_settings() {
    settings_ = std::make_unique<SettingsStore>(product_config() / "settings.json");
    return *settings_;
  }

  // The innermost home of the running test, for fixtures that outlive one.
  static TempHome& current() {
    assert(current_ && "no TempHome in this test");
    return *current_;
  }

 private:
  struct Saved {
    bool set = false;
    std::string value;
  };
  static void save(const char* name, Saved& out) {
    if (const char* v = std::getenv(name)) {
      out.set = true;
      out.value = v;
    }
  }
  static void restore(const char* name, const Saved& s) {
    if (s.set) ::setenv(name, s.value.c_str(), 1);
    else ::unsetenv(name);
  }
  std::filesystem::path root_, home_;
  Saved old_home_, old_config_, old_data_;
  std::unique_ptr<SettingsStore> settings_;
  TempHome* previous_ = nullptr;
  static inline TempHome* current_ = nullptr;
};

// The settings store of the running test's home.
inline SettingsStore& settings() { return TempHome::current().settings(); }

}  // namespace zarvo::test
