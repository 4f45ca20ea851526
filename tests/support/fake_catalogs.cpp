/*
 * Runs a local TLS server that answers as the Modrinth API, the CurseForge API and a keyless
 * CurseForge proxy, from records a test puts in. A test builds a record with one of the static
 * builders, edits its fields and hands it to an add or set call, which stores it in State. The
 * route handlers cut the base from the request path and let State match the rest, filter and page
 * the records and build the reply. Setters and handlers share one mutex, so records may change
 * while requests arrive. The code under test is sent here through point(), and requests() shows
 * afterwards what it asked.
 */
#include "support/fake_catalogs.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <mutex>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/endpoints.hpp"
#include "net/http.hpp"

namespace zarvo::testing {

using nlohmann::json;

namespace {

constexpr const char* kModrinth = "/modrinth/v2";
constexpr const char* kCurseForge = "/curseforge/v1";
constexpr const char* kProxy = "/social/cf";
constexpr const char* kSite = "/site";
constexpr const char* kFiles = "/files/";

// Turns a raw query into decoded values by key. The "/?" in front makes it a full origin-form
// target, which the parser requires. A query that does not parse gives an empty map, the same as
// no query, and of a repeated key the first value stays, because emplace does not overwrite.
std::map<std::string, std::string> query_params(const std::string& query) {
  std::map<std::string, std::string> out;
  if (query.empty()) return out;
  const std::string target = "/?" + query;  // the view below points into it
  auto u = boost::urls::parse_origin_form(target);
  if (!u) return out;
  for (auto p : u->params()) out.emplace(p.key, p.value);
  return out;
}

// Empty segments are dropped, so "/project//abc/" gives {"project", "abc"}. The loop also runs
// once with i == path.size(); there find returns npos, j equals i, nothing is added and i moves
// past the end.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed: tolower is undefined for a negative char other than EOF,
  // which a byte of UTF-8 text may be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whole-text, case-sensitive match; a value that is not an array contains nothing, so a record
// with a null list just fails the filter.
bool contains_text(const json& array, const std::string& value) {
  if (!array.is_array()) return false;
  for (const auto& e : array)
    if (e.is_string() && e.get<std::string>() == value) return true;
  return false;
}

// A missing key, a null and a value of another type all give an empty text, so callers can compare
// fields without checking the record's shape first.
std::string text_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

FakeResponse ok_json(const json& value) { return FakeResponse::json(value.dump()); }

FakeResponse not_found(const std::string& what) {
  return FakeResponse::json(json{{"error", "not_found"}, {"description", what + " not found"}}.dump(), 404);
}

FakeResponse bad_request(const std::string& what) {
  return FakeResponse::json(json{{"error", "invalid_input"}, {"description", what}}.dump(), 400);
}

// An array parameter such as ids=["a","b"]; nothing when absent or not an array of texts.
std::optional<std::vector<std::string>> array_param(const std::map<std::string, std::string>& q,
                                                    const std::string& key) {
  // Callers that must tell an absent parameter from a malformed one check q.count themselves,
  // since both give nullopt here. One element that is not a text rejects the whole array; "[]"
  // gives an empty vector, not nullopt.
  auto it = q.find(key);
  if (it == q.end()) return std::nullopt;
  json v = json::parse(it->second, nullptr, false);
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Reads an integer field, with 0 for a missing key, a negative number or a non-integer. A float
// counts as a non-integer: 1000.0 gives 0, so downloadCount of a CurseForge mod can't be read with
// this.
uint64_t u64_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return 0;
  // Unsigned values are read first, because those above the int64_t range would turn negative
  // through get<int64_t>. Only signed ones need the clamp to 0.
  return it->is_number_unsigned() ? it->get<uint64_t>() : static_cast<uint64_t>(std::max<int64_t>(0, it->get<int64_t>()));
}

std::optional<uint64_t> to_u64(const std::string& s) {
  // The limit of 19 digits keeps stoull from throwing: the largest such number,
  // 9999999999999999999, still fits in 64 bits, while 20 digits may not. Signs and spaces are
  // refused as well, which stoull alone would accept.
  if (s.empty() || s.size() > 19 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(s);
}

// Maps a modLoaderType code to the loader's name as it is written in a file's gameVersions list.
// Null means an unknown code, and the filter then matches no file.
const char* loader_name_of_code(const std::string& code) {
  if (code == "1") return "Forge";
  if (code == "4") return "Fabric";
  if (code == "5") return "Quilt";
  if (code == "6") return "NeoForge";
  return nullptr;
}

}  // namespace

// The records and the logic that answers from them. Its methods don't lock: the caller holds m for
// the whole call. That also keeps the pointers they return into the vectors valid, since an add
// could reallocate a vector or replace a record.
struct FakeCatalogs::State {
  mutable std::mutex m;
  // Kept in the order they were added, which is the result order wherever no sort applies and the
  // order of ties where one does.
  std::vector<json> mr_projects, mr_versions, cf_mods, cf_files;
  // Keyed by project id, not by slug.
  std::map<std::string, json> mr_members;
  std::map<uint64_t, std::string> cf_descriptions;
  std::map<std::string, std::string> files;
  // While this is empty the CurseForge routes refuse every request with 403.
  std::string cf_key;
  std::string site;
  // Compared with the search text exactly as sent, before it is lowered, so case matters.
  std::set<std::string> failing_searches;

