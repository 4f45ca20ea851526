/*
 * Turns a parsed Modrinth index into an instance description and a list of downloads. The two
 * functions share no state and can be called in either order. A missing game version fails the
 * whole read, while a bad file entry costs just that entry and becomes a line in problems. Paths
 * and addresses go through the checks of pack_files before a target is built from them.
 */
#include "packs/mrpack.hpp"

#include <fmt/format.h>

#include "core/fs.hpp"
#include "packs/pack_files.hpp"
#include "packs/read_helpers.hpp"
#include "settings/settings.hpp"

namespace zarvo::packs {

using detail::is_hex;
using detail::lower;
using detail::member;

Result<PackInstance> read_mrpack_instance(const Json& index, const std::string& fallback_name) {
  PackInstance out;
  const Json& name = member(index, "name");
  out.name = name.is_string() ? name.get<std::string>() : fallback_name;
  const Json& deps = member(index, "dependencies");
  const Json& mc = member(deps, "minecraft");
  if (!mc.is_string())
    return Error(tr("mrpack bez verze Minecraftu", "mrpack without a Minecraft version"));
  out.mcVersion = mc.get<std::string>();
  static constexpr std::pair<const char*, const char*> kLoaders[] = {
      {"fabric-loader", "fabric"}, {"quilt-loader", "quilt"}, {"neoforge", "neoforge"}, {"forge", "forge"}};
  out.loader = "vanilla";
  // The first key that holds a string wins, so the table order decides when an index names several
  // loaders. With none, the loader stays "vanilla" and its version empty.
  for (const auto& [key, loader] : kLoaders) {
    const Json& v = member(deps, key);
    if (v.is_string()) {
      out.loader = loader;
      out.loaderVersion = v.get<std::string>();
      break;
    }
  }
  // Forge versions are kept with the game version in front: "47.2.0" for game "1.20.1" becomes
  // "1.20.1-47.2.0", and one that already starts with "1.20.1" stays as it is.
  if (out.loader == "forge" && !out.loaderVersion.starts_with(out.mcVersion))
    out.loaderVersion = fmt::format("{}-{}", out.mcVersion, out.loaderVersion);
  return out;
}

MrpackFiles mrpack_files(const Json& index, const std::filesystem::path& game_dir) {
  MrpackFiles out;
  const Json& files = member(index, "files");
  if (!files.is_array()) return out;
  for (const Json& f : files) {
    const Json& path = member(f, "path");
    const Json& sha1 = member(member(f, "hashes"), "sha1");
    const Json& sha512 = member(member(f, "hashes"), "sha512");
    std::string shown = path.is_string() ? utf8_lossy(path.get<std::string>()) : std::string("?");
    std::optional<std::filesystem::path> dest;
    if (path.is_string()) {
      if (auto joined = pack_file_path(game_dir, path.get<std::string>())) dest = *joined;
    }
    bool good_sha1 = sha1.is_string() && is_hex(sha1.get<std::string>(), 40);
    bool good_sha512 = sha512.is_string() && is_hex(sha512.get<std::string>(), 128);
    // This comes before the checks that skip an entry, so a file refused for its address still has
    // its pair.
    if (dest && good_sha1) out.pairs.push_back({path.get<std::string>(), lower(sha1.get<std::string>())});
    if (member(member(f, "env"), "client") == "unsupported") continue;
    if (!dest) {
      out.problems.push_back(fmt::format("{}: {}", shown, tr("neplatná cesta", "invalid path")));
      continue;
    }
    const Json& downloads = member(f, "downloads");
    // Just the first address counts; later ones in the array are not tried when it is refused.
    if (!downloads.is_array() || downloads.empty() || !downloads[0].is_string()) {
      out.problems.push_back(fmt::format("{}: {}", shown, tr("chybí adresa ke stažení", "no download address")));
      continue;
    }
    std::string url = downloads[0].get<std::string>();
    if (!allowed_pack_url(url)) {
      out.problems.push_back(fmt::format("{}: {}", shown,
                                         tr("adresa mimo povolené servery nebo bez https",
                                            "address not on an allowed host or not https")));
      continue;
    }
    if (!good_sha1 && !good_sha512) {
      out.problems.push_back(fmt::format("{}: {}", shown, tr("chybí kontrolní součet", "no checksum")));
      continue;
    }
    net::DownloadTarget t;
    t.url = std::move(url);
    t.path = *dest;
    // One well-formed digest is enough. A malformed SHA-1 beside a good SHA-512 is dropped without
    // a problem line.
    if (good_sha1) t.sha1 = lower(sha1.get<std::string>());
    if (good_sha512) t.sha512 = lower(sha512.get<std::string>());
    const Json& size = member(f, "fileSize");
    // A missing, negative or fractional size becomes nullopt, meaning unknown, and does not refuse
    // the file.
    t.size = detail::non_negative(size);
    out.targets.push_back(std::move(t));
  }
  return out;
}

}  // namespace zarvo::packs
