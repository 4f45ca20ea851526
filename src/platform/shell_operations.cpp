// The built-in operations the page calls as "plugin:<plugin>|<op>". Which ones
// exist, who may call them and which handler carries each out is one table
// (permissions.cpp); this file holds the handlers.
#include <array>

#include <fmt/format.h>

#include "commands/events.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "logger/log.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/local_files.hpp"
#include "platform/pathops.hpp"
#include "platform/permissions.hpp"
#include "platform/shell_internal.hpp"
#include "settings/settings.hpp"

namespace zarvo::platform::shell {

namespace {

namespace fs = std::filesystem;

// What a handler gets from builtin_operation. It lives on that function's stack, and key and args
// only point at the caller's data, so a handler that answers later must copy what it needs and
// move the responder out before returning.
struct Call {
  WindowRec* caller;
  std::string_view key;
  std::string op;  // the part after '|'
  const Json& args;
  Responder responder;
};

// A missing key, a value of another type and options that are not an object all give an empty
// string, so callers cannot tell "absent" from "empty". The contains test must come first, because
// a const object cannot create a missing key.
std::string string_opt(const Json& options, const char* key) {
  if (options.is_object() && options.contains(key) && options[key].is_string()) return options[key].get<std::string>();
  return {};
}

// Only a JSON true counts; 1 or the string "true" reads as false.
bool bool_opt(const Json& options, const char* key) {
  return options.is_object() && options.contains(key) && options[key].is_boolean() && options[key].get<bool>();
}

// Serves both as the table's entry for unavailable operations and as the last resort of handlers
// that do not know the op they were given.
void not_available(Call& c) {
  c.responder.reject(tr(fmt::format("Operace {} není k dispozici", c.key), fmt::format("{} is not available", c.key)));
}

// ---------------------------------------------------------------- window

Json window_size_json(GtkWindow* w, bool inner) {
  // GTK measures in logical pixels and the page is answered in device pixels, so 800x600 at scale
  // 2 is reported as 1600x1200.
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  // The outer size includes the window manager's frame, which only the GdkWindow knows. A window
  // not yet realized has none and keeps the size read above.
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

// Queries return from their own branch with a value, while actions fall through to the null answer
// at the end. A new query that forgets to return would be answered twice.
void window_operation(Call& c) {
  Responder& r = c.responder;
  const std::string& op = c.op;
  WindowRec* target = c.caller;
  // Without a string label the operation applies to the calling window. A label that names no
  // window is rejected instead of falling back to the caller, so an operation never hits the wrong
  // window.
  if (c.args.is_object() && c.args.contains("label") && c.args["label"].is_string()) {
    const std::string label = c.args["label"].get<std::string>();
    target = find_window(label);
    if (!target)
      return r.reject(tr(fmt::format("Okno {} neexistuje", label), fmt::format("Window {} does not exist", label)));
  }
  // Needs no target of its own, but a label in the arguments has already been looked up, so an
  // unknown one rejects this query too.
  if (op == "get_all_windows") {
    Json labels = Json::array();
    for (auto& [label, rec] : state()->windows) labels.push_back(label);
    return r.resolve(labels);
  }
  GtkWindow* w = target->window;
  // Null until the window is realized. The state is then taken as 0, and the minimized, fullscreen
  // and always-on-top queries answer false.
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  const GdkWindowState st = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
  if (op == "minimize") gtk_window_iconify(w);
  else if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
    // A maximized window can be restored even if it is not resizable; only maximizing asks for
    // resizability. Otherwise nothing changes and the call still succeeds.
    if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
    else if (gtk_window_get_resizable(w)) gtk_window_maximize(w);
  } else if (op == "close") gtk_window_close(w);
  else if (op == "hide") gtk_widget_hide(GTK_WIDGET(w));
  else if (op == "show") gtk_widget_show_all(GTK_WIDGET(w));
  else if (op == "set_focus") gtk_window_present(w);
  else if (op == "start_dragging") {
    // The press that started the drag reached the window before this call.
    const Press p = target->last_press;
    // GDK numbers buttons from 1, so 0 means there is no press to continue. The window manager
    // takes over the drag from the button, root position and time of the real press.
    if (p.button != 0)
      gtk_window_begin_move_drag(w, static_cast<gint>(p.button), static_cast<gint>(p.x_root),
                                 static_cast<gint>(p.y_root), p.time);
  } else if (op == "is_maximized") return r.resolve(Json(static_cast<bool>(gtk_window_is_maximized(w))));
  else if (op == "is_minimized") return r.resolve(Json((st & GDK_WINDOW_STATE_ICONIFIED) != 0));
  else if (op == "is_fullscreen") return r.resolve(Json((st & GDK_WINDOW_STATE_FULLSCREEN) != 0));
  else if (op == "is_focused") return r.resolve(Json(static_cast<bool>(gtk_window_is_active(w))));
  else if (op == "is_visible") return r.resolve(Json(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)))));
  else if (op == "is_decorated") return r.resolve(Json(static_cast<bool>(gtk_window_get_decorated(w))));
  else if (op == "is_resizable" || op == "is_maximizable")
    return r.resolve(Json(static_cast<bool>(gtk_window_get_resizable(w))));
  else if (op == "is_minimizable" || op == "is_closable" || op == "is_enabled") return r.resolve(Json(true));
  else if (op == "is_always_on_top") return r.resolve(Json((st & GDK_WINDOW_STATE_ABOVE) != 0));
  else if (op == "title") return r.resolve(Json(std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : "")));
  else if (op == "scale_factor") return r.resolve(Json(gtk_widget_get_scale_factor(GTK_WIDGET(w))));
  else if (op == "inner_size") return r.resolve(window_size_json(w, true));
  else if (op == "outer_size") return r.resolve(window_size_json(w, false));
  else if (op == "inner_position" || op == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    // Scaled like the sizes: x = 100 at scale 2 is answered as 200.
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    return r.resolve(Json{{"x", x * scale}, {"y", y * scale}});
  } else {
    // Returns here so that the rejected call does not also reach the resolve below.
    return not_available(c);
  }
  // Says that the action was requested, not that it is finished: minimizing, maximizing and the
  // like are carried out later by the window manager.
  r.resolve(nullptr);
}

