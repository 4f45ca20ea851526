// The full program as src/main.cpp builds it, with a stop hook that logs
// before it stops the App, so the window test sees when the shell stops the
// modules. Loaded by the same light front as the real program.
#include <unistd.h>

#include "lib/startup.hpp"
#include "logger/log.hpp"
#include "platform/shell.hpp"

extern "C" __attribute__((visibility("default"))) int zarvo_client_main(int argc, char** argv) {
  return zarvo::run(argc, argv, [](const std::vector<std::string>& args, std::function<void()> stop) {
    return zarvo::platform::run_shell(args, [stop] {
      zarvo::log_info("fixture", "stop hook ran in {};", getpid());
      stop();
    });
  });
}
