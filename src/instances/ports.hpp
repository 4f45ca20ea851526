#pragma once
// What the instances module needs of other modules, declared here so that
// those modules depend on instances and not the other way round: the launch
// answers which games run, the content module installs and switches content,
// the compatibility module repairs a mod set, the modpack module lists its
// preset mods. The App hands the implementations in (InstancesDeps); each
// default answers "not available yet" or does nothing, so instances builds
// and tests alone. The modules above instances that need the same repair
// (the launch, content updates) take this port too, never the provider.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/task.hpp"
#include "settings/settings.hpp"

namespace zarvo {
class Job;
}

namespace zarvo::instances {

// Whether a game of an instance runs (or is starting): copies, deletes and
// restores refuse such an instance.
class RunningGames {
 public:
  virtual ~RunningGames() = default;
  virtual bool is_running(std::string_view instance_id) const = 0;
};

class NoRunningGames final : public RunningGames {
 public:
  bool is_running(std::string_view) const override { return false; }
};

enum class ContentKind { Mod, ResourcePack, Shader, Modpack };

struct InstallReport {
  std::vector<std::string> installed;  // display names, in the order installed
  // "{project}: {error}" per required project that failed; from the slug
  // installer also each entry none of whose alternatives installed.
  std::vector<std::string> skipped;
  // (name, page address) of each CurseForge file the user must fetch by hand.
  std::vector<std::pair<std::string, std::string>> manual;
};

// Both report their progress through the job that runs them.
class ContentInstaller {
 public:
  virtual ~ContentInstaller() = default;
  // Installs Modrinth slug entries in order ("a|b": alternatives).
  virtual rt::Task<Result<InstallReport>> install_mod_slugs(std::string instance_id,
                                                            std::vector<std::string> slugs, ContentKind kind,
                                                            const Job& job) = 0;
  virtual rt::Task<Result<InstallReport>> install_projects(std::string instance_id, std::string source,
                                                           std::string project, ContentKind kind,
                                                           std::optional<std::string> version, const Job& job) = 0;
};

inline Error installs_not_available() {
  return Error(tr("Instalace obsahu zatím není k dispozici", "Installing content is not available yet"));
}

class UnavailableInstaller final : public ContentInstaller {
 public:
  rt::Task<Result<InstallReport>> install_mod_slugs(std::string, std::vector<std::string>, ContentKind,
                                                    const Job&) override {
    co_return installs_not_available();
  }
  rt::Task<Result<InstallReport>> install_projects(std::string, std::string, std::string, ContentKind,
                                                   std::optional<std::string>, const Job&) override {
    co_return installs_not_available();
  }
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

// The repair of an instance's mod set, as instance creation, the launch and
// content updates call it; the compatibility module answers it.
struct FixReport {
  std::vector<std::string> fixed;   // "id: old → new", in the order swapped
  std::vector<std::string> failed;  // the texts of the conflicts still there
};

class Fixer {
 public:
  virtual ~Fixer() = default;
  // Swaps clashing Modrinth mods of a Fabric or Quilt instance for versions
  // that fit; other loaders get the empty report. Reports its progress
  // through `job`, whose task is the instance id. Fails only when the
  // instance cannot be loaded.
  virtual rt::Task<Result<FixReport>> fix_mod_compat(std::string instance_id, const Job& job) = 0;
};

class UnavailableFixer final : public Fixer {
 public:
  rt::Task<Result<FixReport>> fix_mod_compat(std::string, const Job&) override {
    co_return Error(tr("Oprava kompatibility modů zatím není k dispozici",
                       "Repairing mod compatibility is not available yet"));
  }
};

// The ready-made mod sets a new instance can start from; the modpack module
// holds the lists.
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

}  // namespace zarvo::instances
