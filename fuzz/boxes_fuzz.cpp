// The clip library's box reader on arbitrary bytes: sizes that overflow, run
// past the end or nest wrongly must end the walk, never read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clips/boxes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarvo::clips::probe_mp4_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
