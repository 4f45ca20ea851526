#pragma once
// What every benchmark here measures with: wall and CPU seconds, the peak
// resident set, the load average printed beside each figure, the median of
// rounds, and a task run to its end from a plain main().
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"

namespace zarvo::bench {

// The test script runs every benchmark once with ZARVO_BENCH_SMOKE=1 (tiny
// sizes, one round) so that one that crashes or no longer works is caught;
// its figures then mean nothing.
inline bool smoke() {
  const char* v = std::getenv("ZARVO_BENCH_SMOKE");
  return v && *v && std::string(v) != "0";
}
template <class T>
T smoke_or(T tiny, T full) {
  return smoke() ? tiny : full;
}

inline double secs_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The first figure of /proc/loadavg: a figure taken on a busy machine says so.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a;
  in >> a;
  return a;
}

// Peak resident set of this process, in KiB (-1 when unknown).
inline long vm_hwm_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// CPU seconds (user + system) of this process (RUSAGE_SELF), of the
// children waited for so far (RUSAGE_CHILDREN); or of one usage record (a
// child's from wait4).
inline double cpu_s(const struct rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
inline double cpu_s(int who) {
  struct rusage ru {};
  ::getrusage(who, &ru);
  return cpu_s(ru);
}

// The upper median: the middle round of an odd count.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The least of the rounds.
inline double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Runs a shell command and gives back what it printed; status is pclose's
// (-1 when it could not start).
inline std::string run_capture(const std::string& cmd, int& status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = ::pclose(p);
  return out;
}

// Runs a task on the worker pool and waits for its value.
template <class T>
T run(rt::Task<T> task) {
  auto wrap = [](rt::Task<T> t) -> rt::Task<std::optional<T>> { co_return std::optional<T>(co_await std::move(t)); };
  auto work = wrap(std::move(task));
  return std::move(*rt::asio::co_spawn(rt::workers(), std::move(work), rt::asio::use_future).get());
}

}  // namespace zarvo::bench
