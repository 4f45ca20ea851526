/*
 * Does the file work on Linux through raw descriptors and hands failures back as values, with the
 * errno kept where a system call gave one. A file or tree that must appear whole is first built
 * under a unique temporary name beside its target, then renamed into place, so both names stay on
 * one file system. Tree copies and removals walk from open folder descriptors, judging each entry
 * without following links. A tree copy that fails clears its staging folder through the same
 * removal code. The counters behind the temporary names are shared by all threads and therefore
 * atomic.
 */
#include "core/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

#include <fmt/format.h>

namespace zarvo {

namespace {

// Owns one descriptor and closes it on scope exit; -1 means there is nothing to close. Code that
// closes the descriptor itself must set fd to -1 first or right after, or it would be closed
// twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // The source is emptied so that only one owner closes the descriptor. open_regular relies on
  // this to return an Fd inside a Result.
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

Error sys_error(int err) { return Error::from_errno(err); }

// The path is shown through {:?}, which escapes the NUL, so the message itself stays printable.
// The sys code lets callers branch without reading the text.
Error nul_error(const fs::path& path) {
  Error e(fmt::format("path contains a NUL byte: {:?}", utf8_lossy(path.native())));
  e.sys = std::make_error_code(std::errc::invalid_argument);
  return e;
}

Error too_big(uint64_t max_bytes) {
  Error e(fmt::format("larger than {} bytes", max_bytes));
  e.sys = std::error_code(EFBIG, std::generic_category());
  return e;
}

}  // namespace

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
bool has_nul(const fs::path& path) { return has_nul(std::string_view(path.native())); }

Result<std::string> read_file(const fs::path& path, uint64_t max_bytes) {
  if (has_nul(path)) return nul_error(path);
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return sys_error(errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return sys_error(errno);
  // Opening a folder read-only succeeds, so it has to be turned away here rather than by open.
  if (S_ISDIR(st.st_mode)) return sys_error(EISDIR);
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > max_bytes) return too_big(max_bytes);
  // out never grows past max_bytes, so the subtraction in the loop cannot wrap. With a limit of 10
  // and 8 bytes held, a read of 3 fails because 3 > 2, while a read of 2 is kept.
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing was lost, so the same read is
      // tried again.
      if (errno == EINTR) continue;
      return sys_error(errno);
    }
    if (n == 0) break;
    // The size seen at open may lie (a growing file, /proc, a pipe's peer).
    if (static_cast<uint64_t>(n) > max_bytes - out.size()) return too_big(max_bytes);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

// Opens a user-named path without blocking and keeps it only when it is a
// regular file; the descriptor is switched back to blocking reads.
Result<Fd> open_regular(const fs::path& path, struct stat& st) {
  if (has_nul(path)) return nul_error(path);
  // O_NONBLOCK lets a FIFO without a writer open at once, so the type check below is reached.
  // O_NOCTTY keeps a terminal from becoming the controlling one of this process.
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (f.fd < 0) return sys_error(errno);
  if (::fstat(f.fd, &st) != 0) return sys_error(errno);
  if (!S_ISREG(st.st_mode)) {
    Error e("not a regular file");
    e.sys = std::error_code(EINVAL, std::generic_category());
    return e;
  }
  int flags = ::fcntl(f.fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK);
  return f;
}

}  // namespace

// open_regular has filled st, which allows an early refusal by size. The loop still counts the
// bytes, since the file may grow while it is read.
Result<std::string> read_regular_file(const fs::path& path, uint64_t max_bytes) {
  struct stat st {};
  auto f = open_regular(path, st);
  if (!f) return std::move(f).error();
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_big(max_bytes);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f->fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error(errno);
    }
    if (n == 0) break;
    if (static_cast<uint64_t>(n) > max_bytes - out.size()) return too_big(max_bytes);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status check_regular_file(const fs::path& path) {
  struct stat st {};
  auto f = open_regular(path, st);
  if (!f) return std::move(f).error();
  return {};
}

// The pid separates running processes, the counter separates calls within one, and the random part
// helps when a pid is used again. Process 4660 starts its first suffix with "1234-0-". The
// generator is per thread, so it needs no lock.
std::string unique_suffix() {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:x}-{:x}-{:x}", static_cast<unsigned>(::getpid()), counter.fetch_add(1),
                     rng() & 0xffffffu);
}

