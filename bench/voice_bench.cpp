// Installing the voice pack through clips_install_voice from a loopback HTTPS
// server against what a user would run by hand in the same run: curl -o of
// both archives, sha256sum of both, unzip of both. The fixture pack has the
// real pack's sizes: a 7.2 MB library archive and a 41.2 MB model archive
// (incompressible data, deflated as the real ones are).
//
//   build/release/bench/voice_bench [rounds, default 3]
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "clips/module.hpp"
#include "clips/voice.hpp"
#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "commands/job.hpp"
#include "core/digest.hpp"
#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "core/module_clock.hpp"
#include "net/http.hpp"
#include "support/fake_server/fake_server.hpp"

namespace fs = std::filesystem;
using namespace zarvo;
using namespace zarvo::bench;

namespace {

// Drops each event, so the module can run with no window listening.
struct NullSink final : EventSink {
  void emit(std::string_view, std::string) override {}
};

// Fills whole 8-byte words, so up to 7 bytes at the end stay zero when n is no multiple of 8; the
// sizes used below all are multiples. Different seeds keep the files from being equal.
std::string random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// Writes the entries to path and returns the finished archive's bytes. A name that ends in a slash
// becomes a folder entry, so names must not be empty. Any error ends the program.
std::string make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) std::exit(1);
  for (const auto& [name, data] : entries) {
    if (name.back() == '/') {
      zip_dir_add(z, name.c_str(), ZIP_FL_ENC_RAW);
      continue;
    }
    // The final 0 leaves the buffer with the caller, and libzip reads it only in zip_close. The
    // entries must therefore stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    if (zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_RAW) < 0) std::exit(1);
  }
  if (zip_close(z) != 0) std::exit(1);
  return *read_file(path);
}

// Does not escape anything, so it fits only text without a single quote.
std::string sh_quote(const std::string& s) { return "'" + s + "'"; }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // mkdtemp writes the folder's real name over the X's, so this has to be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/zarvo-voice-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  // HOME now points here, and the two XDG variables are removed because they would take precedence
  // over it. This comes before the module is built, which keeps the user's own folders out of the
  // run.
  fs::create_directories(root / "home");
  const fs::path data = root / "data";

  const std::string library = make_zip(root / "library.zip", {{"vosk-linux-x86_64-0.3.45/", ""},
                                                              {"vosk-linux-x86_64-0.3.45/libvosk.so", random_bytes(bench::smoke_or<size_t>(1000, 7'180'000), 1)},
                                                              {"vosk-linux-x86_64-0.3.45/vosk_api.h", "/* header */"}});
  const std::string model = make_zip(root / "model.zip", {{"vosk-model-small-en-us-0.15/am/final.mdl", random_bytes(bench::smoke_or<size_t>(1000, 12'000'000), 2)},
                                                          {"vosk-model-small-en-us-0.15/graph/HCLr.fst", random_bytes(bench::smoke_or<size_t>(1000, 29'190'000), 3)},
                                                          {"vosk-model-small-en-us-0.15/conf/model.conf", "--sample-frequency=16000"}});
  std::printf("library archive %.1f MB, model archive %.1f MB\n", library.size() / 1e6, model.size() / 1e6);

  testing::FakeServer server({.tls = true});
  server.start();
  Endpoints endpoints;
  // The addresses are set before the jobs are made, because the jobs are built from these
  // endpoints and supply the paths for the routes. The models address ends in "/models", so that
  // prefix is added again wherever model_job.path is used.
  endpoints.set("voice.library", server.base_url());
  endpoints.set("voice.models", server.base_url() + "/models");
  const auto lib_job = clips::library_job(endpoints);
  const auto model_job = clips::model_job(endpoints, "en");
  server.route("GET", lib_job.path, testing::FakeResponse::ok(library));
  server.route("GET", "/models" + model_job.path, testing::FakeResponse::ok(model));
  // The fixture's random content has its own digests, so they are entered here, before the
  // endpoints are handed to the module.
  endpoints.set("voice.library.sha256", digest::hex(digest::Algo::sha256, library));
  endpoints.set("voice.model-en.sha256", digest::hex(digest::Algo::sha256, model));

  NullSink sink;
  net::HttpClient http(real_clock(), net::ClientOptions{.extra_ca_file = testing::FakeServer::ca_file()});
  clips::ClipsDeps deps;
  deps.events = Events(sink);
  deps.data_dir = [&] { return data; };
  deps.endpoints = endpoints;
  deps.http = &http;
  auto module = std::make_shared<clips::ClipsModule>(deps);
  Dispatcher dispatcher(JobRegistry::create());
  module->register_commands(dispatcher);
  module->start();

  // Sends the install command through the dispatcher and blocks until the responder delivers the
  // outcome. The shared promise stays alive as long as the callback that fills it.
  auto install = [&]() -> std::pair<bool, std::string> {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = promise->get_future();
    Invocation inv;
    inv.name = "clips_install_voice";
    inv.args = {{"lang", "en"}};
    inv.responder = Responder([promise](bool ok, std::string json) { promise->set_value({ok, json}); });
    dispatcher.dispatch(std::move(inv));
    return future.get();
  };

  const fs::path by_hand = root / "by-hand";
  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    // Removes the pack of the round before, outside the timing, so that each round installs from
    // nothing.
    fs::remove_all(data / "voice");
    const auto t0 = std::chrono::steady_clock::now();
    auto [ok, answer] = install();
    ours.push_back(secs_since(t0));
    if (!ok) {
      std::fprintf(stderr, "install failed: %s\n", answer.c_str());
      return 1;
    }
    // The reference also starts with an empty folder, prepared before its clock starts.
    fs::remove_all(by_hand);
    fs::create_directories(by_hand);
    // With --fail an HTTP error gives a nonzero exit code, so the && chain stops instead of
    // unpacking an error page.
    const std::string curl = "curl -sS --fail --cacert " + sh_quote(testing::FakeServer::ca_file()) + " -o ";
    const std::string line =
        "cd " + sh_quote(by_hand.native()) + " && " + curl + "lib.zip " +
        sh_quote(server.base_url() + lib_job.path) + " && " + curl + "model.zip " +
        sh_quote(server.base_url() + "/models" + model_job.path) +
        " && sha256sum lib.zip model.zip >/dev/null && unzip -q -o lib.zip -d lib && unzip -q -o model.zip -d model";
    const auto t1 = std::chrono::steady_clock::now();
    int status = 0;
    // One shell runs the downloads, the hashing and the unpacking one after another, so the time
    // is the sum of all steps plus starting the programs.
    run_capture(line, status);
    theirs.push_back(secs_since(t1));
    if (status != 0) {
      std::fprintf(stderr, "by hand failed: %s\n", line.c_str());
      return 1;
    }
  }
  // Stops from the outside in: first the dispatcher and its jobs, then the module, then the HTTP
  // client the module points to. The folder with the module's data goes last.
  dispatcher.close();
  dispatcher.jobs().cancel_all();
  dispatcher.jobs().wait_idle(std::chrono::seconds(30));
  module->stop(std::chrono::seconds(10));
  http.stop();
  fs::remove_all(root);
  // The ratio divides our median by that of the commands, so 0.65 s against 0.50 s is 1.30, just
  // at the goal. The goal is only printed and does not affect the exit code.
  const double o = median(ours), t = median(theirs);
  std::printf("voice pack install %.1f MB: ours %.2f s, curl -o + sha256sum + unzip %.2f s, ratio %.2f (goal 1.3); load %s\n",
              (library.size() + model.size()) / 1e6, o, t, o / t, load_average().c_str());
  return 0;
}
