#pragma once
// The product's link scheme zarvo:// and what a second start hands over.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/task.hpp"

namespace zarvo::platform {

inline constexpr std::string_view kLinkScheme = "zarvo";
inline constexpr std::string_view kSaveClipArg = "--save-clip";
inline constexpr std::string_view kHandlerDesktopFile = "cz.zarvo.client-handler.desktop";

// Its first eight bytes are exactly "zarvo://".
bool is_deep_link(std::string_view arg);

struct SecondStart {
  enum Action { ShowMain, DeepLink, SaveClip } action = ShowMain;
  std::string link;  // for DeepLink
};

// The first link anywhere in the list wins; only without one does
// "--save-clip" ask for a clip; otherwise the main window comes forward.
SecondStart decide_second_start(const std::vector<std::string>& args);

// A desktop entry's Exec word for a path: quoted and escaped as the desktop
// entry format wants.
std::string desktop_exec_quote(std::string_view path);

// The handler entry that lets the desktop open zarvo:// links with exe.
std::string handler_desktop_entry(const std::filesystem::path& exe);

// mimeapps.list text with x-scheme-handler/zarvo pointing at our handler in
// [Default Applications]; every other line kept.
std::string mimeapps_with_handler(std::string_view existing);

struct SchemeRegistration {
  std::filesystem::path exe;           // what the desktop runs
  std::filesystem::path data_home;     // $XDG_DATA_HOME (or ~/.local/share)
  std::filesystem::path config_home;   // $XDG_CONFIG_HOME (or ~/.config)
  std::string xdg_mime;                // path of xdg-mime, empty when absent
};

// Whether the desktop already has exactly what register_url_scheme would
// write: the handler entry with these contents, and our handler as the
// default for x-scheme-handler/zarvo in <config_home>/mimeapps.list (where
// xdg-mime writes it too). Blocking: reads two files.
bool url_scheme_registration_current(const SchemeRegistration& reg);

// Writes <data_home>/applications/<handler>.desktop and makes it the default
// for x-scheme-handler/zarvo, through xdg-mime when present, else by editing
// <config_home>/mimeapps.list. Files are written on the blocking pool.
rt::Task<Status> register_url_scheme(SchemeRegistration reg);

}  // namespace zarvo::platform
