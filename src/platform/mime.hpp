#pragma once
// The content type of an embedded page file. Pages, scripts, style sheets and
// the video go by their names; pictures, fonts and sounds by what their bytes
// are, so a file with a misleading extension still gets its real type.
#include <string_view>

namespace zarvo::platform {

// path: the file's path (only its extension is looked at); head: its first bytes.
std::string_view mime_type_for(std::string_view path, std::string_view head);

}  // namespace zarvo::platform
