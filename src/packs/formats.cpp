/*
 * Turns the manifests of CurseForge packs and dawnpacks into an instance description and lists of
 * files to fetch. A manifest without a Minecraft version is an error; other bad values fall back
 * to a default, are skipped or are reported in a list of problems while reading goes on. For a
 * dawnpack, dawn_version_ids gives the version ids to look up, and dawn_files takes the looked-up
 * versions, keyed by those ids, and builds the download targets. Values from a pack are checked
 * before they become a path, an address or a Java argument.
 */
#include "packs/formats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "content/curseforge.hpp"
#include "content/names.hpp"
#include "core/fs.hpp"
#include "packs/pack_files.hpp"
#include "packs/read_helpers.hpp"
#include "settings/settings.hpp"

namespace zarvo::packs {

using detail::is_hex;
using detail::lower;
using detail::member;
using detail::non_negative;

namespace {

// Takes 1 to 12 ASCII digits; an empty text is refused, which is how "-Xmx" without a number
// fails.
bool digits(std::string_view s) {
  return !s.empty() && s.size() <= 12 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "1.20.1" and "47.2.0" give "1.20.1-47.2.0".
std::string forge_version(const std::string& mc, const std::string& v) {
  return fmt::format("{}-{}", mc, v);
}

}  // namespace

// Needs a text Minecraft version; a missing name takes the fallback. With Minecraft "1.20.1", the
// loader id "forge-47.2.0" gives loader "forge" and version "1.20.1-47.2.0"; for another loader
// the version stays as written.
Result<PackInstance> read_curseforge_instance(const Json& manifest, const std::string& fallback_name) {
  PackInstance out;
  const Json& name = member(manifest, "name");
  out.name = name.is_string() ? name.get<std::string>() : fallback_name;
  const Json& mc = member(member(manifest, "minecraft"), "version");
  if (!mc.is_string()) return Error(tr("manifest bez verze", "manifest without a version"));
  out.mcVersion = mc.get<std::string>();
  const Json& loaders = member(member(manifest, "minecraft"), "modLoaders");
  const Json* chosen = nullptr;
  if (loaders.is_array()) {
    for (const Json& l : loaders)
      if (member(l, "primary") == true) {
        chosen = &l;
        break;
      }
    // With no loader marked primary, the first one listed is taken.
    if (!chosen && !loaders.empty()) chosen = &loaders[0];
  }
  std::string id = chosen && member(*chosen, "id").is_string() ? member(*chosen, "id").get<std::string>() : "";
  // Splits at the first dash, so dashes inside the version survive: "neoforge-21.1.0-beta" gives
  // "neoforge" and "21.1.0-beta". An id that is missing or has no dash makes the instance vanilla.
  auto dash = id.find('-');
  if (dash == std::string::npos) {
    out.loader = "vanilla";
  } else {
    out.loader = id.substr(0, dash);
    out.loaderVersion = id.substr(dash + 1);
    if (out.loader == "forge") out.loaderVersion = forge_version(out.mcVersion, out.loaderVersion);
  }
  return out;
}

namespace {

// A CurseForge id as the catalogue's addresses take it; nothing for anything
// but a JSON integer that makes a valid id (a string, a fraction, 0, a sign).
std::optional<std::string> curseforge_id(const Json& v) {
  auto n = non_negative(v);
  if (!n) return std::nullopt;
  std::string text = std::to_string(*n);
  if (!content::is_valid_curseforge_id(text)) return std::nullopt;
  return text;
}

// A manifest value shown in a problem: short, and printable whatever it holds.
std::string shown(const Json& v) {
  if (v.is_null()) return "-";
  std::string text = dump_json(v);
  if (text.size() <= 40) return utf8_lossy(text);
  // The cut is made by bytes and can split a character, so the text is repaired after cutting, not
  // before.
  return utf8_lossy(text.substr(0, 40)) + "…";
}

}  // namespace

// The result has one slot for each entry of "files", in the same order, so an index here is also
// an index into the manifest. If the second of three entries has a bad id, the result is a file,
// an empty slot and a file, with one problem added.
std::vector<std::optional<CurseForgeFile>> curseforge_files(const Json& manifest, std::vector<std::string>& problems) {
  std::vector<std::optional<CurseForgeFile>> out;
  const Json& files = member(manifest, "files");
  if (!files.is_array()) return out;
  for (const Json& f : files) {
    auto project = curseforge_id(member(f, "projectID"));
    auto file = curseforge_id(member(f, "fileID"));
    if (project && file) {
      out.push_back(CurseForgeFile{std::move(*project), std::move(*file)});
      continue;
    }
    out.push_back(std::nullopt);
    problems.push_back(fmt::format("CurseForge {}/{}: {}", shown(member(f, "projectID")), shown(member(f, "fileID")),
                                   tr("neplatné id v manifestu", "invalid id in the manifest")));
  }
  return out;
}

// Gives the folder inside the archive that holds the overrides. A name that is empty, absolute, or
// has a NUL, a backslash or a ".." part is replaced by the default "overrides".
std::string curseforge_overrides(const Json& manifest) {
  const Json& v = member(manifest, "overrides");
  if (!v.is_string()) return "overrides";
  std::string name = v.get<std::string>();
  if (name.empty() || name.find('\0') != std::string::npos || name.front() == '/' ||
      name.find('\\') != std::string::npos)
    return "overrides";
  // Compares whole path parts, so "a/../b" falls back while "my..pack" is kept.
  for (const auto& part : std::filesystem::path(name))
    if (part == "..") return "overrides";
  return name;
}

// An allowlist: heap sizes, the GC pause goal and switches that choose a collector pass, and
// anything else is refused. "-Xmx4G" passes because "4" is left once the prefix and one unit
// letter are gone.
bool allowed_pack_jvm_arg(std::string_view a) {
  auto size_arg = [&](std::string_view prefix) {
    if (!a.starts_with(prefix)) return false;
    std::string_view rest = a.substr(prefix.size());
    if (!rest.empty() && std::string_view("kKmMgG").find(rest.back()) != std::string_view::npos)
      rest.remove_suffix(1);
    return digits(rest);
  };
  if (size_arg("-Xms") || size_arg("-Xmx")) return true;
  // 21 is the length of the prefix just tested.
  if (a.starts_with("-XX:MaxGCPauseMillis=")) return digits(a.substr(21));
  if (a.starts_with("-XX:+Use") || a.starts_with("-XX:-Use")) {
    // 8 is the length of "-XX:+Use", so "-XX:+UseG1GC" leaves "G1GC". The size test below refuses
    // a bare "GC".
    std::string_view gc = a.substr(8);
    // The letters-and-digits test matters as much as the ending: without it, a text with a space
    // and a second argument could pass as long as it ended in "GC".
    return gc.size() > 2 && gc.ends_with("GC") &&
           std::all_of(gc.begin(), gc.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
  }
  return false;
}

Result<PackInstance> read_dawn_instance(const Json& pack, const std::string& fallback_name,
                                        std::vector<std::string>& problems) {
  PackInstance out;
  const Json& profile = member(pack, "profile");
  const Json& mc = member(profile, "minecraftVersion");
  if (!mc.is_string()) return Error(tr("dawnpack bez verze Minecraftu", "dawnpack without a Minecraft version"));
  out.mcVersion = mc.get<std::string>();
  const Json& name = member(profile, "name");
  out.name = name.is_string() ? name.get<std::string>() : fallback_name;
  const Json& kind = member(member(profile, "loader"), "kind");
  // A loader without a text kind counts as vanilla; the kind is lowered because the code below
  // compares it with lower-case names.
  out.loader = lower(kind.is_string() ? kind.get<std::string>() : "Vanilla");
  const Json& version = member(member(profile, "loader"), "version");
  out.loaderVersion = version.is_string() ? version.get<std::string>() : "";
  // A Forge version that already begins with the Minecraft version is kept; for "1.20.1", a plain
  // "47.2.0" becomes "1.20.1-47.2.0". An empty version stays empty.
  if (out.loader == "forge" && !out.loaderVersion.empty() && !out.loaderVersion.starts_with(out.mcVersion))
    out.loaderVersion = forge_version(out.mcVersion, out.loaderVersion);
  const Json& extra = member(member(member(profile, "settings"), "jvmOptions"), "extraArguments");
  if (extra.is_array()) {
    for (const Json& e : extra) {
      if (!e.is_string()) continue;
      std::string arg = e.get<std::string>();
      if (!allowed_pack_jvm_arg(arg)) {
        problems.push_back(fmt::format("{}: {}", utf8_lossy(arg),
                                       tr("argument Javy vynechán", "Java argument left out")));
        continue;
      }
      // The arguments are joined by single spaces, which keeps them apart because no argument that
      // passed the allowlist contains a space.
      if (!out.jvmArgs.empty()) out.jvmArgs += ' ';
      out.jvmArgs += arg;
    }
  }
  return out;
}

// The first candidate whose provider is "Modrinth" decides. If its versionId isn't text, the
// answer is nothing, and later candidates aren't tried.
std::optional<std::string> dawn_modrinth_version(const Json& reference) {
  const Json& candidates = member(reference, "providerCandidates");
  if (!candidates.is_array()) return std::nullopt;
  for (const Json& c : candidates) {
    if (!c.is_object() || member(c, "provider") != "Modrinth") continue;
    const Json& id = member(c, "versionId");
    if (id.is_string()) return id.get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

// Keeps the order of the references, and repeats too; a reference without a Modrinth version adds
// nothing, so positions don't match those in the pack.
std::vector<std::string> dawn_version_ids(const Json& pack) {
  std::vector<std::string> out;
  const Json& refs = member(pack, "contentReferences");
  if (!refs.is_array()) return out;
  for (const Json& r : refs)
    if (auto id = dawn_modrinth_version(r)) out.push_back(*id);
  return out;
}

// Sorts the references into targets ready to download, names left unresolved because no catalogue
// file was found, and problems. A few are passed over without a word, such as an unknown type or a
// file name that isn't text.
DawnFiles dawn_files(const Json& pack, const std::map<std::string, Json>& versions,
                     const std::filesystem::path& game_dir) {
  DawnFiles out;
  const Json& refs = member(pack, "contentReferences");
  if (!refs.is_array()) return out;
  for (const Json& r : refs) {
    const Json& type = member(r, "type");
    // A reference without a type is taken for a mod, while an unknown type has no folder and is
    // skipped.
    std::string t = type.is_string() ? type.get<std::string>() : "Mod";
    const char* folder = nullptr;
    if (t == "Mod") folder = "mods";
    else if (t == "Shader" || t == "Shaders" || t == "ShaderPack") folder = "shaderpacks";
    else if (t == "ResourcePack") folder = "resourcepacks";
    if (!folder) continue;
    const Json& file_name = member(r, "fileName");
    if (!file_name.is_string()) continue;
    std::string name = file_name.get<std::string>();
    // Refuses ".." anywhere in the name, so even "a..b.jar" is turned down. An empty name is
    // skipped without a problem, as there is nothing to show.
    if (name.find("..") != std::string::npos || !content::is_content_file_name(name)) {
      if (!name.empty())
        out.problems.push_back(fmt::format("{}: {}", utf8_lossy(name), tr("neplatný název souboru", "invalid file name")));
      continue;
    }
    auto id = dawn_modrinth_version(r);
    // A reference without an id and an id missing from versions both end up at end(), and so as
    // unresolved.
    auto it = id ? versions.find(*id) : versions.end();
    const Json* files = it == versions.end() ? nullptr : &member(it->second, "files");
    if (!files || !files->is_array()) {
      out.unresolved.push_back(name);
      continue;
    }
    const Json* picked = nullptr;
    // Three passes from the surest match to the weakest: same sha1, same file name, then the file
    // marked primary. A pass runs only if the one before found nothing, so a reference whose sha1
    // matches no file can still be found by name.
    const Json& want_sha1 = member(member(r, "hashes"), "sha1");
    if (want_sha1.is_string())
      for (const Json& f : *files)
        if (member(member(f, "hashes"), "sha1") == want_sha1) {
          picked = &f;
          break;
        }
    if (!picked)
      for (const Json& f : *files)
        if (member(f, "filename") == name) {
          picked = &f;
          break;
        }
    if (!picked)
      for (const Json& f : *files)
        if (member(f, "primary") == true) {
          picked = &f;
          break;
        }
    if (!picked) {
      out.unresolved.push_back(name);
      continue;
    }
    const Json& url = member(*picked, "url");
    if (!url.is_string()) continue;
    std::string address = url.get<std::string>();
    // The digests, like the address and the size, come from the picked catalogue file and not from
    // the pack's reference.
    const Json& sha1 = member(member(*picked, "hashes"), "sha1");
    const Json& sha512 = member(member(*picked, "hashes"), "sha512");
    // A digest of the wrong length or with other characters counts as absent. One good digest is
    // enough; with neither, the file is reported and not downloaded.
    bool good1 = sha1.is_string() && is_hex(sha1.get<std::string>(), 40);
    bool good512 = sha512.is_string() && is_hex(sha512.get<std::string>(), 128);
    if (!allowed_pack_url(address)) {
      out.problems.push_back(fmt::format("{}: {}", name, tr("adresa mimo povolené servery nebo bez https",
                                                            "address not on an allowed host or not https")));
      continue;
    }
    if (!good1 && !good512) {
      out.problems.push_back(fmt::format("{}: {}", name, tr("chybí kontrolní součet", "no checksum")));
      continue;
    }
    // Just an explicit false disables a file: "x.jar" is then saved as "x.jar.disabled". A missing
    // "enabled" leaves it on.
    std::string stored = member(r, "enabled") == false ? fmt::format("{}.disabled", name) : name;
    net::DownloadTarget target;
    target.url = std::move(address);
    target.path = game_dir / folder / stored;
    if (good1) target.sha1 = lower(sha1.get<std::string>());
    if (good512) target.sha512 = lower(sha512.get<std::string>());
    // The size stays unset when the catalogue gives no usable number.
    target.size = non_negative(member(*picked, "size"));
    out.targets.push_back(std::move(target));
  }
  return out;
}

}  // namespace zarvo::packs
