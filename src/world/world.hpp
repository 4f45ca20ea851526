#pragma once
// The world-sharing service: owns the scope of every world-sharing task that
// nobody awaits (punching, accepting guests, forwarding streams, keeping a
// guest's candidates, removing router mappings), so that stopping the App
// ends them before the state they use goes.
#include <chrono>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_module.hpp"
#include "core/error.hpp"
#include "core/service.hpp"
#include "core/task.hpp"
#include "core/task_scope.hpp"
#include "world/join.hpp"
#include "world/hosting.hpp"
#include "world/p2p.hpp"

namespace zarvo::world {

struct WorldDeps {
  std::vector<std::string> stun_servers;  // "host:port", asked in order
  std::string local_ip_probe;             // "a.b.c.d:port"
  // What a join asks the social service, and the guest sessions' timing.
  JoinDeps join = {};
  // Hosting: the social service's requests and token, the relay's base and
  // the clock (none: real time).
  HostingDeps hosting = {};
};

// The endpoints table's comma-separated STUN list as a list.
std::vector<std::string> split_servers(std::string_view list);

class WorldSharing final : public Service, public CommandModule {
 public:
  explicit WorldSharing(WorldDeps deps);
  ~WorldSharing() override;
  std::string_view service_name() const override { return "world"; }
  // Ends the tasks, then the network thread.
  bool stop(std::chrono::milliseconds limit) override;
  // world_join.
  void register_commands(Dispatcher& d) override;

  P2p& p2p() { return p2p_; }
  // A friend's hosted world on a loopback port of its own, served by a guest
  // session of this service's scope.
  rt::Task<Result<uint16_t>> join_world(std::string world);
  rt::TaskScope& scope() { return scope_; }
  // The hosted world and the operations that start and stop hosting.
  Hosting& hosting() { return *hosting_; }

  class NetThread;

 private:
  // The thread the endpoints run on (p2p().net); first, so it goes last.
  std::unique_ptr<NetThread> net_;
  P2p p2p_;
  JoinDeps join_;
  std::unique_ptr<Hosting> hosting_;
  rt::TaskScope scope_{"world"};  // last: stops before p2p_ and hosting_ go
};

// The self-test of the direct connection on this machine: its step lines on
// `out`; the error ends it.
rt::Task<Status> p2p_selftest(P2p& p, std::ostream& out);
// Runs it to its end, prints "P2P OK" or "P2P ERROR: ..." on standard error;
// the exit status.
int run_p2p_selftest(WorldSharing& world);

}  // namespace zarvo::world
