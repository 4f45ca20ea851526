#pragma once
// The game's two output streams become lines of its log: plain lines as they
// are, log4j XML events as one header line ("[HH:MM:SS] [thread/LEVEL] message")
// followed by their further lines (a stack trace keeps its indentation). Every
// line is masked (access token, "token:" session texts) before it is kept or
// sent to the page.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "process/process.hpp"

namespace zarvo::launch {

struct Registries;

// Turns raw lines of one stream into log lines, handed to `push` in order.
class GameLogParser {
 public:
  using Push = std::function<void(std::string line)>;
  GameLogParser(std::string token, Push push) : token_(std::move(token)), push_(std::move(push)) {}

  // One line as read, without its "\n" (a "\r" before it is removed here).
  void line(std::string_view raw);
  // End of the stream: an event cut off by it is still pushed, so the last
  // words of a dying game are not lost.
  void finish();

 private:
  void emit(std::string text);
  void flush_event();

  std::string token_;
  Push push_;
  std::optional<std::string> header_;
  std::vector<std::string> collected_;
};

// "[HH:MM:SS] [thread/level]" of an event's opening line; the time is the
// local time of its millisecond timestamp, empty when that is not a number.
std::string log4j_event_header(std::string_view opening_line);

// Reads one stream to its end into the instance's log (push_game_log_line).
// Lines longer than 1 MiB are cut into pieces; invalid UTF-8 is replaced.
rt::Task<void> read_game_log(proc::Pipe pipe, Registries* registries, std::string instance_id, std::string token);

}  // namespace zarvo::launch
