#pragma once
// The embedded page: every file of the built page, brotli-compressed at build
// time and linked into the program as read-only data. A file is decompressed
// only when a window asks for it.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zarvo::platform {

struct AssetEntry {
  const char* key;   // "/index.html": the path inside the built page, leading "/"
  const char* mime;  // content type, fixed at build time
  const unsigned char* data;  // one complete brotli stream
  size_t size;                // compressed bytes
  size_t raw_size;            // bytes of the source file
};

// The set built from ZARVO_PAGE_DIR, sorted by key.
std::span<const AssetEntry> page_assets();

class AssetSet {
 public:
  explicit AssetSet(std::span<const AssetEntry> entries) : entries_(entries) {}

  // Exact key ("/index.html").
  const AssetEntry* find(std::string_view key) const;

  // The entry a request path is served from: the path itself, then with
  // ".html", then as a folder's index.html, and finally the main page, so
  // every route of the single-page application loads it. Null only when the
  // set has no main page either.
  const AssetEntry* resolve(std::string_view request_path) const;

  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  std::span<const AssetEntry> entries_;
};

// The source file's bytes.
Result<std::string> decompress_asset(const AssetEntry& entry);

}  // namespace zarvo::platform
