#include "commands/builtin.hpp"
#include "lib/startup.hpp"

namespace zarvo {

void register_all_commands() {
  register_builtin_commands();
}

}  // namespace zarvo
