#pragma once
// Digests of bytes and files: SHA-1, SHA-256 and SHA-512 as lower-case hex,
// computed while streaming, and the 32-bit fingerprint CurseForge files are
// known by.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zarvo::digest {

enum class Algo { sha1, sha256, sha512 };

// Fed piece by piece; finish() gives the digest once.
class Hasher {
 public:
  explicit Hasher(Algo algo);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(const void* data, size_t len);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // Lower-case hex of everything fed so far; the hasher is then spent.
  std::string finish();
  // The digest's bytes themselves, for protocols that encode them otherwise.
  std::string finish_raw();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

std::string hex(Algo algo, std::string_view bytes);

// Reads the file in large blocks; a failure names the file ("read <path>: ...").
// A stop requested on `stop` ends it between blocks (Error::stopped()), so a
// cancelled job does not read a whole JDK archive to the end first.
Result<std::string> file_hex(Algo algo, const std::filesystem::path& path, std::stop_token stop = {});

// CurseForge's file fingerprint: 32-bit MurmurHash2 with seed 1 over the bytes
// with every tab, line feed, carriage return and blank left out. The hash mixes
// the length in first, so a file is read twice (count, then hash) rather than
// held in memory.
uint32_t fingerprint(std::string_view bytes);
// The same value of a buffer the caller lets it overwrite, several times
// faster: the kept bytes are packed to its front, then hashed four at a time.
// What keeps identification near the speed of reading the files.
uint32_t fingerprint_in_place(char* data, size_t len);
Result<uint32_t> file_fingerprint(const std::filesystem::path& path, std::stop_token stop = {});

// The two halves of the fast form, for a reader that takes a file's other
// digests in the same pass: each piece read has its kept bytes packed onto
// the end of the caller's buffer while it is still in the cache (out may be
// in itself, at or before it), and once the file is read the packed bytes
// are hashed. Returns the count of bytes written to out.
size_t pack_fingerprint_bytes(const char* in, size_t len, char* out);
uint32_t fingerprint_of_packed(const char* kept, size_t count);
// The bytes a fingerprint keeps of a piece, for a file too large to pack:
// counted in the pass that takes its other digests, then hashed in a second
// read by file_fingerprint_counted.
uint64_t fingerprint_kept_count(const char* data, size_t len);
Result<uint32_t> file_fingerprint_counted(const std::filesystem::path& path, uint64_t kept, std::stop_token stop = {});

}  // namespace zarvo::digest
