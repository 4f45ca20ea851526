#pragma once
// The game files a launch seeds in a fresh game folder: a first options.txt
// tuned to the processor, and Sodium's first settings file. Both are written
// only when missing, so the player's own changes are never overwritten. Also
// the reader and writer of the game's options.txt format ("key:value" lines),
// which work on bytes: a file in another encoding keeps its bytes.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "launch/pipeline.hpp"
#include "loaders/companion.hpp"

namespace zarvo::loaders {

namespace fs = std::filesystem;

using Options = std::vector<std::pair<std::string, std::string>>;

// Hardware threads available to this process; none when unknown.
std::optional<unsigned> processor_threads();

// The first options.txt for that many threads (the eight seeded lines).
std::string default_options_text(std::optional<unsigned> threads);
// Sodium's chunk-builder threads for that many processor threads.
unsigned sodium_chunk_threads(std::optional<unsigned> threads);

// True when a name (lower-cased) begins with "sodium-fabric".
bool has_sodium(const std::vector<std::string>& mod_file_names);

// "key:value" lines in file order; lines without ":" are dropped. A missing
// file is the empty list; another read failure is an error.
Result<Options> read_options_file(const fs::path& path);
// The first pair with that key gets the value; else the pair is appended.
void set_option_value(Options& options, const std::string& key, const std::string& value);
// Written atomically, "key:value\n" per pair.
Status write_options_file(const fs::path& path, const Options& options);

class GameFiles : public launch::GameFileSteps {
 public:
  // threads: injectable for tests; unset: processor_threads(). installer: the
  // slug installer that brings the companion mod's API library.
  explicit GameFiles(std::function<std::optional<unsigned>()> threads = {},
                     std::shared_ptr<content::Installer> installer = {}, CompanionDeps companion = {})
      : threads_(std::move(threads)), companion_(std::move(companion)) {
    if (installer) companion_.installer = std::move(installer);
  }
  Status write_default_options(const fs::path& game_dir) override;
  Status write_sodium_options(const fs::path& game_dir) override;
  // On: the nine recording keys set, the player's earlier values of them kept
  // in .zarvo/options.before-recording.txt (from the first application). Off:
  // those values back and the backup removed. An options.txt that cannot be
  // read is left alone with a warning, never replaced by the recording keys.
  Status apply_recording_mode(bool on, const fs::path& game_dir) override;
  rt::Task<void> migrate_companion_mod_files(fs::path game_dir) override;
  rt::Task<Status> place_companion_mod(instances::Instance inst, fs::path game_dir) override;

 private:
  std::optional<unsigned> threads() const { return threads_ ? threads_() : processor_threads(); }
  std::function<std::optional<unsigned>()> threads_;
  CompanionDeps companion_;
};

}  // namespace zarvo::loaders
