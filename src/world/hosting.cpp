/*
 * Starts and stops the sharing of a local world and keeps the state that the relay's tasks work
 * with. Starting ends the previous period, announces the world, tries to map its port, stores both
 * results and spawns the control loop with a fresh generation number. Stopping moves that number
 * on and takes the stored mapping and world out of their slots, so each is cleaned up once. The
 * name functions let offline guests be found whatever case their name is written in.
 */
#include "world/hosting.hpp"

#include <locale.h>
#include <wctype.h>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/task_scope.hpp"
#include "core/text.hpp"
#include "logger/log.hpp"
#include "settings/settings.hpp"
#include "world/discovery.hpp"
#include "world/p2p.hpp"
#include "world/relay.hpp"

namespace zarvo::world {

namespace {

constexpr const char* kHostingLog = "zarvo_client_lib::world";

// U+010D, for example, lies below 0x800 and becomes the two bytes 0xC4 0x8D.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// glibc's C.UTF-8 carries Unicode's case mappings whatever the process's
// own locale is.
locale_t unicode_ctype() {
  // Created on first use and kept for the life of the process. If it is null, lower_name changes
  // ASCII letters and leaves other characters as they are.
  static const locale_t kLocale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return kLocale;
}

// The id is taken by value because the task can outlive the caller's HostedWorld; deps must stay
// valid until the task ends.
rt::Task<void> unregister_world(HostingDeps* deps, std::string id) {
  // Whatever the service answers, or a failure, is dropped.
  (void)co_await deps->social_request("DELETE", "/worlds/" + id, std::nullopt);
}

}  // namespace

std::string lower_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const locale_t loc = unicode_ctype();
  for (size_t i = 0; i < name.size();) {
    auto [c, len] = utf8_code_point_at(name, i);
    // A genuine U+FFFD takes three bytes in UTF-8, so a length of 1 marks a byte that could not be
    // decoded.
    if (c == U'\uFFFD' && len == 1 && static_cast<unsigned char>(name[i]) >= 0x80) {
      out.push_back(name[i]);  // not UTF-8: the byte as it is
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else {
      append_utf8(out, loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c);
    }
    i += len;
  }
  return out;
}

// At least one place is kept: with a limit of 0 an empty list would count as full, and
// note_offline_guest would erase end().
HostingState::HostingState(Clock& clock, size_t max_offline_guests)
    : clock_(clock), max_offline_(std::max<size_t>(1, max_offline_guests)) {}

std::optional<HostedWorld> HostingState::hosted_world() const {
  std::lock_guard lock(world_mutex_);
  return world_;
}

// Although const, this prunes the mutable list. Ages are cut to whole seconds, so an entry 119.9 s
// old still counts and one of 120 s is dropped.
bool HostingState::is_offline_guest(std::string_view name) const {
  std::lock_guard lock(offline_mutex_);
  const auto now = clock_.now();
  std::erase_if(offline_, [&](const auto& e) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - e.second) >= kOfflineFor;
  });
  // This takes world_mutex_ while offline_mutex_ is held. Code that needs both must keep that
  // order, or two threads could block each other.
  if (!hosted_world()) return false;
  return offline_.count(lower_name(name)) > 0;
}

