#include "world/world.hpp"

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/module_clock.hpp"

namespace zarvo::world {

std::vector<std::string> split_servers(std::string_view list) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = list.substr(at, comma - at);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    at = comma + 1;
  }
  return out;
}

// One thread for every endpoint of the service: a tunnel's UDP socket, its
// TCP sockets, timers and copies all complete where they were started, with
// no hand-off to a waking pool thread in between.
class WorldSharing::NetThread {
 public:
  NetThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~NetThread() { stop(); }
  NetThread(const NetThread&) = delete;
  NetThread& operator=(const NetThread&) = delete;
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // What is still queued then is destroyed with the context, unrun.
  void stop() {
    if (!thread_.joinable()) return;
    guard_.reset();
    io_.stop();
    thread_.join();
  }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

WorldSharing::WorldSharing(WorldDeps deps) : net_(std::make_unique<NetThread>()), join_(std::move(deps.join)) {
  p2p_.discovery.stun_servers = std::move(deps.stun_servers);
  p2p_.discovery.local_ip_probe = std::move(deps.local_ip_probe);
  p2p_.scope = &scope_;
  p2p_.net = net_->executor();
  if (!deps.hosting.clock) deps.hosting.clock = &real_clock();
  hosting_ = std::make_unique<Hosting>(p2p_, std::move(deps.hosting));
}

WorldSharing::~WorldSharing() {
  scope_.stop();
  net_->stop();
}

bool WorldSharing::stop(std::chrono::milliseconds limit) {
  const bool ended = scope_.stop(limit);
  net_->stop();
  return ended;
}

rt::Task<Result<uint16_t>> WorldSharing::join_world(std::string world) {
  co_return co_await world::join_world(p2p_, join_, std::move(world));
}

}  // namespace zarvo::world
