// The live socket: one task per signed-in session that keeps a WebSocket to
// the service open, numbers what the service sends into the event log, sends
// what the rest of the system queues, pings the service to notice a dead
// link, and reconnects with a growing pause.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "core/runtime.hpp"
#include "logger/log.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"
#include "settings/settings.hpp"
#include "social/social.hpp"

namespace zarvo::social {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr std::string_view kTarget = "zarvo_client_lib::social";
constexpr std::chrono::seconds kFirstPause{2};
constexpr std::chrono::seconds kLongestPause{60};
}  // namespace

// The queue of one connection: any thread pushes, the connection's writer
// takes. The bell is rung on every push and on closing; it holds one ring, so
// pushing never waits.
struct SocialService::Outbox {
  explicit Outbox(asio::any_io_executor ex) : bell(ex, 1) {}

  bool push(std::string text) {
    {
      std::lock_guard lock(mutex);
      if (closed) return false;
      queue.push_back(std::move(text));
    }
    ring();
    return true;
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
      queue.clear();
    }
    ring();
  }
  // The next message; none with `ended` when closed.
  std::optional<std::string> take(bool& ended) {
    std::lock_guard lock(mutex);
    ended = closed;
    if (closed || queue.empty()) return std::nullopt;
    std::string text = std::move(queue.front());
    queue.pop_front();
    return text;
  }
  void ring() { bell.try_send(error_code{}); }

  std::mutex mutex;
  std::deque<std::string> queue;
  bool closed = false;
  asio::experimental::concurrent_channel<void(error_code)> bell;
};

void SocialService::close_outbox(const std::shared_ptr<Outbox>& outbox) {
  if (outbox) outbox->close();
}

void SocialService::socket_send(const Json& message) {
  std::lock_guard lock(slot_mutex_);
  if (slot_) slot_->push(dump_json(message));
}

namespace {

rt::Task<Status> read_frames(SocialService* self, net::WebSocket& ws) {
  for (;;) {
    auto in = co_await ws.read();
    if (!in) co_return std::move(in).error();
    if (in->kind == net::WebSocket::Incoming::Kind::Closed) co_return Status{};
    // What is not JSON is dropped without a line: the service's text never
    // reaches the log.
    if (auto parsed = parse_json(in->text)) self->push_event(std::move(*parsed));
  }
}

}  // namespace

rt::Task<Status> SocialService::serve_socket(net::WebSocket& ws, std::shared_ptr<Outbox> outbox, uint64_t generation) {
  using namespace asio::experimental::awaitable_operators;
  using clock = std::chrono::steady_clock;
  const SocketTiming timing = deps_.timing;
  auto write_loop = [](SocialService* self, net::WebSocket& ws, std::shared_ptr<Outbox> outbox, uint64_t generation,
                       SocketTiming timing) -> rt::Task<Status> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto last_ping = clock::now();
    std::optional<clock::time_point> ping_sent;
    uint64_t pongs_before = 0;
    for (;;) {
      for (;;) {
        bool ended = false;
        auto text = outbox->take(ended);
        if (ended) co_return Status{};
        if (!text) break;
        Status sent = co_await ws.send_text(std::move(*text));
        if (!sent) co_return sent;
      }
      const auto now = clock::now();
      if (ping_sent && ws.pongs_received() > pongs_before) {
        ping_sent.reset();
        last_ping = now;
      }
      if (ping_sent && now - *ping_sent >= timing.pong_deadline)
        co_return Error(tr("služba neodpověděla na ping", "no answer to the ping"));
      if (!ping_sent && now - last_ping >= timing.ping_interval) {
        pongs_before = ws.pongs_received();
        Status pinged = co_await ws.ping();
        if (!pinged) co_return pinged;
        ping_sent = now;
      }
      auto wait = std::chrono::duration_cast<clock::duration>(timing.quiet_check);
      if (ping_sent)  // the pong is looked for as often as pings go out
        wait = std::min({wait, *ping_sent + timing.pong_deadline - now,
                         std::chrono::duration_cast<clock::duration>(timing.ping_interval)});
      else
        wait = std::min(wait, last_ping + timing.ping_interval - now);
      timer.expires_after(std::max<clock::duration>(wait, std::chrono::milliseconds(1)));
      auto woke = co_await (outbox->bell.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      // A session replaced or cleared ends this connection at the next wake.
      if (woke.index() == 1 && self->generation() != generation) co_return Status{};
    }
  };
  auto ended = co_await (read_frames(this, ws) || write_loop(this, ws, std::move(outbox), generation, timing));
  co_return ended.index() == 0 ? std::move(std::get<0>(ended)) : std::move(std::get<1>(ended));
}

