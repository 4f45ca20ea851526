/*
 * Turns a loader name and a game version into the list of loader versions a user can pick from.
 * fetch_loader_versions chooses the service by loader name, downloads its JSON and hands it to
 * that loader's parser, which does no I/O and gives version strings with a stable flag. The
 * parsers skip or tolerate entries of the wrong shape, and give an empty list when the list itself
 * isn't an array. The loader_versions command runs this fetch and answers with the list as JSON
 * text, or with the error's text.
 */
#include "loaders/versions.hpp"

#include <algorithm>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "commands/results.hpp"
#include "contract/args/launch.hpp"
#include "core/endpoints.hpp"
#include "logger/log.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"

namespace zarvo::loaders {

namespace {

// One hour: the Forge table covers every game version and is large.
constexpr uint64_t kForgeTableMaxAge = 3600;

std::string loader_version_of(const Json& element) { return json_text(json_member(element, "loader"), "version"); }

// Written by hand: the page reads each entry's keys in the order "version", "stable".
std::string list_text(const std::vector<LoaderVersion>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    // Only the version is outside text, so it goes through dump_json for quoting and escaping; the
    // rest is fixed JSON.
    out += "{\"version\":" + dump_json(Json(list[i].version)) + ",\"stable\":" + (list[i].stable ? "true" : "false") + "}";
  }
  return out + "]";
}

}  // namespace

Json to_json(const LoaderVersion& v) {
  // Built by hand: the page reads the keys in this order.
  Json out = Json::object();
  out["version"] = v.version;
  out["stable"] = v.stable;
  return out;
}

Json to_json(const std::vector<LoaderVersion>& list) {
  Json out = Json::array();
  for (const auto& v : list) out.push_back(to_json(v));
  return out;
}

// Escapes all but unreserved characters, so a game version stays one path segment: "1.20.1" is
// unchanged, a space becomes %20 and a slash %2F.
std::string url_segment(std::string_view text) {
  return boost::urls::encode(boost::core::string_view(text.data(), text.size()), boost::urls::unreserved_chars);
}

