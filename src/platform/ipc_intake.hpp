#pragma once
// The page's commands between the ipc:// scheme handler and the dispatcher.
// Requests are numbered on the main thread as they arrive and handed on in
// that order, whenever their bodies finish reading: a large body read in
// chunks never lets a later small request overtake it (a newer save landing
// before an older one). Arguments are decoded off the main thread, one
// request after the other. The page's first-paint report waits for its
// window to show the page without holding up the requests behind it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "commands/invocation.hpp"

namespace zarvo::platform {

struct IntakeHooks {
  // The dispatcher's entry; called off the main thread, in arrival order.
  std::function<void(Invocation&& inv)> dispatch;
  // A built-in operation ("plugin:<plugin>|<op>"); called off the main
  // thread, in arrival order.
  std::function<void(Invocation&& inv)> builtin;
  // Takes the window's cover away and calls `shown` once, from any thread,
  // when the window has drawn the page (or gave up waiting). Never blocks.
  std::function<void(const std::string& label, std::function<void()> shown)> first_paint;
};

class IpcIntake {
 public:
  explicit IpcIntake(IntakeHooks hooks);
  ~IpcIntake();
  IpcIntake(const IpcIntake&) = delete;
  IpcIntake& operator=(const IpcIntake&) = delete;

  // A request arrived: its number. Main thread, like the two below.
  uint64_t arrive();
  // The request's body is whole; it is handed on once every request that
  // arrived before it was.
  void complete(uint64_t ticket, std::string name, std::string label, std::string body, Responder responder);
  // The request failed before its body was whole (unreadable, too large): it
  // is answered with `text` in its turn, and the requests after it go on.
  void fail(uint64_t ticket, Responder responder, std::string text);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zarvo::platform
