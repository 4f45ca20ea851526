/*
 * Hands named events with JSON payloads to a sink, and thins out progress reports per task so that
 * a fast loop doesn't flood the receiver. The handles share one core, which holds the sink and the
 * newest unsent report of each task; a timer on the worker pool sends that report when the
 * interval is over. Where both locks are needed, the progress lock is taken before the sink lock.
 * Closing sends what is still held back and then lets go of the sink, so later events are dropped
 * silently. A relay lets the real sink be attached and detached while events flow.
 */
#include "commands/events.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "contract/event_names.hpp"
#include "core/module_clock.hpp"
#include "core/runtime.hpp"

namespace zarvo {

namespace {
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
}  // namespace

struct Events::Core : std::enable_shared_from_this<Core> {
  Core(EventSink& s, Clock& c) : sink(&s), clock(c) {}

  struct TaskProgress {
    std::chrono::steady_clock::time_point last_emit{};
    std::string pending;  // the newest report held back, empty when none
    bool flush_scheduled = false;
  };

  void deliver(std::string_view event, std::string payload) {
    // Shared, so several threads can emit at once while close() waits for them all. A sink must
    // not call close() from inside emit: it would wait for its own lock.
    std::shared_lock lock(sink_mutex);
    if (sink) sink->emit(event, std::move(payload));
  }

  void flush_task(const std::string& task) {
    std::lock_guard lock(progress_mutex);
    auto it = tasks.find(task);
    if (it == tasks.end()) return;
    it->second.flush_scheduled = false;
    if (it->second.pending.empty()) return;
    it->second.last_emit = clock.now();
    // Sent under progress_mutex, so a newer report of the task can't overtake this one.
    deliver(event::kProgress, std::move(it->second.pending));
    it->second.pending.clear();
  }

  // The timer holds the state weakly: once every handle went, a late flush
  // finds nothing to send.
  void schedule_flush(const std::string& task, std::chrono::steady_clock::duration delay) {
    auto timer = std::make_shared<rt::asio::steady_timer>(rt::workers());
    timer->expires_after(delay);
    // The handler owns the timer, since destroying it early would cancel the wait.
    timer->async_wait([timer, task, weak = weak_from_this()](const boost::system::error_code&) {
      if (auto self = weak.lock()) self->flush_task(task);
    });
  }

  void progress(std::string_view task, std::string_view label, uint64_t done, uint64_t total) {
    std::string payload = progress_payload(task, label, done, total);
    const bool first = done == 0;
    const bool last = done >= total;
    std::lock_guard lock(progress_mutex);
    if (closed) return;
    auto now = clock.now();
    std::string key(task);
    TaskProgress& st = tasks[key];
    // With a report sent at 0 ms, one at 30 ms is held and starts a 70 ms timer; one at 60 ms
    // replaces it and goes out at 100 ms. A total of 0 counts as last, so it is never held.
    if (first || last || now - st.last_emit >= kProgressInterval) {
      st.last_emit = now;
      st.pending.clear();
      deliver(event::kProgress, std::move(payload));
      // With a timer still running the entry stays, so a new run of the same task doesn't start a
      // second one.
      if (last && !st.flush_scheduled) tasks.erase(key);
      return;
    }
    st.pending = std::move(payload);
    if (!st.flush_scheduled) {
      st.flush_scheduled = true;
      schedule_flush(key, kProgressInterval - (now - st.last_emit));
    }
  }

  void close() {
    {
      std::lock_guard lock(progress_mutex);
      if (!closed) {
        closed = true;
        for (auto& [task, st] : tasks)
          if (!st.pending.empty()) deliver(event::kProgress, std::move(st.pending));
        tasks.clear();
      }
    }
    // Waits for every report still being handed to the sink.
    std::unique_lock lock(sink_mutex);
    sink = nullptr;
  }

  std::shared_mutex sink_mutex;
  EventSink* sink;  // guarded by sink_mutex; nullptr once closed
  Clock& clock;
  std::mutex progress_mutex;
  bool closed = false;  // guarded by progress_mutex
  std::unordered_map<std::string, TaskProgress> tasks;  // guarded by progress_mutex
};

Events::Events(EventSink& sink) : Events(sink, real_clock()) {}

Events::Events(EventSink& sink, Clock& clock) : core_(std::make_shared<Core>(sink, clock)) {}

void Events::emit(std::string_view event, const Json& payload) const {
  if (core_) core_->deliver(event, dump_json(payload));
}

void Events::emit_raw(std::string_view event, std::string payload_json) const {
  if (core_) core_->deliver(event, std::move(payload_json));
}

void Events::progress(std::string_view task, std::string_view label, uint64_t done, uint64_t total) const {
  if (core_) core_->progress(task, label, done, total);
}

void Events::close() const {
  if (core_) core_->close();
}

void ConsoleSink::emit(std::string_view event, std::string payload_json) {
  if (event != event::kProgress) return;
  Json p = Json::parse(payload_json, nullptr, false);
  if (!p.is_object()) return;
  const uint64_t done = p.value("done", uint64_t{0});
  const uint64_t total = p.value("total", uint64_t{0});
  // Prints only the start and the end: 0/5 and 5/5, but not 3/5.
  if (done != 0 && done != total) return;
  std::string line =
      fmt::format("[{}] {} {}/{}\n", p.value("task", std::string()), p.value("label", std::string()), done, total);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void EventRelay::emit(std::string_view event, std::string payload_json) {
  std::shared_lock lock(mutex_);
  if (sink_) sink_->emit(event, std::move(payload_json));
}

void EventRelay::attach(EventSink* sink) {
  // Waits for emits in progress, so once this returns the relay no longer uses the previous sink.
  // Null detaches.
  std::unique_lock lock(mutex_);
  sink_ = sink;
}

bool EventRelay::attached() const {
  std::shared_lock lock(mutex_);
  return sink_ != nullptr;
}

std::string progress_payload(std::string_view task, std::string_view label, uint64_t done, uint64_t total) {
  return "{\"task\":" + dump_json(Json(std::string(task))) + ",\"label\":" + dump_json(Json(std::string(label))) +
         ",\"done\":" + std::to_string(done) + ",\"total\":" + std::to_string(total) + "}";
}

}  // namespace zarvo
