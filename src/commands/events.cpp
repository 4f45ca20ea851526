#include "commands/events.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <boost/asio/post.hpp>

#include "contract/event_names.hpp"
#include "core/runtime.hpp"

namespace zarvo {

namespace {

std::atomic<EventSink*> g_sink{nullptr};

constexpr auto kProgressInterval = std::chrono::milliseconds(100);

struct TaskProgress {
  std::chrono::steady_clock::time_point last_emit{};
  std::string pending;  // the newest report held back, empty when none
  bool flush_scheduled = false;
};

std::mutex g_progress_mutex;
std::unordered_map<std::string, TaskProgress> g_progress;

void flush_task(const std::string& task) {
  std::lock_guard lock(g_progress_mutex);
  auto it = g_progress.find(task);
  if (it == g_progress.end()) return;
  it->second.flush_scheduled = false;
  if (it->second.pending.empty()) return;
  EventSink* sink = g_sink.load(std::memory_order_acquire);
  if (!sink) return;
  it->second.last_emit = clock().now();
  sink->emit(event::kProgress, std::move(it->second.pending));
  it->second.pending.clear();
}

void schedule_flush(const std::string& task, std::chrono::steady_clock::duration delay) {
  auto timer = std::make_shared<rt::asio::steady_timer>(rt::workers());
  timer->expires_after(delay);
  timer->async_wait([timer, task](const boost::system::error_code&) { flush_task(task); });
}

}  // namespace

void EventRelay::emit(std::string_view event, std::string payload_json) {
  std::shared_lock lock(mutex_);
  if (sink_) sink_->emit(event, std::move(payload_json));
}

void EventRelay::attach(EventSink* sink) {
  std::unique_lock lock(mutex_);
  sink_ = sink;
}

bool EventRelay::attached() const {
  std::shared_lock lock(mutex_);
  return sink_ != nullptr;
}

void set_app_handle(EventSink* sink) {
  EventSink* expected = nullptr;
  g_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel);
}

EventSink* app_handle() { return g_sink.load(std::memory_order_acquire); }

void emit_event_raw(std::string_view event, std::string payload_json) {
  if (EventSink* sink = app_handle()) sink->emit(event, std::move(payload_json));
}

void emit_event(std::string_view event, const Json& payload) {
  if (EventSink* sink = app_handle()) sink->emit(event, dump_json(payload));
}

std::string progress_payload(std::string_view task, std::string_view label, uint64_t done, uint64_t total) {
  return "{\"task\":" + dump_json(Json(std::string(task))) + ",\"label\":" + dump_json(Json(std::string(label))) +
         ",\"done\":" + std::to_string(done) + ",\"total\":" + std::to_string(total) + "}";
}

void emit_progress(std::string_view task, std::string_view label, uint64_t done, uint64_t total) {
  EventSink* sink = app_handle();
  if (!sink) {
    if (done == 0 || done == total) {
      std::string line = fmt::format("[{}] {} {}/{}\n", task, label, done, total);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    return;
  }
  std::string payload = progress_payload(task, label, done, total);
  const bool first = done == 0;
  const bool last = done >= total || (done == 1 && total == 0);
  std::lock_guard lock(g_progress_mutex);
  auto now = clock().now();
  std::string key(task);
  TaskProgress& st = g_progress[key];
  if (first || last || now - st.last_emit >= kProgressInterval) {
    st.last_emit = now;
    st.pending.clear();
    sink->emit(event::kProgress, std::move(payload));
    if (last && !st.flush_scheduled) g_progress.erase(key);
    return;
  }
  st.pending = std::move(payload);
  if (!st.flush_scheduled) {
    st.flush_scheduled = true;
    schedule_flush(key, kProgressInterval - (now - st.last_emit));
  }
}

void reset_events_for_tests() {
  g_sink.store(nullptr);
  std::lock_guard lock(g_progress_mutex);
  g_progress.clear();
}

}  // namespace zarvo
