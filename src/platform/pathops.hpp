#pragma once
// The page's path helpers (join, basename, ...), answered without touching the disk.
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace zarvo::platform {

// op: the operation of "plugin:path|<op>"; args: its JSON object. An unknown
// op is an error.
Result<Json> path_operation(std::string_view op, const Json& args);

// What opening a local path does: folders, pictures, videos, sounds, text and
// log files open with the desktop's application; anything else (programs,
// scripts, documents that may carry code) is shown in its folder instead.
enum class OpenAction { Open, Reveal };
OpenAction open_action_for(std::string_view path, bool is_directory);

}  // namespace zarvo::platform
