/*
 * Registers the built-in, downloads, minecraft and art commands by calling each group's own
 * function in turn.
 */
#include "commands/builtin.hpp"
#include "downloads/downloads.hpp"
#include "lib/startup.hpp"
#include "minecraft/commands.hpp"
#include "art/art.hpp"

namespace zarvo {

void register_all_commands() {
  register_builtin_commands();
  register_downloads_commands();
  minecraft::register_minecraft_commands();
  art::register_art_commands();
}

}  // namespace zarvo
