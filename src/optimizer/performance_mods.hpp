#pragma once
// The Modrinth projects that make the game faster, one ordered list per mod
// loader. New instances' presets put them first; the optimiser offers and
// installs them.
#include <span>
#include <string_view>

namespace zarvo::optimizer {

// The loader is matched exactly ("Fabric" and "vanilla" have no list).
std::span<const std::string_view> performance_mods(std::string_view loader);

}  // namespace zarvo::optimizer
