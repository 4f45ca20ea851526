#pragma once
// Where the commands that write a file the user names (export_pack, save_png)
// may write it. The page names the path, so the path alone proves nothing: a
// file that exists is replaced only when the save dialog returned its path
// since the program started (the user confirmed the replacement there), and
// the program's own folders are never written (the configuration folder at
// all, the data folder's existing files).
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "core/error.hpp"

namespace zarvo {

class SaveTargets {
 public:
  // data_dir: the data folder as it is now (it may move); config_dir: the
  // configuration folder that holds settings.json.
  SaveTargets(std::function<std::filesystem::path()> data_dir, std::function<std::filesystem::path()> config_dir);

  // A path the save dialog returned. Any thread.
  void note_chosen(const std::filesystem::path& path);

  // Whether a command may write `path`; else the refusal in the user's
  // language. Blocking (looks at the file system).
  Status check(const std::filesystem::path& path) const;

 private:
  bool chosen(const std::filesystem::path& resolved) const;

  std::function<std::filesystem::path()> data_dir_;
  std::function<std::filesystem::path()> config_dir_;
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> chosen_;
};

}  // namespace zarvo
