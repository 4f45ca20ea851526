#pragma once
// The launcher's own memory, collector and tuning flags at the head of the
// Java arguments.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::launch {

// Less than this cannot start the game; a smaller setting (0 included) is
// raised to it with a warning.
inline constexpr uint32_t kMinRamMb = 512;

// The instance's ramMb when set, else the settings' one.
uint32_t chosen_ram_mb(std::optional<uint32_t> instance_ram_mb, uint32_t settings_ram_mb);

// Z collector on a known Java 21 or newer unless gc is exactly "g1"; G1
// otherwise. ram_mb below kMinRamMb is raised to it (WARN).
std::vector<std::string> java_memory_flags(uint32_t ram_mb, std::string_view gc, std::optional<uint32_t> java_major);

}  // namespace zarvo::launch
