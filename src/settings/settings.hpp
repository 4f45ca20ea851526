#pragma once
// The user's preferences: one record in <config>/ZarvoClient/settings.json,
// held by a SettingsStore (an immutable snapshot that readers share without
// copying, and the lock its writers take).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/state_file.hpp"

namespace zarvo {

struct Settings {
  std::string dataDir;
  uint32_t ramMb = 0;
  std::string jvmArgs;
  std::string wrapperCommand;
  std::string onLaunch = "hide";
  std::string language = "cs";
  std::string curseforgeKey;
  std::string msClientId;
  bool discordRpc = true;
  std::string discordAppId;
  bool streamerMode = false;
  bool backupOnExit = false;
  uint32_t width = 1280;
  uint32_t height = 720;
  bool highPriority = true;
  std::string gc = "auto";
  bool obsEnabled = false;
  std::string obsUrl = "ws://127.0.0.1:4455";
  std::string obsPassword;
  bool obsAutoRecord = false;
  std::string obsScene;
  bool onboarded = false;
  std::string accentColor = "#f0661f";
  std::string bgStyle = "void";
  std::map<std::string, std::string> quickServers;
  bool zarvoMod = true;
  bool logWindowOnLaunch = true;
  // The page's own view state, stored unchanged. Shared, never copied: it can be
  // large and readers of the other keys must not pay for it. Null when absent.
  std::shared_ptr<const nlohmann::json> ui;
};

using SettingsPtr = std::shared_ptr<const Settings>;

// The product's own Microsoft application id, the default of msClientId.
extern const char* const kDefaultMsClientId;

std::filesystem::path settings_path();
Settings settings_defaults();

// The stored record, or the defaults when the file is missing, unreadable or
// undecodable. Never fails and never writes (nor moves the file aside).
Settings read_settings_file();

// One settings file and its current record. The App owns the process's store
// and hands it to the modules in their dependencies; a test builds its own
// on a folder of its own, so two stores share nothing but the language.
class SettingsStore {
 public:
  // Reads the file at once (blocking). A file that exists but cannot be read
  // or decoded is first kept aside as settings.json.bad (WARN) so that the
  // next save cannot silently lose what the user had; when it cannot even be
  // moved, saves are refused instead.
  explicit SettingsStore(std::filesystem::path file);
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  const std::filesystem::path& path() const;
  // The current record; never waits for a writer.
  SettingsPtr snapshot() const;
  // Why the file was not used when the store was made, for an error toast
  // (problem->user_text(is_english())); none when it was fine or missing.
  std::optional<StateLoadProblem> load_problem() const;
  // Replaces the whole record (the page's save): writes the file atomically
  // with mode 0600, then swaps the record.
  Status store(const Settings& settings);
  // A change from the back end (the data-folder move...): runs on the latest
  // record under the store's write lock, so it and a page save never lose each
  // other's update. The change must not save settings itself.
  Status update(const std::function<void(Settings&)>& change);

  std::filesystem::path data_dir() const;
  bool english() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// --- The shell's and start-up's façade: the process's own store, made on
// first use at settings_path(). Modules never use these; they are handed a
// store. production_services() hands this one to the App.
SettingsStore& process_settings();
SettingsPtr load_settings();
std::optional<StateLoadProblem> settings_load_problem();
Status store_settings(const Settings& settings);
Status update_settings(const std::function<void(Settings&)>& change);
std::filesystem::path data_dir();

// Decodes a record from the page; the error text is the decoder's.
Result<Settings> parse_settings_arg(const nlohmann::json& value);

// The file text: 28 keys in order, two-space indent, no final line break.
// With pretty false, the same object on one line (the answer of get_settings).
std::string encode_settings(const Settings& settings, bool pretty = true);

// The user's language, the one thing every store shares: a store publishes its
// record's language when it loads and whenever a save changes it (a process
// has one user). Czech until a store has loaded. tr() is the façade every
// message of every module goes through.
bool is_english();
// Picks the text of the user's language where a message is made.
inline std::string tr(std::string_view cs, std::string_view en) {
  return std::string(is_english() ? en : cs);
}

uint64_t total_ram_mb();
uint64_t total_ram_mb_from(const std::filesystem::path& meminfo);
uint32_t recommended_ram_mb(uint64_t total_mb);

}  // namespace zarvo
