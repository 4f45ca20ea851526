// The shell's windows: the registry, frameless resizing and dragging, what the
// page may navigate to, the page's script dialogs, and events into the pages.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "commands/events.hpp"
#include "logger/log.hpp"
#include "platform/file_drop.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/local_files.hpp"
#include "platform/shell_internal.hpp"

namespace zarvo::platform::shell {

namespace {

// Width of the grab area for resizing a frameless window.
constexpr int kResizeBorder = 6;

// ---------------------------------------------------------------- events

void run_in_view(WindowRec& rec, const std::string& script) {
  ZARVO_ASSERT_MAIN_THREAD();
  if (!rec.view || !is_app_uri(webkit_web_view_get_uri(rec.view))) return;
  webkit_web_view_evaluate_javascript(rec.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

class ShellEvents final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    on_main_thread([script = dispatch_script(event, payload_json)] {
      ZARVO_ASSERT_MAIN_THREAD();
      if (!state()) return;
      for (auto& [label, rec] : state()->windows) run_in_view(*rec, script);
    });
  }
};

ShellEvents g_events;

// ---------------------------------------------------------------- resize and drag

GdkWindowEdge edge_at(GtkWidget* w, double x, double y, bool* hit) {
  const int width = gtk_widget_get_allocated_width(w), height = gtk_widget_get_allocated_height(w);
  const bool left = x < kResizeBorder, right = x >= width - kResizeBorder;
  const bool top = y < kResizeBorder, bottom = y >= height - kResizeBorder;
  *hit = left || right || top || bottom;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  return GDK_WINDOW_EDGE_EAST;
}

bool can_resize_by_edges(WindowRec* rec) {
  return rec && !gtk_window_get_decorated(rec->window) && gtk_window_get_resizable(rec->window) &&
         !gtk_window_is_maximized(rec->window);
}

gboolean on_press(GtkWidget* w, GdkEventButton* ev, gpointer) {
  ZARVO_ASSERT_MAIN_THREAD();
  WindowRec* rec = window_of_view(WEBKIT_WEB_VIEW(w));
  if (!rec || ev->type != GDK_BUTTON_PRESS) return FALSE;
  // Kept for the page's "start dragging", which arrives later over the channel.
  rec->last_press = {ev->button, ev->x_root, ev->y_root, ev->time};
  if (ev->button == 1 && can_resize_by_edges(rec)) {
    bool hit = false;
    GdkWindowEdge edge = edge_at(w, ev->x, ev->y, &hit);
    if (hit) {
      gtk_window_begin_resize_drag(rec->window, edge, static_cast<gint>(ev->button), static_cast<gint>(ev->x_root),
                                   static_cast<gint>(ev->y_root), ev->time);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean on_motion(GtkWidget* w, GdkEventMotion* ev, gpointer) {
  ZARVO_ASSERT_MAIN_THREAD();
  WindowRec* rec = window_of_view(WEBKIT_WEB_VIEW(w));
  if (!can_resize_by_edges(rec)) return FALSE;
  bool hit = false;
  GdkWindowEdge edge = edge_at(w, ev->x, ev->y, &hit);
  if (!hit) return FALSE;
  static const std::map<GdkWindowEdge, const char*> kCursor = {
      {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize"}, {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize"},
      {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize"}, {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize"},
      {GDK_WINDOW_EDGE_NORTH, "n-resize"},       {GDK_WINDOW_EDGE_SOUTH, "s-resize"},
      {GDK_WINDOW_EDGE_WEST, "w-resize"},        {GDK_WINDOW_EDGE_EAST, "e-resize"}};
  auto cursor = GRef<GdkCursor>::adopt(gdk_cursor_new_from_name(gtk_widget_get_display(w), kCursor.at(edge)));
  gdk_window_set_cursor(gtk_widget_get_window(w), cursor.get());
  // Swallowed so the page does not set its own cursor over the edge.
  return TRUE;
}

// ---------------------------------------------------------------- files dropped from the desktop

// The view reads a drag's data as the drag enters, before any drop, and hands
// it to its page, whose drop events name no paths. The shell keeps the URI
// list of the drag in progress and, once the drag is dropped on the view,
// tells that window's page which local files it was. WebKit's own handlers
// run after these, so the page still sees its drag and drop events.

void deliver_drop(WindowRec& rec) {
  ZARVO_ASSERT_MAIN_THREAD();
  const std::vector<DroppedFile> files = local_dropped_files(rec.drag_in.uris);
  rec.drag_in = {};
  if (files.empty()) {
    log_info(kTarget, "a drop on window {} held no local file; ignored", rec.label);
    return;
  }
  // The user handed these files over, as if picked in a file dialog.
  for (const DroppedFile& f : files) local_file_access().allow_picked(f.path);
  log_info(kTarget, "{} file(s) dropped on window {}", files.size(), rec.label);
  run_in_view(rec, dispatch_script(kFileDropEvent, file_drop_payload(files)));
}

// A new drag (another context) starts with nothing known of it.
WindowRec::DragIn& drag_of(WindowRec& rec, GdkDragContext* context) {
  if (rec.drag_in.context.get() != context) rec.drag_in = {GRef<GdkDragContext>::share(context), {}, false, false};
  return rec.drag_in;
}

void on_drag_data_received(GtkWidget* w, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint, gpointer) {
  ZARVO_ASSERT_MAIN_THREAD();
  WindowRec* rec = window_of_view(WEBKIT_WEB_VIEW(w));
  if (!rec || !data || gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list")) return;
  WindowRec::DragIn& drag = drag_of(*rec, context);
  drag.uris.clear();
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) drag.uris.emplace_back(*u);
    g_strfreev(uris);
  }
  drag.have_uris = true;
  if (drag.dropped) deliver_drop(*rec);
}

gboolean on_drag_drop(GtkWidget* w, GdkDragContext* context, gint, gint, guint, gpointer) {
  ZARVO_ASSERT_MAIN_THREAD();
  WindowRec* rec = window_of_view(WEBKIT_WEB_VIEW(w));
  if (!rec) return FALSE;
  WindowRec::DragIn& drag = drag_of(*rec, context);
  drag.dropped = true;
  // A drag that offered no address list has nothing to deliver.
  const bool lists_uris = g_list_find(gdk_drag_context_list_targets(context),
                                      GDK_ATOM_TO_POINTER(gdk_atom_intern_static_string("text/uri-list"))) != nullptr;
  if (drag.have_uris) deliver_drop(*rec);
  else if (!lists_uris) rec->drag_in = {};
  return FALSE;  // the view goes on with the page's own drop
}

// ---------------------------------------------------------------- navigation

bool is_browser_address(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:") ||
         uri.starts_with("tel:");
}

// The page stays on the program's own scheme; web addresses go to the
// desktop's browser and anything else is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  ZARVO_ASSERT_MAIN_THREAD();
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (is_browser_address(target)) {
    open_externally(target);
  } else if (!target.empty() && target != "about:blank") {
    log_warn(kTarget, "navigation to {} refused", target);
  }
  return TRUE;
}

// New windows are never opened from the page; web links go to the browser.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  ZARVO_ASSERT_MAIN_THREAD();
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && is_browser_address(uri)) open_externally(uri);
  return nullptr;
}

// ---------------------------------------------------------------- script dialogs

// The confirm being asked; owned by the message box, so a box destroyed with
// its parent window (no answer) releases the page's dialog too.
struct PendingConfirm {
  WebKitScriptDialog* dialog;
  bool answered = false;
  ~PendingConfirm() {
    if (!answered) webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  }
};

// The page's alert shows a native message without waiting; its confirm asks
// natively and answers when the user has chosen.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  ZARVO_ASSERT_MAIN_THREAD();
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWidget* box = gtk_message_dialog_new(
      GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
      webkit_script_dialog_get_message(dialog));
  if (type == WEBKIT_SCRIPT_DIALOG_ALERT) {
    webkit_script_dialog_close(dialog);
    g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  } else {
    auto* pending = new PendingConfirm{webkit_script_dialog_ref(dialog)};
    g_object_set_data_full(G_OBJECT(box), "zarvo-confirm", pending,
                           [](gpointer p) { delete static_cast<PendingConfirm*>(p); });
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       ZARVO_ASSERT_MAIN_THREAD();
                       auto* p = static_cast<PendingConfirm*>(data);
                       webkit_script_dialog_confirm_set_confirmed(p->dialog, response == GTK_RESPONSE_OK);
                       webkit_script_dialog_close(p->dialog);
                       p->answered = true;
                       gtk_widget_destroy(GTK_WIDGET(d));  // frees p
                     }),
                     pending);
  }
  gtk_widget_show(box);
  return TRUE;
}

