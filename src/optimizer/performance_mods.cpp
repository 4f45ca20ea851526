/*
 * Keeps one fixed project list per mod loader in compile-time arrays and looks the list up by
 * loader name. The returned span points into static storage, so callers copy nothing and may keep
 * it.
 */
#include "optimizer/performance_mods.hpp"

#include <array>

namespace zarvo::optimizer {

namespace {

// The count is part of the type: change it together with the names, as too small a count does not
// compile and too large a one leaves empty names at the end.
constexpr std::array<std::string_view, 24> kFabric = {
    "sodium",          "lithium",         "ferrite-core",         "immediatelyfast",
    "entityculling",   "modernfix",       "sodium-extra",         "reeses-sodium-options",
    "modmenu",         "scalablelux",     "ixeris",               "gnetum",
    "vmp-fabric",      "asynclogger",     "particle-core",        "cull-fewer-leaves",
    "structure-layout-optimizer", "fastquit", "forcecloseworldloadingscreen", "better-mipmaps",
    "optipainting-reloaded", "sciophobia", "obe",                 "fix-keyboard-on-linux",
};
constexpr std::array<std::string_view, 5> kForge = {"embeddium", "ferrite-core", "immediatelyfast", "entityculling",
                                                    "modernfix"};
constexpr std::array<std::string_view, 5> kNeoForge = {"sodium", "ferrite-core", "immediatelyfast", "entityculling",
                                                       "modernfix"};

}  // namespace

std::span<const std::string_view> performance_mods(std::string_view loader) {
  if (loader == "fabric" || loader == "quilt") return kFabric;
  if (loader == "forge") return kForge;
  if (loader == "neoforge") return kNeoForge;
  // An unknown loader gets an empty span.
  return {};
}

}  // namespace zarvo::optimizer
