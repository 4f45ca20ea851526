#pragma once
// The world-sharing service: owns the scope of every world-sharing task that
// nobody awaits (punching, accepting guests, forwarding streams, keeping a
// guest's candidates, removing router mappings), so that stopping the App
// ends them before the state they use goes.
#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/service.hpp"
#include "core/task.hpp"
#include "core/task_scope.hpp"
#include "world/p2p.hpp"

namespace zarvo::world {

struct WorldDeps {
  std::vector<std::string> stun_servers;  // "host:port", asked in order
  std::string local_ip_probe;             // "a.b.c.d:port"
};

// The endpoints table's comma-separated STUN list as a list.
std::vector<std::string> split_servers(std::string_view list);

class WorldSharing final : public Service {
 public:
  explicit WorldSharing(WorldDeps deps);
  std::string_view service_name() const override { return "world"; }
  bool stop(std::chrono::milliseconds limit) override { return scope_.stop(limit); }

  P2p& p2p() { return p2p_; }
  rt::TaskScope& scope() { return scope_; }

 private:
  P2p p2p_;
  rt::TaskScope scope_{"world"};  // last: stops before p2p_ goes
};

// The self-test of the direct connection on this machine: its step lines on
// `out`; the error ends it.
rt::Task<Status> p2p_selftest(P2p& p, std::ostream& out);
// Runs it to its end, prints "P2P OK" or "P2P ERROR: ..." on standard error;
// the exit status.
int run_p2p_selftest(WorldSharing& world);

}  // namespace zarvo::world
