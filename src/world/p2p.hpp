#pragma once
// Both ends of a direct world-sharing connection: the host's per-guest
// endpoint (punching toward the guest, accepting it, forwarding its streams
// to the LAN world) and the guest's connection to the host.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/task.hpp"
#include "world/discovery.hpp"
#include "world/quic.hpp"

namespace zarvo::rt {
class TaskScope;
}

namespace zarvo::world {

// What the world-sharing tasks run with: where addresses are discovered and
// the scope that owns every task they start and nobody awaits.
struct P2p {
  DiscoveryConfig discovery;
  rt::TaskScope* scope = nullptr;
  std::chrono::milliseconds accept_limit{20000};  // tests shorten it
  // The service's network thread: the host's endpoints run on strands of
  // it, and a guest's link does when connect_to_host is awaited from one, so
  // a tunnel's sockets, timers and copies never wait for another thread to
  // wake. Empty: strands of the worker pool.
  boost::asio::any_io_executor net;
};

struct HostAnswer {
  std::vector<std::string> addrs;
  std::string fingerprint;
};

rt::Task<Result<CandidateSet>> gather(P2p& p);

// A per-guest endpoint with a fresh certificate, punching toward the guest's
// addresses and waiting for its connection; the answer goes back to the guest.
rt::Task<Result<HostAnswer>> start_host_endpoint(P2p& p, std::string guest_name, const nlohmann::json& guest_addrs,
                                                 uint16_t lan_port);

// The two-way copy between a TCP connection and a QUIC stream, on the
// stream's strand.
rt::Task<void> proxy_stream(boost::asio::ip::tcp::socket tcp, std::shared_ptr<Stream> stream);

// The guest's endpoint with its one connection to the host.
struct GuestLink {
  EndpointPtr endpoint;
  ConnectionPtr conn;
};

// Races connection attempts to the host's addresses from the reply of a punch
// request; accepts only the certificate the reply names. Runs on the caller's
// strand, which becomes the endpoint's.
rt::Task<Result<GuestLink>> connect_to_host(P2p& p, const nlohmann::json& reply, CandidateSet set);

}  // namespace zarvo::world
