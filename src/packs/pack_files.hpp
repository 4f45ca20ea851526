#pragma once
// Files a modpack names by address (a Modrinth index, Dawn references): the
// rules an address and a path from a pack must pass, and the bounded parallel
// fetch into the new instance's game folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/task.hpp"
#include "net/http.hpp"

namespace zarvo::packs {

namespace fs = std::filesystem;

// At most this many pack files in flight at once.
inline constexpr size_t kPackParallel = 16;

// An https address whose host is one of the file hosts packs may name
// (cdn.modrinth.com, github.com, raw.githubusercontent.com, gitlab.com), on
// the default port, without user information.
bool allowed_pack_url(std::string_view url);

// A path from a pack, relative to the game folder with "/" between parts:
// not empty, no NUL, "\" or ".." anywhere, no leading or trailing "/", no
// empty or "." part. The joined path, or the refusal.
Result<fs::path> pack_file_path(const fs::path& game_dir, std::string_view relative);

// Refuses a destination whose existing parts below root include a link, so a
// write never passes one (judged as the file system resolves the path).
Status no_link_below(const fs::path& root, const fs::path& path);

// What a download of pack files reports when no download-list entry shows it:
// files finished out of the files selected.
using FileProgress = std::function<void(uint64_t done, uint64_t total)>;

// Fetches the targets not already present (by length, or non-empty when no
// size is known) into place, https only, at most kPackParallel at once.
// Targets naming the same path are fetched once. A failing file does not stop
// the others; the first failure to end is the result. on_file reports files
// finished (0 of n first, then once per file that ended, failed or not).
// control cancels the transfers.
rt::Task<Status> download_pack_files(net::HttpClient& http, std::vector<net::DownloadTarget> targets, FileProgress on_file,
                                     net::Control control);

// The counters and control of a download-list entry.
struct EntryCounters {
  net::DoneCounter done;
  std::shared_ptr<std::atomic<uint64_t>> total;
  net::Control control;
};

// The same fetch reported in bytes into a download-list entry: its total
// becomes the bytes of the files still to fetch, its done counter grows per
// chunk, and its control pauses and cancels the transfers. https only, on
// every redirect too; a failed attempt's bytes leave the done counter again,
// and a file of unknown size joins total and done once it is whole.
rt::Task<Status> download_pack_files_into(net::HttpClient& http, std::vector<net::DownloadTarget> targets, EntryCounters entry);

}  // namespace zarvo::packs
