/*
 * Tells where the player last was by replaying the join lines of the game's log, then finds a
 * picture to go with it. read_last_place scans latest.log from top to bottom, so the last matching
 * line decides between a server and a local world. When that gives no server, newest_world picks
 * the most recently changed folder in saves. Nothing is kept between calls, and unreadable files
 * or folders count as absent rather than as errors.
 */
#include "instances/last_place.hpp"

#include <sys/stat.h>

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace zarvo::instances {

namespace {

// A latest.log of a long session stays far below this.
constexpr uint64_t kMaxLogBytes = uint64_t{512} << 20;

// Only the first alternative captures anything, so a match with an empty host means a local world
// was started. The "$" ties the port to the end of the line, which is why callers trim the line
// first.
const RE2& place_regex() {
  static const RE2 re(R"(\]: (?:Connecting to ([^,\s]+), (\d+)$|Starting integrated minecraft server))");
  return re;
}

// Without trailing white space, Unicode white space included.
std::string_view trim_end(std::string_view s) {
  static constexpr std::string_view kMulti[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
      "\xE2\x81\x9F", "\xE3\x80\x80"};
  while (!s.empty()) {
    char c = s.back();
    // The range from tab to carriage return also takes the "\r" of a CRLF log, which would
    // otherwise keep the port from matching.
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      s.remove_suffix(1);
      continue;
    }
    bool cut = false;
    for (auto w : kMulti)
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        cut = true;
        break;
      }
    // U+2000..U+200A
    if (!cut && s.size() >= 3 && s.substr(s.size() - 3, 2) == "\xE2\x80" &&
        static_cast<unsigned char>(s.back()) >= 0x80 && static_cast<unsigned char>(s.back()) <= 0x8A) {
      s.remove_suffix(3);
      cut = true;
    }
    if (!cut) break;
  }
  return s;
}

std::optional<timespec> mtime_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

// Strict: equal times give false in both directions.
bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

bool has_png_extension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return iequals(std::string_view(name).substr(dot + 1), "png");
}

}  // namespace

std::optional<std::string> newest_world(const fs::path& game_dir) {
  std::error_code ec;
  fs::directory_iterator it(game_dir / "saves", ec), end;
  if (ec) return std::nullopt;
  std::optional<std::string> best;
  std::optional<timespec> best_time;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code fec;
    if (!fs::is_regular_file(it->path() / "level.dat", fec)) continue;
    // This is the time of the world's folder itself, not of its level.dat.
    auto t = mtime_of(it->path());
    // Unreadable times are older than every readable one; of equal times the later entry wins.
    bool take;
    if (!best) take = true;
    else if (t && best_time) take = !later(*best_time, *t);
    else take = t.has_value() || !best_time;
    if (take) {
      best = path_to_utf8(it->path().filename());
      best_time = t;
    }
  }
  return best;
}

std::optional<LastPlace> read_last_place(const fs::path& game_dir) {
  // A log that can't be read is handled as an empty one, so the answer falls back to the newest
  // world.
  auto bytes = read_file(game_dir / "logs" / "latest.log", kMaxLogBytes);
  std::string text = bytes ? utf8_lossy(*bytes) : std::string();
  std::optional<std::pair<std::string, std::string>> server;
  bool decided = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = trim_end(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::string host, port;
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), place_regex(), &host, &port)) {
      decided = true;
      // A local start forgets the server joined before it: a server at 10:00 and a world at 11:00
      // end as "world".
      if (!host.empty()) server = std::make_pair(host, port);
      else server.reset();
    }
  }
  LastPlace place;
  if (decided && server) {
    place.kind = "server";
    // 25565 is Minecraft's default port and is left out; any other port is kept, as in
    // "host:25570".
    place.name = server->second == "25565" ? server->first : server->first + ":" + server->second;
  } else {
    auto world = newest_world(game_dir);
    if (!world) return std::nullopt;
    place.kind = "world";
    place.name = *world;
  }
  std::error_code ec;
  fs::directory_iterator it(game_dir / "screenshots", ec), end;
  std::optional<timespec> newest;
  for (; !ec && it != end; it.increment(ec)) {
    if (!has_png_extension(it->path().filename().string())) continue;
    auto t = mtime_of(it->path());
    if (t && (!newest || later(*t, *newest))) {
      newest = t;
      place.image = path_to_utf8(it->path());
    }
  }
  // Only a world has this fallback; a server without screenshots keeps an empty image.
  if (!place.image && place.kind == "world") {
    const fs::path icon = game_dir / "saves" / place.name / "icon.png";
    std::error_code iec;
    if (is_single_component(place.name) && fs::is_regular_file(icon, iec)) place.image = path_to_utf8(icon);
  }
  return place;
}

std::string last_place_json(const LastPlace& p) {
  nlohmann::ordered_json j;
  j["kind"] = p.kind;
  j["name"] = p.name;
  j["image"] = p.image ? nlohmann::ordered_json(*p.image) : nlohmann::ordered_json(nullptr);
  // Invalid UTF-8 is replaced here, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zarvo::instances
