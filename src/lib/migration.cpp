/*
 * Moves configuration, data, clips and webview storage from a former product name to the current
 * one, and rewrites the stored paths that pointed at the old places. The configuration folder goes
 * first, because the later steps read settings.json and clips.json from its new location. Folders
 * are renamed before the paths to them are rewritten, and a rename never goes ahead when the
 * target was already there at the check. A step whose old folder is gone but whose new one exists
 * can still repair paths, so an interrupted run can be picked up by the next. Failures are not
 * reported to the caller.
 */
#include "lib/migration.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "core/clock.hpp"
#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"

namespace zarvo {

namespace {

constexpr const char* kFormerFolder = "TorvaneClient";
constexpr const char* kFormerClips = "Torvane Clips";
constexpr const char* kCurrentClips = "Zarvo Clips";
constexpr const char* kFormerAppId = "cz.torvane.client";
constexpr const char* kCurrentAppId = "cz.zarvo.client";

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Doubles backslashes, the form a path containing them has inside a JSON string. Other characters
// stay as they are.
std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == '\\') out.push_back('\\');
  }
  return out;
}

// Tells whether a match ending at this offset ends a whole path component. With "/d/Old" as the
// match, "/d/Old/x" and a closing quote qualify, while "/d/Old2" does not.
bool at_boundary(std::string_view text, size_t end) {
  if (end >= text.size()) return true;
  char c = text[end];
  return c == '/' || c == '"' || c == '\\';
}

// Replaces every occurrence; with path_boundary only those ending at a
// component boundary.
bool replace_all(std::string& text, std::string_view from, std::string_view to, bool path_boundary) {
  // An empty search text would match at every position without moving forward.
  if (from.empty()) return false;
  bool changed = false;
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    if (path_boundary && !at_boundary(text, hit + from.size())) {
      // Copies just one character past the start of the rejected match, so an overlapping one is
      // still found. Replacing "aa" by "b" in "aaa" rejects the match at 0, accepts the one at 1
      // and gives "ab".
      out.append(text, pos, hit + 1 - pos);
      pos = hit + 1;
      continue;
    }
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
    changed = true;
  }
  if (!changed) return false;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
  return true;
}

std::string last_component(const fs::path& p) {
  fs::path clean = p;
  // "…/Torvane Clips/" names the same folder as "…/Torvane Clips".
  while (clean.has_parent_path() && clean.filename().empty()) clean = clean.parent_path();
  return clean.filename().string();
}

fs::path with_last_component(const fs::path& p, const std::string& name) {
  fs::path clean = p;
  while (clean.has_parent_path() && clean.filename().empty()) clean = clean.parent_path();
  // Trailing slashes are stripped first, since the parent of "/d/Old/" would otherwise be "/d/Old"
  // and the new name would land inside the old folder.
  return clean.parent_path() / name;
}

void rewrite_json_files(const fs::path& folder, std::string_view from, std::string_view to) {
  for (const auto& f : list_json_files(folder)) replace_in_file(f, from, to, /*path_boundary=*/true);
}

bool same_path(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

}  // namespace

// Returns true only if this call did the rename. A missing source or an existing target fails at
// once; other errors are retried, with ten attempts and a 300 ms pause after each, so about three
// seconds at worst.
bool rename_with_retry(Clock& clock, const fs::path& from, const fs::path& to) {
  if (!exists_quiet(from) || exists_quiet(to)) return false;
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return true;
    clock.sleep(std::chrono::milliseconds(300));
  }
  return false;
}

void replace_in_file(const fs::path& file, std::string_view old_text, std::string_view new_text,
                     bool path_boundary) {
  auto content = read_file(file);
  // Unreadable files and files that are not valid UTF-8 are left untouched.
  if (!content || !is_valid_utf8(*content)) return;
  std::string text = *content;
  // The escaped spelling is replaced first, then the plain one. For a path without backslashes the
  // two are the same.
  bool changed = replace_all(text, escaped(old_text), escaped(new_text), path_boundary);
  changed |= replace_all(text, old_text, new_text, path_boundary);
  // An unchanged file is not written again.
  if (!changed || text == *content) return;
  struct stat st {};
  // The permission bits are carried over to the rewritten file, so a private file keeps its
  // restricted mode; 0644 applies only when they cannot be read.
  unsigned mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  (void)write_file_atomic(file, text, mode, /*create_parents=*/false);
}

std::vector<fs::path> list_json_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    size_t dot = name.rfind('.');
    // A leading dot is not an extension: "a.json" is listed, ".json" is not. The comparison below
    // is case-sensitive.
    if (dot == std::string::npos || dot == 0 || name == "..") continue;
    if (name.substr(dot + 1) == "json") out.push_back(p);
  }
  return out;
}