// ---------------------------------------------------------------- life of a window

void on_window_destroy(GtkWidget* w, gpointer) {
  ZARVO_ASSERT_MAIN_THREAD();
  if (!state()) return;
  auto& windows = state()->windows;
  for (auto it = windows.begin(); it != windows.end(); ++it) {
    if (GTK_WIDGET(it->second->window) == w) {
      windows.erase(it);
      return;
    }
  }
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  ZARVO_ASSERT_MAIN_THREAD();
  WindowRec* rec = window_of_view(view);
  log_error(kTarget, "web process of window {} ended ({}); reloading", rec ? rec->label : std::string("?"),
            static_cast<int>(reason));
  if (rec) uncover_now(rec->label, nullptr);
  webkit_web_view_reload(view);
}

// Mapping a widget raises its window above its siblings; under a cover, the
// view's window goes back below it.
void keep_cover_on_top(GtkWidget* view, gpointer) {
  WindowRec* rec = window_of_view(WEBKIT_WEB_VIEW(view));
  GdkWindow* below = gtk_widget_get_window(view);
  GdkWindow* cover = rec && rec->cover ? gtk_widget_get_window(rec->cover) : nullptr;
  if (!below || !cover) return;
  GdkWindow* level = gdk_window_get_parent(below);
  while (cover && gdk_window_get_parent(cover) != level) cover = gdk_window_get_parent(cover);
  if (cover) gdk_window_raise(cover);
}

