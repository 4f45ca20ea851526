#pragma once
// The test program's HTTP client, for whatever a test builds that makes
// requests (modules take the client in their dependencies, the network
// layer's functions as their first argument). One per program: its thread
// lives until exit, where it is joined before the run time's pools end, since
// it posts completions into them. Its retry and fallback waits run in real
// time: a test whose requests may wait (busy answers, failed attempts) builds
// a client of its own on its fake clock, as the fixtures do, or, for modules
// shared by all tests of a program, takes instant_http(). Every client a test
// builds for its modules trusts the test CA (client_options()), since tests
// reach only their own loopback servers; one that must see the system's
// trust store builds a client without it.
#include <atomic>
#include <chrono>
#include <cstdlib>

#include "core/clock.hpp"
#include "core/module_clock.hpp"
#include "core/pool_exit.hpp"
#include "net/http.hpp"
#include "support/fake_server/fake_server.hpp"

namespace zarvo::test {

// Real time, except that a wait returns at once and moves this clock on by
// its length: a client on it asks again at once, while Retry-After dates and
// cache ages are still read against the real time.
class InstantClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override {
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(ahead());
  }
  std::chrono::system_clock::time_point wall() override {
    return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(ahead());
  }
  void sleep(std::chrono::nanoseconds d) override { ahead_ns_.fetch_add(d.count()); }
  bool instant() const override { return true; }

 private:
  std::chrono::nanoseconds ahead() const { return std::chrono::nanoseconds(ahead_ns_.load()); }
  std::atomic<std::chrono::nanoseconds::rep> ahead_ns_{0};
};

// A test's client options: the test CA as the whole trust store, else the
// defaults; add to them what the test needs (lanes, connect-to map, limits).
inline net::ClientOptions client_options() {
  return net::ClientOptions{.extra_ca_file = zarvo::testing::FakeServer::ca_file()};
}

namespace detail {
inline net::HttpClient*& program_client() {
  static net::HttpClient* client = nullptr;
  return client;
}
inline net::HttpClient*& instant_client() {
  static net::HttpClient* client = nullptr;
  return client;
}
inline void stop_program_clients() {
  if (program_client()) program_client()->stop();
  if (instant_client()) instant_client()->stop();
}
// Once, after the first client started libcurl: registered after libcurl's
// start registered OpenSSL's exit handler, so it runs first and every thread
// that used OpenSSL has ended by then.
inline void arrange_exit() {
  static const bool arranged = [] {
    rt::before_pools_end(stop_program_clients);
    std::atexit([] {
      stop_program_clients();
      rt::end_pools();
    });
    return true;
  }();
  (void)arranged;
}
}  // namespace detail

// Never destroyed: a task still running at exit finds a stopped client (its
// request ends as canceled) rather than freed memory.
inline net::HttpClient& http() {
  static net::HttpClient* made = [] {
    auto* client = new net::HttpClient(real_clock(), client_options());
    detail::program_client() = client;
    detail::arrange_exit();
    return client;
  }();
  return *made;
}

// A client as lasting as the program's whose retry and fallback pauses cost
// nothing (InstantClock), for modules a test program builds once and shares
// between its tests, where no test's own fake clock can serve.
inline net::HttpClient& instant_http() {
  static net::HttpClient* made = [] {
    // Never destroyed either, so it outlives the client at exit.
    auto* client = new net::HttpClient(*new InstantClock(), client_options());
    detail::instant_client() = client;
    detail::arrange_exit();
    return client;
  }();
  return *made;
}

}  // namespace zarvo::test
