#pragma once
// The content tab of an instance: the files of its mods, resource pack and
// shader pack folders with titles, versions and icons, switching them off and
// on (".disabled"), removing them, pinning them and adding files from
// elsewhere. Names from the page pass the instance id rule and the shared
// content file name check before they touch a path; nothing here replaces an
// existing file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_module.hpp"
#include "content/services.hpp"
#include "content/tracked.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace zarvo {
class Dispatcher;
}

namespace zarvo::content {

struct LocalItem {
  std::string file;   // as on disk, ".disabled" included
  std::string kind;   // "mod", "resourcepack", "shader"
  bool enabled = true;
  std::string title;
  std::string version;
  std::string iconUrl;
  std::string source;
  std::string projectId;
  uint64_t size = 0;  // of the entry itself, links not followed
  bool pinned = false;
};

// {"file","kind","enabled","title","version","iconUrl","source","projectId","size","pinned"} in that order.
std::string local_item_json(const LocalItem& item);
// An array of local_item_json, in the list's order (list_content's answer).
std::string local_items_json(const std::vector<LocalItem>& items);

struct ModMetadata {
  std::string title;
  std::string version;
};
// The title and version a mod archive declares (fabric.mod.json,
// quilt.mod.json, META-INF/mods.toml, META-INF/neoforge.mods.toml: the first
// present); none when it declares no title or is no readable archive.
std::optional<ModMetadata> read_mod_metadata(const std::filesystem::path& jar);
// The title and version of a mods.toml text: the first [[mods]] table's
// displayName and version, a version holding "${" read as empty. A text that
// is no valid TOML falls back to the first "key = value" line of each key.
std::optional<ModMetadata> read_mods_toml(std::string_view text);
// The line rule: the first line (trimmed) that begins with key followed by
// "=", its value trimmed and stripped of double quotes at both ends.
std::optional<std::string> read_toml_string(std::string_view text, std::string_view key);

// The listing of one game folder, sorted by title (case-insensitive, stable).
std::vector<LocalItem> scan_game_dir(const std::filesystem::path& game_dir, const TrackedRecord& record);
// Renames <folder>/<base> to or from <base>.disabled. A source that is not
// there is success; when both forms exist the switch is refused and nothing
// is renamed.
Status set_enabled_in(const std::filesystem::path& folder, std::string_view file, bool enabled);

class LocalContent final : public CommandModule {
 public:
  // Whether the user handed this file (resolved) to the program: dropped on
  // its window or picked in a dialog. Without one (no window: the tests'
  // dispatcher, command-line modes) every file may be added.
  using HandedOver = std::function<bool(const std::filesystem::path&)>;
  explicit LocalContent(TrackedStore& tracked, HandedOver handed_over = {})
      : tracked_(tracked), handed_over_(std::move(handed_over)) {}

  // The instance id must pass the instance id rule (else "doesn't exist").
  Result<std::vector<LocalItem>> scan(std::string_view id);
  Status set_enabled(std::string_view id, std::string_view kind, std::string_view file, bool enabled);
  Status remove(std::string_view id, std::string_view kind, std::string_view file);
  Result<uint64_t> add_local_files(std::string_view id, const std::vector<std::string>& paths);
  Status set_pinned(std::string_view id, std::string_view kind, std::string_view file, bool pinned);

  TrackedStore& tracked() { return tracked_; }

  // list_content, toggle_content, remove_content, add_local_files, set_pinned.
  void register_commands(Dispatcher& dispatcher) override;

 private:
  TrackedStore& tracked_;
  HandedOver handed_over_;
};

// The mods of a game folder for mod profiles, by the content tab's own rules
// (a switch is refused when both forms exist).
class LocalModFiles final : public ModFiles {
 public:
  std::vector<ContentItem> scan_mods(const std::filesystem::path& game_dir) const override;
  Status set_mod_enabled(const std::filesystem::path& game_dir, const std::string& file, bool enabled) const override;
};

}  // namespace zarvo::content
