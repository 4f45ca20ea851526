/*
 * Asks a router over UPnP to forward a port to a LAN address, and later to delete that mapping.
 * The blocking half uses miniupnpc to search for a gateway, read its external address and request
 * the mapping, parsing the answers before using them. The coroutine half runs that exchange as a
 * job on a scope's blocking pool and races it against a timer through a channel. Job and coroutine
 * share a locked state that settles which of them owns a finished mapping and so must see to its
 * deletion.
 */
#include "world/upnp.hpp"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <array>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/task_scope.hpp"

namespace zarvo::world {

namespace asio = boost::asio;

namespace {

const char* proto_name(Proto p) { return p == Proto::tcp ? "TCP" : "UDP"; }

// A gateway's external address is outside input: only a plain, routable-looking
// IPv4 address counts.
std::optional<asio::ip::address_v4> external_v4(const char* text) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address_v4(text, ec);
  // The round trip through to_string accepts only the canonical spelling.
  if (ec || a.is_unspecified() || a.to_string() != text) return std::nullopt;
  return a;
}

std::optional<uint16_t> port_of(const char* text) {
  std::string_view t(text);
  // Five digits at most keep v at or below 99999, so the sum cannot overflow; "70000" gets through
  // the loop and is refused by the range check after it.
  if (t.empty() || t.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

std::optional<PortMapping> upnp_map_port_blocking(Proto proto, asio::ip::address_v4 lan, uint16_t port) {
  int err = 0;
  UPNPDev* devs = upnpDiscoverDevice("urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                     static_cast<int>(kUpnpSearch.count()), nullptr, nullptr, 0, 0, 2, &err);
  if (!devs) return std::nullopt;
  std::unique_ptr<UPNPDev, void (*)(UPNPDev*)> dev_list(devs, freeUPNPDevlist);
  UPNPUrls urls{};
  IGDdatas data{};
  std::array<char, 64> our_lan{};
  const int found = UPNP_GetValidIGD(devs, &urls, &data, our_lan.data(), static_cast<int>(our_lan.size()));
  if (found == 0) return std::nullopt;
  // A nonzero result may have filled urls even when it is not accepted below, so the guard comes
  // before that check.
  std::unique_ptr<UPNPUrls, void (*)(UPNPUrls*)> url_guard(&urls, FreeUPNPUrls);
  if (found != 1 && found != 2) return std::nullopt;
  if (!urls.controlURL || !*urls.controlURL) return std::nullopt;
  PortMapping m;
  // Copied, because url_guard frees the library's strings on return while the mapping is kept for
  // the later delete request.
  m.control_url = urls.controlURL;
  m.service_type = data.first.servicetype;

  std::array<char, 40> ext_ip{};
  if (UPNP_GetExternalIPAddress(m.control_url.c_str(), m.service_type.c_str(), ext_ip.data()) != UPNPCOMMAND_SUCCESS)
    return std::nullopt;
  ext_ip.back() = 0;
  auto ext = external_v4(ext_ip.data());
  if (!ext) return std::nullopt;

  const std::string in_port = std::to_string(port);
  const std::string client = lan.to_string();
  const std::string lease = std::to_string(kUpnpLease);
  std::array<char, 16> reserved{};
  // The internal port is also the external port asked for, but the gateway may choose another and
  // writes its choice to reserved.
  int r = UPNP_AddAnyPortMapping(m.control_url.c_str(), m.service_type.c_str(), in_port.c_str(), in_port.c_str(),
                                 client.c_str(), kUpnpDescription, proto_name(proto), nullptr, lease.c_str(),
                                 reserved.data());
  std::optional<uint16_t> ext_port;
  if (r == UPNPCOMMAND_SUCCESS) {
    reserved.back() = 0;
    ext_port = port_of(reserved.data());
  } else if (r == 401 || r == 602) {
    // No AddAnyPortMapping (WANIPConnection:1): ask for the same port.
    if (UPNP_AddPortMapping(m.control_url.c_str(), m.service_type.c_str(), in_port.c_str(), in_port.c_str(),
                            client.c_str(), kUpnpDescription, proto_name(proto), nullptr,
                            lease.c_str()) == UPNPCOMMAND_SUCCESS)
      ext_port = port;
  }
  if (!ext_port) return std::nullopt;
  m.external = UdpAddr(*ext, *ext_port);
  return m;
}

void upnp_unmap_blocking(const PortMapping& m, Proto proto) {
  // The gateway knows the mapping by its external port, which can differ from the LAN port.
  const std::string ext_port = std::to_string(m.external.port());
  (void)UPNP_DeletePortMapping(m.control_url.c_str(), m.service_type.c_str(), ext_port.c_str(), proto_name(proto),
                               nullptr);
}

namespace {

// Shared by the waiting task and the blocking job: the job hands its answer
// over, or deletes the mapping itself when the task has given up.
struct MapCall {
  // Guards abandoned and got, so a mapping is either handed over or seen as late, never both.
  std::mutex mu;
  bool abandoned = false;
  std::optional<PortMapping> got;
  // Room for one message lets the job or the timer send before the task starts receiving.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  explicit MapCall(asio::any_io_executor ex) : done(ex, 1) {}
};

}  // namespace

rt::Task<std::optional<PortMapping>> upnp_map_port(rt::TaskScope& scope, Proto proto, asio::ip::address_v4 lan,
                                                   uint16_t port, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto call = std::make_shared<MapCall>(ex);
  const bool posted = scope.post_blocking([call, proto, lan, port](std::stop_token) {
    auto m = upnp_map_port_blocking(proto, lan, port);
    bool late = false;
    {
      std::lock_guard lock(call->mu);
      if (call->abandoned)
        late = true;
      else
        call->got = std::move(m);
    }
    // Runs outside the lock because it waits on the network. Without late the mapping was moved
    // into got, yet m still tests as set.
    if (late && m) upnp_unmap_blocking(*m, proto);
    // Sent after got is stored, so a task woken by it finds the answer.
    call->done.try_send(boost::system::error_code{});
  });
  if (!posted) co_return std::nullopt;
  // However this task ends (an answer, the limit, a cancellation), a mapping
  // that arrives later is deleted by the job itself.
  // A mapping the job handed over but this task did not take (the limit won
  // the race) is deleted here.
  struct GiveUp {
    std::shared_ptr<MapCall> c;
    rt::TaskScope* scope;
    Proto proto;
    ~GiveUp() {
      std::optional<PortMapping> left;
      {
        std::lock_guard lock(c->mu);
        c->abandoned = true;
        left = std::move(c->got);
        c->got.reset();
      }
      if (left) upnp_unmap(*scope, std::move(*left), proto);
    }
  } give_up{call, &scope, proto};
  asio::steady_timer timer(ex, limit);
  timer.async_wait([call](boost::system::error_code ec) {
    // Cancelling the timer completes this wait with an error, which must not be reported as a
    // timeout.
    if (!ec) call->done.try_send(asio::error::timed_out);
  });
  // as_tuple delivers the timeout as a value in why instead of throwing it.
  auto [why] = co_await call->done.async_receive(asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  std::optional<PortMapping> out;
  {
    std::lock_guard lock(call->mu);
    if (!why) {
      out = std::move(call->got);
      // A moved-from optional stays engaged; without the reset, give_up would ask to delete the
      // mapping being returned.
      call->got.reset();
    }
  }
  co_return out;
}

void upnp_unmap(rt::TaskScope& scope, PortMapping m, Proto proto) {
  (void)scope.post_blocking([m = std::move(m), proto](std::stop_token) { upnp_unmap_blocking(m, proto); });
}

}  // namespace zarvo::world
