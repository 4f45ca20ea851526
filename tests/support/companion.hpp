#pragma once
// A stand-in for the companion mod inside the game, for tests: it reaches the
// bridge as the mod does (one request per connection to 127.0.0.1, the secret
// in X-Zarvo-Secret, a JSON body with Content-Length) and has one call per
// route with the fields the mod sends. Replies are read to the server's close
// and kept as status and JSON body. Test helper only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace zarvo::test {

struct CompanionReply {
  int status = 0;  // 0: no reply (the connection failed or the limit passed)
  nlohmann::json body;  // null when the body is not JSON
  bool ok() const { return status == 200; }
  // The "error" of a refusal, empty otherwise.
  std::string error() const {
    return status == 400 && body.is_object() && body.contains("error") && body["error"].is_string()
               ? body["error"].get<std::string>()
               : std::string();
  }
};

class Companion {
 public:
  Companion(uint16_t port, std::string secret) : port_(port), secret_(std::move(secret)) {}

  CompanionReply get(std::string_view path, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return exchange("GET", path, "", limit);
  }
  CompanionReply post(std::string_view route, const nlohmann::json& body,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return exchange("POST", route, body.dump(), limit);
  }

  // ---- screenshots: the path the game wrote ----
  CompanionReply open_path(const nlohmann::json& path) const { return post("/open-path", {{"path", path}}); }
  CompanionReply copy_shot(const nlohmann::json& path) const { return post("/shots/copy", {{"path", path}}); }
  CompanionReply send_shot(const nlohmann::json& path, const nlohmann::json& to) const {
    return post("/shots/send", {{"path", path}, {"to", to}});
  }
  CompanionReply upload_shot(const nlohmann::json& path) const { return post("/shots/upload", {{"path", path}}); }

  // ---- the wardrobe ----
  CompanionReply wardrobe() const { return get("/wardrobe"); }
  CompanionReply wear_skin(const nlohmann::json& id) const { return post("/wardrobe/skin", {{"id", id}}); }
  CompanionReply set_cape(const nlohmann::json& cape) const { return post("/wardrobe/cape", {{"cape", cape}}); }
  // The skin editor's picture as standard base64; name and variant only when given.
  CompanionReply save_skin(const std::string& png_base64, std::optional<std::string> name = std::nullopt,
                           std::optional<std::string> variant = std::nullopt, bool apply = false) const {
    nlohmann::json body{{"png", png_base64}, {"apply", apply}};
    if (name) body["name"] = *name;
    if (variant) body["variant"] = *variant;
    return post("/wardrobe/skin/save", body);
  }

  // ---- a modpack another player posted ----
  CompanionReply install_pack(const std::string& code, const std::string& name) const {
    return post("/pack/install", {{"code", code}, {"name", name}});
  }

  // ---- the social event log ----
  CompanionReply events(uint64_t after, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return get("/events?after=" + std::to_string(after), limit);
  }
  // Long polls from `after` (moved on to each reply's seq) until an event of
  // `type` arrives; none when `limit` passes first.
  std::optional<nlohmann::json> wait_event(std::string_view type, uint64_t& after,
                                           std::chrono::milliseconds limit = std::chrono::seconds(120)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const CompanionReply r = events(after);
      if (!r.ok() || !r.body.is_object()) return std::nullopt;
      // The reply's events are the newest ones, numbered up to seq: after
      // moves to the one taken, so the next call still sees those after it.
      const auto& list = r.body["events"];
      const uint64_t seq = r.body.value("seq", after);
      for (size_t i = 0; i < list.size(); ++i)
        if (list[i].value("type", "") == type) {
          after = seq - list.size() + 1 + i;
          return list[i];
        }
      after = seq;
    }
    return std::nullopt;
  }

 private:
  CompanionReply exchange(std::string_view method, std::string_view path, const std::string& body,
                          std::chrono::milliseconds limit) const {
    CompanionReply reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return reply;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port_) + "\r\nX-Zarvo-Secret: " + secret_ + "\r\n";
    if (method == "POST")
      request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && send_all(fd, request)) {
      const auto end = std::chrono::steady_clock::now() + limit;
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
          got.clear();
          break;
        }
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(fd);
    const size_t head_end = got.find("\r\n\r\n");
    if (got.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return reply;
    reply.status = std::stoi(got.substr(9, 3));
    reply.body = nlohmann::json::parse(got.substr(head_end + 4), nullptr, false);
    if (reply.body.is_discarded()) reply.body = nullptr;
    return reply;
  }
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  uint16_t port_;
  std::string secret_;
};

}  // namespace zarvo::test
