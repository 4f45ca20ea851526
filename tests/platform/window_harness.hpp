#pragma once
// Runs the real program on a private X server and a private session bus, with
// a temporary home, and reads what it logs. Shared by the window tests and the
// start-up benchmark. Waits poll for a signal (a log line, a file, a picture
// with content) up to a generous limit; nothing waits a fixed time.
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zarvo::testing {

namespace fs = std::filesystem;

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  ~Child() { stop(); }

  // Starts argv in a process group of its own with env; out_fd, when >= 0, is
  // passed on as that same descriptor number (for -displayfd and friends).
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int keep_fd = -1,
             const fs::path& output = {}) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!output.empty()) {
      posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    (void)keep_fd;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> av, ev;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    int rc = posix_spawnp(&pid_, av[0], &fa, &attr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // The exit status, or nothing when it did not end in time. Wakes the moment
  // the child ends (a pidfd, which the program itself needs as well), so the
  // start-up benchmark's short runs are timed to the millisecond.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + limit;
    std::optional<int> status;
    while (true) {
      int raw = 0;
      if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        pid_ = -1;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() < 0) break;
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
    }
    ::close(pidfd);
    return status;
  }

  // Ends the whole process group: the program's web processes go with it.
  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    if (!wait_exit(std::chrono::seconds(5))) {
      if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
      }
    }
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads one line a child writes into a pipe (display number, bus address).
inline std::optional<std::string> read_line_from(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + limit;
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  while (std::chrono::steady_clock::now() < end) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    } else if (n == 0) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return line.empty() ? std::nullopt : std::optional<std::string>(line);
}

class Desktop {
 public:
  // Starts Xvfb and a session bus; ok() tells whether both came up.
  explicit Desktop(const fs::path& home) : home_(home) {
    fs::create_directories(home_ / ".config");
    fs::create_directories(home_ / ".local/share");
    fs::create_directories(home_ / "runtime");
    fs::permissions(home_ / "runtime", fs::perms::owner_all);
    display_ = start_with_pipe(xvfb_, {"Xvfb", "-displayfd", "%FD%", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
    if (display_.empty()) return;
    display_ = ":" + display_;
    bus_ = start_with_pipe(dbus_, {"dbus-daemon", "--session", "--nofork", "--print-address=%FD%"});
  }

  bool ok() const { return !display_.empty() && !bus_.empty(); }
  const std::string& display() const { return display_; }
  const fs::path& home() const { return home_; }
  fs::path log_file() const { return home_ / ".config/ZarvoClient/launcher.log"; }

  std::vector<std::string> env(bool with_display = true) const {
    std::vector<std::string> e = {
        "HOME=" + home_.string(),
        "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
        "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
        "XDG_RUNTIME_DIR=" + (home_ / "runtime").string(),
        "DBUS_SESSION_BUS_ADDRESS=" + bus_,
        "ZARVO_NO_MIGRATE=1",
        "NO_AT_BRIDGE=1",
        "GDK_BACKEND=x11",
        "LANG=C.UTF-8",
        std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
    };
    if (with_display) e.push_back("DISPLAY=" + display_);
    return e;
  }

  // Waits until the log holds every one of the texts.
  bool wait_for_log(const std::vector<std::string>& texts, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      std::string log = read_text(log_file());
      bool all = true;
      for (const auto& t : texts) all = all && log.find(t) != std::string::npos;
      if (all) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  bool screenshot(const fs::path& out) const {
    Child c;
    if (!c.start({"import", "-display", display_, "-window", "root", out.string()}, env())) return false;
    auto st = c.wait_exit(std::chrono::seconds(20));
    return st && *st == 0;
  }

 private:
  std::string start_with_pipe(Child& child, std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    for (auto& a : argv) {
      auto pos = a.find("%FD%");
      if (pos != std::string::npos) a.replace(pos, 4, std::to_string(fds[1]));
    }
    std::vector<std::string> e = {std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin")};
    bool started = child.start(argv, e, fds[1], home_ / (argv[0] + ".out"));
    close(fds[1]);
    std::string line;
    if (started) line = read_line_from(fds[0], std::chrono::seconds(15)).value_or("");
    close(fds[0]);
    return line;
  }

  fs::path home_;
  Child xvfb_, dbus_;
  std::string display_, bus_;
};

// Polls cond until it holds or the limit passed; whether it held.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                       std::chrono::milliseconds every = std::chrono::milliseconds(25)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(every);
  }
}

// A fresh home under /tmp with its own X server and session bus, all gone
// with this object: the one set-up every window test starts from.
class WindowSession {
 public:
  explicit WindowSession(const std::string& prefix = "zarvo-window") {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (char* made = mkdtemp(tmpl.data())) home_ = made;
    if (!home_.empty()) desktop_ = std::make_unique<Desktop>(home_);
  }
  ~WindowSession() {
    desktop_.reset();  // ends the X server and the bus first
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
  }
  WindowSession(const WindowSession&) = delete;
  WindowSession& operator=(const WindowSession&) = delete;

  bool ok() const { return desktop_ && desktop_->ok(); }
  Desktop& desktop() { return *desktop_; }
  const fs::path& home() const { return home_; }

 private:
  fs::path home_;
  std::unique_ptr<Desktop> desktop_;
};

// The number of distinct colours in a picture (ImageMagick), 0 when it cannot be read.
inline size_t unique_colours(const Desktop& desktop, const fs::path& png) {
  const fs::path out = desktop.home() / "colours.txt";
  fs::remove(out);
  Child c;
  if (!c.start({"identify", "-format", "%k", png.string()}, desktop.env(), -1, out)) return 0;
  auto st = c.wait_exit(std::chrono::seconds(30));
  if (!st || *st != 0) return 0;
  try {
    return std::stoul("0" + read_text(out));
  } catch (...) {
    return 0;
  }
}

// Whether the picture holds at least one pixel of exactly this colour ("#RRGGBB").
inline bool has_colour(const Desktop& desktop, const fs::path& png, const std::string& colour) {
  const fs::path out = desktop.home() / "histogram.txt";
  fs::remove(out);
  Child c;
  if (!c.start({"convert", png.string(), "-format", "%c", "histogram:info:-"}, desktop.env(), -1, out)) return false;
  auto st = c.wait_exit(std::chrono::seconds(30));
  return st && *st == 0 && read_text(out).find(colour) != std::string::npos;
}

// Takes screenshots until one shows at least min_colours colours (the page
// has painted its content), up to the limit. Whether it got there.
inline bool wait_for_painted_screen(const Desktop& desktop, const fs::path& shot, size_t min_colours,
                                    std::chrono::milliseconds limit) {
  return wait_until([&] { return desktop.screenshot(shot) && unique_colours(desktop, shot) > min_colours; }, limit,
                    std::chrono::milliseconds(200));
}

}  // namespace zarvo::testing
