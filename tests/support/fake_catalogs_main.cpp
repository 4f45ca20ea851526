// Modrinth and its CDN as a process of its own (FakeCatalogs on loopback
// HTTPS), with the social service (FakeSocial) beside it, for the page's
// end-to-end tests of modpack imports, the browse page and Brimkit. Test-only.
//
//   zarvo-fake-catalogs <endpoints.json>
// writes the endpoints file (Modrinth and CurseForge at this server, the
// social service and the session server's join at the social fake, every
// other role at a path that answers 404, and the connect-to map that sends
// cdn.modrinth.com:443 here), prints "ready", then takes one command a line
// on its standard input and answers "ok" (or "error: ...") after each:
//   mrpack <files> <out...>          writes a real-form .mrpack to <out>, named
//                                    by its file's stem: its index lists
//                                    <files> mods on the CDN
//                                    (sha1, sha512, fileSize), each a version
//                                    Modrinth knows by its hashes, plus an
//                                    options.txt override
//   zip <out...>                     writes a zip without a pack index
//   modpack <project> <files> <title...>
//                                    a modpack project on Modrinth whose one
//                                    version's archive (as mrpack builds it)
//                                    is on the CDN
//   mod <project> <slug> <game> <loader>
//                                    a mod project on Modrinth whose one
//                                    version (for that game version and
//                                    loader) has its jar on the CDN
//   rate <bytes per second>          the CDN sends bodies at this rate from
//                                    now on (0: as fast as it can)
//   mrpatch <project> <json>         sets the JSON's keys in a project made by
//                                    mod or modpack (title, description,
//                                    body, downloads, categories, icon_url...)
//   mrversion <project> <version> <number> <type> <game> <loader>
//                                    one more version of a mod project (type
//                                    release, beta or alpha), its jar on the
//                                    CDN, published after the earlier ones
//   cfmod <id> <game> <loader> <slug> <name...>
//                                    a CurseForge mod whose author forbids
//                                    downloads outside CurseForge: its one
//                                    file has no download address
//   cfdesc <id> <html...>            that mod's description
//   cfkey <key>                      the API key CurseForge takes from now on
//                                    (without it every CurseForge API request
//                                    is refused with 403, as CurseForge does)
//   modbot <status> <json...>        the social service's next answer to
//                                    POST /modbot (the last one repeats)
//   modbotrate <bytes per second>    /modbot answers are sent at this rate
//                                    from now on (0: as fast as it can)
// and these answer one JSON line instead of "ok":
//   ca                  the test CA's certificate file, for ZARVO_EXTRA_CA_FILE
//   sent                body bytes the server has handed to its sockets so far
//   requests <prefix>   what reached paths starting with prefix, in order:
//                       [{method, path, query}]
//   social <path>       what reached that path of the social service (below
//                       its base, e.g. /modbot), in
//                       order: [{method, path, body}]
// It ends at the end of its input.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "support/fake_catalogs.hpp"
#include "support/fake_social/fake_social.hpp"
#include "support/line_program.hpp"
#include "support/pack_builder.hpp"

using zarvo::testing::FakeCatalogs;
using zarvo::testing::FakeRequest;
using zarvo::testing::FakeResponse;
using zarvo::testing::FakeSocial;
using zarvo::testing::PackBuilder;

namespace {

std::string rest_of(std::istringstream& in) {
  std::string rest;
  std::getline(in >> std::ws, rest);
  return rest;
}

// What the CDN serves, by path.
struct Cdn {
  std::mutex m;
  std::map<std::string, std::string> files;
  std::atomic<size_t> rate{0};

  void put(const std::string& path, std::string bytes) {
    std::lock_guard lock(m);
    files[path] = std::move(bytes);
  }
  FakeResponse get(const FakeRequest& r) {
    std::lock_guard lock(m);
    auto it = files.find(r.path);
    if (it == files.end()) return FakeResponse::code(404);
    FakeResponse out = FakeResponse::ok(it->second, "application/java-archive");
    out.bytes_per_second = rate.load();
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zarvo-fake-catalogs <endpoints.json>\n");
    return 2;
  }
  FakeCatalogs cat;
  const std::string base = cat.server().url("");
  Cdn cdn;
  cat.server().prefix_route("GET", "/data/", [&cdn](const FakeRequest& r) { return cdn.get(r); });

  nlohmann::json file = zarvo::testing::endpoints_off(base);
  file["modrinth.api"] = cat.modrinth_base();
  file["modrinth.site"] = cat.modrinth_site();
  file["curseforge.api"] = cat.curseforge_base();
  file["curseforge.proxy"] = cat.proxy_base();
  file["connectTo"] = {{"cdn.modrinth.com:443", "127.0.0.1:" + std::to_string(cat.server().port())}};
  // The social service and the session server's join; both servers share
  // this process's test CA.
  FakeSocial social;
  file["social.base"] = social.server().url(FakeSocial::kBase);
  file["social.ws"] = "wss://127.0.0.1:" + std::to_string(social.server().port()) + FakeSocial::kBase + "/ws";
  file["mojang.sessionserver"] = social.server().base_url();
  std::vector<std::pair<int, std::string>> modbot_replies;

