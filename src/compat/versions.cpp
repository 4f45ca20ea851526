#include "compat/versions.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace zarvo::compat {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The leading digits as a number; 0 without digits or past 64 bits.
uint64_t leading_number(std::string_view piece) {
  uint64_t value = 0;
  size_t i = 0;
  for (; i < piece.size() && is_digit(piece[i]); ++i) {
    const uint64_t d = static_cast<uint64_t>(piece[i] - '0');
    if (value > (UINT64_MAX - d) / 10) return 0;
    value = value * 10 + d;
  }
  return value;
}

// A whole unsigned decimal ("+" allowed once in front), within 64 bits.
std::optional<uint64_t> whole_number(std::string_view piece) {
  if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
  if (piece.empty() || !std::all_of(piece.begin(), piece.end(), is_digit)) return std::nullopt;
  uint64_t value = 0;
  for (char ch : piece) {
    const uint64_t d = static_cast<uint64_t>(ch - '0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool wildcard_matches(const ModVersion& v, std::string_view token) {
  std::vector<uint64_t> prefix;
  for (std::string_view piece : split_dots(token)) {
    if (piece == "x" || piece == "X" || piece == "*") break;
    if (auto n = whole_number(piece)) prefix.push_back(*n);
  }
  if (prefix.size() > v.segments.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), v.segments.begin());
}

std::vector<uint64_t> first_two(const ModVersion& v) {
  return {v.segments.begin(), v.segments.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(2, v.segments.size()))};
}

bool token_matches(const ModVersion& v, std::string_view token) {
  if (token == "*") return true;
  auto cmp = [&](size_t skip) { return compare_mod_versions(v, parse_mod_version(token.substr(skip))); };
  if (token.starts_with(">=")) return cmp(2) >= 0;
  if (token.starts_with("<=")) return cmp(2) <= 0;
  switch (token.empty() ? '\0' : token[0]) {
    case '<': return cmp(1) < 0;
    case '=': return cmp(1) == 0;
    case '>': return cmp(1) > 0;
    case '^': {
      const ModVersion x = parse_mod_version(token.substr(1));
      return compare_mod_versions(v, x) >= 0 && v.segments[0] == x.segments[0];
    }
    case '~': {
      const ModVersion x = parse_mod_version(token.substr(1));
      return compare_mod_versions(v, x) >= 0 && first_two(v) == first_two(x);
    }
    default: break;
  }
  if (token.find(".x") != std::string_view::npos || token.find(".X") != std::string_view::npos ||
      token.find(".*") != std::string_view::npos)
    return wildcard_matches(v, token);
  return cmp(0) == 0;
}

}  // namespace

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0, start = 0;
  while (i < text.size()) {
    auto [c, n] = utf8_code_point_at(text, i);
    if (is_unicode_white_space(c)) {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + n;
    }
    i += n;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

ModVersion parse_mod_version(std::string_view text) {
  std::string_view s = trim_unicode_space(text);
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  ModVersion out;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    out.pre = std::string(s.substr(dash + 1));
    s = s.substr(0, dash);
  }
  for (std::string_view piece : split_dots(s)) out.segments.push_back(leading_number(piece));
  return out;
}

std::strong_ordering compare_mod_versions(const ModVersion& a, const ModVersion& b) {
  const size_t n = std::max(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = i < a.segments.size() ? a.segments[i] : 0;
    const uint64_t y = i < b.segments.size() ? b.segments[i] : 0;
    if (x != y) return x <=> y;
  }
  if (!a.pre && !b.pre) return std::strong_ordering::equal;
  if (!a.pre) return std::strong_ordering::greater;
  if (!b.pre) return std::strong_ordering::less;
  // Byte by byte as unsigned bytes; a prefix is less.
  const int c = a.pre->compare(*b.pre);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

bool version_matches(std::string_view installed, const std::vector<std::string>& predicates) {
  const ModVersion v = parse_mod_version(installed);
  for (const std::string& predicate : predicates) {
    const auto tokens = split_unicode_space(predicate);
    if (std::all_of(tokens.begin(), tokens.end(), [&](std::string_view t) { return token_matches(v, t); }))
      return true;
  }
  return false;
}

}  // namespace zarvo::compat
