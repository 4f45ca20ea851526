/*
 * Builds the list of mod slugs for a new instance from fixed tables. A preset name and a loader
 * select one table, and the chosen tables are merged in the caller's order behind the optional
 * performance mods. Slugs are handled as plain text: nothing here checks that a mod exists or fits
 * a game version.
 */
#include "packs/presets.hpp"

#include <algorithm>
#include <span>
#include <string_view>

#include "optimizer/performance_mods.hpp"

namespace zarvo::packs {

namespace {

// An entry with "|" is one string holding alternatives. It is passed on whole, so whoever receives
// the list has to split it.
constexpr std::string_view kPvp[] = {
    "sodium",           "sodium-extra",       "reeses-sodium-options", "lithium",
    "ferrite-core",     "immediatelyfast",    "entityculling",         "dynamic-fps",
    "modmenu",          "appleskin",          "betterhurtcam",         "bettershields",
    "gamma-utils",      "zoomify",            "xaeros-minimap",        "ukus-armor-hud",
    "potioncounter",    "totemcounter",       "tiertagger",            "numeral-ping",
    "why-am-i-on-fire", "whoami",             "nowheel",               "shulkerboxtooltip",
    "no-chat-reports",  "viafabricplus",      "in-game-account-switcher", "particle-core",
    "scalablelux",      "ixeris",             "better-block-entities", "cull-fewer-leaves|moreculling",
    "cubes-without-borders", "simple-voice-chat",
};
constexpr std::string_view kSmp[] = {"iris",           "zoomify", "appleskin",   "no-chat-reports",
                                     "xaeros-minimap", "jade",    "mouse-tweaks", "simple-voice-chat"};
constexpr std::string_view kCinematic[] = {"iris",            "flashback",  "distanthorizons",
                                           "zoomify",         "freecam",    "no-chat-reports",
                                           "continuity",      "lambdynamiclights", "simple-voice-chat"};
constexpr std::string_view kPvp18[] = {"patcher",   "animatium-legacy", "polysprint", "hippo-keystrokes|keystrokes",
                                       "crosshair", "hitbox",           "damagetint", "hytils",
                                       "levelhead", "chatting",         "vanillahud", "freelook-oneconfig",
                                       "entityculling", "crashpatch",   "replaymod"};

// The list of a preset on a loader; empty when the preset is unknown or made
// for other loaders. Both are compared exactly.
std::span<const std::string_view> preset_list(std::string_view preset, std::string_view loader) {
  // Fabric and Quilt share the same tables. The "pvp18" preset asks for exactly "forge", so
  // "neoforge" gets an empty list.
  const bool fabric_like = loader == "fabric" || loader == "quilt";
  if (preset == "pvp" && fabric_like) return kPvp;
  if (preset == "smp" && fabric_like) return kSmp;
  if (preset == "cinematic" && fabric_like) return kCinematic;
  if (preset == "pvp18" && loader == "forge") return kPvp18;
  return {};
}

}  // namespace

std::vector<std::string> preset_mod_slugs(const std::vector<std::string>& presets, const std::string& loader,
                                          bool optimize) {
  std::vector<std::string> out;
  // Performance mods are copied as they come; the duplicate test applies to the preset entries
  // added after them.
  if (optimize)
    for (std::string_view slug : optimizer::performance_mods(loader)) out.emplace_back(slug);
  // Example without optimize: "pvp" then "smp" on Fabric gives the whole first table, then just
  // "iris", "jade" and "mouse-tweaks", since the other five are already in.
  for (const std::string& preset : presets)
    for (std::string_view slug : preset_list(preset, loader))
      if (std::find(out.begin(), out.end(), slug) == out.end()) out.emplace_back(slug);
  return out;
}

}  // namespace zarvo::packs
