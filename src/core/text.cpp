/*
 * Trims, compares and decodes short byte strings without consulting the locale. The trims return
 * views into the caller's buffer, so that buffer must outlive the result. The Unicode trim steps
 * through the text with the UTF-8 decoder and asks the white space test about each code point.
 */
#include "core/text.hpp"

#include <utility>

namespace zarvo {

namespace {
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Reads s[i] unchecked, so i must be below s.size().
std::pair<char32_t, size_t> utf8_code_point_at(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  // Drops the length bits of the lead byte: for C2 A0 the mask is 0x1F, leaving 2, and the loop
  // below makes (2 << 6) | 0x20 = 0xA0.
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (cb & 0x3F);
  }
  return {c, len};
}

std::string_view trim_unicode_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [c, len] = utf8_code_point_at(s, begin);
    if (!is_unicode_white_space(c)) break;
    begin += len;
  }
  // Scans forward, moving end past each non-space character, so inner spaces stay and all-space
  // text yields an empty view.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    auto [c, len] = utf8_code_point_at(s, i);
    i += len;
    if (!is_unicode_white_space(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text; a final "%4" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // The loop's own increment skips the "%", and decoded bytes are not read again: "%2541"
        // gives "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string_view count_form(uint64_t count, std::string_view one, std::string_view few, std::string_view many) {
  if (count == 1) return one;
  return count >= 2 && count <= 4 ? few : many;
}

}  // namespace zarvo