  // Projects made here, by id, for mrpatch.
  std::map<std::string, nlohmann::json> projects;
  auto add_project = [&](nlohmann::json p) {
    projects[p["id"].get<std::string>()] = p;
    cat.add_modrinth_project(std::move(p));
  };
  int extra_versions = 0;
  // A version of a mod project whose jar is on the CDN.
  auto add_mod_version = [&](const std::string& project, const std::string& slug, const std::string& version,
                             const std::string& number, const std::string& type, const std::string& game,
                             const std::string& loader, const std::string& date) {
    const std::string bytes =
        zarvo::fixtures::zip_bytes({{"fabric.mod.json", R"({"id":")" + slug + R"(","version":")" + number + R"("})"}});
    const std::string jar = slug + "-" + number + ".jar";
    const std::string path = "/data/" + project + "/versions/" + version + "/" + jar;
    auto v = FakeCatalogs::modrinth_version(
        version, project, number, {game}, {loader}, type, date,
        {{jar, zarvo::digest::hex(zarvo::digest::Algo::sha1, bytes),
          zarvo::digest::hex(zarvo::digest::Algo::sha512, bytes), bytes.size()}});
    v["files"][0]["url"] = "https://cdn.modrinth.com" + path;
    cat.add_modrinth_version(v);
    cdn.put(path, bytes);
  };

  int packs = 0;
  // A pack of n mods, each on the CDN and known to Modrinth by its hashes.
  auto build_pack = [&](size_t n, const std::string& name) {
    const int at = packs++;
    auto pack = PackBuilder::mrpack(name).dependency("fabric-loader", "0.15.11");
    for (size_t i = 0; i < n; ++i) {
      const std::string tag = std::to_string(at) + "x" + std::to_string(i);
      const std::string project = "PROJ" + tag, version = "VER" + tag, jar = "mod-" + tag + ".jar";
      // Sizes of small mods, different per file.
      std::string bytes = PackBuilder::content(40000 + 7919 * i, static_cast<uint32_t>(at * 1000 + i));
      const std::string path = "/data/" + project + "/versions/" + version + "/" + jar;
      cat.add_modrinth_project(FakeCatalogs::modrinth_project(project, "mod-" + tag, "Mod " + tag));
      auto v = FakeCatalogs::modrinth_version(
          version, project, "1.0.0", {"1.20.1"}, {"fabric"}, "release", "2024-01-01T00:00:00Z",
          {{jar, zarvo::digest::hex(zarvo::digest::Algo::sha1, bytes),
            zarvo::digest::hex(zarvo::digest::Algo::sha512, bytes), bytes.size()}});
      v["files"][0]["url"] = "https://cdn.modrinth.com" + path;
      cat.add_modrinth_version(v);
      pack.listed_file("mods/" + jar, "https://cdn.modrinth.com" + path, bytes);
      cdn.put(path, std::move(bytes));
    }
    pack.override_file("options.txt", "lang:en_us\n");
    return pack;
  };

