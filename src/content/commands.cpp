/*
 * Answers the page's catalogue commands with JSON text written by hand. search_content passes its
 * arguments to search_projects and serializes the hits. project_details loads the instance first,
 * then asks one catalogue for the project, and only if that succeeds for the remaining parts. A
 * version or description list that fails becomes a warning inside an otherwise complete answer.
 * Both catalogues' replies are mapped to the same record shapes through project_version and
 * details_json.
 */
#include "content/commands.hpp"

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "commands/results.hpp"
#include "content/curseforge.hpp"
#include "content/modrinth.hpp"
#include "contract/args/content.hpp"
#include "logger/log.hpp"
#include "settings/settings.hpp"

namespace zarvo::content {

namespace {

constexpr std::string_view kContentTarget = "zarvo_client_lib::content";

// Key and value both pass through dump_json, so quotes and control characters come out escaped.
// Commas are the caller's job.
void write_text(std::string& out, std::string_view key, const std::string& value) {
  out += dump_json(Json(std::string(key)));
  out += ':';
  out += dump_json(Json(value));
}

// The result is an array whatever the input: a value that is not an array gives an empty one, and
// elements that are not strings are dropped, so ["1.20", 5, null] becomes ["1.20"].
Json string_elements(const Json& obj, std::string_view key) {
  Json out = Json::array();
  const Json& a = json_member(obj, key);
  if (a.is_array())
    for (const Json& e : a)
      if (e.is_string()) out.push_back(e);
  return out;
}

// Writing the text piece by piece fixes the key order. The two Json parameters are dumped as they
// come, so callers pass them through string_elements or give an empty array.
std::string project_version(const std::string& id, const std::string& name, const std::string& number,
                            const Json& game_versions, const Json& loaders, const std::string& date,
                            const std::string& kind) {
  std::string out = "{";
  write_text(out, "id", id);
  out += ',';
  write_text(out, "name", name);
  out += ',';
  write_text(out, "versionNumber", number);
  out += ",\"gameVersions\":" + dump_json(game_versions);
  out += ",\"loaders\":" + dump_json(loaders);
  out += ',';
  write_text(out, "date", date);
  out += ',';
  write_text(out, "kind", kind);
  out += '}';
  return out;
}

// versions must hold finished JSON objects, because they are joined unchanged; a plain string
// there would break the whole answer. body, gallery and warnings are plain text and get escaped
// here.
std::string details_json(const SearchHit& hit, const std::string& body, const std::vector<std::string>& gallery,
                         const std::vector<std::string>& versions, const std::vector<std::string>& warnings) {
  std::string out = "{\"hit\":" + serialize_search_hit(hit) + ",";
  write_text(out, "body", body);
  out += ",\"gallery\":" + dump_json(Json(gallery)) + ",\"versions\":[";
  for (size_t i = 0; i < versions.size(); ++i) {
    if (i) out += ',';
    out += versions[i];
  }
  out += "]";
  // Only when a part is missing: an empty list must not pass for "none exist".
  if (!warnings.empty()) out += ",\"warnings\":" + dump_json(Json(warnings));
  out += "}";
  return out;
}

// A part of the details that could not be had: said in the answer and logged,
// while the rest of the details still answers.
void missing_part(std::vector<std::string>& warnings, const Error& error, std::string_view cs, std::string_view en) {
  // The same text goes to the log and to the page. It is logged before the move, which leaves it
  // unspecified.
  std::string text = tr(cs, en) + ": " + error.render();
  write_log_line("WARN", kContentTarget, text);
  warnings.push_back(std::move(text));
}

// The first member whose role is exactly "Owner", else the first member.
std::string owner_name(const Json& members) {
  // The emptiness check has to come before members[0], which has no element to refer to in an
  // empty array.
  if (!members.is_array() || members.empty()) return {};
  const Json* chosen = &members[0];
  for (const Json& m : members)
    if (json_text(m, "role") == "Owner") {
      chosen = &m;
      break;
    }
  return json_text(json_member(*chosen, "user"), "username");
}

// The requests run one after another with the project first, so an unknown project costs a single
// request. Each call gets its own copy of the id because the copy is moved into it.
rt::Task<Result<std::string>> modrinth_details(Catalogs catalogs, std::string id, Kind kind, instances::Instance instance) {
  std::string project_id = id;
  auto project = co_await modrinth_project(catalogs, std::move(project_id));
  if (!project) co_return std::move(project).error();
  std::string versions_id = id;
  auto versions = co_await modrinth_project_versions(catalogs, std::move(versions_id), std::move(instance), kind);
  std::string members_id = id;
  auto members = co_await modrinth_project_members(catalogs, std::move(members_id));

  const Json& p = *project;
  SearchHit hit;
  hit.source = "modrinth";
  hit.id = json_text(p, "id");
  hit.slug = json_text(p, "slug");
  hit.title = json_text(p, "title");
  hit.description = json_text(p, "description");
  hit.iconUrl = json_text(p, "icon_url");
  hit.updated = json_text(p, "updated");
  // A failed members request just leaves the author empty; unlike a missing version list it adds
  // no warning.
  hit.author = members ? owner_name(*members) : std::string();
  hit.downloads = json_opt_u64(p, "downloads").value_or(0);
  hit.categories = string_elements(p, "categories").get<std::vector<std::string>>();
  // The type becomes a path segment of the page address, so it needs a value: without
  // project_type, the slug "abc" gives "/mod/abc" after the site's base.
  std::string type = json_has_text(p, "project_type") ? json_text(p, "project_type") : "mod";
  hit.url = modrinth_site(catalogs.endpoints) + "/" + type + "/" + hit.slug;

  std::vector<std::string> rows, warnings;
  if (versions) {
    for (const Json& v : *versions) rows.push_back(modrinth_project_version(v));
  } else {
    missing_part(warnings, versions.error(), "Seznam verzí se nepodařilo načíst", "Couldn't load the version list");
  }
  co_return details_json(hit, json_text(p, "body"), gallery_urls(json_member(p, "gallery")), rows, warnings);
}

// The mod request has to stay first. Its failure ends the call, and its id check also covers the
// description path, which is put together from the same id without another check.
rt::Task<Result<std::string>> curseforge_details(Catalogs catalogs, std::string id, Kind kind, instances::Instance instance) {
  std::string mod_id = id;
  auto mod = co_await curseforge_mod(catalogs, std::move(mod_id));
  if (!mod) co_return std::move(mod).error();
  std::string body;
  std::vector<std::string> rows, warnings;
  // The mod request has checked the id.
  std::string path = "/mods/" + id + "/description";
  auto description = co_await curseforge_get(catalogs, std::move(path));
  if (description)
    body = json_text(*description, "data");
  else
    missing_part(warnings, description.error(), "Popis se nepodařilo načíst", "Couldn't load the description");
  // Asked for even when the description failed, so one answer can carry both warnings.
  std::string files_id = id;
  auto files = co_await curseforge_mod_files(catalogs, std::move(files_id), std::move(instance), kind);
  if (files) {
    for (const Json& f : *files) rows.push_back(curseforge_project_version(f));
  } else {
    missing_part(warnings, files.error(), "Seznam verzí se nepodařilo načíst", "Couldn't load the version list");
  }
  co_return details_json(parse_curseforge_mod(*mod), body, gallery_urls(json_member(*mod, "screenshots")), rows,
                         warnings);
}

// The keys the page may send as null read as the empty text.
SearchRequest search_request(args::SearchContent a) {
  // Absent optional values become empty strings, so the search code needs no null case. offset is
  // passed on as decoded.
  SearchRequest r;
  r.source = std::move(a.source);
  r.query = std::move(a.query);
  r.kind = kind_from_text(a.kind);
  r.gameVersion = a.gameVersion.value_or("");
  r.loader = a.loader.value_or("");
  r.sort = a.sort.value_or("");
  r.offset = a.offset;
  r.category = a.category.value_or("");
  return r;
}

}  // namespace

// Each hit is already JSON text and is joined as it stands. No hits and a total of 0 give
// {"hits":[],"total":0}.
std::string serialize_search_result(const SearchResult& result) {
  std::string out = "{\"hits\":[";
  for (size_t i = 0; i < result.hits.size(); ++i) {
    if (i) out += ',';
    out += serialize_search_hit(result.hits[i]);
  }
  out += "],\"total\":" + std::to_string(result.total) + "}";
  return out;
}

// A version without a version_type text counts as a release, the same fallback the CurseForge
// mapping uses.
std::string modrinth_project_version(const Json& v) {
  const std::string kind = json_has_text(v, "version_type") ? json_text(v, "version_type") : "release";
  return project_version(json_text(v, "id"), json_text(v, "name"), json_text(v, "version_number"),
                         string_elements(v, "game_versions"), string_elements(v, "loaders"),
                         json_text(v, "date_published"), kind);
}

// releaseType 2 is beta and 3 is alpha; 1, any other number and a missing value all read as
// release, since an empty optional equals neither. A missing id becomes "0". The loaders stay
// empty, and the file name stands in for the version number.
std::string curseforge_project_version(const Json& f) {
  auto id = json_opt_u64(f, "id");
  auto type = json_opt_u64(f, "releaseType");
  std::string kind = type == 2u ? "beta" : type == 3u ? "alpha" : "release";
  return project_version(id ? std::to_string(*id) : "0", json_text(f, "displayName"), json_text(f, "fileName"),
                         string_elements(f, "gameVersions"), Json::array(), json_text(f, "fileDate"), kind);
}

// Only the exact text "curseforge" selects CurseForge; any other source, an empty one included,
// goes to Modrinth.
rt::Task<Result<std::string>> fetch_project_details(Catalogs catalogs, std::string source, std::string id, Kind kind,
                                                    instances::Instance instance) {
  if (source == "curseforge") co_return co_await curseforge_details(catalogs, std::move(id), kind, std::move(instance));
  co_return co_await modrinth_details(catalogs, std::move(id), kind, std::move(instance));
}

rt::Task<Result<std::string>> CatalogCommands::project_details(std::string source, std::string id, Kind kind,
                                                               std::string instance_id) const {
  // The instance is moved into the requests by value, so they work with what was loaded here.
  auto instance = store_->load(instance_id);
  if (!instance) co_return std::move(instance).error();
  co_return co_await fetch_project_details(catalogs_, std::move(source), std::move(id), kind, std::move(*instance));
}

// The handlers capture copies (the catalogues, or this whole object), so they don't depend on the
// module staying where it is. The copied store pointer and the client reference inside the
// catalogues must still outlive them.
void CatalogCommands::register_commands(Dispatcher& d) {
  d.add("search_content", task([catalogs = catalogs_](Invocation& inv, Job& job) -> rt::Task<void> {
          auto a = decode_args<args::SearchContent>(inv);
          if (!a) co_return;
          auto result = co_await search_projects(catalogs, search_request(std::move(*a)));
          // The text is JSON already, so it is sent raw; encoding it again would turn it into one
          // quoted string. An error that the job recognises as its own stop is not rejected here.
          if (result)
            inv.responder.resolve_raw(serialize_search_result(*result));
          else if (!job.stopped_by(result.error()))
            inv.responder.reject(error_to_text(result.error()));
        }));
  d.add("project_details", task([self = *this](Invocation& inv, Job& job) -> rt::Task<void> {
          auto a = decode_args<args::ProjectDetails>(inv);
          if (!a) co_return;
          // An instance the page left out becomes the empty id, which stands for no instance.
          std::string instance_id = a->instance.value_or("");
          auto details = co_await self.project_details(std::move(a->source), std::move(a->id), kind_from_text(a->kind),
                                                       std::move(instance_id));
          if (details)
            inv.responder.resolve_raw(std::move(*details));
          else if (!job.stopped_by(details.error()))
            inv.responder.reject(error_to_text(details.error()));
        }));
}

}  // namespace zarvo::content