  // Adds a record, or replaces the one with the same id at its old place, so updating a record
  // does not change its position in unsorted results. The id must be unique within its list.
  static void put(std::vector<json>& list, json record) {
    for (auto& r : list)
      if (r["id"] == record["id"]) {
        r = std::move(record);
        return;
      }
    list.push_back(std::move(record));
  }

  // Takes an id or a slug, as the project routes do. Callers that go on to versions or members
  // must use the id of the record found, since those are stored by id.
  const json* mr_project(const std::string& id_or_slug) const {
    for (const auto& p : mr_projects)
      if (text_of(p, "id") == id_or_slug || text_of(p, "slug") == id_or_slug) return &p;
    return nullptr;
  }
  const json* mr_version(const std::string& id) const {
    for (const auto& v : mr_versions)
      if (text_of(v, "id") == id) return &v;
    return nullptr;
  }
  const json* cf_mod(uint64_t id) const {
    for (const auto& m : cf_mods)
      if (u64_of(m, "id") == id) return &m;
    return nullptr;
  }
  const json* cf_file(uint64_t id) const {
    for (const auto& f : cf_files)
      if (u64_of(f, "id") == id) return &f;
    return nullptr;
  }

  // The user name of the first member whose role is "Owner"; empty when no members were set for
  // the project.
  std::string owner_of(const std::string& project_id) const {
    auto it = mr_members.find(project_id);
    if (it == mr_members.end() || !it->second.is_array()) return {};
    for (const auto& m : it->second)
      if (m.is_object() && text_of(m, "role") == "Owner" && m.contains("user")) return text_of(m["user"], "username");
    return {};
  }

  // Builds a search hit from a full project record, whose fields have other names: followers
  // becomes follows, published becomes date_created. The fields read with p["..."] must be
  // present, because operator[] on a const json does not check for a missing key.
  json mr_hit(const json& p) const {
    json versions = p.value("game_versions", json::array());
    json cats = p.value("categories", json::array());
    // Copied before the loaders are added: categories in a hit holds both, display_categories just
    // the project's own. With categories ["magic"] and loaders ["fabric"] they are ["magic",
    // "fabric"] and ["magic"].
    json display = cats;
    for (const auto& l : p.value("loaders", json::array())) cats.push_back(l);
    json gallery = json::array();
    for (const auto& g : p.value("gallery", json::array()))
      if (g.is_object() && g.contains("url")) gallery.push_back(g["url"]);
    return json{{"project_id", p["id"]},
                {"project_type", p["project_type"]},
                {"slug", p["slug"]},
                {"author", owner_of(text_of(p, "id"))},
                {"title", p["title"]},
                {"description", p["description"]},
                {"categories", cats},
                {"display_categories", display},
                {"versions", versions},
                {"downloads", p["downloads"]},
                {"follows", p["followers"]},
                {"icon_url", p["icon_url"]},
                {"date_created", p["published"]},
                {"date_modified", p["updated"]},
                {"latest_version", versions.empty() ? json("") : versions.back()},
                {"license", "MIT"},
                {"client_side", "required"},
                {"server_side", "optional"},
                {"gallery", gallery},
                {"featured_gallery", nullptr},
                {"color", 0}};
  }

  // Tests one facet, split at its first colon: "versions:1.20.1" asks whether game_versions
  // contains "1.20.1". A loader is asked for as a category, as in "categories:fabric". A facet
  // with no colon or another key matches nothing, so a group made up of such facets empties the
  // result.
  bool mr_facet(const json& p, const std::string& facet) const {
    auto colon = facet.find(':');
    if (colon == std::string::npos) return false;
    std::string key = facet.substr(0, colon), value = facet.substr(colon + 1);
    if (key == "project_type") return text_of(p, "project_type") == value;
    if (key == "versions") return contains_text(p.value("game_versions", json::array()), value);
    if (key == "categories")
      return contains_text(p.value("categories", json::array()), value) ||
             contains_text(p.value("loaders", json::array()), value);
    return false;
  }

