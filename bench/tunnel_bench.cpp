// World sharing's tunnel against plain TCP forwarding by socat, side by side
// in one run on loopback. Each end of the tunnel is a process of its own (so
// that each end's CPU time is its own): a client connects to the guest's
// loopback listener, whose connections become streams of one QUIC connection
// to the host, which connects each to a target server here. socat forwards
// the same client connections to the same target.
//   - bulk: 200 MB through one connection into a sink; time and CPU per MB;
//   - ping-pong: 64 bytes to an echo server and back, one at a time; median;
//   - memory: 8 connections (8 streams of the one QUIC connection) sending
//     25 MB each at once; the resident growth of each end.
// Not a test: run by hand (needs socat); its figures go into
// docs/performance.md.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "bench_util.hpp"
#include "tcp_sink.hpp"
#include "logger/log.hpp"
#include "world/fixture.hpp"
#include "world/world.hpp"

namespace zarvo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Steady = std::chrono::steady_clock;

const size_t kBulk = bench::smoke_or<size_t>(1u << 20, 200u * 1024 * 1024);
constexpr size_t kStreams = 8;
const int kPingWarmup = bench::smoke_or(5, 200);
const int kPings = bench::smoke_or(20, 2000);

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "tunnel_bench: %s\n", why.c_str());
  std::exit(1);
}

// ------------------------------------------------------------ plain sockets

int tcp_connect(uint16_t port) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    // socat may not listen yet: the bench's only wait on another program.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  die("cannot connect to port " + std::to_string(port));
}

int tcp_listen(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) die("listen");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}


bool read_all(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = ::recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The target the tunnel's host and socat connect to: a sink that counts what
// it got, or an echo server.
using Target = bench::TcpSink;

// ------------------------------------------------------------ the two ends

// A child process running one end, spoken to by lines over two pipes.
struct Child {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
  std::string ask(const std::string& line) {
    std::fprintf(to, "%s\n", line.c_str());
    std::fflush(to);
    char buf[65536];
    if (!std::fgets(buf, sizeof buf, from)) die("an end of the tunnel went away");
    std::string out(buf);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    if (out.rfind("failed", 0) == 0) die(out);
    return out;
  }
};

std::string after(const std::string& line, const std::string& word) {
  if (line.rfind(word + " ", 0) != 0) die("unexpected answer: " + line);
  return line.substr(word.size() + 1);
}

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string f(field);
  while (std::getline(in, line))
    if (line.rfind(f, 0) == 0) return std::strtol(line.c_str() + f.size(), nullptr, 10);
  return -1;
}

// "stats": CPU seconds so far and the resident set; "mark" also starts a new
// peak (VmHWM) from the resident set of now.
std::string stats_line(bool mark) {
  if (mark) {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
  }
  std::ostringstream out;
  out << "stats " << bench::cpu_s(RUSAGE_SELF) << ' ' << status_kb("VmRSS:") << ' ' << status_kb("VmHWM:");
  return out.str();
}

// The guest's loopback listener: each connection becomes a stream of the one
// connection to the host, copied both ways on the endpoint's strand.
rt::Task<void> serve_listener(rt::TaskScope* scope, std::shared_ptr<tcp::acceptor> acc, world::GuestLink link) {
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto stream = co_await link.conn->open_stream();
    if (!stream) co_return;
    (void)scope->spawn_on(link.endpoint->executor(), world::proxy_stream(std::move(sock), std::move(*stream)));
  }
}

// Runs task on the given strand and waits for its value.
template <class T>
T on_strand(rt::TaskScope& scope, asio::any_io_executor strand, rt::Task<T> task) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  if (!scope.spawn_on(strand,
                      [](rt::Task<T> t, std::shared_ptr<std::promise<T>> p) -> rt::Task<void> {
                        p->set_value(co_await std::move(t));
                      }(std::move(task), p)))
    die("scope stopped");
  return f.get();
}

