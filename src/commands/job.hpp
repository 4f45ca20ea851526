#pragma once
// One job per long piece of work: a cancellation signal bound to its coroutine,
// an optional deadline that cancels it, and coalesced progress. Include only
// where coroutines are written; it pulls in Asio.
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "commands/invocation.hpp"
#include "commands/results.hpp"
#include "core/runtime.hpp"

namespace zarvo {

class JobRegistry;

class Job : public std::enable_shared_from_this<Job> {
 public:
  using Strand = rt::asio::strand<rt::asio::thread_pool::executor_type>;

  const std::string& name() const { return name_; }
  uint64_t id() const { return id_; }
  // The job's own serial executor: its coroutine, its deadline and the
  // cancellation signal all live here, because a signal is not thread-safe.
  const Strand& strand() const { return strand_; }

  // Asks the job to stop; callable from any thread, any number of times. The
  // operation the coroutine awaits ends with operation_aborted, and every
  // later co_await of an operation throws.
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  bool timed_out() const { return timed_out_.load(std::memory_order_acquire); }
  // A lower layer's own "canceled" error after this job was cancelled is the
  // job's cancellation or deadline: a body that answers itself leaves such an
  // error unanswered, so that the user reads the job's text.
  bool stopped_by(const Error& e) const { return e.canceled && cancelled(); }

  // What the job's "progress" events are about (an instance's id: the page
  // shows them there). Set by the body before its work reports; a job without
  // one reports nothing.
  void set_task(std::string task);
  std::string task() const;
  // A "progress" event under the job's task, coalesced like every other
  // progress report. Callable from any thread.
  void progress(std::string_view label, uint64_t done, uint64_t total) const;
  // Where the job reports: its registry's events (the App's).
  const Events& events() const { return events_; }

  // Only for the job's own start (on the strand): the slot its coroutine is bound to.
  rt::asio::cancellation_slot slot() { return signal_.slot(); }
  // The deadline's timer starts now; on the strand.
  void arm_deadline();
  // The job's own start, on its strand: arms the deadline and spawns work
  // there, bound to the job's slot; finished() runs once work has ended. Not a
  // template, so that the spawn onto the strand is compiled once rather than
  // in every unit that starts a job.
  static void launch(std::shared_ptr<Job> job, rt::Task<void> work);
  // Keeps hold until the job ends (a turn at a gate); before the job starts.
  void hold_until_finished(std::shared_ptr<void> hold) { hold_ = std::move(hold); }
  // The coroutine ended (on the strand): the deadline is dropped and the
  // registry forgets the job.
  void finished();

  // Answers inv when the body left it unanswered: the failure text, or the
  // cancellation or deadline text. Logs through the command boundary.
  void answer_leftover(Invocation& inv, const std::string& failure);

  Job(std::string name, uint64_t id, Strand strand, std::optional<std::chrono::milliseconds> deadline,
      std::weak_ptr<JobRegistry> registry, Events events = {});

 private:
  void emit_cancel();

  std::string name_;
  uint64_t id_;
  Strand strand_;
  std::optional<std::chrono::milliseconds> deadline_;
  std::weak_ptr<JobRegistry> registry_;
  Events events_;
  rt::asio::cancellation_signal signal_;
  std::unique_ptr<rt::asio::steady_timer> timer_;
  mutable std::mutex task_mutex_;
  std::string task_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> timed_out_{false};
  bool ended_ = false;  // on the strand
  std::shared_ptr<void> hold_;
};

// Every running job, so that stopping the program can cancel them and wait
// until they are gone.
class JobRegistry : public std::enable_shared_from_this<JobRegistry> {
 public:
  // Its jobs report through events (none: they report nothing).
  static std::shared_ptr<JobRegistry> create(Events events = {}) {
    return std::shared_ptr<JobRegistry>(new JobRegistry(std::move(events)));
  }