// An unmapped view's page makes no picture of its empty page before asking for
// its document. Mapped from the start, that picture cost the page's process
// some 20 ms and the main thread, copying it into the view, some 35 ms more,
// while the page's request for its document waited behind it. Once the page
// has asked for a file after its document, its requests are on their way and
// the view is mapped to work and paint under the cover: its animation frames,
// which its first paint report waits for, run only there. Where the window
// is not shown yet, the view shows with it.
void release_view(WindowRec& rec) {
  if (!rec.view_held) return;
  rec.view_held = false;
  if (gtk_widget_get_visible(GTK_WIDGET(rec.window))) gtk_widget_show(GTK_WIDGET(rec.view));
}

// When each window's page has loaded, measured from the start of the shell: the
// one figure that tells a slow start apart from a slow page.
const std::chrono::steady_clock::time_point g_shell_started = std::chrono::steady_clock::now();

// A page that never reports its first paint (an old or broken page) still
// shows: its cover goes this long after the page loaded.
constexpr guint kCoverFallbackMs = 5000;

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  ZARVO_ASSERT_MAIN_THREAD();
  if (event != WEBKIT_LOAD_FINISHED) return;
  WindowRec* rec = window_of_view(view);
  // A page that asked for no file after its document shows now.
  if (rec) release_view(*rec);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_shell_started);
  log_info(kTarget, "window {} loaded its page in {} ms", rec ? rec->label : std::string("?"), ms.count());
  if (rec && rec->cover) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, kCoverFallbackMs, +[](gpointer data) -> gboolean {
      ZARVO_ASSERT_MAIN_THREAD();
      std::unique_ptr<std::string> label(static_cast<std::string*>(data));
      WindowRec* r = find_window(*label);
      if (r && r->cover) {
        log_warn(kTarget, "window {} has not reported its first paint; showing its page anyway", *label);
        uncover_now(*label, nullptr);
      }
      return G_SOURCE_REMOVE;
    }, new std::string(rec->label), nullptr);
  }
}

