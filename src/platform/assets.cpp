/*
 * Finds the embedded file for a request path and unpacks it. resolve turns the path into a list of
 * candidate keys and find looks each one up by binary search, so the entries must be sorted by key
 * in byte order. The returned pointers point into the caller's span.
 */
#include "platform/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/text.hpp"

namespace zarvo::platform {

const AssetEntry* AssetSet::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return std::string_view(e.key) < k; });
  if (it == entries_.end() || std::string_view(it->key) != key) return nullptr;
  return &*it;
}

const AssetEntry* AssetSet::resolve(std::string_view request_path) const {
  std::string_view p = request_path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  // "/logs/" tries "/logs", "/logs.html", "/logs/index.html", then "/index.html".
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const auto& key : candidates)
    if (const AssetEntry* e = find(key)) return e;
  return nullptr;
}

Result<std::string> decompress_asset(const AssetEntry& entry) {
  std::string out(entry.raw_size, '\0');
  // Holds the buffer's capacity going in and the bytes written coming out, so a stream shorter
  // than raw_size is refused too.
  size_t decoded = out.size();
  auto rc = BrotliDecoderDecompress(entry.size, entry.data, &decoded, reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.raw_size)
    return Error(fmt::format("embedded file {} is damaged", entry.key));
  return out;
}


}  // namespace zarvo::platform
