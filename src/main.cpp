// The full program, loaded by the light front (src/front) when no copy runs
// yet or a command-line mode was asked for.
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "launch/game_process.hpp"
#include "lib/startup.hpp"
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

int run_window_layer(const std::vector<std::string>& args, zarvo::ShellPorts app) {
  return zarvo::platform::run_shell(args, std::move(app));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int zarvo_client_main(int argc, char** argv) {
  return zarvo::run(argc, argv, zarvo::WindowLayer{&run_window_layer, std::make_shared<WindowHooks>(), program_folder()});
}