// The window's first frame on screen (its background, before any page):
// logged once, for the start-up benchmark.
gboolean on_first_draw(GtkWidget* w, cairo_t*, gpointer) {
  ZARVO_ASSERT_MAIN_THREAD();
  g_signal_handlers_disconnect_by_func(w, reinterpret_cast<gpointer>(&on_first_draw), nullptr);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_shell_started);
  for (auto& [label, rec] : state()->windows)
    if (GTK_WIDGET(rec->window) == w) log_info(kTarget, "window {} drew its first frame in {} ms", label, ms.count());
  return FALSE;
}

gboolean draw_cover(GtkWidget* cover, cairo_t* cr, gpointer data) {
  const auto* bg = static_cast<const Rgba*>(data);
  cairo_set_source_rgba(cr, bg->r, bg->g, bg->b, bg->a);
  cairo_paint(cr);
  (void)cover;
  return TRUE;
}

// Runs `shown` once after the window's next frame has been drawn.
void after_next_draw(GtkWidget* window, std::function<void()> shown) {
  auto* fn = new std::function<void()>(std::move(shown));
  g_signal_connect_data(
      window, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t*, gpointer data) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(data);
        // Once: the handler goes (and frees f) after running.
        auto run = std::move(*f);
        g_signal_handlers_disconnect_matched(w, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
        // The frame is drawn into the window when the handlers are done; the
        // caller learns of it from the next idle turn.
        g_idle_add_full(G_PRIORITY_HIGH_IDLE, +[](gpointer p) -> gboolean {
          std::unique_ptr<std::function<void()>> g(static_cast<std::function<void()>*>(p));
          if (*g) (*g)();
          return G_SOURCE_REMOVE;
        }, new std::function<void()>(std::move(run)), nullptr);
        return FALSE;
      }),
      fn, +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      G_CONNECT_AFTER);
  gtk_widget_queue_draw(window);
}

// Runs fn once, in the first frame in which the window draws: after that
// frame has been painted and sent to the X server, and before the toolkit
// ends the frame. Ending it waits on the server (on Xvfb about 30 ms, until
// the frame is drawn there); fn's work runs during that time instead of
// after it. The frame reaches the screen no later.
void during_first_frame_end(GtkWidget* window, std::function<void()> fn) {
  struct Hook {
    std::function<void()> fn;
    bool drawn = false;
  };
  using HookRef = std::shared_ptr<Hook>;
  auto hook = std::make_shared<Hook>(Hook{std::move(fn)});
  constexpr auto free_ref = +[](gpointer p, GClosure*) { delete static_cast<HookRef*>(p); };
  g_signal_connect_data(window, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t*, gpointer p) -> gboolean {
                          (*static_cast<HookRef*>(p))->drawn = true;
                          g_signal_handlers_disconnect_matched(w, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, p);
                          return FALSE;
                        }),
                        new HookRef(hook), free_ref, G_CONNECT_AFTER);
  // The window's frame clock exists once it is realized; its paint phase is
  // where the window draws, and the frame ends in the phase after it.
  auto on_paint = +[](GdkFrameClock* clock, gpointer p) {
    HookRef h = *static_cast<HookRef*>(p);
    if (!h->drawn || !h->fn) return;
    auto run = std::move(h->fn);
    h->fn = nullptr;
    g_signal_handlers_disconnect_matched(clock, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, p);
    gdk_display_flush(gdk_display_get_default());
    run();
  };
  auto hook_clock = [hook, on_paint, free_ref](GtkWidget* w) {
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(w))
      g_signal_connect_data(clock, "paint", G_CALLBACK(on_paint), new HookRef(hook), free_ref, G_CONNECT_AFTER);
  };
  if (gtk_widget_get_realized(window)) {
    hook_clock(window);
  } else {
    auto* pending = new std::function<void(GtkWidget*)>(hook_clock);
    g_signal_connect_data(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer p) {
                            auto* f = static_cast<std::function<void(GtkWidget*)>*>(p);
                            (*f)(w);
                            g_signal_handlers_disconnect_matched(w, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, p);
                          }),
                          pending, +[](gpointer p, GClosure*) { delete static_cast<std::function<void(GtkWidget*)>*>(p); },
                          G_CONNECT_AFTER);
  }
}

