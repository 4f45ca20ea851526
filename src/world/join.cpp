/*
 * Lets the local game reach a remote host's world through a port on this machine. A join checks
 * that the world is open, sets up a link to the host, opens a loopback listener and returns its
 * port, while a spawned session keeps serving it. Each connection the game makes gets a stream of
 * its own on the shared link. If the link has ended, the next connection triggers a new punch, so
 * the port given to the game stays the same.
 */
#include "world/join.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "core/runtime.hpp"
#include "core/task_scope.hpp"
#include "logger/log.hpp"
#include "settings/settings.hpp"

namespace zarvo::world {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The world id is one path segment: whatever a chat card carries cannot
// reach another resource of the service.
std::string world_path(const std::string& world) {
  return "/worlds/" + boost::urls::encode(world, boost::urls::unreserved_chars);
}

// When the accept wins the race in guest_session, this wait is cancelled and its timer goes with
// the coroutine frame.
rt::Task<void> timer_wait(std::chrono::milliseconds limit) {
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  co_await t.async_wait(asio::use_awaitable);
}

void close_quietly(tcp::socket& s) {
  boost::system::error_code ec;
  s.close(ec);
}

// The cheap status request comes first, so a closed world is refused before sockets are bound and
// addresses gathered, which can take seconds.
rt::Task<Result<uint16_t>> join_here(P2p& p, JoinDeps deps, std::string world) {
  if (!deps.social) co_return Error(tr("Nejsi přihlášený do přátel", "You're not signed in to friends"));
  auto asking = deps.social(std::string("GET"), world_path(world), std::nullopt);
  auto status = co_await std::move(asking);
  if (!status) co_return std::move(status).error();
  if (!world_is_open(*status))
    co_return Error(tr("Hostitel teď svět nemá otevřený", "The host doesn't have the world open right now"));
  auto link = co_await request_punch(p, deps.social, world);
  if (!link) co_return std::move(link).error();

  // On the endpoint's strand: the session and its streams live there.
  auto listener = std::make_shared<tcp::acceptor>(link->endpoint->executor());
  boost::system::error_code ec;
  listener->open(tcp::v4(), ec);
  // Loopback keeps the port out of reach of other machines, and port 0 lets the system pick a free
  // one, read back below. Each step runs only while ec is clear, so the first failure is the one
  // reported.
  if (!ec) listener->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
  uint16_t port = 0;
  if (!ec) port = listener->local_endpoint(ec).port();
  if (ec) co_return Error::from_code(ec);  // the link goes with this frame
  log_info(kWorldTarget, "world: joining {} directly through 127.0.0.1:{}", world, port);
  // Copied beforehand because the call below also moves *link. Arguments are evaluated in no fixed
  // order, so reading link->endpoint there could find it already emptied.
  EndpointPtr ep = link->endpoint;
  if (!p.scope->spawn_on(ep->executor(), guest_session(&p, std::move(deps), listener, std::move(world), std::move(*link))))
    co_return Error::stopped();
  co_return port;
}

}  // namespace

// A missing field or a value of another type counts as closed: {"online": 1} is not open.
bool world_is_open(const nlohmann::json& status) {
  if (!status.is_object()) return false;
  auto online = status.find("online");
  return online != status.end() && online->is_boolean() && online->get<bool>();
}

// Gathers this side's addresses, posts them for the host and connects with the reply. The set
// moves into connect_to_host, so the link is made with the socket whose addresses were posted. On
// an earlier return the set's destructor closes that socket and starts the removal of any mapping.
rt::Task<Result<GuestLink>> request_punch(P2p& p, const SocialRequest& social, const std::string& world) {
  auto set = co_await gather(p);
  if (!set) co_return std::move(set).error();
  if (set->addrs.empty())
    co_return Error(tr("Nepodařilo se zjistit tvou adresu na internetu (je PC připojené?)",
                       "Couldn't find your internet address (is the PC online?)"));
  auto addrs = nlohmann::json::array();
  for (const auto& a : set->addrs) addrs.push_back(a);
  // Built outside the co_await: g++ 12 cannot keep a string literal in a coroutine's frame.
  auto asking = social(std::string("POST"), world_path(world) + "/punch", nlohmann::json{{"addrs", std::move(addrs)}});
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::move(reply).error();
  co_return co_await connect_to_host(p, *reply, std::move(*set));
}

rt::Task<Result<uint16_t>> join_world(P2p& p, JoinDeps deps, std::string world) {
  // The endpoint takes the strand it is made on; every join has its own.
  co_return co_await rt::on_own_strand(join_here(p, std::move(deps), std::move(world)));
}

rt::Task<void> guest_stream(ConnectionPtr conn, tcp::socket sock) {
  auto stream = co_await conn->open_stream();
  if (!stream) {
    log_warn(kWorldTarget, "world: stream failed: {}", stream.error().render());
    // Closing the socket lets the game see a lost connection at once instead of waiting on a
    // silent one.
    close_quietly(sock);
    co_return;
  }
  co_await proxy_stream(std::move(sock), std::move(*stream));
}

// Takes its arguments by value or shared pointer because it runs on after join_here has returned;
// p alone is a plain pointer and must outlive the session.
rt::Task<void> guest_session(P2p* p, JoinDeps deps, std::shared_ptr<tcp::acceptor> listener, std::string world,
                             GuestLink first) {
  using namespace asio::experimental::awaitable_operators;
  // Optional because the link may be dropped and stay empty until a later connection brings a new
  // one.
  std::optional<GuestLink> link(std::move(first));
  std::function<rt::Task<void>(std::chrono::milliseconds)> idle = deps.timing.idle_wait;
  // An empty std::function would throw when called, so the real timer steps in when no wait was
  // supplied.
  if (!idle) idle = timer_wait;
  for (;;) {
    // The first to finish cancels the other; index 0 is the accept and index 1 the idle wait.
    auto next = co_await (listener->async_accept(asio::as_tuple(asio::use_awaitable)) ||
                          idle(deps.timing.idle_limit));
    if (next.index() != 0) break;  // the game stayed away
    auto [ec, sock] = std::move(std::get<0>(next));
    if (ec) {
      log_warn(kWorldTarget, "world: the local port of {} failed: {}", world, ec.message());
      break;
    }
    if (!link || link->conn->ended()) {
      // The old link is let go before the new punch. If that fails, link stays empty, and the next
      // connection tries again.
      link.reset();
      auto fresh = co_await request_punch(*p, deps.social, world);
      if (!fresh) {
        log_warn(kWorldTarget, "world: reconnect failed: {}", fresh.error().render());
        close_quietly(sock);
        // The listener stays open, so the game can retry on the same port.
        continue;
      }
      link = std::move(*fresh);
    }
    // The stream task holds its own ConnectionPtr, so replacing link later does not take the
    // connection object from it. A refused spawn ends the session.
    if (!p->scope->spawn_on(link->endpoint->executor(), guest_stream(link->conn, std::move(sock)))) break;
  }
  // The link can be empty here after a failed reconnect. Otherwise the connection is closed first
  // and the endpoint awaited before both are released.
  if (link) {
    link->conn->close(0, "bye");
    co_await link->endpoint->wait_idle();
    link.reset();
  }
  boost::system::error_code ec;
  listener->close(ec);
}

}  // namespace zarvo::world
