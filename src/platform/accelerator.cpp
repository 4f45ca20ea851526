/*
 * Turns hotkey text into X11 modifier bits and one key symbol, without touching the X server or
 * keeping any state. The text is cut at each "+", and every piece is trimmed, lower-cased and
 * tried first as a modifier, then as a key. Modifiers gather in a bit mask; the single key has to
 * be the last piece. The first piece that breaks the rules ends the parse with an error that
 * quotes the whole text.
 */
#include "platform/accelerator.hpp"

#include <X11/keysym.h>

#include <array>
#include <cctype>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"

namespace zarvo::platform {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 give where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Expects lower case. 0 means "not a modifier" and sends the token on to key_of, so no modifier
// may have the value 0. "commandorcontrol" and its short forms mean Control here, while "command"
// alone means Super.
uint32_t modifier_of(const std::string& t) {
  if (t == "shift") return kModShift;
  if (t == "ctrl" || t == "control" || t == "commandorcontrol" || t == "commandorctrl" || t == "cmdorctrl" ||
      t == "cmdorcontrol")
    return kModControl;
  if (t == "alt" || t == "option") return kModAlt;
  if (t == "super" || t == "meta" || t == "cmd" || t == "command") return kModSuper;
  return 0;
}

struct Named {
  std::string_view name;
  uint32_t keysym;
};

// Names must be in lower case, because tokens are lowered before the comparison. Keep the array
// size equal to the number of rows: a larger size would add entries with an empty name. "+" cannot
// be listed, as the parser splits on it.
constexpr std::array<Named, 44> kNamed{{
    {"space", XK_space},          {"enter", XK_Return},         {"return", XK_Return},
    {"tab", XK_Tab},              {"escape", XK_Escape},        {"esc", XK_Escape},
    {"backspace", XK_BackSpace},  {"delete", XK_Delete},        {"insert", XK_Insert},
    {"home", XK_Home},            {"end", XK_End},              {"pageup", XK_Page_Up},
    {"pagedown", XK_Page_Down},   {"up", XK_Up},                {"arrowup", XK_Up},
    {"down", XK_Down},            {"arrowdown", XK_Down},       {"left", XK_Left},
    {"arrowleft", XK_Left},       {"right", XK_Right},          {"arrowright", XK_Right},
    {"printscreen", XK_Print},    {"pause", XK_Pause},          {"scrolllock", XK_Scroll_Lock},
    {"minus", XK_minus},          {"-", XK_minus},              {"equal", XK_equal},
    {"=", XK_equal},              {"comma", XK_comma},          {",", XK_comma},
    {"period", XK_period},        {".", XK_period},             {"slash", XK_slash},
    {"/", XK_slash},              {"backslash", XK_backslash},  {"\\", XK_backslash},
    {"semicolon", XK_semicolon},  {";", XK_semicolon},          {"quote", XK_apostrophe},
    {"backquote", XK_grave},      {"bracketleft", XK_bracketleft}, {"[", XK_bracketleft},
    {"bracketright", XK_bracketright}, {"]", XK_bracketright},
}};

std::optional<uint32_t> key_of(const std::string& t) {
  if (t.size() == 1 && t[0] >= 'a' && t[0] <= 'z') return XK_a + static_cast<uint32_t>(t[0] - 'a');
  if (t.size() == 4 && t.starts_with("key") && t[3] >= 'a' && t[3] <= 'z')
    return XK_a + static_cast<uint32_t>(t[3] - 'a');
  if (t.size() == 1 && t[0] >= '0' && t[0] <= '9') return XK_0 + static_cast<uint32_t>(t[0] - '0');
  if (t.size() == 6 && t.starts_with("digit") && t[5] >= '0' && t[5] <= '9')
    return XK_0 + static_cast<uint32_t>(t[5] - '0');
  // The exact length check keeps the two prefixes apart: "num5" and "numpad5" both give XK_KP_0 +
  // 5.
  for (std::string_view prefix : {"numpad", "num"}) {
    if (t.size() == prefix.size() + 1 && t.starts_with(prefix) && t.back() >= '0' && t.back() <= '9')
      return XK_KP_0 + static_cast<uint32_t>(t.back() - '0');
  }
  // A lone "f" was already taken as a letter above. For "f12", n goes 1, then 12, giving XK_F1 +
  // 11.
  if (t.size() >= 2 && t.size() <= 3 && t[0] == 'f') {
    int n = 0;
    for (size_t i = 1; i < t.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
      n = n * 10 + (t[i] - '0');
    }
    // "f0", "f25" and "f01" are refused here.
    if (n >= 1 && n <= 24 && t[1] != '0') return XK_F1 + static_cast<uint32_t>(n - 1);
    return std::nullopt;
  }
  for (const auto& n : kNamed)
    if (t == n.name) return n.keysym;
  return std::nullopt;
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t start = 0;
  while (true) {
    size_t plus = text.find('+', start);
    // Empty pieces are kept on purpose, so "Ctrl+", "Ctrl++" and an empty text all fail below as
    // an empty token.
    tokens.push_back(trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Accelerator acc;
  bool have_key = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string t = lower(tokens[i]);
    if (t.empty()) return Error(fmt::format("Unexpected empty token while parsing hotkey: \"{}\"", text));
    if (uint32_t m = modifier_of(t)) {
      if (have_key) return Error(fmt::format("Unexpected hotkey string format: \"{}\", the key must come last", text));
      // Naming a modifier twice changes nothing.
      acc.modifiers |= m;
      continue;
    }
    if (have_key)
      return Error(fmt::format("Unexpected hotkey string format: \"{}\", only one main key is allowed", text));
    auto key = key_of(t);
    if (!key) return Error(fmt::format("Couldn't recognize \"{}\" as a valid key in hotkey \"{}\"", tokens[i], text));
    acc.keysym = *key;
    have_key = true;
  }
  if (!have_key) return Error(fmt::format("Hotkey \"{}\" has no main key", text));
  return acc;
}

}  // namespace zarvo::platform