void HostingState::note_offline_guest(std::string_view name) {
  std::lock_guard lock(offline_mutex_);
  const auto now = clock_.now();
  std::string key = lower_name(name);
  // A name already in the list just gets a new time, so it pushes nobody out even when the list is
  // full.
  if (!offline_.count(key) && offline_.size() >= max_offline_) {
    std::erase_if(offline_, [&](const auto& e) {
      return std::chrono::duration_cast<std::chrono::seconds>(now - e.second) >= kOfflineFor;
    });
    if (offline_.size() >= max_offline_) {
      auto oldest = std::min_element(offline_.begin(), offline_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      offline_.erase(oldest);
    }
  }
  offline_[std::move(key)] = now;
}

// Reading the old value and storing the new one happen under one lock, so two simultaneous stops
// cannot both receive the same world.
std::optional<HostedWorld> HostingState::swap_world(std::optional<HostedWorld> next) {
  std::lock_guard lock(world_mutex_);
  std::swap(world_, next);
  return next;
}

std::optional<PortMapping> HostingState::swap_mapping(std::optional<PortMapping> next) {
  std::lock_guard lock(mapping_mutex_);
  std::swap(mapping_, next);
  return next;
}

// Defined here so that the header needs no relay types.
struct Hosting::Relay {
  RelayContext ctx;
};

// The clock is dereferenced here, so it must be set. deps has been moved from by then, which is
// why the initialisers and the body read deps_. The context points into this object, so relay
// tasks depend on it staying alive.
Hosting::Hosting(P2p& p2p, HostingDeps deps)
    : p2p_(p2p), deps_(std::move(deps)), state_(*deps_.clock, deps_.limits.offline_guests) {
  relay_ = std::make_unique<Relay>();
  relay_->ctx.p2p = &p2p_;
  relay_->ctx.state = &state_;
  relay_->ctx.clock = deps_.clock;
  relay_->ctx.base = deps_.relay_base;
  relay_->ctx.trusted_ca_file = deps_.trusted_ca_file;
  relay_->ctx.limits = deps_.limits;
  relay_->ctx.timing = deps_.timing;
}

// The unique_ptr needs the complete Relay type to delete it, so the destructor cannot be defaulted
// in the header.
Hosting::~Hosting() = default;

void Hosting::stop_hosting() {
  // The generation moves first, so a control loop of the old period is already outdated when its
  // world is taken away.
  state_.advance_generation();
  if (auto mapping = state_.swap_mapping(std::nullopt)) {
    if (deps_.unmap_port)
      deps_.unmap_port(std::move(*mapping));
    else
      upnp_unmap(*p2p_.scope, std::move(*mapping), Proto::tcp);
  }
  if (auto world = state_.swap_world(std::nullopt)) {
    (void)p2p_.scope->spawn(unregister_world(&deps_, world->id));
    log_info(kHostingLog, "world: stopped hosting {}", world->id);
  }
}

rt::Task<Result<Json>> Hosting::host_world(std::string name, std::string mc, std::string loader, uint16_t port) {
  stop_hosting();
  Json body = Json::object();  // written {"loader","mc","name"}
  body["loader"] = loader;
  body["mc"] = mc;
  body["name"] = name;
  auto announced = co_await deps_.social_request("POST", "/worlds", std::move(body));
  if (!announced) co_return std::move(announced).error();
  const Json& reply = *announced;
  auto id_it = reply.is_object() ? reply.find("id") : reply.end();
  if (!reply.is_object() || id_it == reply.end() || !id_it->is_string()) co_return Error("bad reply");
  const std::string id = id_it->get<std::string>();

  std::optional<std::string> direct;
  // Mapping is optional: without a LAN address or a mapping, direct stays empty, hosting
  // continues, and the reply carries null.
  if (auto lan = local_ip(p2p_.discovery.local_ip_probe)) {
    std::optional<PortMapping> mapping;
    // stop_hosting chooses between unmap_port and UPnP in the same way, so the two hooks should be
    // set together.
    if (deps_.map_port)
      mapping = co_await deps_.map_port(*lan, port, kMappingLimit);
    else
      mapping = co_await upnp_map_port(*p2p_.scope, Proto::tcp, *lan, port, kMappingLimit);
    if (mapping) {
      direct = addr_text(mapping->external);
      // One still stored belongs to a period stopped meanwhile: it is let go
      // without asking the router.
      (void)state_.swap_mapping(std::move(mapping));
    }
  }
  HostedWorld world{id, name, direct, port};
  (void)state_.swap_world(world);
  // From a fresh state, stop_hosting makes the counter 1 and this makes it 2. The loop belongs to
  // 2, and the next stop makes it 3.
  const uint64_t generation = state_.advance_generation();

  auto token = deps_.social_token ? deps_.social_token() : std::nullopt;
  if (!token) co_return Error(tr("Nejsi přihlášený do přátel", "You're not signed in to friends"));
  log_info(kHostingLog, "world: hosting '{}' (LAN port {}) as {}", name, port, id);
  if (!p2p_.scope->spawn(host_control_loop(relay_->ctx, std::move(*token), std::move(world), generation)))
    co_return Error::stopped();
  co_return Json{{"direct", direct ? Json(*direct) : Json()}, {"id", id}};
}

}  // namespace zarvo::world
