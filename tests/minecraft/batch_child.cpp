// Run by the batch durability test and killed part-way: fetches every object
// of an asset index into the data folder its environment names.
//
// Usage: batch_child <resources base> <index file>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "core/endpoints.hpp"
#include "minecraft/install.hpp"
#include "minecraft/versions.hpp"
#include "settings/settings.hpp"
#include "support/fixtures/fixtures.hpp"
#include "support/task_job.hpp"
#include "support/test_http.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  zarvo::Endpoints endpoints;
  endpoints.set("mojang.resources", argv[1]);
  auto index = nlohmann::json::parse(std::ifstream(argv[2]));
  // The settings of the home the environment names, as a start of the program would read them.
  zarvo::SettingsStore settings(zarvo::settings_path());
  const zarvo::minecraft::GameFiles files{&zarvo::test::http(), [&settings] { return settings.data_dir(); }, nullptr,
                                          endpoints};
  auto targets = zarvo::minecraft::asset_objects(index, files.meta_dir() / "assets", endpoints);
  std::cout << "fetching " << targets.size() << std::endl;
  auto r = zarvo::fixtures::run(zarvo::minecraft::download_batch(files, std::move(targets), 8, *zarvo::test::task_job("crash"), "crash"));
  return r ? 0 : 1;
}