// Has its own counter, apart from the one in unique_suffix. The random part is 32 bits padded to
// eight hex digits.
std::string temp_name(std::string_view target_name, std::string_view kind) {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}.{}.zarvo-{:x}-{:x}-{:08x}", target_name, kind, static_cast<unsigned>(::getpid()),
                     counter.fetch_add(1), static_cast<uint32_t>(rng()));
}

fs::path part_path_for(const fs::path& target) {
  return target.parent_path() / temp_name(target.filename().string(), "part");
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode,
                         bool create_parents) {
  if (has_nul(path)) return nul_error(path);
  std::error_code ec;
  fs::path dir = path.parent_path();
  if (!dir.empty() && create_parents) {
    fs::create_directories(dir, ec);
    if (ec) return Error::from_code(ec);
  }
  // The temporary must be in the target's own folder, because rename cannot move a file across
  // file systems.
  const fs::path tmp = path.parent_path() / temp_name(path.filename().string(), "tmp");
  // O_EXCL makes the open fail if the name exists, so the bytes never go into a file or link that
  // was already there.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return sys_error(errno);
  // Takes errno as an argument, so it is read before close and unlink can overwrite it. Use it
  // only while fd is still open.
  auto fail = [&](int err) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return sys_error(err);
  };
  // The umask may have narrowed the mode; secrets files must be exactly 0600
  // and others must stay readable as asked.
  if (::fchmod(fd, mode) != 0) return fail(errno);
  // write may take fewer bytes than offered. If 4 of 10 are taken, off becomes 4 and the next call
  // offers the remaining 6.
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    off += static_cast<size_t>(n);
  }
  // The content must be on disk before the rename; otherwise a crash could leave the target's name
  // on a file whose data never arrived.
  if (::fsync(fd) != 0) return fail(errno);
  // Linux releases the descriptor even when close reports an error, so this path must not go
  // through fail, which would close the number again, perhaps after another thread was given it.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sys_error(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sys_error(err);
  }
  // Flushing the folder makes the rename itself durable. The new content is already in place by
  // now, so a failure here is not reported.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

namespace {

// Opens a folder and applies one of the kernel's flushes to it.
Status flush_folder(const fs::path& folder, int (*flush)(int)) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno).context(path_to_utf8(folder));
  const int rc = flush(fd);
  // Saved before close, which may change errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Error::from_errno(err).context(path_to_utf8(folder));
  return {};
}

}  // namespace

Status sync_folder(const fs::path& folder) { return flush_folder(folder, ::fsync); }
Status sync_file_system(const fs::path& folder) { return flush_folder(folder, ::syncfs); }

// Tries ".bad" first, then ".bad-2" up to ".bad-100". Each try is a rename that refuses an
// existing target, so no separate look for a free name is needed. An error other than a taken name
// ends the search at once.
Result<fs::path> keep_aside_bad(const fs::path& path) {
  if (has_nul(path)) return nul_error(path);
  for (int n = 1; n <= kKeptAsideLimit; ++n) {
    fs::path bad = path;
    bad += n == 1 ? std::string(".bad") : ".bad-" + std::to_string(n);
    const int err = rename_noreplace(path, bad);
    if (err == 0) return bad;
    if (err != EEXIST && err != ENOTEMPTY) return sys_error(err);
  }
  return Error(fmt::format("{} earlier copies are kept already", kKeptAsideLimit));
}

// Decodes each sequence to its code point and checks the range. E2 82 AC starts with 2, becomes
// 0x82 and then 0x20AC, which is valid for three bytes. Empty text is valid.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end is refused
    // without reading past the text.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses longer encodings than needed, surrogates and values beyond Unicode. C0 AF decodes to
    // 0x2F, which fits in one byte, so it fails the first test.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Resumes one byte after each bad one, so a broken sequence may give several replacements: E2 82
// 41 becomes two U+FFFD followed by "A".
std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Find the longest valid sequence starting here; else replace one byte.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len && i + len <= n && is_valid_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string path_to_utf8(const fs::path& path) { return utf8_lossy(path.native()); }

