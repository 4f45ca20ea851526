#pragma once
// The host's side of a join as the guest meets it, for tests on loopback: a
// social service whose world status and punch answers a test scripts, and a
// host that answers each punch request with an endpoint of its own (fresh
// certificate, the guest's connection accepted, every stream forwarded to the
// LAN world) and lets the test see and close the guests' connections.
#include <fcntl.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "core/task_scope.hpp"
#include "world/join.hpp"

namespace zarvo::test {

namespace asio = boost::asio;

class TestHost {
 public:
  TestHost(world::P2p& guest_side, uint16_t lan_port) : lan_port_(lan_port) {
    p_.discovery = guest_side.discovery;
    p_.scope = &scope_;
  }
  ~TestHost() { scope_.stop(std::chrono::seconds(10)); }

  // The punch answer: the new endpoint's addresses and certificate.
  rt::Task<Result<nlohmann::json>> answer() {
    auto set = co_await rt::on_own_strand(world::gather(p_));
    if (!set) co_return std::move(set).error();
    auto creds = world::make_host_credentials();
    if (!creds) co_return std::move(creds).error();
    const std::string fp = world::fingerprint_of(**creds);
    auto strand = asio::make_strand(rt::workers());
    auto ep = world::Endpoint::create(strand, UniqueFd(::fcntl(set->socket.get(), F_DUPFD_CLOEXEC, 0)), *creds);
    if (!ep) co_return std::move(ep).error();
    nlohmann::json reply{{"addrs", set->addrs}, {"cert", fp}};
    if (!scope_.spawn_on(strand, serve(*ep, strand, std::move(*set)))) co_return Error::stopped();
    co_return reply;
  }

  // Guests that completed a handshake so far.
  size_t guests() const {
    std::lock_guard l(m_);
    return conns_.size();
  }
  // Why each guest's connection ended, in the order they came; empty while open.
  std::vector<std::string> ended() const {
    std::lock_guard l(m_);
    return ended_;
  }
  // Closes guest i's connection from the host's side.
  void close(size_t i, std::string reason) {
    std::lock_guard l(m_);
    auto [weak, strand] = conns_.at(i);
    // Only the serving task keeps the connection; once it ended there is nothing to close.
    if (auto conn = weak.lock()) asio::post(strand, [conn, reason] { conn->close(0, reason); });
  }

 private:
  rt::Task<void> serve(world::EndpointPtr ep, asio::strand<asio::thread_pool::executor_type> strand,
                       world::CandidateSet set) {
    auto conn = co_await ep->accept(std::chrono::seconds(20));
    if (!conn) co_return;
    if (!co_await (*conn)->wait_handshake()) co_return;
    size_t index = 0;
    {
      std::lock_guard l(m_);
      index = conns_.size();
      conns_.emplace_back(*conn, strand);
      ended_.emplace_back();
    }
    for (;;) {
      auto stream = co_await (*conn)->accept_stream();
      if (!stream) break;
      (void)scope_.spawn_on(strand, forward(std::move(*stream), ep->executor()));
    }
    {
      std::lock_guard l(m_);
      ended_[index] = (*conn)->error_text();
    }
    conn->reset();
    co_await ep->wait_idle();
    set.release();
  }

  rt::Task<void> forward(std::shared_ptr<world::Stream> stream, asio::any_io_executor ex) {
    asio::ip::tcp::socket sock(ex);
    auto [ec] = co_await sock.async_connect({asio::ip::address_v4::loopback(), lan_port_},
                                            asio::as_tuple(asio::use_awaitable));
    if (!ec) co_await world::proxy_stream(std::move(sock), std::move(stream));
  }

  uint16_t lan_port_;
  rt::TaskScope scope_{"test-host"};
  world::P2p p_;
  mutable std::mutex m_;
  std::vector<std::pair<std::weak_ptr<world::Connection>, asio::strand<asio::thread_pool::executor_type>>> conns_;
  std::vector<std::string> ended_;
};

// The social service's world calls as a test scripts them; the punch goes to
// the test host unless a reply is set.
class ScriptedSocial {
 public:
  explicit ScriptedSocial(TestHost& host) : host_(host) {}

  struct Call {
    std::string method, path;
    nlohmann::json body;
  };
  void set_status(Result<nlohmann::json> r) {
    std::lock_guard l(m_);
    status_ = std::move(r);
  }
  // none: the host answers.
  void set_punch(std::optional<Result<nlohmann::json>> r) {
    std::lock_guard l(m_);
    punch_ = std::move(r);
  }
  std::vector<Call> calls() const {
    std::lock_guard l(m_);
    return calls_;
  }
  size_t punches() const {
    size_t n = 0;
    for (const auto& c : calls())
      if (c.method == "POST") ++n;
    return n;
  }

  world::SocialRequest request() {
    return [this](std::string method, std::string path, std::optional<nlohmann::json> body)
               -> rt::Task<Result<nlohmann::json>> {
      std::optional<Result<nlohmann::json>> scripted;
      {
        std::lock_guard l(m_);
        calls_.push_back({method, path, body ? *body : nlohmann::json()});
        if (method == "GET") scripted = status_;
        else if (punch_) scripted = *punch_;
      }
      if (scripted) co_return std::move(*scripted);
      co_return co_await host_.answer();
    };
  }

 private:
  TestHost& host_;
  mutable std::mutex m_;
  Result<nlohmann::json> status_ = nlohmann::json{{"online", true}};
  std::optional<Result<nlohmann::json>> punch_;
  std::vector<Call> calls_;
};

// The guest session's idle limit as a test drives it: each wait is recorded
// and ends only when the test fires it.
class IdleSwitch {
 public:
  std::function<rt::Task<void>(std::chrono::milliseconds)> wait() {
    return [this](std::chrono::milliseconds limit) -> rt::Task<void> {
      {
        std::lock_guard l(m_);
        asked_.push_back(limit);
      }
      asio::steady_timer t(co_await asio::this_coro::executor);
      while (!fired_) {
        // A fake timer's own poll: the session cancels it when the game connects.
        t.expires_after(std::chrono::milliseconds(2));
        co_await t.async_wait(asio::use_awaitable);
      }
    };
  }
  void fire() { fired_ = true; }
  std::vector<std::chrono::milliseconds> asked() const {
    std::lock_guard l(m_);
    return asked_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::chrono::milliseconds> asked_;
  std::atomic<bool> fired_{false};
};

}  // namespace zarvo::test