int run_end(const std::string& role) {
  reset_log_for_tests({});
  int rc = 0;
  const bool own_thread = std::getenv("ZARVO_BENCH_POOL") == nullptr;
  asio::io_context net(1);
  auto guard = asio::make_work_guard(net);
  std::thread net_thread([&] { net.run(); });
  {
    test::LoopbackP2p t;
    if (own_thread) t.p2p.net = net.get_executor();
    std::optional<world::CandidateSet> gathered;
    std::optional<world::GuestLink> link;
    std::shared_ptr<tcp::acceptor> acc;
    std::string line;
    char buf[65536];
    while (std::fgets(buf, sizeof buf, stdin)) {
      line = buf;
      while (!line.empty() && line.back() == '\n') line.pop_back();
      std::string out;
      if (line == "stats" || line == "mark") {
        out = stats_line(line == "mark");
      } else if (role == "guest" && line == "gather") {
        auto g = test::on_scope(t.scope, world::gather(t.p2p));
        if (!g) {
          out = "failed " + g.error().render();
        } else {
          out = "addrs " + nlohmann::json(g->addrs).dump();
          gathered = std::move(*g);
        }
      } else if (role == "host" && line.rfind("guest ", 0) == 0) {
        std::istringstream in(line.substr(6));
        uint16_t port = 0;
        in >> port;
        std::string rest;
        std::getline(in, rest);
        auto h = test::on_scope(t.scope, world::start_host_endpoint(t.p2p, "bench", nlohmann::json::parse(rest), port));
        out = h ? "answer " + nlohmann::json{{"addrs", h->addrs}, {"cert", h->fingerprint}}.dump()
                : "failed " + h.error().render();
      } else if (role == "guest" && line.rfind("connect ", 0) == 0 && gathered) {
        auto reply = nlohmann::json::parse(line.substr(8));
        auto set = std::move(*gathered);
        gathered.reset();
        auto connect = [](test::LoopbackP2p* t, nlohmann::json reply, world::CandidateSet set,
                        std::optional<world::GuestLink>* link,
                        std::shared_ptr<tcp::acceptor>* acc) -> rt::Task<Result<uint16_t>> {
              auto l = co_await world::connect_to_host(t->p2p, reply, std::move(set));
              if (!l) co_return l.error();
              auto a = std::make_shared<tcp::acceptor>(l->endpoint->executor(),
                                                       tcp::endpoint(asio::ip::address_v4::loopback(), 0));
              const uint16_t port = a->local_endpoint().port();
              if (!t->scope.spawn_on(l->endpoint->executor(), serve_listener(&t->scope, a, *l)))
                co_return Error::stopped();
              *link = std::move(*l);
              *acc = std::move(a);
              co_return port;
            };
        auto task = connect(&t, reply, std::move(set), &link, &acc);
        auto r = own_thread ? on_strand(t.scope, asio::make_strand(net), std::move(task))
                            : test::on_scope(t.scope, std::move(task));
        out = r ? "listening " + std::to_string(*r) : "failed " + r.error().render();
      } else if (line == "quit") {
        if (link) {
          on_strand(t.scope, link->endpoint->executor(), [](std::optional<world::GuestLink>* link,
                                     std::shared_ptr<tcp::acceptor>* acc) -> rt::Task<bool> {
            (*link)->conn->close(0, "done");
            boost::system::error_code ec;
            (*acc)->close(ec);
            co_await (*link)->endpoint->wait_idle();
            co_return true;
          }(&link, &acc));
        }
        std::printf("bye\n");
        std::fflush(stdout);
        break;
      } else {
        out = "failed unknown command " + line;
        rc = 1;
      }
      std::printf("%s\n", out.c_str());
      std::fflush(stdout);
    }
    acc.reset();
    link.reset();
  }
  guard.reset();
  net.stop();
  net_thread.join();
  rt::shutdown();
  return rc;
}

