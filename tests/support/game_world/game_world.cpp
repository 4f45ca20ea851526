#include "support/game_world/game_world.hpp"

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>

#include "core/fs.hpp"
#include "process/process.hpp"
#include "standin_game/paths.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/fixtures/fixtures.hpp"

namespace zarvo::e2e {

using fixtures::Served;
using testing::FakeResponse;

namespace {

std::optional<fs::path> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      std::error_code ec;
      auto real = fs::canonical(candidate, ec);
      if (!ec) return real;
    }
  }
  return std::nullopt;
}

std::string mvn_path(const std::string& group, const std::string& artifact, const std::string& version,
                     const std::string& classifier = {}) {
  std::string g = group;
  for (char& c : g)
    if (c == '.') c = '/';
  return g + "/" + artifact + "/" + version + "/" + artifact + "-" + version +
         (classifier.empty() ? "" : "-" + classifier) + ".jar";
}

// {"path", "url", "sha1", "size"} of a served file.
Json served_file(std::vector<Served>& files, const std::string& base, const std::string& url_path,
                 std::string body, const std::string& rel = {}) {
  Json rec = {{"url", base + url_path}, {"sha1", fixtures::sha1_of(body)}, {"size", body.size()}};
  if (!rel.empty()) rec["path"] = rel;
  files.push_back({url_path, std::move(body)});
  return rec;
}

}  // namespace

const Jdk& jdk() {
  static const Jdk found = [] {
    Jdk j;
    if (auto p = on_path("java")) j.java = *p;
    if (auto p = on_path("javac")) j.javac = *p;
    if (auto p = on_path("jar")) j.jar = *p;
    return j;
  }();
  return found;
}

const StandIn* standin_game(std::string* why) {
  static std::string failure;
  static const std::optional<StandIn> built = []() -> std::optional<StandIn> {
    // The class the test fixture compiled, else one compiled here (the
    // benchmark runs outside the test driver).
    fs::path classes = standin::kClasses;
    fs::path scratch;
    if (!exists_quiet(classes / (std::string(standin::kMainClass) + ".class"))) {
      if (jdk().javac.empty()) {
        failure = "no javac on PATH";
        return std::nullopt;
      }
      char tmpl[] = "/tmp/zarvo-standin-XXXXXX";
      if (!::mkdtemp(tmpl)) {
        failure = "mkdtemp failed";
        return std::nullopt;
      }
      scratch = tmpl;
      classes = scratch / "classes";
      proc::Command javac;
      javac.program = jdk().javac.string();
      javac.args = {"-encoding", "UTF-8", "-nowarn", "-d", classes.string(), ZARVO_STANDIN_SOURCE};
      auto ran = fixtures::run(proc::run(std::move(javac)));
      if (!ran || !ran->success()) {
        failure = ran ? "javac failed: " + ran->stdout_tail + ran->stderr_tail : ran.error().render();
        fs::remove_all(scratch);
        return std::nullopt;
      }
    }
    std::vector<fixtures::ZipEntry> entries;
    entries.push_back({"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n"});
    std::error_code ec;
    for (fs::recursive_directory_iterator it(classes, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file() || it->path().extension() != ".class") continue;
      auto bytes = read_file(it->path());
      if (bytes) entries.push_back({it->path().lexically_relative(classes).generic_string(), *bytes});
    }
    if (!scratch.empty()) fs::remove_all(scratch);
    if (entries.size() < 2) {
      failure = "no class files in " + classes.string();
      return std::nullopt;
    }
    return StandIn{fixtures::zip_bytes(entries), standin::kMainClass};
  }();
  if (!built && why) *why = failure;
  return built ? &*built : nullptr;
}

std::optional<std::string> standin_unavailable() {
  if (jdk().java.empty() || jdk().javac.empty()) return "no JDK on this machine";
  std::string why;
  if (!standin_game(&why)) return "the stand-in game cannot be built: " + why;
  return std::nullopt;
}

GameWorld::GameWorld(testing::FakeServer& server, std::string base) : server_(server), base_(std::move(base)) {}

