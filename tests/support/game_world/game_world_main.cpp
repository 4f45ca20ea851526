// The game files of GameWorld as a process of its own, for tests that run the
// launcher in another process (the page's end-to-end tests). Test-only.
//
//   zarvo-game-world <endpoints.json>
// builds the stand-in game; when it cannot (no JDK), prints "skip: <reason>"
// and ends. Otherwise it writes the endpoints file, every role of which points
// at this server (nothing can leave the machine), prints "ready", then takes
// one command a line on its standard input and answers "ok" (or
// "error: ...") after each:
//   version <id> <java major|none>   a current version whose client jar is the
//                                     stand-in game; the manifest lists every
//                                     version served so far
//   java <major>                      a managed Java runtime of that version
//   client <id> ok|corrupt|<status>|hold
//                                     the version's client jar answers as
//                                     served, with bytes that fail its
//                                     checksum, or with that HTTP status;
//                                     hold: requests wait until the next
//                                     client command of the version, then
//                                     get its answer
// and this one answers one JSON line instead of "ok":
//   requests <prefix>   what reached paths starting with prefix, in order:
//                       [{method, path}]
// It ends at the end of its input.
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/game_world/game_world.hpp"
#include "support/line_program.hpp"

using zarvo::e2e::GameWorld;
using zarvo::e2e::ServedVersion;
using zarvo::testing::FakeRequest;
using zarvo::testing::FakeResponse;
using zarvo::testing::FakeServer;

namespace {

// The answer of one version's client jar, which the test changes as it goes;
// while held, requests wait for the next change.
struct ClientJar {
  std::mutex m;
  std::condition_variable changed;
  bool held = false;
  FakeResponse answer;

  void set(FakeResponse r, bool hold) {
    {
      std::lock_guard lock(m);
      answer = std::move(r);
      held = hold;
    }
    changed.notify_all();
  }
  FakeResponse get() {
    std::unique_lock lock(m);
    changed.wait(lock, [&] { return !held; });
    return answer;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zarvo-game-world <endpoints.json>\n");
    return 2;
  }
  if (auto why = zarvo::e2e::standin_unavailable()) {
    std::printf("skip: the stand-in game cannot run here: %s\n", why->c_str());
    return 0;
  }
  const zarvo::e2e::StandIn* game = zarvo::e2e::standin_game(nullptr);

  FakeServer server;
  const std::string base = server.start();
  GameWorld world(server, base);
  nlohmann::json file = zarvo::testing::endpoints_off(base);
  for (const auto& [role, url] : world.endpoints()) file[role] = url;
  std::map<std::string, std::shared_ptr<ClientJar>> clients;
  const int code = zarvo::testing::serve_lines(argv[1], file, [&](const std::string& cmd, std::istringstream& in) {
    std::string reply = "ok";
    if (cmd == "version") {
      std::string id, java;
      if (!(in >> id >> java)) throw std::invalid_argument("version <id> <java major|none>");
      zarvo::e2e::VersionSpec spec;
      spec.id = id;
      if (java != "none") spec.java_major = static_cast<uint32_t>(std::stoul(java));
      const ServedVersion served = world.serve_version(spec);
      world.publish_manifest();
      auto jar = std::make_shared<ClientJar>();
      jar->set(FakeResponse::ok(game->jar), false);
      clients[id] = jar;
      server.route("GET", served.client_path, [jar](const FakeRequest&) { return jar->get(); });
    } else if (cmd == "java") {
      uint32_t major = 0;
      if (!(in >> major)) throw std::invalid_argument("java <major>");
      world.serve_java(major);
    } else if (cmd == "client") {
      std::string id, how;
      if (!(in >> id >> how)) throw std::invalid_argument("client <id> ok|corrupt|<status>");
      auto jar = clients.find(id);
      if (jar == clients.end()) throw std::invalid_argument("no version " + id);
      if (how == "ok") {
        jar->second->set(FakeResponse::ok(game->jar), false);
      } else if (how == "corrupt") {
        std::string bytes = game->jar;
        bytes.back() = static_cast<char>(bytes.back() ^ 0x5a);
        jar->second->set(FakeResponse::ok(std::move(bytes)), false);
      } else if (how == "hold") {
        std::lock_guard lock(jar->second->m);
        jar->second->held = true;
      } else {
        jar->second->set(FakeResponse::code(std::stoi(how)), false);
      }
    } else if (cmd == "requests") {
      std::string prefix;
      in >> prefix;
      nlohmann::json seen = nlohmann::json::array();
      for (const FakeRequest& r : server.requests())
        if (r.path.rfind(prefix, 0) == 0) seen.push_back({{"method", r.method}, {"path", r.path}});
      reply = seen.dump();
    } else {
      reply = "error: unknown command " + cmd;
    }
    return reply;
  });
  // Held requests must end before the server's threads can.
  for (auto& [id, jar] : clients) {
    std::lock_guard lock(jar->m);
    jar->held = false;
  }
  for (auto& [id, jar] : clients) jar->changed.notify_all();
  server.stop();
  return code;
}
