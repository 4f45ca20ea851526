/*
 * Runs a loopback TCP listener on its own thread and serves each connection as a coroutine.
 * accept_loop() spawns serve(), which parses the handshake and status request, records what it
 * read, then copies the current answer and plays it. One thread runs all the coroutines, so the
 * test's thread shares only the mutex-guarded fields and the atomic counters with them. stop()
 * posts the closing work to that thread and joins it.
 */
#include "support/fake_slp.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

namespace zarvo::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

// Writes seven bits per byte, lowest first, with the high bit set while more follow: 774 becomes
// 0x86 0x06. The shift is done unsigned, so a negative value ends after five bytes instead of
// looping forever.
std::string varint(int32_t value) {
  auto v = static_cast<uint32_t>(value);
  std::string out;
  do {
    auto b = static_cast<unsigned char>(v & 0x7f);
    v >>= 7;
    if (v) b |= 0x80;
    out += static_cast<char>(b);
  } while (v);
  return out;
}

}  // namespace

struct FakeSlpServer::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  Answer answer;
  std::vector<Request> requests;
  // Weak, so that the serve() coroutine alone owns its socket and the connection closes when it
  // ends.
  std::vector<std::weak_ptr<tcp::socket>> sockets;
  std::vector<std::weak_ptr<asio::steady_timer>> timers;
  std::atomic<size_t> connections{0}, in_flight{0}, most{0};
  uint16_t port = 0;
  bool stopped = false;  // under mutex

  // Reads the whole stream as it comes; `pos` walks over what was taken.
  struct Stream {
    tcp::socket& s;
    std::string& bytes;
    size_t pos = 0;
    // Reads from the socket only once the buffered bytes are used up. A read may bring more than
    // was asked for, so the recorded bytes can run past the last parsed field.
    awaitable<bool> byte(unsigned char& out) {
      if (pos == bytes.size()) {
        char c[512];
        auto [ec, n] = co_await s.async_read_some(asio::buffer(c), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) co_return false;
        bytes.append(c, n);
      }
      out = static_cast<unsigned char>(bytes[pos++]);
      co_return true;
    }
    // Reverses varint(): 0x86 0x06 gives 6 + (6 << 7) = 774. Gives nullopt when the stream ends
    // early or a fifth byte still asks for more.
    awaitable<std::optional<int32_t>> var() {
      uint32_t v = 0;
      for (int i = 0; i < 5; ++i) {
        unsigned char b = 0;
        if (!co_await byte(b)) co_return std::nullopt;
        v |= static_cast<uint32_t>(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) co_return static_cast<int32_t>(v);
      }
      co_return std::nullopt;
    }
  };

  awaitable<void> serve(std::shared_ptr<tcp::socket> sock) {
    // Counts the connection for the coroutine's whole life; the destructor covers every co_return
    // below.
    struct Count {
      Impl& i;
      explicit Count(Impl& impl) : i(impl) {
        size_t now = ++i.in_flight;
        size_t m = i.most.load();
        // A failed exchange reloads m, so the loop ends once now is stored or a higher peak is
        // already there.
        while (now > m && !i.most.compare_exchange_weak(m, now)) {
        }
      }
      ~Count() { --i.in_flight; }
    } count(*this);
    Request req;
    // The stream appends straight into req.bytes, so even a handshake that fails to parse is
    // recorded with its raw bytes.
    Stream in{*sock, req.bytes};
    auto record = [&] {
      std::lock_guard lock(mutex);
      requests.push_back(req);
    };
    // Handshake: length, id 0, protocol, host, port, next state.
    auto len = co_await in.var();
    // Each read runs only if the one before succeeded, so a set host_len proves that id and
    // protocol are set too.
    auto id = len ? co_await in.var() : std::nullopt;
    auto protocol = id ? co_await in.var() : std::nullopt;
    auto host_len = protocol ? co_await in.var() : std::nullopt;
    if (!host_len || *id != 0 || *host_len < 0 || *host_len > 255 * 4) {
      record();
      co_return;
    }
    req.protocol = *protocol;
    for (int32_t i = 0; i < *host_len; ++i) {
      unsigned char c = 0;
      if (!co_await in.byte(c)) {
        record();
        co_return;
      }
      req.host += static_cast<char>(c);
    }
    unsigned char hi = 0, lo = 0;
    if (!co_await in.byte(hi) || !co_await in.byte(lo)) {
      record();
      co_return;
    }
    // The port comes high byte first: 0x63 0xDD is 25565.
    req.port = static_cast<uint16_t>(hi << 8 | lo);
    auto next = co_await in.var();
    if (!next) {
      record();
      co_return;
    }
    req.next_state = *next;
    // The status request: length 1, id 0.
    auto sl = co_await in.var();
    auto sid = sl ? co_await in.var() : std::nullopt;
    req.status_request = sl && sid && *sl == 1 && *sid == 0;
    // Recorded before any delay, so a test can see the request while its answer is still pending.
    record();
    if (!req.status_request || req.next_state != 1) co_return;

    Answer a;
    {
      // Copied so that the lock is not held across a co_await; a later answer() leaves this reply
      // unchanged.
      std::lock_guard lock(mutex);
      a = answer;
    }
    if (a.delay.count() > 0) {
      auto timer = std::make_shared<asio::steady_timer>(io, a.delay);
      {
        std::lock_guard lock(mutex);
        // A timer added after stop() has gone through the list would not be cancelled, and the
        // join would wait out the delay.
        if (stopped) co_return;
        timers.push_back(timer);
      }
      auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
    if (!a.silent) {
      std::string out;
      if (a.raw) {
        out = *a.raw;
      } else {
        // Only the inner text length is overridden; the packet length counts the real bytes. A
        // 10-byte status announced as 2,097,153 has a body of 1 + 4 + 10 = 15 bytes, and 15 is
        // sent as its length.
        const uint32_t announced = a.announce.value_or(static_cast<uint32_t>(a.status.size()));
        std::string body = std::string(1, '\0') + varint(static_cast<int32_t>(announced)) + a.status;
        out = varint(static_cast<int32_t>(body.size())) + body;
      }
      auto [wec, n] = co_await asio::async_write(*sock, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
    // Also applies to a silent answer, which then closes without a reply.
    if (a.close) {
      boost::system::error_code ec;
      sock->shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    // Until the client closes (or the server stops).
    char sink[256];
    for (;;) {
      auto [ec, n] = co_await sock->async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(io);
      auto [ec] = co_await acceptor.async_accept(*sock, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections;
      {
        std::lock_guard lock(mutex);
        sockets.push_back(sock);
      }
      // Detached, so a delayed answer does not hold up the next accept.
      asio::co_spawn(io, serve(sock), asio::detached);
    }
  }
};

FakeSlpServer::FakeSlpServer() : impl_(std::make_shared<Impl>()) {}
FakeSlpServer::~FakeSlpServer() { stop(); }

// Port 0 lets the system choose, so the number is read back after bind. The accept loop is queued
// before the thread starts, because run() returns at once when it has no work.
uint16_t FakeSlpServer::start() {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
  return impl_->port;
}

// Sockets and timers belong to the io thread, so they are closed there. A repeated call returns
// early because the thread is no longer joinable, which lets the destructor follow an explicit
// stop().
void FakeSlpServer::stop() {
  if (!impl_->thread.joinable()) return;
  asio::post(impl_->io, [impl = impl_] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    std::lock_guard lock(impl->mutex);
    impl->stopped = true;
    for (auto& w : impl->sockets)
      if (auto s = w.lock()) s->close(ec);
    for (auto& w : impl->timers)
      if (auto t = w.lock()) t->cancel();
  });
  // Every coroutine ends once its socket closed; run() then returns.
  impl_->thread.join();
}

uint16_t FakeSlpServer::port() const { return impl_->port; }

void FakeSlpServer::answer(Answer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->answer = std::move(answer);
}

std::vector<FakeSlpServer::Request> FakeSlpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

size_t FakeSlpServer::connections() const { return impl_->connections.load(); }
size_t FakeSlpServer::in_flight() const { return impl_->in_flight.load(); }
size_t FakeSlpServer::most_in_flight() const { return impl_->most.load(); }

// description_json must be valid JSON, so plain text needs its own quotes; otherwise parse throws.
// Without a favicon the key is left out, not set to null.
std::string FakeSlpServer::status(int online, int max, const std::string& description_json,
                                  const std::optional<std::string>& favicon, const std::string& version) {
  nlohmann::json j;
  j["version"] = {{"name", version}, {"protocol", 774}};
  j["players"] = {{"max", max}, {"online", online}, {"sample", nlohmann::json::array()}};
  j["description"] = nlohmann::json::parse(description_json);
  if (favicon) j["favicon"] = *favicon;
  j["enforcesSecureChat"] = true;
  return j.dump();
}

}  // namespace zarvo::testing
