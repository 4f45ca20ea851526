#pragma once
// The name and pictures of the game update ("drop") each release belongs to,
// drawn from the launcher-content feed, a built-in table and the maker's
// title-art list; built once per process run.
#include <map>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/task.hpp"

namespace zarvo {
class Dispatcher;
}

namespace zarvo::art {

struct VersionArt {
  std::string name;
  std::string image;
  std::optional<std::string> wide;
  std::optional<std::string> hd;
  bool operator==(const VersionArt&) const = default;
};

using ArtMap = std::map<std::string, VersionArt>;

// The update name in a release note's short text, or empty.
std::string headline_name(const std::string& short_text);

// "1.21.4" -> "1.21".
std::string split_version(const std::string& version);

// The map from the three documents (news and art.json may be null when they
// could not be had). content_base: launcher-content base without a trailing
// slash; art_base: title-art base with one.
ArtMap build_art_map(const Json& patch_notes, const Json& news, const Json& art_list,
                     const std::string& content_base, const std::string& art_base);

// {"<version>": {"name","image","wide","hd"}, ...} as JSON text.
std::string encode_art_map(const ArtMap& map);

// The command's work: the cached map, or a fresh build (no lock is held
// while its documents are fetched).
rt::Task<Result<std::string>> version_art();

void reset_art_cache_for_tests();

// version_art.
void register_art_commands(Dispatcher& dispatcher);

}  // namespace zarvo::art
