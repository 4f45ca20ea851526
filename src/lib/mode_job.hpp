#pragma once
// Runs a command-line mode's task as a job of the App while the calling
// (main) thread waits, and the lines the modes print.
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/post.hpp>

#include "app/app.hpp"
#include "commands/job.hpp"
#include "core/error.hpp"

namespace zarvo {

// One whole line on standard output or standard error, flushed at once so it
// keeps its place among the progress lines other threads print.
inline void out_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}
inline void err_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// body: (Job&) -> rt::Task<int>, the exit status. An exception that escapes
// the body comes back as an error (the mode prints it as its failure).
template <class F>
Result<int> run_mode_job(App& app, std::string name, F body) {
  auto job = app.jobs().make(std::move(name));
  auto promise = std::make_shared<std::promise<Result<int>>>();
  auto done = promise->get_future();
  auto run = [](std::shared_ptr<Job> job, F body, std::shared_ptr<std::promise<Result<int>>> p) -> rt::Task<void> {
    std::string failure;
    try {
      const int status = co_await body(*job);
      p->set_value(status);
      co_return;
    } catch (const std::exception& ex) {
      failure = ex.what();
    } catch (...) {
      failure = "unknown failure";
    }
    p->set_value(Error(failure.empty() ? std::string("unknown failure") : failure));
  };
  // The job's signal and deadline belong to its strand.
  rt::asio::post(job->strand(), [job, work = std::make_shared<rt::Task<void>>(run(job, std::move(body), promise))] {
    Job::launch(job, std::move(*work));
  });
  return done.get();
}

}  // namespace zarvo
