// The window shell on GTK 3 and WebKitGTK. Every toolkit and webview call in
// this file runs on the main thread; other threads reach it through
// on_main_thread and never wait for it.
#include "platform/shell.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "commands/builtin.hpp"
#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "commands/invocation.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "logger/log.hpp"
#include "platform/assets.hpp"
#include "platform/context.hpp"
#include "platform/deeplink.hpp"
#include "platform/local_files.hpp"
#include "platform/main_thread.hpp"
#include "platform/mime.hpp"
#include "platform/pathops.hpp"
#include "platform/permissions.hpp"
#include "settings/settings.hpp"

namespace zarvo::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "zarvo_client_lib";
// A command's arguments come from the page; this is far above any real one
// (a saved picture as a list of numbers) and keeps a runaway page from
// exhausting memory.
constexpr size_t kMaxBody = 256u << 20;
// Width of the grab area for resizing a frameless window.
constexpr int kResizeBorder = 6;

// --- Registrations from other subsystems (set before the shell runs).
std::mutex g_hooks_mutex;
std::function<void(bool)> g_save_clip;
std::vector<std::function<void()>> g_setup_steps;
UpdaterHandler g_updater;

struct Press {
  guint button = 0;
  double x_root = 0, y_root = 0;
  guint32 time = 0;
};

struct WindowRec {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  Press last_press;
};

// Main-thread state of the shell. Created once by run_shell and kept for the
// life of the process: callbacks queued from other threads may still arrive
// after the loop has ended.
struct Shell {
  AppContext ctx;
  std::vector<std::string> args;
  GtkApplication* app = nullptr;
  WebKitWebContext* web = nullptr;
  std::map<std::string, std::unique_ptr<WindowRec>> windows;
  bool started = false;
  bool restart = false;
};

Shell* g_shell = nullptr;
std::atomic<bool> g_loop_running{false};

WindowRec* find_window(std::string_view label) {
  if (!g_shell) return nullptr;
  auto it = g_shell->windows.find(std::string(label));
  return it == g_shell->windows.end() ? nullptr : it->second.get();
}

WindowRec* window_of_view(WebKitWebView* view) {
  if (!g_shell || !view) return nullptr;
  for (auto& [label, rec] : g_shell->windows)
    if (rec->view == view) return rec.get();
  return nullptr;
}

bool is_app_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u == kAppOrigin || u.starts_with(std::string(kAppOrigin) + "/");
}

// ---------------------------------------------------------------- responses

GInputStream* stream_of(std::string bytes) {
  auto* holder = new std::string(std::move(bytes));
  GBytes* b = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                         [](gpointer p) { delete static_cast<std::string*>(p); }, holder);
  GInputStream* s = g_memory_input_stream_new_from_bytes(b);
  g_bytes_unref(b);
  return s;
}

void finish(WebKitURISchemeRequest* req, guint status, const char* content_type, std::string body,
            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  const gint64 size = static_cast<gint64>(body.size());
  GInputStream* stream = stream_of(std::move(body));
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(resp, status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, content_type);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes h
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

const std::vector<std::pair<std::string, std::string>>& ipc_headers() {
  static const std::vector<std::pair<std::string, std::string>> h = {
      {"Access-Control-Allow-Origin", kAppOrigin},
      {"Access-Control-Allow-Methods", "POST"},
      {"Access-Control-Allow-Headers", "Content-Type"},
      {"Cache-Control", "no-store"},
  };
  return h;
}

// Finishes an ipc request: 200 with the JSON value, or 400 with the error text
// as a JSON string.
void answer_ipc(WebKitURISchemeRequest* req, bool ok, std::string json) {
  finish(req, ok ? 200 : 400, "application/json", std::move(json), ipc_headers());
}

void reject_ipc(WebKitURISchemeRequest* req, std::string_view text) {
  answer_ipc(req, false, dump_json(Json(std::string(text))));
}

// A responder whose answer, from whatever thread, finishes the request on the
// main thread.
Responder responder_for(WebKitURISchemeRequest* req) {
  g_object_ref(req);
  auto holder = std::shared_ptr<WebKitURISchemeRequest>(req, [](WebKitURISchemeRequest* r) {
    // The last reference may drop on a worker; the request belongs to the main thread.
    on_main_thread([r] { g_object_unref(r); });
  });
  return Responder([holder](bool ok, std::string json) {
    on_main_thread([holder, ok, json = std::move(json)]() mutable { answer_ipc(holder.get(), ok, std::move(json)); });
  });
}

// ---------------------------------------------------------------- events

void run_in_view(WindowRec& rec, const std::string& script) {
  if (!rec.view || !is_app_uri(webkit_web_view_get_uri(rec.view))) return;
  webkit_web_view_evaluate_javascript(rec.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

std::string dispatch_script(std::string_view event, const std::string& payload_json) {
  return fmt::format("window.__ZARVO__ && window.__ZARVO__.dispatch({}, {});", dump_json(Json(std::string(event))),
                     payload_json.empty() ? "null" : payload_json);
}

class ShellEvents final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    on_main_thread([script = dispatch_script(event, payload_json)] {
      if (!g_shell) return;
      for (auto& [label, rec] : g_shell->windows) run_in_view(*rec, script);
    });
  }
};

ShellEvents g_events;

// ---------------------------------------------------------------- windows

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
  WindowRec* rec = window_of_view(WEBKIT_WEB_VIEW(w));
  if (!rec || ev->type != GDK_BUTTON_PRESS) return FALSE;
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
  GdkCursor* c = gdk_cursor_new_from_name(gtk_widget_get_display(w), kCursor.at(edge));
  gdk_window_set_cursor(gtk_widget_get_window(w), c);
  if (c) g_object_unref(c);
  // Swallowed so the page does not set its own cursor over the edge.
  return TRUE;
}

