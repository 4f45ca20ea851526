#pragma once
// Inside the packs module: lenient reads of pack documents, where a key of the
// wrong type counts as absent.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace zarvo::packs::detail {

// The log target of the module.
inline constexpr std::string_view kTarget = "zarvo_client_lib::packs";

inline const Json& member(const Json& obj, const char* key) {
  static const Json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

inline bool is_hex(std::string_view s, size_t len) {
  return s.size() == len && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

inline std::optional<uint64_t> non_negative(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// A pack's index document (modrinth.index.json, manifest.json, dawnpack.json,
// zarvo.json) larger than this is refused before it is unpacked or parsed:
// the largest real packs list a few thousand files in well under a megabyte.
inline constexpr uint64_t kMaxPackDocumentBytes = uint64_t{8} << 20;
// Files or references one pack (or share code) may list; each one costs a
// download or an install attempt.
inline constexpr size_t kMaxPackEntries = 5000;
// Problems handed back to the page; the rest are counted in one last line.
inline constexpr size_t kMaxProblemsShown = 100;

// Refuses a list of more than kMaxPackEntries elements.
Status check_entry_count(const Json& list);

// Reads a pack's index document with the size cap.
Result<Json> read_pack_document(const std::filesystem::path& file);

// One WARN line for the problems of a step (their count and the first few),
// never one line per problem, and the list cut to kMaxProblemsShown with a
// closing "… and N more".
void report_problems(std::string_view step, std::vector<std::string>& problems);

}  // namespace zarvo::packs::detail
