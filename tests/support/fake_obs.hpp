#pragma once
// OBS's WebSocket server (protocol version 5) on loopback for tests: the
// Hello (with or without a password), the Identify checked by the protocol's
// own formula, Identified, a RequestResponse to every Request, events between
// them, and modes for the ways OBS fails. Records every message both ways.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarvo::test {

class FakeObs {
 public:
  enum class Mode {
    answer,                  // the protocol as OBS speaks it
    stall_handshake,         // takes the TCP connection, never answers the upgrade
    silent_after_handshake,  // upgrades, then never sends the Hello
    close_before_hello,      // upgrades, then closes in order
    silent_after_identify,   // reads the Identify and everything after, answers nothing
    drop_after_identify,     // cuts the TCP connection on the Identify
  };
  struct Options {
    Mode mode = Mode::answer;
    // Set: the Hello asks for authentication and a wrong Identify is closed
    // with 4009, as OBS does.
    std::optional<std::string> password;
    std::string salt = "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=";
    std::string challenge = "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=";
    // GetSceneList's scenes, by index.
    std::vector<std::string> scenes;
    // Set: the whole "d" of GetSceneList's response instead of OBS's.
    std::optional<nlohmann::json> scene_list_d;
    // Events (op 5) sent before the Identified and before every response.
    int events = 0;
    // The Identified waits this long; what the client sends meanwhile is
    // still read and recorded in order.
    std::chrono::milliseconds identified_delay{0};
  };
  struct Message {
    int connection = 0;     // 1, 2, ...
    bool from_client = false;
    bool close = false;     // a close frame (text empty) rather than a text
    std::string text;
  };

  FakeObs();
  explicit FakeObs(Options options);
  ~FakeObs();
  FakeObs(const FakeObs&) = delete;
  FakeObs& operator=(const FakeObs&) = delete;

  std::string url() const;  // "ws://127.0.0.1:<port>"
  uint16_t port() const;
  void set_options(Options options);

  std::vector<Message> messages() const;
  // The client's text messages, in order.
  std::vector<std::string> received() const;
  int connections() const;
  // Connections that have ended (either side).
  int ended() const;
  // A request arrived before its connection's Identified went out.
  bool request_before_identified() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace zarvo::test
