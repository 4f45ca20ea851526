#include "lib/webview_env.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zarvo {

namespace {

constexpr const char* kDecoderRanks =
    "vaapih264dec:NONE,vaapih265dec:NONE,vah264dec:NONE,vah265dec:NONE,nvh264dec:NONE,"
    "nvh265dec:NONE,nvh264sldec:NONE,nvh265sldec:NONE,v4l2h264dec:NONE,v4l2h265dec:NONE";

std::string trim(std::string s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && ws(s[i])) ++i;
  return s.substr(i);
}

template <class Fn>
bool any_entry(const std::string& dir_path, Fn&& pred) {
  DIR* dir = ::opendir(dir_path.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    if (pred(std::string(e->d_name))) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

bool any_intel_or_amd_card(const std::string& drm_dir) {
  return any_entry(drm_dir, [&](const std::string& name) {
    if (name.size() < 4 || name.rfind("card", 0) != 0 || name.find('-') != std::string::npos) return false;
    std::ifstream in(drm_dir + "/" + name + "/device/vendor");
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    const std::string v = trim(text.str());
    return v == "0x8086" || v == "0x1002";
  });
}

bool has_render_node(const std::string& dev_dri) {
  return any_entry(dev_dri, [](const std::string& name) {
    return name.size() > 7 && name.rfind("renderD", 0) == 0 &&
           name.find_first_not_of("0123456789", 7) == std::string::npos;
  });
}

bool dmabuf_renderer_unusable(const std::string& dev_dri, const std::string& drm_dir, bool nvidia_driver) {
  // Without a render node WebKit falls back to software rendering inside the
  // DMA-BUF path, which costs memory and time for nothing.
  if (!has_render_node(dev_dri)) return true;
  return nvidia_driver && !any_intel_or_amd_card(drm_dir);
}

void prepare_webview_env(const std::string& dev_dri) {
  const bool render_node = has_render_node(dev_dri);
  // Without a render node GL is Mesa's software rasteriser: GTK would load it
  // (and LLVM) when it opens the display just to choose GL visuals, before the
  // first frame, for nothing the window uses.
  if (!std::getenv("GDK_GL") && !render_node) ::setenv("GDK_GL", "disable", 1);
  // WebKit's UI process asks an EGL display which render node the pages are to
  // draw on. Without one the answer is "none", but asking loads that same
  // rasteriser and LLVM into this process: 150 ms on the main thread while the
  // page starts loading, and some 24 MB for as long as the window lives. Any
  // name that is no DRM node gives the web process the same "none" without
  // the question; it still draws with its own EGL, WebGL included.
  if (!std::getenv("WEBKIT_WEB_RENDER_DEVICE_FILE") && !render_node)
    ::setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null", 1);
  if (!std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) {
    struct stat st {};
    const bool nvidia = ::stat("/proc/driver/nvidia/version", &st) == 0;
    if (dmabuf_renderer_unusable(dev_dri, "/sys/class/drm", nvidia))
      ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  }
  if (!std::getenv("GST_PLUGIN_FEATURE_RANK")) ::setenv("GST_PLUGIN_FEATURE_RANK", kDecoderRanks, 1);
}

}  // namespace zarvo
