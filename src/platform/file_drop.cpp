/*
 * Filters a drag's addresses down to local files and packs them as JSON for the page. Addresses
 * that fail a check are skipped without an error, so the result may be empty.
 */
#include "platform/file_drop.hpp"

#include <glib.h>

#include "core/json.hpp"
#include "platform/glib_ptr.hpp"

namespace zarvo::platform {

std::vector<DroppedFile> local_dropped_files(const std::vector<std::string>& uris) {
  std::vector<DroppedFile> out;
  for (const std::string& uri : uris) {
    // c_str() below would cut the address at a NUL and accept the shortened path.
    if (uri.find('\0') != std::string::npos) continue;
    gchar* host_raw = nullptr;
    // Refuses other schemes, relative forms and an escaped NUL or slash.
    GCharPtr path(g_filename_from_uri(uri.c_str(), &host_raw, nullptr));
    GCharPtr host(host_raw);
    if (!path || (host && *host && g_ascii_strcasecmp(host.get(), "localhost") != 0)) continue;
    const std::string p(path.get());
    if (p.empty() || p.front() != '/') continue;
    GCharPtr clean(g_filename_to_uri(p.c_str(), nullptr, nullptr));
    if (!clean) continue;
    out.push_back({p, clean.get()});
  }
  return out;
}

std::string file_drop_payload(const std::vector<DroppedFile>& files) {
  Json list = Json::array();
  for (const DroppedFile& f : files) list.push_back(f.uri);
  return dump_json(list);
}

}  // namespace zarvo::platform
