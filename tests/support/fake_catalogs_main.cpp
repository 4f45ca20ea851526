// Modrinth and its CDN as a process of its own (FakeCatalogs on loopback
// HTTPS), for the page's end-to-end tests of modpack imports. Test-only.
//
//   zarvo-fake-catalogs <endpoints.json>
// writes the endpoints file (Modrinth and CurseForge at this server, every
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
// and these answer one JSON line instead of "ok":
//   ca                  the test CA's certificate file, for ZARVO_EXTRA_CA_FILE
//   sent                body bytes the server has handed to its sockets so far
//   requests <prefix>   what reached paths starting with prefix, in order:
//                       [{method, path}]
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
#include "support/line_program.hpp"
#include "support/pack_builder.hpp"

using zarvo::testing::FakeCatalogs;
using zarvo::testing::FakeRequest;
using zarvo::testing::FakeResponse;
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
      cat.add_modrinth_project(FakeCatalogs::modrinth_project(project, "pack-" + project, title, "modpack"));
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
      const std::string bytes =
          zarvo::fixtures::zip_bytes({{"fabric.mod.json", R"({"id":")" + slug + R"(","version":"1.0.0"})"}});
      const std::string version = "V" + project, jar = slug + ".jar";
      const std::string path = "/data/" + project + "/versions/" + version + "/" + jar;
      cat.add_modrinth_project(FakeCatalogs::modrinth_project(project, slug, slug));
      auto v = FakeCatalogs::modrinth_version(
          version, project, "1.0.0", {game}, {loader}, "release", "2024-01-01T00:00:00Z",
          {{jar, zarvo::digest::hex(zarvo::digest::Algo::sha1, bytes),
            zarvo::digest::hex(zarvo::digest::Algo::sha512, bytes), bytes.size()}});
      v["files"][0]["url"] = "https://cdn.modrinth.com" + path;
      cat.add_modrinth_version(v);
      cdn.put(path, bytes);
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
        if (r.path.rfind(prefix, 0) == 0) seen.push_back({{"method", r.method}, {"path", r.path}});
      reply = seen.dump();
    } else {
      reply = "error: unknown command " + cmd;
    }
    return reply;
  });
  cat.server().stop();
  return code;
}