  // Filters by text and facets, sorts what is left and cuts out one page. The sort and the total
  // need the full list of matches, so the page comes last.
  FakeResponse mr_search(const FakeRequest& r) const {
    auto q = query_params(r.query);
    json facets = json::array();
    if (q.count("facets")) {
      facets = json::parse(q["facets"], nullptr, false);
      if (!facets.is_array()) return bad_request("facets");
    }
    if (q.count("query") && failing_searches.count(q["query"]))
      return bad_request("Error while validating input: search query refused");
    // The search text must occur as a whole in the title or the slug, with case ignored; it is not
    // split into words. An empty text matches every project.
    std::string words = lower(q.count("query") ? q["query"] : "");
    std::vector<const json*> found;
    for (const auto& p : mr_projects) {
      bool match = words.empty() || lower(text_of(p, "title")).find(words) != std::string::npos ||
                   lower(text_of(p, "slug")).find(words) != std::string::npos;
      // Groups are joined by AND, the facets inside a group by OR:
      // [["categories:fabric","categories:quilt"],["versions:1.20.1"]] asks for Fabric or Quilt,
      // and 1.20.1. No groups let every project through, but an empty group inside the list
      // matches none.
      for (const auto& group : facets) {
        if (!match) break;
        bool any = false;
        for (const auto& f : group)
          if (f.is_string() && mr_facet(p, f.get<std::string>())) any = true;
        match = any;
      }
      if (match) found.push_back(&p);
    }
    std::string index = q.count("index") ? q["index"] : "relevance";
    // Sorts in descending order. Dates are compared as text, which gives time order as long as
    // they share one ISO 8601 format. The sort is stable, so equal keys stay in the order they
    // were added.
    auto by = [&](const char* key, bool number) {
      std::stable_sort(found.begin(), found.end(), [&](const json* a, const json* b) {
        if (number) return u64_of(*a, key) > u64_of(*b, key);
        return text_of(*a, key) > text_of(*b, key);
      });
    };
    if (index == "downloads") by("downloads", true);
    else if (index == "newest") by("published", false);
    else if (index == "updated") by("updated", false);
    else if (index != "relevance") return bad_request("index");
    uint64_t offset = to_u64(q.count("offset") ? q["offset"] : "0").value_or(0);
    // Missing or unreadable numbers fall back to the defaults, and the limit is capped at 100, so
    // limit=500 gives 100 hits at most and reports 100. An offset past the end gives no hits but
    // still the full total_hits.
    uint64_t limit = std::min<uint64_t>(to_u64(q.count("limit") ? q["limit"] : "10").value_or(10), 100);
    json hits = json::array();
    for (uint64_t i = offset; i < found.size() && i < offset + limit; ++i) hits.push_back(mr_hit(*found[i]));
    return ok_json(json{{"hits", hits}, {"offset", offset}, {"limit", limit}, {"total_hits", found.size()}});
  }

  // The project's versions, newest first by date_published. The update route relies on this order
  // to find the newest match. The records are copies, so sorting leaves the stored order alone.
  std::vector<json> mr_versions_of(const std::string& project_id) const {
    std::vector<json> out;
    for (const auto& v : mr_versions)
      if (text_of(v, "project_id") == project_id) out.push_back(v);
    std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) {
      return text_of(a, "date_published") > text_of(b, "date_published");
    });
    return out;
  }

  // The algorithm is the key looked up in a file's hashes, such as "sha1" or "sha512". Any file of
  // a version may match, not just the primary one, and the version added first wins if two share a
  // hash.
  const json* mr_version_by_hash(const std::string& hash, const std::string& algorithm) const {
    for (const auto& v : mr_versions)
      for (const auto& f : v.value("files", json::array()))
        if (f.contains("hashes") && text_of(f["hashes"], algorithm.c_str()) == hash) return &v;
    return nullptr;
  }

