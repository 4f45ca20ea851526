#pragma once
// Installing a mod loader as one launchable version of the shared tree: Fabric
// and Quilt from their meta services' profiles, Forge and NeoForge by running
// their installer jars (checked against the repository's published SHA-1
// before every run), old Forge installers by unpacking their profile.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "launch/loader_step.hpp"
#include "loaders/versions.hpp"
#include "minecraft/game_files.hpp"
#include "minecraft/verified.hpp"

namespace zarvo::loaders {

namespace fs = std::filesystem;

struct InstallOptions {
  // An installer still running after this long is killed and the install fails.
  std::chrono::milliseconds installer_time_limit = std::chrono::minutes(10);
};

class Installer final : public launch::LoaderInstaller {
 public:
  // Fetches through files.http, which outlives this installer, into the tree
  // under files' data folder.
  explicit Installer(minecraft::GameFiles files, InstallOptions options = {})
      : files_(std::move(files)), options_(options) {}
  rt::Task<Result<std::string>> install(instances::Instance instance, const Job& job) override;

 private:
  minecraft::GameFiles files_;
  InstallOptions options_;
};

// The first stable entry, else the first; "{} doesn't exist for {}" when empty.
Result<std::string> resolve_loader_version(const std::string& loader, const std::string& game,
                                           const std::vector<LoaderVersion>& list);

// The last `lines` lines of a process's output (invalid UTF-8 replaced, "\r\n"
// read as "\n"), joined with "\n".
std::string process_output_text(std::string_view bytes, size_t lines = 15);

// group:artifact:version[:classifier][@ext], each part a plain name, so that
// its Maven path stays under the libraries folder.
bool valid_maven_coordinate(std::string_view coordinate);

// Checks what a loader's version document names as files of the tree: its id,
// inheritsFrom and jar are version ids, its libraries' names coordinates,
// and its files stay under the meta folder `meta`.
Status check_version_document(const fs::path& meta, const Json& doc);

// An old-style Forge installer: its install_profile.json's version and the
// Forge library inside it, written into the meta folder `meta`. Blocking.
// Gives the version id.
Result<std::string> install_forge_profile(minecraft::verified::Records& records, const fs::path& meta,
                                          const fs::path& jar, const std::string& game);

// The marker a successful installer run leaves beside the version document.
fs::path installed_marker(const fs::path& meta, const std::string& id);

}  // namespace zarvo::loaders
