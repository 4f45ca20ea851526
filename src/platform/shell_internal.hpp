#pragma once
// What the rooms of the shell share: the main-thread state, the window
// registry and the hand-offs between start-up, windows, schemes and built-in
// operations. Everything here is used on the main thread only.
#include <mutex>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/invocation.hpp"
#include "core/json.hpp"
#include "core/task_scope.hpp"
#include "platform/context.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/main_thread.hpp"
#include "platform/shell.hpp"

namespace zarvo {
class EventSink;
}

namespace zarvo::platform::shell {

inline constexpr std::string_view kTarget = "zarvo_client_lib";

struct Press {
  guint button = 0;
  double x_root = 0, y_root = 0;
  guint32 time = 0;
};

struct WindowRec {
  std::string label;
  GtkWindow* window = nullptr;  // owned by the toolkit (destroyed with the window)
  WebKitWebView* view = nullptr;
  // Over the view until the page reports its first paint; null after.
  GtkWidget* cover = nullptr;
  // A covered view stays unmapped until its page has asked for its first file
  // after the document (see release_view).
  bool view_held = false;
  Press last_press;
  // A drag from the desktop over the view: its addresses once the toolkit has
  // read them, and whether it was dropped before they arrived.
  struct DragIn {
    GRef<GdkDragContext> context;
    std::vector<std::string> uris;
    bool have_uris = false;
    bool dropped = false;
  };
  DragIn drag_in;
};

// Main-thread state of the shell. Created once by run_shell and kept for the
// life of the process: callbacks queued from other threads may still arrive
// after the loop has ended.
struct State {
  AppContext ctx;
  std::vector<std::string> args;
  // What the shell reaches of the App; dispatch and updater are emptied once
  // the App has stopped (see app_ports()).
  ShellPorts ports;
  std::mutex ports_mutex;
  GtkApplication* app = nullptr;
  WebKitWebContext* web = nullptr;
  std::map<std::string, std::unique_ptr<WindowRec>> windows;
  // The data folder as resolved when the shell started: what the page may
  // read and where picked pictures are kept, whatever the page saves later.
  std::filesystem::path data_root;
  bool started = false;
  bool restart = false;
  // What a restart starts: read when the shell started, before an update
  // may replace the file.
  std::filesystem::path restart_program;
  // Work that waits until the main window shows its page (desktop
  // registration); run once.
  std::function<void()> after_first_paint;
  // The shell's own work off the main thread (file checks, copies, serving
  // local files, the desktop registration); stopped when the loop has ended,
  // before the App stops the pools.
  zarvo::rt::TaskScope work{"shell"};
};

// Runs fn on the blocking pool in the shell's scope; false, with fn not run,
// once the shell stops.
bool run_off_main(std::function<void()> fn);

// Null before run_shell built it.
State* state();

// --- What the shell reaches of the App (shell.cpp); a copy, taken under the
// state's lock: empty functions before run_shell and after the App stopped.
ShellPorts app_ports();
// Hands the page's command to the App, or answers it as unknown once the App
// has stopped.
void dispatch_to_app(Invocation&& inv);

// --- Windows (shell_windows.cpp).
WindowRec* find_window(std::string_view label);
WindowRec* window_of_view(WebKitWebView* view);
bool is_app_uri(const char* uri);
WindowRec* create_window(const WindowDef& def, bool attach_to_app);
void show_main_now();
// The page of the window has painted: its cover goes, and shown runs once the
// window has drawn the page (at once when there is nothing to uncover).
void uncover_now(const std::string& label, std::function<void()> shown);
// The covered view of the window whose page is asking for the file at uri
// is mapped, unless uri is the page's document itself. See release_view.
void page_asks_for(WebKitWebView* view, const char* uri);
void open_logs_now();
// Events to every window; installed as the commands' event sink.
EventSink& events();
void emit_to_window_now(const std::string& label, const std::string& script);
std::string dispatch_script(std::string_view event, const std::string& payload_json);
void open_externally(const std::string& uri);

// --- Schemes (shell_schemes.cpp).
void register_schemes(WebKitWebContext* web);

// --- Built-in operations (shell_operations.cpp).
// key: "plugin:<plugin>|<op>", already known to be well-formed.
void builtin_operation(WindowRec* caller, const std::string& key, const Json& args, Responder r);

}  // namespace zarvo::platform::shell
