#include "lib/startup.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/app.hpp"
#include "commands/events.hpp"
#include "core/endpoints.hpp"
#include "core/version.hpp"
#include "core/fs.hpp"
#include "core/module_clock.hpp"
#include "core/text.hpp"
#include "lib/migration.hpp"
#include "lib/modes.hpp"
#include "lib/webview_env.hpp"
#include "logger/log.hpp"
#include "settings/settings.hpp"

namespace zarvo {

std::string debug_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += escape_log_text(args[i], true);
    out += '"';
  }
  out += "]";
  return out;
}

int run(int argc, char** argv, WindowLayer layer) {
  // The outside addresses: the production table, or a test's file.
  const Endpoints::Loaded endpoints = Endpoints::from_env();
  // 1. Data left under the former name, before anything reads it.
  migrate_from_former_product(real_clock(), endpoints.endpoints);
  // 2. Only while the process still has a single thread. The front made the
  // same settings before its bus check, so here they are already in place.
  prepare_webview_env();
  // 3.
  std::vector<std::string> args(argv, argv + argc);
  if (!endpoints.ok)
    std::fprintf(stderr, "ZARVO_ENDPOINTS_FILE could not be read; using the production addresses\n");
  // 4. The banner; its second line is the first use of the settings.
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  write_log_line("INFO", kRootTarget, fmt::format("Zarvo Client {} on linux x86_64 - args {}", kAppVersion, debug_list(rest)));
  write_log_line("INFO", kRootTarget,
                 fmt::format("data dir: {} | log file: {}", path_to_utf8(data_dir()), path_to_utf8(log_file_path())));
  // The modules and their commands; stopped in order when this returns (the
  // shell stops it earlier, when the last window closed or before a restart).
  std::optional<CliMode> mode;
  if (!rest.empty()) mode = find_cli_mode(rest.front());
  AppServices services = production_services(args, endpoints.endpoints);
  // Events reach the windows once the shell has made them; a command-line
  // mode has none and prints its progress instead.
  EventRelay events;
  ConsoleSink console;
  if (!mode) {
    services.game_hooks = std::move(layer.hooks);
    services.resource_dir = std::move(layer.resource_dir);
    services.register_hotkey = std::move(layer.register_hotkey);
    services.add_served_roots = std::move(layer.add_served_roots);
    services.restart = std::move(layer.restart);
    services.picked_file = std::move(layer.picked_file);
    services.events = &events;
  } else {
    services.events = &console;
  }
  App app(std::move(services));
  // 5. A command-line mode runs its one task and ends the process.
  if (mode) return run_cli_mode(*mode, app, rest);
  // 6-9. The shell owns the rest of the process's life.
  ShellPorts ports = app.shell_ports();
  ports.events = &events;
  return layer.shell(args, std::move(ports));
}

}  // namespace zarvo
