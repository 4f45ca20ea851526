/*
 * Settles which release counts as newer, what its files must hash to and whether the release key
 * signed it, from text and bytes the caller already has. Both signature checks meet in
 * verify_with, which asks a callback for the signed bytes, so memory and file differ only there.
 * The trusted comment it answers is what signed_version and signed_file pick apart, so they belong
 * after a verification that succeeded. The functions share no state, and the list and signature
 * parsers work on views into the caller's text, split by lines_of and cleaned by trim.
 */
#include "update/release.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

#include "settings/settings.hpp"

namespace zarvo::update {

namespace fs = std::filesystem;

namespace {


// The result is a view into the caller's text and lives no longer than it; a text of blanks alone
// comes out empty.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Strict about length: an empty text, or one that is not a multiple of four characters after
// trimming, gives none before OpenSSL sees it.
std::optional<std::string> base64_decode(std::string_view text) {
  text = trim(text);
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut here: the 88 characters of a
  // 64-byte signature decode to 66 bytes, and their two "=" bring that back to 64.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// A text ending in a line feed yields one more, empty line, and an empty text yields a single
// empty one, so callers must cope with blank lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = nl + 1;
  }
  return out;
}

// A key of the wrong length makes no EVP_PKEY and so counts as a failed check, like any OpenSSL
// error.
bool ed25519_verify(std::string_view key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL takes the whole
  // message in one call, with no update steps.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match: a bad signature gives 0 and other errors may be negative, so testing for
  // non-zero would accept them.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  std::string out(64, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_blake2b512(),
                 nullptr) != 1 ||
      len != 64)
    return std::nullopt;
  return out;
}

// Follows symbolic links and never throws for a path it cannot look up: such a path counts as
// absent.
bool exists_followed(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A missing or unreadable folder sets ec, which ends the loop at once and reads as "no such
// entry".
bool has_entry_starting(const fs::path& dir, std::string_view prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) return true;
  return false;
}

}  // namespace

Error signature_mismatch() {
  return Error(tr("Podpis aktualizace nesedí", "The update's signature doesn't match"));
}

std::vector<uint64_t> parse_version_numbers(std::string_view v) {
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<uint64_t> out;
  size_t pos = 0;
  while (true) {
    size_t end = v.find_first_of(".-+", pos);
    std::string_view piece = v.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Covers an empty text, a trailing separator and two in a row: "1.3." gives 1, 3.
    if (piece.empty()) break;
    uint64_t n = 0;
    bool ok = true;
    for (char c : piece) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      const uint64_t d = static_cast<uint64_t>(c - '0');
      // Tests before multiplying, so n * 10 + d cannot wrap round; a number too large for 64 bits
      // ends the list just as a non-number does.
      if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + d;
    }
    if (!ok) break;
    out.push_back(n);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

bool is_prerelease(std::string_view v) {
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  const size_t dash = v.find('-');
  // A dash at the very end has no tag after it, and stopping here also keeps v[dash + 1] inside
  // the text.
  if (dash == std::string_view::npos || dash + 1 >= v.size()) return false;
  return std::isalpha(static_cast<unsigned char>(v[dash + 1])) != 0;
}

// Examples: 1.4.0 beats 1.3.9 at the second number, and 1.3.0 beats a running 1.3.0-rc1 because
// both read as 1, 3, 0 and only the running one is a pre-release. An offered version without any
// leading number is never newer.
bool is_newer(std::string_view offered, std::string_view running) {
  const auto a = parse_version_numbers(offered);
  const auto b = parse_version_numbers(running);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != b[i]) return a[i] > b[i];
  if (a.size() != b.size()) return a.size() > b.size();
  // The same numbers: only the release after a running pre-release of them.
  return !a.empty() && is_prerelease(running) && !is_prerelease(offered);
}

std::optional<std::string> expected_digest(std::string_view sums, std::string_view file) {
  for (std::string_view line : lines_of(sums)) {
    line = trim(line);
    const size_t gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) continue;
    std::string digest(line.substr(0, gap));
    std::string_view name = trim(line.substr(gap + 1));
    while (!name.empty() && name.front() == '*') name.remove_prefix(1);
    if (name != file) continue;
    // A malformed digest does not end the search: a later well-formed line for the same file still
    // counts, and the first such line wins.
    if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      continue;
    std::transform(digest.begin(), digest.end(), digest.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return digest;
  }
  return std::nullopt;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  std::string_view b64;
  for (std::string_view line : lines_of(text)) {
    line = trim(line);
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    b64 = line;
    break;
  }
  auto raw = base64_decode(b64);
  // The 42 bytes are the 2-byte algorithm "Ed", the 8-byte key id and the 32-byte key. A text
  // without a usable line leaves b64 empty, which fails to decode and ends here too.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return Error("not a minisign public key");
  return PublicKey{raw->substr(2, 8), raw->substr(10, 32)};
}

