// What the link reads and writes outside the socket: the discovery file, the
// token file, the status record's JSON form and the request lines.
#include <sys/stat.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "settings/settings.hpp"
#include "veltrama/veltrama.hpp"

namespace zarvo::veltrama {

namespace {

// One UTF-8 character at the front of s, or none when s does not start with
// a whole valid one.
std::optional<std::pair<char32_t, size_t>> front_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return std::pair<char32_t, size_t>{b0, 1};
  // The lead byte gives the length: 0xC2 means 2 bytes, 0xE2 means 3, 0xF0 means 4. A continuation
  // byte (0x80 to 0xBF) leaves 0, and the next line turns that, or a sequence cut short, into
  // none.
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || s.size() < len) return std::nullopt;
  // Keeps only the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for 2, 3 or 4
  // bytes. For C2 A0, 0xC2 & 0x1F is 2, and the loop makes it (2 << 6) | 0x20 = 0xA0, the no-break
  // space.
  char32_t c = b0 & (0xFF >> (len + 1));
  for (size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return std::pair<char32_t, size_t>{c, len};
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the spaces of various widths. U+200B, the zero width space, lacks the
      // property and so is kept in a token.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Trims the front, then the back, by whole characters. The result is a view into the caller's
// bytes, so those must outlive it. Bytes that front_char cannot read count as content and stop the
// trimming.
std::string_view trim_token_space(std::string_view s) {
  while (auto c = front_char(s)) {
    if (!is_unicode_space(c->first)) break;
    s.remove_prefix(c->second);
  }
  for (;;) {
    // The last character starts at the last byte that is no continuation byte.
    size_t start = s.size();
    while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80) --start;
    // Reached when s is empty or holds nothing but continuation bytes.
    if (start == 0) break;
    --start;
    auto c = front_char(s.substr(start));
    // The character must fill the tail exactly. With a space followed by a stray 0x80, the tail is
    // 2 bytes but the space takes 1, so nothing is cut.
    if (!c || c->second != s.size() - start || !is_unicode_space(c->first)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// The size must match the number of names: a spare slot would be an empty string_view, and
// method_allowed would then accept an empty method name.
constexpr std::array<std::string_view, 24> kAllowedMethods = {
    "app.info",
    "player.getState", "player.play", "player.pause", "player.toggle", "player.next", "player.previous",
    "player.seek", "player.setVolume", "player.setRepeat", "player.setShuffle", "player.playItem",
    "queue.get", "queue.add", "queue.remove", "queue.move", "queue.playNext",
    "search.query", "search.suggestions",
    "library.playlists", "library.likedSongs", "playlist.get",
    "lyrics.get",
    "rating.set",
};

}  // namespace

std::optional<Discovery> read_discovery(const EnvFn& env) {
  auto runtime = env("XDG_RUNTIME_DIR");
  // A NUL would end the path early once it reaches the system as a C string, naming a different
  // folder.
  if (!runtime || runtime->empty() || has_nul(*runtime)) return std::nullopt;
  auto text = read_file(std::filesystem::path(*runtime) / "veltrama" / "discovery.json", 1u << 20);
  if (!text) return std::nullopt;
  auto doc = parse_json(*text);
  if (!doc) return std::nullopt;
  const std::string* path = json_text_ptr(*doc, "path");
  if (!path) return std::nullopt;
  Discovery d;
  d.path = *path;
  // A pid of 4294967297 becomes 1, and 4294967296 becomes 0, which reads the same as no pid.
  if (auto pid = json_opt_u64(*doc, "pid")) d.pid = static_cast<uint32_t>(*pid & 0xFFFFFFFFu);
  return d;
}

bool veltrama_available(const EnvFn& env) {
  auto d = read_discovery(env);
  if (!d) return false;
  // Without a pid there is no process to look up, so the discovery file alone decides.
  if (d->pid == 0) return true;
  struct stat st {};
  // A live process has a folder under /proc, so for pid 1234 this looks for /proc/1234. Any stat
  // failure counts as not running.
  return ::stat(fmt::format("/proc/{}", d->pid).c_str(), &st) == 0;
}

std::optional<std::filesystem::path> token_path(const std::optional<std::filesystem::path>& config_dir) {
  if (!config_dir || config_dir->empty() || !config_dir->is_absolute()) return std::nullopt;
  return *config_dir / kProductFolder / "veltrama.token";
}

std::optional<std::string> read_token(const std::optional<std::filesystem::path>& config_dir) {
  auto path = token_path(config_dir);
  if (!path) return std::nullopt;
  auto text = read_file(*path, kMaxTokenBytes);
  if (!text) return std::nullopt;
  // The view points into text, hence the copy into a string of its own on return.
  std::string_view token = trim_token_space(*text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::string status_json(const VeltramaStatus& s) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the output.
  nlohmann::ordered_json j;
  j["available"] = s.available;
  j["registered"] = s.registered;
  j["connected"] = s.connected;
  j["pending"] = s.pending;
  j["grantedScopes"] = s.grantedScopes;
  j["signedIn"] = s.signedIn;
  j["appVersion"] = s.appVersion;
  // An absent value is written as null, not left out, so the key is there either way.
  j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
  j["retryAfterMs"] = s.retryAfterMs ? nlohmann::ordered_json(*s.retryAfterMs) : nlohmann::ordered_json(nullptr);
  // -1 gives compact output. With replace, invalid UTF-8 in a string becomes U+FFFD; the default
  // handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string write_rpc_request(std::string_view method, uint64_t id, const Json& params) {
  // nlohmann's objects keep their keys in byte order, nested ones too.
  Json line = Json::object();
  line["id"] = id;
  line["jsonrpc"] = "2.0";
  line["method"] = std::string(method);
  line["params"] = params;
  // The line feed ends the request. For "player.play", id 7 and empty object params, the line is
  // {"id":7,"jsonrpc":"2.0","method":"player.play","params":{}}.
  return dump_json(line) + "\n";
}

std::vector<std::string> json_string_array(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  // Elements of other types are skipped without failing the rest: ["a", 1, "b"] gives "a" and "b".
  for (const Json& v : value)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::optional<uint64_t> rpc_retry_after_ms(std::optional<uint64_t> first, const Json& outcome) {
  // Tests presence, not value: a delay of 0 in first still wins over the one in outcome.
  if (first) return first;
  return json_opt_u64(json_member(json_member(outcome, "error"), "data"), "retryAfterMs");
}

bool method_allowed(std::string_view method) {
  for (std::string_view m : kAllowedMethods)
    if (m == method) return true;
  return false;
}

Json registration_params() {
  struct Scope {
    const char* scope;
    bool required;
    const char* cs;
    const char* en;
  };
  // Each reason is held in both languages, and tr picks between them on every call, so the table
  // itself can stay constant.
  static constexpr Scope kScopes[] = {
      {"player:read", true, "Ukázat, co hraje, v přehrávači launcheru.", "Show what's playing in the launcher's player."},
      {"player:control", true, "Pauza, další a předchozí písnička a posun z launcheru.",
       "Pause, skip and seek from the launcher."},
      {"queue:read", false, "Ukázat frontu písniček.", "Show your queue."},
      {"queue:write", false, "Přidávat písničky do fronty z launcheru.", "Add songs to your queue from the launcher."},
      {"search", false, "Hledat písničky přímo v launcheru.", "Search songs right in the launcher."},
      {"library:read", false, "Ukázat tvoje playlisty a oblíbené.", "Show your playlists and liked songs."},
      {"lyrics:read", false, "Ukázat text písničky v launcheru.", "Show song lyrics in the launcher."},
  };
  Json scopes = Json::array();
  for (const Scope& s : kScopes)
    scopes.push_back(Json{{"scope", s.scope}, {"required", s.required}, {"reason", tr(s.cs, s.en)}});
  Json params = Json::object();
  params["appId"] = std::string(kAppId);
  params["name"] = "Zarvo Client";
  params["description"] = tr("Minecraft launcher: ukazuje a ovládá tvoji hudbu v launcheru.",
                             "Minecraft launcher: shows and controls your music in the launcher.");
  params["publisher"] = "Zarvo Client";
  params["homepage"] = std::string(kHomepage);
  // The icon travels inside the request as a data URI, so the receiver needs no file or download
  // to get it.
  params["icon"] = "data:image/png;base64," + base64_encode(icon_png());
  params["apiVersion"] = "1.0";
  params["scopes"] = std::move(scopes);
  return params;
}

}  // namespace zarvo::veltrama
