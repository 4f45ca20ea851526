#pragma once
// Managed Java runtimes: one folder per major version under <data>/java, each
// fetched from Adoptium as a Temurin JRE for Linux x64. A runtime appears in
// its folder only once it has been verified and unpacked whole.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.hpp"
#include "core/task.hpp"

namespace zarvo::minecraft {
struct GameFiles;
}
namespace zarvo {
class Job;
}

namespace zarvo::java {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "zarvo_client_lib::java";

// Below 9 -> 8; 9..17 -> 17; 18 and above unchanged.
uint32_t normalize_major(uint32_t major);

// <data>/java/<major> under the data folder data_root (major already
// normalised).
fs::path runtime_dir(const fs::path& data_root, uint32_t major);

// The java executable of the major version under the data folder of files,
// fetching and unpacking the runtime through its client when it is missing. Reports its progress through the job. Calls for the
// same major version run one after another; a later one finds what the first
// installed.
rt::Task<Result<fs::path>> ensure_java(const minecraft::GameFiles& files, const Job& job, uint32_t major);

// dir/bin/java, else dir/<entry>/bin/java of the first entry that has one.
std::optional<fs::path> find_java_binary(const fs::path& dir);

// Unpacks a gzip-compressed tar archive into dest (created when missing) by
// the rules of archive::extract_into. Blocking; on failure dest holds a part.
// A stop request ends it between entries.
Status extract_java_archive(const fs::path& archive, const fs::path& dest, std::stop_token stop = {});

// path/java when that exists, else path.
fs::path java_binary_for(const fs::path& path);

// SHA-256 of a file as 64 lower-case hexadecimal digits. Blocking.
Result<std::string> file_sha256(const fs::path& path);

}  // namespace zarvo::java