// ---------------------------------------------------------------- small ones

void path_op(Call& c) {
  auto v = path_operation(c.op, c.args);
  if (v) c.responder.resolve(*v);
  else c.responder.reject(v.error().render());
}

void app_op(Call& c) {
  const AppContext& ctx = state()->ctx;
  if (c.op == "version") return c.responder.resolve(Json(ctx.version));
  if (c.op == "name") return c.responder.resolve(Json(ctx.product_name));
  if (c.op == "identifier") return c.responder.resolve(Json(ctx.identifier));
  // These functions report the WebKitGTK library loaded at run time, which may be newer than the
  // headers the program was built with.
  if (c.op == "shell_version")
    return c.responder.resolve(Json(fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                                webkit_get_micro_version())));
  if (c.op == "supports_multiple_windows") return c.responder.resolve(Json(true));
  not_available(c);
}

// "emit" goes through the event hub, while any other op routed here is delivered to one window as
// a script.
void event_op(Call& c) {
  const std::string event = string_opt(c.args, "event");
  // Also turns away arguments that are not an object, since string_opt gives an empty string for
  // them. The lines below rely on that when they look into args directly.
  if (event.empty()) return c.responder.reject(tr("Chybí jméno události", "The event name is missing"));
  // The payload travels on as JSON text, so a missing one becomes the literal null.
  const std::string payload = c.args.contains("payload") ? dump_json(c.args["payload"]) : "null";
  if (c.op == "emit") {
    events().emit(event, payload);
  } else {
    // The target may be a plain string or an object with a label: "main" and {"label": "main"}
    // both lead to the window main.
    std::string target = string_opt(c.args, "target");
    if (target.empty() && c.args.contains("target") && c.args["target"].is_object())
      target = string_opt(c.args["target"], "label");
    emit_to_window_now(target, dispatch_script(event, payload));
  }
  c.responder.resolve(nullptr);
}