namespace {

// Between large chunks of one file the copy looks at the stop token too.
constexpr uint64_t kStopCheckBytes = 8u << 20;

// Copies the entries of one open folder into another, judging every entry by
// what it is (fstatat without following) and opening it relative to its
// folder with O_NOFOLLOW, so a link swapped in meanwhile is not followed either.
Status copy_dir_fd(int from_dir, int to_dir, const fs::path& from_path, const CopyControl& control) {
  // closedir closes the descriptor it was given, while from_dir belongs to the caller and is still
  // needed for the calls relative to it. The listing therefore gets a duplicate.
  int list_fd = ::dup(from_dir);
  if (list_fd < 0) return sys_error(errno).context("copy " + path_to_utf8(from_path));
  DIR* listing = ::fdopendir(list_fd);
  if (!listing) {
    int err = errno;
    ::close(list_fd);
    return sys_error(err).context("copy " + path_to_utf8(from_path));
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{listing};
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it has
    // to be cleared before each call.
    errno = 0;
    dirent* e = ::readdir(listing);
    if (!e) {
      if (errno != 0) return sys_error(errno).context("copy " + path_to_utf8(from_path));
      break;
    }
    const char* name = e->d_name;
    if (std::string_view(name) == "." || std::string_view(name) == "..") continue;
    if (control.stop.stop_requested()) return Error::stopped();
    fs::path entry_path = from_path / name;
    auto fail = [&](int err) { return sys_error(err).context("copy " + path_to_utf8(entry_path)); };
    struct stat st {};
    // An entry removed since the listing (a scratch folder being cleared
    // meanwhile) is simply no longer there to copy.
    if (::fstatat(from_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(errno);
    }
    if (S_ISDIR(st.st_mode)) {
      // An existing entry is accepted because the copy merges. If it is a file or a link rather
      // than a folder, the openat of sub_to below refuses it.
      if (::mkdirat(to_dir, name, 0777) != 0 && errno != EEXIST) return fail(errno);
      Fd sub_from(::openat(from_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub_from.fd < 0 && errno == ENOENT) continue;
      if (sub_from.fd < 0) return fail(errno);
      Fd sub_to(::openat(to_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub_to.fd < 0) return fail(errno);
      ZV_TRY_STATUS(copy_dir_fd(sub_from.fd, sub_to.fd, entry_path, control));
    } else if (S_ISREG(st.st_mode)) {
      // The entry may have been swapped since fstatat. O_NONBLOCK keeps a FIFO put in its place
      // from hanging the open, and the fstat on the descriptor then judges what was really opened.
      Fd in(::openat(from_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (in.fd < 0 && errno == ENOENT) continue;
      if (in.fd < 0) return fail(errno);
      struct stat now {};
      if (::fstat(in.fd, &now) != 0) return fail(errno);
      if (!S_ISREG(now.st_mode)) continue;  // replaced by something else meanwhile
      const mode_t mode = now.st_mode & 07777;
      Fd out(::openat(to_dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
      if (out.fd < 0) return fail(errno);
      // The mode given to openat is narrowed by the umask and ignored for a file that already
      // exists, so it is set again explicitly.
      if (::fchmod(out.fd, mode) != 0) return fail(errno);
      char buf[65536];
      uint64_t since_check = 0;
      for (;;) {
        // Full reads of 65536 bytes reach the 8 MiB limit after 128 rounds.
        if (since_check >= kStopCheckBytes) {
          if (control.stop.stop_requested()) return Error::stopped();
          since_check = 0;
        }
        ssize_t n = ::read(in.fd, buf, sizeof buf);
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(errno);
        }
        if (n == 0) break;
        since_check += static_cast<uint64_t>(n);
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(out.fd, buf + off, static_cast<size_t>(n - off));
          if (w < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
          }
          off += w;
        }
      }
      // Closed by hand because close can report a failed write, which the destructor would drop.
      // fd is set to -1 on both paths so that the destructor does not close it again.
      if (::close(out.fd) != 0) {
        out.fd = -1;
        return fail(errno);
      }
      out.fd = -1;
      // Called once the file is complete and closed. A stop requested during the call is noticed
      // at the next entry.
      if (control.copied) control.copied(entry_path, control.stop);
    }
    // Symbolic links, devices, sockets and pipes are left behind.
  }
  return {};
}

}  // namespace

Status copy_dir_recursive(const fs::path& from, const fs::path& to, const CopyControl& control) {
  if (has_nul(from)) return nul_error(from);
  if (has_nul(to)) return nul_error(to);
  // Checked before anything is created, so a copy already stopped does not leave a new folder
  // behind.
  if (control.stop.stop_requested()) return Error::stopped();
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return Error::from_code(ec);
  // The roots are the caller's own choice and may be links; nothing below them is followed.
  Fd from_dir(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (from_dir.fd < 0) return sys_error(errno).context("copy " + path_to_utf8(from));
  Fd to_dir(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (to_dir.fd < 0) return sys_error(errno).context("copy to " + path_to_utf8(to));
  return copy_dir_fd(from_dir.fd, to_dir.fd, from, control);
}

namespace {
// The leading dot makes the staging folder a hidden one. It shares dest's parent, so the final
// rename stays within one file system.
fs::path copy_staging_path_for(const fs::path& dest) {
  return dest.parent_path() / ("." + temp_name(dest.filename().string(), "copy"));
}
}  // namespace

Status copy_tree_whole(const fs::path& from, const fs::path& to, const CopyControl& control) {
  if (has_nul(from)) return nul_error(from);
  if (has_nul(to)) return nul_error(to);
  const fs::path staging = copy_staging_path_for(to);
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return Error::from_code(ec).context("copy to " + path_to_utf8(to));
  // Plain mkdir fails if the name exists, so the staging folder is known to be new and removing it
  // on failure cannot take anything older with it.
  if (::mkdir(staging.c_str(), 0777) != 0) return sys_error(errno).context("copy to " + path_to_utf8(to));
  Status copied = copy_dir_recursive(from, staging, control);
  // A stop asked for after the last file still keeps the copy from appearing.
  if (copied && control.stop.stop_requested()) copied = Error::stopped();
  // rename(2) replaces an empty folder (a reservation) but never one with content.
  if (copied && ::rename(staging.c_str(), to.c_str()) != 0)
    copied = sys_error(errno).context("copy to " + path_to_utf8(to));
  if (!copied) {
    // Cleaning up must finish even when stop was asked for.
    Status dropped = remove_tree(staging);
    // Adds to the same Error, so the first failure's sys code and canceled flag survive. The text
    // reads "left <staging>: <why it stayed>: <first failure>".
    if (!dropped) copied.error().add_context("left " + path_to_utf8(staging) + ": " + dropped.error().render());
  }
  return copied;
}

namespace {

// Removes what it can below dirfd/name; the paths (relative to where the
// removal started) that stay are collected with the first reason. A stop
// ends it between entries: what is left stays, unnamed.
void remove_at(int dirfd, const char* name, const std::string& shown_as, const std::stop_token& stop,
               std::vector<std::string>& left, int& first_err, int depth) {
  // An entry that is already gone counts as removed. Only the first errno is kept, while the path
  // of each entry that stays is added.
  auto failed = [&](int err) {
    if (err == ENOENT) return;
    if (!first_err) first_err = err;
    left.push_back(shown_as);
  };
  // Each level holds a folder open and uses stack, so the depth is bounded. What lies deeper is
  // reported as left with ELOOP.
  if (depth > 256) return failed(ELOOP);
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name, 0) != 0) failed(errno);
    return;
  }
  // An unpacked folder may have kept a mode that shuts its owner out.
  if ((st.st_mode & 0700) != 0700 && ::fchmodat(dirfd, name, (st.st_mode & 0777) | 0700, 0) != 0)
    return failed(errno);
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return failed(err);
  }
  // The names are gathered first, so that removing entries does not disturb the listing while it
  // is being read.
  std::vector<std::string> names;
  while (struct dirent* ent = ::readdir(d)) {
    if (std::string_view(ent->d_name) == "." || std::string_view(ent->d_name) == "..") continue;
    names.emplace_back(ent->d_name);
  }
  // Shows whether anything below was left: if left held 2 paths and now holds 3, this folder
  // cannot be empty and is not tried.
  const size_t before = left.size();
  for (const auto& n : names) {
    if (stop.stop_requested()) break;
    // The descriptor belongs to d, which must stay open until the loop is done.
    remove_at(::dirfd(d), n.c_str(), shown_as + "/" + utf8_lossy(n), stop, left, first_err, depth + 1);
  }
  ::closedir(d);
  // A folder that still holds something is not named again: its contents are.
  if (left.size() != before || stop.stop_requested()) return;
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0) failed(errno);
}

}  // namespace

Status remove_tree(const fs::path& path, std::stop_token stop) {
  if (path.empty()) return Error("remove: empty path");
  if (has_nul(path)) return nul_error(path);
  fs::path parent = path.parent_path();
  // O_PATH is enough for calls relative to the folder and needs no read permission on it. If the
  // parent is missing, so is the path, which counts as success.
  Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) {
    if (errno == ENOENT) return {};
    return sys_error(errno).context("remove " + path_to_utf8(path));
  }
  std::vector<std::string> left;
  int first_err = 0;
  remove_at(dir.fd, path.filename().c_str(), path_to_utf8(path), stop, left, first_err, 0);
  if (left.empty()) {
    struct stat st {};
    // A stop that came after the last entry was removed changes nothing, so the path is looked up
    // before the work is called stopped. lstat makes a link count as itself.
    if (stop.stop_requested() && ::lstat(path.c_str(), &st) == 0) return Error::stopped();
    return {};
  }
  // Name what stayed (the first few), so the user knows what to look at.
  std::string names;
  // With 7 paths left, five are named and " (+2)" follows.
  for (size_t i = 0; i < left.size() && i < 5; ++i) names += (i ? ", " : "") + left[i];
  if (left.size() > 5) names += fmt::format(" (+{})", left.size() - 5);
  return sys_error(first_err).context(fmt::format("remove {}", names));
}

bool is_single_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\0') return false;
  return true;
}

