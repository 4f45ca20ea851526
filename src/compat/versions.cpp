#include "compat/versions.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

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

// ---- The loader's reading ----

// A component written as x, X or * in a predicate.
constexpr int64_t kWildcard = -1;

// A semantic version as the loader parses it: numeric components within 32
// signed bits, then an optional "-" tag and "+" build metadata, each dot
// separated identifiers of letters, digits and "-".
struct SemVer {
  std::vector<int64_t> comps;
  std::optional<std::string> pre;

  bool has_wildcard() const { return std::find(comps.begin(), comps.end(), kWildcard) != comps.end(); }
  // Past the end: 0, or the wildcard again after a trailing wildcard.
  int64_t at(size_t i) const {
    if (i < comps.size()) return comps[i];
    return comps.back() == kWildcard ? kWildcard : 0;
  }
};

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty, or identifiers separated by single dots.
bool dot_separated_ids(std::string_view s) {
  if (s.empty()) return true;
  for (std::string_view piece : split_dots(s))
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), is_ident_char)) return false;
  return true;
}

// A component as the loader's integer parse takes it: an optional "+", then
// digits, at most 2^31 - 1.
std::optional<int64_t> component(std::string_view piece) {
  if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
  if (piece.empty() || !std::all_of(piece.begin(), piece.end(), is_digit)) return std::nullopt;
  int64_t value = 0;
  for (char ch : piece) {
    value = value * 10 + (ch - '0');
    if (value > INT32_MAX) return std::nullopt;
  }
  return value;
}

// Nothing when the text is no semantic version (the loader then keeps it as
// plain text). `wildcards`: predicate versions may end in x, X or * parts.
std::optional<SemVer> parse_semver(std::string_view s, bool wildcards) {
  if (s.empty()) return std::nullopt;
  std::optional<std::string_view> build, pre;
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    build = s.substr(plus + 1);
    s = s.substr(0, plus);
  }
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
  }
  if ((pre && !dot_separated_ids(*pre)) || (build && !dot_separated_ids(*build))) return std::nullopt;
  if (s.empty() || s.front() == '.' || s.back() == '.') return std::nullopt;
  SemVer v;
  std::optional<size_t> first_wildcard;
  for (std::string_view piece : split_dots(s)) {
    if (wildcards && (piece == "x" || piece == "X" || piece == "*")) {
      if (pre) return std::nullopt;  // no tag on a range
      if (!first_wildcard) first_wildcard = v.comps.size();
      v.comps.push_back(kWildcard);
      continue;
    }
    if (!v.comps.empty() && v.comps.back() == kWildcard) return std::nullopt;  // 1.x.2
    auto n = component(piece);
    if (!n) return std::nullopt;
    v.comps.push_back(*n);
  }
  if (v.comps.size() == 1 && v.comps[0] == kWildcard) return std::nullopt;
  // 1.x.x is 1.x.
  if (first_wildcard && *first_wildcard > 0 && v.comps.size() > *first_wildcard + 1)
    v.comps.resize(*first_wildcard + 1);
  if (pre) v.pre = std::string(*pre);
  return v;
}

bool numeric_id(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

std::vector<std::string_view> nonempty_dot_pieces(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::string_view piece : split_dots(s))
    if (!piece.empty()) out.push_back(piece);
  return out;
}

