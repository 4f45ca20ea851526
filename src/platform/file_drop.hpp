#pragma once
// Files dropped on a window from the desktop. A drop inside the page carries
// no paths, so the shell reads the drag's URI list itself and hands the page
// the local files as an event; only files from such a drop (or a file dialog)
// are ever named to the page by the shell.
#include <string>
#include <vector>

namespace zarvo::platform {

// The page's event for a drop: a JSON list of file:// addresses.
inline constexpr const char* kFileDropEvent = "file-drop";

struct DroppedFile {
  std::string path;  // absolute, as the file system names it
  std::string uri;   // file:///… as GLib encodes the path
};

// The local files among a drag's addresses: file:// on this machine (no host,
// or "localhost"), absolute, without a NUL; anything else is left out.
std::vector<DroppedFile> local_dropped_files(const std::vector<std::string>& uris);

// The event's payload: the files' addresses as a JSON list.
std::string file_drop_payload(const std::vector<DroppedFile>& files);

}  // namespace zarvo::platform
