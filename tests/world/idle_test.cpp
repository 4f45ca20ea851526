// The 25-second idle time-out and the 4-second keep-alive of a direct
// connection, on a clock the test moves: both endpoints read the time from it
// and every deadline of their connections waits on it, so half a minute of
// silence passes in a few milliseconds, one deadline after another.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/unique_fd.hpp"
#include "world/fixture.hpp"
#include "world/world.hpp"

namespace zarvo::world {
namespace {

namespace asio = boost::asio;
using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Time moves only in advance_to, which runs every wait that falls due on the
// way at its own time, in order.
class ManualClock final : public QuicClock {
 public:
  class ManualTimer final : public Timer {
   public:
    explicit ManualTimer(ManualClock* c) : c_(c) {
      std::lock_guard l(c_->mu_);
      c_->timers_.insert(this);
    }
    ~ManualTimer() override {
      std::lock_guard l(c_->mu_);
      c_->timers_.erase(this);
    }
    void wait_until(nanoseconds at, std::function<void()> fire) override {
      std::lock_guard l(c_->mu_);
      at_ = at;
      fire_ = std::move(fire);
    }
    void cancel() override {
      std::lock_guard l(c_->mu_);
      fire_ = nullptr;
    }

   private:
    friend class ManualClock;
    ManualClock* c_;
    nanoseconds at_{0};
    std::function<void()> fire_;
  };

  nanoseconds now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  std::unique_ptr<Timer> make_timer(asio::any_io_executor) override { return std::make_unique<ManualTimer>(this); }

  // Runs the earliest wait due by t (none: false), at its own time.
  bool fire_next(nanoseconds t) {
    std::function<void()> fire;
    {
      std::lock_guard l(mu_);
      ManualTimer* next = nullptr;
      for (auto* tm : timers_)
        if (tm->fire_ && tm->at_ <= t && (!next || tm->at_ < next->at_)) next = tm;
      if (!next) return false;
      now_ = std::max(now_, next->at_);
      fire = std::move(next->fire_);
      next->fire_ = nullptr;
    }
    fire();
    return true;
  }
  void set(nanoseconds t) {
    std::lock_guard l(mu_);
    now_ = std::max(now_, t);
  }

