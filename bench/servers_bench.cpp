// ping_server through the dispatcher against a loopback game server (a status
// with a 6 KiB icon), against a bare client of the same protocol in a few
// lines of Python making the same exchange on the same server in the same
// run: connect, handshake and status request, read the reply, close. Prints
// the load average, since the machine is shared. Not a test: run by hand, its
// figures go into docs/performance.md.
// Usage: servers_bench [pings per round] [rounds]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "servers/module.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_slp.hpp"
#include "support/run_task.hpp"
#include "support/temp_home.hpp"
#include "support/test_http.hpp"

#include "bench_util.hpp"

using namespace zarvo;
using Steady = std::chrono::steady_clock;

namespace {

constexpr const char* kBare = R"py(
import socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
def varint(v):
    v &= 0xffffffff
    out = b""
    while True:
        b = v & 0x7f
        v >>= 7
        out += bytes([b | (0x80 if v else 0)])
        if not v:
            return out
def read_varint(s):
    v = 0
    for i in range(5):
        b = s.recv(1)[0]
        v |= (b & 0x7f) << (7 * i)
        if not b & 0x80:
            return v
    raise ValueError("varint too long")
def packet(payload):
    return varint(len(payload) + 1) + b"\x00" + payload
host = b"127.0.0.1"
req = packet(varint(-1) + varint(len(host)) + host + port.to_bytes(2, "big") + varint(1)) + packet(b"")
t0 = time.perf_counter()
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    read_varint(s); read_varint(s)
    size = read_varint(s)
    got = b""
    while len(got) < size:
        got += s.recv(size - len(got))
    s.close()
print(time.perf_counter() - t0)
)py";

}  // namespace

int main(int argc, char** argv) {
  const int per_round = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  test::TempHome home;
  testing::FakeSlpServer slp;
  const uint16_t port = slp.start();
  slp.answer({.status = testing::FakeSlpServer::status(123, 500, R"({"text":"A server","color":"gold","extra":[{"text":" today","bold":true}]})",
                                                       "data:image/png;base64," + std::string(6144, 'A'))});
  Dispatcher dispatcher(JobRegistry::create());
  servers::ServersModule module(servers::ServersDeps{.settings = &home.settings(), .http = &test::http(), .discovery_url = "", .doh_url = ""});
  module.register_commands(dispatcher);
  const std::string address = "127.0.0.1:" + std::to_string(port);

  const std::string script = home.root() / "bare.py";
  if (FILE* f = std::fopen(script.c_str(), "w")) {
    std::fputs(kBare, f);
    std::fclose(f);
  }
  std::vector<double> ours, bare, exchange;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Steady::now();
    for (int i = 0; i < per_round; ++i) {
      auto a = test::call(dispatcher, "ping_server", {{"address", address}});
      if (!a.ok) {
        std::fprintf(stderr, "ping failed: %s\n", a.text().c_str());
        return 1;
      }
    }
    ours.push_back(bench::secs_since(t0) / per_round);
    // The exchange alone, without the dispatcher and its job.
    const auto t1 = Steady::now();
    for (int i = 0; i < per_round; ++i) {
      auto got = test::run_task(servers::status_exchange("127.0.0.1", port, servers::kPingDeadline));
      if (!got) return 1;
    }
    exchange.push_back(bench::secs_since(t1) / per_round);
    const std::string cmd = fmt::format("python3 {} {} {}", script, port, per_round);
    FILE* p = ::popen(cmd.c_str(), "r");
    double secs = 0;
    if (!p || std::fscanf(p, "%lf", &secs) != 1) {
      std::fprintf(stderr, "the bare client failed\n");
      return 1;
    }
    ::pclose(p);
    bare.push_back(secs / per_round);
  }
  const double m_ours = bench::median(ours), m_bare = bench::median(bare);
  std::printf("load %s: ping_server %.3f ms, its exchange alone %.3f ms, bare client %.3f ms per ping (%.2f), median of %d rounds of %d\n",
              bench::load_average().c_str(), m_ours * 1e3, bench::median(exchange) * 1e3, m_bare * 1e3, m_ours / m_bare, rounds,
              per_round);
  dispatcher.close();
  module.stop(std::chrono::seconds(5));
  return 0;
}
