#include "world/world.hpp"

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

WorldSharing::WorldSharing(WorldDeps deps) : join_(std::move(deps.join)) {
  p2p_.discovery.stun_servers = std::move(deps.stun_servers);
  p2p_.discovery.local_ip_probe = std::move(deps.local_ip_probe);
  p2p_.scope = &scope_;
  if (!deps.hosting.clock) deps.hosting.clock = &real_clock();
  hosting_ = std::make_unique<Hosting>(p2p_, std::move(deps.hosting));
}

rt::Task<Result<uint16_t>> WorldSharing::join_world(std::string world) {
  co_return co_await world::join_world(p2p_, join_, std::move(world));
}

}  // namespace zarvo::world
