/*
 * Holds a hosting period's control connection to the relay and turns its messages into running
 * tasks. host_control_loop connects and reconnects; for the life of one connection serve_control
 * runs a reader and a writer side by side. The reader passes texts to handle_message, which spawns
 * a punch answer or a relayed game session and goes straight back to reading. Punch answers return
 * to the writer through an AnswerChannel made for that one connection, while the PeriodLoad
 * counters that limit both kinds of task are shared by all connections of the period.
 */
#include "world/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <vector>

#include "core/module_clock.hpp"
#include "core/task_scope.hpp"
#include "logger/log.hpp"
#include "net/websocket.hpp"

namespace zarvo::world {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* kRelayLog = "zarvo_client_lib::world";
// Also the upper bound of one binary message sent to the relay, since each read from the game
// becomes one message.
constexpr size_t kReadBuffer = 32768;

// The control connection's outgoing answers. Only the connection on which a
// request came may carry its answer: once the connection is gone the channel
// is closed and later answers are dropped. Touched on the control task's
// strand only; senders post there.
class AnswerChannel : public std::enable_shared_from_this<AnswerChannel> {
 public:
  // The timer doubles as the writer's wake-up signal: cancelling it ends the wait early.
  explicit AnswerChannel(asio::any_io_executor strand) : strand_(strand), wake_(strand) {}