void open_externally(const std::string& uri) {
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::string> uri(static_cast<std::string*>(data));
        GError* err = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(res, &err)) {
          log_warn(kTarget, "cannot open {}: {}", *uri, err ? err->message : "?");
          if (err) g_error_free(err);
        }
      },
      new std::string(uri));
}

bool is_browser_address(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:") ||
         uri.starts_with("tel:");
}

// The page stays on the program's own scheme; web addresses go to the
// desktop's browser and anything else is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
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

// The page's alert shows a native message without waiting; its confirm asks
// natively and answers when the user has chosen.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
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
    webkit_script_dialog_ref(dialog);
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* sd = static_cast<WebKitScriptDialog*>(data);
                       webkit_script_dialog_confirm_set_confirmed(sd, response == GTK_RESPONSE_OK);
                       webkit_script_dialog_close(sd);
                       webkit_script_dialog_unref(sd);
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     dialog);
  }
  gtk_widget_show(box);
  return TRUE;
}

// New windows are never opened from the page; web links go to the browser.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && is_browser_address(uri)) open_externally(uri);
  return nullptr;
}

void on_window_destroy(GtkWidget* w, gpointer) {
  if (!g_shell) return;
  for (auto it = g_shell->windows.begin(); it != g_shell->windows.end(); ++it) {
    if (GTK_WIDGET(it->second->window) == w) {
      g_shell->windows.erase(it);
      return;
    }
  }
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  WindowRec* rec = window_of_view(view);
  log_error(kTarget, "web process of window {} ended ({}); reloading",
            rec ? rec->label : std::string("?"), static_cast<int>(reason));
  webkit_web_view_reload(view);
}

// When each window's page has loaded, measured from the start of the shell: the
// one figure that tells a slow start apart from a slow page.
const std::chrono::steady_clock::time_point g_shell_started = std::chrono::steady_clock::now();

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  WindowRec* rec = window_of_view(view);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_shell_started);
  log_info(kTarget, "window {} loaded its page in {} ms", rec ? rec->label : std::string("?"), ms.count());
}

WindowRec* create_window(const WindowDef& def, bool attach_to_app) {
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
  if (attach_to_app && g_shell->app) gtk_window_set_application(rec->window, g_shell->app);

  GtkWidget* view = webkit_web_view_new_with_context(g_shell->web);
  rec->view = WEBKIT_WEB_VIEW(view);
  GdkRGBA bg{def.background.r, def.background.g, def.background.b, def.background.a};
  webkit_web_view_set_background_color(rec->view, &bg);
  WebKitSettings* s = webkit_web_view_get_settings(rec->view);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  gtk_widget_add_events(view, GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), nullptr);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroy), nullptr);

  const std::string url = std::string(kAppOrigin) + "/" + def.page;
  webkit_web_view_load_uri(rec->view, url.c_str());
  WindowRec* out = rec.get();
  g_shell->windows[def.label] = std::move(rec);
  return out;
}

void show_main_now() {
  WindowRec* rec = find_window("main");
  if (!rec) return;
  gtk_window_deiconify(rec->window);
  gtk_widget_show_all(GTK_WIDGET(rec->window));
  gtk_window_present(rec->window);
}