void place_overlay(WindowRec* rec) {
  GdkDisplay* d = gdk_display_get_default();
  GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
  if (!m && d) m = gdk_display_get_monitor(d, 0);
  if (!m) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(m, &area);
  const auto& def = state()->ctx.overlay_window;
  gtk_window_move(rec->window, area.x + area.width - def.width - 24, area.y + 24);
}

}  // namespace

// ---------------------------------------------------------------- registry

WindowRec* find_window(std::string_view label) {
  if (!state()) return nullptr;
  auto it = state()->windows.find(std::string(label));
  return it == state()->windows.end() ? nullptr : it->second.get();
}

WindowRec* window_of_view(WebKitWebView* view) {
  if (!state() || !view) return nullptr;
  for (auto& [label, rec] : state()->windows)
    if (rec->view == view) return rec.get();
  return nullptr;
}

bool is_app_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u == kAppOrigin || u.starts_with(std::string(kAppOrigin) + "/");
}

EventSink& events() { return g_events; }

std::string dispatch_script(std::string_view event, const std::string& payload_json) {
  return fmt::format("window.__ZARVO__ && window.__ZARVO__.dispatch({}, {});", dump_json(Json(std::string(event))),
                     payload_json.empty() ? "null" : payload_json);
}

void emit_to_window_now(const std::string& label, const std::string& script) {
  ZARVO_ASSERT_MAIN_THREAD();
  if (WindowRec* rec = find_window(label)) run_in_view(*rec, script);
}

void open_externally(const std::string& uri) {
  ZARVO_ASSERT_MAIN_THREAD();
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::string> uri(static_cast<std::string*>(data));
        GErrorPtr err;
        if (!g_app_info_launch_default_for_uri_finish(res, out(err)))
          log_warn(kTarget, "cannot open {}: {}", *uri, message_of(err, "?"));
      },
      new std::string(uri));
}

namespace {

// The web process releases what it holds without need (caches the page no
// longer uses, freed heap) only under memory pressure, by default above a
// third of the RAM: an idle window kept about 9 MB it could give back. Here
// it does so at every check (every 30 s) once above 20 MB, which it always
// is. The strict level, which also drops compiled script and so would slow
// the page afterwards, stays far above any real use, and the process is
// never killed for its size.
constexpr guint kWebMemoryLimitMb = 2000;
constexpr double kReleaseAboveFraction = 0.01;  // of the limit: 20 MB
constexpr double kStrictAboveFraction = 0.9;

WebKitWebContext* new_web_context() {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, kWebMemoryLimitMb);
  webkit_memory_pressure_settings_set_conservative_threshold(memory, kReleaseAboveFraction);
  webkit_memory_pressure_settings_set_strict_threshold(memory, kStrictAboveFraction);
  // The same context as the default one (its data in the same folders), with
  // the settings above, which can only be given at construction.
  auto* web = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  return web;
}

// Whether pages paint through shared memory: without the DMA-BUF renderer
// (WebKit's own switch, any value but "0" turns it off) the web process sends
// each painted region as a picture, which the view keeps and draws from.
bool pages_paint_through_shared_memory() {
  const char* off = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  return off && std::strcmp(off, "0") != 0;
}

// Under the cover the view's drawing is never seen, yet its first one copies a
// window-sized picture on the main thread just as the page asks for its files,
// and the page waits on none of it. Disconnected when the cover goes.
gboolean skip_draw_under_cover(GtkWidget*, cairo_t*, gpointer) { return TRUE; }

