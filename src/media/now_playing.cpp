/*
 * Turns a NowPlaying record into JSON, as text for one reader and as a value for another. Both go
 * through the same template, so they share one set of keys and one rule for numbers that are not
 * finite. The template's JSON type is what differs, and it decides whether the keys keep their
 * order.
 */
#include "media/now_playing.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace zarvo::media {

namespace {
template <class J>
J f64_value(double v) {
  // NaN and infinity have no JSON form. Storing null here, before any dump, keeps the value and
  // the text in agreement.
  return std::isfinite(v) ? J(v) : J(nullptr);
}

template <class J>
J fields(const NowPlaying& np) {
  J sessions = J::array();
  for (const MediaSessionSummary& s : np.sessions) {
    J one = J::object();
    one["id"] = s.id;
    one["source"] = s.source;
    one["title"] = s.title;
    one["playing"] = s.playing;
    sessions.push_back(std::move(one));
  }
  // An ordered_json keeps keys as inserted, so moving one of these assignments reorders the text.
  J o = J::object();
  o["id"] = np.id;
  o["source"] = np.source;
  o["title"] = np.title;
  o["artist"] = np.artist;
  o["album"] = np.album;
  o["thumb"] = np.thumb ? J(*np.thumb) : J(nullptr);
  o["thumbKey"] = np.thumbKey;
  o["position"] = f64_value<J>(np.position);
  o["duration"] = f64_value<J>(np.duration);
  o["playing"] = np.playing;
  o["canNext"] = np.canNext;
  o["canPrev"] = np.canPrev;
  o["canSeek"] = np.canSeek;
  o["sessions"] = std::move(sessions);
  return o;
}
}  // namespace

std::string now_playing_json_text(const NowPlaying& np) {
  // Texts from players are valid UTF-8 (D-Bus requires it); art paths went
  // through the lossy conversion. Replace rather than throw all the same.
  return fields<nlohmann::ordered_json>(np).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Json serialize_now_playing(const NowPlaying& np) {
  Json o = fields<Json>(np);
  serialize_thumb_field(o, np.thumb);
  serialize_f64_field(o, "position", np.position);
  serialize_f64_field(o, "duration", np.duration);
  return o;
}

void serialize_thumb_field(Json& object, const std::optional<std::string>& thumb) {
  object["thumb"] = thumb ? Json(*thumb) : Json(nullptr);
}

void serialize_f64_field(Json& object, std::string_view key, double value) {
  // Assigning replaces an entry already under the key.
  object[std::string(key)] = f64_value<Json>(value);
}

}  // namespace zarvo::media
