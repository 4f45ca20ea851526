#include "support/fake_obs.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <deque>
#include <thread>
#include <variant>

namespace zarvo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;

namespace {

// The protocol's formula, written here apart from the client's.
std::string b64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}
std::string b64_sha256(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return b64(d, sizeof d);
}
std::string expected_auth(const std::string& password, const std::string& salt, const std::string& challenge) {
  return b64_sha256(b64_sha256(password + salt) + challenge);
}

json scene_list_d(const FakeObs::Options& o, const std::string& id) {
  if (o.scene_list_d) return *o.scene_list_d;
  json scenes = json::array();
  for (size_t i = 0; i < o.scenes.size(); ++i)
    scenes.push_back({{"sceneIndex", i}, {"sceneName", o.scenes[i]}, {"sceneUuid", "uuid-" + std::to_string(i)}});
  json current = o.scenes.empty() ? json(nullptr) : json(o.scenes.back());
  return {{"requestType", "GetSceneList"},
          {"requestId", id},
          {"requestStatus", {{"result", true}, {"code", 100}}},
          {"responseData",
           {{"currentProgramSceneName", current},
            {"currentProgramSceneUuid", o.scenes.empty() ? json(nullptr) : json("uuid-x")},
            {"currentPreviewSceneName", nullptr},
            {"currentPreviewSceneUuid", nullptr},
            {"scenes", scenes}}}};
}

// OBS's answer to one request, as its RequestResponse "d".
json response_d(const FakeObs::Options& o, const json& d) {
  const std::string type = d.value("requestType", "");
  const std::string id = d.value("requestId", "");
  json r = {{"requestType", type}, {"requestId", id}, {"requestStatus", {{"result", true}, {"code", 100}}}};
  if (type == "GetSceneList") return scene_list_d(o, id);
  if (type == "SetCurrentProgramScene") {
    const json data = d.value("requestData", json::object());
    const std::string name = data.is_object() ? data.value("sceneName", "") : "";
    if (std::find(o.scenes.begin(), o.scenes.end(), name) == o.scenes.end())
      r["requestStatus"] = {{"result", false},
                            {"code", 600},
                            {"comment", "No source was found by the name of `" + name + "`."}};
    return r;
  }
  if (type == "StartRecord") return r;
  if (type == "StopRecord") {
    r["responseData"] = {{"outputPath", "/home/user/Videos/2026-12-16 11-00-00.mkv"}};
    return r;
  }
  r["requestStatus"] = {{"result", false}, {"code", 204}, {"comment", "Your request type is not valid."}};
  return r;
}

}  // namespace

struct FakeObs::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  uint16_t port = 0;

  mutable std::mutex mutex;
  Options options;
  std::vector<Message> messages;
  int connections = 0;
  int ended = 0;
  bool premature = false;

  Options opts() const {
    std::lock_guard lock(mutex);
    return options;
  }
  void record(int conn, bool from_client, bool close, std::string text) {
    std::lock_guard lock(mutex);
    messages.push_back(Message{conn, from_client, close, std::move(text)});
  }
};

namespace {

using Ws = websocket::stream<tcp::socket>;
struct CloseFrame {
  uint16_t code;
  std::string reason;
};
struct Drop {};
using Out = std::variant<std::string, CloseFrame, Drop>;

// One connection: the reader handles what comes in; everything sent goes
// through one queue, so the delayed Identified and the answers never write
// at once.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(FakeObs::State* s, tcp::socket sock, int n) : state(s), ws(std::move(sock)), id(n) {}
  FakeObs::State* state;
  Ws ws;
  int id;
  std::deque<Out> out;
  bool writing = false;
  bool identified = false;
  bool done = false;

  void send(Out item) {
    if (done) return;
    if (auto* t = std::get_if<std::string>(&item)) state->record(id, false, false, *t);
    if (std::holds_alternative<CloseFrame>(item)) state->record(id, false, true, {});
    out.push_back(std::move(item));
    if (!writing) {
      writing = true;
      asio::co_spawn(state->io, drain(shared_from_this()), asio::detached);
    }
  }
  void send_json(const json& j) { send(j.dump()); }

