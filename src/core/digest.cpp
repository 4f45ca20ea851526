#include "core/digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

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

uint32_t kept_count(const char* data, size_t len) {
  uint32_t n = 0;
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
  Murmur2 m(kept_count(bytes.data(), bytes.size()));
  m.feed(bytes.data(), bytes.size());
  return m.finish();
}

uint32_t fingerprint_in_place(char* data, size_t len) {
  size_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    data[n] = static_cast<char>(c);
    n += !is_fingerprint_blank(c);
  }
  uint32_t h = 1u ^ static_cast<uint32_t>(n);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  size_t left = n;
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

Result<uint32_t> file_fingerprint(const std::filesystem::path& path, std::stop_token stop) {
  // The hash takes the length first: one pass counts, the second hashes.
  uint32_t kept = 0;
  Status counted = read_blocks(path, stop, [&kept](const char* p, size_t n) { kept += kept_count(p, n); });
  if (!counted) return std::move(counted).error();
  Murmur2 m(kept);
  Status hashed = read_blocks(path, stop, [&m](const char* p, size_t n) { m.feed(p, n); });
  if (!hashed) return std::move(hashed).error();
  return m.finish();
}

}  // namespace zarvo::digest
