// The strict JSON reader on arbitrary bytes. The first byte picks the reading
// options the callers use (depth limit, duplicate keys refused at the top level
// or everywhere); the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "fuzz_json: %s\ninput: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

int depth_of(const zarvo::Json& v) {
  if (!v.is_structured()) return 0;
  int deepest = 0;
  for (const auto& e : v) deepest = std::max(deepest, depth_of(e));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  zarvo::JsonReadOptions opts;
  opts.max_depth = 1 + (mode & 0x3f);
  opts.reject_duplicates = (mode & 0x40) != 0;
  opts.duplicates_max_depth = (mode & 0x80) ? 1 : (1 << 30);

  auto parsed = zarvo::parse_json(text, opts);
  if (!parsed) {
    if (parsed.error().message().empty()) fail("a refusal without a reason", text);
    return 0;
  }
  const zarvo::Json& value = *parsed;
  if (depth_of(value) > opts.max_depth) fail("nesting deeper than the limit was accepted", text);
  (void)zarvo::describe_json_value(value);

  // What we write must read back under the same options, and writing it again
  // gives the same text (numbers keep their value; a non-finite one written as
  // null stays null).
  const std::string written = zarvo::dump_json(value);
  auto again = zarvo::parse_json(written, opts);
  if (!again) fail("written JSON does not read back", written);
  if (zarvo::dump_json(*again) != written) fail("writing is not stable", written);
  (void)zarvo::dump_json(value, 2);
  return 0;
}
