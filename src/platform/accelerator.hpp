#pragma once
// The global-shortcut accelerator syntax: modifiers and one key joined by "+",
// any letter case, e.g. "F8", "Alt+F10", "CommandOrControl+Shift+S".
#include <cstdint>
#include <string_view>

#include "core/error.hpp"

namespace zarvo::platform {

struct Accelerator {
  // X11 modifier bits: Shift 1, Control 4, Alt (Mod1) 8, Super (Mod4) 64.
  uint32_t modifiers = 0;
  uint32_t keysym = 0;  // X11 key symbol
  bool operator==(const Accelerator&) const = default;
};

inline constexpr uint32_t kModShift = 1u << 0;
inline constexpr uint32_t kModControl = 1u << 2;
inline constexpr uint32_t kModAlt = 1u << 3;
inline constexpr uint32_t kModSuper = 1u << 6;

Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace zarvo::platform
