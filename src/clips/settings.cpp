/*
 * Turns the clip recorder's settings into JSON text and back, and works out the folders they
 * depend on. A read goes from file text through the JSON parser to a decoder that starts from the
 * defaults and fills in the keys it finds. Decoding checks types only; ranges are enforced by the
 * separate sanitize step, which neither reading nor writing calls, so a caller that needs values
 * in range must run it. Reader and both writers walk one field table, so a setting added there is
 * handled by all three.
 */
#include "clips/settings.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace zarvo::clips {
namespace fs = std::filesystem;

ClipsPlaces ClipsPlaces::from_environment() { return ClipsPlaces{home_dir(), user_config_dir()}; }

// Without a configuration folder the result is a relative path, "ZarvoClient/clips.json", which
// the system resolves against the current folder.
fs::path ClipsPlaces::settings_file() const {
  return (config ? *config : fs::path()) / "ZarvoClient" / "clips.json";
}

fs::path ClipsPlaces::legacy_file() const { return (config ? *config : fs::path()) / "ZarvoClips" / "settings.json"; }

namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

}  // namespace

// The first usable line wins; an unusable one is passed over and the search goes on. A
// commented-out line fails the key test because its "#" stays part of the key.
std::optional<fs::path> videos_dir_from_user_dirs(std::string_view text, const fs::path& home) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Advanced before any of the checks below, so that each "continue" moves on to the next line
    // instead of repeating this one.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim_blanks(line.substr(0, eq)) != "XDG_VIDEOS_DIR") continue;
    std::string_view value = trim_blanks(line.substr(eq + 1));
    // The length test must stay: a value of one single quote mark would pass both other tests, and
    // size() - 2 below would then wrap around.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    // The bare home folder does not count as a videos folder. Values that are neither below
    // "$HOME/" nor absolute, such as "Videos", match none of the tests and are skipped too.
    if (value == "$HOME/") continue;
    if (value.starts_with("$HOME/")) return home / unescape(value.substr(6));
    if (value.starts_with("/")) return fs::path(unescape(value));
  }
  return std::nullopt;
}

fs::path default_clips_dir(const ClipsPlaces& places) {
  // Both folders are needed here: the configuration folder to find user-dirs.dirs, the home to
  // expand "$HOME/" inside it. An unreadable file or one without a usable entry falls through to
  // the home.
  if (places.home && places.config) {
    if (auto text = read_file(*places.config / "user-dirs.dirs"))
      if (auto videos = videos_dir_from_user_dirs(*text, *places.home)) return *videos / "Zarvo Clips";
  }
  if (places.home) return *places.home / "Zarvo Clips";
  return fs::path("Zarvo Clips");
}

ClipsSettings default_clips_settings(const ClipsPlaces& places) {
  ClipsSettings s;
  s.clipsDir = path_to_utf8(default_clips_dir(places));
  return s;
}

namespace {
// Clamped while still wide, then narrowed: a huge or tiny value never turns
// into an infinity or a negative zero on the way.
double clamp_f32(double v, double lo, double hi) {
  // Must come before the clamp: comparisons with NaN are false, so std::clamp would hand it back
  // unchanged.
  if (std::isnan(v)) v = lo;
  v = std::clamp(v, lo, hi);
  if (v == 0.0) v = 0.0;  // drops the sign of -0.0
  // Rounds to the nearest 32-bit value and widens again. The limits in use (0, 3 and 10) are exact
  // in 32 bits, so rounding cannot push a value past them.
  return static_cast<double>(static_cast<float>(v));
}
}  // namespace

// Numbers with a range move to its nearest end, while values from a fixed choice fall back to one
// default: a bufferSecs of 5 becomes 10, but an fps of 144 becomes 60, not 120. Text that is not
// blank keeps its surrounding blanks.
void sanitize_clips_settings(ClipsSettings& s, const ClipsPlaces& places) {
  s.bufferSecs = std::clamp<uint32_t>(s.bufferSecs, 10, 600);
  s.postSecs = clamp_f32(s.postSecs, 0.0, 10.0);
  if (s.fps != 30 && s.fps != 60 && s.fps != 120) s.fps = 60;
  if (s.quality != "small" && s.quality != "balanced" && s.quality != "high") s.quality = "balanced";
  s.micVolume = clamp_f32(s.micVolume, 0.0, 3.0);
  s.audioOffsetMs = std::clamp<int32_t>(s.audioOffsetMs, -1000, 1000);
  if (s.voiceLang != "cs") s.voiceLang = "en";
  if (is_blank(s.hotkey)) s.hotkey = "F8";
  if (is_blank(s.clipsDir)) s.clipsDir = path_to_utf8(default_clips_dir(places));
}

