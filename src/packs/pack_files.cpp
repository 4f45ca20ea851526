/*
 * Checks the addresses and paths a pack names, then fetches the files with a fixed number of
 * parallel lanes. Both download functions first reduce their targets through select_missing, then
 * start worker coroutines that draw indexes from one atomic counter in a Shared block. They differ
 * in what they report: one counts bytes into a download-list entry, the other counts finished
 * files through a callback. The address and path checks are not repeated during the download, so a
 * caller has to apply them while building its targets.
 */
#include "packs/pack_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "core/fs.hpp"
#include "packs/read_helpers.hpp"
#include "core/runtime.hpp"
#include "settings/settings.hpp"

namespace zarvo::packs {

using detail::lower;

namespace {

constexpr std::string_view kAllowedHosts[] = {"cdn.modrinth.com", "github.com", "raw.githubusercontent.com",
                                              "gitlab.com"};


Error bad_path(std::string_view relative) {
  return Error(fmt::format("{}: {}", tr("Neplatná cesta v modpacku", "Invalid path in the modpack"),
                           utf8_lossy(relative)));
}

}  // namespace

bool allowed_pack_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size() || lower(url.substr(0, scheme.size())) != scheme) return false;
  // The explicit length 6 is needed because the set begins with a NUL, which would otherwise end
  // the literal at once. A backslash is refused because some URL parsers read it as a slash and
  // would see another host.
  if (url.find_first_of(std::string_view("\0 \t\r\n\\", 6)) != std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // In "github.com@other" the real host is the part after the "@", so an authority with user
  // information is refused before the host is compared.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string host = lower(authority);
  if (auto colon = host.find(':'); colon != std::string::npos) {
    if (host.substr(colon + 1) != "443") return false;
    host.resize(colon);
  }
  // The match is on the whole host name, so a subdomain of a listed host is refused.
  return std::find(std::begin(kAllowedHosts), std::end(kAllowedHosts), host) != std::end(kAllowedHosts);
}

// The ".." test looks at the raw text, so even a file name such as "a..b.jar" is refused. The loop
// then takes "mods/a.jar" as "mods" and "a.jar"; it is what catches the empty part in "a//b" and
// the "." in "a/./b".
Result<fs::path> pack_file_path(const fs::path& game_dir, std::string_view relative) {
  if (relative.empty() || relative.find('\0') != std::string_view::npos ||
      relative.find('\\') != std::string_view::npos || relative.find("..") != std::string_view::npos ||
      relative.front() == '/' || relative.back() == '/')
    return bad_path(relative);
  size_t start = 0;
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    std::string_view part = relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return bad_path(relative);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  auto joined = join_under(game_dir, relative);
  if (!joined) return bad_path(relative);
  return joined;
}

// The relation to root is worked out from the text of the two paths, so both must be spelled the
// same way, for example both absolute. Root itself may be a link, since the first path examined is
// already one part below it.
Status no_link_below(const fs::path& root, const fs::path& path) {
  fs::path rel = path.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return Error("outside the game folder: " + path_to_utf8(path));
  fs::path at = root;
  for (const auto& part : rel) {
    at /= part;
    // lstat reports on the link itself; stat would follow it and the test below would not see it.
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return {};  // the rest does not exist yet
    if (S_ISLNK(st.st_mode)) return Error("a link on the way to " + path_to_utf8(path));
  }
  return {};
}

namespace {

// The targets to fetch: one per destination (two writers of one path would
// race), and none already present.
rt::Task<std::vector<net::DownloadTarget>> select_missing(std::vector<net::DownloadTarget> targets) {
  std::vector<net::DownloadTarget> todo;
  std::set<fs::path> seen;
  for (auto& t : targets) {
    // The path is recorded before the presence check, so the first target for a path decides and
    // later ones are dropped even when they carry another address. Paths are compared as spelled.
    if (!seen.insert(t.path).second) continue;
    if (co_await net::target_present(t)) continue;
    todo.push_back(std::move(t));
  }
  co_return todo;
}

}  // namespace

