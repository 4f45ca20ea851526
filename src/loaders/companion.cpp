/*
 * Brings an instance's game folder into the state a launch needs: the companion jar with its
 * config files when the instance qualifies, or no jar and no bridge file when it does not.
 * place_companion_mod decides from one settings snapshot and the mods folder, may have the API
 * library installed, then hands the file work to place_files on a blocking thread. Files are
 * replaced whole through atomic writes, and failures travel up as a Status that names the path. A
 * separate pass, migrate_companion_mod_files, moves or deletes what was left under the former
 * name.
 */
#include "loaders/companion.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "content/services.hpp"
#include "core/fs.hpp"
#include "core/module_clock.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/version.hpp"
#include "instances/instance.hpp"
#include "logger/log.hpp"

namespace zarvo::loaders {

namespace {

constexpr std::string_view kTarget = "zarvo_client_lib::launch";
constexpr const char* kTargetJar = "zarvo-mod.jar";
constexpr const char* kBridgeFile = "zarvo-bridge.json";
constexpr const char* kLauncherFile = "zarvo-launcher.json";
constexpr int kRenameAttempts = 10;
constexpr auto kRenameGap = std::chrono::milliseconds(300);
// options.txt is a few kilobytes; anything far bigger is not the game's.
constexpr uint64_t kMaxOptionsBytes = 64ull << 20;

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 names pass through
// intact.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool fabric_like(std::string_view loader) { return loader == "fabric" || loader == "quilt"; }

bool companion_loader(std::string_view loader) {
  return fabric_like(loader) || loader == "forge" || loader == "neoforge";
}

// Disabled is kept apart from Missing because only Missing leads to an install; a library the
// player switched off must not come back by itself.
enum class ApiLibrary { Present, Disabled, Missing };

// An enabled jar wins when a disabled one lies beside it.
ApiLibrary api_library(const fs::path& mods) {
  if (has_fabric_api(mods)) return ApiLibrary::Present;
  return has_disabled_fabric_api(mods) ? ApiLibrary::Disabled : ApiLibrary::Missing;
}

// Present when its metadata can be read without following a final link, so
// a dangling link in our place is found (and removed) too.
bool present_unfollowed(const fs::path& p) {
  // Any lstat failure counts as absent, not just a missing file.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::string with_path(std::string_view cs, std::string_view en, const fs::path& p) {
  std::string text = tr(cs, en);
  if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, path_to_utf8(p));
  return text;
}

// An absent file is success, so callers can ask for removal without checking first. A link is
// removed itself; what it points to stays.
Status remove_if_present(const fs::path& file) {
  if (!present_unfollowed(file)) return {};
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) return Error::from_code(ec).context(with_path("Nelze odstranit {}", "Cannot remove {}", file));
  return {};
}

// Equal bytes, read in pieces; false when either cannot be read.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  const auto size_a = fs::file_size(a, ec1);
  const auto size_b = fs::file_size(b, ec2);
  // A target that does not exist yet gives an error here and so counts as different, which makes
  // place_files copy it. Unequal sizes settle the matter without reading.
  if (ec1 || ec2 || size_a != size_b) return false;
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  if (fa < 0) return false;
  const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  if (fb < 0) {
    ::close(fa);
    return false;
  }
  std::array<char, 1 << 16> ba{}, bb{};
  bool equal = true;
  for (;;) {
    const ssize_t na = ::read(fa, ba.data(), ba.size());
    if (na < 0 && errno == EINTR) continue;
    if (na < 0) {
      equal = false;
      break;
    }
    ssize_t nb = 0;
    // A read may return less than asked, so b is read until it matches the piece from a: after
    // 40000 of 65536 bytes the next call asks for 25536. An early end of b leaves nb short and the
    // files unequal.
    while (nb < na) {
      const ssize_t n = ::read(fb, bb.data() + nb, static_cast<size_t>(na - nb));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      nb += n;
    }
    if (nb != na || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) {
      equal = false;
      break;
    }
    if (na == 0) break;
  }
  ::close(fa);
  ::close(fb);
  return equal;
}

