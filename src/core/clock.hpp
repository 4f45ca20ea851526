#pragma once
// The clock behind retries, polls and time limits. Whoever waits or reads the
// time takes one in its dependencies; a test hands a fake one so that waiting
// costs nothing and time can be read back.
#include <atomic>
#include <chrono>

namespace zarvo {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual std::chrono::system_clock::time_point wall() = 0;
  // Blocks the calling thread (the real clock) or advances time (a fake one).
  virtual void sleep(std::chrono::nanoseconds d) = 0;
  // A fake clock's sleeps return at once, also for asynchronous waits.
  virtual bool instant() const { return false; }
};

// A clock that never waits: sleeping advances its time. Tasks on several pool
// threads sleep on it and read it at once.
class FakeClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override {
    return kSteadyStart + std::chrono::duration_cast<std::chrono::steady_clock::duration>(slept());
  }
  std::chrono::system_clock::time_point wall() override {
    return kWallStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(slept());
  }
  void sleep(std::chrono::nanoseconds d) override { slept_ns_.fetch_add(d.count()); }
  bool instant() const override { return true; }
  std::chrono::nanoseconds slept() const { return std::chrono::nanoseconds(slept_ns_.load()); }

 private:
  static constexpr std::chrono::steady_clock::time_point kSteadyStart{std::chrono::hours(1)};
  static constexpr std::chrono::system_clock::time_point kWallStart{std::chrono::seconds(1'700'000'000)};
  std::atomic<std::chrono::nanoseconds::rep> slept_ns_{0};
};

}  // namespace zarvo
