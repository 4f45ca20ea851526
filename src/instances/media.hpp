#pragma once
// The media gallery: screenshots, videos and replays in the instances' game
// folders, found afresh on every call.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace zarvo::instances {

class InstanceStore;

struct MediaItem {
  std::string instance;
  std::string instanceName;
  std::string path;
  std::string name;
  std::string kind;  // "screenshot", "video", "replay"
  uint64_t size = 0;
  uint64_t modified = 0;
  std::optional<uint64_t> durationSecs;
  std::string world;
};

// Blocking. kind: "" for every kind, or one of the three. Newest first.
std::vector<MediaItem> scan_media(InstanceStore& store, const std::string& kind);
std::string media_list_json(const std::vector<MediaItem>& items);
// Deletes a regular file that the gallery lists; anything else is refused.
Status delete_media(InstanceStore& store, const std::string& path);

}  // namespace zarvo::instances