Result<fs::path> join_under(const fs::path& root, std::string_view relative) {
  if (has_nul(root)) return nul_error(root);
  if (relative.empty() || has_nul(relative))
    return Error(fmt::format("unsafe path {:?}", std::string(relative)));
  fs::path rel(relative);
  if (rel.is_absolute()) return Error(fmt::format("unsafe path {:?}", std::string(relative)));
  // Normalising resolves inner ".." parts first: "a/../b" becomes "b" and is accepted, "a/.."
  // becomes "." and is refused, and "a/../../b" becomes "../b" and is refused.
  fs::path norm = rel.lexically_normal();
  if (norm.empty() || *norm.begin() == ".." || norm == ".")
    return Error(fmt::format("unsafe path {:?}", std::string(relative)));
  for (const auto& part : norm)
    if (part == "..") return Error(fmt::format("unsafe path {:?}", std::string(relative)));
  return root / norm;
}

bool exists_quiet(const fs::path& path) {
  if (has_nul(path)) return false;
  struct stat st {};
  // A link whose target is missing fails here too, so false does not prove that the name is free.
  return ::stat(path.c_str(), &st) == 0;
}

int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  // These two mean that the file system or the kernel does not know the flag. Other errors, EEXIST
  // among them, are the real answer.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // linkat refuses an existing target by itself. The file has both names for a moment; if the old
  // one cannot be removed, the new one is taken back so that the source stays as it was.
  if (::linkat(from_dir, from, to_dir, to, 0) == 0) {
    if (::unlinkat(from_dir, from, 0) == 0) return 0;
    const int err = errno;
    ::unlinkat(to_dir, to, 0);
    return err;
  }
  // linkat answers EPERM for a folder, but also where hard links are not supported, so the type is
  // looked up next and anything but a folder gets EPERM back.
  if (errno != EPERM) return errno;
  struct stat st {};
  if (::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return EPERM;
  // Needed because a plain renameat would replace an empty folder without an error. ENOENT is the
  // one answer that lets the rename go ahead.
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
}

int rename_noreplace(const fs::path& from, const fs::path& to) {
  if (has_nul(from) || has_nul(to)) return EINVAL;
  return rename_noreplace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

}  // namespace zarvo
