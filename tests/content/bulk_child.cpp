// Run by the bulk install's durability test and killed part-way: installs
// the listed Modrinth versions (as mods) into an instance of the data folder
// its environment names.
//
// Usage: bulk_child <Modrinth base> <CA file> <instance id> <version id>...
#include <string>
#include <vector>

#include "content/bulk.hpp"
#include "content/tracked.hpp"
#include "core/endpoints.hpp"
#include "instances/instance.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"
#include "support/fixtures/fixtures.hpp"
#include "support/task_job.hpp"
#include "support/test_http.hpp"

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  // The parent's test CA (its server's certificate), not one of this process's own.
  zarvo::net::HttpClient http(zarvo::real_clock(), zarvo::net::ClientOptions{.extra_ca_file = argv[2]});
  zarvo::Endpoints endpoints;
  endpoints.set("modrinth.api", argv[1]);
  // The settings of the home the environment names, as a start of the program would read them.
  zarvo::SettingsStore settings(zarvo::settings_path());
  zarvo::instances::InstanceStore store([&settings] { return settings.data_dir(); });
  zarvo::content::TrackedStore tracked(store);
  zarvo::content::BulkInstaller bulk(tracked, zarvo::content::Catalogs{http, {}, endpoints});
  const std::string id = argv[3];
  std::vector<zarvo::content::PackContentItem> items;
  for (int i = 4; i < argc; ++i) items.push_back({argv[i], zarvo::content::Kind::Mod});
  auto r = zarvo::fixtures::run(bulk.install_pack_content(id, std::move(items), *zarvo::test::task_job(id)));
  return r ? 0 : 1;
}