// Acts only on a folder whose last component is the former name, so a data folder the user named
// differently stays where it is.
void migrate_data_folder(Clock& clock, const fs::path& folder, const fs::path& config_folder) {
  if (last_component(folder) != kFormerFolder) return;
  fs::path target = with_last_component(folder, kProductFolder);
  fs::path source = with_last_component(folder, kFormerFolder);
  if (!rename_with_retry(clock, source, target)) {
    // The rename did not happen now. Going on makes sense only if the old folder is gone and the
    // new one exists, as after an earlier run that stopped before finishing the rewrites below.
    if (exists_quiet(source) || !exists_quiet(target)) return;
  }
  const std::string from = path_to_utf8(source);
  const std::string to = path_to_utf8(target);
  rewrite_json_files(config_folder, from, to);
  rewrite_json_files(target, from, to);
  std::error_code ec;
  fs::directory_iterator it(target / "instances", ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Covers the JSON files directly inside each instance folder, not deeper ones. An entry that
    // is not a folder yields an empty list.
    rewrite_json_files(it->path(), from, to);
  }
}

void migrate_from_former_product(Clock& clock, const Endpoints& endpoints) {
  // The variable only has to be set; its value is not looked at.
  if (std::getenv("ZARVO_NO_MIGRATE")) return;
  auto config_dir = user_config_dir();
  if (!config_dir) return;
  const fs::path config = *config_dir / kProductFolder;
  const fs::path former_config = *config_dir / kFormerFolder;

  // 2. The configuration folder.
  if (rename_with_retry(clock, former_config, config)) {
    rewrite_json_files(config, path_to_utf8(former_config), path_to_utf8(config));
  } else if (is_regular(former_config / "settings.json") && !is_regular(config / "settings.json")) {
    // The rename failed but only the old folder has settings, for example because the new folder
    // already existed. Its top-level regular files are copied, and the old folder is kept.
    std::error_code ec;
    fs::create_directories(config, ec);
    fs::directory_iterator it(former_config, ec);
    if (!ec) {
      for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (!is_regular(it->path())) continue;
        fs::path target = config / it->path().filename();
        std::error_code probe;
        // Looks at the entry itself without following links, so even a dangling link counts as
        // present and is not replaced.
        if (fs::symlink_status(target, probe).type() != fs::file_type::not_found) continue;
        std::error_code copy_ec;
        fs::copy_file(it->path(), target, copy_ec);
      }
    }
    if (is_regular(config / "settings.json"))
      rewrite_json_files(config, path_to_utf8(former_config), path_to_utf8(config));
  }

  // 3. The data folder in use, then the accent colour.
  const fs::path settings_file = config / "settings.json";
  if (auto text = read_file(settings_file)) {
    auto doc = parse_json(*text);
    if (doc && doc->is_object()) {
      auto it = doc->find("dataDir");
      if (it != doc->end() && it->is_string() && !it->get<std::string>().empty())
        migrate_data_folder(clock, it->get<std::string>(), config);
    }
    // The quotes are part of the search, so only a whole string value matches. The file is read
    // afresh here, which keeps a data path rewritten just above.
    replace_in_file(settings_file, "\"#e11d38\"", "\"#f0661f\"");
  }

  // 4. The default data folder.
  if (auto data_home = user_data_dir(); data_home && !same_path(*data_home, *config_dir))
    migrate_data_folder(clock, *data_home / kFormerFolder, config);

  // 5. The clip folder.
  const fs::path clips_file = config / "clips.json";
  if (auto text = read_file(clips_file)) {
    auto doc = parse_json(*text);
    if (doc && doc->is_object()) {
      const Json* value = nullptr;
      // The camel-case key wins when both spellings are present.
      if (auto it = doc->find("clipsDir"); it != doc->end()) value = &*it;
      else if (auto it2 = doc->find("clips_dir"); it2 != doc->end()) value = &*it2;
      if (value && value->is_string()) {
        const std::string stored = value->get<std::string>();
        fs::path dir(stored);
        if (last_component(dir) == kFormerClips) {
          fs::path target = with_last_component(dir, kCurrentClips);
          fs::path source = with_last_component(dir, kFormerClips);
          // A folder moved by an earlier run counts too, so its stored path is still corrected. If
          // the move fails and the old folder remains, the setting keeps pointing at it.
          bool moved = rename_with_retry(clock, source, target);
          if (moved || (!exists_quiet(source) && exists_quiet(target)))
            replace_in_file(clips_file, stored, path_to_utf8(target));
        }
      }
    }
  }

  // 6. Player-page addresses in the account file. Only for an absolute data
  // folder: a relative or empty one would name a file wherever we happen to run.
  if (auto text = read_file(settings_file)) {
    // The settings are read again because step 3 may have changed dataDir, and the account file
    // must be looked for in the folder's new place.
    auto doc = parse_json(*text);
    if (doc && doc->is_object()) {
      auto it = doc->find("dataDir");
      if (it != doc->end() && it->is_string()) {
        fs::path data(it->get<std::string>());
        if (data.is_absolute())
          replace_in_file(data / "accounts.json", endpoints.at("torvane.player_pages"),
                          endpoints.at("zarvo.player_pages"));
      }
    }
  }

  // 7. The webview's stored data.
  if (auto data_home = user_data_dir())
    (void)rename_with_retry(clock, *data_home / kFormerAppId, *data_home / kCurrentAppId);
}

}  // namespace zarvo
