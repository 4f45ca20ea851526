#include "launch/loader_step.hpp"

#include <fmt/format.h>

#include "commands/job.hpp"
#include "core/fs.hpp"
#include "minecraft/versions.hpp"
#include "settings/settings.hpp"

namespace zarvo::launch {

namespace {

bool version_present(const std::filesystem::path& meta, const std::string& id) {
  if (id.empty()) return false;
  auto path = minecraft::version_json_path(meta, id);
  return path && exists_quiet(*path);
}

bool is_mod_loader(const std::string& loader) {
  return loader == "fabric" || loader == "quilt" || loader == "forge" || loader == "neoforge";
}

}  // namespace

rt::Task<Result<std::string>> UnavailableLoaderInstaller::install(instances::Instance instance, const Job&) {
  co_return Error(tr(fmt::format("Instalace loaderu {} zatím není k dispozici", instance.loader),
                     fmt::format("Installing the {} loader is not available yet", instance.loader)));
}

rt::Task<Result<instances::Instance>> install_loader(const minecraft::GameFiles& files, instances::InstanceStore& store, LoaderInstaller& loaders,
                                                     instances::Instance instance, const Job& job) {
  if (version_present(files.meta_dir(), instance.installedId)) co_return instance;

  job.progress(tr("Připravuji verzi", "Preparing version"), 0, 1);
  Status game = co_await minecraft::ensure_version_json(files, instance.mcVersion);
  if (!game) co_return std::move(game).error();

  std::string id;
  if (instance.loader.empty() || instance.loader == "vanilla") {
    id = instance.mcVersion;
  } else if (is_mod_loader(instance.loader)) {
    auto installed = co_await loaders.install(instance, job);
    if (!installed) co_return std::move(installed).error();
    id = std::move(*installed);
  } else {
    co_return Error(tr(fmt::format("Neznámý loader {}", instance.loader),
                       fmt::format("Unknown loader {}", instance.loader)));
  }
  // The id becomes a folder and file name of the shared tree on every later launch.
  if (!minecraft::valid_version_id(id)) co_return minecraft::bad_version_id(id);

  // Only installedId is ours to change: the record is reloaded under its lock,
  // so a rename or setting saved while the version was prepared stays.
  co_return store.patch(instance.id, [&](instances::Instance& current) -> Status {
    current.installedId = id;
    return {};
  });
}

}  // namespace zarvo::launch
