#include "core/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <deque>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/unique_fd.hpp"

namespace zarvo::archive {

namespace {

// The process's umask, which an unpacked file takes as a file the program
// creates itself would: an archive saying 0777 must not make world-writable
// files. Read from /proc (umask() can only be read by setting it, which races
// with other threads); 022 when that can't be read.
unsigned process_umask() {
  static const unsigned mask = [] {
    FILE* f = std::fopen("/proc/self/status", "re");
    unsigned out = 022;
    if (!f) return out;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned v = 0;
      if (std::sscanf(line, "Umask: %o", &v) == 1) {
        out = v & 0777;
        break;
      }
    }
    std::fclose(f);
    return out;
  }();
  return mask;
}


using Fd = UniqueFd;

Error sys(int err, std::string_view what) { return Error::from_errno(err).context(std::string(what)); }

std::string shown(std::string_view s) { return fmt::format("{:?}", utf8_lossy(s)); }

// Set once openat2 was found missing or filtered: the kernel's answer, the
// same for every caller in the process.
std::atomic<bool> g_no_openat2{false};

// The same walk without openat2 (kernels before 5.6, sandboxes that filter
// it): one component at a time, never following a link by the kernel, never
// climbing above root.
int open_beneath_portable(int root, const std::string& rel, uint64_t flags, bool follow) {
  std::deque<std::string> todo;
  auto push_front_parts = [&todo](std::string_view text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
      size_t slash = text.find('/', start);
      parts.emplace_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  push_front_parts(rel);
  std::vector<Fd> stack;
  stack.emplace_back(::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!stack.back().ok()) return -1;
  int hops = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (stack.size() == 1) {
        errno = EXDEV;
        return -1;
      }
      stack.pop_back();
      continue;
    }
    const int top = stack.back().get();
    struct stat st {};
    if (::fstatat(top, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      if (!follow || ++hops > 40) {
        errno = ELOOP;
        return -1;
      }
      std::string target(PATH_MAX, '\0');
      ssize_t n = ::readlinkat(top, part.c_str(), target.data(), target.size());
      if (n < 0) return -1;
      target.resize(static_cast<size_t>(n));
      if (target.empty() || target.front() == '/') {
        errno = EXDEV;
        return -1;
      }
      push_front_parts(target);
      continue;
    }
    bool last = std::all_of(todo.begin(), todo.end(), [](const std::string& p) { return p.empty() || p == "."; });
    if (last) return ::openat(top, part.c_str(), static_cast<int>(flags) | O_NOFOLLOW | O_CLOEXEC);
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    stack.emplace_back(::openat(top, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!stack.back().ok()) return -1;
  }
  return ::openat(stack.back().get(), ".", static_cast<int>(flags) | O_CLOEXEC);
}

// Opens rel beneath root as the kernel resolves it. Without follow, no link
// may appear anywhere on the way; with it, links are followed but may never
// lead out of root (not even for a moment through "..").
int open_beneath(int root, const std::string& rel, uint64_t flags, bool follow, bool portable) {
  if (!portable && !g_no_openat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (follow ? 0 : RESOLVE_NO_SYMLINKS);
    for (;;) {
      long fd = ::syscall(SYS_openat2, root, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno != ENOSYS && errno != EPERM) return -1;
      g_no_openat2.store(true, std::memory_order_relaxed);
      break;
    }
  }
  return open_beneath_portable(root, rel, flags, follow);
}

// The components of a name from the archive; nullopt for an absolute name, a
// ".." anywhere, a NUL or an empty name. "." and empty components drop out.
std::optional<std::vector<std::string>> split_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos || name.front() == '/') return std::nullopt;
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

struct Budget {
  Limits limits;
  uint64_t archive_size = 0;
  uint64_t entries = 0;
  uint64_t bytes = 0;
  uint64_t ratio_bytes = 0;  // what the ratio counts

  Status entry() {
    if (++entries > limits.max_entries) return Error(fmt::format("more than {} entries", limits.max_entries));
    return {};
  }
  Status add(uint64_t n, bool deflated = true) {
    bytes += n;
    if (bytes > limits.max_total_bytes || bytes < n)
      return Error(fmt::format("more than {} bytes once unpacked", limits.max_total_bytes));
    if (deflated || !limits.ratio_of_deflated_only) ratio_bytes += n;
    if (ratio_bytes > limits.ratio_floor && ratio_bytes / std::max<uint64_t>(archive_size, 1) > limits.max_ratio)
      return Error(fmt::format("compressed more than {} to 1", limits.max_ratio));
    return {};
  }
};

struct Item {
  Entry entry;
  int64_t mtime = 0;
  bool has_mtime = false;
  bool stored = false;  // kept uncompressed in the archive
};

// Data of the current entry arrives as (bytes, length, offset in the file).
using DataSink = std::function<Status(const char*, size_t, uint64_t)>;

class Reader {
 public:
  virtual ~Reader() = default;
  // false at the end of the archive.
  virtual Result<bool> next(Item& item) = 0;
  virtual Status read_data(const DataSink& sink) = 0;
};

class TarReader final : public Reader {
 public:
  TarReader() : a_(archive_read_new()) {}
  ~TarReader() override { archive_read_free(a_); }

  Status open(const fs::path& path) {
    if (!a_) return Error("out of memory");
    archive_read_support_filter_gzip(a_);
    archive_read_support_format_tar(a_);
    if (archive_read_open_filename(a_, path.c_str(), 1 << 16) != ARCHIVE_OK) return error("cannot open the archive");
    return {};
  }

