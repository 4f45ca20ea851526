#pragma once
// A throw-away home for one test: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME point
// into a fresh folder, and process-wide state that depends on them is reset.
#include <cstdlib>
#include <filesystem>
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
    reset_settings_for_tests();
    reset_log_for_tests(config() / "ZarvoClient" / "launcher.log");
  }
  ~TempHome() {
    restore("HOME", old_home_);
    restore("XDG_CONFIG_HOME", old_config_);
    restore("XDG_DATA_HOME", old_data_);
    reset_settings_for_tests();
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
};

}  // namespace zarvo::test
