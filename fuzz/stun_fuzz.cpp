// The STUN response parser and the peer address list reader on arbitrary
// bytes. The first byte picks the reader; a found address must print as
// address text that reads back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include <nlohmann/json.hpp>

#include "world/addr.hpp"

namespace {
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_stun: %s\n", what);
  std::abort();
}
void check_round_trip(const zarvo::world::UdpAddr& a) {
  auto back = zarvo::world::parse_addr_text(zarvo::world::addr_text(a));
  if (!back || *back != a) fail("address text does not read back");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    if (auto a = zarvo::world::parse_stun_response(rest)) {
      if (!a->address().is_v4()) fail("STUN gave a non-IPv4 address");
      check_round_trip(*a);
    }
    return 0;
  }
  auto v = nlohmann::json::parse(rest.begin(), rest.end(), nullptr, false);
  if (v.is_discarded()) return 0;
  auto addrs = zarvo::world::parse_addrs(v);
  if (addrs.size() > zarvo::world::kMaxPeerAddrs) fail("too many addresses");
  for (const auto& a : addrs) check_round_trip(a);
  return 0;
}
