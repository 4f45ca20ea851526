#pragma once
// Handing work to the toolkit's main thread (the default GLib main context).
//
// Work is always queued as an idle source, never run inline: GLib's own
// context-invoke runs the callback on the calling worker whenever no loop owns
// the context (before the loop starts and after it ends), and a toolkit call
// from a worker corrupts the toolkit. Work that arrives after the loop ended is
// dropped: nothing is left to show it.
#include <functional>

namespace zarvo::platform {

// Queues fn for the main loop, in order. Callable from any thread, never waits.
void on_main_thread(std::function<void()> fn);

// Marks the calling thread as the main thread. Called once by the shell
// before anything else touches the toolkit.
void bind_main_thread();
// The loop runs (true) or has ended (false, work queued later is dropped).
void set_main_loop_running(bool running);
bool main_loop_running();

// Whether the calling thread is the one bound as the main thread.
bool is_main_thread();

[[noreturn]] void main_thread_violation(const char* function, const char* file, int line);

}  // namespace zarvo::platform

// Every entry point that touches GTK or WebKit starts with this. Active in
// debug builds and in the window tests' build of the shell (which defines
// ZARVO_MAIN_THREAD_CHECKS); a call from another thread ends the program with
// the place of the call, so the window test fails loudly.
#if !defined(NDEBUG) || defined(ZARVO_MAIN_THREAD_CHECKS)
#define ZARVO_MAIN_THREAD_CHECKS_ON 1
#define ZARVO_ASSERT_MAIN_THREAD()                                                          \
  do {                                                                                      \
    if (!::zarvo::platform::is_main_thread())                                               \
      ::zarvo::platform::main_thread_violation(__func__, __FILE__, __LINE__);               \
  } while (0)
#else
#define ZARVO_MAIN_THREAD_CHECKS_ON 0
#define ZARVO_ASSERT_MAIN_THREAD() \
  do {                             \
  } while (0)
#endif
