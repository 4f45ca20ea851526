// The social service's worlds and its world relay (see fake_social.hpp). The
// relay's state lives under one lock; what it sends goes through the fake
// server's per-connection queues, so no lock is held while a socket writes.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fake_social/fake_social.hpp"

namespace zarvo::testing {

namespace {
using nlohmann::json;

FakeResponse error_reply(int status, const std::string& code) {
  return FakeResponse::json(json{{"error", code}}.dump(), status);
}

std::string pct_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto hexval = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A query's value by its name, as a server reads it: split at "&", the name
// up to the first "=", percent-decoded ("+" stays "+").
std::string query_value(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string() : pct_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

std::string bearer(const FakeRequest& r) {
  const std::string auth = r.header("authorization");
  return auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
}

// "/worlds/{id}" or "/worlds/{id}/{action}" below the service's base.
struct WorldPath {
  std::string id, action;
};
std::optional<WorldPath> world_path(const std::string& path) {
  const std::string prefix = std::string(FakeSocial::kBase) + "/worlds/";
  if (path.rfind(prefix, 0) != 0) return std::nullopt;
  std::string rest = path.substr(prefix.size());
  WorldPath out;
  const auto slash = rest.find('/');
  out.id = rest.substr(0, slash);
  if (slash != std::string::npos) out.action = rest.substr(slash + 1);
  if (out.id.empty()) return std::nullopt;
  return out;
}
}  // namespace

struct FakeSocial::Relay {
  explicit Relay(FakeSocial& s) : social(s), work(asio_io.get_executor()) {
    timers = std::thread([this] { asio_io.run(); });
  }
  ~Relay() {
    work.reset();
    asio_io.stop();
    timers.join();
  }

  FakeSocial& social;
  boost::asio::io_context asio_io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::thread timers;  // punch requests' waits

  struct WorldState {
    World w;
    bool withdrawn = false;  // kept for what the tests look at afterwards
    uint64_t control = 0;  // the current control connection, 0: none
    std::set<uint64_t> controls;
    std::vector<std::chrono::steady_clock::time_point> opens;
    std::vector<std::string> received;
  };
  struct Punch {
    std::string world;
    std::function<void(FakeResponse)> reply;
    std::shared_ptr<boost::asio::steady_timer> timer;
  };
  struct Pair {
    std::string world;
    uint64_t guest = 0, host = 0;
    std::deque<std::string> waiting;  // guest's bytes before the host's data connection came
    bool guest_gone = false;
  };

  mutable std::mutex mutex;
  std::vector<WorldState> worlds;  // announcement order
  std::map<uint64_t, std::string> control_world;  // control connection -> world id
  std::map<std::string, Punch> punches;            // conn -> waiting punch request
  std::map<std::string, Pair> pairs;               // conn -> relayed connection
  std::map<uint64_t, std::string> data_conn;       // guest or host data connection -> conn
  std::optional<std::pair<int, std::string>> world_script;
  ControlMode mode = ControlMode::Serve;
  std::chrono::milliseconds punch_wait{15000};
  uint64_t next_world = 0, next_conn = 0, paired = 0;

  WorldState* find(const std::string& id) {
    for (auto& w : worlds)
      if (w.w.id == id) return &w;
    return nullptr;
  }
  const WorldState* find(const std::string& id) const { return const_cast<Relay*>(this)->find(id); }
  // A world the service still offers.
  WorldState* live(const std::string& id) {
    WorldState* ws = find(id);
    return ws && !ws->withdrawn ? ws : nullptr;
  }

  FakeServer& server() { return social.server_; }

  // ---- REST ----
  FakeResponse announce(const FakeRequest& r) {
    auto p = social.player_of(bearer(r));
    if (!p) return error_reply(401, "not signed in");
    auto body = json::parse(r.body, nullptr, false);
    std::lock_guard lock(mutex);
    if (world_script) {
      auto [status, text] = *world_script;
      world_script.reset();
      return FakeResponse::json(text, status);
    }
    if (!body.is_object()) return error_reply(400, "bad request");
    auto text = [&](const char* k) {
      return body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : std::string();
    };
    WorldState ws;
    ws.w.id = "w" + std::to_string(++next_world);
    ws.w.owner = p->uuid;
    ws.w.name = text("name");
    ws.w.mc = text("mc");
    ws.w.loader = text("loader");
    worlds.push_back(ws);
    return FakeResponse::json(json{{"id", ws.w.id}}.dump());
  }

