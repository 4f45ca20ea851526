#pragma once
// Catalogue modpacks: the pack's archive fetched from Modrinth or CurseForge
// into a file of this install's own, imported, and removed again.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/task.hpp"
#include "content/modpack_resolve.hpp"
#include "packs/module.hpp"

namespace zarvo::packs {

// A catalogue's file name as one safe name: ASCII letters, digits, "-", "."
// and "_" stay, every other character becomes one "_", leading dots go.
std::string safe_archive_name(std::string_view name);

// Blocking: whether the file at path is the archive the catalogue described
// (its size and every digest given); the refusal names what differs.
Status check_modpack_archive(const fs::path& path, const content::ModpackDownload& expected, std::stop_token stop);

// Resolves, downloads (https only), checks and imports a catalogue modpack; made gets
// the new instance's id as soon as it exists.
rt::Task<Result<Imported>> install_modpack_from_source(PacksModule& packs, std::string source, std::string project,
                                                       std::optional<std::string> version, ImportHooks hooks,
                                                       std::string* made);

}  // namespace zarvo::packs
