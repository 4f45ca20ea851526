#pragma once
// The update feeds of the download site as this program reads them: the
// stable release's version and notes, and a channel's offered build with its
// package for this install.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace zarvo::update {

// The download site's relative names.
inline constexpr std::string_view kStableFeed = "latest.json";
inline constexpr std::string_view kDevFeed = "dev/latest.json";
inline constexpr std::string_view kChecksums = "SHA256SUMS";
inline constexpr std::string_view kChecksumsSignature = "SHA256SUMS.minisig";

// The base address ending in "/".
std::string site_base(std::string base);

// A feed member that is text, else "" (a feed that is no object has none).
std::string feed_text(const Json& feed, std::string_view key);

// "dev" exactly is the developer feed; any other text the stable one.
std::string channel_feed_url(const std::string& base, std::string_view channel);

// A build a channel offers, with the package for this install.
struct ChannelRelease {
  std::string version;
  std::string notes;
  std::optional<std::string> date;  // as channel_date writes it
  std::string url;
  std::string signature;  // the minisign signature file's text
};

// The release a channel feed offers for install kind `kind`: the platform
// entry "linux-x86_64-<kind>", else "linux-x86_64". Errors name what the feed
// lacks (a version, an entry for this platform, its url or signature).
Result<ChannelRelease> channel_release(const Json& feed, std::string_view kind);

// A version by the semantic-version rule: numbers without leading zeros, an
// optional pre-release after "-" and build metadata after "+".
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  bool operator==(const SemVer&) const = default;
};
std::optional<SemVer> parse_semver(std::string_view text);

// The channels' rule: a build applies when its version differs from the
// running one in any part; one that is no version is an error.
Result<bool> channel_applies(std::string_view running, std::string_view offered);

// An RFC 3339 time as "2025-06-01 9:05:07.25 +02:00:00"; none when it is not
// one.
std::optional<std::string> channel_date(std::string_view rfc3339);

}  // namespace zarvo::update
