#pragma once
// What the desktop plays, as the page and the bridge read it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zarvo::media {

// One player on the session bus, as the player list shows it.
struct MediaSessionSummary {
  std::string id;      // its bus name
  std::string source;  // its display name
  std::string title;
  bool playing = false;
  bool operator==(const MediaSessionSummary&) const = default;
};

// The chosen player's track and abilities.
struct NowPlaying {
  std::string id;
  std::string source;
  std::string title;
  std::string artist;
  std::string album;
  std::optional<std::string> thumb;  // http(s) or data: URL
  std::string thumbKey;
  double position = 0;  // seconds
  double duration = 0;  // seconds; 0 when unknown
  bool playing = false;
  bool canNext = false;
  bool canPrev = false;
  bool canSeek = false;
  std::vector<MediaSessionSummary> sessions;
};

// The record as JSON text with its keys in the order of the fields above
// (the page's reply).
std::string now_playing_json_text(const NowPlaying& np);
// The same keys and values as a JSON value (the bridge's).
Json serialize_now_playing(const NowPlaying& np);

// "thumb": the string, or null.
void serialize_thumb_field(Json& object, const std::optional<std::string>& thumb);
// A number, or null when it is not finite.
void serialize_f64_field(Json& object, std::string_view key, double value);

}  // namespace zarvo::media
