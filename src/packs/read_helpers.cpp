/*
 * Limits and reports what a pack document may bring in: its size, its nesting, its number of
 * entries and the number of problems shown for it. Failures come back as values with a text for
 * the user or the file they concern.
 */
#include "packs/read_helpers.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "logger/log.hpp"
#include "settings/settings.hpp"

namespace zarvo::packs::detail {

// A value that is not an array passes, so callers still have to test the type. Exactly 5000
// entries pass and 5001 are refused.
Status check_entry_count(const Json& list) {
  if (!list.is_array() || list.size() <= kMaxPackEntries) return {};
  return Error(fmt::format(fmt::runtime(tr("Modpack uvádí příliš mnoho položek ({}, nejvýš {})",
                                           "The modpack lists too many items ({}, at most {})")),
                           list.size(), kMaxPackEntries));
}

Result<Json> read_pack_document(const std::filesystem::path& file) {
  auto text = read_file(file, kMaxPackDocumentBytes);
  if (!text) {
    // The size cap shows up as EFBIG and gets its own message; other read errors keep their cause
    // and gain the path.
    if (text.error().sys.value() == EFBIG)
      return Error(fmt::format(fmt::runtime(tr("Popis modpacku {} je příliš velký (nejvýš {} MB)",
                                               "The modpack's {} is too large (at most {} MB)")),
                               path_to_utf8(file.filename()), kMaxPackDocumentBytes >> 20));
    return std::move(text).error().context("read " + path_to_utf8(file));
  }
  auto doc = parse_json(*text, {.max_depth = 64});
  if (!doc) return std::move(doc).error().context("read " + path_to_utf8(file));
  return doc;
}

void report_problems(std::string_view step, std::vector<std::string>& problems) {
  if (problems.empty()) return;
  std::string first;
  for (size_t i = 0; i < problems.size() && i < 5; ++i) first += (i ? "; " : "") + problems[i];
  log_warn(kTarget, "{}: {} item(s) left out: {}{}", step, problems.size(), first, problems.size() > 5 ? "; …" : "");
  if (problems.size() <= kMaxProblemsShown) return;
  // Counted before the resize: 250 problems leave 100 lines and "… and 150 more". Calling this
  // again on the same list would count the closing line as a problem and lose the 150.
  const size_t more = problems.size() - kMaxProblemsShown;
  problems.resize(kMaxProblemsShown);
  problems.push_back(fmt::format(fmt::runtime(tr("… a dalších {}", "… and {} more")), more));
}

}  // namespace zarvo::packs::detail
