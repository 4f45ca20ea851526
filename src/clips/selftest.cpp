// The recorder self-test: a pretend game, a wait for the recorder, one saved
// clip and the recorder's last lines in the log, then the program ends. A
// task of the module's scope, so stopping the program ends it too.
#include <fmt/format.h>

#include "clips/module.hpp"
#include "core/module_clock.hpp"
#include "core/runtime.hpp"
#include "logger/log.hpp"

namespace zarvo::clips {
using namespace std::chrono_literals;

rt::Task<void> ClipsModule::selftest() {
  co_await rt::sleep_for(*deps_.clock, 2s);
  on_game_start("Clips selftest");
  for (int i = 0; i < 30; ++i) {
    co_await rt::sleep_for(*deps_.clock, 1s);
    if (recorder_state().first == "recording") break;
  }
  co_await rt::sleep_for(*deps_.clock, 10s);
  double buffered = 0;
  {
    std::lock_guard lock(recorder_mutex_);
    if (recorder_ && !recorder_->ended.load())
      buffered = std::min(std::chrono::duration<double>(deps_.clock->now() - recorder_->spawned).count(),
                          static_cast<double>(settings()->bufferSecs));
  }
  std::string secs = fmt::format("{}", buffered);
  if (secs.find_first_of(".e") == std::string::npos) secs += ".0";
  log_info(kClipsTarget, "clips selftest: status \"{}\", buffer (0, {})", recorder_state().first, secs);
  request_clip_save(false);
  co_await rt::sleep_for(*deps_.clock, 8s);
  const std::vector<std::string> lines = log_lines();
  for (size_t i = 0; i < 8 && i < lines.size(); ++i)
    log_info(kClipsTarget, "clips selftest log: {}", lines[lines.size() - 1 - i]);
  on_game_exit();
  co_await rt::sleep_for(*deps_.clock, 1s);
  log_info(kClipsTarget, "clips selftest: done, status {}", recorder_state().first);
  paused_.store(true);
  co_await stop_recorder_here();
  if (deps_.quit) {
    deps_.quit();
  } else {
    log_warn(kClipsTarget, "clips selftest: nothing to end the program with");
  }
}

}  // namespace zarvo::clips
