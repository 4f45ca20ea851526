/*
 * Plays the far end of a local Discord IPC socket: a worker thread polls the listener, the
 * connected clients and a wake pipe together. Bytes from a client gather in its own buffer until a
 * whole frame is there; the frame is then recorded and handled as mode_ says at that moment. The
 * constructor starts the thread only once socket and pipe exist, and the destructor wakes and
 * joins it before closing them.
 */
#include "support/fake_discord.hpp"
#include "support/unix_listener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

namespace zarvo::test {

namespace {

// Header of two little-endian 32-bit numbers, opcode then payload length, then the payload: 300
// bytes give the length bytes 2C 01 00 00.
std::string frame(uint32_t opcode, const std::string& payload) {
  std::string out;
  for (uint32_t v : {opcode, static_cast<uint32_t>(payload.size())})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out + payload;
}

// Needs four bytes from at on. The unsigned char cast stops a byte such as 0xFF from
// sign-extending over the higher bytes.
uint32_t u32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

// send may take only part of a large frame, so it loops. MSG_NOSIGNAL turns a client that has gone
// into a false result instead of a SIGPIPE that ends the process.
bool send_all(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// What Discord answers: READY to the handshake, the command back with its
// nonce and data.
std::string reply_to(uint32_t opcode, const std::string& payload) {
  nlohmann::json in = nlohmann::json::parse(payload, nullptr, false);
  if (opcode == 0)
    return nlohmann::json{{"cmd", "DISPATCH"},
                          {"evt", "READY"},
                          {"nonce", nullptr},
                          {"data",
                           {{"v", 1},
                            {"config", {{"cdn_host", "cdn.discordapp.com"}, {"environment", "production"}}},
                            {"user", {{"id", "1"}, {"username", "tester"}}}}}}
        .dump();
  nlohmann::json out = {{"cmd", in.value("cmd", "")}, {"evt", nullptr}, {"nonce", in.value("nonce", "")}};
  if (in.contains("args") && in["args"].contains("activity")) out["data"] = in["args"]["activity"];
  return out.dump();
}

}  // namespace

FakeDiscord::FakeDiscord(std::filesystem::path path, bool other_user) : path_(std::move(path)) {
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  int fd = zarvo::testing::listen_unix_socket(path_, other_user);
  if (fd < 0) return;
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd);
    return;
  }
  listen_fd_ = fd;
  thread_ = std::thread([this] { run(); });
}

FakeDiscord::~FakeDiscord() {
  if (thread_.joinable()) {
    // poll waits without a timeout, so a byte in the pipe is what ends run().
    char c = 'q';
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

std::vector<FakeDiscord::Frame> FakeDiscord::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

void FakeDiscord::run() {
  // Made before any client waits for it.
  const std::string huge = "{\"cmd\":\"DISPATCH\",\"data\":{\"blob\":\"" + std::string(2u << 20, 'x') + "\"}}";
  std::map<int, std::string> clients;  // fd -> bytes not yet a whole frame
  auto drop = [&](int fd) {
    ::close(fd);
    clients.erase(fd);
    ++closed_;
  };
  for (;;) {
    // Rebuilt each round: slots 0 and 1 are fixed, clients start at 2. A client accepted in this
    // round is first polled in the next.
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (auto& [fd, _] : clients) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        clients[c];
        ++connections_;
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        drop(fd);
        continue;
      }
      std::string& pending = clients[fd];
      pending.append(buf, static_cast<size_t>(n));
      // One read can hold part of a frame or several. With a length of 5 a frame takes 13 bytes,
      // so 20 pending bytes yield one frame and leave 7.
      while (pending.size() >= 8 && pending.size() >= 8 + size_t(u32(pending, 4))) {
        Frame f{u32(pending, 0), pending.substr(8, u32(pending, 4))};
        pending.erase(0, 8 + f.payload.size());
        {
          std::lock_guard lock(mutex_);
          frames_.push_back(f);
        }
        Mode mode = mode_;
        // drop erases the string that pending refers to, so the loop must be left before its
        // condition reads it again.
        if (mode == Mode::close) {
          drop(fd);
          break;
        }
        if (mode == Mode::silence) continue;
        std::string reply;
        if (mode == Mode::answer) reply = reply_to(f.opcode, f.payload);
        if (mode == Mode::huge_reply) reply = huge;
        send_all(fd, frame(1, reply));
      }
    }
  }
  // Clients still connected at shutdown are closed without counting in closed_.
  for (auto& [fd, _] : clients) ::close(fd);
}

}  // namespace zarvo::test
