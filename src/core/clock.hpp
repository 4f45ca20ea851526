#pragma once
// The clock behind retries, polls and time limits. Tests install a fake one so
// that waiting costs nothing and time can be read back.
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

Clock& clock();
// nullptr restores the real clock. Not for production code.
void set_clock_for_tests(Clock* clock);

// A clock that never waits: sleeping advances its time.
class FakeClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return steady_; }
  std::chrono::system_clock::time_point wall() override { return wall_; }
  void sleep(std::chrono::nanoseconds d) override {
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    slept_ += d;
  }
  bool instant() const override { return true; }
  std::chrono::nanoseconds slept() const { return slept_; }

 private:
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1)};
  std::chrono::system_clock::time_point wall_{std::chrono::seconds(1'700'000'000)};
  std::chrono::nanoseconds slept_{0};
};

}  // namespace zarvo
