#pragma once
// The application context: everything the window shell needs to know about the
// program before the first window opens. Fixed at build time; reads nothing.
#include <span>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/assets.hpp"

namespace zarvo::platform {

struct Rgba {
  double r = 0, g = 0, b = 0, a = 1;
};

struct WindowDef {
  std::string label;
  std::string page;  // relative to app://localhost/
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool decorations = true;
  bool resizable = true;
  bool center = false;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;
  Rgba background{1, 1, 1, 1};
  // Shown at once in the background colour, the page only from its first
  // paint report (log_frontend "first paint") on: no empty frame before it.
  bool cover_until_first_paint = false;
  // A style sheet the shell gives the page before it loads, so that it holds
  // from the page's first paint on (the log window hides the launcher's
  // splash, which it shares the page with).
  std::string user_style;
};

struct PackageInfo {
  std::string name, version, description, package_name;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowDef> windows;  // created at start ("main")
  WindowDef logs_window;           // created at run time
  WindowDef overlay_window;        // created at run time for the clip recorder
  Json plugins;                    // per-plugin settings ("deep-link")
  PackageInfo package;
  std::string content_security_policy;  // sent with every served page
  AssetSet assets{{}};
};

AppContext build_app_context(std::span<const AssetEntry> assets);
// The one entry point; forwards to build_app_context.
AppContext app_context(std::span<const AssetEntry> assets);

inline constexpr const char* kAppOrigin = "app://localhost";

}  // namespace zarvo::platform
