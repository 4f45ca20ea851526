/*
 * Builds CurseForge requests, sends them through catalog_send and unpacks the replies. Every
 * request passes through curseforge_request, which reads the key, picks the API or the proxy, and
 * turns a status outside 200..299 into an error with a message for the user. The functions above
 * it check ids before these enter a path, skip the request for empty batches, and take the "data"
 * member out of the reply. Sorting the files and choosing one of them work on replies already
 * fetched and send nothing.
 */
#include "content/curseforge.hpp"

#include <algorithm>
#include <cmath>

#include "content/catalog_http.hpp"
#include "content/modrinth.hpp"
#include "core/endpoints.hpp"
#include "core/text.hpp"
#include "settings/settings.hpp"

namespace zarvo::content {

namespace {

std::string trimmed_base(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Refuses control characters except tab; a line break, for example, would end the header early.
// Reading bytes as unsigned lets those from 0x80 up pass, where a signed char would be negative
// and count as below 0x20.
bool header_safe(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Nothing for negative numbers, fractions and numbers written as text.
std::optional<uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// The key is read once per call, so the choice of host and the header agree even if the settings
// change meanwhile. A key of nothing but spaces trims to empty and takes the proxy route.
rt::Task<Result<Json>> curseforge_request(Catalogs catalogs, std::string method, std::string path, std::string body) {
  const std::string key(trim_unicode_space(catalogs.key()));
  detail::CatalogCall call;
  call.method = method;
  call.body = std::move(body);
  if (!key.empty()) {
    // Said without the key itself: it must never reach a log line.
    if (!header_safe(key))
      co_return Error(tr("CurseForge klíč obsahuje znaky, které nejdou poslat v hlavičce",
                         "The CurseForge key holds characters a request header can't carry"))
          .context(method + " " + curseforge_api_base(catalogs.endpoints) + path);
    call.url = curseforge_api_base(catalogs.endpoints) + path;
    call.headers.emplace_back("x-api-key", key);
    // A redirect answer then reaches the status check below and fails there like any other status
    // outside 200..299.
    call.follow_redirects = false;
  } else {
    const std::string proxy = curseforge_proxy_base(catalogs.endpoints);
    if (proxy.empty())
      co_return Error(tr("CurseForge potřebuje API klíč", "CurseForge needs an API key")).context(method + " " + path);
    call.url = proxy + path;
  }
  auto resp = co_await detail::catalog_send(catalogs.http, std::move(call));
  if (!resp) co_return std::move(resp).error();
  const int status = resp->status;
  if (status >= 200 && status <= 299) co_return parse_json(resp->body);
  Error e;
  // Must come before the general 403 case, which would otherwise tell the user that the key was
  // rejected. rfind with position 0 tests only the start of the path, so a query after
  // "/mods/search" still matches.
  if (status == 403 && path.rfind("/mods/search", 0) == 0) {
    e = Error(tr("CurseForge zatím nepovolil vyhledávání pro tenhle API klíč. Instalace a aktualizace z CurseForge "
                 "fungují — mody zatím hledej na Modrinthu.",
                 "CurseForge hasn't enabled search for this API key yet. Installs and updates from CurseForge "
                 "work — search on Modrinth for now."));
  } else if (status == 403) {
    e = Error(tr("CurseForge odmítl API klíč — zkontroluj ho v Nastavení.",
                 "CurseForge rejected the API key — check it in Settings."));
  } else if (status == 429) {
    e = Error(tr("CurseForge: moc požadavků najednou, zkus to za pár minut.",
                 "CurseForge: too many requests, try again in a few minutes."));
  } else {
    e = Error(curseforge_status_error(path, status));
  }
  // Set after the branches because each of them assigns a new Error, which would discard an
  // earlier value.
  e.http_status = status;
  co_return e;
}

// An error passes through unchanged. A good reply without "data" becomes a null Json and not an
// error, so callers have to check the type before reading it.
Result<Json> data_of(Result<Json> reply) {
  if (!reply) return std::move(reply).error();
  if (reply->is_object())
    if (const Json* d = json_find(*reply, "data")) return *d;
  return Json();
}

// Ids are joined into paths without encoding, so the digits-only rule is what keeps "/" or "?" out
// of them.
Status check_cf_id(std::string_view id) {
  if (!is_valid_curseforge_id(id)) return invalid_catalog_id(id);
  return {};
}

}  // namespace

std::string curseforge_api_base(const Endpoints& endpoints) { return trimmed_base(endpoints.at("curseforge.api")); }
std::string curseforge_proxy_base(const Endpoints& endpoints) { return trimmed_base(endpoints.at("curseforge.proxy")); }

uint32_t curseforge_class_id(Kind kind) {
  switch (kind) {
    case Kind::ResourcePack: return 12;
    case Kind::Shader: return 6552;
    case Kind::Modpack: return 4471;
    case Kind::Mod: break;
  }
  return 6;
}

// The match is exact and case-sensitive. For any other loader curseforge_mod_files leaves the
// loader filter out of its query.
std::optional<uint32_t> curseforge_loader_type(std::string_view loader) {
  if (loader == "forge") return 1;
  if (loader == "fabric") return 4;
  if (loader == "quilt") return 5;
  if (loader == "neoforge") return 6;
  return std::nullopt;
}

uint32_t curseforge_sort_field(std::string_view sort) {
  if (sort == "downloads") return 6;   // TotalDownloads
  if (sort == "newest") return 11;     // ReleasedDate
  if (sort == "updated") return 3;     // LastUpdated
  return 2;                            // Popularity, CurseForge's relevance
}

// The empty check guards id[0]. "0" and "012" are refused, "9999999999" is accepted, so a valid id
// can exceed 32 bits.
bool is_valid_curseforge_id(std::string_view id) {
  if (id.empty() || id.size() > 10 || id[0] == '0') return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string curseforge_status_error(std::string_view path, int status) {
  return "CurseForge " + std::string(path) + " (" + net::status_text(status) + ")";
}

Catalogs catalogs_of(net::HttpClient& http, const SettingsStore& settings, Endpoints endpoints) {
  // The lambda keeps a reference to the settings, so the store must outlive every copy of these
  // Catalogs. Each call takes a new snapshot, which is how a changed key takes effect.
  return Catalogs{http, [&settings] { return settings.snapshot()->curseforgeKey; }, std::move(endpoints)};
}

// With an empty body, catalog_send sets neither a body nor a Content-Type.
rt::Task<Result<Json>> curseforge_get(Catalogs catalogs, std::string path) {
  std::string method = "GET";
  std::string body;
  co_return co_await curseforge_request(catalogs, std::move(method), std::move(path), std::move(body));
}

rt::Task<Result<Json>> curseforge_post(Catalogs catalogs, std::string path, Json body) {
  std::string method = "POST";
  std::string text = dump_json(body);
  co_return co_await curseforge_request(catalogs, std::move(method), std::move(path), std::move(text));
}

// For id 123, a Fabric mod and game version 1.20.1 the path is
// "/mods/123/files?gameVersion=1.20.1&modLoaderType=4&pageSize=50". Resource packs and shaders
// leave out the loader, modpacks both filters.
rt::Task<Result<std::vector<Json>>> curseforge_mod_files(Catalogs catalogs, std::string mod_id, instances::Instance instance,
                                                         Kind kind) {
  if (Status s = check_cf_id(mod_id); !s) co_return std::move(s).error();
  std::string path = "/mods/" + mod_id + "/files?";
  if (kind != Kind::Modpack) {
    path += "gameVersion=" + encode_component(instance.mcVersion) + "&";
    if (kind == Kind::Mod)
      if (auto code = curseforge_loader_type(instance.loader)) path += "modLoaderType=" + std::to_string(*code) + "&";
  }
  path += "pageSize=50";
  auto reply = co_await curseforge_get(catalogs, std::move(path));
  if (!reply) co_return std::move(reply).error();
  std::vector<Json> files;
  if (reply->is_object())
    if (const Json* d = json_find(*reply, "data"); d && d->is_array())
      for (const auto& f : *d) files.push_back(f);
  // Dates are compared as text, which gives time order as long as they share one year-first
  // format. Two undated files compare as equal, which the sort's ordering rules require, and so
  // keep their order.
  std::stable_sort(files.begin(), files.end(), [](const Json& a, const Json& b) {
    const std::string* da = a.is_object() ? json_text_ptr(a, "fileDate") : nullptr;
    const std::string* db = b.is_object() ? json_text_ptr(b, "fileDate") : nullptr;
    if (!da || !db) return da && !db;  // dated files before undated ones
    return *da > *db;
  });
  co_return files;
}

std::optional<Json> prefer_curseforge_file(const std::vector<Json>& files) {
  if (files.empty()) return std::nullopt;
  // A file without a usable releaseType counts as a release, and one without a date loses to any
  // dated file of its type.
  auto key = [](const Json& f) {
    uint64_t type = 1;
    std::string date;
    if (f.is_object()) {
      if (const Json* t = json_find(f, "releaseType"))
        if (auto v = as_u64(*t)) type = *v;
      date = json_text(f, "fileDate");
    }
    return std::pair<uint64_t, std::string>(type, std::move(date));
  };
  size_t best = 0;
  auto best_key = key(files[0]);
  for (size_t i = 1; i < files.size(); ++i) {
    auto k = key(files[i]);
    // The type decides before the date: a release from May beats a beta from June. Both
    // comparisons are strict, so on a full tie the earlier file stays.
    if (k.first < best_key.first || (k.first == best_key.first && k.second > best_key.second)) {
      best = i;
      best_key = std::move(k);
    }
  }
  return files[best];
}

// Entries that are not objects, have another relationType or lack a usable modId are skipped
// without an error. Repeated ids are kept.
std::vector<std::string> read_curseforge_dependencies(const Json& dependencies) {
  std::vector<std::string> out;
  if (!dependencies.is_array()) return out;
  for (const Json& d : dependencies) {
    if (!d.is_object()) continue;
    const Json* rel = json_find(d, "relationType");
    if (!rel || !rel->is_number_integer() || rel->get<int64_t>() != 3) continue;
    const Json* id = json_find(d, "modId");
    if (!id) continue;
    if (auto v = as_u64(*id)) out.push_back(std::to_string(*v));
  }
  return out;
}

rt::Task<Result<Json>> curseforge_mod(Catalogs catalogs, std::string mod_id) {
  if (Status s = check_cf_id(mod_id); !s) co_return std::move(s).error();
  std::string path = "/mods/" + mod_id;
  auto reply = co_await curseforge_get(catalogs, std::move(path));
  co_return data_of(std::move(reply));
}

// Both ids end up in the path, so both are checked before anything is sent.
rt::Task<Result<Json>> curseforge_file(Catalogs catalogs, std::string mod_id, std::string file_id) {
  if (Status s = check_cf_id(mod_id); !s) co_return std::move(s).error();
  if (Status s = check_cf_id(file_id); !s) co_return std::move(s).error();
  std::string path = "/mods/" + mod_id + "/files/" + file_id;
  auto reply = co_await curseforge_get(catalogs, std::move(path));
  co_return data_of(std::move(reply));
}

// The empty case answers an array, the type a normal reply has, so callers can loop over either.
rt::Task<Result<Json>> curseforge_mods(Catalogs catalogs, std::vector<uint64_t> mod_ids) {
  if (mod_ids.empty()) co_return Json::array();
  Json body = Json::object();
  body["modIds"] = mod_ids;
  std::string path = "/mods";
  auto reply = co_await curseforge_post(catalogs, std::move(path), std::move(body));
  co_return data_of(std::move(reply));
}

rt::Task<Result<Json>> curseforge_files(Catalogs catalogs, std::vector<uint64_t> file_ids) {
  if (file_ids.empty()) co_return Json::array();
  Json body = Json::object();
  body["fileIds"] = file_ids;
  std::string path = "/mods/files";
  auto reply = co_await curseforge_post(catalogs, std::move(path), std::move(body));
  co_return data_of(std::move(reply));
}

// An empty list gives an object here, not an array, because the "data" of this reply is an object.
rt::Task<Result<Json>> curseforge_fingerprint_matches(Catalogs catalogs, std::vector<uint32_t> fingerprints) {
  if (fingerprints.empty()) co_return Json::object();
  Json body = Json::object();
  body["fingerprints"] = fingerprints;
  std::string path = "/fingerprints/" + std::to_string(kCurseForgeGameId);
  auto reply = co_await curseforge_post(catalogs, std::move(path), std::move(body));
  co_return data_of(std::move(reply));
}

}  // namespace zarvo::content
