/*
 * Checks how heap size, collector choice and Java version turn into JVM memory flags. The helpers
 * g1 and zgc build the full expected list from sizes that each row states outright, and the tables
 * compare it with java_memory_flags word for word, order included. Two further tests cover heaps
 * below the minimum, which are raised with a logged warning, and the choice between the instance's
 * memory and the settings'.
 */
#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "launch/jvm_flags.hpp"
#include "support/temp_home.hpp"

using namespace zarvo;
using namespace zarvo::launch;
using Words = std::vector<std::string>;

namespace {

// Both helpers append these last, so their place at the end is part of what is compared.
const Words kCommon = {"-XX:+DisableExplicitGC", "-XX:ReservedCodeCacheSize=512m", "-XX:+PerfDisableSharedMem",
                       "-Dfml.ignoreInvalidMinecraftCertificates=true", "-Dfml.ignorePatchDiscrepancies=true"};

Words g1(uint32_t ram, uint32_t xms) {
  Words w = {"-Xmx" + std::to_string(ram) + "M",
             "-Xms" + std::to_string(xms) + "M",
             "-XX:+UnlockExperimentalVMOptions",
             "-XX:+UseG1GC",
             "-XX:G1NewSizePercent=20",
             "-XX:G1ReservePercent=20",
             "-XX:MaxGCPauseMillis=50",
             "-XX:G1HeapRegionSize=32M",
             "-XX:+ParallelRefProcEnabled"};
  w.insert(w.end(), kCommon.begin(), kCommon.end());
  return w;
}

Words zgc(uint32_t ram, uint32_t xms, uint32_t soft, bool generational) {
  Words w = {"-Xmx" + std::to_string(ram) + "M", "-Xms" + std::to_string(xms) + "M", "-XX:+UseZGC",
             "-XX:SoftMaxHeapSize=" + std::to_string(soft) + "M"};
  if (generational) w.push_back("-XX:+ZGenerational");
  w.insert(w.end(), kCommon.begin(), kCommon.end());
  return w;
}

}  // namespace

TEST(JavaFlags, CollectorAndSizes) {
  struct Case {
    std::string name;
    uint32_t ram;
    std::string gc;
    std::optional<uint32_t> major;
    Words want;
  };
  const std::vector<Case> cases = {
      {"Java 21, 4 GiB", 4096, "auto", 21, zgc(4096, 1024, 2457, true)},
      {"Java 22 still generational", 4096, "auto", 22, zgc(4096, 1024, 2457, true)},
      {"Java 25, 8 GiB", 8192, "auto", 25, zgc(8192, 1024, 4915, false)},
      {"soft maximum at least 2048", 3000, "auto", 21, zgc(3000, 1024, 2048, true)},
      {"small heap", 512, "auto", 21, zgc(512, 512, 512, true)},
      {"g1 asked on Java 21", 4096, "g1", 21, g1(4096, 2048)},
      {"zgc text is no choice", 4096, "zgc", 21, zgc(4096, 1024, 2457, true)},
      {"empty gc", 4096, "", 21, zgc(4096, 1024, 2457, true)},
      {"G1 in upper case is not g1", 4096, "G1", 21, zgc(4096, 1024, 2457, true)},
      {"own Java: unknown major", 4096, "auto", std::nullopt, g1(4096, 2048)},
      {"Java 17", 4096, "auto", 17, g1(4096, 2048)},
      {"Java 8, 1536 MiB", 1536, "auto", 8, g1(1536, 1536)},
      {"huge heap", 4'000'000'000u, "auto", 21, zgc(4'000'000'000u, 1024, 2'400'000'000u, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(java_memory_flags(c.ram, c.gc, c.major), c.want);
  }
  // Guards the helpers themselves: 9 + 5 common flags for G1, 4 + 1 + 5 for generational ZGC.
  EXPECT_EQ(g1(1, 1).size(), 14u);
  EXPECT_EQ(zgc(1, 1, 1, true).size(), 10u);
}

TEST(JavaFlags, HeapBelowWorkingMinimumIsRaisedWithWarning) {
  test::TempHome home;
  struct Case {
    uint32_t ram;
    std::optional<uint32_t> major;
    Words want;
  };
  const std::vector<Case> cases = {
      {0, 21, zgc(kMinRamMb, kMinRamMb, kMinRamMb, true)},
      {1, std::nullopt, g1(kMinRamMb, kMinRamMb)},
      {kMinRamMb - 1, 8, g1(kMinRamMb, kMinRamMb)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ram);
    const Words got = java_memory_flags(c.ram, "auto", c.major);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(std::find(got.begin(), got.end(), "-Xmx0M"), got.end());
    auto log = read_file(home.product_config() / "launcher.log");
    ASSERT_TRUE(log);
    // The warning names the value asked for, not the raised one.
    EXPECT_NE(log->find(fmt::format("ramMb {} is below", c.ram)), std::string::npos) << *log;
  }
}

TEST(JavaFlags, InstanceMemoryOverridesSettings) {
  EXPECT_EQ(chosen_ram_mb(std::nullopt, 6144), 6144u);
  EXPECT_EQ(chosen_ram_mb(2048u, 6144), 2048u);
  // A value of 0 stored on the instance is its own (and is raised later).
  EXPECT_EQ(chosen_ram_mb(0u, 6144), 0u);
}
