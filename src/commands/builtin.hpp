#pragma once
// Commands of the start-up, settings and log subsystem and of the dispatcher itself.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_module.hpp"
#include "commands/events.hpp"
#include "core/error.hpp"

namespace zarvo {

class Dispatcher;
class SaveTargets;
class SettingsStore;
struct Settings;

struct BuiltinDeps {
  // The process's command-line arguments, program path first (for take_deep_link).
  std::vector<std::string> process_args;
  // The settings get_settings and save_settings read and write. Required.
  SettingsStore* settings = nullptr;
  // Opens or raises the logs window (the window layer's; none without one).
  std::function<void()> open_logs_window;
  // Where get_settings tells of an unusable settings file.
  Events events;
  // Where save_png may write. None: no existing file is replaced.
  std::shared_ptr<const SaveTargets> save_targets = {};
  // The address of the maker's CurseForge proxy (endpoint
  // "curseforge.proxy"); empty: there is none.
  std::string curseforge_proxy = {};
};

class BuiltinModule final : public CommandModule {
 public:
  explicit BuiltinModule(BuiltinDeps deps);

  // get_settings, save_settings, system_info, take_deep_link,
  // open_logs_window, log_frontend, log_path, save_png.
  void register_commands(Dispatcher& dispatcher) override;
  // Adjusts a record save_settings is about to store (the data folder a
  // stale page still shows after a move). Before the first command.
  void set_before_save(std::function<void(Settings&)> hook) { before_save_ = std::move(hook); }
  // A link a later start of the program handed over: it replaces any link the
  // page has not taken yet, and the page hears "deep-link" to come and take it.
  // A page that is not listening yet (still starting, or behind the first-run
  // guide) finds it at its first take_deep_link. Any thread.
  void hand_over_link(std::string link);

  // The commands' operations.
  // The settings record as the page reads it; the first call after an
  // unusable settings file also tells of it ("toast"), once (get_settings).
  std::string settings_for_page();
  // Stores a record the page sent, after the before-save hook (save_settings).
  Status store_settings(Settings record);
  // {"totalRamMb","recommendedRamMb","version","hasCfKey"} (system_info).
  std::string system_info() const;
  // The link no page has taken, now taken; none when there is none (take_deep_link).
  std::optional<std::string> take_deep_link();
  // One line of the page's own into the log, at its level (log_frontend).
  static void log_frontend(std::string_view level, std::string_view message);
  // Writes a PNG picture to a path the user chose (save_png). The failure's
  // message is the text the page shows.
  Status save_png(const std::string& path, const std::vector<uint8_t>& data) const;

 private:
  const BuiltinDeps deps_;
  // The newest link no page has taken: the first link of the command line at
  // start, then each handed-over one. take_deep_link empties it.
  std::mutex link_mutex_;
  std::optional<std::string> untaken_link_;
  std::atomic<bool> load_problem_told_{false};
  std::function<void(Settings&)> before_save_;
  std::shared_ptr<const SaveTargets> save_targets_;
};

}  // namespace zarvo
