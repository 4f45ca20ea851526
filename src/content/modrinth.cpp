/*
 * Builds the requests to Modrinth's API and ranks the versions it returns. Calls that take ids or
 * hashes check them first, so a bad one costs no request, then assemble a path and pass through
 * modrinth_get or modrinth_post to modrinth_request. That one place adds the base address, sends,
 * and turns any status outside 200 to 299 into an error. Coroutine parameters are taken by value
 * so that the frame owns them while it is suspended.
 */
#include "content/modrinth.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "content/catalog_http.hpp"
#include "core/endpoints.hpp"
#include "settings/settings.hpp"

namespace zarvo::content {

namespace {

// Paths in this file begin with "/", so a base that kept its own would give a doubled slash.
std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A compact JSON array of texts, as one query value.
std::string encoded_array(const std::vector<std::string>& items) {
  // For one item 1.20.1 the array is ["1.20.1"], which is encoded as %5B%221.20.1%22%5D.
  Json a = Json::array();
  for (const auto& i : items) a.push_back(i);
  return encode_component(dump_json(a));
}

rt::Task<Result<Json>> modrinth_request(Catalogs catalogs, std::string method, std::string path, std::string body) {
  detail::CatalogCall call;
  call.method = method;
  call.url = modrinth_api_base(catalogs.endpoints) + path;
  call.body = std::move(body);
  // Copied before call is moved into the send, because the error text below still needs the
  // address.
  const std::string url = call.url;
  auto resp = co_await detail::catalog_send(catalogs.http, std::move(call));
  if (!resp) co_return std::move(resp).error();
  if (resp->status < 200 || resp->status > 299) {
    Error e(method + " " + url + " -> " + net::status_text(resp->status));
    // The status is kept beside the text so that callers can tell an HTTP refusal from a request
    // that failed in transit.
    e.http_status = resp->status;
    co_return e;
  }
  co_return parse_json(resp->body);
}

Status check_ids(const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    if (!is_valid_catalog_id(id)) return invalid_catalog_id(id);
  return {};
}

// True for an empty text as well; check_hash compares the length first, so that case never gets
// through there.
bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Status check_hash(std::string_view hash, std::string_view algorithm) {
  // Zero marks an algorithm other than the two supported. Upper-case digits are refused, not
  // folded, so callers must pass lower-case hex.
  size_t want = algorithm == "sha1" ? 40 : algorithm == "sha512" ? 128 : 0;
  if (want == 0) return Error("unsupported hash algorithm " + std::string(algorithm));
  if (hash.size() != want || !is_lower_hex(hash)) return invalid_catalog_id(hash);
  return {};
}

}  // namespace

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::ResourcePack: return "resourcepack";
    case Kind::Shader: return "shader";
    case Kind::Modpack: return "modpack";
    // Leaves the switch for the shared return, which also answers for a value outside the
    // enumerators.
    case Kind::Mod: break;
  }
  return "mod";
}

// The reverse of kind_name, but no validation: an unknown or empty text becomes Mod.
Kind kind_from_text(std::string_view text) {
  if (text == "resourcepack") return Kind::ResourcePack;
  if (text == "shader") return Kind::Shader;
  if (text == "modpack") return Kind::Modpack;
  return Kind::Mod;
}

