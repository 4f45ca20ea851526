#pragma once
// Veltrama's local JSON-RPC interface for tests: a line server on a Unix
// socket under a runtime folder of the test's own, with the discovery file
// Veltrama writes there. Hello answers, registration outcomes and replies are
// scripted; notifications and raw bytes are pushed on demand; every line a
// client sent is recorded.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarvo::test {

class FakeVeltrama {
 public:
  struct Line {
    int connection = 0;  // numbered from 1 in accept order
    std::string text;
  };
  // What a method's request is answered with.
  struct Reply {
    enum class Kind { result, error, none } kind = Kind::result;
    nlohmann::json value;  // the "result", or the "error" object
  };

  // Listens at <runtime>/veltrama/sock and writes <runtime>/veltrama/discovery.json
  // with that path and this process's pid. other_user: the socket listens as
  // "nobody" (needs root; ok() false otherwise).
  explicit FakeVeltrama(std::filesystem::path runtime_dir, bool other_user = false);
  ~FakeVeltrama();
  FakeVeltrama(const FakeVeltrama&) = delete;
  FakeVeltrama& operator=(const FakeVeltrama&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  const std::filesystem::path& socket_path() const { return socket_path_; }
  // Rewrites the discovery file with this text.
  void write_discovery(const std::string& text) const;

  // The hello's answer (default: accepted with the result below).
  void hello_result(nlohmann::json result);
  void hello_error(nlohmann::json error);
  void hello_silent();
  // What the registration connection gets after "app.register": these lines
  // in order, then the connection closed when `close_after`.
  void registration_script(std::vector<std::string> lines, bool close_after = false);
  // The answer to a method (default for others: {"method": m, "params": p}).
  void reply(const std::string& method, Reply reply);

  // To every connection that sent a hello.
  void push(const nlohmann::json& message);
  void push_raw(const std::string& bytes);
  // To every connection that sent "app.register" (the user decides).
  void push_registration(const nlohmann::json& message);
  // Closes every client connection (Veltrama quits); the socket keeps
  // listening (it is up again).
  void close_clients();
  // While held, what clients send stays unread in their sockets; unread_bytes
  // is how much waits there. A close with bytes unread is seen by the client
  // as a reset (ECONNRESET), as when the app quits in the middle of a line.
  void hold_reads(bool held);
  size_t unread_bytes() const;
  // Stops listening and removes the socket (Veltrama gone), or listens again.
  void go_away();
  void come_back();

  std::vector<Line> lines() const;
  // Lines received with this method, parsed.
  std::vector<nlohmann::json> requests(const std::string& method) const;
  int connections() const { return connections_.load(); }
  // Connections that sent a hello and are still open.
  int links_open() const;

 private:
  struct Client {
    int fd = -1;
    int number = 0;
    std::string held;
    bool link = false;
    bool registration = false;
  };
  void run();
  void wake();
  bool listen_now();
  void handle(Client& c, const std::string& line);
  void send_to(int fd, const std::string& bytes);

  std::filesystem::path runtime_dir_;
  std::filesystem::path socket_path_;
  bool other_user_ = false;
  std::atomic<int> listen_fd_{-1};
  int wake_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  std::atomic<bool> quit_{false};
  std::atomic<bool> reads_held_{false};
  mutable std::mutex mutex_;
  std::vector<Client> clients_;
  std::vector<Line> lines_;
  std::optional<nlohmann::json> hello_result_;
  std::optional<nlohmann::json> hello_error_;
  bool hello_silent_ = false;
  std::vector<std::string> registration_lines_;
  bool registration_close_ = false;
  std::map<std::string, Reply> replies_;
  std::thread thread_;
};

}  // namespace zarvo::test
