// The preset mod lists: which presets apply to which loader, the performance
// mods first, and no entry twice.
#include <gtest/gtest.h>

#include <algorithm>

#include "optimizer/performance_mods.hpp"
#include "packs/presets.hpp"

using namespace zarvo;
using Names = std::vector<std::string>;

namespace {

// Copies each entry into an owned std::string, so the result compares directly with the vector
// from preset_mod_slugs.
Names perf(const std::string& loader) {
  Names out;
  for (auto s : optimizer::performance_mods(loader)) out.emplace_back(s);
  return out;
}

// Takes its first list by value, so appending to kSmp leaves the shared constant unchanged.
Names cat(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The whole smp list on fabric. The "same preset twice" case pins it fully, since its expected
// size of 8 equals the length of this list.
const Names kSmp = {"iris", "zoomify", "appleskin", "no-chat-reports", "xaeros-minimap", "jade", "mouse-tweaks",
                    "simple-voice-chat"};

TEST(Presets, ListsByLoaderInOrderWithoutRepeats) {
  struct Case {
    const char* what;
    Names presets;
    std::string loader;
    bool optimize;
    size_t size;
    Names head;  // the first entries, in order
  };
  // size covers the full result while head covers just its start. Where both have the same length
  // the whole list is fixed: smp then cinematic gives 8 + 5 = 13.
  const Case cases[] = {
      {"smp then cinematic: four cinematic entries already there", {"smp", "cinematic"}, "fabric", false, 13,
       cat(kSmp, {"flashback", "distanthorizons", "freecam", "continuity", "lambdynamiclights"})},
      {"pvp and smp on quilt", {"pvp", "smp"}, "quilt", false, 37, {"sodium", "sodium-extra"}},
      {"pvp18 on forge", {"pvp18"}, "forge", false, 15, {"patcher", "animatium-legacy", "polysprint",
                                                          "hippo-keystrokes|keystrokes"}},
      {"pvp18 on neoforge", {"pvp18"}, "neoforge", false, 0, {}},
      {"pvp18 on fabric", {"pvp18"}, "fabric", false, 0, {}},
      {"pvp on forge", {"pvp"}, "forge", false, 0, {}},
      {"pvp on vanilla", {"pvp"}, "vanilla", false, 0, {}},
      {"keys and loaders compare exactly", {"PvP", "pvp"}, "Fabric", false, 0, {}},
      {"the same preset twice", {"smp", "smp"}, "fabric", false, 8, kSmp},
      {"no presets, no flag", {}, "fabric", false, 0, {}},
  };
  for (const auto& c : cases) {
    Names got = packs::preset_mod_slugs(c.presets, c.loader, c.optimize);
    EXPECT_EQ(got.size(), c.size) << c.what;
    // Must stop the test here, because the next check forms an iterator head.size() places into
    // got.
    ASSERT_GE(got.size(), c.head.size()) << c.what;
    EXPECT_EQ(Names(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(c.head.size())), c.head) << c.what;
    // Sorting a copy puts equal slugs side by side for adjacent_find and leaves the order of got
    // alone.
    Names sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << c.what;
  }
  // A later preset adds just what is still missing, after the earlier one's entries and in its own
  // order: iris, jade and mouse-tweaks stand in the same relative order in kSmp.
  Names pvp_smp = packs::preset_mod_slugs({"pvp", "smp"}, "quilt", false);
  EXPECT_EQ(Names(pvp_smp.end() - 3, pvp_smp.end()), (Names{"iris", "jade", "mouse-tweaks"}));
}

TEST(Presets, PerformanceModsComeFirstUnchanged) {
  for (const char* loader : {"fabric", "quilt", "forge", "neoforge"}) {
    EXPECT_EQ(packs::preset_mod_slugs({}, loader, true), perf(loader)) << loader;
    EXPECT_EQ(packs::preset_mod_slugs({"no-such-preset"}, loader, true), perf(loader)) << loader;
  }
  EXPECT_EQ(packs::preset_mod_slugs({"pvp18"}, "neoforge", true), perf("neoforge"));

  // pvp on fabric: the performance list, then the pvp entries it lacks in pvp
  // order; an "a|b" entry is not the same entry as "a".
  const Names fabric = perf("fabric");
  // Without this entry in the performance list, the check for "cull-fewer-leaves|moreculling"
  // below would prove nothing about how "a|b" entries compare.
  ASSERT_NE(std::find(fabric.begin(), fabric.end(), "cull-fewer-leaves"), fabric.end());
  Names got = packs::preset_mod_slugs({"pvp"}, "fabric", true);
  // Strictly greater, so that rest has at least one element; front() and back() need that.
  ASSERT_GT(got.size(), fabric.size());
  EXPECT_EQ(Names(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(fabric.size())), fabric);
  Names rest(got.begin() + static_cast<std::ptrdiff_t>(fabric.size()), got.end());
  EXPECT_EQ(rest.front(), "dynamic-fps");
  EXPECT_NE(std::find(rest.begin(), rest.end(), "cull-fewer-leaves|moreculling"), rest.end());
  EXPECT_EQ(std::find(rest.begin(), rest.end(), "sodium"), rest.end());
  EXPECT_EQ(rest.back(), "simple-voice-chat");
}

}  // namespace
