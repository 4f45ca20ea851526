#pragma once
// The webview's environment (renderer and decoder switches). Plain C++ with no
// other module behind it, so the light front sets it too, while its process
// still has a single thread.
#include <string>

namespace zarvo {

// Sets WEBKIT_DISABLE_DMABUF_RENDERER, and without a render node under dev_dri
// GDK_GL (off) and WEBKIT_WEB_RENDER_DEVICE_FILE (none), and
// GST_PLUGIN_FEATURE_RANK where the user has not; a value already set is kept.
// Call before any thread exists.
void prepare_webview_env(const std::string& dev_dri = "/dev/dri");

// Whether the DMA-BUF renderer must stay off: no render node under dev_dri
// (no GPU at all, or none this process may use), or NVIDIA's own driver
// (nvidia_driver) with no Intel or AMD card under drm_dir beside it.
bool dmabuf_renderer_unusable(const std::string& dev_dri, const std::string& drm_dir, bool nvidia_driver);

// Whether dev_dri holds a render node (renderD<n>).
bool has_render_node(const std::string& dev_dri);
bool any_intel_or_amd_card(const std::string& drm_dir);

}  // namespace zarvo
