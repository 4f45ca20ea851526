/*
 * Works out which mods of the loader's performance list can be offered to an instance.
 * local_candidates filters the list by jar names and jar count alone; resolve_performance_mods
 * then asks Modrinth for the project ids, drops those already tracked and looks up versions for
 * the rest. The version queries run side by side over one shared vector, which is filled before
 * they start and read after they end, so the result keeps the order of the list.
 */
#include "optimizer/resolve.hpp"

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "content/modrinth.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "logger/log.hpp"
#include "optimizer/text.hpp"
#include "optimizer/performance_mods.hpp"

namespace zarvo::optimizer {

namespace {

bool is_heavy(std::string_view slug) {
  return slug == "obe" || slug == "zfastnoise" || slug == "vmp-fabric" || slug == "c2me-fabric";
}

// Trims the suffix in a loop because a title can carry it more than once: "X (Fabric) (Fabric)"
// becomes "X".
std::string display_title(const std::string& slug, std::string title) {
  if (slug == "obe") return "OBE";
  if (slug == "vmp-fabric") return "VMP";
  if (slug == "c2me-fabric") return "C2ME";
  if (slug == "forcecloseworldloadingscreen") return "Force Close Loading Screen";
  constexpr std::string_view kSuffix = " (Fabric)";
  while (title.size() >= kSuffix.size() && title.compare(title.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    title.resize(title.size() - kSuffix.size());
  return title;
}

// A JSON array text of one string, as the version filters take it.
std::string one_string_array(const std::string& s) { return "[" + dump_json(Json(utf8_lossy(s))) + "]"; }

// One mod waiting for its version lookup. The title rides along with the slug, so building the
// result needs no second look at the project reply.
struct Query {
  std::string slug, title, path;
  bool available = false;
};

// One candidate's versions for the instance: available when there is one.
rt::Task<void> query_versions(const content::Catalogs* catalogs, std::shared_ptr<std::vector<Query>> queries, size_t i) {
  // This reference lives across the co_await below, so the vector must not grow or shrink while
  // queries run.
  Query& q = (*queries)[i];
  auto reply = co_await content::modrinth_get(*catalogs, q.path);
  // An error, a reply that isn't an array and an empty array all leave the mod unavailable; just
  // the error is logged.
  q.available = reply && reply->is_array() && !reply->empty();
  if (!reply) log_debug(kLogTarget, "versions of {}: {}", q.slug, reply.error().render());
}

}  // namespace

std::vector<std::string> list_mod_files(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  // A folder that can't be opened for some other reason also reads as one without mods.
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = utf8_lossy(e->d_name);
    if (name.size() >= 4 && name.ends_with(".jar")) out.push_back(std::move(name));
  }
  ::closedir(d);
  return out;
}

std::string strip_name_separators(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '-' && c != '_') out += c;
  return out;
}

// "Foo-Bar_1.2.jar" becomes "foobar1.2.jar": dots and the extension stay, so callers compare by
// prefix.
std::string mod_file_key(std::string_view name) {
  return strip_name_separators(ascii_lower(name));
}

std::vector<std::string> local_candidates(const ResolveInput& in) {
  std::vector<std::string> keys;
  keys.reserve(in.jars.size());
  for (const std::string& jar : in.jars) keys.push_back(mod_file_key(jar));
  // Strictly more: 40 jars still allow the heavy mods, 41 drop them.
  const bool many = in.jars.size() > kManyMods;
  const bool moreculling = std::any_of(keys.begin(), keys.end(), [](const std::string& k) { return k.starts_with("moreculling"); });
  std::vector<std::string> out;
  for (std::string_view slug : performance_mods(in.loader)) {
    if (many && is_heavy(slug)) continue;
    if (moreculling && slug == "cull-fewer-leaves") continue;
    // The slug loses its separators but isn't lowered, so the list has to hold lower-case slugs to
    // match the lowered keys. "cull-fewer-leaves" becomes "cullfewerleaves", which is a prefix of
    // the key of "Cull-Fewer-Leaves-1.0.jar".
    const std::string stripped = strip_name_separators(slug);
    if (std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return k.starts_with(stripped); })) continue;
    out.emplace_back(slug);
  }
  return out;
}

rt::Task<PerformanceMods> resolve_performance_mods(content::Catalogs catalogs, ResolveInput in) {
  PerformanceMods out;
  std::vector<std::string> candidates = local_candidates(in);
  if (candidates.empty()) co_return out;

  auto projects = co_await content::modrinth_projects(catalogs, candidates);
  // A failed lookup isn't returned as an error: known stays empty, no query is built and the
  // result is empty.
  if (!projects) log_warn(kLogTarget, "performance mods: {}", projects.error().render());
  // slug -> (project id, display title); a repeated slug keeps its last.
  std::map<std::string, std::pair<std::string, std::string>> known;
  if (projects && projects->is_array()) {
    for (const Json& p : *projects) {
      const std::string* slug = p.is_object() ? json_text_ptr(p, "slug") : nullptr;
      const std::string* id = p.is_object() ? json_text_ptr(p, "id") : nullptr;
      if (!slug || !id) continue;
      const std::string* title = json_text_ptr(p, "title");
      // A project without a text title is shown by its slug.
      known[*slug] = {*id, display_title(*slug, title ? *title : *slug)};
    }
  }

  // For quilt the filter names both loaders, so a version published for fabric alone counts as
  // well.
  const std::string loaders =
      in.loader == "quilt" ? std::string("[\"fabric\",\"quilt\"]") : one_string_array(in.loader);
  const std::string games = one_string_array(in.mc_version);
  // Shared ownership: the callable and each running query hold the vector, so it lasts as long as
  // one of them does.
  auto queries = std::make_shared<std::vector<Query>>();
  // Walks the candidates and not the map, which is sorted by slug, to keep the list's order.
  for (const std::string& slug : candidates) {
    auto it = known.find(slug);
    if (it == known.end()) continue;
    const auto& [id, title] = it->second;
    // Catches a mod that the content records track although its jar name didn't begin with the
    // slug.
    if (in.tracked_ids.count(id)) continue;
    // The id came from the network: it becomes one path segment only when it
    // looks like a catalogue id.
    if (!content::is_valid_catalog_id(id)) continue;
    queries->push_back({slug, title,
                        "/project/" + content::encode_component(id) + "/version?loaders=" +
                            content::encode_component(loaders) + "&game_versions=" + content::encode_component(games)});
  }
  if (queries->empty()) co_return out;

  auto ex = co_await rt::asio::this_coro::executor;
  // A plain callable around a free coroutine: a capturing lambda that is
  // itself a coroutine would leave its frame pointing at the callable's copy.
  std::function<rt::Task<void>(size_t)> each = [queries, catalogs = &catalogs](size_t i) {
    return query_versions(catalogs, queries, i);
  };
  // The queries get a pointer to this coroutine's own catalogs, so its frame has to stay alive
  // until they are done; awaiting them here does that.
  co_await rt::all_lanes(ex, queries->size(), std::move(each));
  for (const Query& q : *queries) {
    if (!q.available) continue;
    // Slug and title are pushed together, which keeps the two vectors index-aligned.
    out.slugs.push_back(q.slug);
    out.titles.push_back(q.title);
  }
  co_return out;
}

}  // namespace zarvo::optimizer
