#pragma once
// The files a vanilla launch fetches, served from a fake server: the version
// manifest and documents, libraries (real jars), asset indexes and objects,
// the stand-in game as the client jar (compiled with javac once per process),
// and Java runtimes whose bin/java runs this machine's JDK, so the game
// really runs. Used in-process by LaunchWorld and as a program of its own
// (zarvo-game-world) by the page's end-to-end tests.
//
//   testing::FakeServer server;
//   GameWorld world(server, server.start());
//   world.serve_version({.id = "1.21.4", .java_major = 17});
//   world.publish_manifest();
//   world.serve_java(17);
//   for (auto& [role, url] : world.endpoints()) ...   // where the launcher must look
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarvo::testing {
class FakeServer;
}

namespace zarvo::e2e {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// The machine's JDK tools; empty when there are none (the tests then skip).
struct Jdk {
  fs::path java;   // canonical path of the java program
  fs::path javac;
  fs::path jar;
};
const Jdk& jdk();

// The stand-in game as a jar and its main class, compiled once per process.
struct StandIn {
  std::string jar;  // the jar's bytes
  std::string main_class;
};
// nullptr when it cannot be built here; *why says why.
const StandIn* standin_game(std::string* why);

// Why the stand-in game cannot run on this machine (no JDK, or it does not
// build), or nothing when it can: what a test that runs it skips with.
std::optional<std::string> standin_unavailable();

struct VersionSpec {
  std::string id;
  // "minecraftArguments" and natives to extract, instead of an arguments
  // document with rules.
  bool legacy = false;
  size_t libraries = 3;
  size_t assets = 4;
  uint64_t asset_bytes = 64 * 1024;
  // javaVersion.majorVersion; none: the document names no Java.
  std::optional<uint32_t> java_major;
};

struct ServedVersion {
  std::string id;
  Json doc;
  std::string asset_index_id;
  std::string asset_index_text;  // as served
  // Class path jars, in order, relative to <data>/meta/libraries.
  std::vector<std::string> libraries;
  // Natives the launch must unpack (file names), and the files of the natives
  // jar it must leave out.
  std::vector<std::string> natives;
  // The server path of the client jar (the stand-in game).
  std::string client_path;
};

class GameWorld {
 public:
  // base: the server's address, as start() gave it.
  GameWorld(testing::FakeServer& server, std::string base);

  // Throws when the stand-in game cannot be built.
  ServedVersion serve_version(const VersionSpec& spec);
  // Serves the manifest of every version served so far.
  void publish_manifest();
  // A managed runtime of that major version on the fake Adoptium service.
  void serve_java(uint32_t major);
  // Where ensure_java puts the runtime's program under the data folder.
  static fs::path managed_java(const fs::path& data, uint32_t major);

  // The endpoint roles this world answers and their addresses.
  std::vector<std::pair<std::string, std::string>> endpoints() const;
  const std::vector<std::pair<std::string, Json>>& versions() const { return versions_; }

 private:
  testing::FakeServer& server_;
  std::string base_;
  std::vector<std::pair<std::string, Json>> versions_;
};

}  // namespace zarvo::e2e
