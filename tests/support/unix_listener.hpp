#pragma once
// A listening Unix stream socket for the fakes of local desktop services
// (Discord's IPC socket, Veltrama's API socket). With `other_user`, the
// socket's peer credentials must be another user's: they are those of the
// process that calls listen(), so a child running as "nobody" does it while
// the descriptor stays ours. Needs root; without it that socket is never made.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace zarvo::testing {

// The listening descriptor, or -1 (a path too long for sun_path included).
inline int listen_unix_socket(const std::filesystem::path& path, bool other_user) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (fd < 0 || p.size() >= sizeof addr.sun_path) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  std::memcpy(addr.sun_path, p.data(), p.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  bool listening = false;
  if (other_user) {
    if (::geteuid() == 0) {
      pid_t child = ::fork();
      if (child == 0) {
        if (::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 || ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0)
          ::_exit(1);
        ::_exit(::listen(fd, 16) == 0 ? 0 : 1);
      }
      int status = 0;
      listening = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
  } else {
    listening = ::listen(fd, 16) == 0;
  }
  if (!listening) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace zarvo::testing