namespace {

// Holds a reference into the parsed document, so it must not outlive that; the key is kept to name
// the setting in an error.
struct Reader {
  const Json& value;
  std::string key;

  Error wrong(std::string_view expected) const {
    return Error(fmt::format("{}: invalid type: {}, expected {}", key, describe_json_value(value), expected));
  }
};

// Like the other readers below, writes to out only on success.
Status read_text(const Reader& r, std::string& out) {
  if (!r.value.is_string()) return r.wrong("a string");
  out = r.value.get<std::string>();
  return {};
}
Status read_bool(const Reader& r, bool& out) {
  if (!r.value.is_boolean()) return r.wrong("a boolean");
  out = r.value.get<bool>();
  return {};
}
Status read_u32(const Reader& r, uint32_t& out) {
  // The sign is checked before the unsigned read, since -1 read as uint64_t would become a huge
  // positive number. A value such as 60.0 is stored as a fraction and is refused even though it is
  // whole.
  if (r.value.is_number_unsigned() || (r.value.is_number_integer() && r.value.get<int64_t>() >= 0)) {
    const uint64_t v = r.value.get<uint64_t>();
    if (v <= std::numeric_limits<uint32_t>::max()) {
      out = static_cast<uint32_t>(v);
      return {};
    }
  }
  return r.wrong("u32");
}
Status read_i32(const Reader& r, int32_t& out) {
  // Unsigned numbers come first because is_number_integer() is true for them as well. Read as
  // int64_t, 18446744073709551615 would turn into -1 and pass the range check.
  if (r.value.is_number_unsigned()) {
    const uint64_t v = r.value.get<uint64_t>();
    if (v <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      out = static_cast<int32_t>(v);
      return {};
    }
  } else if (r.value.is_number_integer()) {
    const int64_t v = r.value.get<int64_t>();
    if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
      out = static_cast<int32_t>(v);
      return {};
    }
  }
  return r.wrong("i32");
}
Status read_float(const Reader& r, double& out) {
  // Whole numbers are accepted too, so 1 reads as 1.0. The range is left to
  // sanitize_clips_settings().
  if (!r.value.is_number()) return r.wrong("f32");
  out = r.value.get<double>();
  return {};
}

// One table for the file's order, the reader and the writer.
struct Field {
  const char* key;
  // Tells which of the member pointers below is set; the others are null and must not be followed.
  enum Kind { Text, Bool, U32, I32, F32 } kind;
  std::string ClipsSettings::*text = nullptr;
  bool ClipsSettings::*flag = nullptr;
  uint32_t ClipsSettings::*u32 = nullptr;
  int32_t ClipsSettings::*i32 = nullptr;
  double ClipsSettings::*f32 = nullptr;
};

// These helpers fill Field by position, so the nullptrs stand for the pointers skipped. Reordering
// the pointers in Field means changing every helper.
Field text(const char* k, std::string ClipsSettings::*m) { return Field{k, Field::Text, m}; }
Field flag(const char* k, bool ClipsSettings::*m) { return Field{k, Field::Bool, nullptr, m}; }
Field u32(const char* k, uint32_t ClipsSettings::*m) { return Field{k, Field::U32, nullptr, nullptr, m}; }
Field i32(const char* k, int32_t ClipsSettings::*m) { return Field{k, Field::I32, nullptr, nullptr, nullptr, m}; }
Field f32(const char* k, double ClipsSettings::*m) {
  return Field{k, Field::F32, nullptr, nullptr, nullptr, nullptr, m};
}

// The order here is the order of keys in the written text, and also decides which wrong key is
// reported first when several are wrong.
const Field kFields[] = {
    text("clipsDir", &ClipsSettings::clipsDir),
    text("hotkey", &ClipsSettings::hotkey),
    u32("bufferSecs", &ClipsSettings::bufferSecs),
    f32("postSecs", &ClipsSettings::postSecs),
    u32("fps", &ClipsSettings::fps),
    text("quality", &ClipsSettings::quality),
    u32("monitor", &ClipsSettings::monitor),
    flag("drawMouse", &ClipsSettings::drawMouse),
    flag("gameAudio", &ClipsSettings::gameAudio),
    text("gameDevice", &ClipsSettings::gameDevice),
    flag("mic", &ClipsSettings::mic),
    text("micDevice", &ClipsSettings::micDevice),
    f32("micVolume", &ClipsSettings::micVolume),
    i32("audioOffsetMs", &ClipsSettings::audioOffsetMs),
    flag("overlay", &ClipsSettings::overlay),
    flag("sound", &ClipsSettings::sound),
    flag("gameFolders", &ClipsSettings::gameFolders),
    text("ffmpegPath", &ClipsSettings::ffmpegPath),
    flag("enabled", &ClipsSettings::enabled),
    flag("voice", &ClipsSettings::voice),
    text("voiceLang", &ClipsSettings::voiceLang),
    flag("autoKill", &ClipsSettings::autoKill),
    flag("autoDeath", &ClipsSettings::autoDeath),
    flag("autoAdvancement", &ClipsSettings::autoAdvancement),
};

