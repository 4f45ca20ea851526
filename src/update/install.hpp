#pragma once
// Putting a verified package in place: through the system's package manager
// under pkexec, or by swapping the AppImage file; and the private folder each
// attempt stages its download in.
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/task.hpp"

namespace zarvo::update {

// The package file of an install kind ("deb", "arch", "appimage"); none for
// the kinds that cannot update themselves.
std::optional<std::string> package_file(const std::string& kind);

// "This install can't update itself, download the new version from the website".
Error cannot_update_itself();

// A fresh folder only this user can enter (0700, owner checked) under
// `parent`, made with mkdtemp; `parent` is created when missing.
Result<std::filesystem::path> make_staging_dir(const std::filesystem::path& parent);

// Runs `pkexec` (an absolute path) with apt-get (kind "deb") or pacman
// ("arch") on the package and waits: exit 0 is success; a pkexec that cannot
// be started is "pkexec (polkit) is missing..."; any other end "The install
// failed or you cancelled it".
rt::Task<Status> install_with_pkexec(std::filesystem::path pkexec, std::string kind, std::filesystem::path package);

// Blocking. Replaces the running AppImage (the APPIMAGE variable's value)
// with the package: staged beside it as "<name without extension>.new"
// (created exclusively, never through a link), mode 0755, renamed over it.
// APPIMAGE must be an absolute path to a regular file (not a link) owned by
// this user, else the install cannot update itself.
Status replace_appimage(const std::optional<std::string>& appimage, const std::filesystem::path& package);

}  // namespace zarvo::update