Child start_end(const std::string& role) {
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    // A fresh program rather than a copy of this one, which runs threads.
    ::dup2(down[0], 0);
    ::dup2(up[1], 1);
    ::alarm(600);
    ::execl("/proc/self/exe", "tunnel_bench", "--end", role.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(down[0]);
  ::close(up[1]);
  return Child{pid, ::fdopen(down[1], "w"), ::fdopen(up[0], "r")};
}

void stop_end(Child& c) {
  c.ask("quit");
  std::fclose(c.to);
  std::fclose(c.from);
  int st = 0;
  ::waitpid(c.pid, &st, 0);
}

struct Stats {
  double cpu = 0;
  long rss = 0;
  long hwm = 0;
};
Stats stats_of(Child& c, bool mark = false) {
  std::istringstream in(after(c.ask(mark ? "mark" : "stats"), "stats"));
  Stats s;
  in >> s.cpu >> s.rss >> s.hwm;
  return s;
}

// One tunnel, host and guest connected, the guest listening; the host's
// connections go to target_port.
struct Tunnel {
  Child host = start_end("host");
  Child guest = start_end("guest");
  uint16_t port = 0;
  explicit Tunnel(uint16_t target_port) {
    const auto addrs = after(guest.ask("gather"), "addrs");
    const auto answer = after(host.ask("guest " + std::to_string(target_port) + " " + addrs), "answer");
    port = static_cast<uint16_t>(std::stoi(after(guest.ask("connect " + answer), "listening")));
  }
  ~Tunnel() {
    stop_end(guest);
    stop_end(host);
  }
};

// socat forwarding one connection from a port of its own to target_port.
struct Socat {
  pid_t pid = -1;
  uint16_t port = 0;
  explicit Socat(uint16_t target_port) {
    // A port nothing listens on now; socat binds it with reuseaddr.
    const int probe = tcp_listen(port);
    ::close(probe);
    const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,nodelay";
    const std::string target = "TCP:127.0.0.1:" + std::to_string(target_port) + ",nodelay";
    pid = ::fork();
    if (pid == 0) {
      ::execlp("socat", "socat", listen.c_str(), target.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
  }
  // CPU seconds socat used, once it ended (it ends with its one connection).
  double wait_cpu() {
    int st = 0;
    rusage ru{};
    ::wait4(pid, &st, 0, &ru);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) die("socat failed (is it installed?)");
    return bench::cpu_s(ru);
  }
};

// ------------------------------------------------------------ measurements

// Seconds for `bytes` from a client on `port` to arrive at the sink.
double push(uint16_t port, const Target& sink, size_t bytes) {
  const int fd = tcp_connect(port);
  const size_t before = sink.got();
  std::vector<char> chunk(1 << 16, 'x');
  const auto start = Steady::now();
  for (size_t sent = 0; sent < bytes; sent += chunk.size())
    if (!bench::send_all(fd, chunk.data(), std::min(chunk.size(), bytes - sent))) die("the client's connection broke");
  ::shutdown(fd, SHUT_WR);
  while (sink.got() - before < bytes) std::this_thread::sleep_for(std::chrono::microseconds(100));
  const double secs = std::chrono::duration<double>(Steady::now() - start).count();
  ::close(fd);
  return secs;
}

struct Pings {
  double median_ms = 0;
  double p99_ms = 0;
};
Pings ping_pong(uint16_t port) {
  const int fd = tcp_connect(port);
  char out[64], back[64];
  std::memset(out, 'p', sizeof out);
  std::vector<double> ms;
  ms.reserve(kPings);
  for (int i = 0; i < kPingWarmup + kPings; ++i) {
    const auto t0 = Steady::now();
    if (!bench::send_all(fd, out, sizeof out) || !read_all(fd, back, sizeof back)) die("ping-pong broke");
    if (i >= kPingWarmup) ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  ::close(fd);
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100]};
}

}  // namespace
}  // namespace zarvo