// The first window-sized picture drawn into an X window makes cairo set up the
// X shared memory it uploads through, and its pages are mapped in as they are
// first written: tens of milliseconds on a virtual machine. The view's first
// frame after the cover would be that picture; drawing one off screen while the
// main thread only waits for the web process moves the cost out of that frame.
// X11 only: on Wayland the toolkit draws into memory it shares with the
// compositor, without cairo's uploads.
void warm_up_uploads(GtkWindow* window) {
  const GType x11 = g_type_from_name("GdkX11Display");
  if (!x11 || !G_TYPE_CHECK_INSTANCE_TYPE(gtk_widget_get_display(GTK_WIDGET(window)), x11)) return;
  g_idle_add_full(G_PRIORITY_LOW, +[](gpointer p) -> gboolean {
    ZARVO_ASSERT_MAIN_THREAD();
    GtkWidget* w = GTK_WIDGET(p);
    GdkWindow* gw = gtk_widget_get_realized(w) ? gtk_widget_get_window(w) : nullptr;
    if (!gw) return G_SOURCE_REMOVE;
    const int scale = gdk_window_get_scale_factor(gw);
    const int width = gtk_widget_get_allocated_width(w), height = gtk_widget_get_allocated_height(w);
    cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width * scale, height * scale);
    cairo_surface_set_device_scale(picture, scale, scale);
    cairo_surface_t* target = gdk_window_create_similar_surface(gw, CAIRO_CONTENT_COLOR, width, height);
    cairo_t* cr = cairo_create(target);
    cairo_set_source_surface(cr, picture, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    cairo_surface_destroy(target);
    cairo_surface_destroy(picture);
    return G_SOURCE_REMOVE;
  }, g_object_ref(window), g_object_unref);
}

// The window's web view, added to container (the window, or the overlay under
// its cover), loading the window's page.
void attach_view(WindowRec& rec, const WindowDef& def, GtkWidget* container) {
  ZARVO_ASSERT_MAIN_THREAD();
  if (!state()->web) {
    state()->web = new_web_context();
    register_schemes(state()->web);
  }
  GtkWidget* view = webkit_web_view_new_with_context(state()->web);
  rec.view = WEBKIT_WEB_VIEW(view);
  GdkRGBA bg{def.background.r, def.background.g, def.background.b, def.background.a};
  webkit_web_view_set_background_color(rec.view, &bg);
  WebKitSettings* settings = webkit_web_view_get_settings(rec.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  gtk_widget_add_events(view, GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), nullptr);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  if (!def.user_style.empty()) {
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
        def.user_style.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(webkit_web_view_get_user_content_manager(rec.view), sheet);
    webkit_user_style_sheet_unref(sheet);
  }
  // With the DMA-BUF renderer the view's drawing takes part in the page's
  // frames, so there it draws under the cover as anywhere.
  const bool shared_memory = rec.cover && pages_paint_through_shared_memory();
  if (shared_memory) g_signal_connect(view, "draw", G_CALLBACK(skip_draw_under_cover), nullptr);
  // Loaded before the view joins the window: the page's process starts before
  // the toolkit's questions to the X server that joining asks, which wait while
  // the server draws the window's first frame (some 30 ms on Xvfb).
  const std::string url = std::string(kAppOrigin) + "/" + def.page;
  webkit_web_view_load_uri(rec.view, url.c_str());
  gtk_container_add(GTK_CONTAINER(container), view);
  if (rec.cover) {
    g_signal_connect_after(view, "map", G_CALLBACK(keep_cover_on_top), nullptr);
    rec.view_held = true;
  } else if (gtk_widget_get_visible(GTK_WIDGET(rec.window))) {
    gtk_widget_show(view);
  }
  if (shared_memory) warm_up_uploads(rec.window);
}

}  // namespace

