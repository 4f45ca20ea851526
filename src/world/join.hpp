#pragma once
// The guest's side of a shared world: the punch request through the social
// service, the direct connection it answers, and the guest session that
// serves the host's world to the local game on a loopback port.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/task.hpp"
#include "world/p2p.hpp"

namespace zarvo::world {

// One call of the social service: method, path below its base address, an
// optional JSON body; the reply's JSON value or the service's error.
using SocialRequest = std::function<rt::Task<Result<nlohmann::json>>(std::string method, std::string path,
                                                                      std::optional<nlohmann::json> body)>;

struct GuestTiming {
  // How long a guest session waits for the game's next connection.
  std::chrono::milliseconds idle_limit{1'800'000};
  // Waits out the idle limit and must honour cancellation; none: a timer of
  // the run time. Tests hand one they end when they choose.
  std::function<rt::Task<void>(std::chrono::milliseconds)> idle_wait;
};

struct JoinDeps {
  // Required for a join; none: every join fails as not signed in.
  SocialRequest social;
  GuestTiming timing{};
};

inline constexpr std::string_view kWorldTarget = "zarvo_client_lib::world";

// Whether the status reply of a world says it is open: an object whose
// "online" is the JSON value true.
bool world_is_open(const nlohmann::json& status);

// The guest's candidates to the host through the social service, then the
// direct connection its answer names. Runs on the caller's strand, which
// becomes the endpoint's.
rt::Task<Result<GuestLink>> request_punch(P2p& p, const SocialRequest& social, const std::string& world);

// Joins the world: checks that it is open, connects to the host and starts a
// guest session (a task of p's scope) on a loopback port of its own; the port.
// `p` and what `deps` captures outlive the scope.
rt::Task<Result<uint16_t>> join_world(P2p& p, JoinDeps deps, std::string world);

// Serves the host's world on `listener` until the game stays away for the
// idle limit or the listener fails; each connection of the game travels as
// one stream of `link`'s connection. Runs on the listener's executor, which
// is the link's endpoint strand.
rt::Task<void> guest_session(P2p* p, JoinDeps deps, std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                             std::string world, GuestLink link);

// One game connection carried on a new stream of conn.
rt::Task<void> guest_stream(ConnectionPtr conn, boost::asio::ip::tcp::socket sock);

}  // namespace zarvo::world
