/*
 * Pins the mod lists that performance_mods gives per loader: the loader name must match exactly,
 * case included, and the list sizes and end entries have to be updated here when a list changes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "optimizer/performance_mods.hpp"

namespace zarvo::optimizer {
namespace {

std::vector<std::string> list(std::string_view loader) {
  auto mods = performance_mods(loader);
  return {mods.begin(), mods.end()};
}

TEST(PerformanceMods, LoaderIsMatchedExactly) {
  struct Case {
    std::string_view loader;
    size_t size;
    std::string_view first;
  };
  for (const Case& c : std::vector<Case>{{"fabric", 24, "sodium"},
                                         {"quilt", 24, "sodium"},
                                         {"forge", 5, "embeddium"},
                                         {"neoforge", 5, "sodium"},
                                         {"Fabric", 0, ""},
                                         {"vanilla", 0, ""},
                                         {"", 0, ""}}) {
    auto mods = list(c.loader);
    ASSERT_EQ(mods.size(), c.size) << c.loader;
    // front() on an empty vector is undefined, so the rows with size 0 stop at the size check.
    if (c.size) {
      EXPECT_EQ(mods.front(), c.first) << c.loader;
    }
  }
  EXPECT_EQ(list("fabric"), list("quilt"));
  EXPECT_EQ(list("fabric").back(), "fix-keyboard-on-linux");
}

}  // namespace
}  // namespace zarvo::optimizer
