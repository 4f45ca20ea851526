// Global shortcuts through X11 key grabs on the root window. The grabs use the
// toolkit's own X connection, so key events arrive in its event stream and
// are picked out by a filter before the toolkit sees them.
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
// Xlib names a type "Status" by a macro; ours is zarvo::Status.
#undef Status

#include <future>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/accelerator.hpp"
#include "platform/main_thread.hpp"
#include "platform/shell.hpp"
#include "settings/settings.hpp"

namespace zarvo::platform {

namespace {

struct Grab {
  unsigned keycode;
  unsigned modifiers;
  std::function<void(bool)> handler;
};

// Main thread only.
std::vector<Grab> g_grabs;
bool g_filter_installed = false;

// NumLock (Mod2) and CapsLock must not keep the shortcut from firing.
constexpr unsigned kIgnored[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned kRelevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

GdkFilterReturn key_filter(GdkXEvent* gx, GdkEvent*, gpointer) {
  ZARVO_ASSERT_MAIN_THREAD();
  auto* xev = static_cast<XEvent*>(gx);
  if (xev->type != KeyPress && xev->type != KeyRelease) return GDK_FILTER_CONTINUE;
  const unsigned mods = xev->xkey.state & kRelevant;
  for (const auto& g : g_grabs) {
    if (g.keycode == xev->xkey.keycode && g.modifiers == mods) {
      auto handler = g.handler;  // the handler may re-register and change g_grabs
      handler(xev->type == KeyPress);
      return GDK_FILTER_REMOVE;
    }
  }
  return GDK_FILTER_CONTINUE;
}

Display* x_display() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d)) return nullptr;
  return gdk_x11_display_get_xdisplay(d);
}

void ungrab_all() {
  ZARVO_ASSERT_MAIN_THREAD();
  Display* dpy = x_display();
  if (dpy) {
    GdkDisplay* gd = gdk_display_get_default();
    Window root = DefaultRootWindow(dpy);
    gdk_x11_display_error_trap_push(gd);
    for (const auto& g : g_grabs)
      for (unsigned extra : kIgnored) XUngrabKey(dpy, static_cast<int>(g.keycode), g.modifiers | extra, root);
    XFlush(dpy);
    gdk_x11_display_error_trap_pop_ignored(gd);
  }
  g_grabs.clear();
}

Status grab(const std::string& text, std::function<void(bool)> handler) {
  ZARVO_ASSERT_MAIN_THREAD();
  auto acc = parse_accelerator(text);
  if (!acc) return std::move(acc).error();
  Display* dpy = x_display();
  if (!dpy)
    return Error(tr("Globální klávesové zkratky nejsou na Waylandu k dispozici",
                    "Global shortcuts are not available on Wayland"));
  const unsigned keycode = XKeysymToKeycode(dpy, acc->keysym);
  if (keycode == 0)
    return Error(tr(fmt::format("Klávesa {} na této klávesnici není", text),
                    fmt::format("The key {} is not on this keyboard", text)));
  GdkDisplay* gd = gdk_display_get_default();
  Window root = DefaultRootWindow(dpy);
  gdk_x11_display_error_trap_push(gd);
  for (unsigned extra : kIgnored)
    XGrabKey(dpy, static_cast<int>(keycode), acc->modifiers | extra, root, False, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  if (gdk_x11_display_error_trap_pop(gd) != 0) {
    gdk_x11_display_error_trap_push(gd);
    for (unsigned extra : kIgnored) XUngrabKey(dpy, static_cast<int>(keycode), acc->modifiers | extra, root);
    XFlush(dpy);
    gdk_x11_display_error_trap_pop_ignored(gd);
    return Error(tr("klávesu už používá jiný program", "another program already uses this key"));
  }
  if (!g_filter_installed) {
    gdk_window_add_filter(nullptr, key_filter, nullptr);
    g_filter_installed = true;
  }
  g_grabs.push_back({keycode, acc->modifiers, std::move(handler)});
  return {};
}

}  // namespace

Status register_global_shortcut(const std::string& accelerator, std::function<void(bool pressed)> handler) {
  if (is_main_thread()) return grab(accelerator, std::move(handler));
  if (!main_loop_running()) return Error(tr("Okno programu neběží", "The program's window is not running"));
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  on_main_thread([done, accelerator, handler = std::move(handler)]() mutable {
    done->set_value(grab(accelerator, std::move(handler)));
  });
  // The main loop may already have ended (or not started): do not wait forever.
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return Error(tr("Okno programu neběží", "The program's window is not running"));
  return result.get();
}

void unregister_all_global_shortcuts() {
  if (is_main_thread()) {
    ungrab_all();
    return;
  }
  on_main_thread([] { ungrab_all(); });
}

}  // namespace zarvo::platform
