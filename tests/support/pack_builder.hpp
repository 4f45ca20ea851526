#pragma once
// Modpack archives in the forms their tools write, for tests and benchmarks:
// a Modrinth .mrpack (index with sha1, sha512, env and fileSize per listed
// file) or a CurseForge zip (manifest.json), plus any archive entries with
// their own modes and links.
//
//   auto pack = testing::PackBuilder::mrpack("Real Pack")
//                   .dependency("fabric-loader", "0.15.11")
//                   .listed_file("mods/sodium.jar", "https://cdn.modrinth.com/...", jar_bytes)
//                   .override_file("config/a.txt", "a")
//                   .link("overrides/out", "/etc");
//   pack.write(dir / "real.mrpack");
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fixtures/fixtures.hpp"

namespace zarvo::testing {

class PackBuilder {
 public:
  // A Modrinth pack for the game version; its dependencies start as
  // {"minecraft": mc}.
  static PackBuilder mrpack(std::string name = "Real Pack", std::string mc = "1.20.1");
  // A CurseForge pack; loader is a modLoaders id ("forge-47.2.0"), empty for none.
  static PackBuilder curseforge(std::string name = "CF Pack", std::string mc = "1.20.1", std::string loader = {});

  // Modrinth: one more dependency ("fabric-loader", "0.15.11").
  PackBuilder& dependency(const std::string& key, const std::string& value);
  // Modrinth: a file the index names by address, its digests and size those
  // of bytes; client_env is its env.client ("required", "unsupported"...).
  PackBuilder& listed_file(const std::string& path, const std::string& url, const std::string& bytes,
                           const std::string& client_env = "required");
  // Modrinth: a listed file exactly as given (for malformed records).
  PackBuilder& listed_raw(nlohmann::json file);
  // CurseForge: one element of "files" (ids as given, so any JSON value).
  PackBuilder& curseforge_file(nlohmann::json project, nlohmann::json file, bool required = true);
  // CurseForge: the "overrides" member.
  PackBuilder& overrides_name(const std::string& name);

  // Archive entries: a file with its unix mode, a symbolic link to target,
  // and files under the pack's overrides folder ("overrides", or for a
  // CurseForge pack the name set with overrides_name).
  PackBuilder& entry(const std::string& name, const std::string& data, unsigned mode = 0100644);
  PackBuilder& link(const std::string& name, const std::string& target);
  PackBuilder& override_file(const std::string& path, const std::string& data);
  PackBuilder& client_override_file(const std::string& path, const std::string& data);

  // The index document (modrinth.index.json or manifest.json).
  nlohmann::json& index() { return index_; }
  const nlohmann::json& index() const { return index_; }
  std::vector<fixtures::ZipEntry> entries() const;
  std::string bytes() const;
  std::filesystem::path write(const std::filesystem::path& path) const;

  // Deterministic bytes of a given length, distinct per seed (file contents
  // of realistic sizes without storing them).
  static std::string content(size_t size, uint32_t seed);

 private:
  bool modrinth_ = true;
  std::string overrides_ = "overrides";
  nlohmann::json index_;
  std::vector<fixtures::ZipEntry> extra_;
};

}  // namespace zarvo::testing
