#include "platform/permissions.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "settings/settings.hpp"

namespace zarvo::platform {

namespace {

using namespace std::string_view_literals;

// Kept sorted: looked up by binary search.
constexpr std::array kAllowed = {
    "plugin:app|bundle_type"sv,
    "plugin:app|identifier"sv,
    "plugin:app|name"sv,
    "plugin:app|register_listener"sv,
    "plugin:app|remove_listener"sv,
    "plugin:app|shell_version"sv,
    "plugin:app|supports_multiple_windows"sv,
    "plugin:app|version"sv,
    "plugin:dialog|message"sv,
    "plugin:dialog|open"sv,
    "plugin:dialog|save"sv,
    "plugin:event|emit"sv,
    "plugin:event|emit_to"sv,
    "plugin:event|listen"sv,
    "plugin:event|unlisten"sv,
    "plugin:image|from_bytes"sv,
    "plugin:image|from_path"sv,
    "plugin:image|new"sv,
    "plugin:image|rgba"sv,
    "plugin:image|size"sv,
    "plugin:menu|append"sv,
    "plugin:menu|create_default"sv,
    "plugin:menu|get"sv,
    "plugin:menu|insert"sv,
    "plugin:menu|is_checked"sv,
    "plugin:menu|is_enabled"sv,
    "plugin:menu|items"sv,
    "plugin:menu|new"sv,
    "plugin:menu|popup"sv,
    "plugin:menu|prepend"sv,
    "plugin:menu|remove"sv,
    "plugin:menu|remove_at"sv,
    "plugin:menu|set_accelerator"sv,
    "plugin:menu|set_as_app_menu"sv,
    "plugin:menu|set_as_help_menu_for_nsapp"sv,
    "plugin:menu|set_as_window_menu"sv,
    "plugin:menu|set_as_windows_menu_for_nsapp"sv,
    "plugin:menu|set_checked"sv,
    "plugin:menu|set_enabled"sv,
    "plugin:menu|set_icon"sv,
    "plugin:menu|set_text"sv,
    "plugin:menu|text"sv,
    "plugin:opener|open_path"sv,
    "plugin:opener|open_url"sv,
    "plugin:opener|reveal_item_in_dir"sv,
    "plugin:path|basename"sv,
    "plugin:path|dirname"sv,
    "plugin:path|extname"sv,
    "plugin:path|is_absolute"sv,
    "plugin:path|join"sv,
    "plugin:path|normalize"sv,
    "plugin:path|resolve"sv,
    "plugin:path|resolve_directory"sv,
    "plugin:process|restart"sv,
    "plugin:resources|close"sv,
    "plugin:tray|get_by_id"sv,
    "plugin:tray|new"sv,
    "plugin:tray|remove_by_id"sv,
    "plugin:tray|set_icon"sv,
    "plugin:tray|set_icon_as_template"sv,
    "plugin:tray|set_icon_with_as_template"sv,
    "plugin:tray|set_menu"sv,
    "plugin:tray|set_show_menu_on_left_click"sv,
    "plugin:tray|set_temp_dir_path"sv,
    "plugin:tray|set_title"sv,
    "plugin:tray|set_tooltip"sv,
    "plugin:tray|set_visible"sv,
    "plugin:updater|check"sv,
    "plugin:updater|download"sv,
    "plugin:updater|download_and_install"sv,
    "plugin:updater|install"sv,
    "plugin:webview|get_all_webviews"sv,
    "plugin:webview|internal_toggle_devtools"sv,
    "plugin:webview|webview_position"sv,
    "plugin:webview|webview_size"sv,
    "plugin:window|activity_name"sv,
    "plugin:window|available_monitors"sv,
    "plugin:window|close"sv,
    "plugin:window|current_monitor"sv,
    "plugin:window|cursor_position"sv,
    "plugin:window|get_all_windows"sv,
    "plugin:window|hide"sv,
    "plugin:window|inner_position"sv,
    "plugin:window|inner_size"sv,
    "plugin:window|internal_toggle_maximize"sv,
    "plugin:window|is_always_on_top"sv,
    "plugin:window|is_closable"sv,
    "plugin:window|is_decorated"sv,
    "plugin:window|is_enabled"sv,
    "plugin:window|is_focused"sv,
    "plugin:window|is_fullscreen"sv,
    "plugin:window|is_maximizable"sv,
    "plugin:window|is_maximized"sv,
    "plugin:window|is_minimizable"sv,
    "plugin:window|is_minimized"sv,
    "plugin:window|is_resizable"sv,
    "plugin:window|is_visible"sv,
    "plugin:window|minimize"sv,
    "plugin:window|monitor_from_point"sv,
    "plugin:window|outer_position"sv,
    "plugin:window|outer_size"sv,
    "plugin:window|primary_monitor"sv,
    "plugin:window|scale_factor"sv,
    "plugin:window|scene_identifier"sv,
    "plugin:window|set_focus"sv,
    "plugin:window|show"sv,
    "plugin:window|start_dragging"sv,
    "plugin:window|theme"sv,
    "plugin:window|title"sv,
    "plugin:window|toggle_maximize"sv,
};

constexpr std::array kWindows = {"logs"sv, "main"sv, "overlay"sv};

constexpr std::array kOpenerUrlScope = {"mailto:*"sv, "tel:*"sv, "http://*"sv, "https://*"sv};

}  // namespace

std::span<const std::string_view> allowed_builtin_keys() { return kAllowed; }
std::span<const std::string_view> granted_window_labels() { return kWindows; }

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with one back-track point: linear enough for the
  // short patterns here and free of recursion on hostile input.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool opener_url_in_scope(std::string_view url) {
  return std::any_of(kOpenerUrlScope.begin(), kOpenerUrlScope.end(),
                     [&](std::string_view pattern) { return glob_match(pattern, url); });
}

std::optional<std::string> check_builtin(const BuiltinRequest& r) {
  const bool known = std::binary_search(kAllowed.begin(), kAllowed.end(), r.key);
  if (!known)
    return tr(fmt::format("Operace {} není povolena", r.key), fmt::format("{} is not allowed", r.key));
  if (!r.local_origin)
    return tr(fmt::format("Operace {} je povolena jen stránce programu", r.key),
              fmt::format("{} is allowed only for the program's own page", r.key));
  const bool window_ok = std::any_of(kWindows.begin(), kWindows.end(),
                                     [&](std::string_view pattern) { return glob_match(pattern, r.window); });
  if (!window_ok)
    return tr(fmt::format("Operace {} není povolena v okně {}", r.key, r.window),
              fmt::format("{} is not allowed in window {}", r.key, r.window));
  if (r.key == "plugin:opener|open_url") {
    std::string url;
    if (r.args && r.args->is_object()) {
      auto it = r.args->find("url");
      if (it != r.args->end() && it->is_string()) url = it->get<std::string>();
    }
    if (!opener_url_in_scope(url)) return "Not allowed to open url " + url;
  }
  return std::nullopt;
}

}  // namespace zarvo::platform
