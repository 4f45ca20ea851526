#include "core/digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/fs.hpp"

namespace zarvo::digest {

namespace {

const EVP_MD* md_of(Algo algo) {
  switch (algo) {
    case Algo::sha1: return EVP_sha1();
    case Algo::sha256: return EVP_sha256();
    case Algo::sha512: return EVP_sha512();
  }
  return EVP_sha1();
}

std::string to_hex(const unsigned char* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

class DigestFd {
 public:
  explicit DigestFd(int fd) : fd_(fd) {}
  ~DigestFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  DigestFd(const DigestFd&) = delete;
  DigestFd& operator=(const DigestFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Calls fn(data, len) for each block of the file; errors name the file.
template <class F>
Status read_blocks(const std::filesystem::path& path, const std::stop_token& stop, F&& fn) {
  DigestFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::from_errno(errno).context("read " + path_to_utf8(path));
  std::vector<char> buf(256 * 1024);
  for (;;) {
    if (stop.stop_requested()) return Error::stopped();
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno).context("read " + path_to_utf8(path));
    }
    if (n == 0) return {};
    fn(buf.data(), static_cast<size_t>(n));
  }
}

bool is_fingerprint_blank(unsigned char c) { return c == 9 || c == 10 || c == 13 || c == 32; }

constexpr uint32_t kM = 0x5bd1e995;

// MurmurHash2 over a stream of kept bytes whose count is known in advance.
class Murmur2 {
 public:
  explicit Murmur2(uint32_t length) : h_(1u ^ length) {}
  void feed(const char* data, size_t len) {
    for (size_t i = 0; i < len; ++i) {
      unsigned char c = static_cast<unsigned char>(data[i]);
      if (is_fingerprint_blank(c)) continue;
      block_[n_++] = c;
      if (n_ == 4) {
        uint32_t k = static_cast<uint32_t>(block_[0]) | static_cast<uint32_t>(block_[1]) << 8 |
                     static_cast<uint32_t>(block_[2]) << 16 | static_cast<uint32_t>(block_[3]) << 24;
        k *= kM;
        k ^= k >> 24;
        k *= kM;
        h_ *= kM;
        h_ ^= k;
        n_ = 0;
      }
    }
  }
  uint32_t finish() {
    uint32_t h = h_;
    switch (n_) {
      case 3: h ^= static_cast<uint32_t>(block_[2]) << 16; [[fallthrough]];
      case 2: h ^= static_cast<uint32_t>(block_[1]) << 8; [[fallthrough]];
      case 1:
        h ^= static_cast<uint32_t>(block_[0]);
        h *= kM;
    }
    h ^= h >> 13;
    h *= kM;
    h ^= h >> 15;
    return h;
  }

 private:
  uint32_t h_;
  unsigned char block_[4] = {0, 0, 0, 0};
  size_t n_ = 0;
};

uint64_t kept_count(const char* data, size_t len) {
  uint64_t n = 0;
  for (size_t i = 0; i < len; ++i) n += is_fingerprint_blank(static_cast<unsigned char>(data[i])) ? 0 : 1;
  return n;
}

}  // namespace

struct Hasher::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Hasher::Hasher(Algo algo) : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, md_of(algo), nullptr) != 1) throw std::runtime_error("digest");
}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(const void* data, size_t len) {
  if (len) EVP_DigestUpdate(ctx_->md, data, len);
}

std::string Hasher::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, out, &len);
  return to_hex(out, len);
}

std::string Hasher::finish_raw() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hex(Algo algo, std::string_view bytes) {
  Hasher h(algo);
  h.update(bytes);
  return h.finish();
}

Result<std::string> file_hex(Algo algo, const std::filesystem::path& path, std::stop_token stop) {
  Hasher h(algo);
  Status s = read_blocks(path, stop, [&h](const char* p, size_t n) { h.update(p, n); });
  if (!s) return std::move(s).error();
  return h.finish();
}

uint32_t fingerprint(std::string_view bytes) {
  Murmur2 m(static_cast<uint32_t>(kept_count(bytes.data(), bytes.size())));
  m.feed(bytes.data(), bytes.size());
  return m.finish();
}

namespace {

// Byte by byte, without a branch per byte: a blank is written and then
// written over.
size_t pack_plain(const char* in, size_t len, char* out) {
  size_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    out[n] = static_cast<char>(c);
    n += !is_fingerprint_blank(c);
  }
  return n;
}