void open_logs_now() {
  if (!g_shell) return;
  if (WindowRec* rec = find_window("logs")) {
    gtk_widget_show_all(GTK_WIDGET(rec->window));
    gtk_window_deiconify(rec->window);
    gtk_window_present(rec->window);
    return;
  }
  WindowRec* rec = create_window(g_shell->ctx.logs_window, true);
  if (!rec) {
    std::fputs("logs window failed to open: cannot create the window\n", stderr);
    return;
  }
  gtk_widget_show_all(GTK_WIDGET(rec->window));
}

void place_overlay(WindowRec* rec) {
  GdkDisplay* d = gdk_display_get_default();
  GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
  if (!m && d) m = gdk_display_get_monitor(d, 0);
  if (!m) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(m, &area);
  const auto& def = g_shell->ctx.overlay_window;
  gtk_window_move(rec->window, area.x + area.width - def.width - 24, area.y + 24);
}

// ---------------------------------------------------------------- built-in operations

Json window_size_json(GtkWindow* w, bool inner) {
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  if (!inner) {
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w))) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gw, &frame);
      width = frame.width;
      height = frame.height;
    }
  }
  return {{"width", width * scale}, {"height", height * scale}};
}

void window_operation(WindowRec* caller, const std::string& op, const Json& args, Responder& r) {
  WindowRec* target = caller;
  if (args.is_object() && args.contains("label") && args["label"].is_string()) {
    target = find_window(args["label"].get<std::string>());
    if (!target) {
      r.reject(tr(fmt::format("Okno {} neexistuje", args["label"].get<std::string>()),
                  fmt::format("Window {} does not exist", args["label"].get<std::string>())));
      return;
    }
  }
  if (op == "get_all_windows") {
    Json labels = Json::array();
    for (auto& [label, rec] : g_shell->windows) labels.push_back(label);
    r.resolve(labels);
    return;
  }
  GtkWindow* w = target->window;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  const GdkWindowState state = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
  if (op == "minimize") gtk_window_iconify(w);
  else if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
    else if (gtk_window_get_resizable(w)) gtk_window_maximize(w);
  } else if (op == "close") gtk_window_close(w);
  else if (op == "hide") gtk_widget_hide(GTK_WIDGET(w));
  else if (op == "show") gtk_widget_show_all(GTK_WIDGET(w));
  else if (op == "set_focus") gtk_window_present(w);
  else if (op == "start_dragging") {
    const Press p = target->last_press;
    if (p.button != 0) {
      gtk_window_begin_move_drag(w, static_cast<gint>(p.button), static_cast<gint>(p.x_root),
                                 static_cast<gint>(p.y_root), p.time);
    }
  } else if (op == "is_maximized") return r.resolve(Json(static_cast<bool>(gtk_window_is_maximized(w))));
  else if (op == "is_minimized") return r.resolve(Json((state & GDK_WINDOW_STATE_ICONIFIED) != 0));
  else if (op == "is_fullscreen") return r.resolve(Json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0));
  else if (op == "is_focused") return r.resolve(Json(static_cast<bool>(gtk_window_is_active(w))));
  else if (op == "is_visible") return r.resolve(Json(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)))));
  else if (op == "is_decorated") return r.resolve(Json(static_cast<bool>(gtk_window_get_decorated(w))));
  else if (op == "is_resizable" || op == "is_maximizable")
    return r.resolve(Json(static_cast<bool>(gtk_window_get_resizable(w))));
  else if (op == "is_minimizable" || op == "is_closable" || op == "is_enabled") return r.resolve(Json(true));
  else if (op == "is_always_on_top") return r.resolve(Json((state & GDK_WINDOW_STATE_ABOVE) != 0));
  else if (op == "title") return r.resolve(Json(std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : "")));
  else if (op == "scale_factor") return r.resolve(Json(gtk_widget_get_scale_factor(GTK_WIDGET(w))));
  else if (op == "inner_size") return r.resolve(window_size_json(w, true));
  else if (op == "outer_size") return r.resolve(window_size_json(w, false));
  else if (op == "inner_position" || op == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    return r.resolve(Json{{"x", x * scale}, {"y", y * scale}});
  } else {
    return r.reject(tr(fmt::format("Operace plugin:window|{} není k dispozici", op),
                       fmt::format("plugin:window|{} is not available", op)));
  }
  r.resolve(nullptr);
}

Json filters_of(const Json& options) {
  if (options.is_object() && options.contains("filters") && options["filters"].is_array()) return options["filters"];
  return Json::array();
}

