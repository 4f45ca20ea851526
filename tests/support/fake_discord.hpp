#pragma once
// Discord's local IPC socket for tests: a Unix socket at a path the test
// chooses (…/discord-ipc-N under a temporary runtime folder), answering the
// handshake and commands as Discord does, with modes for the failures.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarvo::test {

class FakeDiscord {
 public:
  enum class Mode {
    answer,         // READY to the handshake, the command echoed with its nonce
    empty_payload,  // every reply a frame of length 0
    huge_reply,     // every reply 2 MiB of JSON
    close,          // closes the connection on the first frame
    silence,        // reads but never answers
  };
  struct Frame {
    uint32_t opcode = 0;
    std::string payload;  // as received
  };

  // Listens at path (its folders are made). other_user: the socket is opened
  // for listening by a process running as another user (needs root; ok()
  // false otherwise).
  explicit FakeDiscord(std::filesystem::path path, bool other_user = false);
  ~FakeDiscord();
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }
  void set_mode(Mode mode) { mode_ = mode; }
  std::vector<Frame> frames() const;
  // Connections accepted so far.
  int connections() const { return connections_; }
  // Connections the client closed (or the fake closed) so far.
  int closed() const { return closed_; }

 private:
  void run();

  std::filesystem::path path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<Mode> mode_{Mode::answer};
  std::atomic<int> connections_{0};
  std::atomic<int> closed_{0};
  mutable std::mutex mutex_;
  std::vector<Frame> frames_;
  std::thread thread_;
};

}  // namespace zarvo::test