rt::Task<void> SocialService::socket_task(SocialSession session, uint64_t generation) {
  std::chrono::seconds pause_for = kFirstPause;
  const std::string base = deps_.endpoints.at("social.ws");
  if (base.rfind("wss://", 0) != 0) {
    write_log_line("WARN", kTarget, "social: the live address is not wss: no socket");
    co_return;
  }
  const std::string url = base + "?token=" + percent_encode(session.token);
  for (;;) {
    if (generation_.load() != generation || scope_.stopping()) co_return;
    net::WebSocketOptions options;
    options.connect_limit = deps_.timing.connect_limit;
    options.max_message_bytes = deps_.timing.max_message_bytes;
    options.trusted_ca_file = &deps_.http->extra_ca_file();
    auto connected = co_await net::WebSocket::connect(url, options);
    std::optional<Error> failure;
    if (connected) {
      std::unique_ptr<net::WebSocket> ws = std::move(*connected);
      // The session may have moved on while connecting: an older task never
      // takes the slot from the newer one.
      if (generation_.load() != generation) co_return;
      auto outbox = std::make_shared<Outbox>(co_await asio::this_coro::executor);
      std::shared_ptr<Outbox> older;
      {
        std::lock_guard lock(slot_mutex_);
        older = std::exchange(slot_, outbox);
      }
      close_outbox(older);
      outbox->push(dump_json(Json{{"type", "presence"}, {"presence", presence()}}));
      push_event(Json{{"type", "connected"}});
      write_log_line("DEBUG", kTarget, "social: connected");
      Status served = co_await serve_socket(*ws, outbox, generation);
      outbox->close();
      if (!served) failure = std::move(served).error();
    } else {
      failure = std::move(connected).error();
    }
    if (scope_.stopping()) co_return;
    if (failure)
      write_log_line("WARN", kTarget, "social: connection lost: " + failure->render());
    else
      pause_for = kFirstPause;
    if (generation_.load() != generation) co_return;
    push_event(Json{{"type", "offline"}});
    co_await pause(pause_for);
    pause_for = std::min<std::chrono::seconds>(pause_for * 2, kLongestPause);
  }
}

// ---- the event log's wake-up on the run time ----

struct SocialService::EventWaiter {
  explicit EventWaiter(asio::any_io_executor ex) : pushed(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> pushed;
};

void SocialService::wake_event_waiters(std::vector<std::shared_ptr<EventWaiter>>& woken) {
  // Room for one message each, so the send never waits for its receiver.
  for (auto& w : woken) (void)w->pushed.try_send(boost::system::error_code());
}

rt::Task<void> SocialService::event_pushed(uint64_t epoch) const {
  auto waiter = std::make_shared<EventWaiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(notify_mutex_);
    if (notify_epoch_ != epoch) co_return;
    event_waiters_.push_back(waiter);
  }
  // A cancelled wait takes its waiter back out.
  struct Forget {
    const SocialService* self;
    const std::shared_ptr<EventWaiter>& waiter;
    ~Forget() {
      std::lock_guard lock(self->notify_mutex_);
      std::erase(self->event_waiters_, waiter);
    }
  } forget{this, waiter};
  co_await waiter->pushed.async_receive(asio::use_awaitable);
}

}  // namespace zarvo::social