rt::Task<Status> download_pack_files_into(net::HttpClient& http, std::vector<net::DownloadTarget> targets, EntryCounters entry) {
  auto selecting = select_missing(std::move(targets));
  std::vector<net::DownloadTarget> todo = co_await std::move(selecting);
  uint64_t bytes = 0;
  // Files of unknown size add nothing here. The total is stored before the early return, so an
  // entry with nothing to fetch gets a total of 0.
  for (const auto& t : todo) bytes += t.size.value_or(0);
  entry.total->store(bytes);
  if (todo.empty()) co_return Status{};
  struct Shared {
    net::HttpClient* http = nullptr;
    std::vector<net::DownloadTarget> todo;
    std::atomic<size_t> next{0};
    std::mutex mutex;
    std::optional<Error> first_error;
    EntryCounters entry;
    net::Slots slots = std::make_shared<net::TransferSlots>(kPackParallel);
  };
  auto shared = std::make_shared<Shared>();
  shared->http = &http;
  shared->todo = std::move(todo);
  shared->entry = std::move(entry);
  // The shared block is a parameter and not a capture, because a coroutine copies its parameters
  // into its own frame while captures live in the lambda object, which may be gone when the
  // coroutine resumes.
  auto worker = [](std::shared_ptr<Shared> sh) -> rt::Task<void> {
    for (;;) {
      // Each fetch_add hands out a different index, so no two lanes take the same file. A lane
      // ends when its index is past the list.
      size_t i = sh->next.fetch_add(1);
      if (i >= sh->todo.size()) co_return;
      const net::DownloadTarget& t = sh->todo[i];
      // A file of known size counts its bytes into the entry as they arrive
      // (a failed attempt takes its own back out again). One of unknown size
      // is not part of the total, so its bytes join total and done together
      // once it is whole: done never runs past total.
      net::DoneCounter counter = t.size ? sh->entry.done : std::make_shared<std::atomic<uint64_t>>(0);
      net::RequestOptions options;
      options.control = sh->entry.control;
      options.https_only = true;
      options.slots = sh->slots;
      Status s = co_await net::download_file_with_progress(*sh->http, t, counter, std::move(options));
      if (s && !t.size) {
        const uint64_t got = counter->load();
        // The total grows before done, so a reader between the two lines does not see more bytes
        // done than the total.
        sh->entry.total->fetch_add(got);
        sh->entry.done->fetch_add(got);
      }
      // Taken after the co_await, so the lock is not held while the coroutine is suspended.
      std::lock_guard lock(sh->mutex);
      if (!s && !sh->first_error) sh->first_error = std::move(s).error();
    }
  };
  // Twice as many downloads as transfers (see TransferSlots).
  size_t lanes = std::max<size_t>(1, std::min<size_t>(2 * kPackParallel, shared->todo.size()));
  // With 5 files there are 5 lanes; with 100 there are 32, sharing 16 transfer slots.
  std::function<rt::Task<void>(size_t)> each = [shared, worker](size_t) { return worker(shared); };
  auto ex = co_await rt::asio::this_coro::executor;
  co_await rt::all_lanes(ex, lanes, std::move(each));
  if (shared->first_error) co_return std::move(*shared->first_error);
  co_return Status{};
}

rt::Task<Status> download_pack_files(net::HttpClient& http, std::vector<net::DownloadTarget> targets, FileProgress on_file,
                                     net::Control control) {
  auto selecting = select_missing(std::move(targets));
  std::vector<net::DownloadTarget> todo = co_await std::move(selecting);
  // With nothing to fetch, on_file is not called at all, not even with 0 of 0.
  if (todo.empty()) co_return Status{};
  const uint64_t total = todo.size();
  if (on_file) on_file(0, total);

  struct Shared {
    net::HttpClient* http = nullptr;
    std::vector<net::DownloadTarget> todo;
    std::atomic<size_t> next{0};
    std::mutex mutex;
    uint64_t finished = 0;
    std::optional<Error> first_error;
    FileProgress on_file;
    net::Control control;
    net::Slots slots = std::make_shared<net::TransferSlots>(kPackParallel);
  };
  auto shared = std::make_shared<Shared>();
  shared->http = &http;
  shared->todo = std::move(todo);
  shared->on_file = std::move(on_file);
  shared->control = std::move(control);

  auto worker = [](std::shared_ptr<Shared> sh, uint64_t total) -> rt::Task<void> {
    for (;;) {
      size_t i = sh->next.fetch_add(1);
      if (i >= sh->todo.size()) co_return;
      net::RequestOptions options;
      options.https_only = true;
      options.control = sh->control;
      options.slots = sh->slots;
      Status s = co_await net::download_file(*sh->http, sh->todo[i], std::move(options));
      // The lock covers the count and the callback, so reports come one at a time with rising
      // numbers. A slow on_file therefore holds up the other lanes as they finish.
      std::lock_guard lock(sh->mutex);
      ++sh->finished;
      if (!s && !sh->first_error) sh->first_error = std::move(s).error();
      if (sh->on_file) sh->on_file(sh->finished, total);
    }
  };
  // Twice as many downloads as transfers (see TransferSlots).
  size_t lanes = std::max<size_t>(1, std::min<size_t>(2 * kPackParallel, shared->todo.size()));
  std::function<rt::Task<void>(size_t)> each = [shared, total, worker](size_t) { return worker(shared, total); };
  auto ex = co_await rt::asio::this_coro::executor;
  co_await rt::all_lanes(ex, lanes, std::move(each));
  if (shared->first_error) co_return std::move(*shared->first_error);
  co_return Status{};
}

}  // namespace zarvo::packs