  FakeResponse world_call(const FakeRequest& r) {
    auto p = social.player_of(bearer(r));
    if (!p) return error_reply(401, "not signed in");
    auto path = world_path(r.path);
    if (!path) return FakeResponse::code(404, "Not Found");
    std::lock_guard lock(mutex);
    WorldState* ws = live(path->id);
    if (!ws) return error_reply(404, "world not found");
    if (r.method == "GET" && path->action.empty()) {
      return FakeResponse::json(json{{"id", ws->w.id},
                                     {"loader", ws->w.loader},
                                     {"mc", ws->w.mc},
                                     {"name", ws->w.name},
                                     {"online", ws->control != 0}}
                                    .dump());
    }
    if (r.method == "DELETE" && path->action.empty()) {
      if (ws->w.owner != p->uuid) return error_reply(403, "forbidden");
      ws->withdrawn = true;
      return FakeResponse::json(R"({"ok":true})");
    }
    if (r.method == "POST" && path->action == "invite") {
      if (ws->w.owner != p->uuid) return error_reply(403, "forbidden");
      auto body = json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body.contains("uuid") || !body["uuid"].is_string())
        return error_reply(400, "bad request");
      ws->w.invited.push_back(body["uuid"].get<std::string>());
      return FakeResponse::json(R"({"ok":true})");
    }
    return FakeResponse::code(404, "Not Found");
  }

  void punch(const FakeRequest& r, std::function<void(FakeResponse)> reply) {
    auto p = social.player_of(bearer(r));
    if (!p) return reply(error_reply(401, "not signed in"));
    auto path = world_path(r.path);
    if (!path || path->action != "punch") return reply(FakeResponse::code(404, "Not Found"));
    auto body = json::parse(r.body, nullptr, false);
    std::lock_guard lock(mutex);
    WorldState* ws = live(path->id);
    if (!ws) return reply(error_reply(404, "world not found"));
    if (!ws->control) return reply(error_reply(409, "the host is offline"));
    const std::string conn = "p" + std::to_string(++next_conn);
    json msg{{"type", "punch"},
             {"conn", conn},
             {"guest", {{"name", p->name}, {"offline", p->offline}}},
             {"addrs", body.is_object() && body.contains("addrs") ? body["addrs"] : json()}};
    auto timer = std::make_shared<boost::asio::steady_timer>(asio_io, punch_wait);
    punches[conn] = Punch{path->id, std::move(reply), timer};
    timer->async_wait([this, conn](boost::system::error_code ec) {
      if (ec) return;
      std::function<void(FakeResponse)> late;
      {
        std::lock_guard lock(mutex);
        auto it = punches.find(conn);
        if (it == punches.end()) return;
        late = std::move(it->second.reply);
        punches.erase(it);
      }
      late(error_reply(504, "the host didn't answer"));
    });
    server().ws_send_text_to(ws->control, msg.dump());
  }

  // ---- control connections ----
  int admit_control(const FakeRequest& r) {
    auto p = social.player_of(query_value(r.target, "token"));
    if (!p) return 401;
    std::lock_guard lock(mutex);
    if (mode == ControlMode::Refuse) return 503;
    const WorldState* ws = live(query_value(r.target, "world"));
    if (!ws) return 404;
    if (ws->w.owner != p->uuid) return 403;
    return 0;
  }

  void control_opened(FakeWsPeer& peer) {
    std::lock_guard lock(mutex);
    WorldState* ws = live(query_value(peer.target(), "world"));
    if (!ws) return peer.close(1008, "no such world");
    ws->opens.push_back(std::chrono::steady_clock::now());
    if (mode == ControlMode::CloseAtOnce) return peer.close(1000, "");
    ws->control = peer.connection();
    ws->controls.insert(peer.connection());
    control_world[peer.connection()] = ws->w.id;
  }

  void control_text(FakeWsPeer& peer, const std::string& text) {
    std::function<void(FakeResponse)> answer;
    {
      std::lock_guard lock(mutex);
      auto cw = control_world.find(peer.connection());
      if (cw == control_world.end()) return;
      if (WorldState* ws = find(cw->second)) ws->received.push_back(text);
      auto msg = json::parse(text, nullptr, false);
      if (!msg.is_object() || msg.value("type", json()) != "punch-answer" || !msg.contains("conn") ||
          !msg["conn"].is_string())
        return;
      auto it = punches.find(msg["conn"].get<std::string>());
      // Only the world whose host was asked answers its own guests.
      if (it == punches.end() || it->second.world != cw->second) return;
      answer = std::move(it->second.reply);
      it->second.timer->cancel();
      punches.erase(it);
    }
    answer(FakeResponse::json(text));
  }

  void control_ended(uint64_t conn) {
    std::lock_guard lock(mutex);
    auto cw = control_world.find(conn);
    if (cw == control_world.end()) return;
    if (WorldState* ws = find(cw->second)) {
      ws->controls.erase(conn);
      if (ws->control == conn) ws->control = 0;
    }
    control_world.erase(cw);
  }

