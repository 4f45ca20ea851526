#include "support/fake_veltrama.hpp"
#include "support/unix_listener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace zarvo::test {

FakeVeltrama::FakeVeltrama(std::filesystem::path runtime_dir, bool other_user)
    : runtime_dir_(std::move(runtime_dir)), other_user_(other_user) {
  socket_path_ = runtime_dir_ / "veltrama" / "sock";
  hello_result_ = nlohmann::json{{"appVersion", "3.2.1"},
                                 {"grantedScopes", {"player:read", "player:control", "queue:read"}},
                                 {"signedIn", true}};
  std::error_code ec;
  std::filesystem::create_directories(socket_path_.parent_path(), ec);
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  if (!listen_now()) return;
  write_discovery(nlohmann::json{{"path", socket_path_.string()}, {"pid", ::getpid()}, {"version", "3.2.1"}}.dump());
  thread_ = std::thread([this] { run(); });
}

FakeVeltrama::~FakeVeltrama() {
  quit_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  for (auto& cl : clients_) ::close(cl.fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

bool FakeVeltrama::listen_now() {
  int fd = zarvo::testing::listen_unix_socket(socket_path_, other_user_);
  if (fd < 0) return false;
  listen_fd_ = fd;
  return true;
}

void FakeVeltrama::write_discovery(const std::string& text) const {
  std::ofstream(runtime_dir_ / "veltrama" / "discovery.json", std::ios::binary | std::ios::trunc) << text;
}

void FakeVeltrama::hello_result(nlohmann::json result) {
  std::lock_guard lock(mutex_);
  hello_result_ = std::move(result);
  hello_error_.reset();
  hello_silent_ = false;
}
void FakeVeltrama::hello_error(nlohmann::json error) {
  std::lock_guard lock(mutex_);
  hello_error_ = std::move(error);
  hello_silent_ = false;
}
void FakeVeltrama::hello_silent() {
  std::lock_guard lock(mutex_);
  hello_silent_ = true;
}
void FakeVeltrama::registration_script(std::vector<std::string> lines, bool close_after) {
  std::lock_guard lock(mutex_);
  registration_lines_ = std::move(lines);
  registration_close_ = close_after;
}
void FakeVeltrama::reply(const std::string& method, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[method] = std::move(reply);
}

void FakeVeltrama::send_to(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void FakeVeltrama::push(const nlohmann::json& message) { push_raw(message.dump() + "\n"); }

void FakeVeltrama::push_raw(const std::string& bytes) {
  std::lock_guard lock(mutex_);
  for (auto& c : clients_)
    if (c.link) send_to(c.fd, bytes);
}

void FakeVeltrama::push_registration(const nlohmann::json& message) {
  std::lock_guard lock(mutex_);
  for (auto& c : clients_)
    if (c.registration) send_to(c.fd, message.dump() + "\n");
}

// Makes the server thread leave its poll and look at the clients again.
void FakeVeltrama::wake() {
  char w = 'w';
  (void)!::write(wake_[1], &w, 1);
}

void FakeVeltrama::close_clients() {
  std::lock_guard lock(mutex_);
  for (auto& c : clients_) ::close(c.fd);
  clients_.clear();
  wake();
}

void FakeVeltrama::hold_reads(bool held) {
  reads_held_ = held;
  wake();
}

size_t FakeVeltrama::unread_bytes() const {
  std::lock_guard lock(mutex_);
  size_t total = 0;
  for (const auto& c : clients_) {
    int n = 0;
    if (::ioctl(c.fd, FIONREAD, &n) == 0 && n > 0) total += static_cast<size_t>(n);
  }
  return total;
}

void FakeVeltrama::go_away() {
  std::lock_guard lock(mutex_);
  for (auto& c : clients_) ::close(c.fd);
  clients_.clear();
  int fd = listen_fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
  std::error_code ec;
  std::filesystem::remove(socket_path_, ec);
  wake();
}

void FakeVeltrama::come_back() {
  std::lock_guard lock(mutex_);
  listen_now();
  wake();
}

std::vector<FakeVeltrama::Line> FakeVeltrama::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<nlohmann::json> FakeVeltrama::requests(const std::string& method) const {
  std::vector<nlohmann::json> out;
  for (const auto& l : lines()) {
    auto v = nlohmann::json::parse(l.text, nullptr, false);
    if (v.is_object() && v.value("method", "") == method) out.push_back(v);
  }
  return out;
}

int FakeVeltrama::links_open() const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& c : clients_) n += c.link ? 1 : 0;
  return n;
}

// On the server thread, under the lock.
void FakeVeltrama::handle(Client& c, const std::string& line) {
  lines_.push_back(Line{c.number, line});
  auto v = nlohmann::json::parse(line, nullptr, false);
  if (!v.is_object() || !v.contains("method") || !v["method"].is_string()) return;
  const std::string method = v["method"];
  const nlohmann::json id = v.contains("id") ? v["id"] : nlohmann::json();
  auto answer = [&](const char* key, const nlohmann::json& value) {
    send_to(c.fd, nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {key, value}}.dump() + "\n");
  };
  if (method == "session.hello") {
    c.link = true;
    if (hello_silent_) return;
    if (hello_error_) answer("error", *hello_error_);
    else answer("result", *hello_result_);
    return;
  }
  if (method == "events.subscribe") {
    answer("result", nlohmann::json{{"subscribed", v["params"]["topics"]}});
    return;
  }
  if (method == "app.register") {
    c.registration = true;
    for (const auto& l : registration_lines_) send_to(c.fd, l + "\n");
    if (registration_close_) ::shutdown(c.fd, SHUT_RDWR);
    return;
  }
  auto it = replies_.find(method);
  if (it == replies_.end()) {
    answer("result", nlohmann::json{{"method", method}, {"params", v.contains("params") ? v["params"] : nullptr}});
    return;
  }
  switch (it->second.kind) {
    case Reply::Kind::result:
      answer("result", it->second.value);
      break;
    case Reply::Kind::error:
      answer("error", it->second.value);
      break;
    case Reply::Kind::none:
      break;
  }
}

void FakeVeltrama::run() {
  std::vector<char> buf(65536);
  while (!quit_) {
    std::vector<pollfd> fds;
    {
      std::lock_guard lock(mutex_);
      fds.push_back({wake_[0], POLLIN, 0});
      fds.push_back({listen_fd_.load(), POLLIN, 0});
      if (!reads_held_) for (const auto& c : clients_) fds.push_back({c.fd, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents) {
      char drain[64];
      (void)!::read(wake_[0], drain, sizeof drain);
      continue;
    }
    std::lock_guard lock(mutex_);
    if (fds[1].fd >= 0 && fds[1].fd == listen_fd_.load() && (fds[1].revents & POLLIN)) {
      int cfd = ::accept4(fds[1].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd >= 0) clients_.push_back(Client{cfd, ++connections_, {}, false, false});
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      auto it = std::find_if(clients_.begin(), clients_.end(), [&](const Client& c) { return c.fd == fds[i].fd; });
      if (it == clients_.end()) continue;
      ssize_t n = ::recv(it->fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        ::close(it->fd);
        clients_.erase(it);
        continue;
      }
      it->held.append(buf.data(), static_cast<size_t>(n));
      size_t nl;
      while ((nl = it->held.find('\n')) != std::string::npos) {
        std::string line = it->held.substr(0, nl);
        it->held.erase(0, nl + 1);
        handle(*it, line);
      }
    }
  }
}

}  // namespace zarvo::test
