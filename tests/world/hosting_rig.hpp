/*
 * Puts a real Hosting between a fake social service with its relay, a STUN fake and a small TCP
 * server, so that a test can drive one hosting period from announcement to stop. A test calls
 * make(), which builds Hosting from deps() with the test's own changes, then host(), which blocks
 * until host_world has its result, and then online() before it sends relay messages. The callbacks
 * in deps() point back into the rig, and the atomics and the recording clock are shared between
 * the test's thread and the hosting tasks. TearDown ends hosting first and the scope second, and
 * reads the log after both.
 */
#pragma once
// Hosting against the social fake on loopback: the host's requests go to the
// fake with a player's token, the relay is the fake's, addresses come from a
// STUN fake, and the game is a stand-in TCP server. Reconnect waits are
// recorded on a clock that never waits. Every test ends by searching the log
// for the token.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "logger/log.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"
#include "support/fake_social/fake_social.hpp"
#include "support/run_task.hpp"
#include "support/temp_home.hpp"
#include "support/test_http.hpp"
#include "support/wait_until.hpp"
#include "world/fixture.hpp"
#include "world/hosting.hpp"

namespace zarvo::world {

using namespace std::chrono_literals;

// Reads the file afresh at each call, so a test can poll it. A file that can't be opened gives an
// empty string.
inline std::string read_log() {
  std::ifstream in(log_file_path(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Counts matches that don't overlap: "aa" is found twice in "aaaa". The search moves on by the
// size of what, so what must not be empty.
inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Time that never waits; every sleep is kept in order.
class RecordingClock final : public FakeClock {
 public:
  void sleep(std::chrono::nanoseconds d) override {
    {
      // The channel's task appends here while the test polls sleeps(), so both take the lock.
      std::lock_guard lock(mutex_);
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    }
    // Called with the lock released, so the base clock's own work doesn't hold up sleeps().
    FakeClock::sleep(d);
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// A game stand-in on 127.0.0.1: echoes, or greets and closes, or keeps what
// it reads until the end of the stream. One connection at a time.
class GameStandIn {
 public:
  enum class Mode { echo, greet_and_close, sink };
  explicit GameStandIn(Mode mode, std::string greeting = "bye") : mode_(mode), greeting_(std::move(greeting)) {
    // The address is zeroed, so the port asked for is 0 and the kernel picks a free one.
    // getsockname then overwrites a with the real port.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last: the socket already listens, so a connection made before serve() runs waits in
    // the backlog, and the members declared below thread_ are built by now.
    thread_ = std::thread([this] { serve(); });
  }
  ~GameStandIn() {
    // The flag comes before the join, or the thread would poll on without end. The socket is
    // closed after the join, so serve() can't use a descriptor that is already gone.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  bool saw_end() const { return saw_end_; }
  int accepted() const { return accepted_; }

 private:
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void serve() {
    while (wait_readable(fd_)) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      if (mode_ == Mode::greet_and_close) {
        (void)::send(c, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
        ::close(c);
        continue;
      }
      std::vector<char> buf(65536);
      while (wait_readable(c)) {
        const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) {
          // Zero bytes is the peer's orderly end of stream; an error such as a reset leaves the
          // flag false.
          saw_end_ = n == 0;
          break;
        }
        if (mode_ == Mode::echo) {
          // send may take only part of the buffer: of 10 bytes it may take 4, and the next round
          // sends the other 6.
          size_t off = 0;
          while (off < static_cast<size_t>(n)) {
            const ssize_t w = ::send(c, buf.data() + off, static_cast<size_t>(n) - off, MSG_NOSIGNAL);
            if (w <= 0) break;
            off += static_cast<size_t>(w);
          }
        } else {
          std::lock_guard lock(mutex_);
          received_.append(buf.data(), static_cast<size_t>(n));
        }
      }
      ::close(c);
    }
  }
  Mode mode_;
  std::string greeting_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> saw_end_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::string received_;
};

// Members are destroyed in reverse order, so hosting_, declared last, goes before the clock, the
// P2p and the fake that it was built on.
class HostingRig : public ::testing::Test {
 protected:
  // Characters a query would have to escape: the token travels unescaped.
  const std::string token_ = "host+tok/1=Host";

  void SetUp() override { fake_.add_player(token_, "u-host", "Host"); }

  void TearDown() override {
    // Null when a test built no Hosting through make().
    if (hosting_) hosting_->stop_hosting();
    lp_.scope.stop(30s);
    EXPECT_EQ(read_log().find(token_), std::string::npos) << "the log holds the token";
  }

  HostingDeps deps() {
    HostingDeps d;
    d.social_request = [this](std::string method, std::string path,
                              std::optional<Json> body) -> rt::Task<Result<Json>> {
      // Counted before sending, so a request that fails counts too.
      ++social_calls_;
      net::HttpRequest req;
      req.method = method;
      req.url = fake_.endpoints().at("social.base") + path;
      req.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
      if (body) req.body = body->dump();
      auto got = co_await net::send(test::http(), std::move(req));
      if (!got) co_return std::move(got).error();
      // Parsing without exceptions: bad text gives a discarded value, which is_object() below
      // reports as false.
      auto parsed = nlohmann::json::parse(got->body, nullptr, false);
      if (got->status < 200 || got->status > 299) {
        // A 500 with {"error":"the service is down"} becomes an Error with that text and
        // http_status 500; without the field, the status's own text is used.
        Error e(parsed.is_object() && parsed.contains("error") ? parsed["error"].get<std::string>()
                                                                : net::status_text(got->status));
        e.http_status = got->status;
        co_return e;
      }
      // A successful reply whose body isn't JSON, an empty one for instance, becomes null instead
      // of an error.
      co_return parsed.is_discarded() ? Json() : parsed;
    };
    d.social_token = [this]() -> std::optional<std::string> {
      // Looked up at each call, so a test can sign out after make(). social_request doesn't look
      // at the flag and still sends the token.
      if (signed_out_) return std::nullopt;
      return token_;
    };
    d.relay_base = fake_.endpoints().at("social.relay");
    d.trusted_ca_file = testing::FakeServer::ca_file();
    d.clock = &clock_;
    d.timing.quiet = 300ms;
    d.timing.connect_limit = 10s;
    return d;
  }

  Hosting& make(std::function<void(HostingDeps&)> tweak = {}) {
    // tweak gets the finished defaults just before they are moved into Hosting, so it can replace
    // any callback, limit or timing.
    HostingDeps d = deps();
    if (tweak) tweak(d);
    hosting_ = std::make_unique<Hosting>(lp_.p2p, std::move(d));
    return *hosting_;
  }

  Result<Json> host(uint16_t port, std::string name = "World") {
    // hosting_ is used unchecked: make() has to come first.
    return test::run_task(hosting_->host_world(std::move(name), "1.21.1", "fabric", port));
  }
  // The world's control channel is connected.
  bool online(const std::string& id) {
    return test::wait_until([&] { return fake_.controls_open(id) == 1; });
  }

  test::TempHome home_;
  testing::FakeSocial fake_;
  test::LoopbackP2p lp_;
  RecordingClock clock_;
  std::atomic<bool> signed_out_{false};
  std::atomic<int> social_calls_{0};
  std::unique_ptr<Hosting> hosting_;
};

// A relayed guest as the relay sees one: its WebSocket below the relay's
// guest path, carrying binary messages.
struct RelayedGuest {
  std::unique_ptr<net::WebSocket> ws;
  // The strings are taken by value because the coroutine's frame must own them across the connect.
  // Token and world go into the query as they are, so they must need no escaping.
  static rt::Task<Result<RelayedGuest>> join(std::string relay, std::string token, std::string world) {
    auto ws = co_await net::WebSocket::connect(relay + "/guest?token=" + token + "&world=" + world,
                                               net::WebSocketOptions{.connect_limit = std::chrono::milliseconds(10000),
                                                                     .max_message_bytes = 64u << 20,
                                                                     .binary_messages = true,
                                                                     .trusted_ca_file = &testing::FakeServer::ca_file()});
    if (!ws) co_return std::move(ws).error();
    co_return RelayedGuest{std::move(*ws)};
  }
};

}  // namespace zarvo::world
