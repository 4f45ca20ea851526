#pragma once
// A test program killed part-way through its work, as a crash or a power cut
// would end it: the durability tests start one, wait until it has done the
// part they want on the disk, and SIGKILL it there.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/wait_until.hpp"

extern char** environ;

namespace zarvo::test {

struct KilledChild {
  bool started = false;  // posix_spawn succeeded
  bool reached = false;  // `reached` held while the child still ran
  bool ended = false;    // the child ended on its own before that
  int status = 0;        // its wait status
};

// Starts args[0] with args and this process's environment, polls `reached`
// (at most `limit`) and kills the child with SIGKILL once it holds or the
// limit passes; the child is always waited for.
inline KilledChild kill_child_when(std::vector<std::string> args, const std::function<bool()>& reached,
                                   std::chrono::milliseconds limit) {
  KilledChild out;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return out;
  out.started = true;
  out.reached = wait_until(
      [&] {
        if (::waitpid(pid, &out.status, WNOHANG) == pid) return out.ended = true;
        return reached();
      },
      limit);
  if (out.ended) {
    out.reached = false;
  } else {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &out.status, 0);
  }
  return out;
}

}  // namespace zarvo::test
