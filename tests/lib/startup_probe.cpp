// The real start-up road up to the shell; the shell here only says it was
// reached, so tests can see what happens before any window exists.
#include <cstdio>

#include "lib/startup.hpp"

namespace {
int probe_shell(const std::vector<std::string>& args, zarvo::ShellPorts app) {
  std::printf("shell reached with %zu arguments\n", args.size());
  // As the shell does once its event loop ended.
  app.stop();
  return 0;
}
}  // namespace

int main(int argc, char** argv) { return zarvo::run(argc, argv, zarvo::WindowLayer{&probe_shell, {}, {}, {}, {}, {}, {}}); }