WindowRec* create_window(const WindowDef& def, bool attach_to_app) {
  ZARVO_ASSERT_MAIN_THREAD();
  State* s = state();
  auto rec = std::make_unique<WindowRec>();
  rec->label = def.label;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  rec->window = GTK_WINDOW(win);
  gtk_window_set_title(rec->window, def.title.c_str());
  gtk_window_set_default_size(rec->window, def.width, def.height);
  if (def.min_width > 0 || def.min_height > 0) {
    GdkGeometry g{};
    g.min_width = def.min_width;
    g.min_height = def.min_height;
    gtk_window_set_geometry_hints(rec->window, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(rec->window, def.decorations);
  gtk_window_set_resizable(rec->window, def.resizable);
  if (def.center) gtk_window_set_position(rec->window, GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(rec->window, def.always_on_top);
  gtk_window_set_skip_taskbar_hint(rec->window, def.skip_taskbar);
  gtk_window_set_skip_pager_hint(rec->window, def.skip_taskbar);
  gtk_window_set_accept_focus(rec->window, def.focus);
  gtk_window_set_focus_on_map(rec->window, def.focus);
  if (def.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    if (GdkVisual* v = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, v);
    gtk_widget_set_app_paintable(win, TRUE);
  }
  if (attach_to_app && s->app) gtk_window_set_application(rec->window, s->app);

  g_signal_connect_after(win, "draw", G_CALLBACK(on_first_draw), nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroy), nullptr);
  if (def.label == "main") {
    // "is-active" follows the window manager's focus of the whole window
    // (a focus change between widgets inside it does not count).
    g_signal_connect(win, "notify::is-active", G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer) {
                       const bool active = gtk_window_is_active(GTK_WINDOW(w));
                       if (auto tell = app_ports().main_window_focus) tell(active);
                     }),
                     nullptr);
  }
  if (def.cover_until_first_paint) {
    // The window shows in the page's background at once; the view comes
    // under the cover once that first frame is drawn, is mapped there once its
    // page asks for its files (see release_view), and works and paints there
    // (an unmapped view would not run the page's animation frames), so the
    // page's first paint is ready the moment the cover goes.
    GtkWidget* overlay = gtk_overlay_new();
    rec->cover = gtk_drawing_area_new();
    auto* bg = new Rgba(def.background);
    g_signal_connect_data(rec->cover, "draw", G_CALLBACK(draw_cover), bg,
                          +[](gpointer p, GClosure*) { delete static_cast<Rgba*>(p); }, GConnectFlags(0));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), rec->cover);
    gtk_container_add(GTK_CONTAINER(win), overlay);
    auto attach = std::make_shared<std::function<void()>>([label = def.label, def] {
      WindowRec* r = find_window(label);
      if (r && !r->view) attach_view(*r, def, gtk_bin_get_child(GTK_BIN(r->window)));
    });
    during_first_frame_end(win, [attach] { (*attach)(); });
    // Should the window not be drawn soon (not mapped yet), the page loads anyway.
    g_timeout_add_full(G_PRIORITY_DEFAULT, 1000, +[](gpointer p) -> gboolean {
      (**static_cast<std::shared_ptr<std::function<void()>>*>(p))();
      return G_SOURCE_REMOVE;
    }, new std::shared_ptr<std::function<void()>>(attach), +[](gpointer p) {
      delete static_cast<std::shared_ptr<std::function<void()>>*>(p);
    });
  } else {
    attach_view(*rec, def, win);
  }
  WindowRec* created = rec.get();
  s->windows[def.label] = std::move(rec);
  return created;
}

