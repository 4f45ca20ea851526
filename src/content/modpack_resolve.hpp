#pragma once
// Which archive to fetch for a catalogue modpack: the download address and the
// file name of a Modrinth .mrpack or a CurseForge modpack zip. The choice
// ignores any instance's game version and loader.
#include <cstdint>
#include <optional>
#include <string>

#include "content/catalogs.hpp"
#include "core/error.hpp"
#include "core/task.hpp"

namespace zarvo::net {
class HttpClient;
}

namespace zarvo::content {

struct ModpackDownload {
  std::string url;        // always https and never empty
  std::string file_name;  // the catalogue's name; "modpack.mrpack" / "modpack.zip" when it gives none
  // What the catalogue says the archive is, when it says it (lower-case hex
  // digests); a downloaded archive is checked against each one given.
  std::optional<uint64_t> size{};
  std::optional<std::string> sha1{};
  std::optional<std::string> sha512{};
};

// source "curseforge" (exactly) selects CurseForge, any other text Modrinth;
// project is a Modrinth id or slug or a CurseForge mod id; version a Modrinth
// version id or a CurseForge file id, else the preferred one is chosen (a
// release before a beta or alpha, then the newest). An address that is
// missing, empty or not https is an error: nothing may download it.
rt::Task<Result<ModpackDownload>> resolve_modpack_download(Catalogs catalogs, std::string source, std::string project,
                                                           std::optional<std::string> version);

}  // namespace zarvo::content
