/*
 * Table tests for small text helpers: trimming by ASCII and by Unicode white space, ASCII
 * case-insensitive comparison, strict base64, and choosing the Czech word form for a count.
 */
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/text.hpp"

using namespace zarvo;

// The last row passes the length 3 because a string built from the bare literal would end at its
// first NUL. NUL is not white space, so nothing is trimmed.
TEST(Text, TrimTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"a", "a"},
      {" \t a b \r\n", "a b"},
      {"\v\fx\f\v", "x"},
      {"0x8086\n", "0x8086"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // only ASCII white space
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

// Some literals are split because a hex escape swallows every hex digit after it: "\x80" followed
// directly by "a" would be read as one escape.
TEST(Text, UnicodeTrimTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"\xC2\xA0" "x\xC2\xA0", "x"},                     // no-break space
      {"\xE3\x80\x80" "a b\xE2\x80\xA8", "a b"},           // ideographic space, line separator
      {"\xC2\x85" "x\xE1\x9A\x80", "x"},                   // next line, ogham space mark
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},              // zero-width space is not white space
      {" \xC2 ", "\xC2"},                                // a cut sequence is text
      {"\xE2\x80", "\xE2\x80"},
      {" \xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},   // four-byte text kept whole
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
}

TEST(Text, IequalsTable) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"ABCdef", "abcDEF", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"Ž", "ž", false},  // ASCII rules only
      {"@[`{", "@[`{", true},
      {"@", "`", false},   // 0x40 and 0x60 differ by the case bit but are not letters
      {"[", "{", false},
  };
  for (const auto& c : cases) {
    // Both orders are tried, since the comparison has to be symmetric.
    EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(Base64, RoundTripsAndIsStrict) {
  for (std::string s : {std::string(), std::string("a"), std::string("ab\x01"), std::string("\0\xff\x10", 3),
                        std::string("skin bytes")})
    EXPECT_EQ(*base64_decode(base64_encode(s)), s);
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  // "YWJ=" differs from "YWI=" only in bits that decoding throws away, so a lax decoder would
  // return "ab" for both. The strict one accepts a single spelling per value.
  for (const char* bad : {"YWI", "YW I=", "YWJ=", "Y===", "=YWI", "YWI=YWI=", "data:image/png;base64,YWI=", "YW\nI="})
    EXPECT_FALSE(base64_decode(bad).ok()) << bad;
}

// The whole number decides, not its last digit: 2 to 4 take the middle form, but 22 takes the same
// form as 5.
TEST(Text, CountFormTable) {
  struct Case {
    uint64_t count;
    const char* form;
  } cases[] = {{0, "vláken"}, {1, "vlákno"}, {2, "vlákna"}, {3, "vlákna"}, {4, "vlákna"}, {5, "vláken"},
               {11, "vláken"}, {12, "vláken"}, {21, "vláken"}, {22, "vláken"}, {101, "vláken"}, {UINT64_MAX, "vláken"}};
  for (const auto& c : cases) EXPECT_EQ(count_form(c.count, "vlákno", "vlákna", "vláken"), c.form) << c.count;
}
