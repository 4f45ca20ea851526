// The bridge's wire rules without sockets: what the companion mod and the
// page's player send, and the exact bytes they get back.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge/protocol.hpp"

using namespace zarvo;
using namespace zarvo::bridge;

// The sixteen bytes become 32 hex digits without dashes, with two digits partly fixed: index 12 is
// 4, and index 16 keeps only its low two bits, giving 8, 9, a or b. With all bits set, those
// places read 4 and b while the rest stay f.
TEST(BridgeSecret, IsAVersion4UuidInLowerCaseHex) {
  const std::array<uint8_t, 16> zeros{};
  std::array<uint8_t, 16> ones{};
  ones.fill(0xff);
  EXPECT_EQ(secret_from_bytes(zeros), "00000000000040008000000000000000");
  EXPECT_EQ(secret_from_bytes(ones), "ffffffffffff4fffbfffffffffffffff");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto s = make_secret();
    ASSERT_TRUE(s.ok());
    // An ASSERT, because the index reads below need the full length.
    ASSERT_EQ(s->size(), 32u);
    EXPECT_EQ((*s)[12], '4');
    EXPECT_NE(std::string("89ab").find((*s)[16]), std::string::npos) << *s;
    for (char c : *s) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *s;
    seen.insert(*s);
  }
  // The set drops duplicates, so 50 entries mean that no two secrets were alike.
  EXPECT_EQ(seen.size(), 50u);
}

// The comparison is exact, with no trimming or case folding. The last row keeps the length at 32
// and swaps only the byte at index 16 for a NUL, so bytes after a NUL and the full length both
// count.
TEST(BridgeSecret, MatchesOnlyTheSameBytes) {
  const std::string secret = "0123456789abcdef4123a56789abcdef";
  struct Case {
    std::string given;
    bool match;
  } cases[] = {
      {secret, true},
      {"0123456789ABCDEF4123A56789ABCDEF", false},  // case alone differs
      {secret.substr(0, 31), false},
      {secret + "0", false},
      {"", false},
      {"0123456789abcdef4123a56789abcdee", false},
      {std::string(secret.data(), 16) + std::string(1, '\0') + secret.substr(17), false},
  };
  for (const auto& c : cases) EXPECT_EQ(secret_matches(c.given, secret), c.match) << c.given;
}

// The result is the offset where the blank line begins. "GET / HTTP/1.1" is 14 bytes long, so the
// head is bytes 0 to 13 and the body starts at 18, after the four line-end bytes. Bare line feeds
// do not end a head, and a partial ending gives nothing, so the reader must wait for more.
TEST(BridgeHead, FindsTheFirstBlankLine) {
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\n\r\nbody\r\n\r\n"), 14u);
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\n\n"), std::nullopt);
  EXPECT_EQ(find_head_end("\r\n\r"), std::nullopt);
}

TEST(BridgeHead, ReadsMethodPathAndItsThreeHeaders) {
  // The head is given without its closing blank line. A length may carry a plus sign, but one with
  // other characters, or too big for 64 bits such as 18446744073709551616, reads as 0. A valid
  // length is capped at 262144 (256 KiB), so 1000000 becomes 262144 while 262143 stays.
  struct Case {
    std::string head;
    std::string method, path, range, secret;
    uint64_t length;
  } cases[] = {
      {"GET /state HTTP/1.1\r\nX-Zarvo-Secret:  abc \r\nHost: x", "GET", "/state", "", "abc", 0},
      // Runs of white space, a missing version, names in any case.
      {"POST\t  /send\r\nCONTENT-LENGTH: +5\r\nRange:bytes=0-1", "POST", "/send", "bytes=0-1", "", 5},
      {"GET", "GET", "", "", "", 0},
      {"", "", "", "", "", 0},
      // The last of a repeated header wins; a line without ':' is ignored.
      {"GET / HTTP/1.1\r\nx-zarvo-secret: a\r\nnot a header\r\nx-zarvo-secret: b", "GET", "/", "", "b", 0},
      {"GET / HTTP/1.1\r\ncontent-length: 5x", "GET", "/", "", "", 0},
      {"GET / HTTP/1.1\r\ncontent-length: +", "GET", "/", "", "", 0},
      {"GET / HTTP/1.1\r\ncontent-length: 18446744073709551616", "GET", "/", "", "", 0},
      {"GET / HTTP/1.1\r\ncontent-length: 1000000", "GET", "/", "", "", 262144},
      {"GET / HTTP/1.1\r\ncontent-length: 262143", "GET", "/", "", "", 262143},
      // Bare line feeds split lines as well.
      {"GET /a\nx-zarvo-secret: s\nrange: bytes=1-", "GET", "/a", "bytes=1-", "s", 0},
      // A damaged secret no longer matches anything sent in clear.
      {"GET / HTTP/1.1\r\nx-zarvo-secret: ab\xff", "GET", "/", "", "ab\xEF\xBF\xBD", 0},
      {"GET /sta\xc3te HTTP/1.1", "GET", "/sta\xEF\xBF\xBDte", "", "", 0},
  };
  for (const auto& c : cases) {
    // Parsing has no failure result: whatever is missing or malformed comes back as an empty field
    // or a length of 0, and the caller must check the fields it needs.
    const RequestHead h = parse_head(c.head);
    EXPECT_EQ(h.method, c.method) << c.head;
    EXPECT_EQ(h.path, c.path) << c.head;
    EXPECT_EQ(h.range, c.range) << c.head;
    EXPECT_EQ(h.secret, c.secret) << c.head;
    EXPECT_EQ(h.content_length, c.length) << c.head;
  }
}