  // Here rest is the path after the API base with its leading slash, for example
  // "/project/abc/version". The two POST routes come first; a POST to another path ends in the 405
  // below them, even where a GET would be answered.
  FakeResponse modrinth(const FakeRequest& r, const std::string& rest) const {
    auto parts = split_path(rest);
    auto q = query_params(r.query);
    if (r.method == "POST" && rest == "/version_files") {
      json body = json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body.contains("hashes") || !body["hashes"].is_array()) return bad_request("hashes");
      std::string algorithm = body.value("algorithm", "sha1");
      json out = json::object();
      // The reply is an object from hash to version. Unknown hashes are left out instead of
      // failing the request, so the caller must look for missing keys.
      for (const auto& h : body["hashes"])
        if (h.is_string())
          if (const json* v = mr_version_by_hash(h.get<std::string>(), algorithm)) out[h.get<std::string>()] = *v;
      return ok_json(out);
    }
    if (r.method == "POST" && rest == "/version_files/update") {
      // Per known hash: the newest version of that file's project that suits
      // the filters (an absent or empty filter lets every version through).
      json body = json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body.contains("hashes") || !body["hashes"].is_array()) return bad_request("hashes");
      std::string algorithm = body.value("algorithm", "sha1");
      auto filter = [&](const char* key) {
        std::vector<std::string> out;
        if (body.contains(key) && body[key].is_array())
          for (const auto& e : body[key])
            if (e.is_string()) out.push_back(e.get<std::string>());
        return out;
      };
      const auto games = filter("game_versions"), loaders = filter("loaders");
      auto fits = [](const json& v, const std::vector<std::string>& want, const char* key) {
        if (want.empty()) return true;
        for (const auto& w : want)
          if (contains_text(v.value(key, json::array()), w)) return true;
        return false;
      };
      json out = json::object();
      for (const auto& h : body["hashes"]) {
        if (!h.is_string()) continue;
        const json* current = mr_version_by_hash(h.get<std::string>(), algorithm);
        if (!current) continue;
        // The list is newest first, so the first version that suits both filters is the answer. It
        // may be the very version the hash belongs to, or an older one when only that suits the
        // filters. If none suits, the hash is left out of the reply.
        for (const auto& v : mr_versions_of(text_of(*current, "project_id")))
          if (fits(v, games, "game_versions") && fits(v, loaders, "loaders")) {
            out[h.get<std::string>()] = v;
            break;
          }
      }
      return ok_json(out);
    }
    if (r.method != "GET") return FakeResponse::code(405);
    if (rest == "/search") return mr_search(r);
    if (rest == "/projects" || rest == "/versions") {
      auto ids = array_param(q, "ids");
      if (!ids) return bad_request("ids");
      json out = json::array();
      // Records come in the order asked, and unknown ids are skipped without an error, so the
      // reply may be shorter than the list. For projects an entry may also be a slug.
      for (const auto& id : *ids) {
        const json* found = rest == "/projects" ? mr_project(id) : mr_version(id);
        if (found) out.push_back(*found);
      }
      return ok_json(out);
    }
    if (parts.size() >= 2 && parts[0] == "project") {
      const json* p = mr_project(parts[1]);
      if (!p) return not_found("project");
      if (parts.size() == 2) return ok_json(*p);
      if (parts.size() == 3 && parts[2] == "members") {
        auto it = mr_members.find(text_of(*p, "id"));
        return ok_json(it == mr_members.end() ? json::array() : it->second);
      }
      if (parts.size() == 3 && parts[2] == "version") {
        auto games = array_param(q, "game_versions");
        auto loaders = array_param(q, "loaders");
        // A filter that was sent but can't be read is an error, so that a badly encoded one does
        // not pass for no filter and return every version.
        if ((q.count("game_versions") && !games) || (q.count("loaders") && !loaders)) return bad_request("filter");
        json out = json::array();
        for (const auto& v : mr_versions_of(text_of(*p, "id"))) {
          // One shared value is enough within a filter, but both filters must pass. Unlike in the
          // update route, a filter sent as "[]" lets no version through here, since there is
          // nothing in it to match.
          auto any_of = [&](const std::vector<std::string>& want, const char* key) {
            for (const auto& w : want)
              if (contains_text(v.value(key, json::array()), w)) return true;
            return false;
          };
          if (games && !any_of(*games, "game_versions")) continue;
          if (loaders && !any_of(*loaders, "loaders")) continue;
          out.push_back(v);
        }
        return ok_json(out);
      }
    }
    if (parts.size() == 2 && parts[0] == "version") {
      const json* v = mr_version(parts[1]);
      return v ? ok_json(*v) : not_found("version");
    }
    if (parts.size() == 2 && parts[0] == "version_file") {
      const json* v = mr_version_by_hash(parts[1], q.count("algorithm") ? q["algorithm"] : "sha1");
      return v ? ok_json(*v) : not_found("file");
    }
    return not_found("route");
  }

  // CurseForge files list game versions and loader names together in gameVersions, so both filters
  // search that one list: gameVersion=1.20.1 with modLoaderType=4 needs "1.20.1" and "Fabric" in
  // it. A filter that is absent passes.
  bool cf_file_fits(const json& f, const std::map<std::string, std::string>& q) const {
    auto gv = q.find("gameVersion");
    if (gv != q.end() && !contains_text(f.value("gameVersions", json::array()), gv->second)) return false;
    auto lt = q.find("modLoaderType");
    if (lt != q.end()) {
      const char* name = loader_name_of_code(lt->second);
      if (!name || !contains_text(f.value("gameVersions", json::array()), name)) return false;
    }
    return true;
  }

  // One single file must meet both filters. A mod with a Forge file for 1.20.1 and a Fabric file
  // for 1.19.2 is not found for Fabric on 1.20.1. With no filter a mod passes even if it has no
  // files.
  bool cf_mod_fits(const json& m, const std::map<std::string, std::string>& q) const {
    if (!q.count("gameVersion") && !q.count("modLoaderType")) return true;
    for (const auto& f : cf_files)
      if (u64_of(f, "modId") == u64_of(m, "id") && cf_file_fits(f, q)) return true;
    return false;
  }

  // resultCount is the number of records on this page, totalCount the number that matched before
  // paging; a client compares its index with the latter to know whether more follow.
  static json page(const json& data, uint64_t index, uint64_t size, uint64_t total) {
    return json{{"data", data},
                {"pagination", {{"index", index}, {"pageSize", size}, {"resultCount", data.size()}, {"totalCount", total}}}};
  }

  FakeResponse cf_search(const std::map<std::string, std::string>& q) const {
    // The game id is required: a search without it, or for another game, is refused and not
    // answered with an empty list.
    if (q.count("gameId") == 0 || q.at("gameId") != "432") return bad_request("gameId");
    std::string words = lower(q.count("searchFilter") ? q.at("searchFilter") : "");
    std::string cls = q.count("classId") ? q.at("classId") : "";
    std::vector<const json*> found;
    for (const auto& m : cf_mods) {
      if (!cls.empty() && std::to_string(u64_of(m, "classId")) != cls) continue;
      if (!words.empty() && lower(text_of(m, "name")).find(words) == std::string::npos &&
          lower(text_of(m, "slug")).find(words) == std::string::npos)
        continue;
      if (!cf_mod_fits(m, q)) continue;
      found.push_back(&m);
    }
    std::string sort = q.count("sortField") ? q.at("sortField") : "1";
    auto by = [&](const char* key, bool number) {
      std::stable_sort(found.begin(), found.end(), [&](const json* a, const json* b) {
        // Read as a double because downloadCount may be a float, which u64_of would turn into 0.
        // It must be present and a number in each mod found, or get throws.
        if (number) return (*a)[key].get<double>() > (*b)[key].get<double>();
        return text_of(*a, key) > text_of(*b, key);
      });
    };
    // Other sort codes are not refused: they leave the mods in the order they were added, as the
    // default "1" does.
    if (sort == "6") by("downloadCount", true);
    else if (sort == "3") by("dateModified", false);
    else if (sort == "11") by("dateReleased", false);
    uint64_t index = to_u64(q.count("index") ? q.at("index") : "0").value_or(0);
    uint64_t size = std::min<uint64_t>(to_u64(q.count("pageSize") ? q.at("pageSize") : "50").value_or(50), 50);
    json data = json::array();
    for (uint64_t i = index; i < found.size() && i < index + size; ++i) data.push_back(*found[i]);
    return ok_json(page(data, index, size, found.size()));
  }

  // Serves both the direct API and the proxy, which differ only in the key check made by their
  // route handlers. GET replies for unknown mods, files and paths are a bare 404, while unknown
  // POST paths get the JSON error.
  FakeResponse curseforge(const FakeRequest& r, const std::string& rest) const {
    auto parts = split_path(rest);
    auto q = query_params(r.query);
    if (r.method == "POST") {
      json body = json::parse(r.body, nullptr, false);
      if (!body.is_object()) return bad_request("body");
      json data = json::array();
      if (rest == "/mods" || rest == "/mods/files") {
        const char* key = rest == "/mods" ? "modIds" : "fileIds";
        if (!body.contains(key) || !body[key].is_array()) return bad_request(key);
        for (const auto& id : body[key]) {
          // Entries that are not integers or are negative are skipped before the read as uint64_t,
          // where -1 would become a huge id. Unknown ids are left out of data as well.
          if (!id.is_number_integer() || id.get<int64_t>() < 0) continue;
          const json* found = rest == "/mods" ? cf_mod(id.get<uint64_t>()) : cf_file(id.get<uint64_t>());
          if (found) data.push_back(*found);
        }
        return ok_json(json{{"data", data}});
      }
      if (rest == "/fingerprints/432" || rest == "/fingerprints") {
        if (!body.contains("fingerprints") || !body["fingerprints"].is_array()) return bad_request("fingerprints");
        json matches = json::array(), exact = json::array(), unmatched = json::array(), asked = json::array();
        for (const auto& fp : body["fingerprints"]) {
          if (!fp.is_number_integer() || fp.get<int64_t>() < 0) continue;
          asked.push_back(fp);
          bool hit = false;
          // The first file added with this fingerprint is the only match reported for it, hence
          // the break. Each number that was read lands in exactFingerprints or in
          // unmatchedFingerprints, and in installedFingerprints in both cases.
          for (const auto& f : cf_files)
            if (u64_of(f, "fileFingerprint") == fp.get<uint64_t>()) {
              matches.push_back(json{{"id", f["modId"]}, {"file", f}, {"latestFiles", json::array({f})}});
              exact.push_back(fp);
              hit = true;
              break;
            }
          if (!hit) unmatched.push_back(fp);
        }
        return ok_json(json{{"data",
                             {{"isCacheBuilt", true},
                              {"exactMatches", matches},
                              {"exactFingerprints", exact},
                              {"partialMatches", json::array()},
                              {"partialMatchFingerprints", json::object()},
                              {"installedFingerprints", asked},
                              {"unmatchedFingerprints", unmatched}}}});
      }
      return not_found("route");
    }
    if (r.method != "GET") return FakeResponse::code(405);
    if (rest == "/mods/search") return cf_search(q);
    if (parts.size() >= 2 && parts[0] == "mods") {
      auto id = to_u64(parts[1]);
      // A mod id that is not a number is treated like an unknown one. Past the check below id
      // surely holds a value, so the *id in the routes that follow is valid.
      const json* m = id ? cf_mod(*id) : nullptr;
      if (!m) return FakeResponse::code(404);
      if (parts.size() == 2) return ok_json(json{{"data", *m}});
      if (parts.size() == 3 && parts[2] == "description") {
        auto it = cf_descriptions.find(*id);
        return ok_json(json{{"data", it == cf_descriptions.end() ? std::string() : it->second}});
      }
      if (parts.size() == 3 && parts[2] == "files") {
        json data = json::array();
        uint64_t total = 0;
        uint64_t index = to_u64(q.count("index") ? q["index"] : "0").value_or(0);
        uint64_t size = std::min<uint64_t>(to_u64(q.count("pageSize") ? q["pageSize"] : "50").value_or(50), 50);
        for (const auto& f : cf_files) {
          if (u64_of(f, "modId") != *id || !cf_file_fits(f, q)) continue;
          // Matches are counted even when they lie outside the page, since totalCount needs them
          // all. With 120 matching files, index=100 and pageSize=50 give the last 20 and a total
          // of 120.
          if (total >= index && data.size() < size) data.push_back(f);
          ++total;
        }
        return ok_json(page(data, index, size, total));
      }
      if (parts.size() >= 4 && parts[2] == "files") {
        auto fid = to_u64(parts[3]);
        const json* f = fid ? cf_file(*fid) : nullptr;
        // The file must belong to the mod in the path; an existing file asked for under another
        // mod is a 404.
        if (!f || u64_of(*f, "modId") != *id) return FakeResponse::code(404);
        if (parts.size() == 4) return ok_json(json{{"data", *f}});
        if (parts.size() == 5 && parts[4] == "download-url") return ok_json(json{{"data", (*f)["downloadUrl"]}});
      }
    }
    return FakeResponse::code(404);
  }
};

