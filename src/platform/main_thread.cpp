#include "platform/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace zarvo::platform {

namespace {

std::atomic<bool> g_bound{false};
std::thread::id g_main_id;
// Starts true so work queued during start-up (before the loop runs) waits in
// the context for the loop.
std::atomic<bool> g_running{true};

}  // namespace

void on_main_thread(std::function<void()> fn) {
  if (!g_running.load(std::memory_order_acquire)) return;
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        // The loop may have ended between queueing and this turn of it.
        if (g_running.load(std::memory_order_acquire)) (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void bind_main_thread() {
  g_main_id = std::this_thread::get_id();
  g_bound.store(true, std::memory_order_release);
}

void set_main_loop_running(bool running) { g_running.store(running, std::memory_order_release); }
bool main_loop_running() { return g_running.load(std::memory_order_acquire); }

bool is_main_thread() {
  return g_bound.load(std::memory_order_acquire) && std::this_thread::get_id() == g_main_id;
}

void main_thread_violation(const char* function, const char* file, int line) {
  std::fprintf(stderr, "toolkit call off the main thread: %s (%s:%d)\n", function, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace zarvo::platform