std::string string_opt(const Json& options, const char* key) {
  if (options.is_object() && options.contains(key) && options[key].is_string()) return options[key].get<std::string>();
  return {};
}

bool bool_opt(const Json& options, const char* key) {
  return options.is_object() && options.contains(key) && options[key].is_boolean() && options[key].get<bool>();
}

struct DialogCall {
  Responder responder;
  bool multiple = false;
  bool save = false;
};

void file_dialog(WindowRec* caller, bool save, const Json& args, Responder r) {
  const Json options = args.is_object() && args.contains("options") ? args["options"] : Json::object();
  const bool directory = bool_opt(options, "directory");
  const bool multiple = bool_opt(options, "multiple");
  std::string title = string_opt(options, "title");
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), caller ? caller->window : nullptr, action,
                                  nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, multiple && !save);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  for (const auto& f : filters_of(options)) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    std::string name = string_opt(f, "name");
    if (!name.empty()) gtk_file_filter_set_name(filter, name.c_str());
    if (f.contains("extensions") && f["extensions"].is_array()) {
      for (const auto& e : f["extensions"]) {
        if (!e.is_string()) continue;
        std::string pattern = "*." + e.get<std::string>();
        if (e.get<std::string>() == "*") pattern = "*";
        gtk_file_filter_add_pattern(filter, pattern.c_str());
        // File systems keep the letter case; offer both common spellings.
        gchar* upper = g_ascii_strup(pattern.c_str(), -1);
        gtk_file_filter_add_pattern(filter, upper);
        g_free(upper);
      }
    }
    gtk_file_chooser_add_filter(fc, filter);
  }
  const std::string default_path = string_opt(options, "defaultPath");
  if (!default_path.empty()) {
    fs::path p(default_path);
    if (save) {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      if (p.has_filename()) gtk_file_chooser_set_current_name(fc, p.filename().c_str());
    } else {
      gtk_file_chooser_set_current_folder(fc, p.c_str());
    }
  }
  auto* call = new DialogCall{std::move(r), multiple && !save, save};
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
                     Json result = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       Json list = Json::array();
                       for (GSList* it = files; it; it = it->next) {
                         const char* name = static_cast<const char*>(it->data);
                         // A path the user chose may be shown by the page afterwards.
                         if (!call->save) local_file_access().allow_picked(name);
                         list.push_back(utf8_lossy(name));
                       }
                       g_slist_free_full(files, g_free);
                       if (call->multiple) result = list;
                       else if (!list.empty()) result = list[0];
                     }
                     call->responder.resolve(result);
                     g_object_unref(d);
                   }),
                   call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void message_dialog(WindowRec* caller, const Json& args, Responder r) {
  const std::string message = string_opt(args, "message");
  const std::string title = string_opt(args, "title");
  const std::string kind = string_opt(args, "kind");
  const std::string buttons = string_opt(args, "buttons");
  GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  const bool ask = buttons == "OkCancel" || buttons == "YesNo";
  GtkWidget* box = gtk_message_dialog_new(caller ? caller->window : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                          buttons == "YesNo" ? GTK_BUTTONS_YES_NO
                                          : ask              ? GTK_BUTTONS_OK_CANCEL
                                                             : GTK_BUTTONS_OK,
                                          "%s", message.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  auto* call = new DialogCall{std::move(r)};
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
                     call->responder.resolve(Json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   call);
  gtk_widget_show(box);
}

void reveal_in_folder(const std::string& path, Responder r) {
  // The file manager's own interface selects the item; without one the
  // folder opens in the desktop's default application.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) {
    r.reject(tr(fmt::format("Neplatná cesta {}", path), fmt::format("Invalid path {}", path)));
    return;
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri);
  g_free(uri);
  struct Ctx {
    std::string path;
    Responder r;
  };
  auto* ctx = new Ctx{path, std::move(r)};
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  auto fallback = [](Ctx* c) {
    std::string folder = fs::path(c->path).parent_path().string();
    gchar* furi = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    if (furi) open_externally(furi);
    g_free(furi);
    c->r.resolve(nullptr);
  };
  if (!bus) {
    fallback(ctx);
    delete ctx;
    return;
  }
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                         [](GObject* src, GAsyncResult* res, gpointer data) {
                           std::unique_ptr<Ctx> c(static_cast<Ctx*>(data));
                           GError* err = nullptr;
                           GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
                           if (v) {
                             g_variant_unref(v);
                             c->r.resolve(nullptr);
                             return;
                           }
                           if (err) g_error_free(err);
                           std::string folder = fs::path(c->path).parent_path().string();
                           gchar* furi = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
                           if (furi) open_externally(furi);
                           g_free(furi);
                           c->r.resolve(nullptr);
                         },
                         ctx);
  g_object_unref(bus);
}

