#pragma once
// A game server's status side (Server List Ping) on loopback, for the status
// ping's tests and the page's.
//
//   zarvo::testing::FakeSlpServer slp;
//   uint16_t port = slp.start();                         // 127.0.0.1:<port>
//   slp.answer({.status = FakeSlpServer::status(3, 20, R"("hi")")});
//   slp.answer({.delay = 200ms, ...});                  // wait before answering
//   slp.answer({.silent = true});                        // read the request, never answer
//   slp.answer({.announce = 2'097'153});                 // announce a longer text than sent
//   slp.answer({.raw = std::string(6, '\x80')});         // bytes sent instead of a reply
//   slp.answer({..., .close = true});                    // and the connection closed after them
//   slp.requests();                                      // each connection's handshake, as read
//   slp.in_flight(); slp.most_in_flight();               // connections open now / at most
//
// It answers as the game does: once the handshake (status state) and the
// status request have come, one response packet (VarInt length, id 0x00, the
// status text as a VarInt-prefixed string), then it waits for the client to
// close. A handshake it cannot read closes the connection.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarvo::testing {

class FakeSlpServer {
 public:
  struct Answer {
    std::string status = R"({"description":"","players":{"max":0,"online":0},"version":{"name":"1.21.11","protocol":774}})";
    std::chrono::milliseconds delay{0};
    bool silent = false;
    std::optional<uint32_t> announce{};  // the text's length as announced, when not its own
    std::optional<std::string> raw{};    // sent as it is instead of the response packet
    bool close = false;                  // close the connection after what was sent
  };
  struct Request {
    int32_t protocol = 0;
    std::string host;
    uint16_t port = 0;
    int32_t next_state = 0;
    bool status_request = false;  // the empty status request followed
    std::string bytes;            // everything read, as read
  };

  FakeSlpServer();
  ~FakeSlpServer();
  FakeSlpServer(const FakeSlpServer&) = delete;
  FakeSlpServer& operator=(const FakeSlpServer&) = delete;

  uint16_t start();
  void stop();
  uint16_t port() const;

  // For every later connection.
  void answer(Answer answer);
  std::vector<Request> requests() const;
  size_t connections() const;
  size_t in_flight() const;
  size_t most_in_flight() const;

  // A status text as servers send it (description is JSON text).
  static std::string status(int online, int max, const std::string& description_json,
                            const std::optional<std::string>& favicon = std::nullopt,
                            const std::string& version = "1.21.11");

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zarvo::testing
