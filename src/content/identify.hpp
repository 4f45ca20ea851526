#pragma once
// Identification of content files the record does not know: by their SHA-1
// on Modrinth and by the CurseForge fingerprint, one batched request per
// catalogue whatever the number of files; what a catalogue knows becomes a
// record entry. Content files are never changed, only content.json.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "content/catalogs.hpp"
#include "content/tracked.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"

namespace zarvo::net {
class HttpClient;
}

namespace zarvo::content {

struct FileSha1 {
  std::string path;  // relative to the game folder: "<folder>/<file>"
  std::string sha1;  // 40 lower-case hex digits
};

// Asks Modrinth for the versions of these digests (one POST) and their
// projects (one request per 100), then records every file directly in mods,
// resourcepacks or shaderpacks that Modrinth knows, replacing an entry under
// the same key. An empty list does nothing; a failed POST leaves the record
// as it was and is the error; the record is saved also when nothing matched.
rt::Task<Status> identify_untracked_content(Catalogs catalogs, TrackedStore& tracked, std::string instance_id,
                                            std::vector<FileSha1> pairs);

struct FileDigests {
  std::string sha1;          // lower-case hex
  uint32_t fingerprint = 0;  // CurseForge's
  uint64_t size = 0;
};

// SHA-1 and the CurseForge fingerprint of each file, computed on the blocking
// pool, several files at once, each read once (a file over 64 MiB twice, as
// the fingerprint needs its length first). In the order given; the first
// failure is the error.
rt::Task<Result<std::vector<FileDigests>>> hash_content_files(std::vector<std::filesystem::path> files);

struct IdentifyReport {
  size_t untracked = 0;   // files without an entry that were hashed
  size_t modrinth = 0;    // recorded from Modrinth
  size_t curseforge = 0;  // recorded from CurseForge
  std::vector<std::string> warnings;  // one per catalogue that could not answer
};

// Finds the files of mods, resourcepacks and shaderpacks (".jar"/".zip",
// either form, regular files only) that have no entry, hashes them and asks
// both catalogues: Modrinth by SHA-1, CurseForge by fingerprint for what
// Modrinth did not know. Entries made meanwhile by others are kept. A
// catalogue that fails is a warning in the report; when every catalogue
// asked failed, the first failure is the error.
rt::Task<Result<IdentifyReport>> identify_untracked_files(Catalogs catalogs, TrackedStore& tracked, std::string instance_id);

}  // namespace zarvo::content
