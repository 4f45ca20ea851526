// The full program, loaded by the light front (src/front) when no copy runs
// yet or a command-line mode was asked for.
#include <filesystem>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "launch/game_process.hpp"
#include "lib/startup.hpp"
#include "loaders/companion.hpp"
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

int run_window_layer(const std::vector<std::string>& args, std::function<void()> stop) {
  // The program's own folder holds what is shipped beside it (the companion
  // mod's jars under "resources"); inside a mounted image that is the mount.
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) zarvo::loaders::set_app_resource_dir(program.parent_path());
  const int status = zarvo::platform::run_shell(args, std::move(stop));
  zarvo::loaders::set_app_resource_dir(std::nullopt);
  return status;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int zarvo_client_main(int argc, char** argv) {
  return zarvo::run(argc, argv, &run_window_layer, std::make_shared<WindowHooks>());
}
