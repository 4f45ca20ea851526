#pragma once
// The shape of every module or long-lived part the App owns: built with its
// dependencies passed in, started in order, stopped in reverse order. A
// service that starts background work keeps an rt::TaskScope and stops it in
// stop(); docs/architecture.md ("Services") shows the whole shape.
#include <chrono>
#include <string_view>

namespace zarvo {

class Service {
 public:
  virtual ~Service() = default;

  // For log lines about starting and stopping.
  virtual std::string_view service_name() const = 0;
  // Called once, after every service started before it; may start work.
  virtual void start() {}
  // Called once, before every service started before it stops: cancels what
  // the service started and waits for it up to `limit`. Work started later
  // fails as cancelled. True when nothing the service started still runs; on
  // false the App keeps the service (and what it uses) until it may ask
  // again, rather than destroying it under running work.
  virtual bool stop(std::chrono::milliseconds limit) = 0;
};

}  // namespace zarvo
