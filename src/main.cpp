// The full program, loaded by the light front (src/front) when no copy runs
// yet or a command-line mode was asked for.
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "launch/game_process.hpp"
#include "lib/startup.hpp"
#include "platform/local_files.hpp"
#include "platform/shell.hpp"

namespace {

// What a game's start and exit do to the windows, while the window layer runs
// (command-line modes have none, so they keep the defaults that do nothing).
class WindowHooks final : public zarvo::launch::GameHooks {
 public:
  bool window_up() override { return true; }
  void open_logs_window() override { zarvo::platform::open_logs_window(); }
  void hide_main_window() override { zarvo::platform::hide_main_window(); }
  void show_main_window() override { zarvo::platform::show_main_window(); }
  void exit_launcher() override { zarvo::platform::quit_application(); }
};

// The program's own folder holds what is shipped beside it (the companion
// mod's jars under "resources"); inside a mounted image that is the mount.
std::optional<std::filesystem::path> program_folder() {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return program.parent_path();
}

// The clip hotkey: every earlier shortcut goes first, so a failed
// registration leaves none at all.
std::optional<std::string> register_clip_hotkey(const std::string& accelerator, std::function<void()> on_press) {
  zarvo::platform::unregister_all_global_shortcuts();
  auto done = zarvo::platform::register_global_shortcut(accelerator, [on_press = std::move(on_press)](bool pressed) {
    if (pressed) on_press();
  });
  if (!done) return done.error().render();
  return std::nullopt;
}

int run_window_layer(const std::vector<std::string>& args, zarvo::ShellPorts app) {
  return zarvo::platform::run_shell(args, std::move(app));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int zarvo_client_main(int argc, char** argv) {
  zarvo::WindowLayer layer;
  layer.shell = &run_window_layer;
  layer.hooks = std::make_shared<WindowHooks>();
  layer.resource_dir = program_folder();
  layer.register_hotkey = &register_clip_hotkey;
  layer.restart = [] { zarvo::platform::restart_application(); };
  layer.add_served_roots = [](std::function<std::vector<std::filesystem::path>()> roots) {
    zarvo::platform::local_file_access().add_roots_provider(std::move(roots));
  };
  layer.picked_file = [](const std::filesystem::path& file) {
    return zarvo::platform::local_file_access().picked_file(file);
  };
  return zarvo::run(argc, argv, std::move(layer));
}