  // ---- relayed connections ----
  int admit_guest(const FakeRequest& r) {
    if (!social.player_of(query_value(r.target, "token"))) return 401;
    std::lock_guard lock(mutex);
    const WorldState* ws = live(query_value(r.target, "world"));
    if (!ws) return 404;
    if (!ws->control) return 409;
    return 0;
  }

  void guest_opened(FakeWsPeer& peer) {
    auto p = social.player_of(query_value(peer.target(), "token"));
    std::lock_guard lock(mutex);
    WorldState* ws = live(query_value(peer.target(), "world"));
    if (!p || !ws || !ws->control) return peer.close(1011, "the host is offline");
    const std::string conn = "r" + std::to_string(++next_conn);
    Pair pair;
    pair.world = ws->w.id;
    pair.guest = peer.connection();
    pairs[conn] = std::move(pair);
    data_conn[peer.connection()] = conn;
    json msg{{"type", "open"}, {"conn", conn}, {"guest", {{"name", p->name}, {"offline", p->offline}}}};
    server().ws_send_text_to(ws->control, msg.dump());
  }

  int admit_data(const FakeRequest& r) {
    auto p = social.player_of(query_value(r.target, "token"));
    if (!p) return 401;
    std::lock_guard lock(mutex);
    auto it = pairs.find(query_value(r.target, "conn"));
    if (it == pairs.end() || it->second.host != 0 || it->second.guest_gone) return 404;
    const WorldState* ws = find(it->second.world);
    if (!ws || ws->w.owner != p->uuid) return 403;
    return 0;
  }

  void data_opened(FakeWsPeer& peer) {
    std::lock_guard lock(mutex);
    const std::string conn = query_value(peer.target(), "conn");
    auto it = pairs.find(conn);
    if (it == pairs.end() || it->second.host != 0) return peer.close(1008, "unknown conn");
    it->second.host = peer.connection();
    data_conn[peer.connection()] = conn;
    ++paired;
    for (auto& bytes : it->second.waiting) peer.send_binary(std::move(bytes));
    it->second.waiting.clear();
  }

  void relay_binary(FakeWsPeer& peer, const std::string& bytes) {
    std::lock_guard lock(mutex);
    auto dc = data_conn.find(peer.connection());
    if (dc == data_conn.end()) return;
    auto found = pairs.find(dc->second);
    if (found == pairs.end()) return;
    Pair& pair = found->second;
    const bool from_guest = peer.connection() == pair.guest;
    const uint64_t to = from_guest ? pair.host : pair.guest;
    if (to == 0) {
      if (from_guest) pair.waiting.push_back(bytes);
      return;
    }
    server().ws_send_binary_to(to, bytes);
  }

  // A relay that passes on what a guest gives it: text too (the host skips it).
  void relay_text(FakeWsPeer& peer, const std::string& text) {
    std::lock_guard lock(mutex);
    auto dc = data_conn.find(peer.connection());
    if (dc == data_conn.end()) return;
    auto found = pairs.find(dc->second);
    if (found == pairs.end() || peer.connection() != found->second.guest || !found->second.host) return;
    server().ws_send_text_to(found->second.host, text);
  }