void uncover_now(const std::string& label, std::function<void()> shown) {
  ZARVO_ASSERT_MAIN_THREAD();
  WindowRec* rec = find_window(label);
  if (!rec || !rec->cover) {
    if (shown) shown();
    return;
  }
  // Destroyed, not hidden: showing the window again must not bring it back.
  gtk_widget_destroy(rec->cover);
  rec->cover = nullptr;
  if (rec->view) {
    g_signal_handlers_disconnect_by_func(rec->view, reinterpret_cast<gpointer>(&skip_draw_under_cover), nullptr);
    g_signal_handlers_disconnect_by_func(rec->view, reinterpret_cast<gpointer>(&keep_cover_on_top), nullptr);
    release_view(*rec);
  }
  // What waits for the first paint starts once the page is on screen: its
  // threads and children would otherwise compete with that frame.
  std::function<void()> work;
  if (label == "main" && state()->after_first_paint) {
    work = std::move(state()->after_first_paint);
    state()->after_first_paint = nullptr;
  }
  auto then = [shown = std::move(shown), work = std::move(work)] {
    if (shown) shown();
    if (work) work();
  };
  if (!gtk_widget_get_mapped(GTK_WIDGET(rec->window))) return then();
  after_next_draw(GTK_WIDGET(rec->window), std::move(then));
}

void page_asks_for(WebKitWebView* view, const char* uri) {
  ZARVO_ASSERT_MAIN_THREAD();
  WindowRec* rec = window_of_view(view);
  if (!rec || !rec->view_held || !uri || g_strcmp0(uri, webkit_web_view_get_uri(view)) == 0) return;
  release_view(*rec);
}

void show_main_now() {
  ZARVO_ASSERT_MAIN_THREAD();
  WindowRec* rec = find_window("main");
  if (!rec) return;
  gtk_window_deiconify(rec->window);
  gtk_widget_show_all(GTK_WIDGET(rec->window));
  gtk_window_present(rec->window);
}

void open_logs_now() {
  ZARVO_ASSERT_MAIN_THREAD();
  if (!state()) return;
  if (WindowRec* rec = find_window("logs")) {
    gtk_widget_show_all(GTK_WIDGET(rec->window));
    gtk_window_deiconify(rec->window);
    gtk_window_present(rec->window);
    return;
  }
  WindowRec* rec = create_window(state()->ctx.logs_window, true);
  gtk_widget_show_all(GTK_WIDGET(rec->window));
}

}  // namespace zarvo::platform::shell

// ---------------------------------------------------------------- public

namespace zarvo::platform {

void show_main_window() { on_main_thread(shell::show_main_now); }

void open_logs_window() { on_main_thread(shell::open_logs_now); }

void hide_main_window() {
  on_main_thread([] {
    ZARVO_ASSERT_MAIN_THREAD();
    if (shell::WindowRec* rec = shell::find_window("main")) gtk_widget_hide(GTK_WIDGET(rec->window));
  });
}

void quit_application() {
  on_main_thread([] {
    ZARVO_ASSERT_MAIN_THREAD();
    if (auto* s = shell::state(); s && s->app) g_application_quit(G_APPLICATION(s->app));
  });
}

void restart_application() {
  on_main_thread([] {
    ZARVO_ASSERT_MAIN_THREAD();
    auto* s = shell::state();
    if (!s || !s->app) return;
    s->restart = true;
    g_application_quit(G_APPLICATION(s->app));
  });
}

void show_overlay_window() {
  on_main_thread([] {
    ZARVO_ASSERT_MAIN_THREAD();
    auto* s = shell::state();
    if (!s || !s->started) return;
    shell::WindowRec* rec = shell::find_window("overlay");
    if (!rec) rec = shell::create_window(s->ctx.overlay_window, false);
    shell::place_overlay(rec);
    gtk_widget_show_all(GTK_WIDGET(rec->window));
  });
}

void hide_overlay_window() {
  on_main_thread([] {
    ZARVO_ASSERT_MAIN_THREAD();
    if (shell::WindowRec* rec = shell::find_window("overlay")) gtk_widget_hide(GTK_WIDGET(rec->window));
  });
}

void emit_to_window(std::string label, std::string event, std::string payload_json) {
  on_main_thread([label = std::move(label), script = shell::dispatch_script(event, payload_json)] {
    shell::emit_to_window_now(label, script);
  });
}

}  // namespace zarvo::platform