// The flag is set and the page answered before quitting, so both are in place when the
// application's main loop ends.
void restart_op(Call& c) {
  state()->restart = true;
  c.responder.resolve(nullptr);
  g_application_quit(G_APPLICATION(state()->app));
}

void updater_op(Call& c) {
  auto updater = app_ports().updater;
  if (!updater)
    return c.responder.reject(
        tr("Aktualizace nejsou v tomto sestavení k dispozici", "Updates are not available in this build"));
  // The responder now belongs to the updater, which has to answer; c must not be used for that any
  // more.
  updater(c.op, c.args, std::move(c.responder));
}

// ---------------------------------------------------------------- dialogs

// What an open dialog answers through; owned by the dialog object, so a
// dialog destroyed without an answer (its window closed) fails the page's call
// instead of leaking it.
struct DialogCall {
  Responder responder;
  // Decides the shape of the answer: a list even for a single pick, or else one path or null.
  bool multiple = false;
  bool save = false;
  bool keep_copy = false;
};

// Hands call over to the dialog, which deletes it when finalized. The response handlers look it up
// under the same key, and attaching a second call to one dialog would delete the first.
void attach_call(gpointer dialog, DialogCall* call) {
  g_object_set_data_full(G_OBJECT(dialog), "zarvo-call", call, [](gpointer p) { delete static_cast<DialogCall*>(p); });
}

// Pictures picked as backgrounds are copied into the data folder (off the
// main thread) and the page gets the copy's path: the page may show the copy,
// never the place it came from.
void answer_with_copies(Responder r, std::vector<std::string> picked, bool multiple) {
  // Shared because either the job or, if it never starts, the refusal at the end has to answer.
  auto shared = std::make_shared<Responder>(std::move(r));
  // Read here on the main thread and copied into the job, which then does not touch the shell's
  // state.
  const fs::path data = state()->data_root;
  auto refused = shared;
  bool started = run_off_main([shared, picked = std::move(picked), multiple, data] {
    Json list = Json::array();
    for (const auto& p : picked) {
      // The first failure rejects the whole call. With three pictures and a failure on the second,
      // the first copy has been made and the third is not tried.
      auto copy = keep_picked_copy(p, data);
      if (!copy) {
        log_error(kTarget, "{}", copy.error().render());
        return shared->reject(copy.error().render());
      }
      list.push_back(path_to_utf8(*copy));
    }
    if (multiple) shared->resolve(list);
    else shared->resolve(list.empty() ? Json(nullptr) : list[0]);
  });
  if (!started) refused->reject(tr("Operace byla zrušena", "The operation was cancelled"));
}

