#include "minecraft/verified.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "logger/log.hpp"
#include "minecraft/versions.hpp"

namespace zarvo::minecraft::verified {

namespace {

// One line per file: "<size> <mtime ns> <sha1> <path>", the path relative to
// the root with its control bytes and '%' written as %XX. Read and written a
// line at a time: tens of thousands of files cost neither a JSON document in
// memory nor a text of several megabytes.
constexpr const char* kFileName = "verified-files.txt";
constexpr std::string_view kHeader = "zarvo-verified-files 2\n";
// The JSON record of earlier versions: read when the line record is absent,
// removed once the line record has been written.
constexpr const char* kFormerFileName = "verified-files.json";

// A SHA-1 as 40 lower-case hexadecimal digits, without a heap block of its own.
using Sha1Hex = std::array<char, 40>;

std::optional<Sha1Hex> sha1_hex(std::string_view s) {
  if (s.size() != 40) return std::nullopt;
  Sha1Hex out{};
  for (size_t i = 0; i < 40; ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') out[i] = c;
    else if (c >= 'a' && c <= 'f') out[i] = c;
    else if (c >= 'A' && c <= 'F') out[i] = static_cast<char>(c - 'A' + 'a');
    else return std::nullopt;
  }
  return out;
}

std::string_view text_of(const Sha1Hex& h) { return std::string_view(h.data(), h.size()); }

}  // namespace

// Named, as Records::Impl holds them.
namespace store {

struct Record {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  Sha1Hex sha1{};
};

// Looks up by string_view: a warm check of thousands of files allocates no key.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Shared for look-ups: the warm check of many files runs on several threads,
// which would otherwise queue on one lock for every file.
struct Cache {
  std::shared_mutex m;
  fs::path root;  // whose records are loaded
  std::unordered_map<std::string, Record, KeyHash, std::equal_to<>> files;
  bool dirty = false;
  bool former_file = false;  // the JSON record is still on disk
};


}  // namespace store

namespace {

using store::Cache;
using store::Record;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int64_t mtime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// A warm launch asks for thousands of files under root: those take the plain
// prefix (a view into path), anything else the general (slow) computation.
std::optional<std::string_view> plain_key(const fs::path& root, std::string_view p) {
  const std::string& r = root.native();
  if (!r.empty() && r.back() != '/' && p.size() > r.size() + 1 && p.compare(0, r.size(), r) == 0 &&
      p[r.size()] == '/' && p.find("/.", r.size()) == std::string::npos && p.find("//", r.size()) == std::string::npos)
    return p.substr(r.size() + 1);
  return std::nullopt;
}

std::string key_of(const fs::path& root, const std::string& path) {
  if (auto k = plain_key(root, path)) return std::string(*k);
  return fs::path(path).lexically_relative(root).generic_string();
}

bool escaped_byte(unsigned char ch) { return ch < 0x20 || ch == 0x7f || ch == '%'; }

void append_key(std::string& out, std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char ch : key) {
    if (!escaped_byte(ch)) {
      out += static_cast<char>(ch);
      continue;
    }
    out += '%';
    out += kHex[ch >> 4];
    out += kHex[ch & 15];
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> read_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

template <class T>
bool read_number(std::string_view& line, T& value) {
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return false;
  auto [end, ec] = std::from_chars(line.data(), line.data() + blank, value);
  if (ec != std::errc() || end != line.data() + blank) return false;
  line.remove_prefix(blank + 1);
  return true;
}

// One line of the record; false when it is not one.
bool read_line(std::string_view line, Cache& c) {
  Record r;
  if (!read_number(line, r.size) || !read_number(line, r.mtime_ns)) return false;
  if (line.size() < 42 || line[40] != ' ') return false;
  auto sha1 = sha1_hex(line.substr(0, 40));
  if (!sha1) return false;
  r.sha1 = *sha1;
  auto key = read_key(line.substr(41));
  if (!key || key->empty()) return false;
  c.files.insert_or_assign(std::move(*key), r);
  return true;
}

// With c.m held exclusively: the line record.
bool load_lines(Cache& c, const fs::path& file) {
  auto text = read_file(file);
  if (!text) {
    log_warn(kLogTarget, "cannot read {}: {}", path_to_utf8(file), text.error().render());
    return false;
  }
  std::string_view rest = *text;
  if (!rest.starts_with(kHeader)) return false;
  rest.remove_prefix(kHeader.size());
  size_t bad = 0;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    // A line cut short (a disk that lost its end) is no record.
    if (nl == std::string_view::npos) {
      ++bad;
      break;
    }
    if (!read_line(rest.substr(0, nl), c)) ++bad;
    rest.remove_prefix(nl + 1);
  }
  if (bad) {
    log_warn(kLogTarget, "{} lines of {} are not records, their files are checked again", bad, path_to_utf8(file));
    c.dirty = true;
  }
  return true;
}

// With c.m held exclusively: the JSON record of earlier versions.
bool load_former(Cache& c, const fs::path& file) {
  auto doc = read_json_file(file, {.max_depth = 8});
  if (!doc || !doc->is_object() || !doc->contains("files") || !(*doc)["files"].is_object()) return false;
  for (const auto& [k, v] : (*doc)["files"].items()) {
    if (!v.is_array() || v.size() != 3 || !v[0].is_number_unsigned() || !v[1].is_number_integer() ||
        !v[2].is_string())
      continue;
    auto sha1 = sha1_hex(v[2].get_ref<const std::string&>());
    if (!sha1 || k.empty()) continue;
    c.files[k] = Record{v[0].get<uint64_t>(), v[1].get<int64_t>(), *sha1};
  }
  return true;
}

// With c.m held exclusively: the records of root, read from its file when
// another root's (or none) were loaded.
void load_locked(Cache& c, const fs::path& root) {
  if (c.root.native() == root.native()) return;
  c.root = root;
  c.files.clear();
  c.dirty = false;
  c.former_file = false;
  const fs::path file = root / kFileName;
  const fs::path former = root / kFormerFileName;
  c.former_file = exists_quiet(former);
  if (exists_quiet(file)) {
    if (load_lines(c, file)) return;
  } else if (c.former_file) {
    if (load_former(c, former)) {
      // Written in the line form at the next save.
      c.dirty = true;
      return;
    }
  } else {
    return;
  }
  // Only a cache: every file is checked again and the record rewritten.
  log_warn(kLogTarget, "ignoring unreadable {}", path_to_utf8(exists_quiet(file) ? file : former));
  c.files.clear();
  c.dirty = true;
}

// A shared lock on the cache holding root's records, loading them first when
// another root's are loaded.
std::shared_lock<std::shared_mutex> reading(Cache& c, const fs::path& root) {
  std::shared_lock lock(c.m);
  if (c.root.native() == root.native()) return lock;
  lock.unlock();
  {
    std::unique_lock load(c.m);
    load_locked(c, root);
  }
  lock.lock();
  return lock;
}

void remove_bad(const std::string& path, std::string_view why) {
  log_warn(kLogTarget, "{} {}, downloading it again", utf8_lossy(path), why);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    log_warn(kLogTarget, "cannot remove {}: {}", utf8_lossy(path), Error::from_errno(errno).render());
}

// The record written through a buffer to a temporary file beside it, fsynced
// and renamed over the old one (then its folder fsynced).
Status write_lines(const fs::path& root, const Cache& c) {
  const fs::path file = root / kFileName;
  const fs::path tmp = root / temp_name(kFileName, "tmp");
  std::error_code ec;
  fs::create_directories(root, ec);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Error::from_errno(errno).context(path_to_utf8(tmp));
  int err = 0;
  std::string buf;
  constexpr size_t kFlushAt = 64 * 1024;
  buf.reserve(kFlushAt + 4096);
  auto flush = [&] {
    size_t off = 0;
    while (err == 0 && off < buf.size()) {
      const ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
      if (n < 0) {
        if (errno != EINTR) err = errno;
        continue;
      }
      off += static_cast<size_t>(n);
    }
    buf.clear();
  };
  buf += kHeader;
  char num[24];
  for (const auto& [k, r] : c.files) {
    auto end = std::to_chars(num, num + sizeof num, r.size).ptr;
    buf.append(num, end);
    buf += ' ';
    end = std::to_chars(num, num + sizeof num, r.mtime_ns).ptr;
    buf.append(num, end);
    buf += ' ';
    buf += text_of(r.sha1);
    buf += ' ';
    append_key(buf, k);
    buf += '\n';
    if (buf.size() >= kFlushAt) flush();
    if (err) break;
  }
  if (!err) flush();
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), file.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return Error::from_errno(err).context(path_to_utf8(file));
  }
  if (const int dfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

struct Records::Impl {
  Cache cache;
  std::atomic<uint64_t> hashed{0};
};

Records::Records() : impl_(std::make_unique<Impl>()) {}
Records::~Records() = default;
uint64_t Records::hashed_count() const { return impl_->hashed.load(); }

void clear_planted_links(const fs::path& root, const fs::path& path) {
  const fs::path rel = path.lexically_relative(root);
  if (rel.empty() || *rel.begin() == ".." || rel.is_absolute()) return;
  fs::path cur = root;
  for (const auto& part : rel) {
    cur /= part;
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) return;  // nothing further exists
    if (S_ISLNK(st.st_mode)) {
      log_warn(kLogTarget, "removing the link {} planted in the game files", path_to_utf8(cur));
      ::unlink(cur.c_str());
      return;
    }
    if (!S_ISDIR(st.st_mode)) return;
  }
}

namespace {

// Whether root's record vouches for the file as lstat found it.
bool recorded(Cache& c, const fs::path& root, const std::string& path, const struct stat& st,
              const std::optional<std::string>& sha1) {
  auto lock = reading(c, root);
  auto plain = plain_key(root, path);
  auto it = plain ? c.files.find(*plain) : c.files.find(key_of(root, path));
  return it != c.files.end() && it->second.size == static_cast<uint64_t>(st.st_size) &&
         it->second.mtime_ns == mtime_ns(st) && (!sha1 || iequals(text_of(it->second.sha1), *sha1));
}

void put(Cache& c, const fs::path& root, const std::string& path, const Record& r) {
  std::unique_lock lock(c.m);
  load_locked(c, root);
  c.files.insert_or_assign(key_of(root, path), r);
  c.dirty = true;
}

}  // namespace

State check(Records& records, const fs::path& root, const std::string& path, const std::optional<std::string>& sha1,
            std::optional<uint64_t> size, bool must_verify, int folder) {
  struct stat st {};
  // The warm road: one stat and a look at the record.
  const size_t slash = path.rfind('/');
  const int got = folder >= 0 && slash != std::string::npos
                      ? ::fstatat(folder, path.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW)
                      : ::lstat(path.c_str(), &st);
  if (got == 0 && S_ISREG(st.st_mode) && (!size || *size == static_cast<uint64_t>(st.st_size)) &&
      recorded(records.impl().cache, root, path, st, sha1))
    return State::verified;
  // Anything else may remove or write the file: no link on the way may lead
  // that elsewhere.
  clear_planted_links(root, path);
  if (::lstat(path.c_str(), &st) != 0) return State::missing;
  if (!S_ISREG(st.st_mode)) return State::missing;
  const uint64_t len = static_cast<uint64_t>(st.st_size);
  if ((size && len != *size) || (!size && len == 0)) {
    remove_bad(path, fmt::format("has {} bytes where {} are expected", len, size.value_or(1)));
    return State::missing;
  }
  if (recorded(records.impl().cache, root, path, st, sha1)) return State::verified;
  if (!sha1) return must_verify ? State::no_digest : State::verified;
  auto digest = zarvo::digest::file_hex(zarvo::digest::Algo::sha1, path);
  records.impl().hashed.fetch_add(1, std::memory_order_relaxed);
  if (!digest) {
    log_warn(kLogTarget, "cannot check {}: {}", utf8_lossy(path), digest.error().render());
    return State::missing;
  }
  if (*digest != lower(*sha1)) {
    remove_bad(path, fmt::format("has sha1 {} where {} is expected", *digest, lower(*sha1)));
    return State::missing;
  }
  if (auto hex = sha1_hex(*digest)) put(records.impl().cache, root, path, Record{len, mtime_ns(st), *hex});
  return State::verified;
}

void record(Records& records, const fs::path& root, const std::string& path, const std::string& sha1) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto hex = sha1_hex(sha1);
  if (!hex) return;
  put(records.impl().cache, root, path, Record{static_cast<uint64_t>(st.st_size), mtime_ns(st), *hex});
}

std::optional<std::string> vouched_sha1(Records& records, const fs::path& root, const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Cache& c = records.impl().cache;
  auto lock = reading(c, root);
  auto it = c.files.find(key_of(root, path.native()));
  if (it == c.files.end() || it->second.size != static_cast<uint64_t>(st.st_size) ||
      it->second.mtime_ns != mtime_ns(st))
    return std::nullopt;
  return std::string(text_of(it->second.sha1));
}

void save(Records& records, const fs::path& root) {
  Cache& c = records.impl().cache;
  std::unique_lock lock(c.m);
  load_locked(c, root);
  if (!c.dirty) return;
  if (Status s = write_lines(root, c); !s) {
    log_warn(kLogTarget, "cannot write {}: {}", path_to_utf8(root / kFileName), s.error().render());
    return;
  }
  c.dirty = false;
  if (c.former_file) {
    std::error_code ec;
    fs::remove(root / kFormerFileName, ec);
    c.former_file = false;
  }
}


}  // namespace zarvo::minecraft::verified
