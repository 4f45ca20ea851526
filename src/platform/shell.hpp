#pragma once
// The desktop window shell: one copy per desktop (a second start hands its
// arguments over the session bus and ends), the windows with the embedded
// page, the command channel, events to every window, the built-in operations
// the page may call, the zarvo:// link scheme and global shortcuts.
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace zarvo::platform {

// Start-up steps 6-9: single-instance check, windows, setup step, event loop.
// args: the process's arguments, program path first. app: what the shell
// reaches of the App (start-up's); its stop runs once on the main thread after
// the event loop ended: when the last window closed, before a restart
// replaces the process, and when a second start has handed over. Work the
// modules still hand to the window afterwards is dropped. Returns the exit
// status.
int run_shell(const std::vector<std::string>& args, ShellPorts app);

// --- Window work; callable from any thread, handed to the main thread, never waits.

// Un-minimises, shows and focuses the "main" window when it exists.
void show_main_window();
// Opens the "logs" window or brings it forward.
void open_logs_window();
// Hides the "main" window (a game runs and the settings ask for it).
void hide_main_window();
// Ends the main loop as closing the last window does; games keep running.
void quit_application();
// Ends the main loop, then starts the program again: the AppImage the
// APPIMAGE variable names, else the program's path as read at start, so an
// update that replaced the file runs its new build (never the replaced image).
void restart_application();
// The clip recorder's notice window: shown without taking the focus, hidden again.
void show_overlay_window();
void hide_overlay_window();
// An event for one window only (the overlay's "overlay" event).
void emit_to_window(std::string label, std::string event, std::string payload_json);

// --- Global shortcuts (X11 only; on Wayland registration fails).
// handler(pressed) runs on the main thread for every press and release.
// Both are carried out on the main thread; callers on other threads wait.
Status register_global_shortcut(const std::string& accelerator, std::function<void(bool pressed)> handler);
void unregister_all_global_shortcuts();

}  // namespace zarvo::platform
