#include "platform/context.hpp"

#include "core/version.hpp"

namespace zarvo::platform {

AppContext build_app_context(std::span<const AssetEntry> assets) {
  AppContext c;
  c.product_name = "Zarvo Client";
  c.version = kAppVersion;
  c.identifier = "cz.zarvo.client";

  WindowDef main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Zarvo Client";
  main.width = 1180;
  main.height = 720;
  main.min_width = 480;
  main.min_height = 520;
  main.decorations = false;  // the page draws its own title bar
  main.center = true;
  main.background = {8 / 255.0, 8 / 255.0, 10 / 255.0, 1};
  main.cover_until_first_paint = true;
  c.windows.push_back(main);

  WindowDef logs;
  logs.label = "logs";
  logs.page = "index.html?window=logs";
  logs.title = "Zarvo \u2014 Logs";
  logs.width = 920;
  logs.height = 580;
  logs.min_width = 440;
  logs.min_height = 320;
  logs.decorations = false;
  logs.background = main.background;
  logs.user_style = "#splash { display: none !important; }";
  c.logs_window = logs;

  // A small notice card in a screen corner that must never take the focus
  // away from the game.
  WindowDef overlay;
  overlay.label = "overlay";
  overlay.page = "overlay.html";
  overlay.title = "Zarvo Clips";
  overlay.width = 380;
  overlay.height = 120;
  overlay.decorations = false;
  overlay.resizable = false;
  overlay.transparent = true;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  overlay.focus = false;
  overlay.background = {0, 0, 0, 0};
  c.overlay_window = overlay;

  c.plugins = Json::object();
  c.plugins["deep-link"] = {{"desktop", {{"schemes", Json::array({"zarvo"})}}}};

  c.package = {"Zarvo Client", kAppVersion, "Zarvo Client - Minecraft launcher for creators", "zarvo-client"};

  // Scripts only from the program's own page, no plugins or frames, no
  // redirect of relative addresses and no form posts anywhere. The page talks
  // only to the program's own schemes (commands, page files, local files):
  // everything from the network reaches it through commands. Pictures and
  // media stay open: the page shows catalogue pictures and the bridge's clip
  // streams.
  c.content_security_policy =
      "script-src 'self' app://localhost; object-src 'none'; frame-src 'none'; child-src 'none'; "
      "base-uri 'self'; form-action 'none'; connect-src app://localhost ipc://localhost asset://localhost";
  c.assets = AssetSet(assets);
  return c;
}

AppContext app_context(std::span<const AssetEntry> assets) { return build_app_context(assets); }

}  // namespace zarvo::platform