  Result<bool> next(Item& item) override {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a_, &e);
    if (r == ARCHIVE_EOF) return false;
    if (r < ARCHIVE_WARN) return error("unreadable archive");
    item = Item{};
    const char* name = archive_entry_pathname(e);
    item.entry.name = name ? name : "";
    item.entry.mode = archive_entry_perm(e) & 07777;
    item.entry.size = archive_entry_size(e) > 0 ? static_cast<uint64_t>(archive_entry_size(e)) : 0;
    if (archive_entry_mtime_is_set(e)) {
      item.mtime = archive_entry_mtime(e);
      item.has_mtime = true;
    }
    if (const char* hard = archive_entry_hardlink(e)) {
      item.entry.type = EntryType::hardlink;
      item.entry.link_target = hard;
      item.entry.size = 0;
      return true;
    }
    switch (archive_entry_filetype(e)) {
      case AE_IFREG: item.entry.type = EntryType::file; break;
      case AE_IFDIR: item.entry.type = EntryType::dir; break;
      case AE_IFLNK: {
        item.entry.type = EntryType::symlink;
        const char* target = archive_entry_symlink(e);
        item.entry.link_target = target ? target : "";
        break;
      }
      default: item.entry.type = EntryType::special; break;
    }
    if (item.entry.type != EntryType::file) item.entry.size = 0;
    return true;
  }

  Status read_data(const DataSink& sink) override {
    for (;;) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int r = archive_read_data_block(a_, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) return {};
      if (r < ARCHIVE_WARN) return error("unreadable archive");
      if (offset < 0) return Error("unreadable archive");
      ZV_TRY_STATUS(sink(static_cast<const char*>(buf), size, static_cast<uint64_t>(offset)));
    }
  }

 private:
  Error error(const char* fallback) {
    const char* msg = archive_error_string(a_);
    return Error(msg ? msg : fallback);
  }
  struct archive* a_;
};

class ZipReader final : public Reader {
 public:
  ~ZipReader() override {
    if (z_) zip_discard(z_);
  }

  Status open(const fs::path& path) {
    int err = 0;
    z_ = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!z_) {
      zip_error_t ze;
      zip_error_init_with_code(&ze, err);
      Error e(fmt::format("unreadable zip archive ({})", zip_error_strerror(&ze)));
      zip_error_fini(&ze);
      return e;
    }
    zip_int64_t n = zip_get_num_entries(z_, 0);
    count_ = n > 0 ? static_cast<uint64_t>(n) : 0;
    return {};
  }

  uint64_t count() const { return count_; }

  Result<bool> next(Item& item) override {
    if (index_ >= count_) return false;
    current_ = index_++;
    item = Item{};
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z_, current_, 0, &st) != 0) return error();
    item.entry.name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
    if (st.valid & ZIP_STAT_SIZE) item.entry.size = st.size;
    item.stored = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE;
    if (st.valid & ZIP_STAT_MTIME) {
      item.mtime = st.mtime;
      item.has_mtime = true;
    }
    const bool dir_name = !item.entry.name.empty() && item.entry.name.back() == '/';
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(z_, current_, 0, &opsys, &attr) != 0) return error();
    const unsigned unix_mode = attr >> 16;
    if (opsys == ZIP_OPSYS_UNIX && unix_mode != 0) {
      item.entry.mode = unix_mode & 07777;
      switch (unix_mode & S_IFMT) {
        case 0: item.entry.type = dir_name ? EntryType::dir : EntryType::file; break;
        // Some jar tools store folder entries with the attributes of an empty
        // file; the name's slash says what it is.
        case S_IFREG: item.entry.type = dir_name && item.entry.size == 0 ? EntryType::dir : EntryType::file; break;
        case S_IFDIR: item.entry.type = EntryType::dir; break;
        case S_IFLNK: item.entry.type = EntryType::symlink; break;
        default: item.entry.type = EntryType::special; break;
      }
    } else {
      item.entry.type = dir_name ? EntryType::dir : EntryType::file;
      item.entry.mode = dir_name ? 0755 : 0644;
    }
    if (item.entry.type == EntryType::symlink) {
      // A link's target is its data; a long one is not a link anyone needs.
      if (item.entry.size > 4096) return Error(fmt::format("link {} is too long", shown(item.entry.name)));
      std::string target;
      ZV_TRY_STATUS(read_data([&](const char* p, size_t n, uint64_t) -> Status {
        target.append(p, n);
        return {};
      }));
      item.entry.link_target = std::move(target);
    }
    if (item.entry.type != EntryType::file) item.entry.size = 0;
    return true;
  }

  Status read_data(const DataSink& sink) override {
    zip_file_t* f = zip_fopen_index(z_, current_, 0);
    if (!f) return error();
    std::vector<char> buf(1 << 16);
    uint64_t offset = 0;
    for (;;) {
      zip_int64_t n = zip_fread(f, buf.data(), buf.size());
      if (n < 0) {
        Error e(fmt::format("unreadable zip entry ({})", zip_error_strerror(zip_file_get_error(f))));
        zip_fclose(f);
        return e;
      }
      if (n == 0) break;
      Status s = sink(buf.data(), static_cast<size_t>(n), offset);
      if (!s) {
        zip_fclose(f);
        return s;
      }
      offset += static_cast<uint64_t>(n);
    }
    // Closing checks the entry's CRC.
    if (int err = zip_fclose(f); err != 0) {
      zip_error_t ze;
      zip_error_init_with_code(&ze, err);
      Error e(fmt::format("damaged zip entry ({})", zip_error_strerror(&ze)));
      zip_error_fini(&ze);
      return e;
    }
    return {};
  }

 private:
  Error error() { return Error(fmt::format("unreadable zip archive ({})", zip_strerror(z_))); }
  zip_t* z_ = nullptr;
  uint64_t count_ = 0;
  uint64_t index_ = 0;
  uint64_t current_ = 0;
};

