#pragma once
// Waiting in tests for something another thread or process does: poll with a
// generous limit, never a fixed pause, so a cold run under load still passes.
#include <chrono>
#include <thread>

namespace zarvo::test {

// Polls until pred() holds, for at most `limit`; whether it came to hold.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace zarvo::test
