#pragma once
// A job of no command, for tests that call a module's long work directly: it
// reports "progress" under its task as the command's own job would.
#include <memory>
#include <string>

#include "commands/job.hpp"

namespace zarvo::test {

inline std::shared_ptr<Job> task_job(std::string task) {
  auto job = JobRegistry::create()->make("test");
  job->set_task(std::move(task));
  return job;
}

}  // namespace zarvo::test
