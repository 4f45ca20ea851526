/*
 * Fetches a version's asset index and objects, then copies the objects under their real names when
 * the index asks for it. prepare_assets takes what it needs from the version document and hands it
 * to a coroutine that runs its file checks, parsing and copying through rt::run_blocking. The
 * folder chosen by game_assets_folder steers the end: when it equals the store root the game reads
 * the store directly and no copy is made. The layout has to follow the download, because it copies
 * from the objects folder that the download fills.
 */
#include "launch/assets.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "launch/arguments.hpp"
#include "logger/log.hpp"
#include "minecraft/install.hpp"
#include "minecraft/versions.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"

namespace zarvo::launch {

namespace {

constexpr size_t kParallelObjects = 48;

// The hash becomes part of a file path in lay_out_assets, so this check also keeps separators and
// dots out of it.
bool is_hex40(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A resource name from the index: relative, and no ".." anywhere in it, even
// where it would stay inside after normalisation.
bool plain_relative_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || has_nul(name)) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    // Whole components are compared, so "a..b/c" passes while "a/../b" is refused at its second
    // component.
    if (name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..")
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Creates every missing folder from base down to dir, refusing to pass
// through a link (one planted in a game folder could lead anywhere).
Status make_folders_beneath(const fs::path& base, const fs::path& dir) {
  // The base must exist already, since mkdir makes one level at a time. lstat looks at the entry
  // itself, so a link is reported as not a folder even when it points to one.
  fs::path at = base;
  for (const auto& part : dir.lexically_relative(base)) {
    if (part == ".") continue;
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Error(fmt::format("{} is not a folder", path_to_utf8(at)));
    }
    if (errno != ENOENT) return Error::from_errno(errno).context("create " + path_to_utf8(at));
    if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST)
      return Error::from_errno(errno).context("create " + path_to_utf8(at));
  }
  return {};
}

// Copies source to a target that does not exist yet, whole or not at all.
Status copy_new_file(const fs::path& source, const fs::path& target) {
  auto bytes = read_file(source);
  if (!bytes) return std::move(bytes).error();
  const fs::path part = part_path_for(target);
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Error::from_errno(errno).context("write " + path_to_utf8(target));
  std::string_view rest = *bytes;
  int err = 0;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0) {
    const int moved = rename_noreplace(part, target);
    // EEXIST means the target appeared in the meantime; that file is kept and the copy counts as
    // done. The side file, left over in that case, is unlinked afterwards.
    if (moved != EEXIST) err = moved;
  }
  ::unlink(part.c_str());
  if (err != 0) return Error::from_errno(err).context("write " + path_to_utf8(target));
  return {};
}

struct IndexRef {
  std::optional<std::string> id;
  std::string url;
  std::optional<std::string> sha1;
};

