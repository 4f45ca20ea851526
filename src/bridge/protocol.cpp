/*
 * Turns raw request bytes into the fields the bridge acts on, and turns results into complete
 * HTTP/1.1 reply texts. A head is cut with find_head_end(), read by parse_head(), and its path is
 * then split by route_of(), query_of() and query_param(). For a video, plan_video() turns the
 * Range value into byte positions through parse_range_header(), and video_head() prints them. The
 * functions share no state; several return views into their argument, so the caller must keep that
 * text alive.
 */
#include "bridge/protocol.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace zarvo::bridge {

// A byte 6 of 0xff becomes 0x4f and a byte 8 of 0xff becomes 0xbf, so the 13th digit is 4 and the
// 17th is one of 8, 9, a or b. The other 122 bits stay random.
std::string secret_from_bytes(std::array<uint8_t, 16> bytes) {
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // variant 10xx
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Result<std::string> make_secret() {
  std::array<uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    char text[256] = "the random source failed";
    // The default text stays when OpenSSL has queued no error code.
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    return Error(fmt::format("no secret: {}", text));
  }
  std::string secret = secret_from_bytes(bytes);
  // A plain memset on a buffer about to die could be optimised away; OPENSSL_cleanse is made not
  // to be.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return secret;
}

bool secret_matches(std::string_view given, std::string_view secret) {
  // The length of a secret is no secret (always 32); the bytes are compared
  // without stopping at the first difference.
  if (given.size() != secret.size()) return false;
  // Reads secret.size() bytes from both texts, which is why the length check has to come first.
  return CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

std::optional<size_t> find_head_end(std::string_view buffer) {
  const size_t at = buffer.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the sum cannot wrap. With value 1844674407370955161 a digit 5
    // still fits and gives the 64-bit maximum, while a digit 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

// The words of a line split at runs of Unicode white space.
std::pair<std::string_view, std::string_view> first_two_words(std::string_view line) {
  // Words that are not found stay empty. The views point into `line`, so parse_head() copies them
  // into strings.
  std::string_view words[2];
  size_t found = 0;
  size_t i = 0;
  while (i < line.size() && found < 2) {
    auto [cp, len] = utf8_code_point_at(line, i);
    if (is_unicode_white_space(cp)) {
      i += len;
      continue;
    }
    const size_t start = i;
    while (i < line.size()) {
      auto [c, l] = utf8_code_point_at(line, i);
      if (is_unicode_white_space(c)) break;
      i += l;
    }
    words[found++] = line.substr(start, i - start);
  }
  return {words[0], words[1]};
}

// Changes ASCII letters only, which is enough for the header names compared here; other bytes pass
// through.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// The first line gives method and path, and later lines are split at their first colon. Lines
// without a colon are skipped, and when a header is repeated the last one counts.
RequestHead parse_head(std::string_view raw) {
  const std::string text = utf8_lossy(raw);
  RequestHead head;
  std::optional<std::string> length;
  size_t pos = 0;
  bool first = true;
  // The comparison includes the end so that an empty text, or one ending in a newline, still
  // yields its last empty line; the `last` test then ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    const bool last = nl == std::string::npos;
    if (last) nl = text.size();
    std::string_view line = std::string_view(text).substr(pos, nl - pos);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (first) {
      first = false;
      auto [method, path] = first_two_words(line);
      head.method = std::string(method);
      head.path = std::string(path);
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      const std::string name = lower_ascii(trim_unicode_space(line.substr(0, colon)));
      const std::string_view value = trim_unicode_space(line.substr(colon + 1));
      if (name == "range")
        head.range = std::string(value);
      else if (name == "content-length")
        length = std::string(value);
      else if (name == "x-zarvo-secret")
        head.secret = std::string(value);
    }
    if (last) break;
  }
  // Converted after the loop, so the last header decides: "300000" is capped to 262144 and "abc"
  // becomes 0.
  if (length) head.content_length = std::min(parse_unsigned(*length).value_or(0), kMaxContentLength);
  return head;
}

std::string_view query_of(std::string_view path) {
  const size_t q = path.find('?');
  return q == std::string_view::npos ? std::string_view() : path.substr(q + 1);
}

std::string_view route_of(std::string_view path) { return path.substr(0, path.find('?')); }

std::string query_param(std::string_view query, std::string_view key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(pos, amp - pos);
    // The '=' must stand right after the key: for key "p", the piece "pq=1" does not match and
    // "p=" matches with an empty value.
    if (piece.size() > key.size() && piece.substr(0, key.size()) == key && piece[key.size()] == '=')
      return std::string(piece.substr(key.size() + 1));
    pos = amp + 1;
  }
  return {};
}

// Validity is checked after decoding, since escapes can produce any byte: "%FF" is plain ASCII
// before decoding and invalid UTF-8 after it.
std::string decode_clip_param(std::string_view raw) {
  std::string decoded = percent_decode(raw);
  if (!is_valid_utf8(decoded)) return {};
  return decoded;
}

std::optional<std::pair<uint64_t, uint64_t>> parse_range_header(std::string_view value, uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (value.size() < kUnit.size() || value.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  std::string_view spec = value.substr(kUnit.size());
  spec = trim_unicode_space(spec.substr(0, spec.find(',')));
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first_text = spec.substr(0, dash);
  const std::string_view last_text = spec.substr(dash + 1);
  std::optional<uint64_t> first, last;
  if (!first_text.empty() && !(first = parse_unsigned(first_text))) return std::nullopt;
  if (!last_text.empty() && !(last = parse_unsigned(last_text))) return std::nullopt;
  // Has to come before the size - 1 below, which would wrap for an empty file.
  if (size == 0) return std::nullopt;
  // For 1000 bytes, "500-" gives 500 to 999, "900-5000" is cut to 900 to 999, and the suffix
  // "-200" gives 800 to 999. "1500-" gives 1500 to 999, which plan_video() turns down.
  if (first) return std::pair{*first, last ? std::min(*last, size - 1) : size - 1};
  if (!last) return std::nullopt;
  // A suffix: the last n bytes, the whole file when n is larger.
  return std::pair{*last > size ? 0 : size - *last, size - 1};
}

// A range whose start lies past its end, or an empty file, gets the plain 200 plan. A Range value
// that is present but unreadable keeps the defaults, so a file that is not empty goes out whole as
// a 206.
VideoPlan plan_video(std::string_view range, uint64_t size) {
  VideoPlan plan;
  plan.size = size;
  uint64_t start = 0;
  uint64_t end = size > 0 ? size - 1 : 0;
  if (auto r = parse_range_header(range, size)) std::tie(start, end) = *r;
  plan.partial = !range.empty() && end >= start && end < size;
  if (plan.partial) {
    plan.start = start;
    plan.end = end;
    plan.count = end - start + 1;
  } else {
    plan.count = size;
  }
  return plan;
}

std::string video_head(const VideoPlan& plan) {
  if (plan.partial)
    return fmt::format(
        "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\nContent-Range: bytes "
        "{}-{}/{}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        plan.start, plan.end, plan.size, plan.count);
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n",
      plan.size);
}

// The length counts the bytes of the encoded text, not its characters.
std::string json_reply(int status, const Json& body) {
  const std::string text = dump_json(body);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      status, status == 200 ? "OK" : "Error", text.size(), text);
}

Json decode_body(std::string_view body) {
  if (body.empty()) return Json();
  auto parsed = parse_json(body);
  return parsed ? std::move(*parsed) : Json();
}

}  // namespace zarvo::bridge
