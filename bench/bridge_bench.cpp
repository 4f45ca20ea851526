// The companion bridge on this machine: a large clip read whole through the
// bridge beside `curl file://` of the same file, random 1 MiB ranges (what a
// player's seeking asks for) beside a plain Python static server with ranges
// serving the same file, and a read route's round trip. Prints the load
// average, since the machine is shared. Not a test: run by hand, its figures
// go into docs/performance.md.
// Usage: bridge_bench [clip MiB (1024)] [range requests (1000)] [/state round trips (1000)]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_util.hpp"
#include "bridge/server.hpp"
#include "clips/library.hpp"
#include "core/fs.hpp"
#include "social/social.hpp"
#include "support/temp_home.hpp"
#include "support/test_http.hpp"

using namespace zarvo;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using zarvo::bench::load_average;
using zarvo::bench::median;
using zarvo::bench::secs_since;

// Resident size of this process in KiB, or -1 when no VmRSS line turns up. The bridge server runs
// inside this process, so its memory is part of the figure, while curl and the Python server run
// as processes of their own.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The prefix is six characters long, so parsing starts just behind the colon; strtol skips the
  // padding and stops at the unit.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// One request on a fresh connection, read to the server's close; the bytes
// read (the whole reply) or -1.
long long exchange(uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  // Kept between calls, so only the first exchange on a thread pays for allocating and zeroing the
  // 1 MiB buffer inside a timed section.
  static thread_local std::vector<char> buf(1 << 20);
  long long total = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // Zero is the server's close and a negative value an error, and both end the loop. A
    // connection broken midway therefore gives a short count, not -1. The requests sent here do
    // not ask for a close, so the server has to close on its own for the loop to end.
    if (n <= 0) break;
    total += n;
  }
  ::close(fd);
  // The count takes in the status line and headers, so a complete 1 MiB range gives more than
  // 1048576.
  return total;
}

// The time covers starting the shell and curl as well as the transfer, equally for each URL
// measured. A failed run is reported on stderr but its time is still returned.
double run_curl(const std::string& url) {
  const auto t0 = Steady::now();
  // The single quotes keep the shell from reading the & in the bridge link as a command separator.
  const std::string cmd = "curl -s -o /dev/null '" + url + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "curl failed: %s\n", url.c_str());
  return secs_since(t0);
}