// Drops every trailing slash, since callers append paths that begin with one.
std::string endpoint_base(const Endpoints& endpoints, std::string_view role) {
  std::string base = endpoints.at(role);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::vector<LoaderVersion> fabric_versions_from(const Json& body) {
  std::vector<LoaderVersion> out;
  if (!body.is_array()) return out;
  for (const Json& e : body) {
    const Json& loader = json_member(e, "loader");
    const Json& stable = json_member(loader, "stable");
    // The type check must come first, because get<bool> throws on a non-boolean; a flag of another
    // type counts as not stable.
    out.push_back({json_text(loader, "version"), stable.is_boolean() && stable.get<bool>()});
  }
  return out;
}

std::vector<LoaderVersion> quilt_versions_from(const Json& body) {
  std::vector<LoaderVersion> out;
  if (!body.is_array()) return out;
  for (const Json& e : body) {
    std::string v = loader_version_of(e);
    // No stable flag is read here: a hyphen marks a pre-release, so 0.20.0-beta.1 is unstable and
    // 0.19.2 stable. Worked out before the next line moves the string away.
    bool stable = v.find('-') == std::string::npos;
    out.push_back({std::move(v), stable});
  }
  return out;
}

std::vector<LoaderVersion> forge_versions_from(const Json& table, const Json& promotions, const std::string& game) {
  std::vector<LoaderVersion> out;
  // An empty recommendation has to be ruled out below, as every string starts with the empty one
  // and all entries would count as stable.
  const std::string recommended = json_text(json_member(promotions, "promos"), game + "-recommended");
  const Json& list = json_member(table, game);
  if (!list.is_array()) return out;
  const std::string lead = game + "-";
  for (const Json& e : list) {
    if (!e.is_string()) continue;
    const std::string& s = e.get_ref<const std::string&>();
    std::string_view t = s;
    // Only the view used for comparing loses the game prefix: 1.20.1-47.2.0 is matched as 47.2.0
    // but listed in full.
    if (t.starts_with(lead)) t.remove_prefix(lead.size());
    // A prefix, not equality: 10.13.4.1614 marks 1.7.10-10.13.4.1614-1.7.10.
    bool stable = !recommended.empty() && t.starts_with(recommended);
    out.push_back({s, stable});
  }
  // Puts the entry listed last first. Order matters because resolve_loader_version takes the first
  // stable entry, else the first.
  std::reverse(out.begin(), out.end());
  return out;
}

std::string neoforge_prefix(std::string_view game) {
  if (game.size() >= 2 && game.starts_with("1.")) {
    std::string_view rest = game.substr(2);
    auto dot = rest.find('.');
    std::string_view first = rest.substr(0, dot);
    std::string_view second = "0";
    if (dot != std::string_view::npos) {
      std::string_view tail = rest.substr(dot + 1);
      second = tail.substr(0, tail.find('.'));
    }
    return std::string(first) + "." + std::string(second) + ".";
  }
  return std::string(game) + ".";
}

std::vector<LoaderVersion> neoforge_versions_from(const Json& body, const std::string& game) {
  std::vector<LoaderVersion> out;
  const Json& versions = json_member(body, "versions");
  if (!versions.is_array()) return out;
  const std::string prefix = neoforge_prefix(game);
  for (const Json& e : versions) {
    if (!e.is_string()) continue;
    const std::string& s = e.get_ref<const std::string&>();
    if (!s.starts_with(prefix)) continue;
    out.push_back({s, s.find("beta") == std::string::npos});
  }
  std::reverse(out.begin(), out.end());
  return out;
}

rt::Task<Result<std::vector<LoaderVersion>>> fetch_loader_versions(const minecraft::GameFiles& files, std::string loader,
                                                                   std::string game) {
  net::HttpClient& http = *files.http;
  if (loader == "fabric") {
    auto body = co_await net::get_json(http, endpoint_base(files.endpoints, "fabric.meta") + "/v2/versions/loader/" + url_segment(game));
    if (!body) co_return std::move(body).error();
    co_return fabric_versions_from(*body);
  }
  if (loader == "quilt") {
    auto body = co_await net::get_json(http, endpoint_base(files.endpoints, "quilt.meta") + "/v3/versions/loader/" + url_segment(game));
    if (!body) co_return std::move(body).error();
    co_return quilt_versions_from(*body);
  }
  if (loader == "forge") {
    const std::string base = endpoint_base(files.endpoints, "forge.maven");
    // A cache that cannot be written after a good fetch is only a warning there.
    auto table = co_await net::get_json_cached(http, base + "/net/minecraftforge/forge/maven-metadata.json",
                                               files.cache_dir() / "forge-maven-metadata.json", kForgeTableMaxAge);
    if (!table) co_return std::move(table).error();
    auto promos = co_await net::get_json(http, base + "/net/minecraftforge/forge/promotions_slim.json");
    // Recommendations only set the stable flag, so losing them is logged and the list still goes
    // out, with no entry marked stable.
    if (!promos) log_warn(kLogTarget, "Forge recommendations: {}", promos.error().render());
    co_return forge_versions_from(*table, promos ? *promos : Json(), game);
  }
  if (loader == "neoforge") {
    auto body =
        co_await net::get_json(http, endpoint_base(files.endpoints, "neoforge.maven") + "/api/maven/versions/releases/net/neoforged/neoforge");
    if (!body) co_return std::move(body).error();
    co_return neoforge_versions_from(*body, game);
  }
  // An unknown loader name is a success with an empty list, not an error.
  co_return std::vector<LoaderVersion>{};
}

void LoaderCommands::register_commands(Dispatcher& d) {
  d.add("loader_versions", task([files = files_](Invocation& inv, Job&) -> rt::Task<void> {
          auto a = decode_args<args::LoaderVersions>(inv);
          if (!a) co_return;
          auto list = co_await fetch_loader_versions(files, std::move(a->loader), std::move(a->game));
          if (list)
            inv.responder.resolve_raw(list_text(*list));
          else
            inv.responder.reject(error_to_text(list.error()));
        }));
}

}  // namespace zarvo::loaders
