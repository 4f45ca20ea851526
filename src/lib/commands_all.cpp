#include "commands/builtin.hpp"
#include "downloads/downloads.hpp"
#include "lib/startup.hpp"

namespace zarvo {

void register_all_commands() {
  register_builtin_commands();
  register_downloads_commands();
}

}  // namespace zarvo