  // Either side's close or end closes the other.
  void relay_ended(uint64_t connection) {
    std::lock_guard lock(mutex);
    auto dc = data_conn.find(connection);
    if (dc == data_conn.end()) return;
    const std::string conn = dc->second;
    data_conn.erase(dc);
    auto it = pairs.find(conn);
    if (it == pairs.end()) return;
    Pair& pair = it->second;
    const uint64_t other = connection == pair.guest ? pair.host : pair.guest;
    if (connection == pair.guest) pair.guest_gone = true;
    if (connection == pair.guest) pair.guest = 0;
    if (connection == pair.host) pair.host = 0;
    if (other) server().ws_close_to(other, 1000, "");
    if (pair.guest == 0 && pair.host == 0) pairs.erase(it);
  }
};

void FakeSocial::install_worlds() {
  relay_ = std::make_shared<Relay>(*this);
  Relay* relay = relay_.get();
  const std::string base = kBase;
  endpoints_.set("social.relay", "wss://127.0.0.1:" + std::to_string(server_.port()) + kRelay);

  server_.route("POST", base + "/worlds", [relay](const FakeRequest& r) { return relay->announce(r); });
  for (const char* method : {"GET", "DELETE", "POST"})
    server_.prefix_route(method, base + "/worlds/", [relay](const FakeRequest& r) { return relay->world_call(r); });
  server_.deferred_prefix_route("POST", base + "/worlds/",
                                [relay](const FakeRequest& r, std::function<void(FakeResponse)> reply) {
                                  auto path = world_path(r.path);
                                  if (path && path->action == "punch") return relay->punch(r, std::move(reply));
                                  reply(relay->world_call(r));
                                });

  FakeWebSocket control;
  control.admit = [relay](const FakeRequest& r) { return relay->admit_control(r); };
  control.talk.opened = [relay](FakeWsPeer& p) { relay->control_opened(p); };
  control.talk.text = [relay](FakeWsPeer& p, const std::string& t) { relay->control_text(p, t); };
  control.talk.ended = [relay](uint64_t c) { relay->control_ended(c); };
  server_.websocket_route(std::string(kRelay) + "/host", control);

  FakeWebSocket guest;
  guest.admit = [relay](const FakeRequest& r) { return relay->admit_guest(r); };
  guest.talk.opened = [relay](FakeWsPeer& p) { relay->guest_opened(p); };
  guest.talk.binary = [relay](FakeWsPeer& p, const std::string& b) { relay->relay_binary(p, b); };
  guest.talk.text = [relay](FakeWsPeer& p, const std::string& t) { relay->relay_text(p, t); };
  guest.talk.client_closed = [relay](FakeWsPeer& p) { relay->relay_ended(p.connection()); };
  guest.talk.ended = [relay](uint64_t c) { relay->relay_ended(c); };
  server_.websocket_route(std::string(kRelay) + "/guest", guest);

  FakeWebSocket data;
  data.admit = [relay](const FakeRequest& r) { return relay->admit_data(r); };
  data.talk.opened = [relay](FakeWsPeer& p) { relay->data_opened(p); };
  data.talk.binary = [relay](FakeWsPeer& p, const std::string& b) { relay->relay_binary(p, b); };
  data.talk.client_closed = [relay](FakeWsPeer& p) { relay->relay_ended(p.connection()); };
  data.talk.ended = [relay](uint64_t c) { relay->relay_ended(c); };
  server_.websocket_route(std::string(kRelay) + "/data", data);
}

std::vector<FakeSocial::World> FakeSocial::worlds() const {
  std::lock_guard lock(relay_->mutex);
  std::vector<World> out;
  for (const auto& w : relay_->worlds) {
    if (w.withdrawn) continue;
    out.push_back(w.w);
    out.back().online = w.control != 0;
  }
  return out;
}

std::optional<FakeSocial::World> FakeSocial::world(const std::string& id) const {
  for (auto& w : worlds())
    if (w.id == id) return w;
  return std::nullopt;
}

void FakeSocial::script_world_reply(int status, std::string body) {
  std::lock_guard lock(relay_->mutex);
  relay_->world_script.emplace(status, std::move(body));
}

void FakeSocial::set_control_mode(ControlMode mode) {
  std::lock_guard lock(relay_->mutex);
  relay_->mode = mode;
}

void FakeSocial::set_punch_wait(std::chrono::milliseconds wait) {
  std::lock_guard lock(relay_->mutex);
  relay_->punch_wait = wait;
}

bool FakeSocial::relay_send(const std::string& world_id, const std::string& text) {
  std::lock_guard lock(relay_->mutex);
  const Relay::WorldState* ws = relay_->find(world_id);
  if (!ws || !ws->control) return false;
  server_.ws_send_text_to(ws->control, text);
  return true;
}

std::vector<std::chrono::steady_clock::time_point> FakeSocial::control_opens(const std::string& world_id) const {
  std::lock_guard lock(relay_->mutex);
  const Relay::WorldState* ws = relay_->find(world_id);
  return ws ? ws->opens : std::vector<std::chrono::steady_clock::time_point>{};
}

std::vector<std::string> FakeSocial::control_received(const std::string& world_id) const {
  std::lock_guard lock(relay_->mutex);
  const Relay::WorldState* ws = relay_->find(world_id);
  return ws ? ws->received : std::vector<std::string>{};
}

size_t FakeSocial::controls_open(const std::string& world_id) const {
  std::lock_guard lock(relay_->mutex);
  const Relay::WorldState* ws = relay_->find(world_id);
  return ws ? ws->controls.size() : 0;
}

uint64_t FakeSocial::relays_paired() const {
  std::lock_guard lock(relay_->mutex);
  return relay_->paired;
}

size_t FakeSocial::relays_open() const {
  std::lock_guard lock(relay_->mutex);
  size_t n = 0;
  for (const auto& [conn, pair] : relay_->pairs)
    if (pair.host) ++n;
  return n;
}

}  // namespace zarvo::testing
