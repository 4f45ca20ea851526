#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/text.hpp"

using namespace zarvo;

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
    EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(Base64, RoundTripsAndIsStrict) {
  for (std::string s : {std::string(), std::string("a"), std::string("ab\x01"), std::string("\0\xff\x10", 3),
                        std::string("skin bytes")})
    EXPECT_EQ(*base64_decode(base64_encode(s)), s);
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  for (const char* bad : {"YWI", "YW I=", "YWJ=", "Y===", "=YWI", "YWI=YWI=", "data:image/png;base64,YWI=", "YW\nI="})
    EXPECT_FALSE(base64_decode(bad).ok()) << bad;
}
