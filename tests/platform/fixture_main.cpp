// The program as src/main.cpp builds it, with a stop hook that only logs, so
// the window test sees when the shell stops the program's modules.
#include <unistd.h>

#include "lib/startup.hpp"
#include "logger/log.hpp"
#include "platform/shell.hpp"

int main(int argc, char** argv) {
  return zarvo::run(argc, argv, [](const std::vector<std::string>& args) {
    return zarvo::platform::run_shell(args, [] { zarvo::log_info("fixture", "stop hook ran in {};", getpid()); });
  });
}
