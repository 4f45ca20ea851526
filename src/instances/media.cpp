/*
 * Lists the media files of the instances and deletes single files from that list. scan_media walks
 * the media folders of each instance the store lists, sorts files into kinds by extension and
 * orders them by time; media_list_json turns the result into the page's JSON. delete_media runs
 * the same scan again and accepts only a path found in it, so a change to what is listed also
 * changes what can be deleted. No list is kept between calls.
 */
#include "instances/media.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/archive.hpp"
#include "core/fs.hpp"
#include "instances/instance.hpp"
#include "settings/os_error.hpp"
#include "settings/settings.hpp"

namespace zarvo::instances {

namespace {

// The media folder itself is depth 0, so files up to four folders below it are found.
constexpr int kMaxDepth = 4;
constexpr uint64_t kMaxMetadataBytes = 1 << 20;

// "Clip.MP4" gives "mp4", while ".png" and "clip" give an empty text. Only ASCII letters are
// lowered.
std::string lower_extension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// An empty result means the file is no media and is left out. A zip counts as a replay only when
// some component of its path is exactly "flashback".
std::string kind_of(const fs::path& p) {
  const std::string ext = lower_extension(p.filename().string());
  if (ext == "png" || ext == "jpg" || ext == "jpeg") return "screenshot";
  if (ext == "mp4" || ext == "webm" || ext == "mov" || ext == "mkv" || ext == "gif") return "video";
  if (ext == "mcpr") return "replay";
  if (ext == "zip") {
    for (const auto& part : p)
      if (part == "flashback") return "replay";
  }
  return {};
}

// Regular files only, found without following a link: the gallery never
// lists (and so never deletes) anything a link points at.
void walk_media_dir(const fs::path& dir, int depth, std::vector<fs::path>& out) {
  if (depth > kMaxDepth) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    struct stat st{};
    // An entry that can't be examined is skipped and the walk goes on with the next one.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) walk_media_dir(it->path(), depth + 1, out);
    else if (S_ISREG(st.st_mode)) out.push_back(it->path());
  }
}

// Fills in details from the replay's metadata. Each failure just returns, so the item keeps the
// name and empty fields scan_media gave it.
void read_flashback(const fs::path& file, MediaItem& item) {
  auto text = archive::read_entry(file, "metadata.json", kMaxMetadataBytes);
  if (!text || !*text) return;
  auto doc = parse_json(**text, {.max_depth = 32});
  if (!doc || !doc->is_object()) return;
  auto ticks = json_opt_u64(*doc, "total_ticks");
  if (!ticks) ticks = json_opt_u64(*doc, "totalTicks");
  // The game runs 20 ticks a second and the rest is dropped: 1210 ticks give 60 seconds.
  if (ticks) item.durationSecs = *ticks / 20;
  if (auto w = json_opt_text(*doc, "world_name")) item.world = *w;
  else if (auto w2 = json_opt_text(*doc, "worldName")) item.world = *w2;
  if (auto name = json_opt_text(*doc, "name"); name && !name->empty()) item.name = *name;
}

}  // namespace

std::vector<MediaItem> scan_media(InstanceStore& store, const std::string& kind) {
  std::vector<MediaItem> items;
  for (const Instance& inst : store.list()) {
    const fs::path game = store.game_dir(inst.id);
    std::vector<fs::path> found;
    std::vector<const char*> folders;
    if (kind == "screenshot") {
      folders = {"screenshots"};
    } else {
      folders = {"flashback", "replay_recordings", "recordings"};
      // An empty kind searches all four folders. An unknown kind does too, but the filter below
      // then drops every file.
      if (kind != "video" && kind != "replay") folders.push_back("screenshots");
    }
    for (const char* f : folders) walk_media_dir(game / f, 0, found);
    for (const fs::path& p : found) {
      std::string k = kind_of(p);
      if (k.empty() || (!kind.empty() && k != kind)) continue;
      MediaItem item;
      item.instance = inst.id;
      item.instanceName = inst.name;
      item.path = path_to_utf8(p);
      item.name = path_to_utf8(p.stem());
      item.kind = k;
      struct stat st{};
      if (::stat(p.c_str(), &st) == 0) {
        item.size = static_cast<uint64_t>(st.st_size);
        // Times before 1970 become 0; cast to unsigned they would turn huge and sort first.
        item.modified = st.st_mtim.tv_sec > 0 ? static_cast<uint64_t>(st.st_mtim.tv_sec) : 0;
      }
      if (k == "replay" && lower_extension(p.filename().string()) == "zip") read_flashback(p, item);
      items.push_back(std::move(item));
    }
  }
  // Files of the same second keep the order in which the scan found them.
  std::stable_sort(items.begin(), items.end(),
                   [](const MediaItem& a, const MediaItem& b) { return a.modified > b.modified; });
  return items;
}

std::string media_list_json(const std::vector<MediaItem>& items) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& m : items) {
    nlohmann::ordered_json j;
    j["instance"] = m.instance;
    j["instanceName"] = m.instanceName;
    j["path"] = m.path;
    j["name"] = m.name;
    j["kind"] = m.kind;
    j["size"] = m.size;
    j["modified"] = m.modified;
    j["durationSecs"] = m.durationSecs ? nlohmann::ordered_json(*m.durationSecs) : nlohmann::ordered_json(nullptr);
    j["world"] = m.world;
    arr.push_back(std::move(j));
  }
  return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status delete_media(InstanceStore& store, const std::string& path) {
  const Error refused(tr("Soubor není v žádné instanci", "That file isn't inside any instance"));
  // A NUL would cut the path short in the system calls below, so they would act on another name
  // than the one compared.
  if (has_nul(path) || path.empty() || path.front() != '/') return refused;
  // The path must be one the gallery lists, byte for byte: no "..", no link,
  // no file outside the media folders of an instance.
  const auto listed = scan_media(store, "");
  auto hit = std::find_if(listed.begin(), listed.end(), [&](const MediaItem& m) { return m.path == path; });
  if (hit == listed.end()) {
    // A path that isn't listed is looked up only to choose the message: the system's error if it
    // can't be examined, the refusal if it exists.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return os_error(FileAction::remove, path, errno);
    return refused;
  }
  // The scan may have taken a while, so the file's type is checked again just before the unlink.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return os_error(FileAction::remove, path, errno);
  if (!S_ISREG(st.st_mode)) return refused;
  if (::unlink(path.c_str()) != 0) return os_error(FileAction::remove, path, errno);
  return {};
}

}  // namespace zarvo::instances