Result<std::unique_ptr<Reader>> open_reader(const fs::path& path, uint64_t& size_out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return sys(errno, "open " + path_to_utf8(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys(errno, "open " + path_to_utf8(path));
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("{} is not a file", path_to_utf8(path)));
  size_out = static_cast<uint64_t>(st.st_size);
  unsigned char magic[4] = {};
  ssize_t got = ::pread(fd.get(), magic, sizeof magic, 0);
  const bool zip = got == 4 && magic[0] == 'P' && magic[1] == 'K' &&
                   ((magic[2] == 3 && magic[3] == 4) || (magic[2] == 5 && magic[3] == 6));
  if (zip) {
    auto r = std::make_unique<ZipReader>();
    ZV_TRY_STATUS(r->open(path));
    return std::unique_ptr<Reader>(std::move(r));
  }
  auto r = std::make_unique<TarReader>();
  ZV_TRY_STATUS(r->open(path));
  return std::unique_ptr<Reader>(std::move(r));
}

// Writes the entries of one archive beneath one folder.
class Extractor {
 public:
  Extractor(int root, Budget& budget, std::stop_token stop) : root_(root), budget_(budget), stop_(std::move(stop)) {}

  Status put(const Item& item, Reader& reader) {
    const Entry& e = item.entry;
    auto parts = split_name(e.name);
    if (!parts) return Error(fmt::format("unsafe entry path {}", shown(e.name)));
    if (e.type == EntryType::special) return Error(fmt::format("unsupported entry type of {}", shown(e.name)));
    if (parts->empty()) {
      if (e.type == EntryType::dir) return {};  // the archive's own root
      return Error(fmt::format("unsafe entry path {}", shown(e.name)));
    }
    auto parent_r = ensure_dirs(*parts, parts->size() - 1, e.name);
    if (!parent_r) return std::move(parent_r).error();
    const int parent = parent_r->get();
    const std::string& base = parts->back();
    const std::string rel = join(*parts, parts->size());

    struct stat st {};
    const bool exists = ::fstatat(parent, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (e.type == EntryType::dir) {
      if (exists && !S_ISDIR(st.st_mode) && ::unlinkat(parent, base.c_str(), 0) != 0)
        return sys(errno, "replace " + utf8_lossy(rel));
      if (!(exists && S_ISDIR(st.st_mode)) && ::mkdirat(parent, base.c_str(), 0700) != 0)
        return sys(errno, "create " + utf8_lossy(rel));
      dirs_.push_back({rel, parts->size(), (e.mode & 0777 & ~process_umask()) | 0700});
      return {};
    }
    if (exists) {
      // A later entry of the same name replaces a file or link, never a folder.
      if (S_ISDIR(st.st_mode)) return Error(fmt::format("entry {} would replace a folder", shown(e.name)));
      if (::unlinkat(parent, base.c_str(), 0) != 0) return sys(errno, "replace " + utf8_lossy(rel));
    }
    switch (e.type) {
      case EntryType::file: return write_file(item, reader, parent, base, rel);
      case EntryType::symlink: {
        const std::string& t = e.link_target;
        if (t.empty() || t.find('\0') != std::string::npos || t.front() == '/')
          return Error(fmt::format("unsafe link target {} of {}", shown(t), shown(e.name)));
        if (::symlinkat(t.c_str(), parent, base.c_str()) != 0) return sys(errno, "link " + utf8_lossy(rel));
        links_.push_back(rel);
        return {};
      }
      case EntryType::hardlink: return hard_link(e, parent, base, rel);
      default: return Error(fmt::format("unsupported entry type of {}", shown(e.name)));
    }
  }

  // Links are judged once everything is in place: a link may name an entry
  // that comes later, and a chain of links is only known whole at the end.
  Status finish() {
    for (const auto& rel : links_) {
      Fd fd(open_beneath(root_, rel, O_PATH, true, budget_.limits.portable_resolution));
      if (fd.ok()) continue;
      const int err = errno;
      if (err == EXDEV) return Error(fmt::format("link {} points outside the folder", shown(rel)));
      if (err == ENOENT || err == ENOTDIR)
        return Error(fmt::format("link {} points to nothing in the archive", shown(rel)));
      if (err == ELOOP) return Error(fmt::format("link {} is a loop", shown(rel)));
      return sys(err, "check link " + utf8_lossy(rel));
    }
    // Deepest first, so a folder without write or search permission is set
    // only after everything inside it.
    std::stable_sort(dirs_.begin(), dirs_.end(), [](const Dir& a, const Dir& b) { return a.depth > b.depth; });
    for (const auto& d : dirs_) {
      Fd fd(open_beneath(root_, d.rel, O_RDONLY | O_DIRECTORY, false, budget_.limits.portable_resolution));
      if (!fd.ok()) return sys(errno, "open " + utf8_lossy(d.rel));
      if (::fchmod(fd.get(), d.mode) != 0) return sys(errno, "set mode of " + utf8_lossy(d.rel));
    }
    return {};
  }

 private:
  struct Dir {
    std::string rel;
    size_t depth;
    unsigned mode;
  };

  // The folder of the first n parts, created as needed; none of them may be a link.
  Result<Fd> ensure_dirs(const std::vector<std::string>& parts, size_t n, const std::string& name) {
    Fd cur(open_beneath(root_, "", O_PATH | O_DIRECTORY, false, budget_.limits.portable_resolution));
    if (!cur.ok()) return sys(errno, "open the target folder");
    for (size_t i = 0; i < n; ++i) {
      if (::mkdirat(cur.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
        return sys(errno, "create " + utf8_lossy(join(parts, i + 1)));
      Fd next(open_beneath(root_, join(parts, i + 1), O_PATH | O_DIRECTORY, false, budget_.limits.portable_resolution));
      if (!next.ok()) {
        if (errno == ELOOP || errno == EXDEV || errno == ENOTDIR)
          return Error(fmt::format("entry {} passes through a link or a file", shown(name)));
        return sys(errno, "open " + utf8_lossy(join(parts, i + 1)));
      }
      cur = std::move(next);
    }
    return cur;
  }

  Status write_file(const Item& item, Reader& reader, int parent, const std::string& base, const std::string& rel) {
    const Entry& e = item.entry;
    ZV_TRY_STATUS(budget_.add(e.size, !item.stored));
    Fd fd(::openat(parent, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) return sys(errno, "create " + utf8_lossy(rel));
    ZV_TRY_STATUS(reader.read_data([&](const char* p, size_t n, uint64_t offset) -> Status {
      if (stop_.stop_requested()) return Error::stopped();
      // The declared size was counted against the limits; more is a lie.
      if (offset + n > e.size || offset + n < offset)
        return Error(fmt::format("entry {} is longer than it declares", shown(e.name)));
      size_t off = 0;
      while (off < n) {
        ssize_t w = ::pwrite(fd.get(), p + off, n - off, static_cast<off_t>(offset + off));
        if (w < 0) {
          if (errno == EINTR) continue;
          return sys(errno, "write " + utf8_lossy(rel));
        }
        off += static_cast<size_t>(w);
      }
      return {};
    }));
    // Sparse entries end in a hole the data blocks do not cover.
    if (::ftruncate(fd.get(), static_cast<off_t>(e.size)) != 0) return sys(errno, "write " + utf8_lossy(rel));
    if (::fchmod(fd.get(), (e.mode & 0777 & ~process_umask()) | 0600) != 0)
      return sys(errno, "set mode of " + utf8_lossy(rel));
    if (item.has_mtime) {
      struct timespec times[2] = {{item.mtime, 0}, {item.mtime, 0}};
      ::futimens(fd.get(), times);
    }
    if (fd.close_now() != 0) return sys(errno, "write " + utf8_lossy(rel));
    return {};
  }

  Status hard_link(const Entry& e, int parent, const std::string& base, const std::string& rel) {
    auto target = split_name(e.link_target);
    if (!target || target->empty())
      return Error(fmt::format("unsafe link target {} of {}", shown(e.link_target), shown(e.name)));
    Fd tparent(open_beneath(root_, join(*target, target->size() - 1), O_PATH | O_DIRECTORY, false, budget_.limits.portable_resolution));
    if (!tparent.ok())
      return Error(fmt::format("unsafe link target {} of {}", shown(e.link_target), shown(e.name)));
    struct stat st {};
    if (::fstatat(tparent.get(), target->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      return Error(fmt::format("hard link {} names no file of the archive", shown(e.name)));
    if (::linkat(tparent.get(), target->back().c_str(), parent, base.c_str(), 0) != 0)
      return sys(errno, "link " + utf8_lossy(rel));
    return {};
  }

  int root_;
  Budget& budget_;
  std::stop_token stop_;
  std::vector<std::string> links_;
  std::vector<Dir> dirs_;
};

}  // namespace

Limits backup_limits() {
  Limits l;
  l.max_entries = 100'000'000;
  l.max_total_bytes = uint64_t{1} << 50;
  l.max_ratio = 1100;
  l.ratio_of_deflated_only = true;
  return l;
}

Status for_each_entry(const fs::path& archive_path, const Limits& limits,
                      const std::function<Status(const Entry&)>& visit) {
  Budget budget{limits};
  auto reader = open_reader(archive_path, budget.archive_size);
  if (!reader) return std::move(reader).error();
  for (;;) {
    Item item;
    auto more = (*reader)->next(item);
    if (!more) return std::move(more).error();
    if (!*more) break;
    ZV_TRY_STATUS(budget.entry());
    ZV_TRY_STATUS(budget.add(item.entry.size, !item.stored));
    ZV_TRY_STATUS(visit(item.entry));
  }
  return {};
}

Result<std::vector<Entry>> list(const fs::path& archive_path, const Limits& limits) {
  std::vector<Entry> out;
  ZV_TRY_STATUS(for_each_entry(archive_path, limits, [&out](const Entry& e) -> Status {
    out.push_back(e);
    return {};
  }));
  return out;
}

// The entry at `index` of an open archive, whole, within `cap` bytes.
static Result<std::optional<std::string>> read_located(zip_t* z, zip_int64_t index, std::string_view name, uint64_t cap) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    return Error(fmt::format("unreadable zip archive ({})", zip_strerror(z)));
  if (st.size > cap) return Error(fmt::format("entry {} is larger than {} bytes", shown(name), cap));
  zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0);
  if (!f) return Error(fmt::format("unreadable zip archive ({})", zip_strerror(z)));
  std::string out;
  out.reserve(static_cast<size_t>(st.size));
  char buf[1 << 14];
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      Error e(fmt::format("unreadable zip entry ({})", zip_error_strerror(zip_file_get_error(f))));
      zip_fclose(f);
      return e;
    }
    if (n == 0) break;
    // The size the archive declares is not trusted: the cap holds for what comes out.
    if (out.size() + static_cast<uint64_t>(n) > cap) {
      zip_fclose(f);
      return Error(fmt::format("entry {} is larger than {} bytes", shown(name), cap));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  if (int rc = zip_fclose(f); rc != 0) return Error(fmt::format("damaged zip entry ({})", zip_error_text(rc)));
  return std::optional<std::string>(std::move(out));
}

Result<std::optional<std::string>> read_entry(const fs::path& archive_path, std::string_view name, uint64_t cap) {
  if (has_nul(archive_path) || name.find('\0') != std::string_view::npos) return std::optional<std::string>();
  // Only a regular file is read: a pipe named like a jar would block for good.
  Fd fd(::open(archive_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return sys(errno, "open " + path_to_utf8(archive_path));
  struct stat fst {};
  if (::fstat(fd.get(), &fst) != 0) return sys(errno, "open " + path_to_utf8(archive_path));
  if (!S_ISREG(fst.st_mode)) return Error(fmt::format("{} is not a file", path_to_utf8(archive_path)));
  int err = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> z(zip_fdopen(fd.get(), ZIP_RDONLY, &err), &zip_discard);
  if (!z) return Error(fmt::format("unreadable zip archive ({})", zip_error_text(err)));
  (void)fd.release();  // the archive owns it now
  const std::string wanted(name);
  const zip_int64_t index = zip_name_locate(z.get(), wanted.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::optional<std::string>();
  return read_located(z.get(), index, name, cap);
}

Status extract_into(const fs::path& archive_path, const fs::path& dir, const Limits& limits, std::stop_token stop) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::from_code(ec).context("create " + path_to_utf8(dir));
  Fd root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) return sys(errno, "open " + path_to_utf8(dir));
  Budget budget{limits};
  auto reader = open_reader(archive_path, budget.archive_size);
  if (!reader) return std::move(reader).error();
  Extractor ex(root.get(), budget, stop);
  for (;;) {
    if (stop.stop_requested()) return Error::stopped();
    Item item;
    auto more = (*reader)->next(item);
    if (!more) return std::move(more).error();
    if (!*more) break;
    ZV_TRY_STATUS(budget.entry());
    ZV_TRY_STATUS(ex.put(item, **reader));
  }
  return ex.finish();
}

std::string zip_error_text(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

fs::path staging_path_for(const fs::path& dest) {
  return dest.parent_path() / ("." + temp_name(dest.filename().string(), "unpack"));
}

Status extract(const fs::path& archive_path, const fs::path& dest, const Limits& limits, std::stop_token stop) {
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0) return Error(fmt::format("{} already exists", path_to_utf8(dest)));
  const fs::path staging = staging_path_for(dest);
  Status s = extract_into(archive_path, staging, limits, std::move(stop));
  if (s && ::rename(staging.c_str(), dest.c_str()) != 0) s = sys(errno, "move into " + path_to_utf8(dest));
  if (!s) (void)remove_tree(staging);
  return s;
}

Status remove_tree(const fs::path& path, std::stop_token stop) { return zarvo::remove_tree(path, stop); }

namespace {

uint32_t le16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(u[0] | (u[1] << 8));
}
uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 | static_cast<uint32_t>(u[2]) << 16 |
         static_cast<uint32_t>(u[3]) << 24;
}
uint64_t le64(const char* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr uint32_t kDescriptor = 0x08074b50;

// A raw deflate stream's state, kept for the next entry: zlib's state and
// window are set up once per archive rather than once per entry.
struct Inflater {
  z_stream z{};
  bool ready = false;
  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
  bool reset() {
    if (ready) return inflateReset(&z) == Z_OK;
    z = z_stream{};
    ready = inflateInit2(&z, -MAX_WBITS) == Z_OK;
    return ready;
  }
};

// A zip archive's local headers and entry data as its bytes arrive, in
// archive order. Whatever it cannot vouch for (an unknown method or flag,
// sizes or a CRC that disagree, a stored entry whose end only a data
// descriptor tells, anything but a header where one should start) ends the
// walk and leaves the archive to be read whole, by its directory.
class LocalWalk {
 public:
  enum class State { walking, stopped, whole };

  LocalWalk(Inflater& inflater, uint64_t text_cap, uint64_t inflate_cap,
            const std::function<bool(std::string_view)>& want,
            const std::function<NestedStep(const std::map<std::string, std::string>&)>& next,
            std::map<std::string, std::string>& texts)
      : z_(inflater.z),
        inflater_(inflater),
        text_cap_(text_cap),
        inflate_cap_(inflate_cap),
        want_(want),
        next_(next),
        texts_(texts) {}
  LocalWalk(const LocalWalk&) = delete;
  LocalWalk& operator=(const LocalWalk&) = delete;

  // Walks on through `bytes` (everything that arrived so far).
  State advance(const std::string& bytes) {
    while (state_ == State::walking) {
      const bool progressed = in_entry_ ? data(bytes) : header(bytes);
      if (!progressed) break;
    }
    return state_;
  }

 private:
  struct Current {
    std::string name;
    uint32_t flags = 0, method = 0, crc = 0;
    uint64_t csize = 0, usize = 0;
    bool zip64 = false, wanted = false, inflating = false;
    uint64_t consumed = 0, produced = 0;  // of the data, while inflating
    std::string text;
  };

  bool give_up() {
    state_ = State::whole;
    return false;
  }

  bool header(const std::string& b) {
    if (b.size() - pos_ < 4) return false;
    const uint32_t sig = le32(b.data() + pos_);
    // The directory (or an empty archive's end) follows the last entry:
    // nothing wanted stopped the walk, and only the directory says for sure
    // what the archive holds.
    if (sig != kLocalHeader) return give_up();
    if (b.size() - pos_ < 30) return false;
    const char* h = b.data() + pos_;
    const size_t name_len = le16(h + 26), extra_len = le16(h + 28);
    if (b.size() - pos_ < 30 + name_len + extra_len) return false;
    cur_ = Current{};
    cur_.flags = le16(h + 6);
    cur_.method = le16(h + 8);
    cur_.crc = le32(h + 14);
    cur_.csize = le32(h + 18);
    cur_.usize = le32(h + 22);
    cur_.name.assign(h + 30, name_len);
    // Encrypted, or with a patched or masked header: read by the directory.
    if (cur_.flags & (0x0001 | 0x0020 | 0x0040 | 0x2000)) return give_up();
    const char* x = h + 30 + name_len;
    for (size_t off = 0; off + 4 <= extra_len;) {
      const uint32_t id = le16(x + off), len = le16(x + off + 2);
      if (off + 4 + len > extra_len) break;
      if (id == 0x0001) {
        cur_.zip64 = true;
        size_t at = off + 4;
        if (cur_.usize == 0xffffffff) {
          if (at + 8 > off + 4 + len) return give_up();
          cur_.usize = le64(x + at);
          at += 8;
        }
        if (cur_.csize == 0xffffffff) {
          if (at + 8 > off + 4 + len) return give_up();
          cur_.csize = le64(x + at);
        }
      }
      off += 4 + len;
    }
    if (!(cur_.flags & 0x0008) && (cur_.csize == 0xffffffff || cur_.usize == 0xffffffff)) return give_up();
    cur_.wanted = want_(cur_.name);
    pos_ += 30 + name_len + extra_len;
    in_entry_ = true;
    return true;
  }

  bool data(const std::string& b) {
    if (in_descriptor_) return descriptor_of(b);
    const bool descriptor = cur_.flags & 0x0008;
    if (cur_.method == 8 && (descriptor || cur_.wanted)) return inflate_some(b);
    // Without a descriptor the header's size tells where the next entry
    // starts; a stored entry with one has no end to find.
    if (descriptor) return give_up();
    if (b.size() - pos_ < cur_.csize) return false;
    if (cur_.wanted) {
      if (cur_.method != 0 || cur_.csize != cur_.usize || cur_.usize > text_cap_) return give_up();
      cur_.text.assign(b.data() + pos_, cur_.csize);
    }
    pos_ += cur_.csize;
    return finish_entry();
  }

  bool inflate_some(const std::string& b) {
    if (!cur_.inflating) {
      if (!inflater_.reset()) return give_up();
      cur_.inflating = true;
    }
    const bool descriptor = cur_.flags & 0x0008;
    uint64_t avail = b.size() - pos_;
    if (!descriptor) avail = std::min<uint64_t>(avail, cur_.csize - cur_.consumed);
    if (avail == 0) return !descriptor && cur_.consumed == cur_.csize ? give_up() : false;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data() + pos_));
    z_.avail_in = static_cast<uInt>(std::min<uint64_t>(avail, 1u << 30));
    int rc = Z_OK;
    while (rc == Z_OK && (z_.avail_in > 0 || z_.avail_out == 0)) {
      z_.next_out = reinterpret_cast<Bytef*>(out_);
      z_.avail_out = sizeof out_;
      rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return give_up();
      const size_t n = sizeof out_ - z_.avail_out;
      cur_.produced += n;
      if (cur_.wanted) {
        if (cur_.produced > text_cap_) return give_up();
        cur_.text.append(out_, n);
      } else {
        inflated_ += n;
        if (inflated_ > inflate_cap_) return give_up();
      }
      if (rc == Z_BUF_ERROR) break;
    }
    const uint64_t used = z_.next_in - reinterpret_cast<const Bytef*>(b.data() + pos_);
    pos_ += used;
    cur_.consumed += used;
    if (rc != Z_STREAM_END) {
      // All of a sized entry's data is in and the stream hasn't ended.
      if (!descriptor && cur_.consumed == cur_.csize) return give_up();
      return used > 0;
    }
    if (!descriptor) {
      if (cur_.consumed != cur_.csize || cur_.produced != cur_.usize) return give_up();
      return finish_entry();
    }
    in_descriptor_ = true;
    return descriptor_of(b);
  }

  // The data descriptor after an entry whose sizes the header left out: with
  // or without its signature, sizes of 8 bytes in a ZIP64 entry.
  bool descriptor_of(const std::string& b) {
    const size_t sizes = cur_.zip64 ? 16 : 8;
    if (b.size() - pos_ < 4 + 4 + sizes) return false;
    const char* d = b.data() + pos_;
    auto fits = [&](const char* p) {
      const uint64_t c = cur_.zip64 ? le64(p + 4) : le32(p + 4);
      const uint64_t u = cur_.zip64 ? le64(p + 12) : le32(p + 8);
      const uint64_t mask = cur_.zip64 ? ~uint64_t{0} : 0xffffffffu;
      return c == (cur_.consumed & mask) && u == (cur_.produced & mask);
    };
    if (le32(d) == kDescriptor && fits(d + 4)) {
      cur_.crc = le32(d + 4);
      pos_ += 4 + 4 + sizes;
    } else if (fits(d)) {
      cur_.crc = le32(d);
      pos_ += 4 + sizes;
    } else {
      return give_up();
    }
    in_descriptor_ = false;
    return finish_entry();
  }

  bool finish_entry() {
    in_entry_ = false;
    if (!cur_.wanted) return true;
    const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(cur_.text.data()),
                            static_cast<uInt>(cur_.text.size()));
    if (crc != cur_.crc) return give_up();
    // The first of a repeated name is the one kept, as the directory's look-up
    // finds it when it lists the entries in order.
    texts_.emplace(cur_.name, std::move(cur_.text));
    switch (next_(texts_)) {
      case NestedStep::more: return true;
      case NestedStep::stop: state_ = State::stopped; return false;
      case NestedStep::whole: return give_up();
    }
    return give_up();
  }

  z_stream& z_;
  Inflater& inflater_;
  uint64_t text_cap_, inflate_cap_;
  const std::function<bool(std::string_view)>& want_;
  const std::function<NestedStep(const std::map<std::string, std::string>&)>& next_;
  std::map<std::string, std::string>& texts_;
  State state_ = State::walking;
  size_t pos_ = 0;
  bool in_entry_ = false, in_descriptor_ = false;
  Current cur_;
  uint64_t inflated_ = 0;
  char out_[1 << 14];
};

}  // namespace

struct ZipEntries::Impl {
  std::string bytes;  // what an archive opened from memory reads; never moves
  zip_t* z = nullptr;
  UniqueFd own;  // the file libzip reads (through a descriptor of its own)
  int fd = -1;   // own's, read here by offset only
  uint64_t file_size = 0;

  // The central directory as written: where each entry's local header is,
  // which libzip keeps to itself. Read once, when a bundled jar is first
  // read; only used where it agrees with what libzip read.
  struct Record {
    std::string name;
    uint32_t flags = 0, method = 0, crc = 0;
    uint64_t csize = 0, usize = 0, offset = 0;
  };
  bool directory_read = false;
  std::optional<std::vector<Record>> directory;
  uint64_t directory_start = 0;
  Inflater outer_data, inner_entry;

  ~Impl() {
    if (z) zip_discard(z);
  }

  uint64_t size() const { return fd >= 0 ? file_size : bytes.size(); }

  bool read_at(uint64_t offset, size_t len, std::string& out) const {
    if (offset > size() || len > size() - offset) return false;
    out.resize(len);
    if (fd < 0) {
      std::memcpy(out.data(), bytes.data() + offset, len);
      return true;
    }
    size_t done = 0;
    while (done < len) {
      const ssize_t n = ::pread(fd, out.data() + done, len - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void read_directory() {
    directory_read = true;
    const uint64_t total = size();
    if (total < 22) return;
    // Most archives carry no comment: their end record is their last 22 bytes.
    std::string tail;
    size_t tail_len = 22;
    if (!read_at(total - tail_len, tail_len, tail)) return;
    if (le32(tail.data()) != 0x06054b50 || le16(tail.data() + 20) != 0) {
      tail_len = static_cast<size_t>(std::min<uint64_t>(total, 22 + 0xffff));
      if (!read_at(total - tail_len, tail_len, tail)) return;
    }
    // The end record, found from the back, with its comment running to the end.
    size_t at = std::string::npos;
    for (size_t i = tail_len - 22 + 1; i-- > 0;)
      if (le32(tail.data() + i) == 0x06054b50 && i + 22 + le16(tail.data() + i + 20) == tail_len) {
        at = i;
        break;
      }
    if (at == std::string::npos) return;
    const char* e = tail.data() + at;
    const uint32_t count = le16(e + 10), cd_size = le32(e + 12), cd_offset = le32(e + 16);
    // ZIP64, several disks, or bytes before the archive: left to libzip.
    if (le16(e + 4) != 0 || le16(e + 6) != 0 || le16(e + 8) != count || count == 0xffff ||
        cd_size == 0xffffffff || cd_offset == 0xffffffff ||
        uint64_t{cd_offset} + cd_size != total - tail_len + at)
      return;
    std::string cd;
    if (!read_at(cd_offset, cd_size, cd)) return;
    std::vector<Record> records;
    records.reserve(count);
    size_t pos = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (cd.size() - pos < 46 || le32(cd.data() + pos) != 0x02014b50) return;
      const char* h = cd.data() + pos;
      const size_t n = le16(h + 28), m = le16(h + 30), k = le16(h + 32);
      if (cd.size() - pos < 46 + n + m + k) return;
      Record r;
      r.flags = le16(h + 8);
      r.method = le16(h + 10);
      r.crc = le32(h + 16);
      r.csize = le32(h + 20);
      r.usize = le32(h + 24);
      r.offset = le32(h + 42);
      r.name.assign(h + 46, n);
      records.push_back(std::move(r));
      pos += 46 + n + m + k;
    }
    directory_start = cd_offset;
    directory = std::move(records);
  }
};

ZipEntries::ZipEntries(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipEntries::ZipEntries(ZipEntries&&) noexcept = default;
ZipEntries& ZipEntries::operator=(ZipEntries&&) noexcept = default;
ZipEntries::~ZipEntries() = default;

Result<ZipEntries> ZipEntries::open(const fs::path& archive_path) {
  if (has_nul(archive_path)) return Error(fmt::format("{} is not a file", path_to_utf8(archive_path)));
  // Only a regular file is read: a pipe named like a jar would block for good.
  Fd fd(::open(archive_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return sys(errno, "open " + path_to_utf8(archive_path));
  struct stat fst {};
  if (::fstat(fd.get(), &fst) != 0) return sys(errno, "open " + path_to_utf8(archive_path));
  if (!S_ISREG(fst.st_mode)) return Error(fmt::format("{} is not a file", path_to_utf8(archive_path)));
  int err = 0;
  auto impl = std::make_unique<Impl>();
  // libzip takes the descriptor it is given (and closes it); the reader
  // keeps its own for reads by offset.
  Fd lib(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!lib.ok()) return sys(errno, "open " + path_to_utf8(archive_path));
  impl->z = zip_fdopen(lib.get(), ZIP_RDONLY, &err);
  if (!impl->z) return Error(fmt::format("unreadable zip archive ({})", zip_error_text(err)));
  (void)lib.release();  // the archive owns it now
  impl->own = std::move(fd);
  impl->fd = impl->own.get();
  impl->file_size = static_cast<uint64_t>(fst.st_size);
  return ZipEntries(std::move(impl));
}

Result<ZipEntries> ZipEntries::open_bytes(std::string bytes) {
  auto impl = std::make_unique<Impl>();
  impl->bytes = std::move(bytes);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(impl->bytes.data(), impl->bytes.size(), 0, &error);
  if (!src) {
    Error e(fmt::format("unreadable zip archive ({})", zip_error_strerror(&error)));
    zip_error_fini(&error);
    return e;
  }
  impl->z = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (!impl->z) {
    zip_source_free(src);
    Error e(fmt::format("unreadable zip archive ({})", zip_error_strerror(&error)));
    zip_error_fini(&error);
    return e;
  }
  zip_error_fini(&error);
  return ZipEntries(std::move(impl));
}

bool ZipEntries::contains(std::string_view name) const {
  if (name.find('\0') != std::string_view::npos) return false;
  return zip_name_locate(impl_->z, std::string(name).c_str(), ZIP_FL_ENC_RAW) >= 0;
}

Result<std::optional<std::string>> ZipEntries::read(std::string_view name, uint64_t cap) const {
  if (name.find('\0') != std::string_view::npos) return std::optional<std::string>();
  zip_t* z = impl_->z;
  const zip_int64_t index = zip_name_locate(z, std::string(name).c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::optional<std::string>();
  return read_located(z, index, name, cap);
}

namespace {

enum class Direct { stopped, gave_up, unavailable };

// The start of a bundled jar read straight from the outer archive's bytes at
// the offset its directory gives, unpacked here: without libzip's layers
// (and the time zone look-up it makes for every header it reads), which cost
// more than the little read itself. Used only where the directory as written
// agrees with libzip's reading of it; anything unexpected leaves the read to
// libzip (unavailable), and a walk that gave up is not walked again.
Direct read_direct(ZipEntries::Impl& impl, uint64_t index, const zip_stat_t& st, uint64_t cap, LocalWalk& walk,
                   std::string& bytes) {
  if (!impl.directory_read) {
    impl.read_directory();
    if (impl.directory && impl.directory->size() != static_cast<uint64_t>(zip_get_num_entries(impl.z, 0)))
      impl.directory.reset();
  }
  if (!impl.directory || index >= impl.directory->size()) return Direct::unavailable;
  const auto& r = (*impl.directory)[index];
  zip_stat_t raw;
  zip_stat_init(&raw);
  if (zip_stat_index(impl.z, index, ZIP_FL_ENC_RAW, &raw) != 0) return Direct::unavailable;
  constexpr zip_uint64_t kNeeded = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC |
                                   ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  if ((raw.valid & kNeeded) != kNeeded || r.name != raw.name || r.csize != raw.comp_size || r.usize != raw.size ||
      r.usize != st.size || r.crc != raw.crc || r.method != raw.comp_method ||
      raw.encryption_method != ZIP_EM_NONE || (r.flags & 0x0001) || (r.method != 0 && r.method != 8))
    return Direct::unavailable;
  // The local header and the first of the data in one read: the header's
  // names and extra fields are short in any jar.
  if (r.offset >= impl.directory_start) return Direct::unavailable;
  std::string in;
  if (!impl.read_at(r.offset, static_cast<size_t>(std::min<uint64_t>(impl.directory_start - r.offset, 30 + 1024)), in) ||
      in.size() < 30 || le32(in.data()) != kLocalHeader)
    return Direct::unavailable;
  const uint64_t data = r.offset + 30 + le16(in.data() + 26) + le16(in.data() + 28);
  if (data > impl.directory_start || r.csize > impl.directory_start - data) return Direct::unavailable;
  // What of the data came with the header.
  if (data - r.offset < in.size()) {
    in.erase(0, static_cast<size_t>(data - r.offset));
    if (in.size() > r.csize) in.resize(static_cast<size_t>(r.csize));
  } else {
    in.clear();
  }
  if (r.method == 8 && !impl.outer_data.reset()) return Direct::unavailable;
  // Metadata sits near the start of most jars: small reads first, so a jar
  // whose metadata comes early is hardly unpacked.
  size_t chunk = 4096;
  uint64_t pos = data + in.size(), left = r.csize - in.size();
  bool ended = false;
  for (bool first = true; (first || left > 0) && !ended; first = false) {
    if (!first || in.empty()) {
      if (left == 0) break;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk));
      if (!impl.read_at(pos, want, in)) return Direct::unavailable;
      pos += want;
      left -= want;
    }
    const size_t n = in.size();
    if (r.method == 0) {
      bytes += in;
    } else {
      z_stream& z = impl.outer_data.z;
      z.next_in = reinterpret_cast<Bytef*>(in.data());
      z.avail_in = static_cast<uInt>(n);
      while (z.avail_in > 0 && !ended) {
        const size_t had = bytes.size();
        const size_t room = std::max<size_t>(n * 4, 4096);
        bytes.resize(had + room);
        z.next_out = reinterpret_cast<Bytef*>(bytes.data() + had);
        z.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&z, Z_NO_FLUSH);
        bytes.resize(had + room - z.avail_out);
        if (rc == Z_STREAM_END) ended = true;
        else if (rc != Z_OK) return Direct::unavailable;
        if (bytes.size() > cap) return Direct::unavailable;
      }
    }
    if (bytes.size() > cap) return Direct::unavailable;
    const auto state = walk.advance(bytes);
    if (state == LocalWalk::State::stopped) return Direct::stopped;
    if (state == LocalWalk::State::whole) return Direct::gave_up;
    chunk = std::min<size_t>(chunk * 2, 1 << 16);
  }
  // The whole jar unpacked and the walk never stopped: libzip reads it again,
  // checking it as it always does.
  return Direct::gave_up;
}

}  // namespace

Result<std::optional<NestedZip>> ZipEntries::read_nested(
    std::string_view name, uint64_t cap, uint64_t text_cap, const std::function<bool(std::string_view)>& want,
    const std::function<NestedStep(const std::map<std::string, std::string>&)>& next) const {
  if (name.find('\0') != std::string_view::npos) return std::optional<NestedZip>();
  zip_t* z = impl_->z;
  const zip_int64_t index = zip_name_locate(z, std::string(name).c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::optional<NestedZip>();
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    return Error(fmt::format("unreadable zip archive ({})", zip_strerror(z)));
  if (st.size > cap) return Error(fmt::format("entry {} is larger than {} bytes", shown(name), cap));

  NestedZip out;
  // Everything that arrived stays, for the archive to be opened whole when
  // the walk gives up.
  std::string bytes;
  auto state = LocalWalk::State::walking;
  {
    LocalWalk walk(impl_->inner_entry, text_cap, cap, want, next, out.texts);
    const auto direct = read_direct(*impl_, static_cast<uint64_t>(index), st, cap, walk, bytes);
    if (direct == Direct::stopped) {
      out.size = st.size;
      out.partial = true;
      return std::optional<NestedZip>(std::move(out));
    }
    if (direct == Direct::gave_up) state = LocalWalk::State::whole;
    bytes.clear();
  }
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0),
                                                       &zip_fclose);
  if (!f) return Error(fmt::format("unreadable zip archive ({})", zip_strerror(z)));
  LocalWalk walk(impl_->inner_entry, text_cap, cap, want, next, out.texts);
  // Metadata sits near the start of most jars: small reads first, so a jar
  // whose metadata comes early is hardly unpacked.
  size_t chunk = 1024;
  for (;;) {
    const size_t had = bytes.size();
    bytes.resize(had + chunk);
    const zip_int64_t n = zip_fread(f.get(), bytes.data() + had, chunk);
    if (n < 0) return Error(fmt::format("unreadable zip entry ({})", zip_error_strerror(zip_file_get_error(f.get()))));
    bytes.resize(had + static_cast<size_t>(n));
    // The size the archive declares is not trusted: the cap holds for what comes out.
    if (bytes.size() > cap) return Error(fmt::format("entry {} is larger than {} bytes", shown(name), cap));
    if (n == 0) break;
    if (state == LocalWalk::State::walking) state = walk.advance(bytes);
    if (state == LocalWalk::State::stopped) {
      out.size = st.size;
      out.partial = true;
      return std::optional<NestedZip>(std::move(out));
    }
    chunk = std::min<size_t>(chunk * 2, 1 << 16);
  }
  if (int rc = zip_fclose(f.release()); rc != 0) return Error(fmt::format("damaged zip entry ({})", zip_error_text(rc)));
  out.texts.clear();
  out.size = bytes.size();
  if (auto whole = open_bytes(std::move(bytes))) out.whole.emplace(std::move(*whole));
  return std::optional<NestedZip>(std::move(out));
}

}  // namespace zarvo::archive
