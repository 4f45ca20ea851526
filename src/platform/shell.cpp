// The window shell's start-up: the single-instance check over the session
// bus, the first windows, the setup step, the event loop, and the end (stop
// hook, restart). The rooms: windows (shell_windows.cpp), schemes
// (shell_schemes.cpp), built-in operations (shell_operations.cpp).
//
// Every toolkit and webview call runs on the main thread; other threads reach
// it through on_main_thread and never wait for it.
#include "platform/shell.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "commands/data_move.hpp"
#include "commands/events.hpp"
#include "contract/event_names.hpp"
#include "core/fs.hpp"
#include "core/leftovers.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "logger/log.hpp"
#include "platform/deeplink.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/local_files.hpp"
#include "platform/shell_internal.hpp"
#include "settings/settings.hpp"

namespace zarvo::platform {

namespace {

namespace fs = std::filesystem;
using shell::kTarget;
// How long the end of the loop waits for the shell's own work.
constexpr std::chrono::milliseconds kShellWorkLimit{3000};
using shell::WindowRec;

shell::State* g_state = nullptr;

fs::path executable_path() {
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) return appimage;
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path(g_state->args.empty() ? "zarvo-client" : g_state->args[0]) : p;
}

// The AppImage when the program runs from one (an absolute path to a regular
// file), else the program file as the kernel names it now.
fs::path restart_program() {
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && fs::path(appimage).is_absolute()) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(appimage, ec))) return appimage;
  }
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path(g_state->args.empty() ? "zarvo-client" : g_state->args[0]) : p;
}

void setup_step() {
  ZARVO_ASSERT_MAIN_THREAD();
  const ShellPorts app = shell::app_ports();
  if (app.events) app.events->attach(&shell::events());

  SchemeRegistration reg;
  reg.exe = executable_path();
  reg.data_home = user_data_dir().value_or(fs::current_path() / ".local/share");
  reg.config_home = user_config_dir().value_or(fs::current_path() / ".config");
  // Registering with the desktop spawns xdg-mime and its shell helpers: it
  // waits until the main window shows its page, and runs only when what it
  // would write differs from what is there.
  g_state->after_first_paint = [reg] {
    g_state->work.spawn([](SchemeRegistration reg) -> rt::Task<void> {
      if (co_await rt::run_blocking([&reg] { return url_scheme_registration_current(reg); })) {
        log_debug(kTarget, "zarvo:// handler already registered");
        co_return;
      }
      if (GCharPtr x{g_find_program_in_path("xdg-mime")}) reg.xdg_mime = x.get();
      auto st = co_await register_url_scheme(std::move(reg));
      if (!st) log_warn(kTarget, "zarvo:// registration failed: {}", st.error().render());
    }(reg));
  };
  log_debug(kTarget, "window ready, resources in {}", path_to_utf8(reg.exe.parent_path()));

  for (auto& step : app.setup_steps) step();
}

void on_second_instance(const std::vector<std::string>& args) {
  ZARVO_ASSERT_MAIN_THREAD();
  SecondStart s = decide_second_start(args);
  switch (s.action) {
    case SecondStart::DeepLink:
      // Kept until the page takes it: a page still starting, or behind the
      // first-run guide, would miss the event alone.
      if (auto keep = shell::app_ports().deep_link) keep(utf8_lossy(s.link));
      else shell::events().emit(event::kDeepLink, dump_json(Json(utf8_lossy(s.link))));
      shell::show_main_now();
      break;
    case SecondStart::SaveClip:
      if (auto hook = shell::app_ports().save_clip) hook(true);
      break;
    case SecondStart::ShowMain:
      shell::show_main_now();
      break;
  }
}

int on_command_line(GApplication*, GApplicationCommandLine* cmd, gpointer) {
  ZARVO_ASSERT_MAIN_THREAD();
  if (g_application_command_line_get_is_remote(cmd)) {
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmd, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    on_second_instance(args);
    return 0;
  }
  if (!g_state->started) {
    g_state->started = true;
    for (const auto& def : g_state->ctx.windows) {
      WindowRec* rec = shell::create_window(def, true);
      gtk_widget_show_all(GTK_WIDGET(rec->window));
    }
    setup_step();
  }
  return 0;
}

