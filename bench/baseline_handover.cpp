// The start-up benchmark's reference for a second start: the least a GIO
// program does to hand its arguments to a running copy. "baseline_handover
// <id>" becomes the running copy (it prints "ready" once it owns the id) or,
// when one runs, hands its arguments over and ends with the copy's answer.
#include <gio/gio.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  GApplication* app = g_application_new(argv[1], G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app, "command-line", G_CALLBACK(+[](GApplication*, GApplicationCommandLine*, gpointer) {
                     return 0;
                   }),
                   nullptr);
  if (!g_application_register(app, nullptr, nullptr)) return 1;
  if (!g_application_get_is_remote(app)) {
    g_application_hold(app);
    std::printf("ready\n");
    std::fflush(stdout);
  }
  const int status = g_application_run(app, argc, argv);
  g_object_unref(app);
  return status;
}
