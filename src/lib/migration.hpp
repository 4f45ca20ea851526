#pragma once
// Taking over what the product left under its former name. Best effort, silent,
// and idempotent: each step acts only when its source exists and its target
// does not, so a repeated run changes nothing.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/endpoints.hpp"

namespace zarvo {

// Waits between rename attempts on the clock. The player pages' former and
// current addresses come from endpoints.
void migrate_from_former_product(Clock& clock, const Endpoints& endpoints);

// Renames source to target (never copies), up to 10 attempts 300 ms apart on
// the clock. False at once when the source is missing or the target exists.
bool rename_with_retry(Clock& clock, const std::filesystem::path& from, const std::filesystem::path& to);

// Rewrites old -> new in a UTF-8 text file, first in the JSON-escaped form
// (backslashes doubled), then plain. With path_boundary, an occurrence counts
// only where it ends at a path-component boundary, so ".../TorvaneClient2" is
// left alone. The file is replaced atomically, keeping its permission bits,
// and only when its text changed.
void replace_in_file(const std::filesystem::path& file, std::string_view old_text,
                     std::string_view new_text, bool path_boundary = false);

// Entries directly in folder whose extension is exactly "json".
std::vector<std::filesystem::path> list_json_files(const std::filesystem::path& folder);

void migrate_data_folder(Clock& clock, const std::filesystem::path& folder,
                         const std::filesystem::path& config_folder);

}  // namespace zarvo
