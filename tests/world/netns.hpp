#pragma once
// Network namespaces for tests that need real routing and NAT on this machine,
// and child processes run inside them with a line protocol on their standard
// streams. Every namespace a test makes is deleted by its destructor.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace zarvo::test {

// Runs a shell command; whether it exited with 0. Output goes to err when given.
inline bool sh(const std::string& cmd, std::string* err = nullptr) {
  const std::string full = cmd + " >/dev/null 2>/tmp/zarvo-netns-err." + std::to_string(::getpid());
  const int rc = std::system(full.c_str());
  if (rc != 0 && err) *err = cmd;
  return rc == 0;
}

class Namespaces {
 public:
  explicit Namespaces(std::string prefix) : prefix_(std::move(prefix) + std::to_string(::getpid()) + "-") {}
  ~Namespaces() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) sh("ip netns del " + *it);
  }
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;
  // The namespace's full name, made with its loopback up.
  std::optional<std::string> add(const std::string& name) {
    const std::string full = prefix_ + name;
    if (!sh("ip netns add " + full)) return std::nullopt;
    made_.push_back(full);
    if (!sh("ip -n " + full + " link set lo up")) return std::nullopt;
    return full;
  }
  std::string name(const std::string& short_name) const { return prefix_ + short_name; }

 private:
  std::string prefix_;
  std::vector<std::string> made_;
};

// A child with pipes to its standard input and output.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Child() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      // It ends when its input closes; a child that does not is ended.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      int st = 0;
      while (::waitpid(pid_, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &st, 0);
          break;
        }
        ::poll(nullptr, 0, 10);
      }
    }
    if (from_ >= 0) ::close(from_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool ok() const { return pid_ > 0; }
  void send(const std::string& line) {
    const std::string l = line + "\n";
    (void)!::write(to_, l.data(), l.size());
  }
  // The next line, or none after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
};

}  // namespace zarvo::test
