#pragma once
// Modrinth and CurseForge on one loopback HTTPS server, answering from the
// projects, versions and files a test adds, in the shapes the real services
// use. Made, it starts the server and trusts its test CA; its endpoints()
// point "modrinth.api", "modrinth.site", "curseforge.api" and
// "curseforge.proxy" at it, for the modules the test builds.
//
//   testing::FakeCatalogs cat;
//   cat.add_modrinth_project(testing::FakeCatalogs::modrinth_project("AANobbMI", "sodium", "Sodium"));
//   cat.add_modrinth_version(testing::FakeCatalogs::modrinth_version(
//       "v1", "AANobbMI", "0.5.8", {"1.20.1"}, {"fabric"}, "release", "2024-01-02T00:00:00Z",
//       {{"sodium.jar", "<sha1>", "<sha512>", 1234}}));
//   cat.add_curseforge_mod(testing::FakeCatalogs::curseforge_mod(238222, "jei", "JEI", 6));
//   cat.add_curseforge_file(testing::FakeCatalogs::curseforge_file(
//       4000, 238222, "jei.jar", {"1.20.1", "Forge"}, 1, "2024-01-02T00:00:00Z", 123456u, "<sha1>"));
//   cat.server().route(...);   // a scripted failure replaces a path's answer
//
// Modrinth (under modrinth_base()): GET /search, /project/{id|slug},
// /project/{id|slug}/version, /project/{id|slug}/members, /projects?ids=,
// /version/{id}, /versions?ids=, /version_file/{hash}; POST /version_files.
// CurseForge (under curseforge_base() with the key, proxy_base() without):
// GET /mods/search, /mods/{id}, /mods/{id}/description, /mods/{id}/files,
// /mods/{id}/files/{fileId}, /mods/{id}/files/{fileId}/download-url;
// POST /mods, /mods/files, /fingerprints/432. The API base answers 403 unless
// "x-api-key" equals the key set with set_curseforge_key; the proxy refuses a
// request that carries the header.
// Files are served at file_url(name) once added with add_file.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/endpoints.hpp"
#include "support/fake_server/fake_server.hpp"

namespace zarvo::testing {

class FakeCatalogs {
 public:
  struct Options {
    // Offer HTTP/2 by ALPN besides HTTP/1.1, as the catalogues' file hosts do.
    bool http2 = false;
  };
  FakeCatalogs();
  explicit FakeCatalogs(Options options);
  ~FakeCatalogs();
  FakeCatalogs(const FakeCatalogs&) = delete;
  FakeCatalogs& operator=(const FakeCatalogs&) = delete;

  FakeServer& server() { return server_; }
  std::string modrinth_base() const;   // https://127.0.0.1:<port>/modrinth/v2
  std::string modrinth_site() const;   // https://127.0.0.1:<port>/site
  std::string curseforge_base() const; // https://127.0.0.1:<port>/curseforge/v1
  std::string proxy_base() const;      // https://127.0.0.1:<port>/social/cf
  std::string file_url(const std::string& name) const;  // https://.../files/<name>

  // The key the CurseForge API base accepts (empty: it accepts none).
  void set_curseforge_key(std::string key);

  struct FakeFile {
    std::string filename;
    std::string sha1;
    std::string sha512;
    uint64_t size = 0;
    bool primary = true;
  };

  // Records of the recorded shapes; every field the clients read is present.
  static nlohmann::json modrinth_project(std::string id, std::string slug, std::string title,
                                         std::string project_type = "mod");
  static nlohmann::json modrinth_version(std::string id, std::string project_id, std::string number,
                                         std::vector<std::string> game_versions, std::vector<std::string> loaders,
                                         std::string version_type, std::string date_published,
                                         std::vector<FakeFile> files = {});
  static nlohmann::json curseforge_mod(uint64_t id, std::string slug, std::string name, uint32_t class_id = 6);
  // gameVersions holds the game versions and loader names ("Forge", "Fabric"...)
  // as CurseForge mixes them; the loader filter of /files matches those names.
  static nlohmann::json curseforge_file(uint64_t id, uint64_t mod_id, std::string file_name,
                                        std::vector<std::string> game_versions, int release_type,
                                        std::string file_date, uint32_t fingerprint = 0, std::string sha1 = {});

  // Adds a record, or replaces the one with the same id.
  void add_modrinth_project(nlohmann::json project);
  void add_modrinth_version(nlohmann::json version);
  void set_modrinth_members(const std::string& project_id, nlohmann::json members);
  void add_curseforge_mod(nlohmann::json mod);
  void add_curseforge_file(nlohmann::json file);
  void set_curseforge_description(uint64_t mod_id, std::string html);
  // Modrinth refuses a search for exactly this query text, as it refuses
  // input it cannot validate (400 invalid_input).
  void fail_modrinth_search(const std::string& query);
  // Bytes served at file_url(name).
  void add_file(const std::string& name, std::string bytes);

  // Requests that reached one catalogue ("modrinth", "curseforge", "proxy"),
  // path relative to that catalogue's base.
  std::vector<FakeRequest> requests(const std::string& catalogue) const;

  // The roles this fake serves, pointed at it; to hand to what the test
  // builds. point() adds them to a value that holds other fakes' roles too.
  const Endpoints& endpoints() const { return endpoints_; }
  Endpoints& point(Endpoints& e) const;

 private:
  Endpoints endpoints_;
  struct State;
  FakeServer server_;
  std::string base_;
  std::unique_ptr<State> state_;
};

}  // namespace zarvo::testing