  // From any task: queued unless the connection has gone.
  void send(std::string text) {
    // The posted handler owns a reference, so the channel outlives its connection until a late
    // answer has been looked at and dropped.
    asio::post(strand_, [self = shared_from_this(), text = std::move(text)]() mutable { self->push(std::move(text)); });
  }
  // On the strand.
  void push(std::string text) {
    if (!open_) return;
    queue_.push_back(std::move(text));
    // Does nothing when the writer isn't waiting. No wake-up is lost by that, because the writer
    // empties the queue on this same strand right before it waits.
    wake_.cancel();
  }
  std::optional<std::string> pop() {
    if (queue_.empty()) return std::nullopt;
    std::string t = std::move(queue_.front());
    queue_.pop_front();
    return t;
  }
  // Called by the reader when nothing more will come in; no error means the relay closed the
  // connection in order.
  void end(std::optional<Error> error) {
    ended_ = true;
    error_ = std::move(error);
    wake_.cancel();
  }
  void close() {
    open_ = false;
    queue_.clear();
  }
  bool ended() const { return ended_; }
  const std::optional<Error>& error() const { return error_; }
  // Restarts the quiet interval that write_relay measures from last_.
  void touch() { last_ = std::chrono::steady_clock::now(); }
  std::chrono::steady_clock::time_point last() const { return last_; }
  // Returns on expiry and on cancellation alike, without saying which, so the caller has to look
  // at the queue, the end flag and the clock again. Setting the expiry cancels a wait already
  // pending, so there is room for one waiter.
  rt::Task<void> wait_until(std::chrono::steady_clock::time_point at) {
    wake_.expires_at(at);
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  asio::any_io_executor strand_;
  asio::steady_timer wake_;
  std::deque<std::string> queue_;
  bool open_ = true;
  bool ended_ = false;
  std::optional<Error> error_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// One of a hosting period's running punch answers or relayed sessions; the
// count drops when the task's frame goes, also when it never started.
class LoadSlot {
 public:
  // Adopts a count that take_slot has already added; constructing a slot doesn't add one itself.
  LoadSlot(std::shared_ptr<PeriodLoad> load, std::atomic<size_t> PeriodLoad::*which)
      : load_(std::move(load)), which_(which) {}
  // The source is left with a null load_, so however often a slot moves on its way into a task's
  // frame, only the last holder gives the count back.
  LoadSlot(LoadSlot&& o) noexcept : load_(std::move(o.load_)), which_(o.which_) {}
  LoadSlot(const LoadSlot&) = delete;
  LoadSlot& operator=(const LoadSlot&) = delete;
  LoadSlot& operator=(LoadSlot&&) = delete;
  ~LoadSlot() {
    if (load_) ((*load_).*which_).fetch_sub(1);
  }

 private:
  // Shared, because tasks can still be running after host_control_loop has returned and must find
  // the counter alive.
  std::shared_ptr<PeriodLoad> load_;
  std::atomic<size_t> PeriodLoad::*which_;
};

// A slot when fewer than `limit` run.
std::optional<LoadSlot> take_slot(const std::shared_ptr<PeriodLoad>& load, std::atomic<size_t> PeriodLoad::*which,
                                  size_t limit) {
  // Claims first and undoes the claim if it was too much, so two callers can't both pass a check
  // for the last place. fetch_add returns the old value: with a limit of 2, the old values 0 and 1
  // get a slot and an old value of 2 is taken back.
  if (((*load).*which).fetch_add(1) >= limit) {
    ((*load).*which).fetch_sub(1);
    return std::nullopt;
  }
  return LoadSlot(load, which);
}

// Strings, addresses and channel are taken by value since the message they came from is gone
// before the task ends. The slot parameter is there for its lifetime: it counts this answer until
// the frame is destroyed.
rt::Task<void> answer_punch(const RelayContext* ctx, LoadSlot slot, std::string name, std::string conn, Json addrs,
                            uint16_t port, std::shared_ptr<AnswerChannel> channel) {
  auto answer = co_await start_host_endpoint(*ctx->p2p, std::move(name), addrs, port);
  // A cancelled start sends nothing; any other failure goes to the guest as the answer's error
  // text.
  if (!answer && answer.error().canceled) co_return;
  channel->send(punch_answer_text(conn, answer));
  (void)slot;
}

// Ties a slot to the session's lifetime, so relay_guest_session itself knows nothing of the limit.
rt::Task<void> counted_session(const RelayContext* ctx, LoadSlot slot, std::string token, std::string conn,
                               uint16_t port) {
  co_await relay_guest_session(*ctx, std::move(token), std::move(conn), port);
  (void)slot;
}

// Runs on the control strand and never waits, so a slow punch or session doesn't hold up the next
// message.
void handle_message(const RelayContext& ctx, const std::string& text, const std::string& token,
                    const HostedWorld& world, const std::shared_ptr<PeriodLoad>& load,
                    const std::shared_ptr<AnswerChannel>& channel) {
  RelayMessage msg = parse_relay_message(text, ctx.limits.control_message);
  // A name longer than any player's is logged but not remembered.
  auto rememberable = [&](const std::string& name) { return name.size() <= ctx.limits.guest_name; };
  if (msg.kind == RelayMessage::Kind::open) {
    if (msg.offline && msg.name) {
      // Noted before a slot is asked for, so a guest refused below is remembered too.
      if (rememberable(*msg.name)) ctx.state->note_offline_guest(*msg.name);
      log_info(kRelayLog, "world: offline player {} is joining", *msg.name);
    }
    auto slot = take_slot(load, &PeriodLoad::sessions, ctx.limits.relayed_sessions);
    if (!slot) {
      log_warn(kRelayLog, "world: {} relayed connections already run, guest {} refused", ctx.limits.relayed_sessions,
               msg.conn);
      // An open request has no answer message; the refusal is only logged here.
      return;
    }
    (void)ctx.p2p->scope->spawn(counted_session(&ctx, std::move(*slot), token, msg.conn, world.port));
    return;
  }
  if (msg.kind != RelayMessage::Kind::punch) return;
  const std::string name = msg.name.value_or("guest");
  if (msg.offline && rememberable(name)) ctx.state->note_offline_guest(name);
  log_info(kRelayLog, "world: {} wants to join, punching", name);
  auto slot = take_slot(load, &PeriodLoad::punches, ctx.limits.punch_answers);
  if (!slot) {
    log_warn(kRelayLog, "world: {} guests are already being answered, {} refused", ctx.limits.punch_answers, name);
    // Pushed directly, as this already runs on the channel's strand; spawned tasks have to go
    // through send().
    channel->push(punch_answer_text(msg.conn, Error("the host is busy answering other guests, try again")));
    return;
  }
  (void)ctx.p2p->scope->spawn(
      answer_punch(&ctx, std::move(*slot), name, msg.conn, std::move(msg.addrs), world.port, channel));
}

// How one control connection ended. With neither field set the relay closed it in order, and the
// loop reconnects without a warning.
struct Served {
  bool finished = false;  // the hosting period is over: no reconnect
  std::optional<Error> error;
};

// The raw pointers refer to objects that serve_control or its caller keeps alive while it waits
// for this task.
rt::Task<void> read_relay(const RelayContext* ctx, net::WebSocket* ws, const std::string* token,
                          const HostedWorld* world, std::shared_ptr<PeriodLoad> load,
                          std::shared_ptr<AnswerChannel> channel) {
  for (;;) {
    auto in = co_await ws->read();
    if (!in) {
      channel->end(std::move(in).error());
      co_return;
    }
    if (in->kind == net::WebSocket::Incoming::Kind::Closed) {
      channel->end(std::nullopt);
      co_return;
    }
    // Comes before the check of the kind, so a message that isn't text also counts as a sign of
    // life.
    channel->touch();
    if (in->kind == net::WebSocket::Incoming::Kind::Text) handle_message(*ctx, in->text, *token, *world, load, channel);
  }
}

// Sends queued answers and watches for silence. The generation is compared only after a full quiet
// interval, so a connection whose period is over closes once it has been silent that long.
rt::Task<void> write_relay(const RelayContext* ctx, net::WebSocket* ws, uint64_t generation,
                           std::shared_ptr<AnswerChannel> channel, Served* out) {
  for (;;) {
    // Answers pushed while a send is under way stay queued and are found by the next pop, which
    // keeps their order.
    while (auto text = channel->pop()) {
      auto sent = co_await ws->send_text(std::move(*text));
      if (!sent) {
        out->error = std::move(sent).error();
        co_return;
      }
      channel->touch();
    }
    if (channel->ended()) {
      out->error = channel->error();
      co_return;
    }
    const auto now = std::chrono::steady_clock::now();
    // For example, with a quiet interval of 30 s and the last traffic at 100 s this is 130 s; a
    // message at 120 s moves it to 150 s.
    const auto due = channel->last() + ctx->timing.quiet;
    if (now >= due) {
      if (ctx->state->generation() == generation) {
        channel->touch();
        continue;
      }
      out->finished = true;
      co_await ws->close();
      co_return;
    }
    // An incoming message moves last() without waking this wait. The writer then wakes at the old
    // time, works out a later one and waits again.
    co_await channel->wait_until(due);
  }
}

rt::Task<Served> serve_control(const RelayContext& ctx, net::WebSocket& ws, const std::string& token,
                               const HostedWorld& world, uint64_t generation, std::shared_ptr<PeriodLoad> load) {
  using namespace asio::experimental::awaitable_operators;
  // Bound to this task's own executor, on which the reader and writer run as well.
  auto channel = std::make_shared<AnswerChannel>(co_await asio::this_coro::executor);
  Served served;
  // The first of the two to finish cancels the other, and the wait lasts until both have stopped,
  // so their pointers into this frame stay valid.
  co_await (read_relay(&ctx, &ws, &token, &world, load, channel) ||
            write_relay(&ctx, &ws, generation, channel, &served));
  // When the reader ends first, the writer may be cancelled before it has copied the error, so it
  // is fetched from the channel here.
  if (!served.finished && !served.error && channel->ended()) served.error = channel->error();
  // Punch tasks may still hold the channel; from here on their answers are dropped instead of
  // waiting for a connection that is gone.
  channel->close();
  co_return served;
}

rt::Task<void> relay_to_game(net::WebSocket& ws, tcp::socket& sock) {
  for (;;) {
    auto in = co_await ws.read();
    if (!in || in->kind == net::WebSocket::Incoming::Kind::Closed) break;
    if (in->kind != net::WebSocket::Incoming::Kind::Binary) continue;
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(in->text), asio::as_tuple(asio::use_awaitable));
    if (ec || n != in->text.size()) break;
  }
  // Lets the game read an end of stream after the bytes already written to it.
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
}

rt::Task<void> game_to_relay(net::WebSocket& ws, tcp::socket& sock) {
  std::vector<char> buf(kReadBuffer);
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    // Waiting for the send before reading again slows the game down to the pace of the relay.
    auto sent = co_await ws.send_binary(std::string(buf.data(), n));
    if (!sent) break;
  }
  co_await ws.close();
}

}  // namespace

