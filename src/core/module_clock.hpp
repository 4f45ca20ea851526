#pragma once
// A module's own clock. A module that waits or reads the time takes a Clock in
// its dependencies: the App binds the clock of its services (real_clock()
// unless a test hands its fake), a test building a module its own, so a fake
// clock one module sleeps on moves no other module's time. There is no clock
// of the process: what runs before the App (start-up) takes real_clock().
#include <chrono>

#include "core/clock.hpp"
#include "core/task.hpp"

namespace zarvo {

// Real time.
Clock& real_clock();

namespace rt {

// Waits on the given clock: a fake one returns at once; any other waits on a
// timer of the run time, so the wait honours cancellation.
Task<void> sleep_for(Clock& clock, std::chrono::nanoseconds d);

}  // namespace rt
}  // namespace zarvo
