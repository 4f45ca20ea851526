/*
 * Copies the chosen groups of files from one instance's game folder into another's and returns how
 * many files were written. copy_instance_settings checks both ids, takes the target's lock and
 * fills a Context, whose methods then do the copying and stop at the first failure, leaving what
 * was already copied in place. Single files and trees go over file by file, while a world is built
 * as a whole folder and swapped in by rename. Both the new files and the saved old ones pass
 * through copy_file_atomic, so a half-written file never stands under its final name.
 */
#include "instances/copy_settings.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/stamp.hpp"
#include "instances/instance.hpp"
#include "instances/ports.hpp"
#include "instances/module.hpp"
#include "settings/os_error.hpp"
#include "settings/settings.hpp"

namespace zarvo::instances {

namespace {

// Closes the descriptor on every way out of the scope. Code that closes it by hand must set fd to
// -1 afterwards, or the destructor would close the same number again, perhaps after another thread
// has been given it.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// A link has a kind of its own here, so it matches neither S_IFREG nor S_IFDIR. A path that
// doesn't exist is false for every kind.
bool lstat_is(const fs::path& p, mode_t kind) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// S is read, T is written and B takes what T is about to lose. A rel path names the same file
// under all three. count grows for files brought from S, not for those saved to B.
struct Context {
  fs::path S, T, B;
  uint64_t count = 0;

  // Saves a regular file of the target that is about to be replaced.
  Status keep_old(const fs::path& rel) {
    // The first saved copy is the target's own file: never replaced within one call.
    if (lstat_is(T / rel, S_IFREG) && !lstat_is(B / rel, S_IFREG)) ZV_TRY_STATUS(copy_file_atomic(T / rel, B / rel));
    return {};
  }
  Status copy_one(const fs::path& rel) {
    // Saving comes first: when it fails, the target's own file is still untouched.
    ZV_TRY_STATUS(keep_old(rel));
    ZV_TRY_STATUS(copy_file_atomic(S / rel, T / rel));
    ++count;
    return {};
  }
  // The companion mod's file travels only with its own category, copied there.
  Status copy_tree(const fs::path& rel) {
    if (!lstat_is(S / rel, S_IFDIR)) return {};
    Status st;
    walk_regular_files(S / rel, [&](const fs::path& sub) {
      // The walk can't be broken off from inside, so after a failure the remaining visits return
      // at once and st keeps the first error.
      if (!st) return;
      const fs::path r = rel / sub;
      if (r == fs::path("config") / "zarvo.json") return;
      if (r.filename() == "session.lock") return;
      st = copy_one(r);
    });
    return st;
  }
  // A world replaces the target's world of that name as a whole: the copy is
  // made beside it, the old world is saved and swapped out only then.
  Status copy_worlds() {
    const fs::path saves = S / "saves";
    if (!lstat_is(saves, S_IFDIR)) return {};
    std::error_code ec;
    std::vector<fs::path> worlds;
    for (fs::directory_iterator it(saves, ec), end; !ec && it != end; it.increment(ec)) worlds.push_back(it->path());
    for (const fs::path& src : worlds) {
      const fs::path name = src.filename();
      const fs::path rel = fs::path("saves") / name;
      if (lstat_is(src, S_IFREG)) {
        ZV_TRY_STATUS(copy_one(rel));
        continue;
      }
      // A world that is a link is passed over, as lstat_is sees neither a file nor a folder.
      if (!lstat_is(src, S_IFDIR)) continue;
      const fs::path dst = T / rel;
      // Built inside the target's own saves folder because rename works only within one file
      // system.
      const fs::path fresh = T / "saves" / ("." + temp_name(name.string(), "copy"));
      uint64_t files = 0;
      Status st;
      // The walk below visits files only; without this a world holding none would leave no folder
      // to rename.
      fs::create_directories(fresh, ec);
      if (ec) return os_error(FileAction::create_folder, fresh, ec);
      walk_regular_files(src, [&](const fs::path& sub) {
        if (!st || sub.filename() == "session.lock") return;
        st = copy_file_atomic(src / sub, fresh / sub);
        if (st) ++files;
      });
      auto drop_fresh = [&] {
        std::error_code rec;
        fs::remove_all(fresh, rec);
      };
      if (!st) {
        drop_fresh();
        return st;
      }
      if (lstat_is(dst, S_IFDIR)) {
        // While the old world is being saved it stays where it is, so a failure here costs only
        // the fresh copy.
        walk_regular_files(dst, [&](const fs::path& sub) {
          if (st) st = copy_file_atomic(dst / sub, B / rel / sub);
        });
        if (!st) {
          drop_fresh();
          return st;
        }
        // rename can't put a folder over one that has content, so the old world steps aside under
        // a temporary name first and is deleted only after the new one stands.
        const fs::path old = T / "saves" / ("." + temp_name(name.string(), "old"));
        if (::rename(dst.c_str(), old.c_str()) != 0) {
          int err = errno;
          drop_fresh();
          return os_error(FileAction::rename, dst, err);
        }
        if (::rename(fresh.c_str(), dst.c_str()) != 0) {
          int err = errno;
          (void)::rename(old.c_str(), dst.c_str());  // the old world goes back
          drop_fresh();
          return os_error(FileAction::write, dst, err);
        }
        fs::remove_all(old, ec);
      } else {
        if (lstat_is(dst, S_IFREG)) ZV_TRY_STATUS(keep_old(rel));
        // remove takes the link itself, not what it leads to. The name must be free, since a
        // folder can't be renamed over a file or a link.
        fs::remove(dst, ec);  // a file or a link in the way
        if (::rename(fresh.c_str(), dst.c_str()) != 0) {
          int err = errno;
          drop_fresh();
          return os_error(FileAction::write, dst, err);
        }
      }
      // Added only after the swap, so a world that failed adds nothing.
      count += files;
    }
    return {};
  }
};

// root stays the same through the recursion while rel grows: root/region/a.mca reaches visit as
// region/a.mca.
void walk_into(const fs::path& root, const fs::path& rel,
               const std::function<void(const fs::path&)>& visit) {
  std::error_code ec;
  for (fs::directory_iterator it(root / rel, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path sub = rel / it->path().filename();
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) walk_into(root, sub, visit);
    else if (S_ISREG(st.st_mode)) visit(sub);
  }
}

}  // namespace

void walk_regular_files(const fs::path& root, const std::function<void(const fs::path&)>& visit) {
  walk_into(root, fs::path(), visit);
}

Status copy_file_atomic(const fs::path& src, const fs::path& dst) {
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer; the fstat check on the
  // opened descriptor then turns away anything but a regular file.
  FdGuard in{::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) return os_error(FileAction::open, src, errno);
  struct stat st{};
  if (::fstat(in.fd, &st) != 0) return os_error(FileAction::read, src, errno);
  if (!S_ISREG(st.st_mode)) return os_error(FileAction::copy, src, EINVAL);
  std::error_code ec;
  fs::create_directories(dst.parent_path(), ec);
  if (ec) return os_error(FileAction::create_folder, dst.parent_path(), ec);
  const fs::path tmp = dst.parent_path() / ("." + temp_name(dst.filename().string(), "tmp"));
  // O_EXCL refuses a name already in use, so another writer's file is never overwritten. The
  // source's permission bits carry over, narrowed by the umask.
  FdGuard out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777)};
  if (out.fd < 0) return os_error(FileAction::write, dst, errno);
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return os_error(FileAction::write, dst, err);
  };
  std::vector<char> buf(1 << 20);
  while (true) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return os_error(FileAction::read, src, err);
    }
    if (n == 0) break;
    // write may take less than it was given: with n = 1000 and 600 written, the next round starts
    // at off 600 with 400 left.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(errno);
      off += w;
    }
  }
  // The data is flushed before the rename, so that a crash can't leave the final name on content
  // that never reached the disk.
  if (::fsync(out.fd) != 0) return fail(errno);
  if (::close(out.fd) != 0) {
    // Linux releases the descriptor even when close reports an error, so the guard must not close
    // it again.
    out.fd = -1;
    return fail(errno);
  }
  out.fd = -1;
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return fail(errno);
  return {};
}

