#pragma once
// The user's preferences: one record in <config>/ZarvoClient/settings.json, one
// process-wide immutable snapshot that readers share without copying.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/error.hpp"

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

// The stored record, or the defaults when the file is missing or undecodable.
// Never fails and never writes.
Settings read_settings_file();

// The process-wide record, created on first use. A file that exists but cannot
// be decoded is first kept aside as settings.json.bad (WARN) so that the next
// save cannot silently lose what the user had.
SettingsPtr load_settings();

// Writes the file atomically with mode 0600, then swaps the process-wide record.
Status store_settings(const Settings& settings);

// Decodes a record from the page; the error text is the decoder's.
Result<Settings> parse_settings_arg(const nlohmann::json& value);

// The file text: 28 keys in order, two-space indent, no final line break.
// With pretty false, the same object on one line (the answer of get_settings).
std::string encode_settings(const Settings& settings, bool pretty = true);

std::filesystem::path data_dir();
bool is_english();
// Picks the text of the user's language where a message is made.
inline std::string tr(std::string_view cs, std::string_view en) {
  return std::string(is_english() ? en : cs);
}

uint64_t total_ram_mb();
uint64_t total_ram_mb_from(const std::filesystem::path& meminfo);
uint32_t recommended_ram_mb(uint64_t total_mb);

// Forgets the process-wide record (tests that change the environment).
void reset_settings_for_tests();

}  // namespace zarvo
