#pragma once
// World-sharing tests on loopback: a fake STUN server tells each socket its
// own loopback address, so a host and a guest in one process find each other
// without any traffic leaving the machine. The LAN address probe points at
// loopback, which local_ip refuses, so no router search is ever sent.
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/thread_pool.hpp>

#include "core/runtime.hpp"
#include "core/task_scope.hpp"
#include "support/fake_stun.hpp"
#include "world/p2p.hpp"

namespace zarvo::test {

// Runs task on a strand of scope and waits for its value.
template <class T>
T on_scope(rt::TaskScope& scope, rt::Task<T> task) {
  auto p = std::make_shared<std::promise<std::optional<T>>>();
  auto f = p->get_future();
  const bool ok = scope.spawn([](rt::Task<T> t, std::shared_ptr<std::promise<std::optional<T>>> p) -> rt::Task<void> {
    try {
      p->set_value(co_await std::move(t));
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  }(std::move(task), p));
  if (!ok) throw std::runtime_error("scope stopped");
  return std::move(*f.get());
}

struct LoopbackP2p {
  FakeStun stun;
  rt::TaskScope scope{"world-test"};
  world::P2p p2p;
  LoopbackP2p() {
    p2p.discovery.stun_servers = {"127.0.0.1:" + std::to_string(stun.port())};
    p2p.discovery.local_ip_probe = "127.0.0.1:9";
    p2p.scope = &scope;
  }
  ~LoopbackP2p() { scope.stop(std::chrono::seconds(10)); }
};

// A TCP echo server on 127.0.0.1 (the host's stand-in for the game's world),
// run by tasks of the given scope.
class EchoServer {
 public:
  explicit EchoServer(rt::TaskScope& scope) : acceptor_(std::make_shared<boost::asio::ip::tcp::acceptor>(rt::workers())) {
    using boost::asio::ip::tcp;
    acceptor_->open(tcp::v4());
    acceptor_->bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    acceptor_->listen();
    port_ = acceptor_->local_endpoint().port();
    (void)scope.spawn(loop(&scope, acceptor_));
  }
  ~EchoServer() {
    boost::system::error_code ec;
    acceptor_->close(ec);
  }
  uint16_t port() const { return port_; }

 private:
  static rt::Task<void> echo(boost::asio::ip::tcp::socket s) {
    namespace asio = boost::asio;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0) break;
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ec;
    s.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  }
  static rt::Task<void> loop(rt::TaskScope* scope, std::shared_ptr<boost::asio::ip::tcp::acceptor> a) {
    namespace asio = boost::asio;
    for (;;) {
      auto [ec, s] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      (void)scope->spawn(echo(std::move(s)));
    }
  }
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
};

}  // namespace zarvo::test
