#pragma once
// A STUN server (RFC 5389 binding) on a UDP address of the test's choosing:
// answers each binding request with the XOR-MAPPED-ADDRESS it saw the request
// come from, as public STUN servers do. It can be told to stay silent or to
// answer under another transaction id, and it counts the requests it got.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace zarvo::test {

class FakeStun {
 public:
  enum class Mode { answer, silent, wrong_txid };

  // bind_ip: dotted IPv4; port 0 picks one.
  explicit FakeStun(const std::string& bind_ip = "127.0.0.1", uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("fake STUN: socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, bind_ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("fake STUN: address");
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("fake STUN: bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeStun() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  FakeStun(const FakeStun&) = delete;
  FakeStun& operator=(const FakeStun&) = delete;

  uint16_t port() const { return port_; }
  int requests() const { return requests_; }
  void set_mode(Mode m) { mode_ = m; }

 private:
  void serve() {
    std::array<uint8_t, 1500> buf{};
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 20 || buf[0] != 0x00 || buf[1] != 0x01) continue;
      ++requests_;
      if (mode_ == Mode::silent) continue;
      std::array<uint8_t, 32> r{0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42};
      std::memcpy(&r[8], &buf[8], 12);
      if (mode_ == Mode::wrong_txid) r[8] ^= 0xFF;
      const uint16_t port = ntohs(from.sin_port) ^ 0x2112;
      uint32_t ip = ntohl(from.sin_addr.s_addr) ^ 0x2112A442u;
      const uint8_t attr[12] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<uint8_t>(port >> 8),
                                static_cast<uint8_t>(port), static_cast<uint8_t>(ip >> 24), static_cast<uint8_t>(ip >> 16),
                                static_cast<uint8_t>(ip >> 8), static_cast<uint8_t>(ip)};
      std::memcpy(&r[20], attr, sizeof attr);
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<Mode> mode_{Mode::answer};
  std::thread thread_;
};

}  // namespace zarvo::test
