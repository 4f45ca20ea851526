/*
 * Paces events by splitting time into windows with a fixed share. push returns an event for
 * immediate emission, overwrites a held one of the same key, or appends it to held_; flush opens a
 * new window and drains held_ from the front. held_keys_ stores iterators into held_, so code that
 * pops the list must erase the popped key as well.
 */
#include "social/page_events.hpp"

#include <nlohmann/json.hpp>

namespace zarvo::social {

namespace {

std::string text_at(const Json& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::string> PageEventGate::coalesce_key(const Json& event) {
  const std::string type = text_at(event, "type");
  if (type == "presence") return "presence/" + text_at(event, "uuid");
  if (type == "typing") return "typing/" + text_at(event, "from");
  if (type == "party") return type;
  return std::nullopt;
}

void PageEventGate::roll(TimePoint now) {
  if (now - window_start_ < limits_.window) return;
  window_start_ = now;
  sent_ = 0;
  sent_keys_.clear();
}

PageEventGate::Out PageEventGate::push(Json event, TimePoint now) {
  Out out;
  roll(now);
  auto key = coalesce_key(event);
  if (key) {
    if (auto it = held_keys_.find(*key); it != held_keys_.end()) {
      it->second->event = std::move(event);
      return out;
    }
  }
  // With per_window at 50, the 51st event of a window is held. A second "party" in one window is
  // held too, even if little else was sent.
  const bool hold = !held_.empty() || sent_ >= limits_.per_window || (key && sent_keys_.count(*key) != 0);
  if (!hold) {
    ++sent_;
    if (key) sent_keys_.insert(*key);
    out.now.push_back(std::move(event));
    return out;
  }
  if (held_.size() >= limits_.held_cap) {
    if (held_.front().key) held_keys_.erase(*held_.front().key);
    held_.pop_front();
    ++dropped_;
  }
  held_.push_back(Held{key, std::move(event)});
  if (key) held_keys_[*key] = std::prev(held_.end());
  // True just for the push that finds no flush pending, so a burst starts one flush.
  out.flush_later = !flush_pending_;
  flush_pending_ = true;
  return out;
}

PageEventGate::Out PageEventGate::flush(TimePoint now) {
  Out out;
  window_start_ = now;
  sent_ = 0;
  sent_keys_.clear();
  while (!held_.empty() && sent_ < limits_.per_window) {
    Held h = std::move(held_.front());
    held_.pop_front();
    if (h.key) {
      held_keys_.erase(*h.key);
      sent_keys_.insert(*h.key);
    }
    ++sent_;
    out.now.push_back(std::move(h.event));
  }
  flush_pending_ = !held_.empty();
  out.flush_later = flush_pending_;
  out.dropped = dropped_;
  dropped_ = 0;
  return out;
}

}  // namespace zarvo::social
