#pragma once
// The bridge's JSON routes: one table of method and route, each answered with
// a JSON value or an error whose text the companion mod shows. The routes
// only call the modules' own operations (social, media, clips, world); what
// the modules answer is passed on.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "accounts/accounts.hpp"
#include "clips/library.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "media/now_playing.hpp"

namespace zarvo {
class Clock;
}
namespace zarvo::social {
class SocialService;
}
namespace zarvo::skins {
class SkinsModule;
}

namespace zarvo::bridge {

// The world the player hosts, as the companion mod shows it.
struct HostedWorldView {
  std::string id;    // the social service's id of the world
  std::string name;
  std::optional<std::string> direct;  // the host's direct address, when it has one
};

struct RouteDeps {
  // The address beginnings /open-url may open: the maker's player pages and
  // the former product's site (endpoints "zarvo.player_pages" and
  // "torvane.site"); an empty one opens nothing.
  std::vector<std::string> link_prefixes = {};
  // The social session, its requests, caches, event log and do-not-disturb.
  // Required; outlives the routes.
  social::SocialService* social = nullptr;
  // The desktop's media player without its art (blocking: run on the
  // blocking pool); none: no player.
  std::function<Result<std::optional<media::NowPlaying>>(std::stop_token)> now_playing;
  // The clip library (blocking); none: no clip state, no clips.
  std::function<std::vector<clips::Clip>()> clip_library;
  // The active account as stored; none: there is none.
  std::function<std::optional<accounts::Account>()> active_account;
  // The local copy of a skin the social service publishes; none: not kept.
  std::function<std::optional<std::filesystem::path>(const std::string& url)> skin_cache_path;
  // The hosted world, and whether a name is one of its offline guests; none:
  // no world is hosted.
  std::function<std::optional<HostedWorldView>()> hosted_world;
  std::function<bool(const std::string& name)> is_offline_guest;
  // Starts hosting the world the game serves on the LAN port: {"direct",
  // "id"}, or the error; and stops hosting. None: the world routes that host
  // and stop (and invite) match nothing.
  std::function<rt::Task<Result<Json>>(std::string name, std::string mc, std::string loader, uint16_t port)>
      host_world;
  std::function<void()> stop_hosting;
  // Adds one PvP report to the player's totals (blocking: it writes the
  // file): the updated totals, or the write error. None: /stats matches
  // nothing.
  std::function<Result<Json>(const Json& report)> record_pvp_stats;
  // Asks the clip recorder for an automatic clip of a game moment; whether a
  // save was asked for. None: never.
  std::function<bool(const std::string& reason)> auto_clip;
  // Asks the page to open a clip, and brings the main window to the front;
  // none: no window yet.
  std::function<void(const Json& payload)> open_clip;
  std::function<void()> show_main_window;
  // A command for the playing media (blocking: run on the blocking pool);
  // none: /media/command matches nothing.
  std::function<Status(const std::string& command, std::optional<double> value, std::stop_token)> media_control;
  // Joins a friend's hosted world: the loopback port the game connects to;
  // none: /world/join matches nothing.
  std::function<rt::Task<Result<uint16_t>>(std::string world)> join_world;
  // Opens an address in the browser; none: the desktop's openers in turn.
  std::function<rt::Task<Status>(std::string url)> open_url;
  // How long a long poll of /events waits for the next social event, on
  // `clock` (none: real time).
  std::chrono::milliseconds events_wait{20000};
  Clock* clock = nullptr;

  // <data>/instances: the screenshots the companion may name lie in its
  // instances' "screenshots" folders. None: no file is a screenshot.
  std::function<std::filesystem::path()> instances_dir;
  // Opens a file with the desktop's default program; none: the desktop's
  // openers in turn.
  std::function<rt::Task<Status>(std::string path)> open_file;
  // Whether the clipboard is Wayland's; none: when WAYLAND_DISPLAY is set.
  std::function<bool()> wayland;
  // Added to the clipboard command's environment (tests put stand-in tools
  // first in PATH).
  std::vector<std::pair<std::string, std::string>> clipboard_env = {};
  // The skin library and the accounts' skins. Required for the wardrobe
  // routes; none: they match nothing. Outlives the routes.
  skins::SkinsModule* skins = nullptr;
  // Installs a share code as a new instance through the packs module's
  // import: the new instance's name, or why it failed. None: /pack/install
  // matches nothing.
  std::function<rt::Task<Result<std::string>>(std::string code)> install_code;
  // Tells the page to read its instance list again; none: nothing.
  std::function<void()> instances_changed;
  // Starts work that outlives its request (a modpack install) where the
  // bridge's stop ends it; the bridge sets it to its own task scope. False
  // when the work was refused (stopping).
  std::function<bool(rt::Task<void>)> spawn;
};

// The wardrobe's locked cosmetics: every cosmetic whose achievement is not
// among `achievements` (a JSON array of ids; anything else unlocks nothing),
// with the hint that says how to unlock it.
Json locked_cosmetics(const Json& achievements);

// The desktop's openers, tried in turn until one of them takes the address.
inline const std::vector<std::vector<std::string>>& desktop_openers() {
  static const std::vector<std::vector<std::string>> kOpeners = {
      {"xdg-open"}, {"gio", "open"}, {"gnome-open"}, {"kde-open"}};
  return kOpeners;
}
// Runs each opener (its words, then the address) until one ends with status
// 0; the last opener's failure when none did. An opener that outlives
// `limit` is ended and counts as having opened the address.
rt::Task<Status> open_with_desktop(std::string url, std::vector<std::vector<std::string>> openers,
                                   std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

// Whether /open-url may open this address: it begins with the maker's
// player pages or the former product's site.
bool openable_link(const std::vector<std::string>& prefixes, std::string_view url);

// Matches method and path (its query dropped) against the route table and
// runs the route; "unknown endpoint {method} {route}" when nothing matches.
// `deps` outlives the call.
rt::Task<Result<Json>> bridge_route(const RouteDeps& deps, Json body, std::string method, std::string path);

}  // namespace zarvo::bridge
