#pragma once
// The maker's own game servers, beside the endpoints table: the saved server
// list moves entries off the former host, and the built-in discovery list
// names the current one first.
#include <string_view>

namespace zarvo {

// Where the maker's game server used to answer; saved entries naming it
// (without a port) are moved to kGameServerHost when the list is read.
inline constexpr std::string_view kFormerGameServerHost = "mc.torvane.cz";
// The maker's game server today: the first featured entry of the built-in
// discovery list.
inline constexpr std::string_view kGameServerHost = "torvane.zarvo.cz";
// The maker's community server: the second featured entry.
inline constexpr std::string_view kCommunityServerHost = "play.pemadel.cz";

}  // namespace zarvo
