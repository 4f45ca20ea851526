// The social service's two hot paths, each beside a bare reference in the
// same run:
//  1. 10,000 text frames from the loopback fake (TLS) through the live socket
//     into the event log and the page's event sink (its share at once, the
//     rest paced), beside a bare Beast client reading the same frames from
//     the same fake;
//  2. pushes into the event log from 4 threads while 10 long polls wait on
//     it, beside the same pushes into a plain locked deque with a condition
//     variable and 10 waiters.
// Usage: social_bench [rounds] [frames]
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "commands/events.hpp"
#include "core/runtime.hpp"
#include "core/module_clock.hpp"
#include "net/http.hpp"
#include "support/fake_server/fake_server.hpp"
#include "settings/settings.hpp"
#include "social/page_events.hpp"
#include "social/social.hpp"
#include "support/fake_social/fake_social.hpp"
#include "support/run_task.hpp"
#include "support/temp_home.hpp"

#include "bench_util.hpp"

using namespace zarvo;
using Steady = std::chrono::steady_clock;
using zarvo::bench::load_average;
using zarvo::bench::median;
using zarvo::bench::secs_since;

namespace {

class CountingSink final : public EventSink {
 public:
  void emit(std::string_view, std::string) override { ++count; }
  std::atomic<uint64_t> count{0};
};

std::string frame(int i) { return fmt::format(R"({{"type":"message","from":"u-{}","text":"hello number {}"}})", i % 50, i); }

void wait_for(const std::function<bool()>& pred) {
  while (!pred()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Frames pushed by the fake, read by the bare client until the last one.
// Wall seconds of a round, and the CPU seconds of this process in it (the
// fake's sending included on both sides): the steadier figure on a busy machine.
struct Took {
  double wall = 0;
  double cpu = 0;
};

Took bare_round(testing::FakeSocial& fake, int frames) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(testing::FakeServer::ca_file());
  tls.set_verify_mode(asio::ssl::verify_peer);
  beast::websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(io, tls);
  asio::ip::tcp::resolver resolver(io);
  asio::connect(beast::get_lowest_layer(ws), resolver.resolve("127.0.0.1", std::to_string(fake.server().port())));
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.handshake("127.0.0.1", std::string(testing::FakeSocial::kBase) + "/ws?token=bare");
  wait_for([&] { return fake.server().ws_open() == 1; });
  const double c0 = zarvo::bench::cpu_s(RUSAGE_SELF);
  const auto t0 = Steady::now();
  for (int i = 0; i < frames; ++i) fake.server().ws_push_text(frame(i));
  beast::flat_buffer buf;
  for (int i = 0; i < frames; ++i) {
    ws.read(buf);
    buf.clear();
  }
  const Took s{secs_since(t0), zarvo::bench::cpu_s(RUSAGE_SELF) - c0};
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).close(ignored);
  wait_for([&] { return fake.server().ws_open() == 0; });
  return s;
}

// The page's sink gets its share of a burst at once and the rest paced (at
// most the gate's hold); the round ends when every frame is in the log and
// the share that goes at once reached the sink. The held rest then drains
// before the next round: the sink's count stays put for a few windows.
Took socket_round(testing::FakeSocial& fake, social::SocialService& social, CountingSink& sink, int frames) {
  const social::PageEventGate::Limits gate{};
  const uint64_t start = social.events_after(~0ull).first;
  const uint64_t seen = sink.count.load();
  const double c0 = zarvo::bench::cpu_s(RUSAGE_SELF);
  const auto t0 = Steady::now();
  for (int i = 0; i < frames; ++i) fake.server().ws_push_text(frame(i));
  wait_for([&] { return social.events_after(~0ull).first >= start + static_cast<uint64_t>(frames); });
  const uint64_t at_once = std::min<uint64_t>(static_cast<uint64_t>(frames), gate.per_window);
  wait_for([&] { return sink.count.load() >= seen + at_once; });
  const Took s{secs_since(t0), zarvo::bench::cpu_s(RUSAGE_SELF) - c0};
  for (uint64_t last = ~0ull; last != sink.count.load();) {
    last = sink.count.load();
    std::this_thread::sleep_for(3 * gate.window);
  }
  return s;
}

struct PlainLog {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<uint64_t, std::string>> q;
  uint64_t last = 0;
  void push(std::string s) {
    {
      std::lock_guard lock(m);
      q.emplace_back(++last, std::move(s));
      while (q.size() > 200) q.pop_front();
    }
    cv.notify_all();
  }
};

template <class Push, class Poll>
double push_round(int per_thread, Push push, Poll poll, std::atomic<bool>& stop) {
  std::vector<std::thread> pollers;
  for (int i = 0; i < 10; ++i) pollers.emplace_back([&] { poll(stop); });
  const auto t0 = Steady::now();
  std::vector<std::thread> pushers;
  for (int t = 0; t < 4; ++t)
    pushers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) push(t, i);
    });
  for (auto& p : pushers) p.join();
  const double s = secs_since(t0);
  stop = true;
  for (auto& p : pollers) p.join();
  stop = false;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const int frames = argc > 2 ? std::atoi(argv[2]) : 10000;
  const std::string load_before = load_average();
  test::TempHome home;
  // The fake service's certificates are the test CA's.
  net::HttpClient http(real_clock(), net::ClientOptions{.extra_ca_file = testing::FakeServer::ca_file()});
  testing::FakeSocial fake;
  accounts::Accounts accounts(home.settings(), http, real_clock(), fake.endpoints());
  accounts::Account a;
  a.id = "offline-Bench";
  a.kind = "offline";
  a.username = "Bench";
  a.uuid = accounts::offline_uuid("Bench");
  (void)accounts.store_account(a);
  fake.add_player("bench-token", "u-bench", "Bench");
  CountingSink sink;
  std::vector<double> ours, bare, pair_ratios, ours_cpu, bare_cpu, cpu_ratios, pushes, plain;
  {
    social::SocialDeps deps;
    deps.settings = &home.settings();
    deps.http = &http;
    deps.endpoints = fake.endpoints();
    deps.events = Events(sink);
    deps.fresh_account = [&]() -> rt::Task<Result<accounts::Account>> { co_return a; };
    social::SocialService social(std::move(deps));
    // The two sides alternate, round by round, so that a change in the
    // machine's load reaches both: a pair's ratio is the figure.
    for (int r = 0; r < rounds; ++r) {
      const size_t greeted = fake.server().ws_received().size();
      social.save_token(a.id, "bench-token");
      auto signed_in = test::run_task(social.sign_in());
      if (!signed_in) {
        fmt::print(stderr, "sign-in failed: {}\n", signed_in.error().render());
        return 1;
      }
      // Connected once the socket sent its presence.
      wait_for([&] { return fake.server().ws_open() == 1; });
      wait_for([&] { return fake.server().ws_received().size() > greeted; });
      const Took mine = socket_round(fake, social, sink, frames);
      social.logout();
      wait_for([&] { return fake.server().ws_open() == 0; });
      const Took theirs = bare_round(fake, frames);
      ours.push_back(mine.wall);
      bare.push_back(theirs.wall);
      pair_ratios.push_back(mine.wall / theirs.wall);
      ours_cpu.push_back(mine.cpu);
      bare_cpu.push_back(theirs.cpu);
      cpu_ratios.push_back(mine.cpu / theirs.cpu);
    }

    const int per_thread = 50000;
    std::atomic<bool> stop{false};
    for (int r = 0; r < rounds; ++r) {
      pushes.push_back(push_round(
          per_thread, [&](int t, int i) { social.push_event(Json{{"type", "voice"}, {"t", t}, {"i", i}}); },
          [&](std::atomic<bool>& done) {
            uint64_t after = social.events_after(~0ull).first;
            while (!done) {
              const uint64_t epoch = social.event_epoch();
              auto [last, events] = social.events_after(after);
              if (events.empty()) social.wait_for_event(epoch, std::chrono::milliseconds(5));
              after = last;
            }
          },
          stop));
      PlainLog log;
      plain.push_back(push_round(
          per_thread, [&](int t, int i) { log.push(Json{{"type", "voice"}, {"t", t}, {"i", i}}.dump()); },
          [&](std::atomic<bool>& done) {
            uint64_t after = 0;
            while (!done) {
              std::unique_lock lock(log.m);
              log.cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return log.last != after; });
              std::vector<std::string> copy;
              for (auto& [n, s] : log.q)
                if (n > after) copy.push_back(s);
              after = log.last;
            }
          },
          stop));
    }
    social.stop(std::chrono::seconds(10));
  }
  accounts.stop(std::chrono::seconds(5));
  http.stop();
  const double o = median(ours), b = median(bare), p = median(pushes), q = median(plain);
  fmt::print("load average {} before, {} after\n", load_before, load_average());
  fmt::print("{} frames through the socket into the log and the sink: {:.1f} ms (bare Beast client {:.1f} ms, "
             "median of the paired rounds' ratios {:.2f} [{:.2f}-{:.2f}], goal <= 1.5)\n",
             frames, o * 1e3, b * 1e3, median(pair_ratios), *std::min_element(pair_ratios.begin(), pair_ratios.end()),
             *std::max_element(pair_ratios.begin(), pair_ratios.end()));
  fmt::print("  CPU of the process in those rounds (the fake's sending included): {:.1f} ms, bare {:.1f} ms, median "
             "of the paired ratios {:.2f} [{:.2f}-{:.2f}]\n",
             median(ours_cpu) * 1e3, median(bare_cpu) * 1e3, median(cpu_ratios),
             *std::min_element(cpu_ratios.begin(), cpu_ratios.end()),
             *std::max_element(cpu_ratios.begin(), cpu_ratios.end()));
  fmt::print("200,000 pushes from 4 threads, 10 long polls: {:.1f} ms (plain locked deque {:.1f} ms, ratio {:.2f}, goal <= 3)\n",
             p * 1e3, q * 1e3, p / q);
  return 0;
}
