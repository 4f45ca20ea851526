#pragma once
// Commands of the start-up, settings and log subsystem and of the dispatcher itself.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/events.hpp"

namespace zarvo {

class Dispatcher;
class SettingsStore;

struct BuiltinDeps {
  // The process's command-line arguments, program path first (for take_deep_link).
  std::vector<std::string> process_args;
  // The settings get_settings and save_settings read and write. Required.
  SettingsStore* settings = nullptr;
  // Opens or raises the logs window (the window layer's; none without one).
  std::function<void()> open_logs_window;
  // Where get_settings tells of an unusable settings file.
  Events events;
};

class BuiltinModule {
 public:
  explicit BuiltinModule(BuiltinDeps deps);

  // get_settings, save_settings, system_info, take_deep_link,
  // open_logs_window, log_frontend, log_path, save_png.
  void register_commands(Dispatcher& dispatcher);

 private:
  const BuiltinDeps deps_;
  std::atomic<bool> link_taken_{false};
  std::atomic<bool> load_problem_told_{false};
};

}  // namespace zarvo