// Runs once for each file dialog, takes the answer from it, replies to the page and gives up the
// dialog's reference.
void on_file_dialog_response(GtkNativeDialog* d, gint response, gpointer) {
  ZARVO_ASSERT_MAIN_THREAD();
  auto* call = static_cast<DialogCall*>(g_object_get_data(G_OBJECT(d), "zarvo-call"));
  std::vector<std::string> names;
  // Any other response, such as Cancel or closing the dialog, leaves names empty and is answered
  // as "nothing chosen", not as an error.
  if (response == GTK_RESPONSE_ACCEPT) {
    // The list and its strings belong to the caller: the names are copied out first, then both are
    // freed together.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
    for (GSList* it = files; it; it = it->next) names.emplace_back(static_cast<const char*>(it->data));
    g_slist_free_full(files, g_free);
  }
  // The copying finishes after this function has returned, so the responder is moved out of call
  // before the dialog frees it. A cancelled pick has nothing to copy and takes the other branch.
  if (call->keep_copy && !names.empty()) {
    answer_with_copies(std::move(call->responder), std::move(names), call->multiple);
  } else {
    Json list = Json::array();
    std::function<void(const std::filesystem::path&)> save_chosen;
    if (call->save) save_chosen = shell::app_ports().save_chosen;
    for (const auto& name : names) {
      // A path the user chose may be shown by the page afterwards; one they
      // chose to save to may be written (and replaced) by the commands.
      if (!call->save) local_file_access().allow_picked(name);
      else if (save_chosen) save_chosen(name);
      // The access above is granted for the name's raw bytes. JSON text must be UTF-8, so the page
      // gets a converted form, which differs if the name holds other bytes.
      list.push_back(utf8_lossy(name));
    }
    // One picked file gives ["/a.png"] when multiple is set and "/a.png" when not; a cancelled
    // dialog gives [] or null.
    Json result = nullptr;
    if (call->multiple) result = list;
    else if (!list.empty()) result = list[0];
    call->responder.resolve(result);
  }
  g_object_unref(d);  // the reference the dialog was created with; frees call
}

