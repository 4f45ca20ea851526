// The program's entry: a light front that links only GIO. A second start
// (a copy already owns the application id on the session bus) hands its
// arguments and working folder to that copy and ends, without loading the
// toolkit or the webview. Everything else loads the full program, a shared
// library beside this executable, and runs it: the full program's own
// GtkApplication registration still settles two first starts at once, and
// command-line modes run there.
#include <dlfcn.h>
#include <gio/gio.h>
#include <malloc.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/webview_env.hpp"

#ifndef ZARVO_APP_ID
#define ZARVO_APP_ID "cz.zarvo.client"
#endif
#ifndef ZARVO_FULL_LIBRARY
#define ZARVO_FULL_LIBRARY "libzarvo-client-full.so"
#endif

namespace {

// What the running copy acts on when handed a start: nothing, a zarvo:// link
// or "--save-clip". Any other argument may name a command-line mode, which
// only the full program knows, so such starts go there; it hands them over
// itself when they turn out not to be one.
bool is_plain_hand_over(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.substr(0, 8) != "zarvo://" && a != "--save-clip") return false;
  }
  return true;
}

// Whether the application id has an owner on the session bus. No bus, or no
// answer, counts as no owner: the full program then reports the problem as it
// always has.
bool primary_copy_runs() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", ZARVO_APP_ID), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  // The connection is kept: the full program's registration reuses it.
  return owned;
}

// GApplication as the running GtkApplication expects it from a remote start:
// the same id and flags, plus the start-up notification id GTK sends along so
// the raised window ends the desktop's busy cursor.
struct FrontApp {
  GApplication parent;
};
struct FrontAppClass {
  GApplicationClass parent_class;
};
G_DEFINE_TYPE(FrontApp, front_app, G_TYPE_APPLICATION)

void front_app_add_platform_data(GApplication* app, GVariantBuilder* builder) {
  G_APPLICATION_CLASS(front_app_parent_class)->add_platform_data(app, builder);
  const char* id = g_getenv("DESKTOP_STARTUP_ID");
  if (id && *id && g_utf8_validate(id, -1, nullptr))
    g_variant_builder_add(builder, "{sv}", "desktop-startup-id", g_variant_new_string(id));
}

void front_app_init(FrontApp*) {}
void front_app_class_init(FrontAppClass* klass) {
  G_APPLICATION_CLASS(klass)->add_platform_data = front_app_add_platform_data;
}

// Hands this start to the running copy; its exit status is the copy's answer.
int hand_over(int argc, char** argv) {
  // A launcher never becomes the primary copy, even if the running one
  // ends in between: then the call fails rather than leaving a windowless
  // primary behind.
  auto* app = static_cast<GApplication*>(g_object_new(front_app_get_type(), "application-id", ZARVO_APP_ID, "flags",
                                                      G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_IS_LAUNCHER,
                                                      nullptr));
  GError* err = nullptr;
  if (!g_application_register(app, nullptr, &err)) {
    std::fprintf(stderr, "error while building Zarvo Client: %s\n", err ? err->message : "registration failed");
    if (err) g_error_free(err);
    g_object_unref(app);
    return 1;
  }
  const int status = g_application_run(app, argc, argv);
  g_object_unref(app);
  return status;
}

// The full program's path: beside this executable, or in the library folder
// of an installed tree. Never searched for through the loader's path.
std::string full_program_path() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = '\0';
  std::string dir(self);
  dir.resize(dir.rfind('/') + 1);
  for (const std::string& candidate :
       {dir + ZARVO_FULL_LIBRARY, dir + "../lib/zarvo-client/" ZARVO_FULL_LIBRARY}) {
    if (::access(candidate.c_str(), R_OK) == 0) return candidate;
  }
  return dir + ZARVO_FULL_LIBRARY;
}

int run_full_program(int argc, char** argv) {
  const std::string path = full_program_path();
  // Lazy binding: of the webview's many functions only those called get
  // resolved, which is most of a cold start's loading time saved.
  void* lib = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "error while building Zarvo Client: %s\n", ::dlerror());
    return 1;
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(::dlsym(lib, "zarvo_client_main"));
  if (!entry) {
    std::fprintf(stderr, "error while building Zarvo Client: %s has no entry point\n", path.c_str());
    return 1;
  }
  // The library stays loaded to the end: its threads and exit handlers need it.
  return entry(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: every thread of the program (the transfer
  // lanes, the worker and blocking pools, the toolkit's) shares two malloc
  // arenas rather than one each. With one arena per thread, what a download
  // frees in one thread's arena (a body gathered on a transfer lane, the
  // parsed index of the game's assets) was never reused by another's next
  // allocations, and the two transfer lanes' peak memory at 20,000 asset
  // objects reached the program's goal (docs/architecture.md, "Memory").
  ::mallopt(M_ARENA_MAX, 2);
  // First, while this process has one thread: the bus check below starts
  // GDBus's worker, and the webview reads these when the full program runs.
  zarvo::prepare_webview_env();
  if (is_plain_hand_over(argc, argv) && primary_copy_runs()) return hand_over(argc, argv);
  return run_full_program(argc, argv);
}