namespace {

// The signed message of a signature of algorithm alg ("ED": the data's
// BLAKE2b-512, "Ed": the data itself); none when it cannot be had.
using SignedMessage = std::function<std::optional<std::string>(const std::string& alg)>;

// Expects four lines: untrusted comment, signature, trusted comment, global signature. The form
// and the key id are checked before message is called, so a file is not read for a signature that
// could not match. Every failure gives the same error, whatever its cause.
Result<std::string> verify_with(const PublicKey& key, std::string_view signature_file, const SignedMessage& message) {
  auto lines = lines_of(signature_file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:")) return signature_mismatch();
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[2].starts_with(kTrusted)) return signature_mismatch();
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // 74 bytes are the algorithm (2), the key id (8) and the signature (64); the global signature is
  // 64 bare bytes. The fixed offsets below rely on these sizes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return signature_mismatch();
  const std::string alg = sig->substr(0, 2);
  if (sig->compare(2, 8, key.id) != 0) return signature_mismatch();
  if (alg != "ED" && alg != "Ed") return signature_mismatch();
  const std::string_view signature = std::string_view(*sig).substr(10, 64);
  auto signed_bytes = message(alg);
  if (!signed_bytes || !ed25519_verify(key.key, signature, *signed_bytes)) return signature_mismatch();
  const std::string comment(lines[2].substr(kTrusted.size()));
  // The global signature covers the 64 signature bytes followed by the comment text, which ties
  // the comment to this signature. Without this check the version and file named there could be
  // altered while the data still verified.
  if (!ed25519_verify(key.key, *global, std::string(signature) + comment)) return signature_mismatch();
  return comment;
}

}  // namespace

Result<std::string> verify_minisign(const PublicKey& key, std::string_view signature_file, std::string_view data) {
  return verify_with(key, signature_file, [data](const std::string& alg) -> std::optional<std::string> {
    if (alg == "ED") return blake2b512(data);
    return std::string(data);
  });
}

Result<std::string> verify_minisign_file(const PublicKey& key, std::string_view signature_file, const fs::path& file) {
  return verify_with(key, signature_file, [&file](const std::string& alg) -> std::optional<std::string> {
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened gives none, which verify_with reports as a signature mismatch
    // rather than a read error.
    if (!in) return std::nullopt;
    if (alg == "Ed") return std::string(std::istreambuf_iterator<char>(in), {});
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return std::nullopt;
    std::vector<char> buf(1 << 20);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      // The last, short read sets the stream's fail state but still delivers bytes, so gcount
      // decides: a file of 2.5 MiB arrives as 1, 1 and 0.5 MiB.
      if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount())) != 1)
        return std::nullopt;
    }
    // Reaching the end is the normal way out of the loop; bad() singles out a real read error,
    // after which the digest would cover only part of the file.
    if (in.bad()) return std::nullopt;
    std::string out(64, '\0');
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != 64)
      return std::nullopt;
    return out;
  });
}

namespace {

// The value of "<key>:<value>" among the comment's words.
std::optional<std::string> comment_field(std::string_view comment, std::string_view key) {
  size_t pos = 0;
  while (pos < comment.size()) {
    size_t end = comment.find(' ', pos);
    std::string_view word = comment.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // The colon must follow the key directly, so "versions:2" does not answer for "version". The
    // first match wins, and "version:" alone gives an empty text rather than none.
    if (word.size() > key.size() && word.starts_with(key) && word[key.size()] == ':')
      return std::string(word.substr(key.size() + 1));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> signed_version(std::string_view comment) { return comment_field(comment, "version"); }

std::optional<std::string> signed_file(std::string_view comment) { return comment_field(comment, "file"); }

bool fits_channel(std::string_view channel, std::string_view version) {
  if (channel == "dev") return version.find("-dev") != std::string_view::npos;
  // The separate search for "-dev" matters because is_prerelease looks only behind the first dash:
  // "1.3.0-2-dev" passes that test but is still refused here.
  return !version.empty() && !is_prerelease(version) && version.find("-dev") == std::string_view::npos;
}

std::optional<uint64_t> listed_size(std::string_view sums, std::string_view file) {
  for (std::string_view line : lines_of(sums)) {
    line = trim(line);
    constexpr std::string_view kPrefix = "# size ";
    if (!line.starts_with(kPrefix)) continue;
    line.remove_prefix(kPrefix.size());
    const size_t gap = line.find(' ');
    if (gap == std::string_view::npos || trim(line.substr(gap + 1)) != file) continue;
    const std::string_view digits = line.substr(0, gap);
    // At most 18 digits always fit in 64 bits, so the sum below needs no overflow test. Unlike
    // expected_digest, a bad number on the file's line ends the search with none.
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    uint64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
  }
  return std::nullopt;
}

// The order decides: a set APPIMAGE variable, even an empty one, wins over whatever the package
// databases hold.
std::string install_kind(const fs::path& root, const std::optional<std::string>& appimage) {
  if (appimage) return "appimage";
  // The path has no leading slash on purpose: appending an absolute path would replace root
  // instead of extending it.
  const fs::path dpkg = root / "var/lib/dpkg/info";
  if (exists_followed(dpkg / "zarvo-client.list") || exists_followed(dpkg / "torvane-client.list")) return "deb";
  const fs::path pacman = root / "var/lib/pacman/local";
  // Pacman names each folder after package and version, so only the start of the name can be
  // matched.
  if (has_entry_starting(pacman, "zarvo-bin-")) return "aur";
  if (has_entry_starting(pacman, "zarvo-client-")) return "arch";
  return "other";
}

}  // namespace zarvo::update
