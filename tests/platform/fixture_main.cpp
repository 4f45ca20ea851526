// The program as src/main.cpp builds it, with a stop hook that logs before it
// stops the App, so the window test sees when the shell stops the modules.
#include <unistd.h>

#include "lib/startup.hpp"
#include "logger/log.hpp"
#include "platform/shell.hpp"

int main(int argc, char** argv) {
  return zarvo::run(argc, argv, [](const std::vector<std::string>& args, std::function<void()> stop) {
    return zarvo::platform::run_shell(args, [stop] {
      zarvo::log_info("fixture", "stop hook ran in {};", getpid());
      stop();
    });
  });
}
