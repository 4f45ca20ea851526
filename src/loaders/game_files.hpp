#pragma once
// The game files a launch seeds in a fresh game folder: a first options.txt
// tuned to the processor, and Sodium's first settings file. Both are written
// only when missing, so the player's own changes are never overwritten. Also
// the reader and writer of the game's options.txt format ("key:value" lines),
// which work on bytes: a file in another encoding keeps its bytes. And the two
// switches that change the game's files for one run, recording mode (calm
// options) and light mode (heavy mods renamed to ".disabled"): applied before
// the game starts, undone when it has ended, however it ended.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "launch/pipeline.hpp"
#include "loaders/companion.hpp"
#include "loaders/threads.hpp"

namespace zarvo::loaders {

namespace fs = std::filesystem;

using Options = std::vector<std::pair<std::string, std::string>>;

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

// The mods light mode switches off, by their own mod id, in this order.
inline constexpr const char* kHeavyMods[] = {"distanthorizons",          "lambdynlights",
                                             "continuity",               "entity_texture_features",
                                             "entity_model_features",    "sound_physics_remastered",
                                             "physicsmod"};

// The id a mod jar declares for itself: fabric.mod.json's "id", else
// quilt.mod.json's quilt_loader.id. None for anything else (ids it merely
// provides do not count).
std::optional<std::string> jar_mod_id(const fs::path& jar);

// What light mode disabled: <game>/.zarvo/light-mode.json, an array of jar
// names in mods. Missing is empty; a file that is not an array of strings is
// kept aside as .bad (WARN) and counts as empty.
std::vector<std::string> read_light_state(const fs::path& game_dir);

class GameFiles : public launch::GameFileSteps {
 public:
  // threads: injectable for tests; unset: processor_threads(). installer: the
  // slug installer that brings the companion mod's API library.
  explicit GameFiles(std::function<std::optional<unsigned>()> threads = {},
                     std::shared_ptr<instances::ContentInstaller> installer = {}, CompanionDeps companion = {})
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
  // The instance's game folder under the data folder, through light_mode.
  Status apply_light_mode(const std::string& instance_id, bool on) override;
  // On: every jar of mods whose own id is a heavy mod is renamed to
  // "<name>.disabled" and its name recorded; a name is recorded before its
  // rename, so a crash at any point leaves nothing renamed that the state does
  // not list. An existing "<name>.disabled" is never replaced (that jar stays
  // on, WARN). Off: each recorded jar renamed back unless its plain name was
  // taken meanwhile (WARN), then the state removed; a failed rename keeps the
  // state for the next try.
  Status light_mode(const fs::path& game_dir, bool on);
  // Both switches off: run after the game has ended and when a launch fails
  // after they were applied. Both are tried; the first failure is returned.
  Status undo_after_game(const std::string& instance_id, const fs::path& game_dir) override;

  // Called with the jar's name after each rename light mode makes (tests
  // stop there the way a crash would).
  void observe_renames(std::function<void(const std::string&)> observer) { renamed_ = std::move(observer); }

  rt::Task<void> migrate_companion_mod_files(fs::path game_dir) override;
  rt::Task<Status> place_companion_mod(instances::Instance inst, fs::path game_dir, const Job& job) override;
  // The bridge file goes; the jar and the launcher file stay for the next launch.
  Status undo_companion_files(const fs::path& game_dir) override;

 private:
  std::optional<unsigned> threads() const { return threads_ ? threads_() : processor_threads(); }
  std::function<std::optional<unsigned>()> threads_;
  std::function<void(const std::string&)> renamed_;

  CompanionDeps companion_;
};

}  // namespace zarvo::loaders
