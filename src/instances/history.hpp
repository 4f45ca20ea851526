#pragma once
// The play history: <data>/history.jsonl, one compact JSON line per game that
// ran long enough, appended by the game-exit watcher and read whole by the page.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zarvo::instances {

struct Session {
  std::string instance;
  std::string name;
  std::string mc;
  std::string loader;
  std::string placeKind;  // "server", "world" or empty
  std::string place;
  int64_t start = 0;  // Unix seconds
  uint64_t secs = 0;  // monotonic seconds from start to exit

  bool operator==(const Session&) const = default;
};

// Games shorter than this leave no line.
inline constexpr uint64_t kMinHistorySecs = 30;

// Appends the compact JSON of s (no line feed) to out.
void write_session_json(const Session& s, std::string& out);
// One line of the file; none when it is not exactly one valid record.
std::optional<Session> parse_history_line(std::string_view line);

std::filesystem::path history_file(const std::filesystem::path& data_root);
// Every record of the file in file order. A line that is not UTF-8 or not a
// record is skipped on its own; a missing or unreadable file gives none.
std::vector<Session> read_history(const std::filesystem::path& data_root);
// Appends one line with a single write on an O_APPEND descriptor, so lines of
// two games ending together never interleave. Games under 30 s are not written
// (success). A failure is returned for the caller's WARN line.
Status append_session(const std::filesystem::path& data_root, const Session& s);

}  // namespace zarvo::instances
