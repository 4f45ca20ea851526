/*
 * Cuts a game's output stream into lines and turns them into masked log lines. The read loop
 * buffers bytes and hands complete lines to the parser, which passes a line on as it came or,
 * between a log4j event's opening and closing lines, gathers text to go out under one header. The
 * parser keeps its event state between calls, so lines must arrive in stream order, with finish
 * last.
 */
#include "launch/log_reader.hpp"

#include <time.h>

#include <charconv>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "launch/game_process.hpp"
#include "launch/running.hpp"

namespace zarvo::launch {

namespace {

constexpr std::string_view kMarkers[] = {
    "<log4j:Message><![CDATA[",
    "]]></log4j:Message>",
    "<log4j:Throwable><![CDATA[",
    "]]></log4j:Throwable>",
};

constexpr std::size_t kMaxLine = 1024 * 1024;

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  return s.substr(i);
}

// The text after the first `name="` up to the next quote (or the end).
std::string_view attribute(std::string_view line, std::string_view name) {
  std::string key = std::string(name) + "=\"";
  auto at = line.find(key);
  if (at == std::string_view::npos) return {};
  auto rest = line.substr(at + key.size());
  auto end = rest.find('"');
  return end == std::string_view::npos ? rest : rest.substr(0, end);
}

// The sign is handled by hand because from_chars accepts a minus but no plus: "+5" is parsed as
// "5". An empty, non-numeric or overflowing stamp gives an empty string, so the header then starts
// with "[]".
std::string local_time_of(std::string_view stamp) {
  std::string_view digits = stamp;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return {};
  for (char c : digits)
    if (c < '0' || c > '9') return {};
  int64_t ms = 0;
  std::string_view parse = stamp[0] == '+' ? stamp.substr(1) : stamp;
  auto [ptr, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), ms);
  if (ec != std::errc() || ptr != parse.data() + parse.size()) return {};
  // Whole seconds, rounded towards the past for instants before 1970.
  int64_t secs = ms / 1000 - ((ms % 1000) < 0 ? 1 : 0);
  // Division truncates towards zero: -1500 ms gives -1, which the correction turns into -2, while
  // 1500 ms stays 1.
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  if (!::localtime_r(&t, &tm)) return {};
  char buf[16];
  if (::strftime(buf, sizeof buf, "%H:%M:%S", &tm) == 0) return {};
  return buf;
}

}  // namespace

std::string log4j_event_header(std::string_view opening_line) {
  return "[" + local_time_of(attribute(opening_line, "timestamp")) + "] [" +
         std::string(attribute(opening_line, "thread")) + "/" + std::string(attribute(opening_line, "level")) + "]";
}

void GameLogParser::emit(std::string text) { push_(mask_secrets(text, token_)); }

// A set header_ is what marks an event as open. The first collected line shares the header's line;
// an event without text still gives its header. Resetting both fields makes a second call do
// nothing.
void GameLogParser::flush_event() {
  if (!header_) return;
  std::string first = collected_.empty() ? std::string() : collected_.front();
  emit(*header_ + " " + first);
  for (std::size_t i = 1; i < collected_.size(); ++i) emit(std::move(collected_[i]));
  header_.reset();
  collected_.clear();
}

void GameLogParser::line(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string_view t = trim_start(raw);
  if (t.rfind("<log4j:Event", 0) == 0) {
    // An event left open by a malformed stream is dropped, as the game's own
    // reader would: its closing line never came.
    header_ = log4j_event_header(t);
    collected_.clear();
    return;
  }
  if (!header_) {
    emit(std::string(raw));
    return;
  }
  if (t.rfind("</log4j:Event>", 0) == 0) {
    flush_event();
    return;
  }
  std::string text(raw);
  // After an erase, the search resumes at the same position, where the following text now stands.
  // A line of nothing but markers ends up empty and is dropped below.
  for (auto marker : kMarkers) {
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) text.erase(at, marker.size());
  }
  // Only the first kept line loses its indentation, since it follows the header.
  if (collected_.empty()) text = std::string(trim(text));
  if (trim(text).empty()) return;
  collected_.push_back(std::move(text));
}

void GameLogParser::finish() { flush_event(); }

rt::Task<void> read_game_log(proc::Pipe pipe, Registries* registries, std::string instance_id, std::string token) {
  // The callback refers to instance_id in this coroutine's frame, which outlives the parser;
  // registries is a bare pointer and must stay valid until the stream ends.
  GameLogParser parser(std::move(token), [registries, &instance_id](std::string line) {
    push_game_log_line(*registries, instance_id, utf8_lossy(line));
  });
  std::vector<char> buf(8192);
  std::string pending;
  for (;;) {
    std::size_t n = 0;
    try {
      n = co_await pipe.read_some(buf);
    } catch (...) {
      n = 0;  // a cancelled or failed read ends the stream like its end
    }
    if (n == 0) break;
    pending.append(buf.data(), n);
    std::size_t start = 0;
    for (;;) {
      auto nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      parser.line(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    // Keeps just the unfinished line: after "a\nb\nc" start is 4, so "c" waits for the next read.
    pending.erase(0, start);
    // A game that prints without line ends must not grow this without bound.
    while (pending.size() > kMaxLine) {
      parser.line(std::string_view(pending).substr(0, kMaxLine));
      pending.erase(0, kMaxLine);
    }
  }
  // A last line without a line end must reach the parser before finish, or an open event would be
  // pushed without it.
  if (!pending.empty()) parser.line(pending);
  parser.finish();
  pipe.close();
}

}  // namespace zarvo::launch
