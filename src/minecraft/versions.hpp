#pragma once
// The shared game-files tree under <data>/meta, the version manifest and the
// version documents with their inheritance. Every path is built afresh from the
// caller's data folder on each call, so a moved data folder takes effect at once.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "minecraft/game_files.hpp"

namespace zarvo::minecraft {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "zarvo_client_lib::minecraft";

// A version id names a folder and files of the tree, so it must be one normal
// path component (it may come from a downloaded document).
bool valid_version_id(std::string_view id);
// The error for an id that is not one component, in the user's language.
Error bad_version_id(std::string_view id);

// meta/versions/{id}/{id}.json and .jar under the meta folder `meta`; fail
// only for an id that is not one path component. Neither touches the disk.
Result<fs::path> version_json_path(const fs::path& meta, std::string_view id);
Result<fs::path> version_jar_path(const fs::path& meta, std::string_view id);

// The manifest, through its cache file (30 minutes; a stale copy when the
// network fails).
rt::Task<Result<Json>> version_manifest(const GameFiles& files);

// Makes meta/versions/{id}/{id}.json present and current. A document that the
// manifest lists with another digest is replaced only once its replacement
// has arrived whole; until then the old one stays.
rt::Task<Status> ensure_version_json(const GameFiles& files, std::string id);

// The version merged with every version it inherits from. A chain that comes
// back to a version already in it fails instead of being merged.
rt::Task<Result<Json>> resolve_version_json(const GameFiles& files, std::string id);

// Merges one child document into its parent (libraries, argument lists, and
// every other key of the child over the parent's).
Json merge_version_json(const Json& parent, const Json& child);

// The version whose client jar `id` runs (documents under the meta folder
// `meta`). Never fails; reads files.
std::string client_jar_id(const fs::path& meta, std::string_view id);

// group:artifact[:classifier], the key under which a child's library displaces
// its parent's.
std::string library_key(std::string_view name);

}  // namespace zarvo::minecraft
