#pragma once
// The launch's version and loader step: makes the instance's game version (and
// its mod loader) one launchable version in the shared tree and records its id
// as the instance's installedId. Later launches skip it while that version's
// document exists.
#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "minecraft/game_files.hpp"
#include "instances/instance.hpp"


namespace zarvo {
class Job;
}

namespace zarvo::launch {

// Installs a mod loader (fabric, quilt, forge, neoforge) for an instance whose
// game version is already present, and gives the version id to launch. The
// loaders module installs the real one; until then every such loader fails.
class LoaderInstaller {
 public:
  virtual ~LoaderInstaller() = default;
  // Reports its progress through the job.
  virtual rt::Task<Result<std::string>> install(instances::Instance instance, const Job& job) = 0;
};

// "Installing the {} loader is not available yet" / "Instalace loaderu {} zatím
// není k dispozici": never a launch that silently runs without its loader.
class UnavailableLoaderInstaller final : public LoaderInstaller {
 public:
  rt::Task<Result<std::string>> install(instances::Instance instance, const Job& job) override;
};

// Nothing when installedId names a version whose document exists; otherwise
// "Preparing version", the game version's document, the loader, and
// installedId saved through the store's patch (a change made meanwhile to the
// record is kept). The documents are those of the tree of files. Gives the
// record as it now stands.
rt::Task<Result<instances::Instance>> install_loader(const minecraft::GameFiles& files, instances::InstanceStore& store,
                                                     LoaderInstaller& loaders, instances::Instance instance, const Job& job);

}  // namespace zarvo::launch