void opener_operation(const std::string& op, const Json& args, Responder r) {
  if (op == "open_url") {
    // The scope was checked with the permissions.
    open_externally(string_opt(args, "url"));
    r.resolve(nullptr);
    return;
  }
  const std::string path = string_opt(args, "path");
  if (path.empty() || !fs::path(path).is_absolute()) {
    r.reject(tr(fmt::format("Neplatná cesta {}", path), fmt::format("Invalid path {}", path)));
    return;
  }
  if (op == "reveal_item_in_dir") {
    reveal_in_folder(path, std::move(r));
    return;
  }
  if (op != "open_path") {
    r.reject(fmt::format("plugin:opener|{} is not available", op));
    return;
  }
  // Looking at the file is disk work: done on the blocking pool, the opening
  // itself back on the main thread.
  auto shared = std::make_shared<Responder>(std::move(r));
  rt::post_blocking([path, shared] {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
      shared->reject(tr(fmt::format("Soubor {} neexistuje", path), fmt::format("File {} does not exist", path)));
      return;
    }
    const OpenAction action = open_action_for(path, fs::is_directory(status));
    on_main_thread([path, shared, action] {
      if (action == OpenAction::Reveal) {
        log_info(kTarget, "not running {}: shown in its folder instead", path);
        reveal_in_folder(path, std::move(*shared));
        return;
      }
      gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
      if (uri) open_externally(uri);
      g_free(uri);
      shared->resolve(nullptr);
    });
  });
}

void builtin_operation(WindowRec* caller, const std::string& key, const Json& args, Responder r) {
  if (auto refusal = check_builtin({key, caller->label, true, &args})) {
    log_warn(kTarget, "refused {} from window {}: {}", key, caller->label, *refusal);
    r.reject(*refusal);
    return;
  }
  const auto bar = key.find('|');
  const std::string plugin = key.substr(7, bar - 7), op = key.substr(bar + 1);
  if (plugin == "window") return window_operation(caller, op, args, r);
  if (plugin == "path") {
    auto v = path_operation(op, args);
    if (v) r.resolve(*v);
    else r.reject(v.error().render());
    return;
  }
  if (plugin == "app") {
    if (op == "version") return r.resolve(Json(g_shell->ctx.version));
    if (op == "name") return r.resolve(Json(g_shell->ctx.product_name));
    if (op == "identifier") return r.resolve(Json(g_shell->ctx.identifier));
    if (op == "shell_version") return r.resolve(Json(fmt::format("{}.{}.{}", webkit_get_major_version(),
                                                                 webkit_get_minor_version(),
                                                                 webkit_get_micro_version())));
    if (op == "supports_multiple_windows") return r.resolve(Json(true));
  }
  if (plugin == "event" && (op == "emit" || op == "emit_to")) {
    const std::string event = string_opt(args, "event");
    if (event.empty()) return r.reject(tr("Chybí jméno události", "The event name is missing"));
    const std::string payload = args.contains("payload") ? dump_json(args["payload"]) : "null";
    if (op == "emit") {
      g_events.emit(event, payload);
    } else {
      std::string target = string_opt(args, "target");
      if (target.empty() && args.contains("target") && args["target"].is_object())
        target = string_opt(args["target"], "label");
      emit_to_window(target, event, payload);
    }
    return r.resolve(nullptr);
  }
  if (plugin == "dialog") {
    if (op == "open" || op == "save") return file_dialog(caller, op == "save", args, std::move(r));
    if (op == "message") return message_dialog(caller, args, std::move(r));
  }
  if (plugin == "opener") return opener_operation(op, args, std::move(r));
  if (plugin == "process" && op == "restart") {
    g_shell->restart = true;
    r.resolve(nullptr);
    g_application_quit(G_APPLICATION(g_shell->app));
    return;
  }
  if (plugin == "updater") {
    UpdaterHandler updater;
    {
      std::lock_guard lock(g_hooks_mutex);
      updater = g_updater;
    }
    if (!updater) return r.reject(tr("Aktualizace nejsou v tomto sestavení k dispozici",
                                     "Updates are not available in this build"));
    return updater(op, args, std::move(r));
  }
  r.reject(tr(fmt::format("Operace {} není k dispozici", key), fmt::format("{} is not available", key)));
}

