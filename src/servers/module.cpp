/*
 * Keeps the saved servers in a state file and offers them, the discovery list and the ping as
 * commands. Reads work on a copy of the file's snapshot, while changes run as functions inside the
 * file's own update. The command handlers decode arguments, call the matching method and turn the
 * result into a reply. File commands run inside the module's task scope, so that stopping the
 * module takes their writes into account.
 */
#include "servers/module.hpp"

#include <algorithm>

#include "commands/dispatcher.hpp"
#include "commands/invocation.hpp"
#include "commands/job.hpp"
#include "commands/module_work.hpp"
#include "commands/results.hpp"
#include "contract/args/worlds.hpp"
#include "logger/log.hpp"
#include "servers/discover.hpp"
#include "settings/settings.hpp"

namespace zarvo::servers {

namespace {
constexpr const char* kTarget = "zarvo_client_lib::world";
}

ServersModule::ServersModule(ServersDeps deps) : deps_(std::move(deps)) {}

std::shared_ptr<ServersModule::Store> ServersModule::store() {
  const std::filesystem::path path = deps_.settings->data_dir() / "servers.json";
  // Guards store_ and path_, which must change together. The shared pointer handed out keeps an
  // earlier Store alive for a caller still using it after the folder has changed.
  std::lock_guard lock(mutex_);
  // A moved data folder has its own file.
  if (!store_ || path_ != path) {
    StateFileOptions opts;
    opts.log_target = kTarget;
    opts.json = {.max_depth = 16, .reject_duplicates = true};
    // Captures the settings pointer rather than the module, so the language is looked up at the
    // time of the call and the settings must outlive the Store.
    opts.english = [settings = deps_.settings] { return settings->english(); };
    store_ = std::make_shared<Store>(path, opts);
    path_ = path;
  }
  return store_;
}

std::vector<Server> ServersModule::load_servers() {
  auto file = store();
  std::vector<Server> list = *file->snapshot();
  if (move_off_former_host(list)) {
    // Written in the file's order; a failed write is tried again next read.
    Status st = file->update([](std::vector<Server>& stored) { move_off_former_host(stored); });
    if (!st) log_warn(kTarget, "servers: moving off the former host not saved: {}", st.error().render());
  }
  pinned_first(list);
  return list;
}

Result<Server> ServersModule::save_server(const Json& record) {
  auto decoded = server_from_json(record);
  if (!decoded) return std::move(decoded).error();
  Server s = std::move(*decoded);
  if (trim_blank(s.address).empty()) return Error(tr("Zadej adresu serveru", "Enter a server address"));
  if (s.id.empty()) s.id = new_server_id();
  Status st = store()->update([&s](std::vector<Server>& list) {
    move_off_former_host(list);
    pinned_first(list);
    // Replaces by id: the old record is erased and the new one appended, so an edited server goes
    // to the end of the stored list. With an id that was just made there is normally nothing to
    // erase.
    std::erase_if(list, [&](const Server& e) { return e.id == s.id; });
    list.push_back(s);
  });
  if (!st) return std::move(st).error();
  return s;
}

Status ServersModule::remove_server(const std::string& id) {
  // An id that matches nothing erases nothing and is not reported as an error of its own.
  return store()->update([&id](std::vector<Server>& list) {
    move_off_former_host(list);
    pinned_first(list);
    std::erase_if(list, [&](const Server& e) { return e.id == id; });
  });
}

rt::Task<Json> ServersModule::discover() {
  std::filesystem::path cache = deps_.settings->data_dir() / "cache" / "discover.json";
  co_return co_await discover_servers(*deps_.http, deps_.discovery_url, std::move(cache));
}

rt::Task<Result<std::string>> ServersModule::ping(std::string address) {
  PingOptions options{deps_.doh_url, deps_.ping_deadline};
  co_return co_await ping_server(*deps_.http, std::move(address), std::move(options));
}

void ServersModule::register_commands(Dispatcher& d) {
  ServersModule* self = this;
  // The file's work counts as the module's, so stopping it waits for a write.
  auto in_scope = [self](Invocation& inv, auto body) {
    // The body captures the handler's locals by reference, so it has to finish before run_here
    // returns. A false result means the scope did not run it, and the request is then rejected so
    // that it still gets an answer.
    if (!self->scope_.run_here([&](std::stop_token) { body(); }))
      inv.responder.reject(tr("Operace byla zrušena", "The operation was cancelled"));
  };
  d.add("list_servers", sync([self, in_scope](Invocation& inv) {
          in_scope(inv, [&] { inv.responder.resolve_raw(server_list_reply_text(self->load_servers())); });
        }));
  d.add("save_server", sync([self, in_scope](Invocation& inv) {
          auto a = decode_args<args::SaveServer>(inv);
          if (!a) return;
          if (!a->server.is_object()) {
            inv.responder.reject(arg_error(args::SaveServer::kCommand, "server", arg_type_error(a->server, "struct Server")));
            return;
          }
          in_scope(inv, [&] {
            auto saved = self->save_server(a->server);
            if (!saved) {
              inv.responder.reject(error_to_text(saved.error()));
              return;
            }
            inv.responder.resolve_raw(server_reply_text(*saved));
          });
        }));
  d.add("remove_server", sync([self, in_scope](Invocation& inv) {
          auto a = decode_args<args::RemoveServer>(inv);
          if (!a) return;
          in_scope(inv, [&] { answer(inv, self->remove_server(a->id)); });
        }));
  d.add("ping_server", task([self](Invocation& inv, Job& job) -> rt::Task<void> {
          auto a = decode_args<args::PingServer>(inv);
          if (!a) co_return;
          auto out = co_await self->ping(std::move(a->address));
          respond_raw(inv, job, std::move(out));
        }));
  d.add("discover_servers", task([self](Invocation&, Job&) -> rt::Task<Result<Json>> {
          co_return co_await self->discover();
        }));
}

}  // namespace zarvo::servers
