#pragma once
// The one check for content file names that reach a path: names from the
// catalogues, from the page and keys read back from content.json.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zarvo::content {

// One normal path component: not empty, at most 255 bytes, no "/", "\", NUL
// or other control character, and no leading "." (so neither "." nor ".."
// nor a hidden file).
bool is_content_file_name(std::string_view name);

// The same check as an error for the user: "Invalid file name …".
Status check_content_file_name(std::string_view name);

// A name the content tab lists and acts on (switch, remove, pin): one
// component as the file system has it, that is not empty, not "." or "..",
// and holds no "/" or NUL. Looser than the check above, because the listing
// shows whatever lies in the folders (a player's ".hidden.jar" too) and every
// listed name must be one the actions take.
bool is_local_entry_name(std::string_view name);
Status check_local_entry_name(std::string_view name);

}  // namespace zarvo::content