ServedVersion GameWorld::serve_version(const VersionSpec& spec) {
  std::string why;
  const StandIn* game = standin_game(&why);
  if (!game) throw std::runtime_error("no stand-in game: " + why);

  const std::string& base = base_;
  std::vector<Served> files;
  ServedVersion out;
  out.id = spec.id;
  Json& d = out.doc;
  d = {{"id", spec.id},
       {"type", "release"},
       {"mainClass", game->main_class},
       {"releaseTime", "2024-12-03T10:12:57+00:00"},
       {"minimumLauncherVersion", 21}};
  if (spec.java_major) d["javaVersion"] = {{"component", "java-runtime-e2e"}, {"majorVersion", *spec.java_major}};

  // Libraries: small real jars, in the order the class path must keep.
  Json libs = Json::array();
  for (size_t i = 0; i < spec.libraries; ++i) {
    const std::string group = "org.e2e.lib" + std::to_string(i % 7);
    const std::string artifact = "part" + std::to_string(i);
    const std::string rel = mvn_path(group, artifact, "1.0");
    std::string jar = fixtures::zip_bytes({{"e2e/" + artifact + ".txt", "library " + std::to_string(i)}});
    Json lib = {{"name", group + ":" + artifact + ":1.0"}};
    lib["downloads"]["artifact"] = served_file(files, base, "/libraries/" + rel, std::move(jar), rel);
    libs.push_back(lib);
    out.libraries.push_back(rel);
  }
  // Never for this machine: neither fetched nor on the class path.
  Json foreign = {{"name", "ca.weblite:java-objc-bridge:1.1"},
                  {"rules", Json::array({{{"action", "allow"}, {"os", {{"name", "osx"}}}}})}};
  foreign["downloads"]["artifact"] = {{"path", mvn_path("ca.weblite", "java-objc-bridge", "1.1")},
                                      {"url", base + "/never/objc.jar"},
                                      {"sha1", fixtures::sha1_of("never")},
                                      {"size", 5}};
  libs.insert(libs.begin() + static_cast<std::ptrdiff_t>(libs.size() / 2), foreign);

  // Assets.
  out.asset_index_id = spec.id + "-assets";
  auto objects = fixtures::make_asset_objects(spec.assets, spec.asset_bytes, std::hash<std::string>{}(spec.id));
  Json index = fixtures::asset_index(objects);
  if (spec.legacy) index["virtual"] = true;
  std::string index_text = index.dump();
  out.asset_index_text = index_text;
  d["assetIndex"] = served_file(files, base, "/indexes/" + out.asset_index_id + ".json", index_text);
  d["assetIndex"]["id"] = out.asset_index_id;
  d["assets"] = out.asset_index_id;
  for (auto& o : objects) files.push_back({"/resources/" + o.hash.substr(0, 2) + "/" + o.hash, std::move(o.data)});

  // The client jar is the stand-in game.
  out.client_path = "/versions/" + spec.id + "/client.jar";
  d["downloads"]["client"] = served_file(files, base, out.client_path, game->jar);

  if (spec.legacy) {
    d["minecraftArguments"] =
        "--username ${auth_player_name} --version ${version_name} --gameDir ${game_directory} "
        "--assetsDir ${game_assets} --assetIndex ${assets_index_name} --uuid ${auth_uuid} "
        "--accessToken ${auth_access_token} --userProperties ${user_properties} --userType ${user_type}";
    // Natives through classifiers, "${arch}"-free like the versions of that time.
    const std::string g = "org.lwjgl.lwjgl", a = "lwjgl-platform", v = "2.9.4-nightly-20150209";
    std::string natives_jar = fixtures::zip_bytes({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"},
                                                   {"META-INF/LWJGL.SF", "signature"},
                                                   {"linux/", "", 040755},
                                                   {"linux/x64/", "", 040755},
                                                   {"linux/x64/liblwjgl64.so", "\x7f" "ELF lwjgl"},
                                                   {"libopenal64.so", "\x7f" "ELF openal"}});
    Json platform = {{"name", g + ":" + a + ":" + v},
                     {"natives", {{"linux", "natives-linux"}, {"windows", "natives-windows"}}},
                     {"extract", {{"exclude", {"META-INF/"}}}}};
    const std::string rel = mvn_path(g, a, v, "natives-linux");
    platform["downloads"]["classifiers"]["natives-linux"] =
        served_file(files, base, "/libraries/" + rel, natives_jar, rel);
    platform["downloads"]["classifiers"]["natives-windows"] = {
        {"path", mvn_path(g, a, v, "natives-windows")}, {"url", base + "/never/win.jar"},
        {"sha1", fixtures::sha1_of("never")}, {"size", 5}};
    libs.push_back(platform);
    out.natives = {"liblwjgl64.so", "libopenal64.so"};
  } else {
    d["arguments"] = fixtures::vanilla_arguments();
    // Later subsystems read it; the launch passes it to the game.
    Json logging = served_file(files, base, "/logging/client-1.12.xml",
                               "<Configuration status=\"WARN\"><Appenders/></Configuration>\n");
    logging["id"] = "client-1.12.xml";
    d["logging"]["client"] = {
        {"argument", "-Dlog4j.configurationFile=${path}"}, {"file", logging}, {"type", "log4j2-xml"}};
  }
  d["libraries"] = libs;

  fixtures::serve_all(server_, files);
  versions_.emplace_back(spec.id, d);
  return out;
}

void GameWorld::publish_manifest() { fixtures::serve_manifest(server_, base_, versions_); }

void GameWorld::serve_java(uint32_t major) {
  const std::string top = "jdk-e2e-" + std::to_string(major) + "-jre";
  // The runtime's java hands over to this machine's, keeping its arguments.
  std::string script = "#!/bin/sh\nexec '" + jdk().java.string() + "' \"$@\"\n";
  std::vector<fixtures::TarEntry> entries = {
      {fixtures::TarEntry::Dir, top + "/", "", "", 0755},
      {fixtures::TarEntry::Dir, top + "/bin/", "", "", 0755},
      {fixtures::TarEntry::File, top + "/bin/java", script, "", 0755},
      {fixtures::TarEntry::File, top + "/release", "JAVA_VERSION=\"" + std::to_string(major) + "\"\n", "", 0644},
  };
  std::string archive = fixtures::tar_gz(entries);
  const std::string file = "/dl/java-" + std::to_string(major) + ".tar.gz";
  server_.route("GET", "/adoptium/v3/assets/latest/" + std::to_string(major) + "/hotspot",
                   FakeResponse::json(
                       fixtures::adoptium_assets(base_ + file, fixtures::sha256_of(archive), archive.size()).dump()));
  server_.route("GET", file, FakeResponse::ok(archive));
}

fs::path GameWorld::managed_java(const fs::path& data, uint32_t major) {
  return data / "java" / std::to_string(major) / ("jdk-e2e-" + std::to_string(major) + "-jre") / "bin/java";
}

std::vector<std::pair<std::string, std::string>> GameWorld::endpoints() const {
  return {{"mojang.version_manifest", base_ + fixtures::kManifestPath},
          {"mojang.libraries", base_ + "/libraries"},
          {"mojang.resources", base_ + "/resources"},
          {"adoptium.api", base_ + "/adoptium/v3"}};
}

}  // namespace zarvo::e2e
