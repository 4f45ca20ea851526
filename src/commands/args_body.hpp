#pragma once
// Reading a call's argument text into the arguments its command decodes. Every
// way a call comes in (the window's ipc:// requests, the test dispatcher's
// lines) reads its arguments here, so they are all held to the same rules: a
// depth limit, a repeated key refused at any depth, and byte lists read
// straight into bytes rather than a tree of one node per byte.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zarvo {

// One member of a JSON object: the key decoded, the value as its text (only
// bounded, not yet read).
struct RawMember {
  std::string key;
  std::string_view value;
};

// Splits the text of one JSON object into its members in their order,
// repeated keys included. The values' text is only bounded here: reading it
// is the caller's, which is where a malformed value fails. White space around
// the object is allowed, anything else after it is not.
Result<std::vector<RawMember>> split_json_object(std::string_view text, int max_depth = 128);

// A command's arguments from the call's body text. An empty body reads as no
// arguments. An argument the contract types as bytes that is a list of
// integers 0..255 becomes a binary value; any other list is kept as read, for
// the command's decoding to refuse with its argument error. The error's text
// is the answer to the call, in the user's language.
Result<Json> read_command_args(std::string_view command, std::string_view body);

}  // namespace zarvo