  // A new job on its own strand of the worker pool. After close() the job is
  // born cancelled, so it answers at once without doing any work.
  std::shared_ptr<Job> make(std::string name, std::optional<std::chrono::milliseconds> deadline = std::nullopt);
  void cancel_all();
  // Refuses new work: later jobs start cancelled.
  void close();
  // Waits until no job runs; false when the limit passed first.
  bool wait_idle(std::chrono::milliseconds limit);
  size_t running() const;

  void forget(uint64_t id);

 private:
  explicit JobRegistry(Events events) : events_(std::move(events)) {}

  const Events events_;

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::unordered_map<uint64_t, std::weak_ptr<Job>> jobs_;
  uint64_t next_id_ = 1;
  bool closed_ = false;
};

// One command of `dispatcher` called from a coroutine of the program itself
// (the in-game bridge) exactly as the page calls it, through the same gate,
// job and progress: its answer as JSON, or its error text. Cancelling the
// caller stops the wait, not the command.
rt::Task<Result<Json>> call_command(Dispatcher& dispatcher, std::string name, Json args);

// Whether an exception is the run time's abort, also nested in a `||`'s pair.
bool is_abort(const std::exception_ptr& ep);
// What an exception says ("unknown failure" when nothing), nested pairs unwrapped.
std::string exception_text(const std::exception_ptr& ep);

// Starts body as inv's job: a coroutine on the job's strand with the job's
// cancellation slot bound to it. Whatever escapes the body (an exception, a
// cancellation, a missing answer) becomes one error answer. Called on the
// job's strand.
template <class F>
void start_job(std::shared_ptr<Job> job, Invocation inv, F body) {
  auto run = [](std::shared_ptr<Job> job, Invocation inv, F body) -> rt::Task<void> {
    std::string failure;
    if (!job->cancelled()) {
      try {
        using Awaited = typename decltype(body(inv, *job))::value_type;
        if constexpr (std::is_void_v<Awaited>) {
          co_await body(inv, *job);
        } else {
          Awaited result = co_await body(inv, *job);
          // A lower layer's own "canceled" error is the job's cancellation or
          // deadline, answered in the user's words below.
          bool stopped = false;
          if constexpr (requires { job->stopped_by(result.error()); })
            stopped = !result.ok() && job->stopped_by(result.error());
          if (!stopped && !inv.responder.answered()) answer(inv, std::move(result));
        }
      } catch (const boost::system::system_error& ex) {
        // The abort that a cancellation causes is answered as the cancellation.
        if (!(job->cancelled() && ex.code() == rt::asio::error::operation_aborted)) failure = ex.what();
      } catch (const rt::asio::multiple_exceptions& ex) {
        // Both sides of a `||` threw: when the cancellation ended them, the
        // caller hears of its cancellation, not of "multiple exceptions".
        if (!(job->cancelled() && is_abort(ex.first_exception()))) failure = exception_text(ex.first_exception());
      } catch (const std::exception& ex) {
        failure = ex.what();
        if (failure.empty()) failure = "unknown failure";
      } catch (...) {
        failure = "unknown failure";
      }
    }
    job->answer_leftover(inv, failure);
  };
  auto work = run(job, std::move(inv), std::move(body));
  Job::launch(std::move(job), std::move(work));
}

// An asynchronous command's body. F: (Invocation&, Job&) -> rt::Task<void>
// (answers inv itself) or rt::Task<Result<Json>> / rt::Task<Status> (answered
// from its value). deadline: the job is cancelled once it runs that long.
template <class F>
Command task(F body, std::optional<std::chrono::milliseconds> deadline = std::nullopt) {
  Command c;
  c.kind = Command::Kind::Task;
  c.deadline = deadline;
  c.start = [body = std::move(body)](Invocation&& inv, std::shared_ptr<Job> job) {
    start_job(std::move(job), std::move(inv), body);
  };
  return c;
}

}  // namespace zarvo
