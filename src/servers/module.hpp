#pragma once
// Servers: the saved list (servers.json), the discovery list and the status
// ping, with their five commands. The App owns one and hands it the resolved
// addresses of the discovery list and the DNS-over-HTTPS resolver.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/command_module.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/service.hpp"
#include "core/state_file.hpp"
#include "core/task_scope.hpp"
#include "servers/ping.hpp"
#include "servers/saved.hpp"

namespace zarvo {
class Dispatcher;
class SettingsStore;
namespace net {
class HttpClient;
}
}  // namespace zarvo

namespace zarvo::servers {

struct ServersDeps {
  SettingsStore* settings = nullptr;  // the data folder, the language
  net::HttpClient* http = nullptr;
  std::string discovery_url;          // the maker's published list
  std::string doh_url;                // DNS-over-HTTPS, JSON form
  std::chrono::milliseconds ping_deadline = kPingDeadline;
};

class ServersModule final : public Service, public CommandModule {
 public:
  explicit ServersModule(ServersDeps deps);

  std::string_view service_name() const override { return "servers"; }
  bool stop(std::chrono::milliseconds limit) override { return scope_.stop(limit); }

  // Pinned first; the former game host moved (and written back at once,
  // best effort). An unusable file reads as empty and is kept aside.
  std::vector<Server> load_servers();
  // The stored record (a new id when it had none), or why it was not saved.
  Result<Server> save_server(const Json& record);
  Status remove_server(const std::string& id);

  rt::Task<Json> discover();
  rt::Task<Result<std::string>> ping(std::string address);

  // list_servers, save_server, remove_server, ping_server, discover_servers.
  void register_commands(Dispatcher& dispatcher) override;

 private:
  using Store = StateFile<std::vector<Server>, ServerListCodec>;
  std::shared_ptr<Store> store();

  ServersDeps deps_;
  std::mutex mutex_;
  std::filesystem::path path_;
  std::shared_ptr<Store> store_;
  rt::TaskScope scope_{"servers"};  // last: its stop ends the work first
};

}  // namespace zarvo::servers
