// The voice pack's two download hosts (the speech library's release host and
// its models' host) as one loopback HTTPS process, for the page's end-to-end
// tests. The library archive holds the stand-in speech library
// (tests/support/fake_vosk) as the release's libvosk.so; each model archive
// holds a model whose one scripted utterance is the language's clip phrase.
// Test-only.
//
//   zarvo-voice-pack-host <endpoints.json>
// writes the endpoints file (both hosts and the archives' digests; every
// other role off this machine's reach), prints "ready", then takes one
// command a line and answers each:
//   hold        the next model download waits before its answer until "release"
//   release     lets a held download go on
//   ca          the test CA's file (a JSON text), for ZARVO_EXTRA_CA_FILE
//   requests    the paths asked for so far (a JSON list)
// It ends at the end of its input.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "clips/voice.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/fixtures/fixtures.hpp"
#include "support/line_program.hpp"

using nlohmann::json;
using zarvo::testing::FakeRequest;
using zarvo::testing::FakeResponse;
using zarvo::testing::FakeServer;

namespace {

// What the stand-in recogniser answers for the one utterance of a model.
std::string utterance(const std::string& text) {
  json words = json::array();
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back({{"conf", 1.0}, {"word", w}});
  return json{{"result", words}, {"text", text}}.dump();
}

struct Hold {
  std::mutex mutex;
  std::condition_variable cv;
  bool armed = false;
  bool released = false;
  // Waits while armed, until released or the end of the input.
  void pass() {
    std::unique_lock lock(mutex);
    if (!armed) return;
    cv.wait_for(lock, std::chrono::minutes(5), [&] { return released; });
    armed = released = false;
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zarvo-voice-pack-host <endpoints.json>\n");
    return 2;
  }
  auto library = zarvo::read_file(ZARVO_FAKE_VOSK);
  if (!library) {
    std::fprintf(stderr, "cannot read %s\n", ZARVO_FAKE_VOSK);
    return 1;
  }
  namespace fx = zarvo::testing;
  // The release's folder layout: the library beside headers and helpers.
  const std::string library_zip = zarvo::fixtures::zip_bytes({{"vosk-linux-x86_64-0.3.45/libvosk.so", *library},
                                                 {"vosk-linux-x86_64-0.3.45/vosk_api.h", "/* header */"}});
  const auto model_zip = [](const std::string& top, const std::string& phrase) {
    return zarvo::fixtures::zip_bytes({{top + "/am/final.mdl", "model"},
                          {top + "/conf/model.conf", "--sample-frequency=16000"},
                          {top + "/script.txt", utterance(phrase) + "\n"}});
  };
  const std::string en_zip = model_zip("vosk-model-small-en-us-0.15", "clip that");
  const std::string cs_zip = model_zip("vosk-model-small-cs-0.4-rhasspy", "natoč to");

  FakeServer server{{.tls = true}};
  server.start();
  Hold hold;
  server.route("GET", zarvo::clips::library_job(zarvo::Endpoints()).path, FakeResponse::ok(library_zip));
  for (const auto& [lang, zip] : {std::pair<std::string, std::string>{"en", en_zip}, {"cs", cs_zip}}) {
    server.route("GET", "/models" + zarvo::clips::model_job(zarvo::Endpoints(), lang).path, [&hold, body = zip](const FakeRequest&) {
      hold.pass();
      return FakeResponse::ok(body);
    });
  }

  const auto sha = [](const std::string& bytes) { return zarvo::digest::hex(zarvo::digest::Algo::sha256, bytes); };
  json file = fx::endpoints_off(server.base_url());
  file["voice.library"] = server.base_url();
  file["voice.models"] = server.url("/models");
  file["voice.library.sha256"] = sha(library_zip);
  file["voice.model-en.sha256"] = sha(en_zip);
  file["voice.model-cs.sha256"] = sha(cs_zip);

  const int code = fx::serve_lines(argv[1], file, [&](const std::string& cmd, std::istringstream&) -> std::string {
    if (cmd == "ca") return json(FakeServer::ca_file()).dump();
    if (cmd == "requests") {
      json seen = json::array();
      for (const auto& r : server.requests()) seen.push_back(r.path);
      return seen.dump();
    }
    if (cmd == "hold") {
      std::lock_guard lock(hold.mutex);
      hold.armed = true;
      hold.released = false;
      return "ok";
    }
    if (cmd == "release") {
      hold.release();
      return "ok";
    }
    return "error: unknown command " + cmd;
  });
  hold.release();
  server.stop();
  return code;
}
