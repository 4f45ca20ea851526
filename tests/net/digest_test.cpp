// Digests of bytes and files against published vectors.
#include <gtest/gtest.h>

#include <fstream>
#include <stop_token>

#include "core/digest.hpp"
#include "net_test_util.hpp"

namespace zarvo::digest {
namespace {

// A view, not a copy: gtest copies every value of the table several times
// while it registers the cases, in every process of this program, also
// those that run none of them.
struct Vector {
  Algo algo;
  std::string_view input;
  const char* hex;
};

const std::string kMillionA(1'000'000, 'a');

class Digests : public ::testing::TestWithParam<Vector> {};

TEST_P(Digests, BytesStreamedAndFiles) {
  const auto& v = GetParam();
  EXPECT_EQ(hex(v.algo, v.input), v.hex);
  // Fed in uneven pieces, the same digest.
  Hasher h(v.algo);
  for (size_t at = 0; at < v.input.size();) {
    size_t n = std::min<size_t>(v.input.size() - at, 1 + at % 7919);
    h.update(v.input.data() + at, n);
    at += n;
  }
  EXPECT_EQ(h.finish(), v.hex);
  zarvo::test::TempDir dir;
  zarvo::test::spit(dir / "f", std::string(v.input));
  auto f = file_hex(v.algo, dir / "f");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, v.hex);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, Digests,
    ::testing::Values(
        Vector{Algo::sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        Vector{Algo::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        Vector{Algo::sha1, kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        Vector{Algo::sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Vector{Algo::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Vector{Algo::sha256, kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        Vector{Algo::sha512, "",
               "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b9"
               "31bd47417a81a538327af927da3e"},
        Vector{Algo::sha512, "abc",
               "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d"
               "4423643ce80e2a9ac94fa54ca49f"}));

TEST(Digests, MissingFileNamesItsPath) {
  zarvo::test::TempDir dir;
  auto missing = file_hex(Algo::sha1, dir / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().sys, std::errc::no_such_file_or_directory);
  EXPECT_NE(missing.error().render().find("nope"), std::string::npos);
  EXPECT_FALSE(file_fingerprint(dir / "nope").ok());
}

// A cancelled job stops reading: a requested stop ends both file digests
// with a canceled error instead of a value.
TEST(Digests, StopRequestedEndsFileReadsAsCanceled) {
  zarvo::test::TempDir dir;
  std::ofstream(dir / "f", std::ios::binary) << std::string(1 << 20, 'x');
  std::stop_source stop;
  stop.request_stop();
  auto hex = file_hex(Algo::sha256, dir / "f", stop.get_token());
  ASSERT_FALSE(hex.ok());
  EXPECT_TRUE(hex.error().canceled);
  auto fp = file_fingerprint(dir / "f", stop.get_token());
  ASSERT_FALSE(fp.ok());
  EXPECT_TRUE(fp.error().canceled);
  EXPECT_TRUE(file_hex(Algo::sha256, dir / "f", std::stop_source().get_token()).ok());
}

struct FingerprintCase {
  std::string input;
  uint32_t value;
};

class Fingerprints : public ::testing::TestWithParam<FingerprintCase> {};

TEST_P(Fingerprints, BytesAndFiles) {
  const auto& c = GetParam();
  EXPECT_EQ(fingerprint(c.input), c.value);
  zarvo::test::TempDir dir;
  zarvo::test::spit(dir / "f", c.input);
  auto f = file_fingerprint(dir / "f");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, c.value);
  std::string scratch = c.input;
  EXPECT_EQ(fingerprint_in_place(scratch.data(), scratch.size()), c.value);
}

// Tabs, line feeds, carriage returns and blanks do not count, other bytes do
// (a vertical tab and a form feed are kept).
INSTANTIATE_TEST_SUITE_P(Vectors, Fingerprints,
                         ::testing::Values(FingerprintCase{"", 1540447798u}, FingerprintCase{"a", 626045324u},
                                           FingerprintCase{"abc", 1621425345u}, FingerprintCase{"abcd", 3376380438u},
                                           FingerprintCase{"hello world", 2824650221u},
                                           FingerprintCase{"hello\tworld\r\n", 2824650221u},
                                           FingerprintCase{" \t\r\n", 1540447798u},
                                           FingerprintCase{"The quick brown fox jumps over the lazy dog", 3751777527u}));

TEST(Fingerprints, OtherControlBytesCount) {
  EXPECT_NE(fingerprint("hello\vworld"), fingerprint("helloworld"));
  EXPECT_NE(fingerprint("hello\fworld"), fingerprint("helloworld"));
  // A file larger than one read block gives the same value as its bytes.
  std::string big;
  for (int i = 0; i < 300000; ++i) big += static_cast<char>(i * 31 % 251);
  zarvo::test::TempDir dir;
  zarvo::test::spit(dir / "big", big);
  EXPECT_EQ(*file_fingerprint(dir / "big"), fingerprint(big));
}

// The fast form is pinned to the plain one: every length up to a few blocks
// (each tail length, blanks anywhere, bytes above 0x7f) and a long buffer.
TEST(Fingerprints, FastFormMatchesThePlainForm) {
  const char alphabet[] = {'a', ' ', '\t', '\n', '\r', '\v', '\x00', '\x80', '\xff', 'Z'};
  uint64_t s = 12345;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  for (size_t len = 0; len <= 67; ++len) {
    for (int round = 0; round < 8; ++round) {
      std::string bytes(len, '\0');
      for (char& ch : bytes) ch = alphabet[next() % sizeof alphabet];
      std::string scratch = bytes;
      ASSERT_EQ(fingerprint_in_place(scratch.data(), scratch.size()), fingerprint(bytes)) << len << "/" << round;
    }
  }
  std::string big(1'000'003, '\0');
  for (char& ch : big) ch = static_cast<char>(next());
  std::string scratch = big;
  EXPECT_EQ(fingerprint_in_place(scratch.data(), scratch.size()), fingerprint(big));
}

// A reader that packs each piece as it reads it (and one that only counts, for
// a second read) must reach the value of the whole: pieces of every length
// around the 16-byte runs, blanks at run edges, the buffer packed in place.
TEST(Fingerprints, PiecewisePackingMatchesTheWhole) {
  const char alphabet[] = {'a', ' ', '\t', '\n', '\r', '\v', '\x00', '\x80', '\xff', 'Z', 'q', 'r'};
  uint64_t s = 99;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  std::string bytes(5000, '\0');
  for (char& ch : bytes) ch = alphabet[next() % sizeof alphabet];
  // Long runs without a blank, so the whole-run copy is taken too.
  for (size_t i = 1000; i < 1400; ++i) bytes[i] = static_cast<char>('A' + i % 26);
  const uint32_t want = fingerprint(bytes);
  for (size_t piece : {1u, 3u, 15u, 16u, 17u, 31u, 64u, 1000u, 5000u}) {
    std::string kept(bytes.size(), '\0');
    size_t n = 0;
    uint64_t counted = 0;
    for (size_t at = 0; at < bytes.size(); at += piece) {
      const size_t len = std::min(piece, bytes.size() - at);
      counted += fingerprint_kept_count(bytes.data() + at, len);
      n += pack_fingerprint_bytes(bytes.data() + at, len, kept.data() + n);
    }
    EXPECT_EQ(n, counted) << piece;
    EXPECT_EQ(fingerprint_of_packed(kept.data(), n), want) << piece;
  }
  zarvo::test::TempDir dir;
  zarvo::test::spit(dir / "f", bytes);
  auto f = file_fingerprint_counted(dir / "f", fingerprint_kept_count(bytes.data(), bytes.size()));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, want);
}

}  // namespace
}  // namespace zarvo::digest
