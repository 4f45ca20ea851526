#pragma once
// The events of what a test program shares between its tests (the dispatcher
// of test::call, the jobs of test::task_job, a suite's module built once):
// they report to one relay, and each test attaches a recorder of its own to
// it (fixtures::GameFilesEnv does). Modules a test builds for itself get that
// test's own Events instead.
#include "commands/events.hpp"

namespace zarvo::test {

// Never destroyed: a pool thread may still report through it at exit.
inline EventRelay& program_relay() {
  static auto* relay = new EventRelay();
  return *relay;
}

inline const Events& program_events() {
  static const auto* events = new Events(program_relay());
  return *events;
}

}  // namespace zarvo::test
