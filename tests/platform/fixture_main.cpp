// The full program as src/main.cpp builds it, with a stop hook that logs
// before it stops the App, so the window test sees when the shell stops the
// modules. Loaded by the same light front as the real program.
#include <unistd.h>

#include <memory>

#include "launch/game_process.hpp"
#include "lib/startup.hpp"
#include "logger/log.hpp"
#include "platform/shell.hpp"

namespace {

// The page's logs window opens as in the program; a game's start leaves the
// windows alone (window_up stays false), as no game runs here.
class LogsWindowOnly final : public zarvo::launch::GameHooks {
 public:
  void open_logs_window() override { zarvo::platform::open_logs_window(); }
};

int run_fixture_shell(const std::vector<std::string>& args, zarvo::ShellPorts app) {
  app.stop = [stop = std::move(app.stop)] {
    zarvo::log_info("fixture", "stop hook ran in {};", getpid());
    stop();
  };
  return zarvo::platform::run_shell(args, std::move(app));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int zarvo_client_main(int argc, char** argv) {
  return zarvo::run(argc, argv, zarvo::WindowLayer{&run_fixture_shell, std::make_shared<LogsWindowOnly>(), {}, {}, {}, {}, {}});
}