#if defined(__x86_64__)
// For each pattern of blanks among 8 bytes (a bit per byte), where the kept
// bytes come from, in order, and how many there are.
struct PackTable {
  uint8_t from[256][8];
  uint8_t count[256];
};
constexpr PackTable make_pack_table() {
  PackTable t{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    uint8_t n = 0;
    for (uint8_t k = 0; k < 8; ++k)
      if (!(mask >> k & 1)) t.from[mask][n++] = k;
    for (uint8_t k = n; k < 8; ++k) t.from[mask][k] = 0x80;
    t.count[mask] = n;
  }
  return t;
}
constexpr PackTable kPackTable = make_pack_table();

// 16 bytes a step and no branch on the data: a run's blanks are found at
// once, and each half's kept bytes are moved to its front by one shuffle
// and stored whole; the next store starts where the kept bytes end. The
// byte-by-byte form mispredicted on every run holding a blank (one in five
// of a compressed file's) and cost more than the SHA-1 beside it.
__attribute__((target("ssse3"))) size_t pack_ssse3(const char* in, size_t len, char* out) {
  const __m128i tab = _mm_set1_epi8(9), lf = _mm_set1_epi8(10), cr = _mm_set1_epi8(13), sp = _mm_set1_epi8(32);
  const __m128i eight = _mm_set1_epi8(8);
  size_t i = 0, n = 0;
  for (; i + 16 <= len; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i blank = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lf)),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, sp)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(blank));
    const unsigned lo = mask & 0xff, hi = mask >> 8;
    const __m128i from_lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPackTable.from[lo]));
    const __m128i from_hi = _mm_add_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPackTable.from[hi])), eight);
    // Each store writes 8 bytes at out + n, which is at or before in + i + 8
    // (and + 16 for the second): bytes of this run, already loaded.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + n), _mm_shuffle_epi8(v, from_lo));
    n += kPackTable.count[lo];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + n), _mm_shuffle_epi8(v, from_hi));
    n += kPackTable.count[hi];
  }
  return n + pack_plain(in + i, len - i, out + n);
}

const bool kHasSsse3 = [] {
  __builtin_cpu_init();  // may run before the library's own initialiser
  return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

}  // namespace

size_t pack_fingerprint_bytes(const char* in, size_t len, char* out) {
#if defined(__x86_64__)
  if (kHasSsse3) return pack_ssse3(in, len, out);
#endif
  return pack_plain(in, len, out);
}

uint32_t fingerprint_of_packed(const char* kept, size_t count) {
  uint32_t h = 1u ^ static_cast<uint32_t>(count);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(kept);
  size_t left = count;
  while (left >= 4) {
    uint32_t k;
    std::memcpy(&k, p, 4);  // little-endian, as the catalogue reads its blocks
    k *= kM;
    k ^= k >> 24;
    k *= kM;
    h *= kM;
    h ^= k;
    p += 4;
    left -= 4;
  }
  switch (left) {
    case 3: h ^= static_cast<uint32_t>(p[2]) << 16; [[fallthrough]];
    case 2: h ^= static_cast<uint32_t>(p[1]) << 8; [[fallthrough]];
    case 1:
      h ^= static_cast<uint32_t>(p[0]);
      h *= kM;
  }
  h ^= h >> 13;
  h *= kM;
  h ^= h >> 15;
  return h;
}

uint32_t fingerprint_in_place(char* data, size_t len) {
  return fingerprint_of_packed(data, pack_fingerprint_bytes(data, len, data));
}

uint64_t fingerprint_kept_count(const char* data, size_t len) { return kept_count(data, len); }

Result<uint32_t> file_fingerprint(const std::filesystem::path& path, std::stop_token stop) {
  // The hash takes the length first: one pass counts, the second hashes.
  uint64_t kept = 0;
  Status counted = read_blocks(path, stop, [&kept](const char* p, size_t n) { kept += kept_count(p, n); });
  if (!counted) return std::move(counted).error();
  return file_fingerprint_counted(path, kept, stop);
}

Result<uint32_t> file_fingerprint_counted(const std::filesystem::path& path, uint64_t kept, std::stop_token stop) {
  Murmur2 m(static_cast<uint32_t>(kept));
  Status hashed = read_blocks(path, stop, [&m](const char* p, size_t n) { m.feed(p, n); });
  if (!hashed) return std::move(hashed).error();
  return m.finish();
}

}  // namespace zarvo::digest
