/*
 * Decides whether a page may call a built-in operation, from fixed tables compiled into the
 * program. check_builtin takes a request through the operation table, the origin, the window
 * labels and, for opening an address, the URL patterns, and hands back the first refusal it meets.
 * find_operation does the table lookup, and glob_match serves both the window and the URL test.
 * The tables are constant and nothing here keeps state between calls, so the functions can be
 * called in any order.
 */
#include "platform/permissions.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "settings/settings.hpp"

namespace zarvo::platform {

namespace {

using namespace std::string_view_literals;

using H = OperationHandler;

// Every operation the page may call, kept sorted (looked up by binary search),
// with the part of the shell that carries it out. A row marked Unavailable is
// granted but waits for its subsystem: the shell answers it "not available".
constexpr OperationRow kOperations[] = {
    {"plugin:app|bundle_type"sv, H::Unavailable},
    {"plugin:app|identifier"sv, H::App},
    {"plugin:app|name"sv, H::App},
    {"plugin:app|register_listener"sv, H::Unavailable},
    {"plugin:app|remove_listener"sv, H::Unavailable},
    {"plugin:app|shell_version"sv, H::App},
    {"plugin:app|supports_multiple_windows"sv, H::App},
    {"plugin:app|version"sv, H::App},
    {"plugin:dialog|message"sv, H::MessageDialog},
    {"plugin:dialog|open"sv, H::FileDialog},
    {"plugin:dialog|save"sv, H::FileDialog},
    {"plugin:event|emit"sv, H::Event},
    {"plugin:event|emit_to"sv, H::Event},
    {"plugin:event|listen"sv, H::Unavailable},
    {"plugin:event|unlisten"sv, H::Unavailable},
    {"plugin:image|from_bytes"sv, H::Unavailable},
    {"plugin:image|from_path"sv, H::Unavailable},
    {"plugin:image|new"sv, H::Unavailable},
    {"plugin:image|rgba"sv, H::Unavailable},
    {"plugin:image|size"sv, H::Unavailable},
    {"plugin:menu|append"sv, H::Unavailable},
    {"plugin:menu|create_default"sv, H::Unavailable},
    {"plugin:menu|get"sv, H::Unavailable},
    {"plugin:menu|insert"sv, H::Unavailable},
    {"plugin:menu|is_checked"sv, H::Unavailable},
    {"plugin:menu|is_enabled"sv, H::Unavailable},
    {"plugin:menu|items"sv, H::Unavailable},
    {"plugin:menu|new"sv, H::Unavailable},
    {"plugin:menu|popup"sv, H::Unavailable},
    {"plugin:menu|prepend"sv, H::Unavailable},
    {"plugin:menu|remove"sv, H::Unavailable},
    {"plugin:menu|remove_at"sv, H::Unavailable},
    {"plugin:menu|set_accelerator"sv, H::Unavailable},
    {"plugin:menu|set_as_app_menu"sv, H::Unavailable},
    {"plugin:menu|set_as_help_menu_for_nsapp"sv, H::Unavailable},
    {"plugin:menu|set_as_window_menu"sv, H::Unavailable},
    {"plugin:menu|set_as_windows_menu_for_nsapp"sv, H::Unavailable},
    {"plugin:menu|set_checked"sv, H::Unavailable},
    {"plugin:menu|set_enabled"sv, H::Unavailable},
    {"plugin:menu|set_icon"sv, H::Unavailable},
    {"plugin:menu|set_text"sv, H::Unavailable},
    {"plugin:menu|text"sv, H::Unavailable},
    {"plugin:opener|open_path"sv, H::Opener},
    {"plugin:opener|open_url"sv, H::Opener},
    {"plugin:opener|reveal_item_in_dir"sv, H::Opener},
    {"plugin:path|basename"sv, H::Path},
    {"plugin:path|dirname"sv, H::Path},
    {"plugin:path|extname"sv, H::Path},
    {"plugin:path|is_absolute"sv, H::Path},
    {"plugin:path|join"sv, H::Path},
    {"plugin:path|normalize"sv, H::Path},
    {"plugin:path|resolve"sv, H::Path},
    {"plugin:path|resolve_directory"sv, H::Unavailable},
    {"plugin:process|restart"sv, H::Restart},
    {"plugin:resources|close"sv, H::Unavailable},
    {"plugin:tray|get_by_id"sv, H::Unavailable},
    {"plugin:tray|new"sv, H::Unavailable},
    {"plugin:tray|remove_by_id"sv, H::Unavailable},
    {"plugin:tray|set_icon"sv, H::Unavailable},
    {"plugin:tray|set_icon_as_template"sv, H::Unavailable},
    {"plugin:tray|set_icon_with_as_template"sv, H::Unavailable},
    {"plugin:tray|set_menu"sv, H::Unavailable},
    {"plugin:tray|set_show_menu_on_left_click"sv, H::Unavailable},
    {"plugin:tray|set_temp_dir_path"sv, H::Unavailable},
    {"plugin:tray|set_title"sv, H::Unavailable},
    {"plugin:tray|set_tooltip"sv, H::Unavailable},
    {"plugin:tray|set_visible"sv, H::Unavailable},
    {"plugin:updater|check"sv, H::Updater},
    {"plugin:updater|download"sv, H::Updater},
    {"plugin:updater|download_and_install"sv, H::Updater},
    {"plugin:updater|install"sv, H::Updater},
    {"plugin:webview|get_all_webviews"sv, H::Unavailable},
    {"plugin:webview|internal_toggle_devtools"sv, H::Unavailable},
    {"plugin:webview|webview_position"sv, H::Unavailable},
    {"plugin:webview|webview_size"sv, H::Unavailable},
    {"plugin:window|activity_name"sv, H::Unavailable},
    {"plugin:window|available_monitors"sv, H::Unavailable},
    {"plugin:window|close"sv, H::Window},
    {"plugin:window|current_monitor"sv, H::Unavailable},
    {"plugin:window|cursor_position"sv, H::Unavailable},
    {"plugin:window|get_all_windows"sv, H::Window},
    {"plugin:window|hide"sv, H::Window},
    {"plugin:window|inner_position"sv, H::Window},
    {"plugin:window|inner_size"sv, H::Window},
    {"plugin:window|internal_toggle_maximize"sv, H::Window},
    {"plugin:window|is_always_on_top"sv, H::Window},
    {"plugin:window|is_closable"sv, H::Window},
    {"plugin:window|is_decorated"sv, H::Window},
    {"plugin:window|is_enabled"sv, H::Window},
    {"plugin:window|is_focused"sv, H::Window},
    {"plugin:window|is_fullscreen"sv, H::Window},
    {"plugin:window|is_maximizable"sv, H::Window},
    {"plugin:window|is_maximized"sv, H::Window},
    {"plugin:window|is_minimizable"sv, H::Window},
    {"plugin:window|is_minimized"sv, H::Window},
    {"plugin:window|is_resizable"sv, H::Window},
    {"plugin:window|is_visible"sv, H::Window},
    {"plugin:window|minimize"sv, H::Window},
    {"plugin:window|monitor_from_point"sv, H::Unavailable},
    {"plugin:window|outer_position"sv, H::Window},
    {"plugin:window|outer_size"sv, H::Window},
    {"plugin:window|primary_monitor"sv, H::Unavailable},
    {"plugin:window|scale_factor"sv, H::Window},
    {"plugin:window|scene_identifier"sv, H::Unavailable},
    {"plugin:window|set_focus"sv, H::Window},
    {"plugin:window|show"sv, H::Window},
    {"plugin:window|start_dragging"sv, H::Window},
    {"plugin:window|theme"sv, H::Unavailable},
    {"plugin:window|title"sv, H::Window},
    {"plugin:window|toggle_maximize"sv, H::Window},
};

// These labels go through glob_match as patterns. Without a "*" they match only the identical
// label, so "main" does not admit "main2"; a "*" added here would act as a wildcard.
constexpr std::array kWindows = {"logs"sv, "main"sv, "overlay"sv};

constexpr std::array kOpenerUrlScope = {"mailto:*"sv, "tel:*"sv, "http://*"sv, "https://*"sv};

}  // namespace

std::span<const OperationRow> operation_table() { return kOperations; }
std::span<const std::string_view> granted_window_labels() { return kWindows; }

// The returned pointer leads into the constant table, so it stays valid for the life of the
// process and the caller must not free it. A row marked Unavailable is found like any other; the
// caller has to look at its handler.
const OperationRow* find_operation(std::string_view key) {
  const auto* end = std::end(kOperations);
  // The search needs rows in the byte order that string_view's < uses, where "_" sorts before
  // lower-case letters. A row put out of order can make its own key, or others, go unfound and so
  // be refused.
  const auto* it = std::lower_bound(std::begin(kOperations), end, key,
                                    [](const OperationRow& row, std::string_view k) { return row.key < k; });
  // lower_bound gives the first row not less than the key, which need not be the key itself:
  // "plugin:menu|zoom" lands on "plugin:opener|open_path" and must yield null. The end test comes
  // first because a key sorting after the last row leaves nothing to read.
  return it != end && it->key == key ? it : nullptr;
}

// The whole text must match, not just a part of it. For "a*b" against "abcb", the star first takes
// nothing and "b" matches at index 1, but text is left over; the star then grows over "b" and "bc"
// until the final "b" matches at index 3.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with one back-track point: linear enough for the
  // short patterns here and free of recursion on hostile input.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star starts out matching an empty run. A later star replaces the remembered one, since
      // whatever an earlier star could still take, the later one can take as well.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch, or when the pattern runs out before the text, the last star takes one more
      // character and matching resumes just after it. mark grows on each retry, so the loop ends.
      p = star + 1;
      t = ++mark;
    } else {
      // With no star seen yet there is nothing to widen, so the first difference is final.
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Only stars may remain once the text is used up, as they match nothing: "tel:" fits "tel:*",
  // while an empty text fits none of the URL patterns.
  return p == pattern.size();
}

bool opener_url_in_scope(std::string_view url) {
  return std::any_of(kOpenerUrlScope.begin(), kOpenerUrlScope.end(),
                     [&](std::string_view pattern) { return glob_match(pattern, url); });
}

// The order of the tests settles which refusal is reported: an unknown key is named as not allowed
// even when the origin or window is wrong too. Passing means only that the call is granted;
// operations marked Unavailable pass as well.
std::optional<std::string> check_builtin(const BuiltinRequest& r) {
  if (!find_operation(r.key))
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
    // A null or non-object args, a missing "url" or one that is not a string leaves this empty,
    // and an empty address matches no pattern, so malformed requests are refused rather than
    // raising a JSON type error.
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