// Everything but letters, digits and "-", ".", "_", "~" is percent-encoded. "a/b" becomes "a%2Fb"
// and so stays one path segment or one query value.
std::string encode_component(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

bool is_valid_catalog_id(std::string_view id) {
  // "." and ".." are refused by name because encoding leaves dots alone, and as path segments they
  // would point elsewhere in the API.
  if (id.empty() || id.size() > 100 || id == "." || id == "..") return false;
  // "fabric-api" passes, while "a/b", "a b" and any byte outside ASCII fail.
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) {
      switch (c) {
        case '-': case '_': case '.': case '!': case '@': case '$': case '(': case ')': case '+': case ',':
        case '\'': case '~': ok = true; break;
        default: break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

Error invalid_catalog_id(std::string_view id) {
  // The id may be any text, so it is cut to 120 bytes and quoted and escaped as JSON before it is
  // shown.
  std::string shown = dump_json(Json(std::string(id.substr(0, 120))));
  return Error(tr("Neplatné id v katalogu: ", "Invalid catalogue id: ") + shown);
}

std::string modrinth_api_base(const Endpoints& endpoints) { return without_trailing_slash(endpoints.at("modrinth.api")); }
std::string modrinth_site(const Endpoints& endpoints) { return without_trailing_slash(endpoints.at("modrinth.site")); }

rt::Task<Result<Json>> modrinth_get(Catalogs catalogs, std::string path) {
  std::string method = "GET";
  std::string body;
  co_return co_await modrinth_request(catalogs, std::move(method), std::move(path), std::move(body));
}

rt::Task<Result<Json>> modrinth_post(Catalogs catalogs, std::string path, Json body) {
  std::string method = "POST";
  std::string text = dump_json(body);
  co_return co_await modrinth_request(catalogs, std::move(method), std::move(path), std::move(text));
}

std::vector<std::string> map_modrinth_loader(std::string_view loader) {
  if (loader == "fabric") return {"fabric"};
  // Quilt can load Fabric mods, so both are accepted. A loader not listed here gives an empty
  // list, which callers take as no loader filter.
  if (loader == "quilt") return {"quilt", "fabric"};
  if (loader == "forge") return {"forge"};
  if (loader == "neoforge") return {"neoforge"};
  return {};
}

VersionRank rank_modrinth_version(const Json& version) {
  VersionRank r;
  if (!version.is_object()) return r;
  const std::string* type = json_text_ptr(version, "version_type");
  r.release = type && *type == "release";
  // Kept as text: ISO 8601 stamps in one format sort by time when compared as strings.
  r.published = json_text(version, "date_published");
  return r;
}

std::optional<Json> choose_modrinth_version(const std::vector<Json>& versions) {
  if (versions.empty()) return std::nullopt;
  size_t best = 0;
  VersionRank best_rank = rank_modrinth_version(versions[0]);
  for (size_t i = 1; i < versions.size(); ++i) {
    VersionRank r = rank_modrinth_version(versions[i]);
    // With ">=" the later of two equally ranked versions wins: if entries 0 and 2 tie for best,
    // entry 2 is returned.
    if (r >= best_rank) {
      best = i;
      best_rank = std::move(r);
    }
  }
  return versions[best];
}

rt::Task<Result<std::vector<Json>>> modrinth_project_versions(Catalogs catalogs, std::string project, instances::Instance instance,
                                                              Kind kind) {
  if (!is_valid_catalog_id(project)) co_return invalid_catalog_id(project);
  std::string path = "/project/" + encode_component(project) + "/version";
  // Modpacks are listed unfiltered, resource packs and shaders by game version, mods by loader as
  // well. A Quilt mod for 1.20.1 asks for game version ["1.20.1"] and loaders ["quilt","fabric"].
  if (kind != Kind::Modpack) {
    path += "?game_versions=" + encoded_array({instance.mcVersion});
    if (kind == Kind::Mod) {
      auto loaders = map_modrinth_loader(instance.loader);
      // The "&" relies on the game version having opened the query just above.
      if (!loaders.empty()) path += "&loaders=" + encoded_array(loaders);
    }
  }
  auto reply = co_await modrinth_get(catalogs, std::move(path));
  if (!reply) co_return std::move(reply).error();
  std::vector<Json> out;
  // A reply that is no array becomes an empty list, not an error. The elements are moved out, as
  // reply is not used again.
  if (reply->is_array())
    for (auto& v : *reply) out.push_back(std::move(v));
  co_return out;
}

rt::Task<Result<Json>> modrinth_project(Catalogs catalogs, std::string project) {
  if (!is_valid_catalog_id(project)) co_return invalid_catalog_id(project);
  std::string path = "/project/" + encode_component(project);
  co_return co_await modrinth_get(catalogs, std::move(path));
}

rt::Task<Result<Json>> modrinth_project_members(Catalogs catalogs, std::string project) {
  if (!is_valid_catalog_id(project)) co_return invalid_catalog_id(project);
  std::string path = "/project/" + encode_component(project) + "/members";
  co_return co_await modrinth_get(catalogs, std::move(path));
}

rt::Task<Result<Json>> modrinth_projects(Catalogs catalogs, std::vector<std::string> ids) {
  // Nothing to ask for, so no request is sent; the answer has the same array shape as a real
  // reply.
  if (ids.empty()) co_return Json::array();
  if (Status s = check_ids(ids); !s) co_return std::move(s).error();
  std::string path = "/projects?ids=" + encoded_array(ids);
  co_return co_await modrinth_get(catalogs, std::move(path));
}

rt::Task<Result<Json>> modrinth_version(Catalogs catalogs, std::string version_id) {
  if (!is_valid_catalog_id(version_id)) co_return invalid_catalog_id(version_id);
  std::string path = "/version/" + encode_component(version_id);
  co_return co_await modrinth_get(catalogs, std::move(path));
}

rt::Task<Result<Json>> modrinth_versions(Catalogs catalogs, std::vector<std::string> ids) {
  // As in modrinth_projects, an empty list is answered locally, and one bad id below fails the
  // whole batch.
  if (ids.empty()) co_return Json::array();
  if (Status s = check_ids(ids); !s) co_return std::move(s).error();
  std::string path = "/versions?ids=" + encoded_array(ids);
  co_return co_await modrinth_get(catalogs, std::move(path));
}

rt::Task<Result<Json>> modrinth_version_files(Catalogs catalogs, std::vector<std::string> hashes, std::string algorithm) {
  // An empty object, not an array, since this endpoint answers with a map keyed by hash.
  if (hashes.empty()) co_return Json::object();
  for (const auto& h : hashes)
    if (Status s = check_hash(h, algorithm); !s) co_return std::move(s).error();
  // Keys in ascending order: "algorithm" before "hashes".
  Json body = Json::object();
  body["algorithm"] = algorithm;
  body["hashes"] = hashes;
  std::string path = "/version_files";
  co_return co_await modrinth_post(catalogs, std::move(path), std::move(body));
}

rt::Task<Result<Json>> modrinth_version_file(Catalogs catalogs, std::string hash, std::string algorithm) {
  // This check is also what lets hash go into the path unencoded: only lower-case hex of the right
  // length gets past it.
  if (Status s = check_hash(hash, algorithm); !s) co_return std::move(s).error();
  std::string path = "/version_file/" + hash + "?algorithm=" + encode_component(algorithm);
  co_return co_await modrinth_get(catalogs, std::move(path));
}

}  // namespace zarvo::content
