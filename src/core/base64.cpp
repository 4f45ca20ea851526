/*
 * Converts bytes to base64 text and back, three bytes to four symbols, through a 24-bit integer
 * whose top byte comes first. The two functions share the alphabet order and keep no state. The
 * decoder accepts just the spelling the encoder would produce.
 */
#include "core/base64.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace zarvo {

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // Covers '=' too, so the decoder must deal with padding before it looks a symbol up.
  return -1;
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The unsigned cast keeps bytes from 0x80 up from sign-extending over their neighbours. A lone
    // "M" gives 0x4D0000, indices 19 and 16, so "TQ==".
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kB64[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kB64[v & 63] : '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return Error(fmt::format("invalid base64: length {} is not a multiple of 4", text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once padding has begun, just another '=' may follow, so "TQ=A" fails here.
      if (pad > 0 || (v[k] = b64_value(c)) < 0)
        return Error(fmt::format("invalid base64: symbol {} at offset {}", c == '=' ? "'='" : "byte", i + k));
    }
    // Padding counts as zero bits. "TR==" gives 0x4D1000, whose leftover 0x1000 gets it refused
    // although its first byte equals that of "TQ==".
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // Canonical: the bits that padding leaves over must be zero.
    if ((pad == 1 && (n & 0xFF)) || (pad == 2 && (n & 0xFFFF)))
      return Error(fmt::format("invalid base64: last symbol at offset {} is not canonical", i + 3 - pad));
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace zarvo
