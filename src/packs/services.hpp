#pragma once
// The modpack module's preset mod lists as other modules call them. The App
// binds the real lists (packs/presets.hpp); a module built alone answers that
// they are not available.
#include <string>
#include <vector>

#include "core/error.hpp"
#include "settings/settings.hpp"

namespace zarvo::packs {

class Presets {
 public:
  virtual ~Presets() = default;
  // The Modrinth slug entries of the chosen presets (performance mods first
  // when optimize is set), without duplicates.
  virtual Result<std::vector<std::string>> preset_mod_slugs(const std::vector<std::string>& packs,
                                                            const std::string& loader, bool optimize) const = 0;
};

class UnavailablePresets final : public Presets {
 public:
  Result<std::vector<std::string>> preset_mod_slugs(const std::vector<std::string>&, const std::string&,
                                                    bool) const override {
    return Error(tr("Přednastavené sady modů zatím nejsou k dispozici", "Preset mod sets are not available yet"));
  }
};

}  // namespace zarvo::packs
