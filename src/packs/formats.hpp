#pragma once
// The CurseForge manifest (manifest.json) and the Dawn pack (dawnpack.json):
// the instance each describes and the content each names.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "net/http.hpp"
#include "packs/mrpack.hpp"

namespace zarvo::packs {

// ---- CurseForge -------------------------------------------------------------

Result<PackInstance> read_curseforge_instance(const Json& manifest, const std::string& fallback_name);

struct CurseForgeFile {
  std::string project;  // decimal, no sign or leading zeros
  std::string file;
};
// One slot per element of "files", in order: the ids when both are valid
// CurseForge ids (positive integers of at most ten digits), else nothing and
// the element named in problems.
std::vector<std::optional<CurseForgeFile>> curseforge_files(const Json& manifest, std::vector<std::string>& problems);

// The overrides folder's name: "overrides" unless the manifest names a
// relative path without a ".." part.
std::string curseforge_overrides(const Json& manifest);

// ---- Dawn -------------------------------------------------------------------

// jvmArgs holds only the memory and garbage-collector options; every other
// argument is left out and named in problems.
Result<PackInstance> read_dawn_instance(const Json& pack, const std::string& fallback_name,
                                        std::vector<std::string>& problems);

// Whether one JVM argument from a pack may reach the game's command line.
bool allowed_pack_jvm_arg(std::string_view arg);

// The Modrinth version id of a reference: its first "Modrinth" candidate's.
std::optional<std::string> dawn_modrinth_version(const Json& reference);

// The version ids of every reference, in order (duplicates stay).
std::vector<std::string> dawn_version_ids(const Json& pack);

struct DawnFiles {
  std::vector<net::DownloadTarget> targets;
  std::vector<std::string> unresolved;  // file names Modrinth had no file for
  std::vector<std::string> problems;    // left out, each named with the reason
};
// The references resolved against Modrinth versions by id.
DawnFiles dawn_files(const Json& pack, const std::map<std::string, Json>& versions,
                     const std::filesystem::path& game_dir);

}  // namespace zarvo::packs