// Builds and shows the dialog, then returns at once. The page's call stays open in the attached
// DialogCall until the response or the window's destruction settles it.
void file_dialog(Call& c) {
  const bool save = c.op == "save";
  // Missing options become an empty object, so each setting below falls back to its default.
  const Json options = c.args.is_object() && c.args.contains("options") ? c.args["options"] : Json::object();
  const bool directory = bool_opt(options, "directory");
  // Saving always names one file, so the flag is dropped there, which also keeps the answer a
  // single path.
  const bool multiple = bool_opt(options, "multiple") && !save;
  // "copyToDataFolder": a picture for the page's background (see answer_with_copies).
  const bool keep_copy = bool_opt(options, "copyToDataFolder") && !save && !directory;
  const std::string title = string_opt(options, "title");
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(),
                                                              c.caller->window, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, multiple);
  // GTK then asks about replacing an existing file before it reports the choice as accepted.
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  if (options.contains("filters") && options["filters"].is_array()) {
    for (const auto& f : options["filters"]) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      const std::string name = string_opt(f, "name");
      if (!name.empty()) gtk_file_filter_set_name(filter, name.c_str());
      if (f.contains("extensions") && f["extensions"].is_array()) {
        for (const auto& e : f["extensions"]) {
          if (!e.is_string()) continue;
          // "png" becomes "*.png", joined below by "*.PNG". A lone "*" stays as it is, because
          // "*.*" would hide names without a dot.
          const std::string pattern = e.get<std::string>() == "*" ? "*" : "*." + e.get<std::string>();
          gtk_file_filter_add_pattern(filter, pattern.c_str());
          // File systems keep the letter case; offer both common spellings.
          GCharPtr upper(g_ascii_strup(pattern.c_str(), -1));
          gtk_file_filter_add_pattern(filter, upper.get());
        }
      }
      gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
    }
  }
  const std::string default_path = string_opt(options, "defaultPath");
  if (!default_path.empty()) {
    fs::path p(default_path);
    // For saving, "/tmp/out/report.txt" is split into the folder /tmp/out and the suggested name
    // report.txt, and a bare "report.txt" sets the name alone. For opening, the whole path is
    // taken as the folder.
    if (save) {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      if (p.has_filename()) gtk_file_chooser_set_current_name(fc, p.filename().c_str());
    } else {
      gtk_file_chooser_set_current_folder(fc, p.c_str());
    }
  }
  // Attached before the dialog is shown, since the response handler expects to find it. The values
  // must stay in the order of DialogCall's fields.
  attach_call(chooser, new DialogCall{std::move(c.responder), multiple, save, keep_copy});
  g_signal_connect(chooser, "response", G_CALLBACK(on_file_dialog_response), nullptr);
  // The window closing first takes the dialog with it: the reference goes and
  // the page's call fails rather than waiting forever. Disconnected by itself
  // when the dialog answered first and was freed.
  g_signal_connect_object(c.caller->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                            ZARVO_ASSERT_MAIN_THREAD();
                            // Disconnected first, so that tearing the dialog down cannot run the
                            // response handler, which would drop the same reference a second time.
                            g_signal_handlers_disconnect_by_func(d, reinterpret_cast<gpointer>(on_file_dialog_response),
                                                                 nullptr);
                            gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d));
                            // Destroying a native dialog does not release it. This drops the
                            // reference from its creation, and with the last one the DialogCall
                            // goes too.
                            g_object_unref(d);
                          }),
                          chooser, G_CONNECT_DEFAULT);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void message_dialog(Call& c) {
  const std::string message = string_opt(c.args, "message");
  const std::string title = string_opt(c.args, "title");
  const std::string kind = string_opt(c.args, "kind");
  const std::string buttons = string_opt(c.args, "buttons");
  // An unknown or missing kind is shown as plain information.
  GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  // "YesNo" and "OkCancel" give two buttons; any other value gives a single OK.
  const bool ask = buttons == "OkCancel" || buttons == "YesNo";
  // Closing the parent window destroys the box and with it the attached call. The page's message
  // is passed as an argument of "%s", so a percent sign in it is shown as text.
  GtkWidget* box = gtk_message_dialog_new(c.caller->window, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                          buttons == "YesNo" ? GTK_BUTTONS_YES_NO
                                          : ask              ? GTK_BUTTONS_OK_CANCEL
                                                             : GTK_BUTTONS_OK,
                                          "%s", message.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  attach_call(box, new DialogCall{std::move(c.responder)});
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer) {
                     ZARVO_ASSERT_MAIN_THREAD();
                     auto* call = static_cast<DialogCall*>(g_object_get_data(G_OBJECT(d), "zarvo-call"));
                     // Only OK and Yes count as true. Escape or the window's close button gives
                     // false, even when the box has just an OK button.
                     call->responder.resolve(Json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
                     // Must come after the answer, because destroying the box frees call.
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   nullptr);
  gtk_widget_show(box);
}

// ---------------------------------------------------------------- opener

void open_folder_of(const std::string& path) {
  GCharPtr uri(g_filename_to_uri(fs::path(path).parent_path().c_str(), nullptr, nullptr));
  if (uri) open_externally(uri.get());
}

void reveal_in_folder(const std::string& path, Responder r) {
  ZARVO_ASSERT_MAIN_THREAD();
  // The file manager's own interface selects the item; without one the
  // folder opens in the desktop's default application.
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  // Conversion fails for a path that is not absolute, for example.
  if (!uri) return r.reject(tr(fmt::format("Neplatná cesta {}", path), fmt::format("Invalid path {}", path)));
  auto bus = GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  // Without a session bus no file manager can be asked, so the folder is opened straight away.
  if (!bus) {
    open_folder_of(path);
    return r.resolve(nullptr);
  }
  // ShowItems takes a list of URIs and a startup id, hence "(ass)". The builder is used up by
  // g_variant_new below and needs no release of its own.
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri.get());
  // Keeps the path for the fallback and the responder for the answer, as the reply arrives after
  // this function has returned. The callback takes ownership of it and frees it.
  struct Ctx {
    std::string path;
    Responder r;
  };
  g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                         [](GObject* src, GAsyncResult* res, gpointer data) {
                           ZARVO_ASSERT_MAIN_THREAD();
                           std::unique_ptr<Ctx> c(static_cast<Ctx*>(data));
                           GErrorPtr err;
                           if (GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, out(err)))
                             g_variant_unref(v);
                           else
                             open_folder_of(c->path);
                           // The page gets the same null whether the file manager answered or,
                           // after an error or the 5 s limit, the folder was opened instead.
                           c->r.resolve(nullptr);
                         },
                         new Ctx{path, std::move(r)});
}

