#pragma once
// Commands of the start-up, settings and log subsystem and of the dispatcher itself.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

class Dispatcher;

class BuiltinModule {
 public:
  // args: the process's command-line arguments, program path first (for take_deep_link).
  explicit BuiltinModule(std::vector<std::string> args = {});

  // get_settings, save_settings, system_info, take_deep_link,
  // open_logs_window, log_frontend, log_path, save_png.
  void register_commands(Dispatcher& dispatcher);

  void set_process_args(std::vector<std::string> args);
  // Opens or raises the logs window on the main thread; installed by the shell.
  void set_open_logs_window(std::function<void()> open);

 private:
  std::mutex mutex_;
  std::vector<std::string> args_;
  std::function<void()> open_logs_;
  std::atomic<bool> link_taken_{false};
  std::atomic<bool> load_problem_told_{false};
};

// The shell's entry points: they reach the App's module once one is current.
void set_current_builtin_module(BuiltinModule* module);
void set_process_args(std::vector<std::string> args);
using OpenLogsWindowHook = void (*)();
void set_open_logs_window_hook(OpenLogsWindowHook hook);


}  // namespace zarvo
