#pragma once
// The ready-made mod sets a new instance can start from: one per style of
// play, each for the loaders its mods exist for.
#include <string>
#include <vector>

#include "instances/ports.hpp"

namespace zarvo::packs {

// The Modrinth slug entries of the chosen presets, in the order given,
// preceded by the loader's performance mods when optimize is set. An entry
// already present (byte for byte, "a|b" alternatives included) is not added
// again; unknown presets and presets for another loader add nothing.
std::vector<std::string> preset_mod_slugs(const std::vector<std::string>& presets, const std::string& loader,
                                          bool optimize);

class PresetLists final : public instances::Presets {
 public:
  Result<std::vector<std::string>> preset_mod_slugs(const std::vector<std::string>& presets, const std::string& loader,
                                                    bool optimize) const override {
    return packs::preset_mod_slugs(presets, loader, optimize);
  }
};

}  // namespace zarvo::packs