 private:
  std::mutex mu_;
  std::set<ManualTimer*> timers_;
  nanoseconds now_{std::chrono::hours(1)};
};

// Runs the next wait due by `limit` and lets what it posted on the strand run
// (work due at once goes through the strand's queue, not a timer); false
// when nothing is due.
rt::Task<bool> step(ManualClock& clock, nanoseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  for (int yields = 0; yields < 8; ++yields) {
    if (clock.fire_next(limit)) {
      co_await asio::post(ex, asio::use_awaitable);
      co_return true;
    }
    co_await asio::post(ex, asio::use_awaitable);
  }
  co_return false;
}

// Waits on the caller's strand until neither socket holds a datagram: the
// endpoints read them on this same strand, so once both are empty every
// datagram sent so far has been handled (at the clock's present time).
rt::Task<bool> settle(std::vector<int> fds) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer poll(ex);
  for (int i = 0; i < 10000; ++i) {
    co_await asio::post(ex, asio::use_awaitable);  // what is queued on the strand runs first
    bool quiet = true;
    for (int fd : fds) {
      int pending = 0;
      if (::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) quiet = false;
    }
    if (quiet) co_return true;
    poll.expires_after(1ms);
    co_await poll.async_wait(asio::use_awaitable);
  }
  co_return false;
}

// Plain functions for what g++ 12 cannot keep in a coroutine frame (brace
// lists, arrays).
std::vector<int> both(int a, int b) { return std::vector<int>{a, b}; }
std::vector<int> one(int a) { return std::vector<int>{a}; }
uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}
// The socket then takes datagrams from 127.0.0.1:9 only.
bool hear_only_elsewhere(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(9);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

UniqueFd loopback_udp() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

// A host and a guest endpoint on one strand and one manual clock, connected
// directly on loopback. The test keeps a second descriptor of each socket to
// see what waits in it.
struct Pair {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  EndpointPtr host_ep, guest_ep;
  ConnectionPtr host, guest;
  UniqueFd host_fd, guest_fd;
};

rt::Task<Result<Pair>> connect_pair() {
  auto ex = co_await asio::this_coro::executor;
  Pair p;
  auto hs = loopback_udp(), gs = loopback_udp();
  if (!hs.ok() || !gs.ok()) co_return Error("no loopback socket");
  p.host_fd = UniqueFd(::dup(hs.get()));
  p.guest_fd = UniqueFd(::dup(gs.get()));
  const uint16_t host_port = port_of(hs.get());
  auto creds = make_host_credentials();
  if (!creds) co_return creds.error();
  const std::string fp = fingerprint_of(**creds);
  auto host_ep = Endpoint::create(ex, std::move(hs), std::move(*creds), p.clock);
  auto guest_ep = Endpoint::create(ex, std::move(gs), nullptr, p.clock);
  if (!host_ep || !guest_ep) co_return Error("endpoint");
  p.host_ep = *host_ep;
  p.guest_ep = *guest_ep;
  auto cfg = pinned_client_config(fp);
  if (!cfg) co_return cfg.error();
  p.guest_ep->set_client_config(*cfg);
  UdpAddr to(asio::ip::address_v4::loopback(), host_port);
  auto conn = p.guest_ep->connect(to, "torvane");
  if (!conn) co_return conn.error();
  p.guest = *conn;
  auto accepted = co_await p.host_ep->accept(10s);
  if (!accepted) co_return Error("the host saw no connection");
  p.host = *accepted;
  auto st = co_await p.guest->wait_handshake(10s);
  if (!st) co_return st.error();
  if (!co_await settle(both(p.host_fd.get(), p.guest_fd.get()))) co_return Error("the sockets never settled");
  co_return p;
}

rt::Task<void> close_pair(Pair& p) {
  p.host.reset();
  p.guest.reset();
  p.host_ep->close();
  p.guest_ep->close();
  co_await p.guest_ep->wait_idle();
  co_await p.host_ep->wait_idle();
}

TEST(IdleTimeout, ASilentPeerEndsTheConnectionTwentyFiveSecondsIntoTheSilenceAndNotBefore) {
  test::LoopbackP2p t;
  struct Outcome {
    bool ended = false;
    nanoseconds ended_after{0};
    std::string why;
  };
  auto got = test::on_scope(t.scope, []() -> rt::Task<Result<Outcome>> {
    auto pr = co_await connect_pair();
    if (!pr) co_return pr.error();
    Pair& p = *pr;
    // The host's answers no longer reach the guest: its socket now takes
    // datagrams from another address only. What already waited is read.
    if (!hear_only_elsewhere(p.guest_fd.get())) co_return Error("cannot cut the host off");
    if (!co_await settle(one(p.guest_fd.get()))) co_return Error("the guest's socket never settled");
    // Silence begins now. The idle timer counts from the first thing the
    // guest sends after it last heard the host; one byte written now makes
    // that now (pacing may hold it back a few milliseconds), rather than the
    // keep-alive up to 4 s later.
    const nanoseconds start = p.clock->now();
    auto s = co_await p.guest->open_stream();
    if (!s) co_return s.error();
    const uint8_t byte = 1;
    auto wrote = co_await (*s)->write(std::span<const uint8_t>(&byte, 1));
    if (!wrote) co_return wrote.error();

    Outcome out;
    const nanoseconds limit = start + 60s;
    // One deadline after another: probes the host never answers, keep-alive,
    // until the connection ends (at the time then on the clock).
    while (!p.guest->ended() && co_await step(*p.clock, limit)) {
    }
    out.ended = p.guest->ended();
    out.ended_after = p.clock->now() - start;
    out.why = p.guest->error_text();
    (*s).reset();
    co_await close_pair(p);
    co_return out;
  }());
  ASSERT_TRUE(got) << got.error().render();
  EXPECT_TRUE(got->ended) << "still open after a minute of silence";
  EXPECT_GE(got->ended_after, 25s) << got->ended_after.count() << " ns";
  EXPECT_LT(got->ended_after, 25s + 100ms) << got->ended_after.count() << " ns";
  EXPECT_EQ(got->why, "the connection timed out");
}

TEST(IdleTimeout, KeepAliveHoldsAConnectionWithoutTrafficOpenWhileThePeerAnswers) {
  test::LoopbackP2p t;
  auto got = test::on_scope(t.scope, []() -> rt::Task<Result<std::string>> {
    auto pr = co_await connect_pair();
    if (!pr) co_return pr.error();
    Pair& p = *pr;
    // Two minutes without a byte of the application's, half a second at a
    // time, every packet sent on the way read by the other side before time
    // moves on.
    const nanoseconds start = p.clock->now();
    std::string fault;
    for (nanoseconds at = start + 500ms; at <= start + 120s && fault.empty(); at += 500ms) {
      while (co_await step(*p.clock, at)) {
      }
      p.clock->set(at);
      if (!co_await settle(both(p.host_fd.get(), p.guest_fd.get()))) fault = "the sockets never settled";
      if (p.guest->ended()) fault = "the guest's end closed: " + p.guest->error_text();
      if (p.host->ended()) fault = "the host's end closed: " + p.host->error_text();
    }
    // The connection still carries a stream.
    if (fault.empty()) {
      auto s = co_await p.guest->open_stream();
      if (!s) fault = s.error().render();
    }
    co_await close_pair(p);
    co_return fault;
  }());
  ASSERT_TRUE(got) << got.error().render();
  EXPECT_EQ(*got, "");
}

}  // namespace
}  // namespace zarvo::world
