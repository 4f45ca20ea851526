/*
 * Collects a modpack as a JSON index plus a list of archive entries, and zips the two on request.
 * A factory chooses the format and fills the index, then chained calls append to either part. The
 * zip is made from the current state at each call, so edits through index() count until then.
 */
#include "support/pack_builder.hpp"

#include <fstream>

#include "core/digest.hpp"

namespace zarvo::testing {

using nlohmann::json;

PackBuilder PackBuilder::mrpack(std::string name, std::string mc) {
  PackBuilder b;
  b.index_ = {{"formatVersion", 1},
              {"game", "minecraft"},
              {"versionId", "1.0.0"},
              {"name", std::move(name)},
              {"dependencies", {{"minecraft", std::move(mc)}}},
              {"files", json::array()}};
  return b;
}

PackBuilder PackBuilder::curseforge(std::string name, std::string mc, std::string loader) {
  PackBuilder b;
  b.modrinth_ = false;
  json loaders = json::array();
  if (!loader.empty()) loaders.push_back({{"id", std::move(loader)}, {"primary", true}});
  b.index_ = {{"minecraft", {{"version", std::move(mc)}, {"modLoaders", loaders}}},
              {"manifestType", "minecraftModpack"},
              {"manifestVersion", 1},
              {"name", std::move(name)},
              {"version", "1.0.0"},
              {"author", "tester"},
              {"files", json::array()},
              {"overrides", "overrides"}};
  return b;
}

PackBuilder& PackBuilder::dependency(const std::string& key, const std::string& value) {
  // Assignment by key: a repeated key keeps its last value, and "minecraft" replaces the version
  // mrpack() set.
  index_["dependencies"][key] = value;
  return *this;
}

PackBuilder& PackBuilder::listed_file(const std::string& path, const std::string& url, const std::string& bytes,
                                      const std::string& client_env) {
  // Only this record enters the pack: bytes gives the digests and the size, and a test has to
  // offer it at url itself.
  return listed_raw({{"path", path},
                     {"hashes",
                      {{"sha1", digest::hex(digest::Algo::sha1, bytes)},
                       {"sha512", digest::hex(digest::Algo::sha512, bytes)}}},
                     {"env", {{"client", client_env}, {"server", "required"}}},
                     {"downloads", json::array({url})},
                     {"fileSize", bytes.size()}});
}

PackBuilder& PackBuilder::listed_raw(json file) {
  index_["files"].push_back(std::move(file));
  return *this;
}

PackBuilder& PackBuilder::curseforge_file(json project, json file, bool required) {
  index_["files"].push_back({{"projectID", std::move(project)}, {"fileID", std::move(file)}, {"required", required}});
  return *this;
}

PackBuilder& PackBuilder::overrides_name(const std::string& name) {
  // Entries already added keep their old folder: override_file("a.txt", ...) before
  // overrides_name("extra") stays overrides/a.txt while the manifest names extra.
  overrides_ = name;
  index_["overrides"] = name;
  return *this;
}

PackBuilder& PackBuilder::entry(const std::string& name, const std::string& data, unsigned mode) {
  extra_.push_back({name, data, mode});
  return *this;
}

PackBuilder& PackBuilder::link(const std::string& name, const std::string& target) {
  // 0120777 is the symbolic link file type with full permissions; a zip holds the link's target as
  // the entry's data.
  return entry(name, target, 0120777);
}

PackBuilder& PackBuilder::override_file(const std::string& path, const std::string& data) {
  return entry(overrides_ + "/" + path, data);
}

PackBuilder& PackBuilder::client_override_file(const std::string& path, const std::string& data) {
  return entry("client-overrides/" + path, data);
}

std::vector<fixtures::ZipEntry> PackBuilder::entries() const {
  std::vector<fixtures::ZipEntry> out;
  out.push_back({modrinth_ ? "modrinth.index.json" : "manifest.json", index_.dump(2)});
  out.insert(out.end(), extra_.begin(), extra_.end());
  return out;
}

std::string PackBuilder::bytes() const { return fixtures::zip_bytes(entries()); }

std::filesystem::path PackBuilder::write(const std::filesystem::path& path) const {
  // The temporary stream closes at the end of the statement, so the file is closed before the path
  // is returned.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes();
  return path;
}

// The + 1 lets seed 0 start from 1, since xorshift never leaves 0. From there the three shifts
// give 0x2001, 0x2001 and 0x42021, so the first byte is 0x21. For one seed, a shorter result is a
// prefix of a longer one.
std::string PackBuilder::content(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  // xorshift: cheap, and not compressible the way a repeated byte is.
  uint32_t x = seed * 2654435761u + 1u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xff);
  }
  return out;
}

}  // namespace zarvo::testing