// Through a temporary beside the target and a rename: the game never sees half
// a jar, and a link left in the target's place is replaced, not written through.
Status copy_file_atomic(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error::from_errno(errno);
  // The temporary lies in the target's own folder because a rename cannot cross file systems.
  // O_EXCL below refuses a name that already exists, even as a link.
  const fs::path tmp = to.parent_path() / temp_name(to.filename().string(), "tmp");
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(in);
    return Error::from_errno(err);
  }
  // For use only while both descriptors are open. The later failures clean up by hand, because
  // closing a number twice could hit a file opened elsewhere in the meantime. The caller's errno
  // is copied into err before any of these calls can change it.
  auto fail = [&](int err) -> Status {
    ::close(in);
    ::close(out);
    ::unlink(tmp.c_str());
    return Error::from_errno(err);
  };
  std::array<char, 1 << 16> buf{};
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    ssize_t off = 0;
    while (off < n) {
      const ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(errno);
      off += w;
    }
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete jar.
  if (::fsync(out) != 0) return fail(errno);
  ::close(in);
  // close can still report a failed write, so the jar is not renamed into place until it has
  // succeeded.
  if (::close(out) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Error::from_errno(err);
  }
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Error::from_errno(err);
  }
  return {};
}

Status make_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::from_code(ec).context(with_path("Nelze vytvořit složku {}", "Cannot create the folder {}", dir));
  return {};
}

// The step's file work once the instance is eligible.
Status place_files(const std::vector<fs::path>& source_dirs, const std::string& source_name,
                   const std::optional<BridgeInfo>& bridge, const SettingsPtr& settings, const fs::path& game_dir) {
  const fs::path mods = game_dir / "mods";
  const fs::path target = mods / kTargetJar;
  const fs::path config = game_dir / "config";
  const fs::path bridge_file = config / kBridgeFile;

  std::optional<fs::path> source;
  // The order of the folders is their priority: the first that holds the jar as a regular file
  // wins, and one that cannot be looked at is passed over.
  for (const auto& dir : source_dirs) {
    std::error_code ec;
    if (fs::is_regular_file(dir / source_name, ec)) {
      source = dir / source_name;
      break;
    }
  }
  // Not an error for the launch: it is logged, and a jar already in mods stays as it is.
  if (!source) {
    log_warn(kTarget, "companion mod {} not found in any resource folder", source_name);
    // The mod that may still be in place must not reach an address of another run.
    return remove_if_present(bridge_file);
  }

  // An identical jar is left untouched, so repeated launches do not rewrite it.
  if (!same_bytes(*source, target)) {
    ZV_TRY_STATUS(make_folder(mods));
    Status copied = copy_file_atomic(*source, target);
    if (!copied) {
      return std::move(copied).error().context(
          with_path("Nelze zkopírovat doplněk hry do {}", "Cannot copy the companion mod to {}", target));
    }
  }

  if (bridge) {
    ZV_TRY_STATUS(make_folder(config));
    // Holds the bridge's secret: owner only, also over an older file.
    Status written = write_file_atomic(bridge_file, bridge_file_text(*bridge), 0600, false);
    if (!written) return std::move(written).error().context(with_path("Nelze zapsat {}", "Cannot write {}", bridge_file));
  } else {
    ZV_TRY_STATUS(remove_if_present(bridge_file));
  }
  // Needed again because the branch without a bridge does not create the folder.
  ZV_TRY_STATUS(make_folder(config));
  const fs::path launcher_file = config / kLauncherFile;
  Status written = write_file_atomic(launcher_file, launcher_file_text(*settings), 0644, false);
  if (!written) return std::move(written).error().context(with_path("Nelze zapsat {}", "Cannot write {}", launcher_file));
  return {};
}

