#pragma once
// The clip library: the video files in the clip folder and in its first-level
// folders, each read into a Clip with the duration and sound-track count the
// box reader finds, and the checks that keep the page's paths inside the folder.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clips/boxes.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace zarvo::clips {

// What the thumbnail key is made of: the size and the modification time (in
// nanoseconds since 1970; none before it or when the system gives none).
struct FileStamp {
  uint64_t size = 0;
  std::optional<unsigned __int128> mtime_ns;
};
FileStamp file_stamp(const struct ::stat& st);
// 16 lower-case hex digits of SipHash-1-3 (zero key) over the size and time.
std::string thumb_key(const FileStamp& stamp);
std::filesystem::path thumb_path(const std::filesystem::path& clips_dir, const FileStamp& stamp);

struct Clip {
  std::string path;
  std::string name;
  std::string game;
  uint64_t size = 0;
  int64_t modified = 0;  // ms since 1970
  double duration = 0;
  uint32_t audioTracks = 0;
  std::optional<std::string> thumb;
};
// One object, keys in the fixed order.
std::string serialize_clip(const Clip& clip);
std::string serialize_clips(const std::vector<Clip>& clips);
// The companion mod's form: one object per clip, keys in byte order,
// "duration" null when not finite, "thumb" null when none.
Json serialize_clip_for_bridge(const std::vector<Clip>& clips);

// The game a clip belongs to: the name before a "YYYY-MM-DD HH-MM-SS" stamp,
// else the parent folder's name when that is not the clip folder, else "".
std::string clip_game(std::string_view name, const std::filesystem::path& file,
                      const std::filesystem::path& clips_dir);

// Probe results by path and thumbnail key; emptied whole at 5001 entries.
class ProbeCache {
 public:
  std::optional<Probe> find(const std::string& path, const std::string& key);
  void store(const std::string& path, const std::string& key, Probe probe);
  size_t size();

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Probe> entries_;
};

Result<Clip> read_clip(const std::filesystem::path& clips_dir, const std::filesystem::path& file, ProbeCache& cache);
// The whole library, newest first (stable). Never fails; checks `stop`
// between folders and files.
std::vector<Clip> collect_clip_files(const std::filesystem::path& clips_dir, ProbeCache& cache,
                                     std::stop_token stop = {});
// "mp4", "mkv", "mov" in any case, not ".~…" trimming temporaries.
bool is_clip_name(std::string_view file_name);

// A page path checked against the clip folder: it must exist and, resolved,
// lie beneath the resolved folder (the folder itself is refused). `resolved` is what the file operations
// act on; replies keep the path as given.
struct CheckedPath {
  std::filesystem::path given;
  std::filesystem::path resolved;
};
Result<CheckedPath> resolve_clip_path(const std::filesystem::path& clips_dir, std::string_view path);

// The name a rename asks for, cleaned; none when nothing is left.
std::optional<std::string> clean_clip_name(std::string_view name);
// "{folder}/{stem}.mp4", then "{stem} (2).mp4"..., reserved by a move that
// never replaces: moves `from` to the first free name and returns it.
Result<std::filesystem::path> move_to_free_name(const std::filesystem::path& from, const std::filesystem::path& folder,
                                                const std::string& stem, const std::string& ext = "mp4");

// Letters, digits and "-._~" kept; every other byte as %XX.
std::string percent_encode(std::string_view text);

// Where the clip folder may lie: a folder of its own beneath the user's
// home, never the home itself, never a folder that is, holds or lies in one
// of `forbidden` (the program's data and configuration folders, the user's
// configuration, data and cache folders, ~/.ssh) or a system folder, and not
// reached through a link that leads out of the home.
struct ClipsDirRule {
  std::optional<std::filesystem::path> home;
  std::vector<std::filesystem::path> forbidden;
  // The user's folders from the environment, with the program's own.
  static ClipsDirRule from_environment(const std::vector<std::filesystem::path>& program_dirs);
};
// The clip folder as the file system resolves it, or the refusal, which
// names the rule in the user's language.
Result<std::filesystem::path> check_clips_dir(const std::filesystem::path& dir, const ClipsDirRule& rule);

}  // namespace zarvo::clips