// Never fails: text that is too long, isn't a JSON object or has an unknown type gives kind
// ignored. A field of the wrong type counts as absent, so {"type":"open","conn":7} is an open
// request with an empty conn.
RelayMessage parse_relay_message(std::string_view text, uint64_t max_bytes) {
  RelayMessage out;
  // Checked before parsing, so an oversized text costs no parsing work.
  if (text.size() > max_bytes) return out;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return out;
  const Json& j = *parsed;
  auto type = j.find("type");
  if (type == j.end() || !type->is_string()) return out;
  if (*type == "punch")
    out.kind = RelayMessage::Kind::punch;
  else if (*type == "open")
    out.kind = RelayMessage::Kind::open;
  else
    return out;
  if (auto c = j.find("conn"); c != j.end() && c->is_string()) out.conn = c->get<std::string>();
  if (auto g = j.find("guest"); g != j.end() && g->is_object()) {
    if (auto n = g->find("name"); n != g->end() && n->is_string()) out.name = n->get<std::string>();
    if (auto o = g->find("offline"); o != g->end() && o->is_boolean()) out.offline = o->get<bool>();
  }
  if (out.kind == RelayMessage::Kind::punch)
    if (auto a = j.find("addrs"); a != j.end()) out.addrs = *a;
  return out;
}

