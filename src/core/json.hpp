#pragma once
// Strict JSON reading and the one JSON file writer.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zarvo {

using Json = nlohmann::json;

struct JsonReadOptions {
  // Deeper nesting fails instead of exhausting the stack on hostile input.
  int max_depth = 128;
  // Formats that forbid duplicate keys detect them (nlohmann keeps the last silently).
  bool reject_duplicates = false;
  // Objects nested deeper than this are not checked for duplicates (1 = only
  // the top-level object), for formats whose free-form parts keep the last key.
  int duplicates_max_depth = 1 << 30;
};

// Parses exactly one JSON value; anything but white space after it fails.
Result<Json> parse_json(std::string_view text, const JsonReadOptions& opts = {});

// Reads a whole file and parses it. A read failure is "read <path>: <os text>";
// text that is not JSON is the parser's error alone.
Result<Json> read_json_file(const std::filesystem::path& path, const JsonReadOptions& opts = {});

// How a JSON value is named in decode errors: "string \"x\"", "integer `5`",
// "null", "sequence", "map"...
std::string describe_json_value(const Json& value);

// Serialises without ever failing on invalid UTF-8 (replaced by U+FFFD).
std::string dump_json(const Json& value, int indent = -1);

// Field getters for documents from outside, where a missing key, a value of
// another type and a document that is not an object all mean "absent".
const Json* json_find(const Json& obj, std::string_view key);      // nullptr when absent
const Json& json_member(const Json& obj, std::string_view key);    // null when absent
const std::string* json_text_ptr(const Json& obj, std::string_view key);  // strings only
std::string json_text(const Json& obj, std::string_view key);      // "" unless a string
std::optional<std::string> json_opt_text(const Json& obj, std::string_view key);
bool json_has_text(const Json& obj, std::string_view key);
// Only a non-negative integer counts (a size, a count).
std::optional<uint64_t> json_opt_u64(const Json& obj, std::string_view key);
// True only for the boolean true.
bool json_flag(const Json& obj, std::string_view key);

// Atomic write: temporary file in the same folder, fsync, rename. Missing
// folders are created.
Status write_json_file(const std::filesystem::path& path, const Json& value, int indent = 2,
                       unsigned mode = 0644);

}  // namespace zarvo
