#pragma once
// A module's own clock. A module that waits or reads the time takes a Clock in
// its dependencies: the App binds real_clock(), a test its fake, so a fake
// clock one module sleeps on moves no other module's time. clock() stays the
// clock of start-up and the shell.
#include <chrono>

#include "core/clock.hpp"
#include "core/task.hpp"

namespace zarvo {

// Real time, whatever clock() is.
Clock& real_clock();

namespace rt {

// Waits on the given clock: a fake one returns at once; any other waits on a
// timer of the run time, so the wait honours cancellation.
Task<void> sleep_for(Clock& clock, std::chrono::nanoseconds d);

}  // namespace rt
}  // namespace zarvo
