#pragma once
// Events to the page and the "progress" event.
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace zarvo {

// The process-wide application handle as far as events go: whatever delivers
// events to every window (the desktop shell, or a test channel).
class EventSink {
 public:
  virtual ~EventSink() = default;
  // payload_json is an encoded JSON value. Callable from any thread.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// Hands events on to the sink attached to it, and drops them while none is:
// start-up builds one for the App's events before the shell's windows exist,
// and the shell attaches them once the main window does.
class EventRelay final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override;
  // Attaches (or with nullptr detaches) the sink. Returns once no event is
  // still being handed to the previous one, so its owner may then destroy it.
  void attach(EventSink* sink);
  bool attached() const;

 private:
  mutable std::shared_mutex mutex_;
  EventSink* sink_ = nullptr;
};

// Set once in the setup step; never cleared. Command-line modes never set it.
void set_app_handle(EventSink* sink);
EventSink* app_handle();

// Does nothing while no handle is set.
void emit_event(std::string_view event, const Json& payload);
void emit_event_raw(std::string_view event, std::string payload_json);

// Reports a long job's progress. Without a window it prints "[task] label d/t"
// for the first (done 0) and the last (done == total) report. With a window,
// bursts are coalesced to about ten events a second per task; the first report
// and the latest one always arrive.
void emit_progress(std::string_view task, std::string_view label, uint64_t done, uint64_t total);

// The ProgressEvent payload, keys in order task, label, done, total.
std::string progress_payload(std::string_view task, std::string_view label, uint64_t done, uint64_t total);

// Tests: forget the handle and any pending coalesced reports.
void reset_events_for_tests();

}  // namespace zarvo
