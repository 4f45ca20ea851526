#pragma once
// The game's screenshots as the companion mod names them: which files it may
// open, copy, send and upload (only PNGs of a "screenshots" folder inside the
// instances folder, judged after every link is resolved), and the clipboard
// copy as one file URI through the desktop's clipboard tool.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/task.hpp"

namespace zarvo::bridge {

// The screenshot's canonical path as UTF-8 (invalid sequences replaced), or
// "file not found" (missing, unresolvable) or "not a screenshot" (a folder,
// not a .png, no "screenshots" folder between the instances folder and the
// file, outside the instances folder). `instances` is <data>/instances; an
// empty or missing one holds nothing.
Result<std::string> check_screenshot_path(const std::filesystem::path& instances, std::string_view path);

// "file://" and the path with each '/'-separated piece percent-encoded
// (letters, digits and "-._~" kept), then CR LF: one text/uri-list entry.
std::string clipboard_uri_list(std::string_view path);

// The shell line that puts $ZARVO_COPY on the clipboard as text/uri-list:
// wl-copy on Wayland, xclip otherwise.
std::string clipboard_command(bool wayland);

// Runs the shell line with ZARVO_COPY set to `text` (and `env` added, for a
// caller that points PATH elsewhere), until the shell has ended; the tool it
// leaves serving the selection keeps running. The shell's start error as it
// is; a failure of the line is its trimmed standard error.
rt::Task<Status> copy_to_clipboard(std::string text, bool wayland,
                                   std::vector<std::pair<std::string, std::string>> env = {});

}  // namespace zarvo::bridge
