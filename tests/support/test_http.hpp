#pragma once
// The test program's HTTP client, for whatever a test builds that makes
// requests (modules take the client in their dependencies, the network
// layer's functions as their first argument). One per program: its thread
// lives until exit, where it is joined before the run time's pools end, since
// it posts completions into them.
#include <cstdlib>

#include "core/pool_exit.hpp"
#include "net/http.hpp"

namespace zarvo::test {

namespace detail {
inline net::HttpClient*& program_client() {
  static net::HttpClient* client = nullptr;
  return client;
}
}  // namespace detail

// Never destroyed: a task still running at exit finds a stopped client (its
// request ends as canceled) rather than freed memory.
inline net::HttpClient& http() {
  static net::HttpClient* made = [] {
    auto* client = new net::HttpClient();
    detail::program_client() = client;
    rt::before_pools_end([] { detail::program_client()->stop(); });
    // Registered after libcurl's start registered OpenSSL's exit handler, so
    // it runs first: every thread that used OpenSSL has ended by then.
    std::atexit([] {
      detail::program_client()->stop();
      rt::end_pools();
    });
    return client;
  }();
  return *made;
}

}  // namespace zarvo::test
