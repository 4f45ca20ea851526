// The parsers that read what STUN servers and peers send.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "world/addr.hpp"

namespace zarvo::world {
namespace {

// Feeds hand-built bytes and JSON to the address parsers and compares the results as text through
// addr_text. This helper supplies the 20-byte STUN response header, with transaction id 1 to 12,
// and appends the attributes under test. Its length field stays 0 whatever follows, so the
// expected results hold only if the walk is bounded by the size of the datagram.
std::vector<uint8_t> header_then(std::initializer_list<uint8_t> attrs) {
  std::vector<uint8_t> d = {0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  d.insert(d.end(), attrs);
  return d;
}

struct StunCase {
  const char* name;
  std::vector<uint8_t> datagram;
  const char* want;  // nullptr: no result
};

TEST(StunResponse, ReadsTheMappedAddressAsTheFirstQualifyingAttributeSays) {
  // Each attribute has a 4-byte head, and its value is padded to a multiple of 4: a length of 3
  // moves on by 4. The failing cases end the walk when a head, a declared length or the padding
  // would reach past the datagram.
  const StunCase cases[] = {
      {"xor-mapped", header_then({0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x83, 0xBB, 0xEA, 0x12, 0xD5, 0x45}),
       "203.0.113.7:41641"},
      {"mapped, same value, no xor", header_then({0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x83, 0xBB, 0xEA, 0x12, 0xD5, 0x45}),
       "234.18.213.69:33723"},
      {"mapped before xor-mapped decides",
       header_then({0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x00, 0x50, 10, 0, 0, 1,  //
                    0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x83, 0xBB, 0xEA, 0x12, 0xD5, 0x45}),
       "10.0.0.1:80"},
      {"ipv6 family stepped over, later ipv4 counts",
       header_then({0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                    0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x83, 0xBB, 0xEA, 0x12, 0xD5, 0x45}),
       "203.0.113.7:41641"},
      {"short address attribute stepped over",
       header_then({0x00, 0x01, 0x00, 0x04, 0x00, 0x01, 0x00, 0x50,  //
                    0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x00, 0x51, 10, 0, 0, 2}),
       "10.0.0.2:81"},
      {"other attribute with padding stepped over",
       header_then({0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c', 0,  //
                    0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x00, 0x51, 10, 0, 0, 3}),
       "10.0.0.3:81"},
      {"20 bytes", header_then({}), nullptr},
      {"23 bytes", header_then({0x00, 0x20, 0x00}), nullptr},
      {"declared length past the end", header_then({0x00, 0x20, 0x00, 0x0C, 0x00, 0x01, 0x83, 0xBB, 0xEA, 0x12, 0xD5, 0x45}),
       nullptr},
      {"padding past the end ends the walk", header_then({0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c'}), nullptr},
      {"only ipv6", header_then({0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                 14, 15, 16}),
       nullptr},
  };
  for (const auto& c : cases) {
    auto got = parse_stun_response(c.datagram);
    if (!c.want) {
      // The streamed part runs only when the check fails, that is when got holds a value, so the
      // dereference is valid.
      EXPECT_FALSE(got) << c.name << ": " << addr_text(*got);
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(addr_text(*got), c.want) << c.name;
    }
  }
}

TEST(StunRequest, IsTwentyBytesWithCookieAndTransactionAndMatchesOnlyItsAnswer) {
  // Same twelve bytes as in header_then, so the answer built below belongs to this request.
  StunTxid txid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto req = stun_binding_request(txid);
  const std::array<uint8_t, 20> want{0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(req, want);
  auto answer = header_then({});
  EXPECT_TRUE(stun_matches(answer, txid));
  // Byte 19 is the last of the transaction id, which fills bytes 8 to 19; one differing byte is
  // enough to refuse.
  answer[19] = 0;
  EXPECT_FALSE(stun_matches(answer, txid));
  // One byte short of a full header, so the id cannot be compared whole.
  EXPECT_FALSE(stun_matches(std::span<const uint8_t>(want.data(), 19), txid));
}

TEST(ParseAddrs, KeepsEveryStringThatIsAnAddressInOrder) {
  struct Case {
    const char* name;
    nlohmann::json in;
    std::vector<std::string> want;
  };
  // Anything but an array gives an empty list, and a bad entry is skipped without losing its
  // neighbours. Addresses must be literal and strictly written: no host names, signs, blanks, zone
  // ids or leading zeros, and IPv6 needs its brackets. Ports run from 0 to 65535, so 65536 is
  // refused instead of wrapping to 0.
  const Case cases[] = {
      {"mixed array", nlohmann::json::array({"198.51.100.4:5000", 7, "x", "[2001:db8::1]:9"}),
       {"198.51.100.4:5000", "[2001:db8::1]:9"}},
      {"object", nlohmann::json{{"a", "198.51.100.4:5000"}}, {}},
      {"string", "198.51.100.4:5000", {}},
      {"null", nullptr, {}},
      {"duplicates stay", nlohmann::json::array({"10.0.0.1:1", "10.0.0.1:1"}), {"10.0.0.1:1", "10.0.0.1:1"}},
      {"not addresses",
       nlohmann::json::array({"10.0.0.1", "10.0.0.1:", ":80", "10.0.0.1:65536", "10.0.0.1:-1", "10.0.0.1:+1",
                              "host.example:80", "2001:db8::1:9", "[10.0.0.1]:9", "10.0.0.01:9", "010.0.0.1:9",
                              " 10.0.0.1:9", "10.0.0.1:9 ", "[fe80::1%eth0]:9", "10.0.0.1:0080"}),
       {}},
      {"ports at the edges", nlohmann::json::array({"10.0.0.1:0", "10.0.0.1:65535"}), {"10.0.0.1:0", "10.0.0.1:65535"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& a : parse_addrs(c.in)) got.push_back(addr_text(a));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ParseAddrs, BoundsWhatAPeerCanMakeUsHold) {
  auto many = nlohmann::json::array();
  // Ports 1 to 1000 make every entry valid and different, so only the limit can shorten the list.
  for (int i = 0; i < 1000; ++i) many.push_back("10.0.0.1:" + std::to_string(i + 1));
  EXPECT_EQ(parse_addrs(many).size(), kMaxPeerAddrs);
  // A text of 107 characters, far longer than an address needs, must give no result.
  auto long_text = nlohmann::json::array({"[" + std::string(100, '0') + "::1]:9"});
  EXPECT_TRUE(parse_addrs(long_text).empty());
}

TEST(AddrsDebug, QuotesEachTextBetweenBrackets) {
  // An empty list still prints its brackets.
  EXPECT_EQ(addrs_debug({}), "[]");
  EXPECT_EQ(addrs_debug({"1.2.3.4:5", "[::1]:6"}), "[\"1.2.3.4:5\", \"[::1]:6\"]");
}

}  // namespace
}  // namespace zarvo::world