Result<uint64_t> copy_instance_settings(InstanceStore& store, const RunningGames& running,
                                        const std::string& from, const std::string& to,
                                        const std::vector<std::string>& parts) {
  if (from == to) return Error(tr("Vyber jinou instanci", "Pick a different instance"));
  if (!is_safe_name(from)) return instance_missing(from);
  if (!is_safe_name(to)) return instance_missing(to);
  Context c;
  c.S = store.game_dir(from);
  c.T = store.game_dir(to);
  std::error_code ec;
  if (!fs::is_directory(c.S, ec)) return instance_missing(from);
  // Nothing is copied into a folder that is not an instance.
  if (!fs::is_directory(store.instance_dir(to), ec)) return instance_missing(to);
  if (running.is_running(to)) return game_running_error();
  auto lock = store.lock_of(to);
  std::lock_guard g(*lock);
  // One stamp for the whole call gathers all its saved files in one folder, which appears only
  // when the first of them is written.
  c.B = c.T / "settings-backup" / local_stamp();
  // A group named twice is copied once, and an unknown name selects nothing.
  std::set<std::string> chosen(parts.begin(), parts.end());
  auto has = [&](const char* k) { return chosen.count(k) > 0; };
  const bool zarvo = has("zarvo");
  if (has("game"))
    for (const char* f : {"options.txt", "optionsof.txt", "optionsshaders.txt"})
      if (lstat_is(c.S / f, S_IFREG)) ZV_TRY_STATUS(c.copy_one(f));
  if (has("servers") && lstat_is(c.S / "servers.dat", S_IFREG)) ZV_TRY_STATUS(c.copy_one("servers.dat"));
  if (has("worlds")) ZV_TRY_STATUS(c.copy_worlds());
  if (has("screenshots")) ZV_TRY_STATUS(c.copy_tree("screenshots"));
  if (has("packs")) ZV_TRY_STATUS(c.copy_tree("resourcepacks"));
  if (has("shaders")) ZV_TRY_STATUS(c.copy_tree("shaderpacks"));
  if (zarvo && lstat_is(c.S / "config" / "zarvo.json", S_IFREG))
    ZV_TRY_STATUS(c.copy_one(fs::path("config") / "zarvo.json"));
  if (has("mods")) {
    // copy_tree leaves out config/zarvo.json, so choosing mods alone keeps the target's copy, and
    // choosing both groups counts that file once.
    ZV_TRY_STATUS(c.copy_tree("config"));
    ZV_TRY_STATUS(c.copy_tree("defaultconfigs"));
  }
  return c.count;
}

}  // namespace zarvo::instances
