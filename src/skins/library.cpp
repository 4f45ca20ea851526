// The skin library: pictures named by their MD5 digest beside an index of
// display names, and the checks every skin picture passes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/fs.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "logger/log.hpp"
#include "settings/settings.hpp"
#include "skins/skins.hpp"
#include "skins/skins_internal.hpp"

namespace zarvo::skins {

namespace {
constexpr std::string_view kTarget = "zarvo_client_lib";

// The caller must make sure that four bytes exist at the offset. The cast through unsigned char
// keeps bytes above 127 from sign-extending into the higher bits. Bytes 0, 0, 0, 64 give 64.
uint32_t be32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

// Accepts just the lower-case form that md5_hex writes. With neither a slash nor a dot allowed, an
// id that passes can't lead to another folder when it becomes a file name.
bool is_md5_hex(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string trim_unicode(std::string_view s) { return std::string(trim_unicode_space(s)); }

// No value means the picture is accepted; otherwise the string is the reason, in the user's
// language. Only the signature, the IHDR header and the total size are looked at, and the pixels
// are not decoded.
std::optional<std::string> validate_skin_png(std::string_view png) {
  static constexpr unsigned char kSig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  // The size test must come first. 24 bytes cover the signature (8), chunk length (4), chunk type
  // (4), width (4) and height (4), so the reads at 12, 16 and 20 stay in range.
  if (png.size() < 24 || std::memcmp(png.data(), kSig, 8) != 0 || png.substr(12, 4) != "IHDR")
    return tr("Skin musí být PNG obrázek", "The skin must be a PNG image");
  uint32_t w = be32(png, 16), h = be32(png, 20);
  if (w != 64 || (h != 64 && h != 32))
    return fmt::format(fmt::runtime(tr("Skin musí mít 64×64 (nebo starý 64×32) pixelů, tenhle má {}×{}",
                                       "The skin must be 64×64 (or legacy 64×32) pixels, this one is {}×{}")),
                       w, h);
  if (png.size() > kMaxSkinBytes) return tr("Soubor skinu je moc velký", "The skin file is too large");
  return std::nullopt;
}

// Opens first and then inspects the descriptor, so the type check concerns the very file that is
// read, even if the path is replaced meanwhile. The result may be one byte longer than
// kMaxSkinBytes, which tells the caller that the file is too large.
Result<std::string> read_skin_file(const fs::path& path, bool follow_links) {
  // open() stops at the first NUL and would read a different, shorter path.
  if (has_nul(path)) return Error("path holds a NUL byte");
  // O_NONBLOCK: a named pipe must not hold the open up.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW));
  // Without follow_links, a symbolic link as the last path component makes the open fail.
  if (fd < 0) return Error::from_errno(errno).context("read " + path_to_utf8(path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close(), which may overwrite errno.
    int err = errno;
    ::close(fd);
    return Error::from_errno(err).context("read " + path_to_utf8(path));
  }
  // Opening a folder or a pipe for reading can succeed, so they are turned away here.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(fmt::format(fmt::runtime(tr("{} není obyčejný soubor", "{} is not a regular file")),
                             path_to_utf8(path)));
  }
  std::string out;
  // The extra byte separates a file of exactly the limit from a larger one without reading the
  // rest.
  const size_t cap = kMaxSkinBytes + 1;
  out.resize(cap);
  size_t got = 0;
  // read() may return fewer bytes than asked, so the loop runs to end of file or to the cap. A
  // call interrupted by a signal is repeated.
  while (got < cap) {
    ssize_t n = ::read(fd, out.data() + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Error::from_errno(err).context("read " + path_to_utf8(path));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Cuts off the unused part of the buffer, leaving an empty string for an empty file.
  out.resize(got);
  return out;
}

std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first, so byte 0x0a gives "0a". MD5's 16 bytes make the 32 characters that
    // is_md5_hex expects.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Any word but "slim", an empty one included, becomes "classic", so add_png stores one of these
// two.
std::string library_variant(std::string_view word) { return iequals(word, "slim") ? "slim" : "classic"; }


// ---- The index ----

Result<LibraryIndex> IndexCodec::decode(const Json& json) {
  // A document that is not a list fails as a whole, whereas a bad record inside a list is only
  // skipped below.
  if (!json.is_array()) return Error("the skin library index is not a list");
  LibraryIndex out;
  size_t n = 0;
  for (const Json& e : json) {
    // Counted before the checks, so the logged number is the record's place in the file, starting
    // at 1, with skipped records included.
    ++n;
    const std::string* id = json_text_ptr(e, "id");
    const std::string* name = json_text_ptr(e, "name");
    const std::string* variant = json_text_ptr(e, "variant");
    const Json* added = json_find(e, "added");
    std::string why;
    if (!id || !name || !variant) why = "id, name and variant must be texts";
    else if (!is_md5_hex(*id)) why = "the id is not an MD5 digest";
    else if (added && !added->is_number_integer()) why = "added is not a whole number";
    if (!why.empty()) {
      // One damaged record must not cost the user the rest of the library.
      write_log_line("WARN", kTarget, fmt::format("skin library: record {} skipped: {}", n, why));
      continue;
    }
    // A record without added gets 0. The variant is taken as found and not passed through
    // library_variant.
    out.entries.push_back(SkinEntry{*id, *name, *variant, added ? added->get<int64_t>() : 0});
  }
  return out;
}

std::string IndexCodec::encode(const LibraryIndex& index) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& e : index.entries)
    arr.push_back({{"id", e.id}, {"name", e.name}, {"variant", e.variant}, {"added", e.added}});
  return arr.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {
StateFileOptions index_options() {
  StateFileOptions o;
  o.mode = 0600;
  // 8 shifted left by 20 is 8388608 bytes, or 8 MiB.
  o.max_bytes = uint64_t{8} << 20;
  o.json.max_depth = 8;
  o.json.reject_duplicates = true;
  o.english = [] { return is_english(); };
  return o;
}
}  // namespace

// index_ takes its path from folder_, because the parameter has been moved from by then. folder_
// must therefore stay declared before index_ in the class.
SkinLibrary::SkinLibrary(fs::path folder)
    : folder_(std::move(folder)), index_(folder_ / "index.json", index_options()) {}

// Joins the id without checking it, so callers pass an id from the index or test it with
// is_md5_hex first.
fs::path SkinLibrary::picture(const std::string& id) const { return folder_ / (id + ".png"); }

// lstat does not follow links, so a symbolic link counts as no picture. This agrees with
// read_base64, which refuses links when it opens the file.
bool SkinLibrary::has_picture(const std::string& id) const {
  struct stat st {};
  return ::lstat(picture(id).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- The module's library operations ----

std::shared_ptr<SkinLibrary> SkinsModule::library() {
  fs::path folder = settings_.data_dir() / "skin-library";
  // The lock spans the comparison and the replacement, so concurrent callers get the same
  // SkinLibrary and its one index. A replaced library lives on until its last holder lets go.
  std::lock_guard lock(library_mutex_);
  // The data folder is a setting: follow it when it moves.
  if (!library_ || library_->folder() != folder) library_ = std::make_shared<SkinLibrary>(folder);
  return library_;
}

// Gives a copy of every index entry, including those whose picture is missing, which list_library
// leaves out.
std::vector<SkinEntry> SkinsModule::load_library() { return library()->index().snapshot()->entries; }

std::string SkinsModule::list_library() {
  auto held = library();  // kept while in use: the data folder may move meanwhile
  SkinLibrary& lib = *held;
  auto out = nlohmann::ordered_json::array();
  for (const auto& e : lib.index().snapshot()->entries) {
    // The entry is only left out of the reply and stays in the index, so it shows again if its
    // picture returns.
    if (!lib.has_picture(e.id)) continue;
    out.push_back(nlohmann::ordered_json{{"id", e.id},
                                         {"name", e.name},
                                         {"variant", e.variant},
                                         {"added", e.added},
                                         {"file", path_to_utf8(lib.picture(e.id))}});
  }
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The picture is written before the index. If the index update then fails, a file without an entry
// remains, not an entry without a file. The id is the digest of the bytes, so adding the same
// picture again rewrites the same file and updates its entry.
Result<std::string> SkinsModule::add_png(std::string_view png, std::string_view name, std::string_view variant_word) {
  if (auto bad = validate_skin_png(png)) return Error(*bad);
  auto held = library();  // kept while in use: the data folder may move meanwhile
  SkinLibrary& lib = *held;
  std::string id = md5_hex(png);
  ZV_TRY_STATUS(write_file_atomic(lib.picture(id), png, 0644));
  std::string variant = library_variant(variant_word);
  std::string display = trim_unicode(name);
  if (display.empty()) display = "Skin";
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.wall().time_since_epoch()).count();
  ZV_TRY_STATUS(lib.index().update([&](LibraryIndex& index) {
    for (auto& e : index.entries) {
      // A known picture takes the new name and variant but keeps its place and its original added
      // time.
      if (e.id == id) {
        e.name = display;
        e.variant = variant;
        return;
      }
    }
    index.entries.push_back(SkinEntry{id, display, variant, now});
  }));
  return id;
}

// The id is looked up before the name is checked, so an unknown id reports that the skin is not in
// the library even when the name is blank.
Status SkinsModule::rename(const std::string& id, std::string_view name) {
  auto held = library();
  return held->index().update([&](LibraryIndex& index) -> Status {
    for (auto& e : index.entries) {
      if (e.id != id) continue;
      std::string trimmed = trim_unicode(name);
      if (trimmed.empty()) return Error(tr("Jméno nemůže být prázdné", "The name can't be empty"));
      e.name = std::move(trimmed);
      return {};
    }
    return Error("skin not in library");
  });
}

// The entry goes first, so a failed index update leaves the picture in place. An unknown id is no
// error, and neither is a picture that can't be deleted.
Status SkinsModule::remove(const std::string& id) {
  auto held = library();  // kept while in use: the data folder may move meanwhile
  SkinLibrary& lib = *held;
  ZV_TRY_STATUS(lib.index().update([&](LibraryIndex& index) {
    std::erase_if(index.entries, [&](const SkinEntry& e) { return e.id == id; });
  }));
  // Only a digest names a picture: anything else could reach outside the folder.
  if (is_md5_hex(id)) ::unlink(lib.picture(id).c_str());
  return {};
}

// Serves only ids listed in the index, so the argument can't name an arbitrary file.
Result<std::string> SkinsModule::read_base64(const std::string& id) {
  auto held = library();  // kept while in use: the data folder may move meanwhile
  SkinLibrary& lib = *held;
  bool listed = false;
  for (const auto& e : lib.index().snapshot()->entries)
    if (e.id == id) {
      listed = lib.has_picture(id);
      break;
    }
  if (!listed) return Error("skin not found");
  // Passing false makes the open refuse a link put in the picture's place after the has_picture
  // check.
  std::string png = ZV_TRY(read_skin_file(lib.picture(id), false));
  // The read stops one byte past the limit, so this comparison is enough to spot a larger file.
  if (png.size() > kMaxSkinBytes) return Error(tr("Soubor skinu je moc velký", "The skin file is too large"));
  return base64_encode(png);
}

}  // namespace zarvo::skins
