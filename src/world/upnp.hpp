#pragma once
// Port mappings on the home router (UPnP Internet Gateway Device,
// WANIPConnection). Best effort throughout: a router without UPnP, or one that
// refuses, only means there is no mapping; nothing is logged.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "core/task.hpp"
#include "world/addr.hpp"

namespace zarvo::rt {
class TaskScope;
}

namespace zarvo::world {

enum class Proto { tcp, udp };

struct PortMapping {
  // What the gateway needs for later requests.
  std::string control_url;
  std::string service_type;
  UdpAddr external;  // the router's external IPv4 address and the mapped port
};

inline constexpr std::chrono::milliseconds kUpnpSearch{1500};
inline constexpr int kUpnpLease = 3600;
inline constexpr const char* kUpnpDescription = "Zarvo Client";

// The blocking exchange: search (1.5 s), external address, mapping. Runs on a
// blocking pool thread.
std::optional<PortMapping> upnp_map_port_blocking(Proto proto, boost::asio::ip::address_v4 lan, uint16_t port);
// Deletes a mapping; the answer is dropped.
void upnp_unmap_blocking(const PortMapping& m, Proto proto);

// The mapping, asked on the scope's blocking pool, or none once `limit` has
// passed. A mapping the gateway makes after the limit is deleted at once, so
// a call given up leaves nothing behind on the router.
rt::Task<std::optional<PortMapping>> upnp_map_port(rt::TaskScope& scope, Proto proto,
                                                   boost::asio::ip::address_v4 lan, uint16_t port,
                                                   std::chrono::milliseconds limit);
// Starts the deletion as work of the scope; nothing waits for it.
void upnp_unmap(rt::TaskScope& scope, PortMapping m, Proto proto);

}  // namespace zarvo::world
