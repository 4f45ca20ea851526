/*
 * Plays OBS's side of the conversation on the "/" WebSocket route of a FakeServer. A connection
 * starts in opened(), which sends the Hello; on_text() then takes each client message, has
 * identify() answer the Identify and response_d() build the answer to a request. The mode in the
 * options can break this path at set points. Server callbacks and the test's getters share the
 * options, the message record and the flags under one mutex, and callbacks work on a copy of the
 * options.
 */
#include "support/fake_obs.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <map>

#include "support/fake_server/fake_server.hpp"

namespace zarvo::test {

using nlohmann::json;
using testing::FakeWsPeer;

namespace {

// The protocol's formula, written here apart from the client's.
std::string b64(const unsigned char* p, size_t n) {
  // Four characters for each started group of three bytes, plus the terminating NUL that
  // EVP_EncodeBlock writes: 32 bytes give room for 45, and the resize leaves 44.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}
// Encodes the raw digest bytes, not their hex form.
std::string b64_sha256(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return b64(d, sizeof d);
}
// The inner hash goes into the outer one as base64 text, so the order and the encoding of both
// rounds matter.
std::string expected_auth(const std::string& password, const std::string& salt, const std::string& challenge) {
  return b64_sha256(b64_sha256(password + salt) + challenge);
}

json scene_list_d(const FakeObs::Options& o, const std::string& id) {
  // Replaces the whole "d", so the id of the request is not put into it.
  if (o.scene_list_d) return *o.scene_list_d;
  json scenes = json::array();
  for (size_t i = 0; i < o.scenes.size(); ++i)
    scenes.push_back({{"sceneIndex", i}, {"sceneName", o.scenes[i]}, {"sceneUuid", "uuid-" + std::to_string(i)}});
  // The last scene counts as the current one: {"A", "B"} reports "B", no scenes report null.
  // SetCurrentProgramScene does not change this.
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
  // Brings its own status, so r is not used for it.
  if (type == "GetSceneList") return scene_list_d(o, id);
  if (type == "SetCurrentProgramScene") {
    const json data = d.value("requestData", json::object());
    const std::string name = data.is_object() ? data.value("sceneName", "") : "";
    // Only checks that the name exists. A request without a scene name looks for "" and gets the
    // 600 unless such a scene is listed.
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
  // Reached by every type not handled above, a missing one included.
  r["requestStatus"] = {{"result", false}, {"code", 204}, {"comment", "Your request type is not valid."}};
  return r;
}

}  // namespace

// The WebSocket itself is the shared fake server's: OBS is a conversation on
// its "/" route, so Beast's server code is compiled once for every fake.
struct FakeObs::State {
  testing::FakeServer server;

  // Guards all the fields below. It is released before a peer is told to send, close or drop.
  mutable std::mutex mutex;
  Options options;
  std::vector<Message> messages;
  int ended = 0;
  bool premature = false;
  // By connection: the Identified has gone out; what it has sent last was a
  // close or a cut (nothing after it is sent or recorded).
  struct Conn {
    bool identified = false;
    bool done = false;
  };
  // Entries appear on first use with both flags false and stay for the object's life; connection
  // ids are not reused, so no state carries over.
  std::map<uint64_t, Conn> conns;

  // A copy, so a callback keeps one consistent set even if set_options() runs meanwhile.
  Options opts() const {
    std::lock_guard lock(mutex);
    return options;
  }
  // Does not look at done, unlike send(): what the client says after a close from this side can
  // still be recorded.
  void record(uint64_t conn, bool from_client, bool close, std::string text) {
    std::lock_guard lock(mutex);
    messages.push_back(Message{static_cast<int>(conn), from_client, close, std::move(text)});
  }
  // Recorded as it is queued, so the record keeps the order the protocol's
  // steps happened in.
  void send(FakeWsPeer& peer, const std::string& text) {
    {
      // The check and the append share one lock, so no text can be recorded after the connection's
      // close.
      std::lock_guard lock(mutex);
      if (conns[peer.connection()].done) return;
      messages.push_back(Message{static_cast<int>(peer.connection()), false, false, text});
    }
    peer.send_text(text);
  }
  void send_json(FakeWsPeer& peer, const json& j) { send(peer, j.dump()); }
  // The first close wins and later ones are ignored. The code and reason go to the client but not
  // into the record.
  void close(FakeWsPeer& peer, uint16_t code, std::string reason) {
    {
      std::lock_guard lock(mutex);
      auto& c = conns[peer.connection()];
      if (c.done) return;
      c.done = true;
      messages.push_back(Message{static_cast<int>(peer.connection()), false, true, {}});
    }
    peer.close(code, std::move(reason));
  }
  // A cut leaves no message in the record; setting done only silences later sends.
  void drop(FakeWsPeer& peer) {
    {
      std::lock_guard lock(mutex);
      conns[peer.connection()].done = true;
    }
    peer.drop();
  }
  bool identified(const FakeWsPeer& peer) {
    std::lock_guard lock(mutex);
    return conns[peer.connection()].identified;
  }

  // The names are made up from the index and have nothing to do with Options::scenes: a count of 2
  // sends "Scene 0" and "Scene 1".
  void send_events(FakeWsPeer& peer, int count) {
    for (int i = 0; i < count; ++i)
      send_json(peer, {{"op", 5},
                       {"d", {{"eventType", "CurrentProgramSceneChanged"}, {"eventIntent", 4},
                              {"eventData", {{"sceneName", "Scene " + std::to_string(i)}}}}}});
  }
  // May run late, from the timer. If the connection was closed while it waited, send() discards
  // the events and the Identified.
  void identify(FakeWsPeer& peer, const Options& o) {
    send_events(peer, o.events);
    {
      std::lock_guard lock(mutex);
      conns[peer.connection()].identified = true;
    }
    send_json(peer, {{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}});
  }

  // Modes that act on the Identify get the ordinary Hello here; stall_handshake never gets this
  // far.
  void opened(FakeWsPeer& peer) {
    // Read again for each callback, so set_options() also affects open connections from their next
    // message on.
    const Options o = opts();
    if (o.mode == Mode::close_before_hello) {
      close(peer, 1000, "");
    } else if (o.mode == Mode::not_json_hello) {
      send(peer, kNotJson);
    } else if (o.mode != Mode::silent_after_handshake) {
      json hello_d = {{"obsWebSocketVersion", "5.5.4"}, {"rpcVersion", 1}};
      if (o.password) hello_d["authentication"] = {{"challenge", o.challenge}, {"salt", o.salt}};
      send_json(peer, {{"op", 0}, {"d", hello_d}});
    }
  }

  void on_text(FakeWsPeer& peer, const std::string& text) {
    // Recorded before any check, so malformed and premature messages show up too.
    record(peer.connection(), true, false, text);
    const Options o = opts();
    // With exceptions off, bad JSON gives a discarded value to test for instead of a throw.
    json m = json::parse(text, nullptr, false);
    if (m.is_discarded() || !m.is_object()) {
      close(peer, 4002, "Unable to parse the message.");
      return;
    }
    const json d = m.value("d", json::object());
    const int op = m.value("op", -1);
    if (op == 1) {
      if (o.mode == Mode::silent_after_identify) return;
      if (o.mode == Mode::not_json_after_identify) {
        send(peer, kNotJson);
        return;
      }
      if (o.mode == Mode::drop_after_identify) {
        drop(peer);
        return;
      }
      if (o.password) {
        const std::string want = expected_auth(*o.password, o.salt, o.challenge);
        if (!d.is_object() || !d.contains("authentication") || d["authentication"] != want) {
          close(peer, 4009, "Authentication failed.");
          return;
        }
      }
      // The options are captured by value: the late Identified follows those in force when the
      // Identify came.
      if (o.identified_delay.count() > 0)
        peer.after(o.identified_delay, [this, o](FakeWsPeer& p) { identify(p, o); });
      else
        identify(peer, o);
      return;
    }
    if (op == 6) {
      if (o.mode == Mode::silent_after_identify) return;
      // True during identified_delay as well, which is how a client that does not wait is caught.
      if (!identified(peer)) {
        {
          std::lock_guard lock(mutex);
          premature = true;
        }
        close(peer, 4007, "You attempted to send a non-Identify message while not identified.");
        return;
      }
      send_events(peer, o.events);
      send_json(peer, {{"op", 7}, {"d", response_d(o, d)}});
    }
  }

  // The route, with its handshake as the options say: a new connection takes
  // the options set when it arrives.
  void route(const Options& o) {
    testing::FakeWebSocket ws;
    if (o.mode == Mode::stall_handshake) ws.handshake = testing::FakeWebSocket::Handshake::Stall;
    ws.talk.opened = [this](FakeWsPeer& p) { opened(p); };
    ws.talk.text = [this](FakeWsPeer& p, const std::string& t) { on_text(p, t); };
    ws.talk.client_closed = [this](FakeWsPeer& p) { record(p.connection(), true, true, {}); };
    // Also counts connections that never finished the handshake.
    ws.talk.ended = [this](uint64_t) {
      std::lock_guard lock(mutex);
      ++ended;
    };
    server.websocket_route("/", std::move(ws));
  }
};

FakeObs::FakeObs() : FakeObs(Options()) {}

FakeObs::FakeObs(Options options) : state_(std::make_unique<State>()) {
  state_->options = options;
  // Options and route are in place before the server starts, since a client may connect at once.
  state_->route(options);
  state_->server.start();
}

// The server goes first (the state's first member, destroyed last, is its
// own), so no callback runs into a state being torn down.
FakeObs::~FakeObs() { state_->server.stop(); }

std::string FakeObs::url() const { return "ws://127.0.0.1:" + std::to_string(state_->server.port()); }
uint16_t FakeObs::port() const { return state_->server.port(); }
// The options are stored before the route is replaced, so a connection taking the new route finds
// them.
void FakeObs::set_options(Options options) {
  {
    std::lock_guard lock(state_->mutex);
    state_->options = options;
  }
  state_->route(options);
}
std::vector<FakeObs::Message> FakeObs::messages() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages;
}
// messages() takes the lock and returns a copy; locking here as well would deadlock.
std::vector<std::string> FakeObs::received() const {
  std::vector<std::string> out;
  for (const auto& m : messages())
    if (m.from_client && !m.close) out.push_back(m.text);
  return out;
}
// Counts accepted TCP connections, so a stalled handshake is included.
int FakeObs::connections() const { return static_cast<int>(state_->server.connections_accepted()); }
int FakeObs::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}
bool FakeObs::request_before_identified() const {
  std::lock_guard lock(state_->mutex);
  return state_->premature;
}

}  // namespace zarvo::test
