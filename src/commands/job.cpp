/*
 * Runs a command's coroutine as a cancellable job and tracks the jobs that have not finished.
 * JobRegistry::make gives each job its own strand, launch arms the deadline and spawns the work
 * there, and finished() cleans up and has the registry forget the job. The signal, the timer and
 * ended_ have no lock and belong to the strand, so cancel() sets an atomic flag and posts the
 * rest. To stop everything, call close() before cancel_all() and then wait_idle(); otherwise a job
 * made in between would run on uncancelled.
 */
#include "commands/job.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/events.hpp"
#include "core/runtime.hpp"
#include "settings/settings.hpp"

namespace zarvo {

Job::Job(std::string name, uint64_t id, Strand strand, std::optional<std::chrono::milliseconds> deadline,
         std::weak_ptr<JobRegistry> registry, Events events)
    : name_(std::move(name)),
      id_(id),
      strand_(std::move(strand)),
      deadline_(deadline),
      registry_(std::move(registry)),
      events_(std::move(events)) {}

void Job::cancel() {
  // Only the first caller posts. The flag is visible at once, while the signal follows when the
  // strand gets to it.
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  rt::asio::post(strand_, [self = shared_from_this()] { self->emit_cancel(); });
}

void Job::emit_cancel() {
  // The posted call may arrive after the coroutine has ended, and then there is nothing left to
  // cancel.
  if (!ended_) signal_.emit(rt::asio::cancellation_type::terminal);
}

void Job::set_task(std::string task) {
  std::lock_guard lock(task_mutex_);
  task_ = std::move(task);
}

std::string Job::task() const {
  std::lock_guard lock(task_mutex_);
  return task_;
}

void Job::progress(std::string_view label, uint64_t done, uint64_t total) const {
  // The copy releases task_mutex_ before the report goes out.
  const std::string task = this->task();
  if (!task.empty()) events_.progress(task, label, done, total);
}

void Job::arm_deadline() {
  if (!deadline_ || ended_) return;
  timer_ = std::make_unique<rt::asio::steady_timer>(strand_);
  timer_->expires_after(*deadline_);
  timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    // finished() cancels the timer, which gives an error here, but a wait that had already expired
    // arrives without one, hence the ended_ check.
    if (ec || self->ended_) return;
    // Stored before cancelled_, so whoever sees the deadline's cancellation also sees that it was
    // the deadline.
    self->timed_out_.store(true, std::memory_order_release);
    self->cancelled_.store(true, std::memory_order_release);
    self->emit_cancel();
  });
}

void Job::launch(std::shared_ptr<Job> job, rt::Task<void> work) {
  job->arm_deadline();
  // The completion handler holds the job, which keeps the signal behind the slot alive as long as
  // the work.
  rt::asio::co_spawn(job->strand(), std::move(work),
                     rt::asio::bind_cancellation_slot(job->slot(), [job](std::exception_ptr) { job->finished(); }));
}

void Job::finished() {
  ended_ = true;
  hold_.reset();
  // The timer's handler holds the job; cancelling it lets both go.
  if (timer_) timer_->cancel();
  // Forgetting comes last, so the hold is already released when wait_idle sees the map empty.
  if (auto reg = registry_.lock()) reg->forget(id_);
}

void Job::answer_leftover(Invocation& inv, const std::string& failure) {
  if (inv.responder.answered()) return;
  if (!failure.empty()) {
    inv.responder.reject(error_to_text(Error(failure)));
  } else if (timed_out()) {
    inv.responder.reject(error_to_text(Error(tr("Operace nestihla doběhnout včas", "The operation did not finish in time"))));
  } else if (cancelled()) {
    inv.responder.reject(error_to_text(Error(tr("Operace byla zrušena", "The operation was cancelled"))));
  }
  // Otherwise the responder's own end answers that the body gave no answer.
}

std::shared_ptr<Job> JobRegistry::make(std::string name, std::optional<std::chrono::milliseconds> deadline) {
  std::shared_ptr<Job> job;
  bool closed = false;
  {
    std::lock_guard lock(mutex_);
    const uint64_t id = next_id_++;
    job = std::make_shared<Job>(std::move(name), id, rt::asio::make_strand(rt::workers().get_executor()), deadline,
                                weak_from_this(), events_);
    jobs_.emplace(id, job);
    // Read under the lock that adds the job: after close(), a job is either in the map for
    // cancel_all to find or cancelled below.
    closed = closed_;
  }
  if (closed) job->cancel();
  return job;
}

void JobRegistry::cancel_all() {
  // Strong references are gathered under the lock, and cancelling and releasing them happens after
  // it is dropped.
  std::vector<std::shared_ptr<Job>> live;
  {
    std::lock_guard lock(mutex_);
    for (auto& [_, weak] : jobs_)
      if (auto j = weak.lock()) live.push_back(std::move(j));
  }
  for (auto& j : live) j->cancel();
}

void JobRegistry::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool JobRegistry::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [&] { return jobs_.empty(); });
}

size_t JobRegistry::running() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void JobRegistry::forget(uint64_t id) {
  std::lock_guard lock(mutex_);
  jobs_.erase(id);
  if (jobs_.empty()) idle_.notify_all();
}

bool is_abort(const std::exception_ptr& ep) {
  if (!ep) return false;
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& ex) {
    return ex.code() == rt::asio::error::operation_aborted;
  } catch (const rt::asio::multiple_exceptions& ex) {
    // A pair of failures is judged by its first exception alone.
    return is_abort(ex.first_exception());
  } catch (...) {
    return false;
  }
}

std::string exception_text(const std::exception_ptr& ep) {
  try {
    if (ep) std::rethrow_exception(ep);
  } catch (const rt::asio::multiple_exceptions& ex) {
    return exception_text(ex.first_exception());
  } catch (const std::exception& ex) {
    // An empty what() falls through to the final text, as a null pointer does.
    if (*ex.what()) return ex.what();
  } catch (...) {
  }
  return "unknown failure";
}

rt::Task<Result<Json>> call_command(Dispatcher& dispatcher, std::string name, Json args) {
  using Answer = rt::asio::experimental::concurrent_channel<void(boost::system::error_code, bool, std::string)>;
  // Shared with the responder: the command may answer after the caller left.
  auto answer = std::make_shared<Answer>(rt::workers().get_executor(), 1);
  Invocation inv;
  inv.name = std::move(name);
  inv.args = std::move(args);
  // The channel's one slot keeps an answer that comes before the wait below begins.
  inv.responder = Responder([answer](bool ok, std::string json) {
    (void)answer->try_send(boost::system::error_code{}, ok, std::move(json));
  });
  dispatcher.dispatch(std::move(inv));
  auto [ec, ok, json] = co_await answer->async_receive(rt::asio::as_tuple(rt::asio::use_awaitable));
  // A cancelled wait is thrown again as a system_error, which start_job recognises as an abort.
  if (ec) throw boost::system::system_error(ec);
  auto value = parse_json(json);
  if (ok) {
    if (!value) co_return std::move(value).error();
    co_return std::move(*value);
  }
  // A failure's answer is its text as a JSON string.
  co_return Error(value && value->is_string() ? value->get<std::string>() : json);
}

}  // namespace zarvo