// A plain static server with single ranges, on a port of its own.
constexpr const char* kStaticServer = R"PY(import http.server, os, re, sys
root = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        path = os.path.join(root, self.path.lstrip("/"))
        size = os.path.getsize(path)
        m = re.match(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        start, end = (int(m.group(1)), int(m.group(2) or size - 1)) if m else (0, size - 1)
        end = min(end, size - 1)
        self.send_response(206 if m else 200)
        self.send_header("Content-Type", "video/mp4")
        self.send_header("Content-Length", str(end - start + 1))
        if m: self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
        self.send_header("Connection", "close")
        self.end_headers()
        with open(path, "rb") as f:
            f.seek(start)
            left = end - start + 1
            while left > 0:
                b = f.read(min(left, 262144))
                if not b: break
                self.wfile.write(b)
                left -= len(b)
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

// The floor of the same road without the bridge: one blocking thread that
// answers each connection with a head and the whole file by sendfile.
struct PlainSendfile {
  int listener = -1;
  uint16_t port = 0;
  std::thread thread;
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. The socket is
  // already listening when the constructor returns, so a client may connect at once, even before
  // the thread reaches accept.
  PlainSendfile(const fs::path& file, uint64_t size) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 16);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // The thread holds this, so the object must stay at its address until the destructor has
    // joined it; the path and size are copied.
    thread = std::thread([this, file, size] {
      for (;;) {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        const std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", size);
        (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        const int f = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        // sendfile advances this offset itself and may send less than asked, hence the loop; an
        // error or an early end of file leaves it.
        off_t at = 0;
        while (static_cast<uint64_t>(at) < size)
          if (::sendfile(c, f, &at, size - static_cast<uint64_t>(at)) <= 0) break;
        ::close(f);
        ::close(c);
      }
    });
  }
  // The shutdown makes the blocked accept fail, which is the thread's only way out of its loop.
  // Closing the descriptor alone would not wake it on Linux, and the join would hang.
  ~PlainSendfile() {
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    thread.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int ranges = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int states = argc > 3 ? std::atoi(argv[3]) : 1000;
  // Declared first so that it is destroyed last: the social service holds a pointer to its
  // settings.
  test::TempHome home;
  const fs::path clips = home.root() / "clips";
  fs::create_directories(clips);
  const fs::path clip = clips / "big.mp4";
  {
    std::ofstream out(clip, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::mt19937_64 rng(7);
    for (auto& c : block) c = static_cast<char>(rng());
    for (uint64_t i = 0; i < mib; ++i) {
      // Changes one byte per block so neighbouring blocks differ; the value wraps, so block 256
      // equals block 0.
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const uint64_t size = mib << 20;

  social::SocialDeps sdeps;
  sdeps.settings = &home.settings();
  sdeps.http = &test::http();
  social::SocialService social(std::move(sdeps));
  bridge::BridgeDeps deps;
  // The routes keep a plain pointer, so the service has to outlive the server.
  deps.routes.social = &social;
  deps.clips_dir = [clips]() -> std::optional<fs::path> { return clips; };
  bridge::BridgeServer server(std::move(deps));
  server.listen();
  while (!server.info()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bridge::BridgeInfo info = *server.info();
  const std::string base = fmt::format("http://127.0.0.1:{}", info.port);
  const std::string link = "/video?k=" + info.secret + "&p=" + clips::percent_encode(clip.string());

  // 1. The whole clip: curl file:// and through the bridge, alternately, warm.
  run_curl("file://" + clip.string());
  std::vector<double> file_s, bridge_s, plain_s;
  const long rss_before = rss_kib();
  long rss_peak = rss_before;
  {
    PlainSendfile plain(clip, size);
    const std::string plain_url = fmt::format("http://127.0.0.1:{}/big.mp4", plain.port);
    for (int round = 0; round < 5; ++round) {
      file_s.push_back(run_curl("file://" + clip.string()));
      bridge_s.push_back(run_curl(base + link));
      // Sampled between transfers, so this is the highest size seen after a bridge read, not a
      // peak caught during one.
      rss_peak = std::max(rss_peak, rss_kib());
      plain_s.push_back(run_curl(plain_url));
    }
  }
  const double mib_s_file = static_cast<double>(mib) / median(file_s);
  const double mib_s_bridge = static_cast<double>(mib) / median(bridge_s);
  const double mib_s_plain = static_cast<double>(mib) / median(plain_s);
  fmt::print("whole {} MiB clip (median of 5): curl file:// {:.0f} MiB/s, bridge {:.0f} MiB/s (ratio {:.2f}), a bare "
             "blocking sendfile server {:.0f} MiB/s (bridge / bare {:.2f}); resident growth {} KiB (load {})\n",
             mib, mib_s_file, mib_s_bridge, mib_s_bridge / mib_s_file, mib_s_plain, mib_s_bridge / mib_s_plain,
             rss_peak - rss_before, load_average());

  // 2. Random 1 MiB ranges, bridge and the static server on the same file.
  const fs::path script = home.root() / "static.py";
  (void)write_file_atomic(script, kStaticServer);
  int pipefd[2];
  if (::pipe(pipefd) != 0) return 1;
  const pid_t py = ::fork();
  // The child's stdout becomes the pipe, where the script prints its port. If exec fails, _exit
  // leaves without running the parent's destructors or flushing its copied stdio buffers.
  if (py == 0) {
    ::dup2(pipefd[1], 1);
    ::execlp("python3", "python3", script.c_str(), clips.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(pipefd[1]);
  // The read leaves the last byte zero, so atoi always finds an end. With the parent's write end
  // closed, a child that dies without printing gives a read of 0 instead of a hang.
  char portbuf[16] = {};
  const ssize_t got = ::read(pipefd[0], portbuf, sizeof portbuf - 1);
  const int static_port = got > 0 ? std::atoi(portbuf) : 0;
  std::mt19937_64 rng(11);
  std::vector<uint64_t> starts;
  // Drawn once, so both servers get the same offsets in the same order. The clip must be larger
  // than 1 MiB; each range then ends inside the file.
  for (int i = 0; i < ranges; ++i) starts.push_back(rng() % (size - (1 << 20)));
  auto measure = [&](uint16_t port, const std::string& path) {
    std::vector<double> ms;
    for (uint64_t s : starts) {
      // Range ends are inclusive: a start of 0 asks for 0-1048575, exactly 1 MiB.
      const std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nRange: bytes={}-{}\r\n\r\n", path, s,
                                          s + (1 << 20) - 1);
      const auto t0 = Steady::now();
      const long long n = exchange(port, req);
      ms.push_back(secs_since(t0) * 1000);
      if (n < (1 << 20)) std::fprintf(stderr, "short range reply: %lld bytes\n", n);
    }
    return ms;
  };
  const auto bridge_ms = measure(info.port, link);
  // Without a port, a single zero stands in so that median has a value to work on.
  const auto static_ms = static_port ? measure(static_cast<uint16_t>(static_port), "/big.mp4") : std::vector<double>{0};
  fmt::print("{} random 1 MiB ranges: bridge median {:.3f} ms, static server median {:.3f} ms, ratio {:.2f} (load {})\n",
             ranges, median(bridge_ms), median(static_ms), median(bridge_ms) / median(static_ms), load_average());
  // A failed fork leaves -1 here, and kill with -1 would signal every process this user may
  // signal.
  if (py > 0) {
    ::kill(py, SIGTERM);
    ::waitpid(py, nullptr, 0);
  }

  // 3. GET /state round trips.
  std::vector<double> state_ms;
  const std::string state_req = "GET /state HTTP/1.1\r\nHost: x\r\nX-Zarvo-Secret: " + info.secret + "\r\n\r\n";
  for (int i = 0; i < states; ++i) {
    const auto t0 = Steady::now();
    exchange(info.port, state_req);
    state_ms.push_back(secs_since(t0) * 1000);
  }
  fmt::print("{} GET /state round trips: median {:.3f} ms (load {})\n", states, median(state_ms), load_average());
  // The server stops first, because its routes still point at the social service.
  server.stop(std::chrono::seconds(10));
  social.stop(std::chrono::seconds(10));
  std::error_code ec;
  fs::remove(clip, ec);
  return 0;
}
