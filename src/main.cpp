// The full program, loaded by the light front (src/front) when no copy runs
// yet or a command-line mode was asked for.
#include "lib/startup.hpp"
#include "platform/shell.hpp"

extern "C" __attribute__((visibility("default"))) int zarvo_client_main(int argc, char** argv) {
  return zarvo::run(argc, argv, &zarvo::platform::run_shell);
}