// Tags identifier by identifier: numeric ones by value (a longer number is
// larger), numeric below alphanumeric, alphanumeric ones as text, and a tag
// that runs out first is less.
int compare_tags(std::string_view a, std::string_view b) {
  const auto pa = nonempty_dot_pieces(a);
  const auto pb = nonempty_dot_pieces(b);
  for (size_t i = 0; i < pa.size(); ++i) {
    if (i >= pb.size()) return 1;
    const bool na = numeric_id(pa[i]), nb = numeric_id(pb[i]);
    if (na != nb) return na ? -1 : 1;
    if (na && pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
    if (int c = pa[i].compare(pb[i]); c != 0) return c < 0 ? -1 : 1;
  }
  return pb.size() > pa.size() ? -1 : 0;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  const size_t n = std::max(a.comps.size(), b.comps.size());
  for (size_t i = 0; i < n; ++i) {
    const int64_t x = a.at(i), y = b.at(i);
    if (x == kWildcard || y == kWildcard) continue;
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.pre && b.pre) return compare_tags(*a.pre, *b.pre);
  if (a.pre) return b.has_wildcard() ? 0 : -1;
  if (b.pre) return a.has_wildcard() ? 0 : 1;
  return 0;
}

enum class Op { ge, le, gt, lt, eq, same_minor, same_major };

// The operator at the token's start, in the loader's order; none is "=".
std::pair<Op, std::string_view> split_operator(std::string_view token, bool& written) {
  static const std::pair<std::string_view, Op> kOps[] = {{">=", Op::ge}, {"<=", Op::le}, {">", Op::gt},
                                                         {"<", Op::lt},  {"=", Op::eq},  {"~", Op::same_minor},
                                                         {"^", Op::same_major}};
  for (const auto& [text, op] : kOps)
    if (token.starts_with(text)) {
      written = true;
      return {op, token.substr(text.size())};
    }
  written = false;
  return {Op::eq, token};
}

bool inclusive(Op op) { return op != Op::gt && op != Op::lt; }

bool test_semver(Op op, const SemVer& a, const SemVer& b) {
  const int c = compare_semver(a, b);
  switch (op) {
    case Op::ge: return c >= 0;
    case Op::le: return c <= 0;
    case Op::gt: return c > 0;
    case Op::lt: return c < 0;
    case Op::eq: return c == 0;
    case Op::same_minor: return c >= 0 && a.at(0) == b.at(0) && a.at(1) == b.at(1);
    case Op::same_major: return c >= 0 && a.at(0) == b.at(0);
  }
  return false;
}

// One token's verdict. `unknown` is a shape the loader's reading leaves open
// (a range starting with a wildcard): the lenient rule answers it, the
// loader's verdict does not count it.
enum class Verdict { yes, no, refused, unknown };

Verdict yes_no(bool b) { return b ? Verdict::yes : Verdict::no; }

// The loader's reading of one token against the installed text and its
// semantic form (none when the installed version is plain text).
Verdict loader_token(std::string_view installed, const std::optional<SemVer>& v, std::string_view token) {
  if (token == "*") return Verdict::yes;
  bool written = false;
  auto [op, rest] = split_operator(token, written);
  // ">= 1.0": the operator stands alone, and the loader refuses the metadata.
  if (rest.empty()) return Verdict::refused;
  std::optional<SemVer> x = parse_semver(rest, true);
  if (!x) {
    // Plain text compares only as equal text, and an excluded bound is refused.
    if (!inclusive(op)) return Verdict::refused;
    return yes_no(installed == rest);
  }
  if (x->has_wildcard()) {
    if (written && op != Op::eq) return Verdict::refused;  // ">=1.20.x"
    if (x->comps.front() == kWildcard) return Verdict::unknown;
    // 1.x is ^1, 1.20.x is ~1.20 (and 1.20.1.x is ~1.20.1).
    op = x->comps.size() == 2 ? Op::same_major : Op::same_minor;
    x->comps.pop_back();
  }
  if (!v) return inclusive(op) ? yes_no(installed == rest) : Verdict::no;
  return yes_no(test_semver(op, *v, *x));
}

// The verdict of one token as judged here: the loader's where both sides are
// semantic, the lenient rule where either is plain text. Refused are only
// the shapes the loader refuses whatever the versions: an operator standing
// alone and a wildcard after an ordering operator.
Verdict judged_token(const ModVersion& lenient, std::string_view installed, const std::optional<SemVer>& v,
                     std::string_view token) {
  if (token == "*") return Verdict::yes;
  bool written = false;
  const std::string_view rest = split_operator(token, written).second;
  if (rest.empty()) return Verdict::refused;
  if (auto x = parse_semver(rest, true)) {
    const Verdict loader = loader_token(installed, v, token);
    if (loader == Verdict::refused) return loader;
    if (v && loader != Verdict::unknown) return loader;
  }
  return yes_no(token_matches(lenient, token));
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
  ModVersion out;
  out.semantic = parse_semver(text, false).has_value();
  std::string_view s = trim_unicode_space(text);
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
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
  if (a.semantic && b.semantic) return compare_tags(*a.pre, *b.pre) <=> 0;
  // Byte by byte as unsigned bytes; a prefix is less.
  const int c = a.pre->compare(*b.pre);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

bool version_matches(std::string_view installed, const std::vector<std::string>& predicates) {
  const ModVersion lenient = parse_mod_version(installed);
  const std::optional<SemVer> v = parse_semver(installed, false);
  for (const std::string& predicate : predicates) {
    bool all = true;
    for (std::string_view t : split_unicode_space(predicate)) {
      const Verdict verdict = judged_token(lenient, installed, v, t);
      if (verdict == Verdict::refused) {
        all = false;
        break;
      }
      all = all && verdict == Verdict::yes;
    }
    if (all) return true;
  }
  return false;
}

std::optional<bool> loader_matches(std::string_view installed, const std::vector<std::string>& predicates) {
  const std::optional<SemVer> v = parse_semver(installed, false);
  bool any = false;
  for (const std::string& predicate : predicates) {
    bool all = true;
    for (std::string_view t : split_unicode_space(predicate)) {
      const Verdict verdict = loader_token(installed, v, t);
      if (verdict == Verdict::refused || verdict == Verdict::unknown) return std::nullopt;
      all = all && verdict == Verdict::yes;
    }
    any = any || all;
  }
  return any;
}

}  // namespace zarvo::compat
