#include "minecraft/verified.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "logger/log.hpp"
#include "minecraft/versions.hpp"
#include "net/http.hpp"

namespace zarvo::minecraft::verified {

namespace {

constexpr const char* kFileName = "verified-files.json";

struct Record {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  std::string sha1;
};

// Looks up by string_view: a warm check of thousands of files allocates no key.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Cache {
  std::mutex m;
  fs::path root;  // whose records are loaded
  std::unordered_map<std::string, Record, KeyHash, std::equal_to<>> files;
  bool dirty = false;
};

Cache& cache() {
  static Cache c;
  return c;
}

std::atomic<uint64_t> g_hashed{0};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int64_t mtime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// A warm launch asks for thousands of files under root: those take the plain
// prefix (a view into path), anything else the general (slow) computation.
std::optional<std::string_view> plain_key(const fs::path& root, const fs::path& path) {
  const std::string& r = root.native();
  const std::string& p = path.native();
  if (!r.empty() && r.back() != '/' && p.size() > r.size() + 1 && p.compare(0, r.size(), r) == 0 &&
      p[r.size()] == '/' && p.find("/.", r.size()) == std::string::npos && p.find("//", r.size()) == std::string::npos)
    return std::string_view(p).substr(r.size() + 1);
  return std::nullopt;
}

std::string key_of(const fs::path& root, const fs::path& path) {
  if (auto k = plain_key(root, path)) return std::string(*k);
  return path.lexically_relative(root).generic_string();
}

// With c.m held: the records of root, read from its file when another root's
// (or none) were loaded.
void load_locked(Cache& c, const fs::path& root) {
  if (c.root.native() == root.native() || c.root == root) return;
  c.root = root;
  c.files.clear();
  c.dirty = false;
  const fs::path file = root / kFileName;
  if (!exists_quiet(file)) return;
  auto doc = read_json_file(file, {.max_depth = 8});
  if (!doc || !doc->is_object() || !doc->contains("files") || !(*doc)["files"].is_object()) {
    // Only a cache: every file is checked again and the record rewritten.
    log_warn(kLogTarget, "ignoring unreadable {}", path_to_utf8(file));
    c.dirty = true;
    return;
  }
  for (const auto& [k, v] : (*doc)["files"].items()) {
    if (!v.is_array() || v.size() != 3 || !v[0].is_number_unsigned() || !v[1].is_number_integer() ||
        !v[2].is_string())
      continue;
    c.files[k] = Record{v[0].get<uint64_t>(), v[1].get<int64_t>(), v[2].get<std::string>()};
  }
}

// A JSON string: plain printable ASCII as it is, anything else through the
// JSON writer (escapes, invalid UTF-8).
void append_json_string(std::string& out, std::string_view s) {
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch >= 0x7f || ch == '"' || ch == '\\') {
      out += dump_json(Json(std::string(s)));
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

void remove_bad(const fs::path& path, std::string_view why) {
  log_warn(kLogTarget, "{} {}, downloading it again", path_to_utf8(path), why);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    log_warn(kLogTarget, "cannot remove {}: {}", path_to_utf8(path), Error::from_errno(errno).render());
}

}  // namespace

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
bool recorded(const fs::path& root, const fs::path& path, const struct stat& st,
              const std::optional<std::string>& sha1) {
  Cache& c = cache();
  std::lock_guard lock(c.m);
  load_locked(c, root);
  auto plain = plain_key(root, path);
  auto it = plain ? c.files.find(*plain) : c.files.find(key_of(root, path));
  return it != c.files.end() && it->second.size == static_cast<uint64_t>(st.st_size) &&
         it->second.mtime_ns == mtime_ns(st) && (!sha1 || iequals(it->second.sha1, *sha1));
}

}  // namespace

State check(const fs::path& root, const fs::path& path, const std::optional<std::string>& sha1,
            std::optional<uint64_t> size, bool must_verify) {
  struct stat st {};
  // The warm road: one stat and a look at the record.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (!size || *size == static_cast<uint64_t>(st.st_size)) &&
      recorded(root, path, st, sha1))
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
  if (recorded(root, path, st, sha1)) return State::verified;
  if (!sha1) return must_verify ? State::no_digest : State::verified;
  auto digest = zarvo::digest::file_hex(zarvo::digest::Algo::sha1, path);
  g_hashed.fetch_add(1, std::memory_order_relaxed);
  if (!digest) {
    log_warn(kLogTarget, "cannot check {}: {}", path_to_utf8(path), digest.error().render());
    return State::missing;
  }
  if (*digest != lower(*sha1)) {
    remove_bad(path, fmt::format("has sha1 {} where {} is expected", *digest, lower(*sha1)));
    return State::missing;
  }
  Cache& c = cache();
  std::lock_guard lock(c.m);
  load_locked(c, root);
  c.files[key_of(root, path)] = Record{len, mtime_ns(st), *digest};
  c.dirty = true;
  return State::verified;
}

void record(const fs::path& root, const fs::path& path, const std::string& sha1) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  Cache& c = cache();
  std::lock_guard lock(c.m);
  load_locked(c, root);
  c.files[key_of(root, path)] = Record{static_cast<uint64_t>(st.st_size), mtime_ns(st), lower(sha1)};
  c.dirty = true;
}

std::optional<std::string> vouched_sha1(const fs::path& root, const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Cache& c = cache();
  std::lock_guard lock(c.m);
  load_locked(c, root);
  auto it = c.files.find(key_of(root, path));
  if (it == c.files.end() || it->second.size != static_cast<uint64_t>(st.st_size) ||
      it->second.mtime_ns != mtime_ns(st) || it->second.sha1.empty())
    return std::nullopt;
  return it->second.sha1;
}

void save(const fs::path& root) {
  Cache& c = cache();
  std::lock_guard lock(c.m);
  load_locked(c, root);
  if (!c.dirty) return;
  // Written by hand, one line per file: the same document as before, without
  // building it as a JSON value first (tens of thousands of files).
  std::string text;
  text.reserve(64 + c.files.size() * 120);
  text += "{\"version\":1,\"files\":{";
  bool first = true;
  for (const auto& [k, r] : c.files) {
    text += first ? "\n" : ",\n";
    first = false;
    append_json_string(text, k);
    text += ":[";
    text += std::to_string(r.size);
    text += ',';
    text += std::to_string(r.mtime_ns);
    text += ',';
    append_json_string(text, r.sha1);
    text += ']';
  }
  text += "\n}}\n";
  if (Status s = write_file_atomic(root / kFileName, text); !s) {
    log_warn(kLogTarget, "cannot write {}: {}", path_to_utf8(root / kFileName), s.error().render());
    return;
  }
  c.dirty = false;
}

uint64_t hashed_count() { return g_hashed.load(); }

}  // namespace zarvo::minecraft::verified