// The files, the index reference and the folder are taken by value because the task may run after
// its caller's variables are gone. The job is held by reference and must outlive the task.
rt::Task<Result<GameAssets>> prepare_assets_task(minecraft::GameFiles files, IndexRef ref, const Job& job,
                                                 fs::path game_dir) {
  net::HttpClient& http = *files.http;
  const fs::path root = files.meta_dir() / "assets";
  if (!ref.id) co_return Error("missing assetIndex");
  // The id names the index file and the laid-out folder.
  if (!is_single_component(*ref.id) || !is_single_component(*ref.id + ".json"))
    co_return Error(tr(fmt::format("Index assetů má neplatný název „{}“", utf8_lossy(*ref.id)),
                       fmt::format("The asset index has an invalid name \"{}\"", utf8_lossy(*ref.id))));
  const std::string id = *ref.id;
  const fs::path index_path = root / "indexes" / (id + ".json");

  auto present_job = [index_path] { return exists_quiet(index_path); };
  if (!co_await rt::run_blocking(present_job)) {
    net::DownloadTarget target;
    target.url = ref.url;
    target.path = index_path;
    target.sha1 = ref.sha1;
    Status fetched = co_await net::download_file(http, target);
    if (!fetched) co_return std::move(fetched).error();
  }
  auto read_job = [index_path] { return read_json_file(index_path); };
  Result<Json> index = co_await rt::run_blocking(read_job);
  if (!index) co_return std::move(index).error();

  // The targets and the folder have to be taken from the index here, before it is moved out or
  // cleared below.
  std::vector<net::DownloadTarget> targets = minecraft::asset_objects(*index, root, files.endpoints);
  GameAssets out{root, game_assets_folder(*index, root, id, game_dir)};
  // The parsed index (tens of thousands of objects in a current one) is not
  // held through the download unless its objects are laid out afterwards,
  // which only the small indexes of old versions ask for.
  Json laid_out;
  if (out.game_assets != root) laid_out = std::move(*index);
  *index = Json();
  std::string label = tr("Stahuji assety", "Downloading assets");
  Status downloaded = co_await minecraft::download_batch(files, std::move(targets), kParallelObjects, job, label);
  if (!downloaded) co_return std::move(downloaded).error();

  if (out.game_assets != root) {
    auto lay_out_job = [index = std::move(laid_out), root, folder = out.game_assets] {
      return lay_out_assets(index, root, folder);
    };
    Status laid = co_await rt::run_blocking(lay_out_job);
    if (!laid) co_return std::move(laid).error();
  }
  co_return out;
}

}  // namespace

// Not a coroutine itself: the document is read before this returns, so only the copies travel on.
// Without an assetIndex object the reference stays empty and the task ends with its missing
// assetIndex error.
rt::Task<Result<GameAssets>> prepare_assets(const minecraft::GameFiles& files, const Json& version, const Job& job, fs::path game_dir) {
  const Json& index = json_member(version, "assetIndex");
  IndexRef ref;
  if (index.is_object()) {
    ref.id = json_opt_text(index, "id");
    ref.url = json_text(index, "url");
    ref.sha1 = json_opt_text(index, "sha1");
  }
  return prepare_assets_task(files, std::move(ref), job, std::move(game_dir));
}

fs::path game_assets_folder(const Json& index, const fs::path& root, std::string_view index_id,
                            const fs::path& game_dir) {
  // When both marks are set, the resources folder wins.
  if (json_flag(index, "map_to_resources")) return game_dir / "resources";
  if (json_flag(index, "virtual")) return root / "virtual" / std::string(index_id);
  return root;
}

Status lay_out_assets(const Json& index, const fs::path& root, const fs::path& folder) {
  const Json& objects = json_member(index, "objects");
  if (!objects.is_object()) return {};
  std::error_code ec;
  // Parents of the folder may be links, as create_directories follows them; from the folder itself
  // downwards make_folders_beneath refuses them.
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return Error::from_code(ec).context("create " + path_to_utf8(folder.parent_path()));
  ZV_TRY_STATUS(make_folders_beneath(folder.parent_path(), folder));
  for (const auto& [name, obj] : objects.items()) {
    const std::string* hash = json_text_ptr(obj, "hash");
    if (!hash || !is_hex40(*hash)) {
      log_warn(kLogTarget, "asset {} has a bad hash, not laid out", utf8_lossy(name));
      continue;
    }
    auto target = plain_relative_name(name) ? join_under(folder, name) : Result<fs::path>(Error(""));
    if (!target || *target == folder) {
      log_warn(kLogTarget, "asset name {:?} leaves its folder, not laid out", utf8_lossy(name));
      continue;
    }
    struct stat st {};
    // lstat also succeeds for a dangling link, so whatever holds the name is left alone. This
    // makes a repeated layout copy only what is still missing.
    if (::lstat(target->c_str(), &st) == 0) continue;
    ZV_TRY_STATUS(make_folders_beneath(folder, target->parent_path()));
    // Objects are stored under the first two digits of their hash: one starting with ab12 is read
    // from objects/ab.
    const fs::path source = root / "objects" / hash->substr(0, 2) / *hash;
    // A missing object is the download step's concern; the game copes.
    (void)copy_new_file(source, *target);
  }
  return {};
}

}  // namespace zarvo::launch
