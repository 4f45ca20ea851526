// The fake STUN server as a process of its own, for tests that run it inside
// a network namespace: zarvo-fake-stun <IPv4 address> <port> [--with-parent].
// Prints "ready" once it listens and serves until its standard input closes,
// or with --with-parent until the process that started it ends.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "support/fake_stun.hpp"

int main(int argc, char** argv) {
  const bool with_parent = argc == 4 && std::string(argv[3]) == "--with-parent";
  if (argc != 3 && !with_parent) {
    std::cerr << "usage: zarvo-fake-stun <address> <port> [--with-parent]\n";
    return 2;
  }
  zarvo::test::FakeStun stun(argv[1], static_cast<uint16_t>(std::stoi(argv[2])));
  std::cout << "ready " << stun.port() << std::endl;
  if (with_parent) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
