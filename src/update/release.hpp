#pragma once
// What deciding and checking a release needs, without the network: version
// order, the checksum list, minisign signatures (Ed25519 on OpenSSL) and how
// this copy of the program was installed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zarvo::update {

// Leading "v"s dropped, split at ".", "-" and "+", read as decimal numbers up
// to the first piece that is not one: "1.3.0-beta.2" gives 1, 3, 0.
std::vector<uint64_t> parse_version_numbers(std::string_view version);

// A pre-release: a tag after the first "-" that starts with a letter
// ("1.3.0-dev.4", "1.3.0-rc1"); "1.3.0-2" is none.
bool is_prerelease(std::string_view version);

// Whether `offered` is newer than `running`: the first differing number
// decides, a longer list is newer; with equal numbers a release is newer than
// a running pre-release of them.
bool is_newer(std::string_view offered, std::string_view running);

// The expected SHA-256 digest of `file` from a SHA256SUMS text: lines
// trimmed, "<digest> [*]<name>"; a digest that is not 64 hex digits skips its
// line. Lower-case, or none when no line names the file.
std::optional<std::string> expected_digest(std::string_view sums, std::string_view file);

// "The update's signature doesn't match", in the user's language.
Error signature_mismatch();

// A minisign public key: its id and its Ed25519 key.
struct PublicKey {
  std::string id;  // 8 bytes
  std::string key; // 32 bytes
};
// The key file's text ("untrusted comment" line and the base64 line) or the
// base64 line alone.
Result<PublicKey> parse_public_key(std::string_view text);

// Checks a minisign signature file over `data` (the file's bytes): the key id,
// the signature (of the bytes, or of their BLAKE2b-512 for "ED"), and the
// global signature over the trusted comment. Answers the trusted comment's
// text; any mismatch is "The update's signature doesn't match".
Result<std::string> verify_minisign(const PublicKey& key, std::string_view signature_file, std::string_view data);

// As verify_minisign, over a file's bytes: a prehashed ("ED") signature
// streams the file through BLAKE2b-512; a legacy one reads it whole.
Result<std::string> verify_minisign_file(const PublicKey& key, std::string_view signature_file,
                                         const std::filesystem::path& file);

// "version:<v>" out of a trusted comment "version:<v> file:<name>"; none
// without one.
std::optional<std::string> signed_version(std::string_view trusted_comment);
// The "file:<name>" part: the one file the release key vouches for with this
// signature; none without one.
std::optional<std::string> signed_file(std::string_view trusted_comment);

// Whether a signed version has its channel's form: the developer channel
// ("dev") carries builds whose version holds "-dev", every other channel
// releases that are no pre-release.
bool fits_channel(std::string_view channel, std::string_view version);

// The size a checksum list gives `file` on a "# size <bytes> <name>" line
// (the release script writes one per package; sha256sum passes over lines
// that begin with "#"); none without one.
std::optional<uint64_t> listed_size(std::string_view sums, std::string_view file);

// How this copy was installed: "appimage", "deb", "arch", "aur" or "other".
// root stands for "/" (tests give a folder of their own); appimage is the
// APPIMAGE variable, when set.
std::string install_kind(const std::filesystem::path& root, const std::optional<std::string>& appimage);

}  // namespace zarvo::update
