#pragma once
// What a merged version document needs on disk: library and native jars, the
// client jar and the logging configuration; and the asset objects of an index.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "minecraft/game_files.hpp"
#include "net/http.hpp"

namespace zarvo {
class Job;
}

namespace zarvo::minecraft {

namespace fs = std::filesystem;

// group/with/slashes/artifact/version/artifact-version[-classifier].ext
std::string maven_path(std::string_view coordinate);

struct VersionFiles {
  std::vector<fs::path> classpath;    // main jars, merged library order, each once
  std::vector<fs::path> native_jars;  // native jars, library order
  std::vector<net::DownloadTarget> library_targets;  // per library: native first, then main
};

// Works out and fetches the version's files (24 downloads at a time, progress
// through the job). A library or logging path from the document that would
// leave its folder fails the install.
rt::Task<Result<VersionFiles>> install_version_files(const GameFiles& files, std::string id, const Job& job, Json doc);

// Every path a version document names under the shared tree at `meta` (library
// and native jars, the logging configuration, the asset index), judged as
// install_version_files and the asset step will use them, whatever the rules
// of the libraries say: a document that fails here is refused before anything
// records it as installed.
Status check_document_paths(const fs::path& meta, const Json& doc);

// The download targets of an asset index's objects, in byte order of their
// names. An object whose hash is not exactly 40 hexadecimal digits is left out
// (with a warning): its hash names its path. The objects' host is the
// endpoint "mojang.resources".
std::vector<net::DownloadTarget> asset_objects(const Json& index, const fs::path& assets_dir, const Endpoints& endpoints);

// Fetches what is missing of targets with at most `bound` in flight, reporting
// the job's progress (label, done, total) as downloads end.
rt::Task<Status> download_batch(const GameFiles& files, std::vector<net::DownloadTarget> targets, size_t bound, const Job& job,
                                std::string label);

}  // namespace zarvo::minecraft
