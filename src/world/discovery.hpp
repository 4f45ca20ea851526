#pragma once
// The addresses under which a freshly bound UDP socket can be reached: the
// router's mapping of its port, what STUN servers see, and the LAN address.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "core/error.hpp"
#include "core/task.hpp"
#include "core/unique_fd.hpp"
#include "world/addr.hpp"
#include "world/upnp.hpp"

namespace zarvo::rt {
class TaskScope;
}

namespace zarvo::world {

struct DiscoveryConfig {
  std::vector<std::string> stun_servers;  // "host:port", asked in order
  std::string local_ip_probe;             // "a.b.c.d:port"; nothing is ever sent to it
};

// The probed socket with its candidates. Releasing it starts the removal of
// its UDP mapping and closes the descriptor.
class CandidateSet {
 public:
  using Unmap = std::function<void(PortMapping)>;
  CandidateSet() = default;
  CandidateSet(std::vector<std::string> addrs, std::optional<PortMapping> mapping, UniqueFd socket, Unmap unmap)
      : addrs(std::move(addrs)), mapping(std::move(mapping)), socket(std::move(socket)), unmap_(std::move(unmap)) {}
  CandidateSet(CandidateSet&&) noexcept = default;
  CandidateSet& operator=(CandidateSet&& o) noexcept {
    if (this != &o) {
      release();
      addrs = std::move(o.addrs);
      mapping = std::move(o.mapping);
      socket = std::move(o.socket);
      unmap_ = std::move(o.unmap_);
      o.mapping.reset();
    }
    return *this;
  }
  ~CandidateSet() { release(); }
  void release() {
    if (mapping && unmap_) unmap_(std::move(*mapping));
    mapping.reset();
    socket.reset();
  }

  std::vector<std::string> addrs;
  std::optional<PortMapping> mapping;
  UniqueFd socket;  // bound to 0.0.0.0, out of any event loop

 private:
  Unmap unmap_;
};

// The machine's LAN address as routing toward `probe` picks it: IPv4, not
// 0.0.0.0, not 127.x. Sends nothing.
std::optional<boost::asio::ip::address_v4> local_ip(const std::string& probe);

// Binds a new UDP socket and finds its candidates (up to about 6 seconds).
// Runs on the caller's strand; the mapping and its deletion run as work of
// `scope`.
rt::Task<Result<CandidateSet>> gather_candidates(const DiscoveryConfig& cfg, rt::TaskScope& scope);

}  // namespace zarvo::world
