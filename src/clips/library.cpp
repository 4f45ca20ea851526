/*
 * Turns the video files of the clips folder into Clip records and checks the paths, names and
 * folders that callers hand in. A scan filters names, stats each file and derives a key from its
 * size and modification time; the probe cache and the thumbnail's file name both use that key, so
 * a changed file misses both. The records leave as JSON text or as a Json value. Incoming paths
 * are resolved and must lie beneath the clips folder, and moves take a free name without
 * overwriting. ProbeCache locks its own map, so scans and single reads can share it.
 */
#include "clips/library.hpp"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "settings/settings.hpp"

namespace zarvo::clips {
namespace fs = std::filesystem;

FileStamp file_stamp(const struct ::stat& st) {
  FileStamp stamp;
  stamp.size = static_cast<uint64_t>(st.st_size);
  // A time before 1970 leaves mtime_ns empty, which thumb_key encodes differently from a time of
  // 0. Otherwise 2 s and 5 ns become 2000000005.
  if (st.st_mtim.tv_sec >= 0)
    stamp.mtime_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                     static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  return stamp;
}

namespace {

// Writes the lowest byte first whatever the machine's byte order: 0x0102 in 2 bytes gives 02 01.
// At most 16 bytes, as a larger shift would exceed the value's width.
void put_le(unsigned char* out, unsigned __int128 v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t siphash13(const unsigned char* data, size_t len) {
  unsigned char key[16] = {};
  unsigned char out[8] = {};
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  // One compression and three finalization rounds must be set explicitly, because OpenSSL's
  // defaults are 2 and 4 and give other hashes.
  unsigned int c_rounds = 1, d_rounds = 3;
  // Asks for an 8-byte result, which has to fit both the buffer and the 64-bit return value.
  size_t out_size = 8;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &out_size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  size_t written = 0;
  // The chain stops at the first failure, so a null context is not used. Both free calls below
  // accept null.
  const bool ok = ctx && EVP_MAC_init(ctx, key, sizeof key, params) == 1 && EVP_MAC_update(ctx, data, len) == 1 &&
                  EVP_MAC_final(ctx, out, &written, sizeof out) == 1 && written == 8;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok) return 0;
  uint64_t v = 0;
  // Reads the result with its first byte lowest, the same order put_le writes.
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  return v;
}

}  // namespace

// Hashes the size in bytes 0 to 7, a mark at byte 8 that is 1 when there is a time, and the time
// in bytes 16 to 31. Without a time only the first 16 bytes count. The gap must stay zero, or
// equal stamps would give different keys. Changing this layout makes thumbnails already on disk
// unfindable.
std::string thumb_key(const FileStamp& stamp) {
  unsigned char buf[32] = {};
  put_le(buf, stamp.size, 8);
  size_t len = 16;
  if (stamp.mtime_ns) {
    buf[8] = 1;
    put_le(buf + 16, *stamp.mtime_ns, 16);
    len = 32;
  }
  return fmt::format("{:016x}", siphash13(buf, len));
}

fs::path thumb_path(const fs::path& clips_dir, const FileStamp& stamp) {
  // The scan does not enter folders starting with a dot, so thumbnails stay out of the library.
  return clips_dir / ".thumbs" / (thumb_key(stamp) + ".jpg");
}

namespace {
std::string json_text_value(const std::string& s) { return dump_json(Json(s)); }
}  // namespace

std::string serialize_clip(const Clip& c) {
  // JSON has no NaN or infinity, so such a duration is sent as null.
  const std::string duration = std::isfinite(c.duration) ? dump_json(Json(c.duration)) : "null";
  return fmt::format(R"({{"path":{},"name":{},"game":{},"size":{},"modified":{},"duration":{},"audioTracks":{},"thumb":{}}})",
                     json_text_value(c.path), json_text_value(c.name), json_text_value(c.game), c.size, c.modified,
                     duration, c.audioTracks, c.thumb ? json_text_value(*c.thumb) : "null");
}

std::string serialize_clips(const std::vector<Clip>& clips) {
  std::string out = "[";
  for (size_t i = 0; i < clips.size(); ++i) {
    if (i) out += ",";
    out += serialize_clip(clips[i]);
  }
  return out + "]";
}

// Carries the same fields and the same null rules as serialize_clip, but as a value for callers
// that need Json and not text.
Json serialize_clip_for_bridge(const std::vector<Clip>& clips) {
  Json out = Json::array();
  for (const Clip& c : clips)
    out.push_back(Json{{"audioTracks", c.audioTracks},
                       {"duration", std::isfinite(c.duration) ? Json(c.duration) : Json()},
                       {"game", c.game},
                       {"modified", c.modified},
                       {"name", c.name},
                       {"path", c.path},
                       {"size", c.size},
                       {"thumb", c.thumb ? Json(*c.thumb) : Json()}});
  return out;
}

namespace {
// Tests for an ending shaped like "YYYY-MM-DD HH-MM-SS", 19 characters. Only digits and separators
// are checked, so month 99 passes. At least one character must come before it, hence the minimum
// of 20.
bool stamp_at_end(std::string_view n) {
  if (n.size() < 20) return false;
  const std::string_view t = n.substr(n.size() - 19);
  for (size_t i = 0; i < 19; ++i) {
    const char c = t[i];
    if (i == 4 || i == 7 || i == 13 || i == 16) {
      if (c != '-') return false;
    } else if (i == 10) {
      if (c != ' ') return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}
}  // namespace

// "Quake" followed by a space and a time stamp gives "Quake". Without such a prefix the name of
// the containing folder is used, and a clip directly in the clips folder gets an empty game. The
// folders are compared as written, without following links.
std::string clip_game(std::string_view name, const fs::path& file, const fs::path& clips_dir) {
  if (stamp_at_end(name)) {
    const std::string_view prefix = trim(name.substr(0, name.size() - 19));
    if (!prefix.empty()) return std::string(prefix);
  }
  const fs::path parent = file.parent_path();
  if (parent.compare(clips_dir) != 0) return utf8_lossy(parent.filename().native());
  return "";
}

std::optional<Probe> ProbeCache::find(const std::string& path, const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find({path, key});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void ProbeCache::store(const std::string& path, const std::string& key, Probe probe) {
  std::lock_guard lock(mutex_);
  // Empties the whole map instead of choosing entries to drop, so it never holds more than 5001;
  // the price is that clips are probed again.
  if (entries_.size() >= 5001) entries_.clear();
  entries_[{path, key}] = probe;
}

size_t ProbeCache::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

Result<Clip> read_clip(const fs::path& clips_dir, const fs::path& file, ProbeCache& cache) {
  struct ::stat st{};
  // Tested before stat, which would stop at the NUL and look at a different, shorter path.
  if (has_nul(file) || ::stat(file.c_str(), &st) != 0) {
    return Error::from_errno(has_nul(file) ? EINVAL : errno);
  }
  Clip clip;
  clip.path = utf8_lossy(file.native());
  clip.name = utf8_lossy(file.stem().native());
  clip.game = clip_game(clip.name, file, clips_dir);
  const FileStamp stamp = file_stamp(st);
  clip.size = stamp.size;
  // Milliseconds since 1970: 12 s and 345678901 ns give 12345. Earlier times become 0.
  clip.modified = st.st_mtim.tv_sec >= 0 ? int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000 : 0;
  const std::string key = thumb_key(stamp);
  std::optional<Probe> probe = cache.find(file.native(), key);
  if (!probe) {
    // A failed probe is cached as an empty one, so a broken file is not parsed again on each scan
    // until its stamp changes.
    probe = probe_mp4(file).value_or(Probe{});
    cache.store(file.native(), key, *probe);
  }
  clip.duration = probe->duration;
  clip.audioTracks = probe->sound_tracks;
  const fs::path thumb = thumb_path(clips_dir, stamp);
  struct ::stat tst{};
  if (::stat(thumb.c_str(), &tst) == 0 && S_ISREG(tst.st_mode)) clip.thumb = utf8_lossy(thumb.native());
  return clip;
}

bool is_clip_name(std::string_view n) {
  // Skips outputs still being written under the hidden name that reserve_hidden gives them.
  if (n.starts_with(".~")) return false;
  const size_t dot = n.rfind('.');
  // A name such as ".mp4" is a hidden file without an extension, not a clip.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = n.substr(dot + 1);
  return iequals(ext, "mp4") || iequals(ext, "mkv") || iequals(ext, "mov");
}

namespace {

// Appends the folder's clips to out and returns its subfolders without entering them; the caller
// decides how deep to go. A folder that cannot be opened counts as empty.
std::vector<fs::path> scan_clip_dir(const fs::path& folder, const fs::path& clips_dir, ProbeCache& cache,
                                    std::vector<Clip>& out, const std::stop_token& stop) {
  std::vector<fs::path> subfolders;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return subfolders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec || stop.stop_requested()) break;
    const fs::directory_entry& entry = *it;
    const std::string name = utf8_lossy(entry.path().filename().native());
    std::error_code tec;
    // Does not follow links, so a link to a folder is not entered. A link to a video file is still
    // read, as read_clip follows it.
    const fs::file_status status = entry.symlink_status(tec);
    if (!tec && fs::is_directory(status)) {
      if (!name.starts_with(".")) subfolders.push_back(entry.path());
      continue;
    }
    if (!is_clip_name(entry.path().filename().native())) continue;
    // A file that vanished since it was listed is left out, and the scan goes on.
    if (auto clip = read_clip(clips_dir, entry.path(), cache)) out.push_back(std::move(*clip));
  }
  return subfolders;
}

}  // namespace

// Covers the clips folder and one level below it, as the subfolders found in the second scan are
// ignored. A stop request yields the clips found so far, still sorted.
std::vector<Clip> collect_clip_files(const fs::path& clips_dir, ProbeCache& cache, std::stop_token stop) {
  std::vector<Clip> out;
  for (const fs::path& sub : scan_clip_dir(clips_dir, clips_dir, cache, out, stop)) {
    if (stop.stop_requested()) break;
    scan_clip_dir(sub, clips_dir, cache, out, stop);
  }
  // Newest first; clips with equal times keep the order of the scan.
  std::stable_sort(out.begin(), out.end(), [](const Clip& a, const Clip& b) { return a.modified > b.modified; });
  return out;
}

Result<CheckedPath> resolve_clip_path(const fs::path& clips_dir, std::string_view path) {
  auto not_found = [] { return Error(tr("klip nenalezen", "clip not found")); };
  if (has_nul(path) || path.empty()) return not_found();
  std::error_code ec1, ec2;
  const fs::path root = fs::canonical(clips_dir, ec1);
  // Resolves links and ".." and fails for a path that does not exist, so the comparison below
  // works on real locations.
  const fs::path resolved = fs::canonical(fs::path(path), ec2);
  if (ec1 || ec2) return not_found();
  // Compares whole components: "/v/clips2/a.mp4" is not inside "/v/clips", though its text starts
  // the same.
  auto r = root.begin();
  auto p = resolved.begin();
  for (; r != root.end(); ++r, ++p)
    if (p == resolved.end() || *p != *r) return Error(tr("soubor není ve složce s klipy", "the file is not in the clips folder"));
  // The folder itself is no clip: renaming or deleting it would take the
  // whole library.
  if (p == resolved.end()) return Error(tr("soubor není ve složce s klipy", "the file is not in the clips folder"));
  // Keeps the caller's spelling beside the resolved path, which is the one to open, rename or
  // delete.
  return CheckedPath{fs::path(path), resolved};
}

std::optional<std::string> clean_clip_name(std::string_view name) {
  // Removes the characters a file name must not carry, decoding UTF-8 so that
  // the C1 controls (U+0080..U+009F) go too.
  std::string kept;
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // The lead byte tells the length of the character. A stray or cut-off byte counts as one byte
    // and is kept, so the loop always advances.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > name.size()) len = 1;
    const std::string_view ch = name.substr(i, len);
    i += len;
    if (len == 1) {
      if (c < 0x20 || c == 0x7f || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos)
        continue;
    } else if (len == 2) {
      // The bytes C2 85 give (2 << 6) | 5 = 0x85, a C1 control, and are dropped.
      const unsigned cp = ((c & 0x1fu) << 6) | (static_cast<unsigned char>(ch[1]) & 0x3fu);
      if (cp >= 0x80 && cp <= 0x9f) continue;
    }
    kept.append(ch);
  }
  std::string out(trim(kept));
  while (!out.empty() && out.back() == '.') out.pop_back();
  // A name made only of removed characters, spaces or dots, such as "...", has nothing left to
  // use.
  if (out.empty()) return std::nullopt;
  return out;
}

Result<fs::path> move_to_free_name(const fs::path& from, const fs::path& folder, const std::string& stem,
                                   const std::string& ext) {
  // Tries "a.mp4", then "a (2).mp4", "a (3).mp4" and so on. The rename itself refuses a taken
  // name, so no other program can take it between a check and the move. Errors other than EEXIST
  // end the search, as another number would not help.
  for (unsigned n = 1; n < 100000; ++n) {
    const std::string name = n == 1 ? fmt::format("{}.{}", stem, ext) : fmt::format("{} ({}).{}", stem, n, ext);
    const fs::path target = folder / name;
    const int err = rename_noreplace(from, target);
    if (err == 0) return target;
    if (err != EEXIST) return Error::from_errno(err);
  }
  return Error::from_errno(EEXIST);
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    // Without the cast, a byte above 0x7F could be negative and be formatted with a minus sign.
    // "é" becomes "%C3%A9", and "/" is encoded too.
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out.push_back(ch);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

namespace {

// The path without "." and ".." parts and without a final separator.
fs::path tidy(const fs::path& p) {
  fs::path n = p.lexically_normal();
  // "/a/b/" has an empty last component that would spoil the comparison by components; the root is
  // left as it is.
  if (!n.has_filename() && n != n.root_path()) n = n.parent_path();
  return n;
}

// As the file system resolves it: the links of the part that exists
// followed; the rest as written.
fs::path resolved_form(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  // When resolving fails, the path as written is used.
  return tidy(ec ? p : r);
}

// inner is outer or lies beneath it, component by component.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

// Both directions matter: a clip folder that contains a private folder is as unwanted as one
// inside it.
bool overlaps(const fs::path& a, const fs::path& b) { return within(a, b) || within(b, a); }

// The folders of the system itself; a home under one of them never makes
// them the user's.
const std::vector<fs::path>& system_dirs() {
  static const std::vector<fs::path> dirs = {"/bin",  "/boot",   "/dev", "/etc", "/lib", "/lib32", "/lib64",
                                             "/libx32", "/proc", "/run", "/sbin", "/sys", "/usr"};
  return dirs;
}

std::optional<fs::path> env_absolute(const char* name) {
  const char* v = std::getenv(name);
  // An unset, empty or relative value counts as absent, and the caller then falls back to ".cache"
  // in the home folder.
  if (!v || !*v || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

}  // namespace

ClipsDirRule ClipsDirRule::from_environment(const std::vector<fs::path>& program_dirs) {
  ClipsDirRule rule;
  rule.home = home_dir();
  rule.forbidden = program_dirs;
  if (auto config = user_config_dir()) rule.forbidden.push_back(*config);
  if (auto data = user_data_dir()) rule.forbidden.push_back(*data);
  if (auto cache = env_absolute("XDG_CACHE_HOME"))
    rule.forbidden.push_back(*cache);
  else if (rule.home)
    rule.forbidden.push_back(*rule.home / ".cache");
  if (rule.home) rule.forbidden.push_back(*rule.home / ".ssh");
  return rule;
}

// Accepts a folder only if it lies beneath the home and neither contains nor lies in a forbidden
// or system folder. Its written and resolved forms are both tested, so a link inside the home that
// leads to "/mnt/x" is refused.
Result<fs::path> check_clips_dir(const fs::path& dir, const ClipsDirRule& rule) {
  const Error refused(tr("Složka s klipy musí být samostatná složka ve tvé domovské složce: ne domovská složka "
                         "samotná, ne složka s daty, nastavením, mezipamětí nebo .ssh, ne systémová složka a ne "
                         "odkaz mimo domovskou složku",
                         "The clip folder must be a folder of its own inside your home folder: not the home folder "
                         "itself, not a data, settings, cache or .ssh folder, not a system folder and not a link "
                         "out of your home folder"));
  if (has_nul(dir.native()) || !dir.is_absolute() || !rule.home || !rule.home->is_absolute()) return refused;
  // The home is resolved too; if it were reached through a link, the folder's resolved form would
  // otherwise seem to lie outside it.
  const fs::path home = resolved_form(*rule.home);
  const fs::path written = tidy(dir);
  const fs::path real = resolved_form(dir);
  // Beneath the home both as written and where its links lead.
  for (const fs::path& d : {written, real})
    if (!within(d, home) || d == home) return refused;
  for (const fs::path& f : rule.forbidden) {
    // An empty path has no components, so everything would count as lying within it and each
    // folder would be refused.
    if (f.empty()) continue;
    for (const fs::path& d : {written, real})
      if (overlaps(d, tidy(f)) || overlaps(d, resolved_form(f))) return refused;
  }
  for (const fs::path& s : system_dirs())
    if (overlaps(real, s)) return refused;
  std::error_code ec;
  const auto st = fs::status(real, ec);
  // A folder that does not exist yet is accepted; only an existing file of another kind is
  // refused.
  if (!ec && fs::exists(st) && !fs::is_directory(st)) return refused;
  // Returns the resolved form, so a link changed later does not alter which folder was accepted.
  return real;
}

}  // namespace zarvo::clips
