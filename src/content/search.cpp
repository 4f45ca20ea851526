/*
 * Builds the search query for either catalogue, sends it and turns the two differing replies into
 * the same SearchHit record. search_projects chooses the catalogue from the request's source,
 * awaits the reply and passes its list to that catalogue's parser. A failed request comes back as
 * an error, whereas absent or mistyped fields in a reply turn into empty strings, zeros or empty
 * lists. The parsers need no network and keep no state between calls.
 */
#include "content/search.hpp"

#include <cmath>
#include <limits>

#include "content/curseforge.hpp"
#include "content/modrinth.hpp"

namespace zarvo::content {

namespace {

constexpr uint64_t kCurseForgeTotalCap = 10000;

std::optional<uint64_t> as_u64(const Json* v) {
  if (!v) return std::nullopt;
  // The unsigned test comes first because is_number_integer is true for unsigned values too, and
  // one above the int64 maximum would read as negative there. Negative numbers, fractions and text
  // give nothing, so callers choose their own fallback.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

const Json& member(const Json& obj, std::string_view key) {
  // Static, so the reference returned for a non-object stays valid after the call. This lets
  // lookups be chained, as in member(mod, "logo") followed by "thumbnailUrl", without checking
  // each level.
  static const Json null;
  if (!obj.is_object()) return null;
  return json_member(obj, key);
}

std::string text(const Json& obj, std::string_view key) { return obj.is_object() ? json_text(obj, key) : ""; }

// Any JSON number, truncated toward zero into the unsigned 64-bit range.
uint64_t saturating_count(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return v.get<int64_t>() < 0 ? 0 : static_cast<uint64_t>(v.get<int64_t>());
  if (!v.is_number_float()) return 0;
  double d = v.get<double>();
  if (std::isnan(d) || d <= 0) return 0;
  // As a double this literal rounds up to 2^64. Converting a value that large to uint64_t is
  // undefined, so it is clamped first; the next double below, 2^64 - 2048, still fits. NaN and
  // negatives are sorted out above for the same reason.
  if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

void write_string(std::string& out, const std::string& s) { out += dump_json(Json(s)); }

}  // namespace

// Modrinth joins the outer facet groups with AND and the entries inside a group with OR. A Quilt
// mod search for 1.20.1 gives
// [["project_type:mod"],["versions:1.20.1"],["categories:quilt","categories:fabric"]].
std::string modrinth_search_path(const SearchRequest& r) {
  Json facets = Json::array();
  facets.push_back(Json::array({"project_type:" + std::string(kind_name(r.kind))}));
  if (!r.gameVersion.empty()) facets.push_back(Json::array({"versions:" + r.gameVersion}));
  // One group for the loader: a Quilt instance takes Quilt or Fabric mods.
  if (r.kind == Kind::Mod) {
    Json loaders = Json::array();
    for (const auto& name : map_modrinth_loader(r.loader)) loaders.push_back("categories:" + name);
    // A loader that maps to no names adds no group, so the search then runs without a loader
    // filter.
    if (!loaders.empty()) facets.push_back(std::move(loaders));
  }
  // Needs a group of its own: although loaders use the same "categories:" prefix, adding it to
  // their group would make it an alternative to the loader instead of a further condition.
  if (!r.category.empty()) facets.push_back(Json::array({"categories:" + r.category}));
  // The sort text goes into the URL unencoded, so only these fixed words get through; anything
  // else, the empty text included, sorts by relevance.
  std::string index = (r.sort == "newest" || r.sort == "updated" || r.sort == "downloads") ? r.sort : "relevance";
  return "/search?query=" + encode_component(r.query) + "&facets=" + encode_component(dump_json(facets)) +
         "&index=" + index + "&offset=" + std::to_string(r.offset) + "&limit=" + std::to_string(kSearchPageSize);
}

std::string curseforge_search_path(const SearchRequest& r) {
  std::string path = "/mods/search?gameId=" + std::to_string(kCurseForgeGameId) +
                     "&classId=" + std::to_string(curseforge_class_id(r.kind)) +
                     "&searchFilter=" + encode_component(r.query) +
                     "&sortField=" + std::to_string(curseforge_sort_field(r.sort)) +
                     "&sortOrder=desc&pageSize=" + std::to_string(kSearchPageSize) +
                     "&index=" + std::to_string(r.offset);
  if (!r.gameVersion.empty()) path += "&gameVersion=" + encode_component(r.gameVersion);
  // The loader filter is added only for mods, and only when the loader has a CurseForge code;
  // otherwise the parameter is left out.
  if (r.kind == Kind::Mod)
    if (auto code = curseforge_loader_type(r.loader)) path += "&modLoaderType=" + std::to_string(*code);
  return path;
}

// Both parameters are taken by value so that they live in the coroutine's frame and remain valid
// across the co_await.
rt::Task<Result<SearchResult>> search_projects(Catalogs catalogs, SearchRequest request) {
  SearchResult out;
  if (request.source == "curseforge") {
    std::string path = curseforge_search_path(request);
    auto reply = co_await curseforge_get(catalogs, std::move(path));
    if (!reply) co_return std::move(reply).error();
    const Json& data = member(*reply, "data");
    if (data.is_array())
      for (const Json& m : data) out.hits.push_back(parse_curseforge_mod(m));
    const Json& pagination = member(*reply, "pagination");
    // A reported total of 25000 becomes 10000, while 300 stays 300. Without a usable totalCount
    // the total stays 0, even when there are hits.
    if (auto total = as_u64(pagination.is_object() ? json_find(pagination, "totalCount") : nullptr))
      out.total = std::min(*total, kCurseForgeTotalCap);
    co_return out;
  }
  std::string path = modrinth_search_path(request);
  auto reply = co_await modrinth_get(catalogs, std::move(path));
  if (!reply) co_return std::move(reply).error();
  out.hits = parse_modrinth_hits(member(*reply, "hits"), modrinth_site(catalogs.endpoints));
  if (auto total = as_u64(reply->is_object() ? json_find(*reply, "total_hits") : nullptr)) out.total = *total;
  co_return out;
}

SearchHit parse_modrinth_hit(const Json& hit, const std::string& site) {
  SearchHit h;
  h.source = "modrinth";
  h.id = text(hit, "project_id");
  h.slug = text(hit, "slug");
  h.title = text(hit, "title");
  h.description = text(hit, "description");
  h.author = text(hit, "author");
  h.iconUrl = text(hit, "icon_url");
  h.updated = text(hit, "date_modified");
  h.downloads = as_u64(hit.is_object() ? json_find(hit, "downloads") : nullptr).value_or(0);
  const Json& cats = member(hit, "display_categories");
  if (cats.is_array())
    for (const Json& c : cats)
      if (c.is_string()) h.categories.push_back(c.get<std::string>());
  // The type is a segment of the page address, so a hit that lacks it is linked as a mod: slug
  // "abc" gives site + "/mod/abc".
  std::string type = hit.is_object() && json_has_text(hit, "project_type") ? json_text(hit, "project_type") : "mod";
  h.url = site + "/" + type + "/" + h.slug;
  return h;
}

std::vector<SearchHit> parse_modrinth_hits(const Json& hits, const std::string& site) {
  std::vector<SearchHit> out;
  if (!hits.is_array()) return out;
  out.reserve(hits.size());
  // Elements are not filtered: one that is not an object still yields a hit, with empty texts, so
  // the result is as long as the array.
  for (const Json& h : hits) out.push_back(parse_modrinth_hit(h, site));
  return out;
}

SearchHit parse_curseforge_mod(const Json& mod) {
  SearchHit h;
  h.source = "curseforge";
  // CurseForge ids are numbers, but SearchHit holds text, so 1234 becomes "1234"; a missing or
  // negative id becomes "0".
  h.id = std::to_string(as_u64(mod.is_object() ? json_find(mod, "id") : nullptr).value_or(0));
  h.slug = text(mod, "slug");
  h.title = text(mod, "name");
  h.description = text(mod, "summary");
  h.updated = text(mod, "dateModified");
  const Json& authors = member(mod, "authors");
  if (authors.is_array() && !authors.empty()) h.author = text(authors[0], "name");
  h.iconUrl = text(member(mod, "logo"), "thumbnailUrl");
  // Unlike as_u64, this also accepts a count written as a float: 1500000.0 gives 1500000 where
  // as_u64 would give nothing.
  h.downloads = saturating_count(member(mod, "downloadCount"));
  const Json& cats = member(mod, "categories");
  if (cats.is_array())
    for (const Json& c : cats) {
      // Counts the names kept, not the elements visited, so entries without a name don't use up
      // one of the three places.
      if (h.categories.size() == 3) break;
      if (c.is_object() && json_has_text(c, "name")) h.categories.push_back(json_text(c, "name"));
    }
  h.url = text(member(mod, "links"), "websiteUrl");
  return h;
}

// Written out by hand so that the key order doesn't depend on how Json orders its members. A field
// added to SearchHit has to be added here too, or it won't reach the output.
std::string serialize_search_hit(const SearchHit& h) {
  std::string out = "{\"source\":";
  write_string(out, h.source);
  out += ",\"id\":";
  write_string(out, h.id);
  out += ",\"slug\":";
  write_string(out, h.slug);
  out += ",\"title\":";
  write_string(out, h.title);
  out += ",\"description\":";
  write_string(out, h.description);
  out += ",\"author\":";
  write_string(out, h.author);
  out += ",\"iconUrl\":";
  write_string(out, h.iconUrl);
  out += ",\"downloads\":" + std::to_string(h.downloads);
  out += ",\"updated\":";
  write_string(out, h.updated);
  out += ",\"categories\":";
  out += dump_json(Json(h.categories));
  out += ",\"url\":";
  write_string(out, h.url);
  out += "}";
  return out;
}

std::vector<std::string> gallery_urls(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const Json& g : array) {
    // The limit is on collected addresses; elements without a "url" text are passed over and don't
    // count towards the 8.
    if (out.size() == 8) break;
    if (g.is_object() && json_has_text(g, "url")) out.push_back(json_text(g, "url"));
  }
  return out;
}

}  // namespace zarvo::content
