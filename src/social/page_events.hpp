#pragma once
// The social events on their way to the page. The service (or a hostile one)
// can send thousands a second; the window must not drown in them, and nothing
// the page needs may be lost. Events go out at once while a window's share
// lasts; past it, or while earlier ones wait, they are held in order and sent
// at the window's end. A held event of a kind whose latest state is all the
// page uses (a friend's presence, a friend typing, the party) is replaced by
// a newer one of the same key, so a burst of them comes out as its last
// state; every other event keeps its place.
// Beyond the holding cap the oldest held event gives way, counted for one
// summary line. Not thread-safe: the caller orders pushes and flushes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace zarvo::social {

class PageEventGate {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Limits {
    std::chrono::milliseconds window{100};
    size_t per_window = 50;  // events to the page in one window
    size_t held_cap = 500;   // events held back at most
  };
  struct Out {
    std::vector<Json> now;     // to emit at once, in this order
    bool flush_later = false;  // the caller flushes after one window (then again while this holds)
    uint64_t dropped = 0;      // held events that gave way since the last flush
  };

  PageEventGate() = default;
  explicit PageEventGate(Limits limits) : limits_(limits) {}

  Out push(Json event, TimePoint now);
  // A new window: the held events in order, up to its share.
  Out flush(TimePoint now);
  std::chrono::milliseconds window() const { return limits_.window; }

  // The key under which a newer event replaces a held one; none: every event
  // of its kind counts.
  static std::optional<std::string> coalesce_key(const Json& event);

 private:
  struct Held {
    std::optional<std::string> key;
    Json event;
  };
  void roll(TimePoint now);

  Limits limits_{};
  TimePoint window_start_{};
  size_t sent_ = 0;
  std::set<std::string> sent_keys_;  // keys that went out in this window
  std::list<Held> held_;
  std::map<std::string, std::list<Held>::iterator> held_keys_;
  bool flush_pending_ = false;
  uint64_t dropped_ = 0;
};

}  // namespace zarvo::social