std::string encode_value(const ClipsSettings& s, const Field& f) {
  switch (f.kind) {
    case Field::Text: return dump_json(Json(s.*(f.text)));
    case Field::Bool: return s.*(f.flag) ? "true" : "false";
    case Field::U32: return std::to_string(s.*(f.u32));
    case Field::I32: return std::to_string(s.*(f.i32));
    // Narrowed before printing so that the digits are the shortest for 32 bits: 0.1 is held as
    // 0.10000000149… after sanitizing, yet is written as "0.1".
    case Field::F32: return format_f32(static_cast<float>(s.*(f.f32)));
  }
  return "null";
}

}  // namespace

// Plain numbers gain ".0" when they have no point, so 1 gives "1.0". With an exponent the text is
// split at "e" and rebuilt: "1.5e-07" becomes "1.5" and "07", then "1.5e-7".
std::string format_f32(float value) {
  if (!std::isfinite(value)) return "0.0";  // never stored: sanitize keeps them finite
  std::string text = fmt::format("{}", value);
  const size_t e = text.find('e');
  if (e == std::string::npos) {
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // Exponent without "+" or leading zeros ("1e-5", "1e20"), as JSON readers expect.
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  // Strips leading zeros, but at most all digits except the last, so an exponent of only zeros
  // still leaves one.
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

// Looks up the table's keys in the object rather than walking the object, which is why unknown
// keys go unnoticed. A key holding null does count as present and fails its type check. The first
// error discards everything read so far.
Result<ClipsSettings> decode_clips_settings(const Json& value, const ClipsPlaces& places) {
  if (!value.is_object()) return Error(fmt::format("invalid type: {}, expected a map", describe_json_value(value)));
  ClipsSettings s = default_clips_settings(places);
  for (const Field& f : kFields) {
    auto it = value.find(f.key);
    if (it == value.end()) continue;
    const Reader r{*it, f.key};
    Status st;
    switch (f.kind) {
      case Field::Text: st = read_text(r, s.*(f.text)); break;
      case Field::Bool: st = read_bool(r, s.*(f.flag)); break;
      case Field::U32: st = read_u32(r, s.*(f.u32)); break;
      case Field::I32: st = read_i32(r, s.*(f.i32)); break;
      case Field::F32: st = read_float(r, s.*(f.f32)); break;
    }
    if (!st) return std::move(st).error();
  }
  return s;
}

std::string encode_clips_settings(const ClipsSettings& s) {
  std::string out = "{\n";
  bool first = true;
  for (const Field& f : kFields) {
    // The comma goes before each entry but the first, so none trails after the last, which JSON
    // forbids.
    if (!first) out += ",\n";
    first = false;
    out += fmt::format("  \"{}\": {}", f.key, encode_value(s, f));
  }
  out += "\n}";
  return out;
}

std::string clips_settings_compact(const ClipsSettings& s) {
  std::string out = "{";
  bool first = true;
  for (const Field& f : kFields) {
    if (!first) out += ",";
    first = false;
    out += fmt::format("\"{}\":{}", f.key, encode_value(s, f));
  }
  out += "}";
  return out;
}

// The caller cannot tell a missing file from an invalid one. The values come back as stored, not
// yet clamped.
std::optional<ClipsSettings> read_clips_settings(const fs::path& file, const ClipsPlaces& places) {
  auto text = read_file(file);
  if (!text) return std::nullopt;
  JsonReadOptions opts;
  opts.reject_duplicates = true;
  opts.duplicates_max_depth = 1;
  auto parsed = parse_json(*text, opts);
  if (!parsed) return std::nullopt;
  auto decoded = decode_clips_settings(*parsed, places);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

fs::path absolute_clips_dir(const std::string& clips_dir, const ClipsPlaces& places) {
  fs::path p(clips_dir);
  if (p.is_absolute()) return p.lexically_normal();
  // Without a home the root takes its place, so "Clips" becomes "/Clips". Normalising works on the
  // text alone: with the home /home/u, "Videos/../Clips" gives "/home/u/Clips" without looking at
  // the disk or following links.
  return ((places.home ? *places.home : fs::path("/")) / p).lexically_normal();
}

}  // namespace zarvo::clips
