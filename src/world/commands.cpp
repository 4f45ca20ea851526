/*
 * Connects the page's command to the sharing service: it decodes the arguments, checks the world
 * id, waits for the join and answers with the local port. A bad id is rejected through the
 * responder, while a failed join is returned as the task's error.
 */
#include "world/commands.hpp"

#include "commands/dispatcher.hpp"
#include "commands/invocation.hpp"
#include "commands/job.hpp"
#include "commands/results.hpp"
#include "contract/args/worlds.hpp"
#include "world/world.hpp"

namespace zarvo::world {

// The handler keeps a plain pointer to world, which must therefore outlive the registered command.
void register_world_commands(Dispatcher& d, WorldSharing& world) {
  WorldSharing* w = &world;
  d.add("world_join", task([w](Invocation& inv, Job&) -> rt::Task<Result<Json>> {
          auto a = decode_args<args::WorldJoin>(inv);
          if (!a) co_return Json();
          // The id is text; any other value is refused before anything is asked.
          std::string id;
          if (auto reason = arg_convert(a->world, id)) {
            inv.responder.reject(arg_error(args::WorldJoin::kCommand, "world", *reason));
            co_return Json();
          }
          auto joining = w->join_world(std::move(id));
          auto port = co_await std::move(joining);
          if (!port) co_return std::move(port).error();
          co_return Json(*port);
        }));
}

void WorldSharing::register_commands(Dispatcher& d) { register_world_commands(d, *this); }

}  // namespace zarvo::world
