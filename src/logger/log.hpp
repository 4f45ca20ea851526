#pragma once
// The one log: every line goes to standard error and to launcher.log in the
// configuration folder, in one format.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zarvo {

// Never fails towards its caller; callable from any thread.
void write_log_line(std::string_view level, std::string_view target, std::string_view message);

// <config>/ZarvoClient/launcher.log.
std::filesystem::path log_file_path();

// The file is opened for appending, so second starts and command-line modes
// never wipe a running copy's log. Only the primary windowed copy, once it knows
// it is the only one, starts the file afresh; the lines it has written so far
// are kept at the top.
void log_start_fresh();

// Text made safe for one log line: every control character is escaped the
// way the banner shows them: \n \r \t \0, other C0 controls, DEL and the C1
// controls U+0080..U+009F as \u{1b}. Invalid UTF-8 becomes U+FFFD first, so no
// raw 8-bit control byte is left. Every line the log writes is escaped so
// (format_log_line), so callers pass their texts as they are.
// quoted: also escapes the double quote and the backslash, for text shown
// between quotes (the banner).
std::string escape_log_text(std::string_view text, bool quoted = false);

// "zarvo_client_lib::clips::voice" -> "clips::voice"; the root target stays whole.
std::string shorten_target(std::string_view target);

// One line without its line feed, at the given local time; level, target and
// message escaped with escape_log_text.
std::string format_log_line(std::string_view level, std::string_view target,
                            std::string_view message, std::chrono::system_clock::time_point at);

// The size at which launcher.log is renamed to launcher.log.1 (the one before
// goes) and a new file started.
inline constexpr uint64_t kLogRotateBytes = uint64_t{32} << 20;

// Tests point the log elsewhere or drop the file (an empty path), and may
// rotate it sooner.
void reset_log_for_tests(const std::filesystem::path& file, uint64_t rotate_at = kLogRotateBytes);

template <class... A>
void log_info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write_log_line("INFO", target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void log_warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write_log_line("WARN", target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void log_error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write_log_line("ERROR", target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void log_debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write_log_line("DEBUG", target, fmt::format(f, std::forward<A>(a)...));
}

inline constexpr std::string_view kRootTarget = "zarvo_client_lib";

}  // namespace zarvo
