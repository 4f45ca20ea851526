// Build-time tool: compresses every file of the built page with brotli and
// writes an assembly file that pulls the compressed bytes in with .incbin,
// plus the index (path, content type, sizes) the shell looks files up in.
//
//   zarvo-embed <page dir> <output dir> <name>
//
// writes <output dir>/<name>_assets.S, <name>_assets.cpp and <name>_blobs/*.br;
// the index defines zarvo::platform::<name>_assets().
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/mime.hpp"

namespace fs = std::filesystem;

namespace {

struct Item {
  std::string key;   // "/assets/x.js"
  fs::path source;
  std::string mime;
  std::string compressed;
  size_t raw_size = 0;
};

bool read_all(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return static_cast<bool>(in) || in.eof();
}

// Leaves an unchanged file alone so the build does not redo work downstream.
bool write_if_changed(const fs::path& p, const std::string& bytes) {
  std::string old;
  if (fs::exists(p) && read_all(p, old) && old == bytes) return true;
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
  return !ec;
}

std::string c_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '+' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string asm_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

uint64_t fnv1a(uint64_t h, std::string_view data) {
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: zarvo-embed <page dir> <output dir> <name>\n";
    return 2;
  }
  const fs::path page_dir = argv[1];
  const fs::path out_dir = argv[2];
  const std::string name = argv[3];
  std::error_code ec;
  if (!fs::is_directory(page_dir, ec)) {
    std::cerr << "zarvo-embed: the page folder " << page_dir
              << " does not exist; build the page (npm run build in ui/) or point ZARVO_PAGE_DIR at a built page\n";
    return 1;
  }
  if (!fs::exists(page_dir / "index.html")) {
    std::cerr << "zarvo-embed: " << page_dir << " has no index.html\n";
    return 1;
  }

  std::vector<Item> items;
  for (auto it = fs::recursive_directory_iterator(page_dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    Item item;
    item.source = it->path();
    item.key = "/" + fs::relative(it->path(), page_dir).generic_string();
    items.push_back(std::move(item));
  }
  if (ec) {
    std::cerr << "zarvo-embed: cannot list " << page_dir << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });

  const fs::path blob_dir = out_dir / (name + "_blobs");
  fs::create_directories(blob_dir, ec);
  uint64_t digest = 1469598103934665603ull;
  for (size_t i = 0; i < items.size(); ++i) {
    Item& item = items[i];
    std::string raw;
    if (!read_all(item.source, raw)) {
      std::cerr << "zarvo-embed: cannot read " << item.source << "\n";
      return 1;
    }
    item.raw_size = raw.size();
    item.mime = std::string(zarvo::platform::mime_type_for(item.key, std::string_view(raw).substr(0, 64)));
    size_t out_size = BrotliEncoderMaxCompressedSize(raw.size());
    if (out_size == 0) out_size = raw.size() + 1024;
    item.compressed.resize(out_size);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                               reinterpret_cast<const uint8_t*>(raw.data()), &out_size,
                               reinterpret_cast<uint8_t*>(item.compressed.data()))) {
      std::cerr << "zarvo-embed: cannot compress " << item.source << "\n";
      return 1;
    }
    item.compressed.resize(out_size);
    digest = fnv1a(digest, item.key);
    digest = fnv1a(digest, item.compressed);
    if (!write_if_changed(blob_dir / (std::to_string(i) + ".br"), item.compressed)) {
      std::cerr << "zarvo-embed: cannot write into " << blob_dir << "\n";
      return 1;
    }
  }

  // The digest line changes whenever any compressed byte does, so the
  // assembler runs again even though .incbin hides the data from the build.
  std::ostringstream s;
  s << "/* Generated by zarvo-embed; digest " << std::hex << digest << std::dec << " */\n";
  s << "  .section .rodata\n";
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string sym = "zarvo_" + name + "_asset_" + std::to_string(i);
    s << "  .global " << sym << "\n  .type " << sym << ", @object\n  .balign 16\n"
      << sym << ":\n  .incbin " << asm_string(fs::absolute(blob_dir / (std::to_string(i) + ".br")).string())
      << "\n  .size " << sym << ", " << items[i].compressed.size() << "\n";
  }
  s << "  .section .note.GNU-stack,\"\",@progbits\n";

  std::ostringstream c;
  c << "// Generated by zarvo-embed from the built page; do not edit.\n"
    << "#include \"platform/assets.hpp\"\n\n";
  if (!items.empty()) {
    c << "extern \"C\" {\n";
    for (size_t i = 0; i < items.size(); ++i)
      c << "extern const unsigned char zarvo_" << name << "_asset_" << i << "[];\n";
    c << "}\n\n";
  }
  c << "namespace zarvo::platform {\n\n";
  if (!items.empty()) {
    c << "namespace {\nconst AssetEntry k" << name << "_entries[] = {\n";
    for (size_t i = 0; i < items.size(); ++i) {
      c << "    {" << c_string(items[i].key) << ", " << c_string(items[i].mime) << ", zarvo_" << name << "_asset_"
        << i << ", " << items[i].compressed.size() << "u, " << items[i].raw_size << "u},\n";
    }
    c << "};\n}  // namespace\n\n";
    c << "std::span<const AssetEntry> " << name << "_assets() { return k" << name << "_entries; }\n\n";
  } else {
    c << "std::span<const AssetEntry> " << name << "_assets() { return {}; }\n\n";
  }
  c << "}  // namespace zarvo::platform\n";

  if (!write_if_changed(out_dir / (name + "_assets.S"), s.str()) ||
      !write_if_changed(out_dir / (name + "_assets.cpp"), c.str())) {
    std::cerr << "zarvo-embed: cannot write into " << out_dir << "\n";
    return 1;
  }
  return 0;
}
