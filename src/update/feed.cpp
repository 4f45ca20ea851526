/*
 * Turns an update channel's JSON feed into a release that can be offered, and decides whether that
 * release differs from the running one. The feed's address is built from a site base and a channel
 * name; the parsed feed then yields version, notes, date, download address and decoded signature,
 * or an error naming the first required part that is absent. Versions are compared separately,
 * after both texts pass a strict semantic version parser. The functions share no state and do no
 * I/O, so they can be called in any order.
 */
#include "update/feed.hpp"

#include <cctype>
#include <cstdint>

#include <fmt/format.h>

#include "core/base64.hpp"

namespace zarvo::update {

namespace {

// Empty text is not a number, so an empty version part such as the middle of "1..3" is refused.
bool digits_only(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<uint64_t> number(std::string_view s) {
  // Nineteen digits is the longest length that cannot overflow: 9999999999999999999 still fits in
  // 64 bits, while some twenty-digit values do not.
  if (!digits_only(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones of a
// pre-release have no leading zero.
bool identifiers(std::string_view s, bool pre) {
  if (s.empty()) return false;
  size_t pos = 0;
  while (true) {
    const size_t dot = s.find('.', pos);
    const std::string_view id = s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (id.empty()) return false;
    for (char c : id)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    // Only a pre-release is held to this: "1.0.0-01" is refused, "1.0.0+01" accepted.
    if (pre && digits_only(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    pos = dot + 1;
  }
}

// The two digits at `at` as 0 to 99, or -1 when either is missing or not a digit, so callers can
// range-check without testing the length first.
int two(std::string_view s, size_t at) {
  if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at])) ||
      !std::isdigit(static_cast<unsigned char>(s[at + 1])))
    return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

}  // namespace

std::string site_base(std::string base) {
  if (base.empty() || base.back() != '/') base += '/';
  return base;
}

// Absent, non-string and empty values all come back as "", so callers need a single emptiness
// test.
std::string feed_text(const Json& feed, std::string_view key) {
  if (!feed.is_object()) return "";
  auto it = feed.find(std::string(key));
  if (it == feed.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string channel_feed_url(const std::string& base, std::string_view channel) {
  // Any channel name other than "dev" gets the stable feed.
  return site_base(base) + std::string(channel == "dev" ? kDevFeed : kStableFeed);
}

Result<ChannelRelease> channel_release(const Json& feed, std::string_view kind) {
  if (!feed.is_object()) return Error("the update feed is not an object");
  ChannelRelease r;
  r.version = feed_text(feed, "version");
  if (r.version.empty()) return Error("the update feed names no version");
  r.notes = feed_text(feed, "notes");
  if (auto it = feed.find("pub_date"); it != feed.end() && it->is_string()) r.date = channel_date(it->get<std::string>());
  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object()) return Error("the update feed lists no platforms");
  const Json* entry = nullptr;
  // The build for this kind wins over the generic one. The first entry that is an object is final:
  // if it lacks a url or signature, the generic entry is not tried.
  for (const std::string& name : {fmt::format("linux-x86_64-{}", kind), std::string("linux-x86_64")}) {
    auto it = platforms->find(name);
    if (it != platforms->end() && it->is_object()) {
      entry = &*it;
      break;
    }
  }
  if (!entry) return Error(fmt::format("the update feed has no build for linux-x86_64 ({})", kind));
  r.url = feed_text(*entry, "url");
  if (r.url.empty()) return Error("the update feed's build has no url");
  auto sig = zarvo::base64_decode(feed_text(*entry, "signature"));
  if (!sig || sig->empty()) return Error("the update feed's build has no signature");
  r.signature = std::move(*sig);
  return r;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // Build metadata is cut off first because it may itself hold a hyphen: "1.2.3-rc.1+a-b" gives
  // build "a-b", then pre-release "rc.1", then 1.2.3.
  const size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!identifiers(text.substr(plus + 1), false)) return std::nullopt;
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  const size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    if (!identifiers(text.substr(dash + 1), true)) return std::nullopt;
    v.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  const size_t d1 = text.find('.');
  const size_t d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto major = number(text.substr(0, d1));
  auto minor = number(text.substr(d1 + 1, d2 - d1 - 1));
  auto patch = number(text.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

Result<bool> channel_applies(std::string_view running, std::string_view offered) {
  auto have = parse_semver(running);
  if (!have) return Error(fmt::format("the running version is not a version: {}", running));
  auto other = parse_semver(offered);
  if (!other) return Error(fmt::format("the update feed's version is not a version: {}", offered));
  // A difference is enough, not a higher number: running 1.4.0 and offered 1.3.9 gives true.
  return !(*have == *other);
}

// Rewrites a timestamp with an unpadded hour, a trimmed fraction and an offset with seconds:
// "2024-05-01T09:05:07.120+02:00" becomes "2024-05-01 9:05:07.12 +02:00:00". The local time is
// kept, not converted to UTC.
std::optional<std::string> channel_date(std::string_view s) {
  // YYYY-MM-DD(T|t| )HH:MM:SS[.frac](Z|z|±HH:MM)
  if (s.size() < 20) return std::nullopt;
  const int y1 = two(s, 0), y2 = two(s, 2), mo = two(s, 5), d = two(s, 8), h = two(s, 11), mi = two(s, 14),
            se = two(s, 17);
  // The fixed indexes are in range because shorter text was already turned away; second 60 admits
  // a leap second.
  if (y1 < 0 || y2 < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 ||
      se > 60 || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' '))
    return std::nullopt;
  size_t pos = 19;
  std::string frac;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) frac += s[pos++];
    if (frac.empty() || frac.size() > 9) return std::nullopt;
  }
  while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  // The fraction always has at least one digit, so a time without one ends in ".0".
  if (frac.empty()) frac = "0";
  int offset = 0;  // minutes east
  const std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const int oh = two(zone, 1), om = two(zone, 4);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    offset = (oh * 60 + om) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // The sign is printed apart from the digits, so -00:30 keeps its minus although its hour part is
  // zero.
  const int magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{:02}{:02}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00", y1, y2, mo, d, h, mi, se, frac,
                     offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

}  // namespace zarvo::update