  const int code = zarvo::testing::serve_lines(argv[1], file, [&](const std::string& cmd, std::istringstream& in) {
    std::string reply = "ok";
    if (cmd == "mrpack") {
      size_t n = 0;
      if (!(in >> n)) throw std::invalid_argument("mrpack <files> <out>");
      const std::filesystem::path out = rest_of(in);
      if (out.empty()) throw std::invalid_argument("mrpack <files> <out>");
      build_pack(n, out.stem().string()).write(out);
    } else if (cmd == "zip") {
      const std::string out = rest_of(in);
      if (out.empty()) throw std::invalid_argument("zip <out>");
      std::ofstream(out, std::ios::binary) << zarvo::fixtures::zip_bytes({{"readme.txt", "not a pack"}});
    } else if (cmd == "modpack") {
      std::string project;
      size_t n = 0;
      if (!(in >> project >> n)) throw std::invalid_argument("modpack <project> <files> <title>");
      const std::string title = rest_of(in);
      const std::string archive = build_pack(n, title).bytes();
      const std::string version = "PV" + project, name = project + ".mrpack";
      const std::string path = "/data/" + project + "/versions/" + version + "/" + name;
      add_project(FakeCatalogs::modrinth_project(project, "pack-" + project, title, "modpack"));
      auto v = FakeCatalogs::modrinth_version(
          version, project, "1.0.0", {"1.20.1"}, {"fabric"}, "release", "2024-01-01T00:00:00Z",
          {{name, zarvo::digest::hex(zarvo::digest::Algo::sha1, archive),
            zarvo::digest::hex(zarvo::digest::Algo::sha512, archive), archive.size()}});
      v["files"][0]["url"] = "https://cdn.modrinth.com" + path;
      cat.add_modrinth_version(v);
      cdn.put(path, archive);
    } else if (cmd == "mod") {
      std::string project, slug, game, loader;
      if (!(in >> project >> slug >> game >> loader)) throw std::invalid_argument("mod <project> <slug> <game> <loader>");
      add_project(FakeCatalogs::modrinth_project(project, slug, slug));
      add_mod_version(project, slug, "V" + project, "1.0.0", "release", game, loader, "2024-01-01T00:00:00Z");
    } else if (cmd == "mrpatch") {
      std::string project;
      in >> project;
      auto it = projects.find(project);
      if (it == projects.end()) throw std::invalid_argument("mrpatch: no project " + project);
      nlohmann::json patch = nlohmann::json::parse(rest_of(in));
      if (!patch.is_object()) throw std::invalid_argument("mrpatch <project> <json object>");
      // Key by key, so a null stays a null (Modrinth's icon_url of a project without an icon).
      it->second.update(patch);
      cat.add_modrinth_project(it->second);
    } else if (cmd == "mrversion") {
      std::string project, version, number, type, game, loader;
      if (!(in >> project >> version >> number >> type >> game >> loader))
        throw std::invalid_argument("mrversion <project> <version> <number> <type> <game> <loader>");
      auto it = projects.find(project);
      if (it == projects.end()) throw std::invalid_argument("mrversion: no project " + project);
      const int day = 2 + extra_versions++;
      add_mod_version(project, it->second.value("slug", project), version, number, type, game, loader,
                      "2024-02-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "T00:00:00Z");
    } else if (cmd == "cfmod") {
      uint64_t id = 0;
      std::string game, loader, slug;
      if (!(in >> id >> game >> loader >> slug)) throw std::invalid_argument("cfmod <id> <game> <loader> <slug> <name>");
      const std::string name = rest_of(in);
      auto mod = FakeCatalogs::curseforge_mod(id, slug, name.empty() ? slug : name);
      mod["allowModDistribution"] = false;
      mod["logo"] = nullptr;
      auto f = FakeCatalogs::curseforge_file(id * 10, id, slug + ".jar", {game, loader}, 1, "2024-01-02T00:00:00Z");
      // What CurseForge answers for a file its author keeps on CurseForge.
      f["downloadUrl"] = nullptr;
      mod["mainFileId"] = id * 10;
      mod["latestFiles"] = nlohmann::json::array({f});
      cat.add_curseforge_mod(mod);
      cat.add_curseforge_file(f);
    } else if (cmd == "modbotrate") {
      size_t bps = 0;
      if (!(in >> bps)) throw std::invalid_argument("modbotrate <bytes per second>");
      social.set_modbot_rate(bps);
    } else if (cmd == "cfkey") {
      std::string key;
      if (!(in >> key)) throw std::invalid_argument("cfkey <key>");
      cat.set_curseforge_key(key);
    } else if (cmd == "cfdesc") {
      uint64_t id = 0;
      if (!(in >> id)) throw std::invalid_argument("cfdesc <id> <html>");
      cat.set_curseforge_description(id, rest_of(in));
    } else if (cmd == "modbot") {
      int status = 0;
      if (!(in >> status)) throw std::invalid_argument("modbot <status> <json>");
      modbot_replies.emplace_back(status, rest_of(in));
      social.script_modbot(modbot_replies);
    } else if (cmd == "social") {
      std::string path;
      in >> path;
      nlohmann::json seen = nlohmann::json::array();
      for (const FakeRequest& r : social.requests(path))
        seen.push_back({{"method", r.method}, {"path", r.path}, {"body", r.body}});
      reply = seen.dump();
    } else if (cmd == "rate") {
      size_t rate = 0;
      if (!(in >> rate)) throw std::invalid_argument("rate <bytes per second>");
      cdn.rate = rate;
    } else if (cmd == "sent") {
      reply = std::to_string(cat.server().body_bytes_sent());
    } else if (cmd == "ca") {
      reply = nlohmann::json(zarvo::testing::FakeServer::ca_file()).dump();
    } else if (cmd == "requests") {
      std::string prefix;
      in >> prefix;
      nlohmann::json seen = nlohmann::json::array();
      for (const FakeRequest& r : cat.server().requests())
        if (r.path.rfind(prefix, 0) == 0) seen.push_back({{"method", r.method}, {"path", r.path}, {"query", r.query}});
      reply = seen.dump();
    } else {
      reply = "error: unknown command " + cmd;
    }
    return reply;
  });
  social.server().stop();
  cat.server().stop();
  return code;
}