FakeCatalogs::FakeCatalogs() : FakeCatalogs(Options{}) {}

FakeCatalogs::FakeCatalogs(Options options)
    : server_(FakeServer::Options{.tls = true, .http2 = options.http2}), state_(std::make_unique<State>()) {
  // The start comes before the endpoints are set, because each *_base() puts base_ in front of its
  // path.
  base_ = server_.start();
  state_->site = base_ + kSite;
  endpoints_.set("modrinth.api", modrinth_base());
  endpoints_.set("modrinth.site", modrinth_site());
  endpoints_.set("curseforge.api", curseforge_base());
  endpoints_.set("curseforge.proxy", proxy_base());
  // The handlers keep this raw pointer. It stays valid while state_ lives, since State is held
  // through a unique_ptr and does not move.
  State* s = state_.get();
  for (const char* method : {"GET", "POST"}) {
    server_.prefix_route(method, std::string(kModrinth) + "/", [s](const FakeRequest& r) {
      std::lock_guard lock(s->m);
      // The cut leaves the slash in place: "/modrinth/v2/project/abc" becomes "/project/abc", the
      // form State compares with.
      return s->modrinth(r, r.path.substr(std::string(kModrinth).size()));
    });
    server_.prefix_route(method, std::string(kCurseForge) + "/", [s](const FakeRequest& r) {
      std::lock_guard lock(s->m);
      // The test for an empty key makes this API unusable until set_curseforge_key was called,
      // whatever header a request carries.
      if (s->cf_key.empty() || r.header("x-api-key") != s->cf_key)
        return FakeResponse::json(R"({"error":"Forbidden"})", 403);
      return s->curseforge(r, r.path.substr(std::string(kCurseForge).size()));
    });
    server_.prefix_route(method, std::string(kProxy) + "/", [s](const FakeRequest& r) {
      std::lock_guard lock(s->m);
      // The proxy holds its own key: one sent to it went to the wrong place.
      if (!r.header("x-api-key").empty()) return FakeResponse::code(400, "no key expected");
      return s->curseforge(r, r.path.substr(std::string(kProxy).size()));
    });
  }
  server_.prefix_route("GET", kFiles, [s](const FakeRequest& r) {
    std::lock_guard lock(s->m);
    // Unlike the API bases, kFiles ends in a slash, so the rest is the bare name as given to
    // add_file. Names may contain slashes themselves.
    auto it = s->files.find(r.path.substr(std::string(kFiles).size()));
    return it == s->files.end() ? FakeResponse::code(404) : FakeResponse::ok(it->second);
  });
}