// ---------------------------------------------------------------- schemes

// The request came from one of our windows showing the program's own page.
WindowRec* trusted_caller(WebKitURISchemeRequest* req) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  WindowRec* rec = window_of_view(view);
  if (!rec || !is_app_uri(webkit_web_view_get_uri(view))) return nullptr;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
    const char* origin = soup_message_headers_get_one(h, "Origin");
    if (origin && std::string_view(origin) != kAppOrigin) return nullptr;
  }
  return rec;
}

void serve_app(WebKitURISchemeRequest* req, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  const AssetEntry* entry = g_shell->ctx.assets.resolve(path ? path : "");
  if (!entry) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path ? path : "");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  auto bytes = decompress_asset(*entry);
  if (!bytes) {
    log_error(kTarget, "{}", bytes.error().render());
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s", bytes.error().render().c_str());
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  if (std::string_view(entry->mime) == "text/html")
    headers.emplace_back("Content-Security-Policy", g_shell->ctx.content_security_policy);
  finish(req, 200, entry->mime, std::move(*bytes), headers);
}

struct BodyRead {
  WebKitURISchemeRequest* req;
  GInputStream* stream;
  std::string body;
  std::string name;
  std::string label;
};

void handle_command(WebKitURISchemeRequest* req, const std::string& name, const std::string& label,
                    const std::string& body) {
  Json args = Json::object();
  if (!body.empty()) {
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) {
      reject_ipc(req, tr(fmt::format("Neplatné argumenty příkazu {}", name),
                         fmt::format("invalid args for command {}", name)));
      return;
    }
    args = std::move(*parsed);
  }
  if (name.starts_with("plugin:") && name.find('|') != std::string::npos) {
    WindowRec* caller = find_window(label);
    if (!caller) return reject_ipc(req, "window closed");
    builtin_operation(caller, name, args, responder_for(req));
    return;
  }
  Invocation inv;
  inv.name = name;
  inv.args = std::move(args);
  inv.window = label;
  inv.responder = responder_for(req);
  dispatch(std::move(inv));
}

void read_more(BodyRead* st);

void on_body_chunk(GObject* src, GAsyncResult* res, gpointer data) {
  auto* st = static_cast<BodyRead*>(data);
  GError* err = nullptr;
  GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(src), res, &err);
  if (!chunk) {
    reject_ipc(st->req, err ? err->message : "cannot read the request");
    if (err) g_error_free(err);
  } else if (g_bytes_get_size(chunk) == 0) {
    g_bytes_unref(chunk);
    handle_command(st->req, st->name, st->label, st->body);
  } else {
    gsize n = 0;
    const char* p = static_cast<const char*>(g_bytes_get_data(chunk, &n));
    if (st->body.size() + n > kMaxBody) {
      g_bytes_unref(chunk);
      reject_ipc(st->req, tr("Požadavek je příliš velký", "The request is too large"));
    } else {
      st->body.append(p, n);
      g_bytes_unref(chunk);
      read_more(st);
      return;
    }
  }
  g_object_unref(st->stream);
  g_object_unref(st->req);
  delete st;
}

void read_more(BodyRead* st) {
  g_input_stream_read_bytes_async(st->stream, 64 * 1024, G_PRIORITY_DEFAULT, nullptr, on_body_chunk, st);
}