  static asio::awaitable<void> drain(std::shared_ptr<Conn> c) {
    while (!c->out.empty() && !c->done) {
      Out item = std::move(c->out.front());
      c->out.pop_front();
      if (auto* t = std::get_if<std::string>(&item)) {
        c->ws.text(true);
        auto [ec, n] = co_await c->ws.async_write(asio::buffer(*t), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) c->done = true;
      } else if (auto* cf = std::get_if<CloseFrame>(&item)) {
        auto [ec] = co_await c->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(cf->code), cf->reason),
                                               asio::as_tuple(asio::use_awaitable));
        (void)ec;
        c->done = true;
      } else {
        error_code ignored;
        c->ws.next_layer().close(ignored);
        c->done = true;
      }
    }
    c->writing = false;
  }

  void send_events(int count) {
    for (int i = 0; i < count; ++i)
      send_json({{"op", 5},
                 {"d", {{"eventType", "CurrentProgramSceneChanged"}, {"eventIntent", 4},
                        {"eventData", {{"sceneName", "Scene " + std::to_string(i)}}}}}});
  }

  static asio::awaitable<void> identify_later(std::shared_ptr<Conn> c, FakeObs::Options o) {
    if (o.identified_delay.count() > 0) {
      asio::steady_timer timer(c->state->io, o.identified_delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    c->send_events(o.events);
    c->identified = true;
    c->send_json({{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}});
  }

  void on_text(const std::string& text, const FakeObs::Options& o) {
    json m = json::parse(text, nullptr, false);
    if (m.is_discarded() || !m.is_object()) {
      send(CloseFrame{4002, "Unable to parse the message."});
      return;
    }
    const json d = m.value("d", json::object());
    const int op = m.value("op", -1);
    if (op == 1) {
      if (o.mode == FakeObs::Mode::silent_after_identify) return;
      if (o.mode == FakeObs::Mode::drop_after_identify) {
        send(Drop{});
        return;
      }
      if (o.password) {
        const std::string want = expected_auth(*o.password, o.salt, o.challenge);
        if (!d.is_object() || !d.contains("authentication") || d["authentication"] != want) {
          send(CloseFrame{4009, "Authentication failed."});
          return;
        }
      }
      asio::co_spawn(state->io, identify_later(shared_from_this(), o), asio::detached);
      return;
    }
    if (op == 6) {
      if (o.mode == FakeObs::Mode::silent_after_identify) return;
      if (!identified) {
        {
          std::lock_guard lock(state->mutex);
          state->premature = true;
        }
        send(CloseFrame{4007, "You attempted to send a non-Identify message while not identified."});
        return;
      }
      send_events(o.events);
      send_json({{"op", 7}, {"d", response_d(o, d)}});
    }
  }

  static asio::awaitable<void> run(std::shared_ptr<Conn> c) {
    const FakeObs::Options o = c->state->opts();
    if (o.mode == FakeObs::Mode::stall_handshake) {
      // Holds the connection, reading the upgrade request and never answering.
      char buf[4096];
      for (;;) {
        auto [ec, n] = co_await c->ws.next_layer().async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) break;
      }
      co_return;
    }
    auto [aec] = co_await c->ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    if (o.mode == FakeObs::Mode::close_before_hello) {
      c->send(CloseFrame{1000, ""});
    } else if (o.mode != FakeObs::Mode::silent_after_handshake) {
      json hello_d = {{"obsWebSocketVersion", "5.5.4"}, {"rpcVersion", 1}};
      if (o.password) hello_d["authentication"] = {{"challenge", o.challenge}, {"salt", o.salt}};
      c->send_json({{"op", 0}, {"d", hello_d}});
    }
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await c->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec == websocket::error::closed) {
        c->state->record(c->id, true, true, {});
        break;
      }
      if (ec) break;
      if (!c->ws.got_text()) continue;
      std::string text = beast::buffers_to_string(buffer.data());
      c->state->record(c->id, true, false, text);
      c->on_text(text, c->state->opts());
    }
    c->done = true;
  }
};

asio::awaitable<void> serve(std::shared_ptr<Conn> c) {
  co_await Conn::run(c);
  error_code ignored;
  c->ws.next_layer().close(ignored);
  std::lock_guard lock(c->state->mutex);
  ++c->state->ended;
}

asio::awaitable<void> accept_loop(FakeObs::State* s) {
  for (;;) {
    auto [ec, sock] = co_await s->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    int n;
    {
      std::lock_guard lock(s->mutex);
      n = ++s->connections;
    }
    asio::co_spawn(s->io, serve(std::make_shared<Conn>(s, std::move(sock), n)), asio::detached);
  }
}

}  // namespace

FakeObs::FakeObs() : FakeObs(Options()) {}

FakeObs::FakeObs(Options options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
  state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

FakeObs::~FakeObs() {
  state_->io.stop();
  state_->thread.join();
  // The io_context, the state's first member, goes last: with it the frames
  // of the connections still open, and their sockets.
}

std::string FakeObs::url() const { return "ws://127.0.0.1:" + std::to_string(state_->port); }
uint16_t FakeObs::port() const { return state_->port; }
void FakeObs::set_options(Options options) {
  std::lock_guard lock(state_->mutex);
  state_->options = std::move(options);
}
std::vector<FakeObs::Message> FakeObs::messages() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages;
}
std::vector<std::string> FakeObs::received() const {
  std::vector<std::string> out;
  for (const auto& m : messages())
    if (m.from_client && !m.close) out.push_back(m.text);
  return out;
}
int FakeObs::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}
int FakeObs::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}
bool FakeObs::request_before_identified() const {
  std::lock_guard lock(state_->mutex);
  return state_->premature;
}

}  // namespace zarvo::test