// The server stops here, before any member is destroyed, because its handlers use State through a
// raw pointer.
FakeCatalogs::~FakeCatalogs() {
  server_.stop();
}

std::string FakeCatalogs::modrinth_base() const { return base_ + kModrinth; }
std::string FakeCatalogs::modrinth_site() const { return base_ + kSite; }
std::string FakeCatalogs::curseforge_base() const { return base_ + kCurseForge; }
std::string FakeCatalogs::proxy_base() const { return base_ + kProxy; }
std::string FakeCatalogs::file_url(const std::string& name) const { return base_ + kFiles + name; }

void FakeCatalogs::set_curseforge_key(std::string key) {
  std::lock_guard lock(state_->m);
  state_->cf_key = std::move(key);
}

// Only builds the record; nothing is served until it is passed to add_modrinth_project.
// Categories, game_versions and loaders start empty, so a search with facets on them does not find
// the project until the test fills them in.
json FakeCatalogs::modrinth_project(std::string id, std::string slug, std::string title, std::string project_type) {
  return json{{"id", id},
              {"slug", slug},
              {"project_type", project_type},
              {"team", "team-" + id},
              {"title", title},
              {"description", title + " in short"},
              {"body", "# " + title + "\n\nThe long description."},
              {"published", "2023-01-01T00:00:00.000000Z"},
              {"updated", "2024-01-01T00:00:00.000000Z"},
              {"approved", "2023-01-01T00:00:00.000000Z"},
              {"status", "approved"},
              {"client_side", "required"},
              {"server_side", "optional"},
              {"downloads", 1000},
              {"followers", 10},
              {"categories", json::array()},
              {"additional_categories", json::array()},
              {"game_versions", json::array()},
              {"loaders", json::array()},
              {"versions", json::array()},
              {"icon_url", "https://cdn.example/" + id + "/icon.png"},
              {"issues_url", nullptr},
              {"source_url", nullptr},
              {"wiki_url", nullptr},
              {"discord_url", nullptr},
              {"donation_urls", json::array()},
              {"gallery", json::array()},
              {"color", 0},
              {"license", {{"id", "MIT"}, {"name", "MIT License"}, {"url", nullptr}}}};
}