void serve_ipc(WebKitURISchemeRequest* req, gpointer) {
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  WindowRec* caller = trusted_caller(req);
  if (!caller) {
    log_warn(kTarget, "command from a foreign page refused: {}", webkit_uri_scheme_request_get_uri(req));
    reject_ipc(req, tr("Příkazy přijímá program jen od své vlastní stránky",
                       "Commands are accepted only from the program's own page"));
    return;
  }
  if (method && std::string_view(method) == "OPTIONS") {
    finish(req, 204, "text/plain", "", ipc_headers());
    return;
  }
  if (!method || std::string_view(method) != "POST") {
    reject_ipc(req, tr("Příkazy se posílají metodou POST", "Commands are sent with POST"));
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(req);
  std::string name = percent_decode(raw_path && raw_path[0] == '/' ? raw_path + 1 : (raw_path ? raw_path : ""));
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(req);
  if (!stream) {
    handle_command(req, name, caller->label, "");
    return;
  }
  auto* st = new BodyRead{req, stream, {}, std::move(name), caller->label};
  g_object_ref(req);
  read_more(st);
}

// asset://localhost/<percent-encoded absolute path>: a local file the page may show.
void serve_local_file(WebKitURISchemeRequest* req, gpointer) {
  if (!trusted_caller(req)) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  // The raw address keeps the page's own encoding; decoded exactly once here.
  std::string uri = webkit_uri_scheme_request_get_uri(req);
  std::string rest = uri.substr(std::min(uri.size(), std::string("asset://localhost").size()));
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path = local_path_from_uri_path(rest);
  g_object_ref(req);
  rt::post_blocking([req, path] {
    auto checked = local_file_access().check(path);
    GFileInputStream* stream = nullptr;
    goffset size = -1;
    std::string mime;
    std::string failure;
    if (!checked) {
      failure = checked.error().render();
    } else {
      GFile* file = g_file_new_for_path(checked->c_str());
      GError* err = nullptr;
      stream = g_file_read(file, nullptr, &err);
      if (stream) {
        if (GFileInfo* info = g_file_input_stream_query_info(stream, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr)) {
          size = g_file_info_get_size(info);
          g_object_unref(info);
        }
        char head[64];
        gssize n = g_input_stream_read(G_INPUT_STREAM(stream), head, sizeof head, nullptr, nullptr);
        g_seekable_seek(G_SEEKABLE(stream), 0, G_SEEK_SET, nullptr, nullptr);
        mime = mime_type_for(checked->string(), std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
      } else {
        failure = err ? err->message : "cannot open";
        if (err) g_error_free(err);
      }
      g_object_unref(file);
    }
    if (!failure.empty()) log_warn(kTarget, "local file {} not served: {}", path, failure);
    on_main_thread([req, stream, size, mime, failure] {
      if (!stream) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "%s", failure.c_str());
        webkit_uri_scheme_request_finish_error(req, err);
        g_error_free(err);
      } else {
        WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), size);
        webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
        webkit_uri_scheme_request_finish_with_response(req, resp);
        g_object_unref(resp);
        g_object_unref(stream);
      }
      g_object_unref(req);
    });
  });
}

// ---------------------------------------------------------------- setup and start

void open_logs_hook() { open_logs_window(); }

fs::path executable_path() {
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) return appimage;
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path(g_shell->args.empty() ? "zarvo-client" : g_shell->args[0]) : p;
}

void setup_step() {
  set_app_handle(&g_events);

  SchemeRegistration reg;
  reg.exe = executable_path();
  reg.data_home = user_data_dir().value_or(fs::current_path() / ".local/share");
  reg.config_home = user_config_dir().value_or(fs::current_path() / ".config");
  if (gchar* x = g_find_program_in_path("xdg-mime")) {
    reg.xdg_mime = x;
    g_free(x);
  }
  rt::post_blocking([reg] {
    auto st = register_url_scheme(reg);
    if (!st) log_warn(kTarget, "zarvo:// registration failed: {}", st.error().render());
  });
  log_debug(kTarget, "window ready, resources in {}", path_to_utf8(reg.exe.parent_path()));

  std::vector<std::function<void()>> steps;
  {
    std::lock_guard lock(g_hooks_mutex);
    steps = g_setup_steps;
  }
  for (auto& step : steps) step();
}

void on_second_instance(const std::vector<std::string>& args) {
  SecondStart s = decide_second_start(args);
  switch (s.action) {
    case SecondStart::DeepLink:
      emit_event("deep-link", Json(utf8_lossy(s.link)));
      show_main_now();
      break;
    case SecondStart::SaveClip: {
      std::function<void(bool)> hook;
      {
        std::lock_guard lock(g_hooks_mutex);
        hook = g_save_clip;
      }
      if (hook) hook(true);
      break;
    }
    case SecondStart::ShowMain:
      show_main_now();
      break;
  }
}

int on_command_line(GApplication*, GApplicationCommandLine* cmd, gpointer) {
  if (g_application_command_line_get_is_remote(cmd)) {
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmd, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    on_second_instance(args);
    return 0;
  }
  if (!g_shell->started) {
    g_shell->started = true;
    for (const auto& def : g_shell->ctx.windows) {
      WindowRec* rec = create_window(def, true);
      gtk_widget_show_all(GTK_WIDGET(rec->window));
    }
    setup_step();
  }
  return 0;
}

