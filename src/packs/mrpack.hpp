#pragma once
// The Modrinth pack index (modrinth.index.json): the instance it describes and
// the files it names by address.
#include <filesystem>
#include <string>
#include <vector>

#include "content/identify.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "net/http.hpp"

namespace zarvo::packs {

struct PackInstance {
  std::string name;
  std::string mcVersion;
  std::string loader;
  std::string loaderVersion;
  std::string jvmArgs;
};

// Name (else fallback_name), game version, loader and loader version of an
// index; an index without a game version is refused.
Result<PackInstance> read_mrpack_instance(const Json& index, const std::string& fallback_name);

struct MrpackFiles {
  std::vector<net::DownloadTarget> targets;
  // Listed files with a path and a SHA-1, for the identification (those left
  // out of the download for the client included).
  std::vector<content::FileSha1> pairs;
  // Files left out, each named with the reason.
  std::vector<std::string> problems;
};

// The files of an index under game_dir. A file for servers only is left out
// quietly; one with an unsafe path, an address that is not https on a pack
// file host, or no digest is left out and named in problems.
MrpackFiles mrpack_files(const Json& index, const std::filesystem::path& game_dir);

}  // namespace zarvo::packs
