#pragma once
// Commands of the start-up, settings and log subsystem and of the dispatcher itself.
#include <string>
#include <vector>

namespace zarvo {

void register_builtin_commands();

// The process's command-line arguments, program path first (for take_deep_link).
void set_process_args(std::vector<std::string> args);

// Installed by the shell; opens or raises the logs window on the main thread.
using OpenLogsWindowHook = void (*)();
void set_open_logs_window_hook(OpenLogsWindowHook hook);

// The link-taken flag is process-wide; tests reset it.
void reset_deep_link_for_tests();

}  // namespace zarvo
