#pragma once
// The game's options.txt as the optimiser reads and changes it, the video
// option rules of each machine tier and the display texts of option values.
//
// A changed file keeps every line it did not change byte for byte (its line
// end, a "key:" line's colon, a line without ':'), so applying and undoing
// never reshapes the player's file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo::optimizer {

struct OptionLine {
  std::string key;    // before the first ':' (the whole line when it has none)
  std::string value;  // after it, untrimmed
  bool has_colon = false;
  std::string end;    // "\n", "\r\n" or "" for a last line without one
  bool changed = false;
};

struct OptionsFile {
  std::vector<OptionLine> lines;
};

// Splits the text into lines; a final "\n" starts no further line. None when
// the text is not UTF-8.
std::optional<OptionsFile> parse_options(std::string_view text);
// Blocking. None when the file is missing, unreadable or not UTF-8.
std::optional<OptionsFile> read_options_txt(const std::filesystem::path& path);
// The text back: unchanged lines as read, changed ones as key ':' value.
std::string options_text(const OptionsFile& file);

// The value of the first line with exactly this key.
const OptionLine* find_option(const OptionsFile& file, std::string_view key);
// Sets the first line with this key; false when there is none. A line whose
// value becomes different is marked changed.
bool set_option(OptionsFile& file, std::string_view key, std::string_view value);
bool any_changed(const OptionsFile& file);

// The (key, value) of an "opt:key=value" id; none for any other id, and for a
// key holding ':' or a key or value holding a line break or NUL, which would
// add lines to the file.
std::optional<std::pair<std::string, std::string>> option_change_of_id(std::string_view id);

struct VideoChange {
  std::string key;
  std::string label;
  std::string from;  // display texts
  std::string to;
  std::string target;  // the value written
};
// The video changes the tier's rules propose for the file, in rule order.
std::vector<VideoChange> plan_option_changes(std::string_view tier, const OptionsFile& file, bool english);

// The display text of an options.txt value.
std::string describe_option_value(std::string_view key, std::string_view value, bool english);

}  // namespace zarvo::optimizer
