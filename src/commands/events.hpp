#pragma once
// Events to the page and the "progress" event.
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace zarvo {

// Whatever delivers events to every window (the desktop shell, start-up's
// relay, a command-line mode's console, or a test's recorder).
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

// Prints what a command-line mode reports: "[task] label done/total" for the
// first (done 0) and the last (done == total) report of each task, and drops
// every other event (there is no window to show them).
class ConsoleSink final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override;
};

// What a module emits through: a handle to the App's sink and the coalescing
// state of its progress reports. Copies share both, so a module, its jobs and
// its background work report as one; two Apps share nothing. A handle made
// without a sink drops everything (a module a test builds without looking at
// its events).
class Events {
 public:
  Events() = default;
  // The sink must outlive every report sent through this handle's copies
  // (close() ends them). The pace of progress reports is measured on the
  // clock (real time without one), which must outlive the copies too.
  explicit Events(EventSink& sink);
  Events(EventSink& sink, Clock& clock);

  // payload: any JSON value. Callable from any thread.
  void emit(std::string_view event, const Json& payload) const;
  // payload_json: an encoded JSON value.
  void emit_raw(std::string_view event, std::string payload_json) const;
  // Reports a long job's progress. Bursts are coalesced to about ten events a
  // second per task; the first report (done 0), the last (done >= total) and,
  // after a pause, the latest one always arrive.
  void progress(std::string_view task, std::string_view label, uint64_t done, uint64_t total) const;

  // Sends the reports held back, and drops whatever any copy emits later;
  // afterwards the sink may go. Safe to call more than once.
  void close() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// The ProgressEvent payload, keys in order task, label, done, total.
std::string progress_payload(std::string_view task, std::string_view label, uint64_t done, uint64_t total);

}  // namespace zarvo
