#pragma once
// Crash analysis: a short explanation of why a game ended badly, from its log
// lines and the newest crash report of its game folder. Nothing here fails:
// every analysis yields a CrashInfo, the generic one when no rule knows the
// crash.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zarvo::crash {

struct CrashInfo {
  std::string title;
  std::string detail;
  std::optional<std::string> suspect;
  std::optional<std::string> crashFile;
  std::vector<std::string> excerpt;  // at most kExcerptLines, each at most kExcerptChars code points

  bool operator==(const CrashInfo&) const = default;
};

inline constexpr std::size_t kExcerptLines = 12;
inline constexpr std::size_t kExcerptChars = 300;
// A crash report used is at most this old (whole seconds) and not from the future.
inline constexpr std::chrono::seconds kReportMaxAge{600};

// `now` is the wall time the report's age is measured against; `english`
// picks the texts; `loader` is the instance's ("fabric", "quilt", "forge",
// "neoforge"; empty when unknown), whose libraries the advice on a missing
// dependency names. Blocking: lists and reads <game_dir>/crash-reports.
CrashInfo analyze_crash_report(const std::vector<std::string>& lines, const std::filesystem::path& game_dir,
                               std::chrono::system_clock::time_point now, bool english,
                               std::string_view loader = {});

// The same analysis on a text already joined (the log lines, and a report's
// text after a line feed). The benchmark and the analysis share it.
CrashInfo analyze_text(std::string_view text, bool english, std::string_view loader = {});

// Compact JSON, keys "title", "detail", "suspect", "crashFile", "excerpt" in
// that order, absent values null.
std::string serialize_crash_info(const CrashInfo& info);
// The member "crash" of an enclosing object: "crash":{...} or "crash":null.
std::string serialize_crash_field(const std::optional<CrashInfo>& info);
Json crash_info_json(const CrashInfo& info);

// Every text of the explanation through `mask` (session texts of the log).
template <class F>
CrashInfo masked(CrashInfo info, F&& mask) {
  info.title = mask(info.title);
  info.detail = mask(info.detail);
  if (info.suspect) info.suspect = mask(*info.suspect);
  if (info.crashFile) info.crashFile = mask(*info.crashFile);
  for (auto& line : info.excerpt) line = mask(line);
  return info;
}

// The patterns as the analysis uses them, in order (the benchmark hands the
// same ones to grep).
std::vector<std::string> rule_patterns();
std::vector<std::string> suspect_patterns();
std::string excerpt_pattern();

}  // namespace zarvo::crash
