#pragma once
// The bridge's wire rules, free of sockets: the secret, the request head and
// its three headers, query parameters, byte ranges and the exact reply texts.
// The companion mod inside the game and the page's video player are the
// clients; every reply here is what they read byte for byte.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/json.hpp"

namespace zarvo::bridge {

inline constexpr std::string_view kBridgeTarget = "zarvo_client_lib::bridge";

// Where the companion mod and the page's player find the bridge.
struct BridgeInfo {
  uint16_t port = 0;
  std::string secret;  // 32 lower-case hex digits
  bool operator==(const BridgeInfo&) const = default;
};

// Every read of a connection takes at most this many bytes.
inline constexpr size_t kReadChunk = 2048;
// A head without its blank line is given up past this many bytes.
inline constexpr size_t kMaxHead = 65536;
// The largest body a JSON request is read for.
inline constexpr uint64_t kMaxContentLength = 262144;

// A version-4 UUID of these random bytes (version and variant bits set), as 32
// lower-case hex digits without dashes.
std::string secret_from_bytes(std::array<uint8_t, 16> bytes);
// A fresh secret from the system's random source; an error only when that
// source fails (no weaker secret is ever made).
Result<std::string> make_secret();
// Equal in length and in every byte, compared in time that does not depend on
// where the texts differ.
bool secret_matches(std::string_view given, std::string_view secret);

// The offset of the first "\r\n\r\n" in the bytes read so far.
std::optional<size_t> find_head_end(std::string_view buffer);

// An unsigned decimal: an optional '+', then digits only; none for anything
// else, also an empty text, a lone sign or a value past 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view text);

// What the bridge reads of a request head.
struct RequestHead {
  std::string method;
  std::string path;
  std::string range;   // trimmed; empty when absent
  std::string secret;  // the x-zarvo-secret value, trimmed; empty when absent
  uint64_t content_length = 0;  // capped at kMaxContentLength; 0 when absent or not a number
};
// The head's bytes (without the blank line), read as UTF-8 with invalid
// sequences replaced by U+FFFD.
RequestHead parse_head(std::string_view head);

// The part of a path after its first '?', empty when there is none, and the
// part before it.
std::string_view query_of(std::string_view path);
std::string_view route_of(std::string_view path);
// The first '&'-separated piece that is "key=..." gives its value as it is
// (no percent-decoding); empty when no piece matches.
std::string query_param(std::string_view query, std::string_view key);
// The video link's "p": percent-decoded; empty when the bytes are not UTF-8.
std::string decode_clip_param(std::string_view raw);

// The inclusive byte range a Range header asks of a file of `size` bytes:
// "bytes=" and the first range only; none when it cannot be read or the file
// is empty. First and last are not checked against each other or the size.
std::optional<std::pair<uint64_t, uint64_t>> parse_range_header(std::string_view value, uint64_t size);

// What a video reply sends of a file of `size` bytes for this Range value.
struct VideoPlan {
  bool partial = false;  // 206 with Content-Range
  uint64_t start = 0;    // first byte sent
  uint64_t count = 0;    // bytes sent after the head
  uint64_t end = 0;      // last byte of the range (partial only)
  uint64_t size = 0;
};
VideoPlan plan_video(std::string_view range, uint64_t size);
std::string video_head(const VideoPlan& plan);

// The video route's refusal: no type, no body.
inline constexpr std::string_view kNotFoundReply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// A JSON reply: the status line ("OK" for 200, "Error" otherwise), the type,
// the length and the compact body with its keys in byte order.
std::string json_reply(int status, const Json& body);
// The body of a JSON request: one document, white space around it allowed;
// null when empty, malformed or nested too deeply.
Json decode_body(std::string_view body);

}  // namespace zarvo::bridge