void opener_operation(Call& c) {
  if (c.op == "open_url") {
    // The scope was checked with the permissions.
    open_externally(string_opt(c.args, "url"));
    return c.responder.resolve(nullptr);
  }
  const std::string path = string_opt(c.args, "path");
  // A relative path would depend on the process's working directory and has no file URI, so it is
  // refused for both path operations.
  if (path.empty() || !fs::path(path).is_absolute())
    return c.responder.reject(tr(fmt::format("Neplatná cesta {}", path), fmt::format("Invalid path {}", path)));
  if (c.op == "reveal_item_in_dir") return reveal_in_folder(path, std::move(c.responder));
  // open_path. Looking at the file is disk work: done on the blocking pool,
  // the opening itself back on the main thread.
  auto shared = std::make_shared<Responder>(std::move(c.responder));
  auto refused = shared;
  bool started = run_off_main([path, shared] {
    std::error_code ec;
    // With an error code this does not throw. It follows symbolic links, so a link is judged by
    // what it points to, and a dangling one counts as missing.
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status))
      return shared->reject(tr(fmt::format("Soubor {} neexistuje", path), fmt::format("File {} does not exist", path)));
    const OpenAction action = open_action_for(path, fs::is_directory(status));
    // Everything is captured by value, since neither the job's nor the handler's variables still
    // exist when this runs.
    on_main_thread([path, shared, action] {
      ZARVO_ASSERT_MAIN_THREAD();
      // For a file that should not be launched directly, the page's request is met by showing it
      // in its folder, and the responder moves on with it.
      if (action == OpenAction::Reveal) {
        log_info(kTarget, "not running {}: shown in its folder instead", path);
        return reveal_in_folder(path, std::move(*shared));
      }
      GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
      if (uri) open_externally(uri.get());
      shared->resolve(nullptr);
    });
  });
  // The job was not accepted, so nothing else will answer the page.
  if (!started) refused->reject(tr("Operace byla zrušena", "The operation was cancelled"));
}

// ---------------------------------------------------------------- table

using Handler = void (*)(Call&);

// Indexed by OperationHandler.
constexpr std::array<Handler, 10> kHandlers = {
    not_available,   // Unavailable
    window_operation,  // Window
    path_op,           // Path
    app_op,            // App
    event_op,          // Event
    file_dialog,       // FileDialog
    message_dialog,    // MessageDialog
    opener_operation,  // Opener
    restart_op,        // Restart
    updater_op,        // Updater
};
// Catches a handler added without its enum value or the other way round, as long as Updater stays
// last. It sees only the count: two swapped rows still compile and would run the wrong handler.
static_assert(static_cast<size_t>(OperationHandler::Updater) + 1 == kHandlers.size());

}  // namespace

// The way in for every built-in operation: permission check, table lookup, then the handler, all
// on the main thread. The handler may keep the responder and answer after this returns.
void builtin_operation(WindowRec* caller, const std::string& key, const Json& args, Responder r) {
  ZARVO_ASSERT_MAIN_THREAD();
  // Comes before anything is looked up or run, so a refused call has no effect beyond the log line
  // and the rejection.
  if (auto refusal = check_builtin({key, caller->label, true, &args})) {
    log_warn(kTarget, "refused {} from window {}: {}", key, caller->label, *refusal);
    return r.reject(*refusal);
  }
  // The row is used directly below, which relies on the check above having refused keys that are
  // not in the table.
  const OperationRow* row = find_operation(key);
  // "plugin:window|close" gives the op "close". Without a '|' find returns npos, adding 1 wraps to
  // 0, and the whole key becomes the op.
  Call call{caller, key, key.substr(key.find('|') + 1), args, std::move(r)};
  kHandlers[static_cast<size_t>(row->handler)](call);
}

}  // namespace zarvo::platform::shell