// Carries conn back so the answer can be matched to its request, then either addrs and cert or
// error, never both.
std::string punch_answer_text(const std::string& conn, const Result<HostAnswer>& answer) {
  Json out = Json::object();  // keys come out in ascending order
  out["conn"] = conn;
  out["type"] = "punch-answer";
  if (answer) {
    out["addrs"] = answer->addrs;
    out["cert"] = answer->fingerprint;
  } else {
    out["error"] = answer.error().render();
  }
  return dump_json(out);
}

// Token and world are held by value in this frame, and the connection's reader uses them by
// pointer and reference while the loop runs.
rt::Task<void> host_control_loop(const RelayContext& ctx, std::string token, HostedWorld world, uint64_t generation) {
  // Made once, outside the loop: sessions begun over an earlier connection still count against the
  // limits after a reconnect.
  auto load = std::make_shared<PeriodLoad>();
  auto wait = ctx.timing.first_wait;
  for (;;) {
    if (ctx.state->generation() != generation) co_return;
    // Declared outside the block so the reason survives it, while the WebSocket is destroyed at
    // the block's end, before the wait for the next attempt.
    std::optional<Error> lost;
    {
      // The token rides in the address: neither the address nor the
      // connection's errors (which name only the host) reach the log.
      auto connected = co_await net::WebSocket::connect(
          fmt::format("{}/host?token={}&world={}", ctx.base, token, world.id),
          net::WebSocketOptions{.connect_limit = ctx.timing.connect_limit,
                                .max_message_bytes = ctx.limits.control_message,
                                .binary_messages = false,
                                .trusted_ca_file = &ctx.trusted_ca_file});
      if (!connected) {
        lost = std::move(connected).error();
      } else {
        Served served = co_await serve_control(ctx, **connected, token, world, generation, load);
        if (served.finished) co_return;
        lost = std::move(served.error);
      }
    }
    // Cancellation means the task is being stopped, so there is neither a warning nor another
    // attempt.
    if (lost && lost->canceled) co_return;
    if (lost) log_warn(kRelayLog, "world: control connection lost: {}", lost->render());
    // Checked again here so that a period already over doesn't sit out the wait first.
    if (ctx.state->generation() != generation) co_return;
    co_await rt::sleep_for(*ctx.clock, wait);
    // Doubles up to the cap: from 2 s with a cap of 30 s, the step after 16 s would be 32 s and
    // becomes 30 s.
    wait = std::min(wait * 2, ctx.timing.most_wait);
  }
}

// Reaches the relay first and the game second, so the game sees no connection when the relay can't
// be reached.
rt::Task<void> relay_guest_session(const RelayContext& ctx, std::string token, std::string conn, uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  auto connected = co_await net::WebSocket::connect(fmt::format("{}/data?token={}&conn={}", ctx.base, token, conn),
                                                    net::WebSocketOptions{.connect_limit = ctx.timing.connect_limit,
                                                                          .max_message_bytes = ctx.limits.data_message,
                                                                          .binary_messages = true,
                                                                          .trusted_ca_file = &ctx.trusted_ca_file});
  if (!connected) {
    if (!connected.error().canceled)
      log_warn(kRelayLog, "world: guest connection failed: {}", connected.error().render());
    co_return;
  }
  std::unique_ptr<net::WebSocket> ws = std::move(*connected);
  tcp::socket sock(co_await asio::this_coro::executor);
  auto [ec] = co_await sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                          asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // Dropped without a close message: the relay sees the link end.
    log_warn(kRelayLog, "world: guest connection failed: {}", ec.message());
    co_return;
  }
  log_debug(kRelayLog, "world: guest {} connected", conn);
  boost::system::error_code ignored;
  // Sends small game packets at once instead of gathering them; a failure is ignored because the
  // session works without the option.
  sock.set_option(tcp::no_delay(true), ignored);
  // The first direction to end ends the session; the other is dropped where
  // it stands.
  co_await (relay_to_game(*ws, sock) || game_to_relay(*ws, sock));
  // Both directions have stopped by now, so nothing uses the socket or the WebSocket any more.
  sock.close(ignored);
  ws.reset();
  log_debug(kRelayLog, "world: guest {} left", conn);
}

}  // namespace zarvo::world