// Presence counts, not the value: a variable set to an empty string or to 0 is still set.
bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// One pass from left to right; inserted text is not searched again. from must not be empty, or pos
// would stop advancing and the loop would not end.
void replace_every(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// The former key bindings, rewritten as bytes: the player's options keep
// whatever else they hold, in any encoding.
void migrate_key_bindings(const fs::path& options) {
  auto content = read_file(options, kMaxOptionsBytes);
  if (!content || content->find("torvanemod") == std::string::npos) return;
  std::string text = *content;
  // The two patterns do not overlap: "key.category.torvanemod.x" does not contain
  // "key.torvanemod.", so the first pass leaves it for the second and their order does not matter.
  replace_every(text, "key.torvanemod.", "key.zarvo.");
  replace_every(text, "key.category.torvanemod.", "key.category.zarvo.");
  // The former name can occur in some other form that neither pattern matches; the file is then
  // not written at all.
  if (text == *content) return;
  struct stat st {};
  // Keeps the permissions the file had, since the atomic write puts a new file in its place; 0644
  // applies if they cannot be read.
  const unsigned mode = ::stat(options.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  if (Status w = write_file_atomic(options, text, mode, false); !w)
    log_warn(kTarget, "options.txt key bindings not migrated: {}", w.error().render());
}


}  // namespace

// Versions match exactly and several can share a jar: 1.21.9 gets the one named 1.21.10. A version
// not listed gives nullopt, which makes the instance ineligible, so a new game version needs an
// entry here.
std::optional<std::string> companion_mod_jar(std::string_view v) {
  if (v == "1.21.9" || v == "1.21.10") return "zarvo-mod-1.21.10.jar";
  if (v == "1.21.11") return "zarvo-mod-1.21.11.jar";
  if (v == "26.1" || v == "26.1.1" || v == "26.1.2") return "zarvo-mod-26.1.jar";
  if (v == "26.2" || v == "26.2.1" || v == "26.2.2") return "zarvo-mod-26.2.jar";
  if (v == "26.3" || v == "26.3.1" || v == "26.3.2") return "zarvo-mod-26.3.jar";
  return std::nullopt;
}

std::optional<std::string> companion_source_jar(std::string_view loader, std::string_view mc_version) {
  auto jar = companion_mod_jar(mc_version);
  if (!jar) return std::nullopt;
  if (loader == "forge" || loader == "neoforge") {
    // Cuts the four characters of ".jar" before adding the loader: zarvo-mod-1.21.11.jar becomes
    // zarvo-mod-1.21.11-neoforge.jar. Other loaders keep the plain name, so whether a loader is
    // supported must be checked separately.
    jar->resize(jar->size() - 4);
    *jar += "-" + std::string(loader) + ".jar";
  }
  return jar;
}

// Goes by file name alone, ignoring case. The name must end in .jar, so a jar with a further
// suffix after it does not count as enabled.
bool is_fabric_api_jar(const fs::path& file_name) {
  const std::string name = lower(path_to_utf8(file_name.filename()));
  if (!name.ends_with(".jar")) return false;
  return name.starts_with("fabric-api") || name.starts_with("quilted-fabric-api") || name.starts_with("qfapi");
}

bool has_fabric_api(const fs::path& mods_dir) {
  std::error_code ec;
  // A folder that is missing or cannot be read ends the loop at once and reads as having no
  // library.
  for (fs::directory_iterator it(mods_dir, ec), end; !ec && it != end; it.increment(ec))
    if (is_fabric_api_jar(it->path().filename())) return true;
  return false;
}

bool has_disabled_fabric_api(const fs::path& mods_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(mods_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string base = content::content_base_name(name);
    // A differing base name means content_base_name took something off the name on disk; an
    // enabled jar keeps its name and is not counted here.
    if (base != name && is_fabric_api_jar(base)) return true;
  }
  return false;
}

std::string bridge_file_text(const BridgeInfo& bridge) {
  return dump_json(Json{{"port", bridge.port}, {"secret", bridge.secret}}, 2);
}

// The keys are spelled out apart from the settings' field names (streamerMode is written as
// streamer), so renaming a field need not change the file.
std::string launcher_file_text(const Settings& settings) {
  return dump_json(Json{{"accent", settings.accentColor},
                        {"language", settings.language},
                        {"launcherVersion", kAppVersion},
                        {"streamer", settings.streamerMode}},
                   2);
}

// Sorted by priority, because place_files stops at the first folder with the jar: the given
// resource folder, the installed one, then the source tree in builds that define it.
std::vector<fs::path> companion_source_dirs(const std::optional<fs::path>& resource_dir) {
  std::vector<fs::path> dirs;
  if (resource_dir) dirs.push_back(*resource_dir / "resources");
  dirs.emplace_back("/usr/lib/zarvo-client/resources");
#ifdef ZARVO_SOURCE_TREE_DIR
  dirs.push_back(fs::path(ZARVO_SOURCE_TREE_DIR) / "resources");
#endif
  return dirs;
}

// The instance and path are taken by value because the coroutine suspends between its steps; job
// is a reference and must outlive the whole task.
rt::Task<Status> place_companion_mod(CompanionDeps deps, instances::Instance inst, fs::path game_dir,
                                     const Job& job) {
  const fs::path mods = game_dir / "mods";
  if (!deps.settings) co_return Error("companion mod: no settings were handed to the launch");
  // One snapshot serves both the decision and the launcher file, so a setting changed during an
  // install cannot split the two.
  const SettingsPtr settings = deps.settings->snapshot();
  const std::optional<std::string> source_name = companion_source_jar(inst.loader, inst.mcVersion);
  bool eligible = companion_loader(inst.loader) && source_name && !inst.noZarvoMod && settings->zarvoMod;

  // Forge and NeoForge skip this block and need no API library.
  if (eligible && fabric_like(inst.loader)) {
    auto look = [mods] { return api_library(mods); };
    ApiLibrary api = co_await rt::run_blocking(look);
    if (api == ApiLibrary::Missing) {
      std::shared_ptr<content::Installer> installer = deps.installer;
      if (!installer) installer = std::make_shared<content::UnavailableInstaller>();
      std::string id = inst.id;
      std::vector<std::string> slugs = {inst.loader == "quilt" ? "qsl" : "fabric-api"};
      auto report = co_await installer->install_mod_slugs(std::move(id), std::move(slugs), content::Kind::Mod, job);
      if (!report) {
        log_warn(kTarget, "API library for the companion mod of {} not installed: {}", inst.id,
                 report.error().render());
      }
      // The folder, not the installer's report, decides: after a reported failure the mod still
      // goes in if a recognised jar is there, and after a reported success it stays out if none
      // is.
      auto look_again = [mods] { return api_library(mods); };
      api = co_await rt::run_blocking(look_again);
    }
    if (api == ApiLibrary::Disabled) {
      // The player switched the library off: it stays off, and the mod that
      // needs it stays out.
      log_info(kTarget, "API library of {} is disabled; companion mod left out", inst.id);
    }
    eligible = api == ApiLibrary::Present;
  }

  // Also undoes an earlier launch: switching the mod off, or moving to an unsupported version or
  // loader, takes out the jar that was placed before.
  if (!eligible) {
    auto clear = [mods, game_dir]() -> Status {
      ZV_TRY_STATUS(remove_if_present(mods / kTargetJar));
      return remove_if_present(game_dir / "config" / kBridgeFile);
    };
    co_return co_await rt::run_blocking(std::move(clear));
  }

  std::vector<fs::path> dirs = deps.source_dirs ? deps.source_dirs() : companion_source_dirs(deps.resource_dir);
  // Asked for after the possible install, which may take long, so the file gets the bridge's
  // details as they are just before it is written.
  std::optional<BridgeInfo> bridge = deps.bridge ? deps.bridge() : std::nullopt;
  // Everything is captured by value for the other thread. source_name holds a value here because
  // eligible requires it.
  auto place = [dirs = std::move(dirs), name = *source_name, bridge = std::move(bridge), settings, game_dir] {
    return place_files(dirs, name, bridge, settings, game_dir);
  };
  co_return co_await rt::run_blocking(std::move(place));
}

Status remove_bridge_file(const fs::path& game_dir) { return remove_if_present(game_dir / "config" / kBridgeFile); }

// False covers each way of not moving: no source, a target already there, or all tries used up.
rt::Task<bool> rename_with_retry_async(Clock& clock, fs::path from, fs::path to) {
  auto movable = [from, to] { return exists_quiet(from) && !exists_quiet(to); };
  if (!co_await rt::run_blocking(std::move(movable))) co_return false;
  for (int attempt = 1;; ++attempt) {
    // The check above only spares pointless tries; the rename itself must refuse an existing
    // target, since one can appear between the two.
    auto once = [from, to] { return rename_noreplace(from, to); };
    const int err = co_await rt::run_blocking(std::move(once));
    if (err == 0) co_return true;
    if (err == EEXIST) co_return false;  // the target appeared meanwhile: never merged
    log_debug(kTarget, "moving {} to {} failed (attempt {}): {}", path_to_utf8(from),
              path_to_utf8(to), attempt, std::strerror(err));
    if (attempt == kRenameAttempts) co_return false;
    co_await rt::sleep_for(clock, kRenameGap);
  }
}

rt::Task<void> migrate_companion_mod_files(Clock& clock, fs::path game_dir) {
  // ZARVO_MIGRATE_INSTANCE overrides ZARVO_NO_MIGRATE; with neither set the migration runs.
  if (env_set("ZARVO_NO_MIGRATE") && !env_set("ZARVO_MIGRATE_INSTANCE")) co_return;
  const fs::path config = game_dir / "config";
  // (Paths named before they are awaited: g++ 12 destroys temporaries inside
  // a co_await expression twice.)
  fs::path old_folder = game_dir / ".torvane", new_folder = game_dir / ".zarvo";
  (void)co_await rename_with_retry_async(clock, std::move(old_folder), std::move(new_folder));
  fs::path old_config = config / "torvanemod.json", new_config = config / "zarvo.json";
  (void)co_await rename_with_retry_async(clock, std::move(old_config), std::move(new_config));
  auto rest = [game_dir, config] {
    // Deleted rather than moved, because place_files writes the bridge file, launcher file and jar
    // afresh under their present names. A missing file is the normal case, so the results are
    // ignored.
    for (const fs::path& old : {config / "torvanemod-bridge.json", config / "torvanemod-launcher.json",
                                game_dir / "mods" / "torvane-mod.jar"})
      (void)::unlink(old.c_str());
    migrate_key_bindings(game_dir / "options.txt");
  };
  co_await rt::run_blocking(std::move(rest));
}

}  // namespace zarvo::loaders
