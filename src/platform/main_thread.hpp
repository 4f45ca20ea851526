#pragma once
// Handing work to the toolkit's main thread (the default GLib main context).
#include <functional>

namespace zarvo::platform {

// Runs fn on the main thread: at once when called there, else queued in order.
void on_main_thread(std::function<void()> fn);

// Whether the calling thread runs the main loop.
bool is_main_thread();

}  // namespace zarvo::platform