// WebKit asks the session bus for the accessibility bus's address, and waits
// for the answer, as it starts the page's process. Where nothing has asked
// before (a fresh session), that starts the accessibility bus first: some
// 40-80 ms with the page's process not yet running. Asked here without waiting,
// the bus starts while the window is made, and WebKit's question finds it
// running. Where the address is given (AT_SPI_BUS_ADDRESS, or WebKit's own
// WEBKIT_A11Y_BUS_ADDRESS), WebKit asks nothing, and neither does this.
void start_accessibility_bus(GApplication* app) {
  for (const char* name : {"AT_SPI_BUS_ADDRESS", "WEBKIT_A11Y_BUS_ADDRESS"})
    if (const char* known = std::getenv(name); known && *known) return;
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  if (!bus) return;
  g_dbus_connection_call(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                         G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

// Making a web view reads the keyboard's map from the X server. The view is
// made while the server draws the window's first frame, and a question asked
// then waits until that frame is drawn (some 30 ms on Xvfb); read here, before
// there is a window, the answer comes at once and the toolkit keeps it.
void read_keymap_early() {
  if (GdkDisplay* display = gdk_display_get_default()) gdk_keymap_get_direction(gdk_keymap_get_for_display(display));
}

void on_startup(GApplication* app, gpointer) {
  ZARVO_ASSERT_MAIN_THREAD();
  start_accessibility_bus(app);
  read_keymap_early();
  auto css = GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), "window { background-color: rgb(8, 8, 10); }", -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The web context is made with the first web view, after the first frame:
  // making it sets up the display's GL, which costs more than the frame.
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

// The page may read the data folder as it is now; a dataDir the page saves
// later does not widen that until the next start.
void install_local_file_roots(const fs::path& data_root) {
  if (!local_file_access().add_root(data_root))
    log_warn(kTarget, "the data folder {} holds the whole home or file system: the page may not read files from it",
             path_to_utf8(data_root));
}

// Once, after the loop ended: the last window closed or a restart was asked
// for. Events no longer reach a window; the App stops; then nothing of the
// shell reaches it any more.
void run_stop_hook() {
  std::function<void()> stop;
  {
    std::lock_guard lock(g_state->ports_mutex);
    stop = std::move(g_state->ports.stop);
    g_state->ports.stop = nullptr;
    if (g_state->ports.events) g_state->ports.events->attach(nullptr);
  }
  if (stop) {
    write_log_line("INFO", kTarget, "stopping");
    stop();
  }
  std::lock_guard lock(g_state->ports_mutex);
  g_state->ports = ShellPorts{};
}

}  // namespace

// ---------------------------------------------------------------- internal

namespace shell {

State* state() { return g_state; }

ShellPorts app_ports() {
  if (!g_state) return {};
  std::lock_guard lock(g_state->ports_mutex);
  return g_state->ports;
}

void dispatch_to_app(Invocation&& inv) {
  std::function<void(Invocation&&)> dispatch;
  if (g_state) {
    std::lock_guard lock(g_state->ports_mutex);
    dispatch = g_state->ports.dispatch;
  }
  if (!dispatch) return inv.responder.reject(command_not_found_text(inv.name));
  dispatch(std::move(inv));
}

bool run_off_main(std::function<void()> fn) {
  return g_state && g_state->work.post_blocking([fn = std::move(fn)](std::stop_token) { fn(); });
}

}  // namespace shell

// ---------------------------------------------------------------- public

int run_shell(const std::vector<std::string>& args, ShellPorts app) {
  bind_main_thread();
  // The webview keeps the page's local storage under the program's name.
  g_set_prgname("zarvo-client");
  g_set_application_name("Zarvo Client");

  auto* state = new shell::State();  // lives as long as the process
  state->args = args;
  state->ports = std::move(app);
  if (!build_context_on_big_stack(state->ctx)) {
    std::fputs("error while building Zarvo Client: cannot start the context thread\n", stderr);
    return 1;
  }
  state->data_root = state->ports.settings ? state->ports.settings->data_dir() : data_dir();
  g_state = state;
  state->restart_program = restart_program();
  install_local_file_roots(state->data_root);

  state->app = gtk_application_new(state->ctx.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(state->app, "command-line", G_CALLBACK(on_command_line), nullptr);
  g_signal_connect(state->app, "startup", G_CALLBACK(on_startup), nullptr);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());

  GErrorPtr err;
  if (!g_application_register(G_APPLICATION(state->app), nullptr, out(err))) {
    std::fprintf(stderr, "error while building Zarvo Client: %s\n", message_of(err, "registration failed"));
    return 1;
  }
  if (g_application_get_is_remote(G_APPLICATION(state->app))) {
    // Another copy runs: it gets this start's arguments and working directory.
    const int status = g_application_run(G_APPLICATION(state->app), argc, argv.data());
    run_stop_hook();
    return status;
  }

  // Only now is this the one windowed copy, the only one that starts the log afresh.
  log_start_fresh();
  // A data move killed halfway is put back before the page reads the folder.
  finish_interrupted_move(state->data_root);
  // Temporaries of a killed run are ours to remove only here: a second start or a
  // command-line mode would also see the part files this copy is still writing.
  shell::run_off_main([data = state->data_root] {
    leftovers::sweep_at_start(product_config_dir(), data, [](const std::filesystem::path& p) {
      write_log_line("INFO", kTarget, "removed a leftover of an earlier run: " + path_to_utf8(p));
    });
  });
  if (ZARVO_MAIN_THREAD_CHECKS_ON) log_info(kTarget, "main-thread checks active");
  const int status = g_application_run(G_APPLICATION(state->app), argc, argv.data());
  // Answers and events that arrive from now on have no window to go to.
  set_main_loop_running(false);
  state->work.stop(kShellWorkLimit);
  run_stop_hook();

  if (state->restart) {
    // The bus name goes with this image, so the new one becomes the primary copy.
    write_log_line("INFO", kTarget, "restarting");
    std::vector<std::string> again = args;
    std::vector<char*> av;
    for (auto& a : again) av.push_back(a.data());
    av.push_back(nullptr);
    // Not /proc/self/exe: after a package update that is the replaced image.
    execv(state->restart_program.c_str(), av.data());
    std::fprintf(stderr, "restart failed: %s\n", g_strerror(errno));
    return 1;
  }
  return status;
}

}  // namespace zarvo::platform
