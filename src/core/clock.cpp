/*
 * Supplies the system-backed clock, one stateless instance shared by all callers, and formats wall
 * times as local-time text.
 */
#include "core/clock.hpp"
#include "core/module_clock.hpp"
#include "core/stamp.hpp"

#include <ctime>
#include <thread>

namespace zarvo {

namespace {
class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall() override { return std::chrono::system_clock::now(); }
  void sleep(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

RealClock g_real;
}  // namespace

Clock& real_clock() { return g_real; }

// Fixed-width fields, largest unit first, make stamps sort as text by local time, as in
// 2024-01-31_09-05-07.
std::string local_stamp(std::chrono::system_clock::time_point at) { return local_stamp(at, "%Y-%m-%d_%H-%M-%S"); }

std::string local_stamp(std::chrono::system_clock::time_point at, const char* format) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  // Fills the caller's struct, where localtime would return a static buffer that threads share.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

}  // namespace zarvo
