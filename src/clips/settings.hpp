#pragma once
// The clip recorder's settings: one flat record kept in clips.json beside
// settings.json, with a fixed byte layout (24 keys in order, two spaces of
// indent, no final newline) and a strict reader: a repeated key, a null, a
// fraction where a whole number belongs or a value of the wrong type makes
// the whole file invalid.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace zarvo::clips {

struct ClipsSettings {
  std::string clipsDir;
  std::string hotkey = "F8";
  uint32_t bufferSecs = 60;
  // Kept wide while decoding so that clamping happens before the narrowing;
  // sanitize() leaves a value a 32-bit float holds exactly.
  double postSecs = 1.0;
  uint32_t fps = 60;
  std::string quality = "balanced";
  uint32_t monitor = 0;
  bool drawMouse = true;
  bool gameAudio = true;
  std::string gameDevice;
  bool mic = true;
  std::string micDevice;
  double micVolume = 1.0;
  int32_t audioOffsetMs = 0;
  bool overlay = true;
  bool sound = true;
  bool gameFolders = true;
  std::string ffmpegPath;
  bool enabled = true;
  bool voice = false;
  std::string voiceLang = "en";
  bool autoKill = false;
  bool autoDeath = false;
  bool autoAdvancement = false;

  bool operator==(const ClipsSettings&) const = default;
};

// Where the user's files live; the program passes the real ones, tests their own.
struct ClipsPlaces {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> config;  // the user's configuration folder

  static ClipsPlaces from_environment();
  std::filesystem::path settings_file() const;  // <config>/ZarvoClient/clips.json
  std::filesystem::path legacy_file() const;    // <config>/ZarvoClips/settings.json
};

// The videos folder named by one user-dirs.dirs text, or none.
std::optional<std::filesystem::path> videos_dir_from_user_dirs(std::string_view text,
                                                               const std::filesystem::path& home);
// "<videos>/Zarvo Clips", else "<home>/Zarvo Clips", else "Zarvo Clips".
std::filesystem::path default_clips_dir(const ClipsPlaces& places);
ClipsSettings default_clips_settings(const ClipsPlaces& places);

// Clamps and replaces the values outside their ranges, in place.
void sanitize_clips_settings(ClipsSettings& s, const ClipsPlaces& places);

// The strict reader of a parsed object: missing keys take their defaults,
// unknown keys are ignored. The error names the offending key.
Result<ClipsSettings> decode_clips_settings(const Json& value, const ClipsPlaces& places);
// The file's bytes: pretty, keys in order, no final newline.
std::string encode_clips_settings(const ClipsSettings& s);
// The same record, compact, keys in the same order, for the page.
std::string clips_settings_compact(const ClipsSettings& s);
// 32-bit float in its shortest decimal form that reads back as the same
// value, always with a fractional part ("1.0", "0.1").
std::string format_f32(float value);

// Reads a settings file strictly (duplicates, nulls, wrong types); none when
// it is missing or invalid.
std::optional<ClipsSettings> read_clips_settings(const std::filesystem::path& file, const ClipsPlaces& places);

// The absolute folder clips go to: clipsDir as stored when absolute, else
// beneath the home (the stored text stays as the user wrote it).
std::filesystem::path absolute_clips_dir(const std::string& clips_dir, const ClipsPlaces& places);

}  // namespace zarvo::clips