void on_startup(GApplication*, gpointer) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: rgb(8, 8, 10); }", -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  g_shell->web = webkit_web_context_get_default();
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(g_shell->web);
  for (const char* scheme : {"app", "ipc", "asset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme);
  }
  webkit_web_context_register_uri_scheme(g_shell->web, "app", serve_app, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(g_shell->web, "ipc", serve_ipc, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(g_shell->web, "asset", serve_local_file, nullptr, nullptr);
}

// The context is built on a thread of its own with a large stack, as start-up
// asks; the main thread waits for it.
bool build_context_on_big_stack(AppContext& out) {
  struct Job {
    AppContext* out;
  } job{&out};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        *j->out = app_context(page_assets());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(thread, nullptr);
  return true;
}

void install_local_file_roots() {
  local_file_access().add_roots_provider([] { return std::vector<fs::path>{data_dir()}; });
  // The background pictures the user chose are kept in the page's settings.
  local_file_access().add_files_provider([] {
    std::vector<fs::path> files;
    auto s = load_settings();
    if (s->ui && s->ui->is_object()) {
      for (const char* key : {"bgImage", "heroBgImage"}) {
        auto it = s->ui->find(key);
        if (it != s->ui->end() && it->is_string() && !it->get<std::string>().empty())
          files.emplace_back(it->get<std::string>());
      }
    }
    return files;
  });
}

}  // namespace

// ---------------------------------------------------------------- public

void set_save_clip_hook(std::function<void(bool notify)> hook) {
  std::lock_guard lock(g_hooks_mutex);
  g_save_clip = std::move(hook);
}

void add_setup_step(std::function<void()> step) {
  std::lock_guard lock(g_hooks_mutex);
  g_setup_steps.push_back(std::move(step));
}

void set_updater_handler(UpdaterHandler handler) {
  std::lock_guard lock(g_hooks_mutex);
  g_updater = std::move(handler);
}

void show_main_window() { on_main_thread(show_main_now); }

void open_logs_window() { on_main_thread(open_logs_now); }

void show_overlay_window() {
  on_main_thread([] {
    if (!g_shell || !g_shell->started) return;
    WindowRec* rec = find_window("overlay");
    if (!rec) rec = create_window(g_shell->ctx.overlay_window, false);
    place_overlay(rec);
    gtk_widget_show_all(GTK_WIDGET(rec->window));
  });
}

void hide_overlay_window() {
  on_main_thread([] {
    if (WindowRec* rec = find_window("overlay")) gtk_widget_hide(GTK_WIDGET(rec->window));
  });
}

void emit_to_window(std::string label, std::string event, std::string payload_json) {
  on_main_thread([label = std::move(label), script = dispatch_script(event, payload_json)] {
    if (WindowRec* rec = find_window(label)) run_in_view(*rec, script);
  });
}

int run_shell(const std::vector<std::string>& args) {
  // The webview keeps the page's local storage under the program's name.
  g_set_prgname("zarvo-client");
  g_set_application_name("Zarvo Client");

  auto* shell = new Shell();  // lives as long as the process
  shell->args = args;
  if (!build_context_on_big_stack(shell->ctx)) {
    std::fputs("error while building Zarvo Client: cannot start the context thread\n", stderr);
    return 1;
  }
  g_shell = shell;
  set_process_args(args);
  set_open_logs_window_hook(&open_logs_hook);
  install_local_file_roots();

  shell->app = gtk_application_new(shell->ctx.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(shell->app, "command-line", G_CALLBACK(on_command_line), nullptr);
  g_signal_connect(shell->app, "startup", G_CALLBACK(on_startup), nullptr);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());

  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(shell->app), nullptr, &err)) {
    std::fprintf(stderr, "error while building Zarvo Client: %s\n", err ? err->message : "registration failed");
    if (err) g_error_free(err);
    return 1;
  }
  if (g_application_get_is_remote(G_APPLICATION(shell->app))) {
    // Another copy runs: it gets this start's arguments and working directory.
    return g_application_run(G_APPLICATION(shell->app), argc, argv.data());
  }

  // Only now is this the one windowed copy, the only one that starts the log afresh.
  log_start_fresh();
  g_loop_running = true;
  const int status = g_application_run(G_APPLICATION(shell->app), argc, argv.data());
  g_loop_running = false;

  if (shell->restart) {
    // The bus name goes with this image, so the new one becomes the primary copy.
    write_log_line("INFO", kTarget, "restarting");
    std::vector<std::string> again = args;
    std::vector<char*> av;
    for (auto& a : again) av.push_back(a.data());
    av.push_back(nullptr);
    execv("/proc/self/exe", av.data());
    std::fprintf(stderr, "restart failed: %s\n", g_strerror(errno));
    return 1;
  }
  return status;
}

}  // namespace zarvo::platform
