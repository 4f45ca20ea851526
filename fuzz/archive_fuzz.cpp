// Tar (plain or gzip) and zip listing on arbitrary bytes, with small limits so
// that an input that claims huge contents is refused quickly. The reader takes
// a path, so each input is written to one file of this process first. Then
// the bundled-jar reader on the same bytes: as a jar bundled (stored) in
// another, and, when they open as a zip, each of their first entries as one.
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "core/archive.hpp"

namespace {

void le(std::string& b, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A zip archive holding `data` stored as "j.jar".
std::string stored_in_jar(std::string_view data) {
  const auto crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  std::string out, dir;
  const std::string name = "j.jar";
  le(out, 0x04034b50, 4);
  for (uint64_t v : {20, 0, 0, 0, 0x21}) le(out, v, 2);
  le(out, crc, 4);
  le(out, data.size(), 4);
  le(out, data.size(), 4);
  le(out, name.size(), 2);
  le(out, 0, 2);
  out += name;
  out += data;
  le(dir, 0x02014b50, 4);
  for (uint64_t v : {20, 20, 0, 0, 0, 0x21}) le(dir, v, 2);
  le(dir, crc, 4);
  le(dir, data.size(), 4);
  le(dir, data.size(), 4);
  le(dir, name.size(), 2);
  for (int i = 0; i < 4; ++i) le(dir, 0, 2);
  le(dir, 0, 4);
  le(dir, 0, 4);
  dir += name;
  const uint64_t start = out.size();
  out += dir;
  le(out, 0x06054b50, 4);
  for (uint64_t v : {0, 0, 1, 1}) le(out, v, 2);
  le(out, dir.size(), 4);
  le(out, start, 4);
  le(out, 0, 2);
  return out;
}

void read_nested(const zarvo::archive::ZipEntries& zip, const std::string& name) {
  constexpr uint64_t kTextCap = 4096;
  auto read = zip.read_nested(
      name, 1 << 20, kTextCap, [](std::string_view n) { return n == "fabric.mod.json" || n == "quilt.mod.json"; },
      [](const std::map<std::string, std::string>& texts) {
        return texts.contains("fabric.mod.json") ? zarvo::archive::NestedStep::stop : zarvo::archive::NestedStep::more;
      });
  if (!read || !*read || !(*read)->partial) return;
  const auto& texts = (*read)->texts;
  if (!texts.contains("fabric.mod.json") || texts.size() > 2) {
    std::fprintf(stderr, "fuzz_archive: a bundled jar read in part without what stopped it\n");
    std::abort();
  }
  for (const auto& [n, text] : texts)
    if (text.size() > kTextCap) {
      std::fprintf(stderr, "fuzz_archive: a bundled jar's entry read past its cap\n");
      std::abort();
    }
}

}  // namespace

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
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (auto outer = zarvo::archive::ZipEntries::open_bytes(stored_in_jar(bytes))) read_nested(*outer, "j.jar");
  if (entries) {
    if (auto zip = zarvo::archive::ZipEntries::open_bytes(bytes)) {
      for (size_t i = 0; i < entries->size() && i < 4; ++i) read_nested(*zip, (*entries)[i].name);
    }
  }
  return 0;
}
