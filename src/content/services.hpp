#pragma once
// The content module's installs as other modules call them. Until the content
// catalogues exist, the default answers that installing is not available yet,
// so no caller can report an install that never happened.
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "settings/settings.hpp"

namespace zarvo::content {

enum class Kind { Mod, ResourcePack, Shader, Modpack };

struct InstallReport {
  std::vector<std::string> installed;
  std::vector<std::string> skipped;  // entries none of whose alternatives installed
  std::vector<std::string> manual;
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

}  // namespace zarvo::content