int main(int argc, char** argv) {
  using namespace zarvo;
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 3 && std::string(argv[1]) == "--end") return run_end(argv[2]);
  // Which measurements: bulk, ping, memory (all when none is named).
  auto wanted = [&](const char* name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (std::string(argv[i]) == name) return true;
    return false;
  };
  const double mb = static_cast<double>(kBulk) / (1024 * 1024);
  std::printf("load before: %s\n", bench::load_average().c_str());

  // Bulk: 200 MB, tunnel then socat.
  if (wanted("bulk")) {
    Target sink(false);
    double tunnel_s = 0, guest_cpu = 0, host_cpu = 0;
    {
      Tunnel t(sink.port());
      const auto g0 = stats_of(t.guest), h0 = stats_of(t.host);
      tunnel_s = push(t.port, sink, kBulk);
      guest_cpu = stats_of(t.guest).cpu - g0.cpu;
      host_cpu = stats_of(t.host).cpu - h0.cpu;
    }
    Socat socat(sink.port());
    const double socat_s = push(socat.port, sink, kBulk);
    const double socat_cpu = socat.wait_cpu();
    std::printf("bulk 200 MB, tunnel: %.2f s (%.0f MB/s); CPU per MB: guest %.2f ms, host %.2f ms\n", tunnel_s,
                mb / tunnel_s, guest_cpu * 1000 / mb, host_cpu * 1000 / mb);
    std::printf("bulk 200 MB, socat:  %.2f s (%.0f MB/s); CPU per MB: socat %.2f ms\n", socat_s, mb / socat_s,
                socat_cpu * 1000 / mb);
    std::printf("bulk tunnel / socat throughput: %.2f\n", socat_s / tunnel_s);
  }

  // Ping-pong: 64 bytes to an echo server and back.
  if (wanted("ping")) {
    Target echo(true);
    Pings tunnel;
    {
      Tunnel t(echo.port());
      tunnel = ping_pong(t.port);
    }
    Socat socat(echo.port());
    const Pings plain = ping_pong(socat.port);
    (void)socat.wait_cpu();
    std::printf("ping-pong 64 B x %d, tunnel: median %.3f ms, p99 %.3f ms\n", kPings, tunnel.median_ms, tunnel.p99_ms);
    std::printf("ping-pong 64 B x %d, socat:  median %.3f ms, p99 %.3f ms\n", kPings, plain.median_ms, plain.p99_ms);
    std::printf("ping-pong median, tunnel - socat: %+.3f ms\n", tunnel.median_ms - plain.median_ms);
  }

  // Memory: 8 streams of one connection at full speed.
  if (wanted("memory")) {
    Target sink(false);
    Tunnel t(sink.port());
    const auto g0 = stats_of(t.guest, true), h0 = stats_of(t.host, true);
    const size_t each = kBulk / kStreams;
    const auto start = Steady::now();
    std::vector<std::thread> clients;
    std::vector<double> secs(kStreams);
    for (size_t i = 0; i < kStreams; ++i) clients.emplace_back([&, i] {
      const int fd = tcp_connect(t.port);
      std::vector<char> chunk(1 << 16, 'y');
      for (size_t sent = 0; sent < each; sent += chunk.size())
        if (!bench::send_all(fd, chunk.data(), std::min(chunk.size(), each - sent))) die("a client's connection broke");
      ::shutdown(fd, SHUT_WR);
      char b;
      (void)::recv(fd, &b, 1, 0);  // the end of the stream, once the host closed its side
      ::close(fd);
    });
    while (sink.got() < kStreams * each) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double all_s = std::chrono::duration<double>(Steady::now() - start).count();
    for (auto& c : clients) c.join();
    const auto g1 = stats_of(t.guest), h1 = stats_of(t.host);
    std::printf("8 streams x 25 MB at once: %.2f s (%.0f MB/s)\n", all_s, mb / all_s);
    std::printf("resident growth: guest %.1f MB (%ld -> peak %ld KiB), host %.1f MB (%ld -> peak %ld KiB)\n",
                static_cast<double>(g1.hwm - g0.rss) / 1024, g0.rss, g1.hwm,
                static_cast<double>(h1.hwm - h0.rss) / 1024, h0.rss, h1.hwm);
  }
  std::printf("load after: %s\n", bench::load_average().c_str());
  return 0;
}
