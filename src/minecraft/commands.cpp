/*
 * Serves two commands: the list of game versions, and the background pictures of one version. The
 * list is the version manifest cut down to three texts per entry. For the pictures, the coroutine
 * checks the id and moves to the blocking pool, where title_panorama_files does the file work.
 * That method answers from its cache folder when all four pictures are there, and otherwise copies
 * them out of the client jar.
 */
#include "minecraft/commands.hpp"

#include <stdexcept>

#include <sys/stat.h>

#include <array>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "commands/results.hpp"
#include "contract/args/downloads.hpp"
#include "core/archive.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "minecraft/tasks.hpp"
#include "minecraft/versions.hpp"
#include "settings/settings.hpp"

namespace zarvo::minecraft {

namespace {

// The limit for one picture, 16 MiB. The four are read in turn, so a call holds one at a time.
constexpr uint64_t kMaxPanoramaBytes = 16u << 20;

}  // namespace

Result<Json> game_versions_from(const Json& manifest) {
  if (!manifest.is_object()) return Error("bad manifest");
  auto versions = manifest.find("versions");
  if (versions == manifest.end() || !versions->is_array()) return Error("bad manifest");
  Json out = Json::array();
  // An empty array is no error: it gives an empty list.
  for (const Json& v : *versions) {
    Json item = Json::object();
    item["id"] = json_text(v, "id");
    item["kind"] = json_text(v, "type");
    item["releaseTime"] = json_text(v, "releaseTime");
    out.push_back(std::move(item));
  }
  return out;
}

std::shared_ptr<GameVersions> GameVersions::create(GameVersionsDeps deps) {
  // make_shared can't reach the private constructor, hence the plain new.
  return std::shared_ptr<GameVersions>(new GameVersions(std::move(deps)));
}

GameVersions::GameVersions(GameVersionsDeps deps) : deps_(std::move(deps)) {
  // Checked at construction, since calling an empty std::function later would throw in the middle
  // of a command.
  if (!deps_.files.data_root) throw std::invalid_argument("the game versions need their data folder");
  if (!deps_.files.http) throw std::invalid_argument("the game versions need an HTTP client");
}

rt::Task<Result<Json>> GameVersions::game_versions() {
  auto manifest = co_await version_manifest(deps_.files);
  if (!manifest) co_return std::move(manifest).error();
  co_return game_versions_from(*manifest);
}

rt::Task<Result<std::vector<std::string>>> GameVersions::title_panorama(std::string version) {
  if (!valid_version_id(version)) co_return Error("bad version");
  // The job holds a bare this, so whoever calls must keep the module alive until it ends.
  auto job = [this, version] { return title_panorama_files(version); };
  co_return co_await rt::run_blocking(std::move(job));
}

Result<std::vector<std::string>> GameVersions::title_panorama_files(const std::string& version) {
  // Repeated for direct callers: the id becomes a folder name on the next line.
  if (!valid_version_id(version)) return Error("bad version");
  const fs::path cache = deps_.files.cache_dir() / "panorama" / version;
  std::vector<std::string> out;
  std::array<fs::path, 4> targets;
  bool all_there = true;
  for (size_t i = 0; i < targets.size(); ++i) {
    targets[i] = cache / fmt::format("panorama_{}.png", i);
    std::error_code ec;
    // With ec given this does not throw, and a path that can't be examined counts as absent. The
    // loop still goes on, because out must hold all four paths for either return.
    if (!fs::is_regular_file(targets[i], ec)) all_there = false;
    out.push_back(path_to_utf8(targets[i]));
  }
  if (all_there) return out;

  auto jar = version_jar_path(deps_.files.meta_dir(), version);
  if (!jar) return std::move(jar).error();
  struct stat st {};
  if (::stat(jar->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Error(tr("Tahle verze ještě není stažená", "This version isn't downloaded yet"));
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) return Error::from_code(ec);
  // If picture 2 fails, 0 and 1 stay in the cache. The next call then finds the set incomplete and
  // writes all four again.
  for (size_t i = 0; i < targets.size(); ++i) {
    const std::string entry = fmt::format("assets/minecraft/textures/gui/title/background/panorama_{}.png", i);
    // The game's own pictures are well under a megabyte; the cap keeps a
    // damaged or hostile jar from filling memory.
    auto bytes = archive::read_entry(*jar, entry, kMaxPanoramaBytes);
    // Two layers: an outer error means the read failed, an empty inner value that the jar lacks
    // the entry.
    if (!bytes) return std::move(bytes).error();
    if (!*bytes) return Error(fmt::format("{} has no {}", path_to_utf8(*jar), entry));
    // Through a temporary file: a copy cut short must never count as cached.
    ZV_TRY_STATUS(write_file_atomic(targets[i], **bytes, 0644, false));
  }
  return out;
}

void GameVersions::register_commands(Dispatcher& d) {
  // The handlers share ownership, so the module lives as long as they do. This needs an object
  // already held by a shared_ptr, as create gives.
  auto self = shared_from_this();
  d.add("game_versions",
        task([self](Invocation&, Job&) -> rt::Task<Result<Json>> { co_return co_await self->game_versions(); }));
  d.add("title_panorama", task([self](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::TitlePanorama>(inv);
          if (!a) co_return;
          auto files = co_await self->title_panorama(std::move(a->version));
          respond_string_list(inv, command_result(std::move(files)));
        }));
}

}  // namespace zarvo::minecraft
