#pragma once
// The content module's installs as other modules call them. Until the content
// catalogues exist, the default answers that installing is not available yet,
// so no caller can report an install that never happened.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/task.hpp"
#include "settings/settings.hpp"

namespace zarvo::content {

enum class Kind { Mod, ResourcePack, Shader, Modpack };

struct InstallReport {
  std::vector<std::string> installed;  // display names, in the order installed
  // "{project}: {error}" per required project that failed; from the slug
  // installer also each entry none of whose alternatives installed.
  std::vector<std::string> skipped;
  // (name, page address) of each CurseForge file the user must fetch by hand.
  std::vector<std::pair<std::string, std::string>> manual;
};

class Installer {
 public:
  virtual ~Installer() = default;
  // Installs Modrinth slug entries in order ("a|b": alternatives).
  virtual rt::Task<Result<InstallReport>> install_mod_slugs(std::string instance_id,
                                                            std::vector<std::string> slugs, Kind kind) = 0;
  virtual rt::Task<Result<InstallReport>> install_projects(std::string instance_id, std::string source,
                                                           std::string project, Kind kind,
                                                           std::optional<std::string> version) = 0;
};

inline Error installs_not_available() {
  return Error(tr("Instalace obsahu zatím není k dispozici", "Installing content is not available yet"));
}

class UnavailableInstaller final : public Installer {
 public:
  rt::Task<Result<InstallReport>> install_mod_slugs(std::string, std::vector<std::string>, Kind) override {
    co_return installs_not_available();
  }
  rt::Task<Result<InstallReport>> install_projects(std::string, std::string, std::string, Kind,
                                                   std::optional<std::string>) override {
    co_return installs_not_available();
  }
};

// One entry of a modpack's content: a Modrinth version and the kind that
// decides its folder.
struct PackContentItem {
  std::string version_id;
  Kind kind = Kind::Mod;
  bool operator==(const PackContentItem&) const = default;
};

struct PackContentResult {
  InstallReport report;  // installed: the titles recorded, in list order; nothing else
  std::vector<std::string> missing_dependencies;  // required projects not in the instance, ascending, once each
  std::vector<PackContentItem> failed;            // entries left unplaced, in the order they failed
};

// Puts a modpack's Modrinth versions into an instance in one pass (batched
// catalogue requests, parallel downloads), without following dependencies.
class PackInstaller {
 public:
  virtual ~PackInstaller() = default;
  virtual rt::Task<Result<PackContentResult>> install_pack_content(std::string instance_id,
                                                                   std::vector<PackContentItem> items) = 0;
};

// One content file of an instance's game folder.
struct ContentItem {
  std::string file;  // the name on disk, ending in ".disabled" when disabled
  std::string kind;  // "mod" for the mods folder's .jar and .zip files
  bool enabled = true;
};

// The name without every trailing ".disabled".
inline std::string content_base_name(std::string name) {
  while (name.size() >= 9 && name.compare(name.size() - 9, 9, ".disabled") == 0) name.resize(name.size() - 9);
  return name;
}

// The mods of a game folder, and switching one on or off by renaming it to or
// from "<name>.disabled". The content module may install a fuller one (packs
// and shaders too); this one knows the mods folder, all that profiles need.
class ModFiles {
 public:
  virtual ~ModFiles() = default;
  virtual std::vector<ContentItem> scan_mods(const std::filesystem::path& game_dir) const {
    std::vector<ContentItem> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(game_dir / "mods", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code fec;
      if (!it->is_regular_file(fec)) continue;
      const std::string file = it->path().filename().string();
      const std::string base = content_base_name(file);
      if (!(base.ends_with(".jar") || base.ends_with(".zip"))) continue;
      out.push_back({file, "mod", file == base});
    }
    return out;
  }
  virtual Status set_mod_enabled(const std::filesystem::path& game_dir, const std::string& file, bool enabled) const {
    const std::string base = content_base_name(file);
    const auto on = game_dir / "mods" / base;
    const auto off = game_dir / "mods" / (base + ".disabled");
    const auto& from = enabled ? off : on;
    const auto& to = enabled ? on : off;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(from, ec))) return {};
    if (std::rename(from.c_str(), to.c_str()) != 0) return Error::from_errno(errno);
    return {};
  }
};

}  // namespace zarvo::content
