// Tar (plain or gzip) and zip listing on arbitrary bytes, with small limits so
// that an input that claims huge contents is refused quickly. The reader takes
// a path, so each input is written to one file of this process first.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("zarvo-fuzz-archive-" + std::to_string(getpid()));
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  zarvo::archive::Limits limits;
  limits.max_entries = 1000;
  limits.max_total_bytes = 64ull << 20;
  limits.ratio_floor = 1ull << 20;
  auto entries = zarvo::archive::list(file, limits);
  if (entries && entries->size() > limits.max_entries) {
    std::fprintf(stderr, "fuzz_archive: more entries listed than the limit allows\n");
    std::abort();
  }
  return 0;
}