// Keys must match whole, so "afterx" is not "after", and values keep their percent signs and
// pluses. The query starts at the first question mark and later ones are plain text:
// "/a?b=1?name=2" has the single key b with the value "1?name=2".
TEST(BridgeQuery, TakesTheFirstPieceOfTheKeyUndecoded) {
  struct Case {
    std::string path, key, value;
  } cases[] = {
      {"/events?after=5", "after", "5"},
      {"/events?x=1&after=3&after=9", "after", "3"},
      {"/events?after", "after", ""},
      {"/events?afterx=4&after=2", "after", "2"},
      {"/events", "after", ""},
      {"/world/offline-guest?name=Steve%20X", "name", "Steve%20X"},
      {"/a?name=a+b&", "name", "a+b"},
      {"/a?b=1?name=2", "name", ""},
      {"/a??name=2", "name", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(query_param(query_of(c.path), c.key), c.value) << c.path;
  // The route is the path without its query, so a handler is found whatever parameters follow.
  EXPECT_EQ(route_of("/state?x=1"), "/state");
  EXPECT_EQ(route_of("/state"), "/state");
  EXPECT_EQ(query_of("/state"), "");
}

TEST(BridgeQuery, DecodesTheClipPath) {
  EXPECT_EQ(decode_clip_param("%2Fhome%2Fu%2FVideos%2FMy%20clip.mp4"), "/home/u/Videos/My clip.mp4");
  // Hex digits work in either case. Broken escapes such as "%zz" and a cut-off "%4" stay as
  // written, and a plus is not turned into a space.
  EXPECT_EQ(decode_clip_param("%2fa%zz+b%4"), "/a%zz+b%4");
  EXPECT_EQ(decode_clip_param("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(decode_clip_param("a%FFb"), "");  // not UTF-8
  EXPECT_EQ(decode_clip_param(""), "");
}

// Both ends are inclusive. The end is cut to the last byte, and "-100" of 1000 bytes means 900 to
// 999. A range that starts past the end or runs backwards is still returned as it stands, for
// example 2000 to 999, so a caller must check that start is not above end. Nothing is returned for
// malformed text, a number over 64 bits or a file of size 0.
TEST(BridgeRange, ParsesTheFirstRangeAgainstTheSize) {
  using R = std::optional<std::pair<uint64_t, uint64_t>>;
  struct Case {
    std::string value;
    uint64_t size;
    R want;
  } cases[] = {
      {"bytes=0-", 1000, R{{0, 999}}},
      {"bytes=-100", 1000, R{{900, 999}}},
      {"bytes=-5000", 1000, R{{0, 999}}},
      {"bytes=500-2000", 1000, R{{500, 999}}},
      {"bytes=0-0", 1000, R{{0, 0}}},
      {"bytes=2000-", 1000, R{{2000, 999}}},
      {"bytes=5-3", 1000, R{{5, 3}}},
      {"bytes=0-1,5-6", 1000, R{{0, 1}}},
      {"bytes= 7 - ", 1000, std::nullopt},  // the numbers themselves are not trimmed
      {"bytes= 7-8 ", 1000, R{{7, 8}}},
      {"bytes=+7-+8", 1000, R{{7, 8}}},
      {"bytes=abc", 1000, std::nullopt},
      {"items=0-1", 1000, std::nullopt},
      {"bytes=5", 1000, std::nullopt},
      {"bytes=-", 1000, std::nullopt},
      {"bytes", 1000, std::nullopt},
      {"bytes=0-99999999999999999999", 1000, std::nullopt},
      {"bytes=0-", 0, std::nullopt},
      {"", 1000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_range_header(c.value, c.size), c.want) << c.value;
}

// A usable range gives a 206 with end - start + 1 bytes: 500 to 999 is 500. A backwards range
// falls back to a 200 with the whole clip, whereas a range header that cannot be parsed gets a 206
// that covers the whole clip. A clip of size 0 is a 200 in both rows here.
TEST(BridgeRange, PlansTheReplyOfAThousandByteClip) {
  // The expected text is this test's own shorthand, not wire bytes: the status, then
  // start-end/size for a partial reply, then the byte count.
  struct Case {
    std::string range;
    uint64_t size;
    std::string head;
  } cases[] = {
      {"bytes=0-", 1000, "206 0-999/1000 1000"},
      {"bytes=-100", 1000, "206 900-999/1000 100"},
      {"bytes=-5000", 1000, "206 0-999/1000 1000"},
      {"bytes=500-2000", 1000, "206 500-999/1000 500"},
      {"bytes=0-0", 1000, "206 0-0/1000 1"},
      {"bytes=2000-", 1000, "200 1000"},
      {"bytes=5-3", 1000, "200 1000"},
      {"bytes=0-1,5-6", 1000, "206 0-1/1000 2"},
      {"bytes=abc", 1000, "206 0-999/1000 1000"},
      {"items=0-1", 1000, "206 0-999/1000 1000"},
      {"bytes=5", 1000, "206 0-999/1000 1000"},
      {"", 1000, "200 1000"},
      {"", 0, "200 0"},
      {"bytes=0-", 0, "200 0"},
  };
  for (const auto& c : cases) {
    const VideoPlan p = plan_video(c.range, c.size);
    const std::string got = p.partial ? fmt::format("206 {}-{}/{} {}", p.start, p.end, p.size, p.count)
                                      : fmt::format("200 {}", p.count);
    EXPECT_EQ(got, c.head) << c.range;
    // A full reply must be read from the first byte, so the start of a refused range such as 2000
    // must not linger in the plan.
    if (!p.partial) {
      EXPECT_EQ(p.start, 0u);
    }
  }
}

TEST(BridgeReplies, AreTheExactBytes) {
  // Only the partial reply has a Content-Range line, and its Content-Length is that of the part,
  // not of the clip.
  EXPECT_EQ(video_head(plan_video("bytes=500-", 1000)),
            "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\n"
            "Content-Range: bytes 500-999/1000\r\nContent-Length: 500\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(video_head(plan_video("", 1000)),
            "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\nContent-Length: 1000\r\n"
            "Connection: close\r\n\r\n");
  // The reason phrase for this 401 is plain "Error". The length of 22 covers the body alone.
  EXPECT_EQ(json_reply(401, Json{{"error", "bad secret"}}),
            "HTTP/1.1 401 Error\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 22\r\n"
            "Connection: close\r\n\r\n{\"error\":\"bad secret\"}");
  // Keys in byte order, compact, a number that is not finite as null.
  EXPECT_EQ(json_reply(200, Json{{"b", 1}, {"B", 2.5}, {"a", std::nan("")}, {"é", "x"}}),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 33\r\n"
            "Connection: close\r\n\r\n{\"B\":2.5,\"a\":null,\"b\":1,\"é\":\"x\"}");
}

// White space around the value is allowed, but text after it is not. The value need not be an
// object, so a route must check the type before it reads fields.
TEST(BridgeReplies, DecodeABodyOrNull) {
  EXPECT_EQ(decode_body(" {\"a\":1} \n"), (Json{{"a", 1}}));
  EXPECT_EQ(decode_body("[1,2]"), Json::array({1, 2}));
  EXPECT_TRUE(decode_body("").is_null());
  EXPECT_TRUE(decode_body("{\"a\":1}x").is_null());
  EXPECT_TRUE(decode_body("{\"a\":").is_null());
  // This nesting is balanced JSON, yet 100000 levels are refused with null like any broken body.
  EXPECT_TRUE(decode_body(std::string(100000, '[') + std::string(100000, ']')).is_null());
}
