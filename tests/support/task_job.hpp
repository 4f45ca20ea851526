#pragma once
// A job of no command, for tests that call a module's long work directly: it
// reports "progress" under its task as the command's own job would.
#include <memory>
#include <string>

#include "commands/job.hpp"
#include "support/program_events.hpp"

namespace zarvo::test {

// Reports through events: by default the program's relay, which the test's
// recorder is attached to.
inline std::shared_ptr<Job> task_job(std::string task, const Events& events = program_events()) {
  auto job = JobRegistry::create(events)->make("test");
  job->set_task(std::move(task));
  return job;
}

}  // namespace zarvo::test