// The project is tied in by project_id alone and need not exist yet. The file urls do not lead to
// this server: a test that downloads a file must set url to file_url(name) and store the bytes
// with add_file.
json FakeCatalogs::modrinth_version(std::string id, std::string project_id, std::string number,
                                    std::vector<std::string> game_versions, std::vector<std::string> loaders,
                                    std::string version_type, std::string date_published,
                                    std::vector<FakeFile> files) {
  json fs = json::array();
  for (const auto& f : files)
    fs.push_back(json{{"hashes", {{"sha1", f.sha1}, {"sha512", f.sha512}}},
                      {"url", "https://cdn.example/data/" + project_id + "/versions/" + id + "/" + f.filename},
                      {"filename", f.filename},
                      {"primary", f.primary},
                      {"size", f.size},
                      {"file_type", nullptr}});
  return json{{"id", id},
              {"project_id", project_id},
              {"author_id", "author"},
              {"featured", false},
              {"name", project_id + " " + number},
              {"version_number", number},
              {"changelog", ""},
              {"date_published", date_published},
              {"downloads", 0},
              {"version_type", version_type},
              {"status", "listed"},
              {"files", fs},
              {"dependencies", json::array()},
              {"game_versions", game_versions},
              {"loaders", loaders}};
}

// class_id is what the classId filter of a search compares. The game version and loader filters
// look at the mod's files instead, so these must be added on their own with add_curseforge_file.
json FakeCatalogs::curseforge_mod(uint64_t id, std::string slug, std::string name, uint32_t class_id) {
  return json{{"id", id},
              {"gameId", 432},
              {"name", name},
              {"slug", slug},
              {"links",
               {{"websiteUrl", "https://www.curseforge.com/minecraft/mc-mods/" + slug},
                {"wikiUrl", ""},
                {"issuesUrl", ""},
                {"sourceUrl", ""}}},
              {"summary", name + " in short"},
              {"status", 4},
              {"downloadCount", 1000.0},
              {"isFeatured", false},
              {"primaryCategoryId", 420},
              {"categories", json::array()},
              {"classId", class_id},
              {"authors", json::array({{{"id", 1}, {"name", "author-" + slug}, {"url", ""}}})},
              {"logo",
               {{"id", 1},
                {"modId", id},
                {"title", "logo"},
                {"description", ""},
                {"thumbnailUrl", "https://media.example/" + slug + "/thumb.png"},
                {"url", "https://media.example/" + slug + "/logo.png"}}},
              {"screenshots", json::array()},
              {"mainFileId", 0},
              {"latestFiles", json::array()},
              {"latestFilesIndexes", json::array()},
              {"dateCreated", "2023-01-01T00:00:00Z"},
              {"dateModified", "2024-01-01T00:00:00Z"},
              {"dateReleased", "2023-06-01T00:00:00Z"},
              {"allowModDistribution", true},
              {"gamePopularityRank", 1},
              {"isAvailable", true},
              {"thumbsUpCount", 0}};
}

