/*
 * Builds the flags that set the heap and pick the collector. The memory value is raised to the
 * minimum first, since the sizes after it are worked out from it; then come the flags of one
 * collector, then those shared by both.
 */
#include "launch/jvm_flags.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "launch/arguments.hpp"
#include "logger/log.hpp"

namespace zarvo::launch {

uint32_t chosen_ram_mb(std::optional<uint32_t> instance_ram_mb, uint32_t settings_ram_mb) {
  return instance_ram_mb.value_or(settings_ram_mb);
}

std::vector<std::string> java_memory_flags(uint32_t ram_mb, std::string_view gc, std::optional<uint32_t> java_major) {
  if (ram_mb < kMinRamMb) {
    // -Xmx0M (or a heap of a few MiB) would stop Java before the game starts.
    log_warn(kLogTarget, "ramMb {} is below the {} MB the game needs, using {} MB", ram_mb, kMinRamMb, kMinRamMb);
    ram_mb = kMinRamMb;
  }
  const bool zgc = gc != "g1" && java_major && *java_major >= 21;
  std::vector<std::string> flags;
  flags.reserve(14);
  flags.push_back(fmt::format("-Xmx{}M", ram_mb));
  if (zgc) {
    flags.push_back(fmt::format("-Xms{}M", std::min<uint32_t>(ram_mb, 1024)));
    flags.push_back("-XX:+UseZGC");
    const uint64_t six_tenths = static_cast<uint64_t>(ram_mb) * 6 / 10;
    // The soft limit is six tenths of the heap, but at least 2048 MB or the whole of a smaller
    // heap: 4096 gives 2457, 3000 gives 2048, 1024 gives 1024.
    flags.push_back(fmt::format("-XX:SoftMaxHeapSize={}M", std::max<uint64_t>(std::min<uint32_t>(ram_mb, 2048), six_tenths)));
    // Generational mode needs this switch on 21 and 22; from 23 on it is the default.
    if (*java_major == 21 || *java_major == 22) flags.push_back("-XX:+ZGenerational");
  } else {
    flags.push_back(fmt::format("-Xms{}M", std::min<uint32_t>(ram_mb, 2048)));
    // G1NewSizePercent is an experimental option, which Java refuses unless such options are
    // unlocked.
    flags.insert(flags.end(), {"-XX:+UnlockExperimentalVMOptions", "-XX:+UseG1GC", "-XX:G1NewSizePercent=20",
                               "-XX:G1ReservePercent=20", "-XX:MaxGCPauseMillis=50", "-XX:G1HeapRegionSize=32M",
                               "-XX:+ParallelRefProcEnabled"});
  }
  flags.insert(flags.end(), {"-XX:+DisableExplicitGC", "-XX:ReservedCodeCacheSize=512m", "-XX:+PerfDisableSharedMem",
                             "-Dfml.ignoreInvalidMinecraftCertificates=true", "-Dfml.ignorePatchDiscrepancies=true"});
  return flags;
}

}  // namespace zarvo::launch
