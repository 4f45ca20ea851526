#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "lib/startup.hpp"
#include "lib/webview_env.hpp"
#include "support/temp_home.hpp"

using namespace zarvo;

TEST(GpuProbe, IntelOrAmdCardTable) {
  struct Card {
    std::string entry, vendor;
  };
  struct Case {
    std::vector<Card> cards;
    bool expected;
  } cases[] = {
      {{{"card0", "0x10de\n"}}, false},
      {{{"card0", "0x10de\n"}, {"card1", "0x8086\n"}}, true},
      {{{"card0", " 0x1002 "}}, true},
      {{{"card0-DP-1", "0x8086"}, {"card0", "0x10de"}}, false},
      {{{"renderD128", "0x8086"}}, false},
      {{{"card", "0x8086"}}, true},
      {{{"card1", "0x80861"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    test::TempHome home;
    auto drm = home.root() / "drm";
    fs::create_directories(drm);
    for (const auto& card : c.cards) ASSERT_TRUE(write_file_atomic(drm / card.entry / "device" / "vendor", card.vendor));
    EXPECT_EQ(any_intel_or_amd_card(drm.string()), c.expected);
  }
  EXPECT_FALSE(any_intel_or_amd_card("/nonexistent/drm"));
}

// The DMA-BUF renderer stays off without a render node whatever the vendor,
// and with NVIDIA's own driver unless an Intel or AMD card sits beside it.
TEST(GpuProbe, DmabufRendererDecisionTable) {
  struct Case {
    std::vector<std::string> dev_entries;  // names under dev/dri
    std::string card_vendor;               // of drm/card0, empty for none
    bool nvidia;
    bool unusable;
  } cases[] = {
      {{}, "", false, true},                                  // no GPU at all
      {{"card0"}, "0x8086", false, true},                     // a card but no render node
      {{"card0", "by-path"}, "0x1002", false, true},
      {{"renderD"}, "0x8086", false, true},                   // not a node name
      {{"renderDx1"}, "0x8086", false, true},
      {{"card0", "renderD128"}, "0x8086", false, false},      // Intel with its node
      {{"card0", "renderD128"}, "0x10de", false, false},      // nouveau
      {{"card0", "renderD128"}, "0x10de", true, true},        // NVIDIA's driver alone
      {{"card0", "renderD128"}, "0x1002", true, false},       // NVIDIA beside AMD
      {{"renderD129"}, "", true, true},
  };
  for (const auto& c : cases) {
    test::TempHome home;
    const auto dri = home.root() / "dri";
    const auto drm = home.root() / "drm";
    fs::create_directories(dri);
    fs::create_directories(drm);
    for (const auto& e : c.dev_entries) ASSERT_TRUE(write_file_atomic(dri / e, ""));
    if (!c.card_vendor.empty()) {
      ASSERT_TRUE(write_file_atomic(drm / "card0/device/vendor", c.card_vendor));
    }
    EXPECT_EQ(dmabuf_renderer_unusable(dri.string(), drm.string(), c.nvidia), c.unusable)
        << ::testing::PrintToString(c.dev_entries) << " " << c.card_vendor << " nvidia=" << c.nvidia;
  }
  EXPECT_TRUE(dmabuf_renderer_unusable("/nonexistent/dri", "/nonexistent/drm", false));
}

TEST(WebviewEnv, DecoderRanksSetOnlyWhenUnset) {
  ::unsetenv("GST_PLUGIN_FEATURE_RANK");
  prepare_webview_env();
  std::string ranks = std::getenv("GST_PLUGIN_FEATURE_RANK");
  EXPECT_EQ(std::count(ranks.begin(), ranks.end(), ','), 9);
  EXPECT_EQ(ranks.rfind("vaapih264dec:NONE,", 0), 0u);
  EXPECT_TRUE(ranks.ends_with("v4l2h265dec:NONE"));
  ::setenv("GST_PLUGIN_FEATURE_RANK", "", 1);
  prepare_webview_env();
  EXPECT_STREQ(std::getenv("GST_PLUGIN_FEATURE_RANK"), "");
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "0", 1);
  prepare_webview_env();
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "0");
}

// Without a render node neither GTK nor WebKit's UI process may be sent to
// look for a GPU (each look loads the software rasteriser and LLVM); with one,
// both are left to choose. What the user set always stands.
TEST(WebviewEnv, NoRenderNodeKeepsTheUiProcessOffGl) {
  test::TempHome home;
  const auto no_node = home.root() / "dri-none";
  const auto with_node = home.root() / "dri-gpu";
  fs::create_directories(no_node);
  ASSERT_TRUE(write_file_atomic(with_node / "card0", ""));
  ASSERT_TRUE(write_file_atomic(with_node / "renderD128", ""));
  const char* names[] = {"GDK_GL", "WEBKIT_WEB_RENDER_DEVICE_FILE", "WEBKIT_DISABLE_DMABUF_RENDERER"};
  auto clear = [&] {
    for (const char* n : names) ::unsetenv(n);
  };

  clear();
  prepare_webview_env(no_node.string());
  EXPECT_STREQ(std::getenv("GDK_GL"), "disable");
  EXPECT_STREQ(std::getenv("WEBKIT_WEB_RENDER_DEVICE_FILE"), "/dev/null");
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");

  clear();
  prepare_webview_env(with_node.string());
  EXPECT_EQ(std::getenv("GDK_GL"), nullptr);
  EXPECT_EQ(std::getenv("WEBKIT_WEB_RENDER_DEVICE_FILE"), nullptr);

  clear();
  ::setenv("GDK_GL", "gles", 1);
  ::setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD129", 1);
  prepare_webview_env(no_node.string());
  EXPECT_STREQ(std::getenv("GDK_GL"), "gles");
  EXPECT_STREQ(std::getenv("WEBKIT_WEB_RENDER_DEVICE_FILE"), "/dev/dri/renderD129");
  clear();
}

TEST(Banner, DebugListEscapes) {
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"--save-clip"}), "[\"--save-clip\"]");
  EXPECT_EQ(debug_list({"a\"b", "c\\d", "e\nf", "\x01"}), R"(["a\"b", "c\\d", "e\nf", "\u{1}"])");
  // Control characters beyond ASCII (U+0080..U+009F) and DEL are escaped as well;
  // other non-ASCII text and undecodable bytes are kept readable.
  EXPECT_EQ(debug_list({"x\x7f\xC2\x85y", "\xC4\x8D", "\xff"}),
            "[\"x\\u{7f}\\u{85}y\", \"\xC4\x8D\", \"\xEF\xBF\xBD\"]");
}