// game_versions must also carry the loader names, as in {"1.20.1", "Fabric"}, or the loader filter
// won't find the file. The fingerprint routes match on fingerprint, and an empty sha1 leaves
// hashes empty.
json FakeCatalogs::curseforge_file(uint64_t id, uint64_t mod_id, std::string file_name,
                                   std::vector<std::string> game_versions, int release_type, std::string file_date,
                                   uint32_t fingerprint, std::string sha1) {
  json hashes = json::array();
  if (!sha1.empty()) hashes.push_back(json{{"value", sha1}, {"algo", 1}});
  return json{{"id", id},
              {"gameId", 432},
              {"modId", mod_id},
              {"isAvailable", true},
              {"displayName", file_name},
              {"fileName", file_name},
              {"releaseType", release_type},
              {"fileStatus", 4},
              {"hashes", hashes},
              {"fileDate", file_date},
              {"fileLength", 0},
              {"downloadCount", 0},
              {"downloadUrl", "https://edge.example/files/" + std::to_string(id) + "/" + file_name},
              {"gameVersions", game_versions},
              {"sortableGameVersions", json::array()},
              {"dependencies", json::array()},
              {"alternateFileId", 0},
              {"isServerPack", false},
              {"fileFingerprint", fingerprint},
              {"modules", json::array()}};
}

// The record is copied or moved into State, so later edits to the caller's json have no effect; to
// change a record, add it again with the same id.
void FakeCatalogs::add_modrinth_project(json project) {
  std::lock_guard lock(state_->m);
  State::put(state_->mr_projects, std::move(project));
}
void FakeCatalogs::add_modrinth_version(json version) {
  std::lock_guard lock(state_->m);
  State::put(state_->mr_versions, std::move(version));
}
// Takes the project's id; members set under a slug are not found, because the lookups go by id. A
// second call replaces the whole list.
void FakeCatalogs::set_modrinth_members(const std::string& project_id, json members) {
  std::lock_guard lock(state_->m);
  state_->mr_members[project_id] = std::move(members);
}
void FakeCatalogs::add_curseforge_mod(json mod) {
  std::lock_guard lock(state_->m);
  State::put(state_->cf_mods, std::move(mod));
}
void FakeCatalogs::add_curseforge_file(json file) {
  std::lock_guard lock(state_->m);
  State::put(state_->cf_files, std::move(file));
}
void FakeCatalogs::set_curseforge_description(uint64_t mod_id, std::string html) {
  std::lock_guard lock(state_->m);
  state_->cf_descriptions[mod_id] = std::move(html);
}
// From now on a search for exactly this text gets a 400, while other searches work as before.
// There is no call that takes it back.
void FakeCatalogs::fail_modrinth_search(const std::string& query) {
  std::lock_guard lock(state_->m);
  state_->failing_searches.insert(query);
}

void FakeCatalogs::add_file(const std::string& name, std::string bytes) {
  std::lock_guard lock(state_->m);
  state_->files[name] = std::move(bytes);
}

// The requests to one catalogue, with its base cut from path and target, so a test compares
// "/search" and not the full path. A name other than "modrinth" and "curseforge" selects the
// proxy. Requests to /files/ belong to none of them and are not reported.
std::vector<FakeRequest> FakeCatalogs::requests(const std::string& catalogue) const {
  std::string prefix = catalogue == "modrinth" ? kModrinth : catalogue == "curseforge" ? kCurseForge : kProxy;
  std::vector<FakeRequest> out;
  for (auto r : server_.requests()) {
    if (r.path.rfind(prefix + "/", 0) != 0) continue;
    r.path = r.path.substr(prefix.size());
    r.target = r.target.substr(prefix.size());
    out.push_back(std::move(r));
  }
  return out;
}

// Copies over just the roles whose address here differs from the default, so what e already holds
// for other roles is kept. It returns e itself, which lets the call stand inside an expression.
Endpoints& FakeCatalogs::point(Endpoints& e) const {
  for (const auto& [role, url] : Endpoints::defaults())
    if (std::string mine = endpoints_.at(role); mine != url) e.set(role, std::move(mine));
  return e;
}

}  // namespace zarvo::testing
