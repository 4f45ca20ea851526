#pragma once
// Standard base64 (RFC 4648 section 4): picture data URLs, skin uploads,
// protocol fields.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zarvo {

// With canonical padding and no line breaks.
std::string base64_encode(std::string_view bytes);
// Strict: only the standard alphabet, canonical padding, no white space.
Result<std::string> base64_decode(std::string_view text);

}  // namespace zarvo
