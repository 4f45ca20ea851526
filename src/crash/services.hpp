#pragma once
// The crash module as the launch reaches it: the exit watcher asks it to
// explain a game that ended badly. The App hands the crash module in with the
// launch's dependencies (PipelineDeps::crash); without one the watcher gives
// its plain explanation.
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace zarvo::crash {

class CrashAnalyzer {
 public:
  virtual ~CrashAnalyzer() = default;
  // Blocking: reads the newest crash report of the game folder. `lines` are
  // the game's buffered log lines, oldest first. Answers the CrashInfo object
  // {title, detail, suspect, crashFile, excerpt} with session texts masked.
  virtual Json analyze(const std::vector<std::string>& lines, const std::filesystem::path& game_dir) = 0;
};

}  // namespace zarvo::crash
