// Two of the companion's actions beside the page's command for the same
// work, in one run, alternating:
//   1. POST /clip/auto through the bridge until the recorder gets its save
//      signal, beside clips_save through the dispatcher alone. The recorder
//      is a stand-in that notes when SIGUSR1 arrives (CLOCK_MONOTONIC) and
//      writes a replay file; the clip settings ask for no time after the
//      moment (postSecs 0), so the figure is the road to the signal.
//   2. POST /pack/install of a 200-mod share code until the companion's
//      waiting long poll hears "pack-installed", beside import_code of the
//      same code through the dispatcher until its answer, both against the
//      Modrinth fake on loopback, each into a new instance.
// Prints the medians, their ratios and the load average. Not a test: run by
// hand, its figures go into docs/performance.md.
// Usage: bridge_actions_bench [clip rounds (15)] [pack rounds (5)] [mods (200)]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_util.hpp"
#include "bridge/server.hpp"
#include "clips/module.hpp"
#include "clips/settings.hpp"
#include "commands/dispatcher.hpp"
#include "commands/job.hpp"
#include "content/bulk.hpp"
#include "content/installer.hpp"
#include "content/tracked.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "downloads/downloads.hpp"
#include "instances/module.hpp"
#include "packs/module.hpp"
#include "packs/presets.hpp"
#include "packs/shared_pack.hpp"
#include "social/social.hpp"
#include "support/companion.hpp"
#include "support/fake_catalogs.hpp"
#include "support/fixtures/fixtures.hpp"
#include "support/temp_home.hpp"
#include "support/test_catalogs.hpp"
#include "support/test_http.hpp"

using namespace zarvo;
using Steady = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using bench::load_average;
using bench::median;
using bench::secs_since;

// Notes each SIGUSR1 in $BENCH_SIGNALS (nanoseconds of CLOCK_MONOTONIC, the
// steady clock's), then saves a replay into its -o folder and prints its path.
// Once it handles the signal it notes its process id in $BENCH_SIGNALS.ready.
constexpr const char* kRecorder = R"PY(#!/usr/bin/env python3
import os, shutil, signal, sys, time
args = sys.argv[1:]
if args[:1] == ['--list-capture-options']:
    print('window\nDP-1|2560x1440'); sys.exit(0)
if args[:1] == ['--list-audio-devices']:
    print('default_output|Default output'); sys.exit(0)
out = args[args.index('-o') + 1]
n = 0
def save(sig, frame):
    global n
    at = time.monotonic_ns()
    with open(os.environ['BENCH_SIGNALS'], 'a') as f:
        f.write(f'{at}\n')
    n += 1
    path = os.path.join(out, f'Replay_{n}.mp4')
    shutil.copyfile(os.environ['BENCH_CLIP'], path + '.part')
    os.rename(path + '.part', path)
    print(path, flush=True)
signal.signal(signal.SIGUSR1, save)
signal.signal(signal.SIGINT, lambda *a: sys.exit(0))
# A signal before the handler above would end the recorder: the bench asks
# for a save only once this line is there.
with open(os.environ['BENCH_SIGNALS'] + '.ready', 'a') as f:
    f.write(f'{os.getpid()}\n')
while True:
    signal.pause()
)PY";

// The signals noted so far.
std::vector<int64_t> signals(const fs::path& file) {
  std::vector<int64_t> out;
  std::ifstream in(file);
  int64_t v;
  while (in >> v) out.push_back(v);
  return out;
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
}

// Waits until the count-th signal was noted; its time, none after a minute
// (the recorder went away).
std::optional<int64_t> nth_signal(const fs::path& file, size_t count) {
  const auto end = Steady::now() + std::chrono::minutes(1);
  while (Steady::now() < end) {
    auto got = signals(file);
    if (got.size() >= count) return got[count - 1];
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

// Whether the recorder that started last handles the save signal by now;
// waits up to a minute for it.
bool recorder_ready(const fs::path& signal_log) {
  const fs::path ready = signal_log.string() + ".ready";
  const auto end = Steady::now() + std::chrono::minutes(1);
  while (Steady::now() < end) {
    const std::vector<int64_t> pids = signals(ready);
    if (!pids.empty() && ::kill(static_cast<pid_t>(pids.back()), 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A command through the dispatcher, answered: whether it succeeded.
bool call(Dispatcher& d, const std::string& name, json args) {
  auto promise = std::make_shared<std::promise<bool>>();
  Invocation inv;
  inv.name = name;
  inv.args = std::move(args);
  inv.responder = Responder([promise](bool ok, std::string) { promise->set_value(ok); });
  d.dispatch(std::move(inv));
  return promise->get_future().get();
}

// The commands take no more calls, and the jobs still running are cancelled
// and waited for.
void drain(Dispatcher& d) {
  d.close();
  d.jobs().close();
  d.jobs().cancel_all();
  if (!d.jobs().wait_idle(std::chrono::seconds(60))) std::fprintf(stderr, "jobs still running after 60 s\n");
}

// Runs its function when the scope ends, whichever way.
class OnExit {
 public:
  explicit OnExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() { fn_(); }

 private:
  std::function<void()> fn_;
};

}  // namespace

int main(int argc, char** argv) {
  const int clip_rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const int pack_rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int mods = argc > 3 ? std::atoi(argv[3]) : 200;
  test::TempHome home;
  social::SocialDeps sdeps;
  sdeps.settings = &home.settings();
  sdeps.http = &test::http();
  social::SocialService social(std::move(sdeps));

  // ---- the clip recorder ----
  const fs::path tools = home.root() / "tools";
  fs::create_directories(tools);
  (void)write_file_atomic(tools / "gpu-screen-recorder", kRecorder, 0755);
  const fs::path sample = home.root() / "sample.mp4";
  if (std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i color=c=blue:s=160x90:d=1:r=10 "
                   "-c:v libx264 -preset ultrafast '" + sample.string() + "'").c_str()) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the sample clip\n");
    return 1;
  }
  const fs::path signal_log = home.root() / "signals";
  ::setenv("BENCH_SIGNALS", signal_log.c_str(), 1);
  ::setenv("BENCH_CLIP", sample.c_str(), 1);
  clips::ClipsDeps cdeps;
  cdeps.search = clips::SearchPlaces{tools.string() + ":" + ZARVO_CLIP_TOOLS_DIR + ":/usr/bin", std::nullopt};
  cdeps.icons = {};
  cdeps.register_hotkey = [](const std::string&, std::function<void()>) -> std::optional<std::string> {
    return std::nullopt;
  };
  auto clip_module = std::make_shared<clips::ClipsModule>(cdeps);
  Dispatcher clip_dispatcher(JobRegistry::create());
  clip_module->register_commands(clip_dispatcher);
  clip_module->start();
  // Before the bridge and the packs exist, a failure stops what runs so far.
  auto give_up = [&](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    drain(clip_dispatcher);
    clip_module->stop(std::chrono::seconds(10));
    social.stop(std::chrono::seconds(10));
    return 1;
  };
  {
    clips::ClipsSettings s = *clip_module->settings();
    s.enabled = true;
    s.autoKill = true;
    s.postSecs = 0;
    if (auto set = clip_module->set_settings(s); !set) return give_up("clip settings: " + set.error().render());
  }
  clip_module->on_game_start("Bench");
  for (int i = 0; i < 3000 && clip_module->recorder_state().first != "recording"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (clip_module->recorder_state().first != "recording") return give_up("the recorder did not start");

  // ---- the packs ----
  testing::FakeCatalogs cat;
  const Endpoints endpoints = cat.endpoints();
  instances::InstancesDeps ideps;
  auto installer = std::make_shared<content::ProjectInstaller>(test::catalogs(endpoints));
  ideps.data_root = [&] { return home.settings().data_dir(); };
  ideps.installer = installer;
  ideps.presets = std::make_shared<packs::PresetLists>();
  instances::InstancesModule instances_module(std::move(ideps));
  content::TrackedStore tracked(instances_module.store());
  installer->attach(instances_module.store(), tracked);
  content::BulkInstaller bulk(tracked, test::catalogs(endpoints));
  DownloadsDeps dd;
  dd.http = &test::http();
  auto downloads = DownloadsModule::create(std::move(dd));
  packs::PacksModule packs_module(packs::PacksDeps{&instances_module.store(), &tracked, installer, downloads.get(),
                                                   &test::http(), &bulk, test::catalogs(endpoints).curseforge_key,
                                                   nullptr, endpoints});
  Dispatcher pack_dispatcher(JobRegistry::create());
  instances_module.register_commands(pack_dispatcher);
  packs_module.register_commands(pack_dispatcher);
  instances::Instance inst;
  inst.name = "Bench pack";
  inst.mcVersion = "1.20.1";
  inst.loader = "fabric";
  content::TrackedRecord record;
  for (int i = 0; i < mods; ++i) {
    const std::string slug = "mod" + std::to_string(i);
    const std::string project = "P" + std::to_string(100000 + i);
    const std::string bytes = fixtures::zip_bytes(
        {{"fabric.mod.json", R"({"id":")" + slug + R"(","version":"1"})"}, {"data.bin", std::string(20000 + i, 'x')}});
    cat.add_modrinth_project(testing::FakeCatalogs::modrinth_project(project, slug, "Mod " + slug));
    auto v = testing::FakeCatalogs::modrinth_version("v" + project, project, "1.0", {"1.20.1"}, {"fabric"}, "release",
                                                     "2024-01-01T00:00:00Z",
                                                     {{slug + ".jar", digest::hex(digest::Algo::sha1, bytes), "", bytes.size()}});
    v["files"][0]["url"] = cat.file_url(slug + ".jar");
    v["files"][0]["hashes"].erase("sha512");
    cat.add_file(slug + ".jar", bytes);
    cat.add_modrinth_version(v);
    content::Tracked t;
    t.source = "modrinth";
    t.projectId = project;
    t.versionId = "v" + project;
    t.kind = "mod";
    record["mods/" + slug + ".jar"] = t;
  }
  const std::string code = packs::encode_share_code(packs::pack_spec_text(packs::build_pack_spec(inst, record)));

  // ---- the bridge ----
  bridge::BridgeDeps deps;
  deps.routes.social = &social;
  deps.routes.auto_clip = [clip_module](const std::string& reason) { return clip_module->auto_clip(reason); };
  deps.routes.install_code = [&](std::string c) -> rt::Task<Result<std::string>> {
    auto calling = call_command(pack_dispatcher, "import_code", Json{{"code", std::move(c)}});
    auto made = co_await std::move(calling);
    if (!made) co_return std::move(made).error();
    co_return made->value("name", std::string());
  };
  bridge::BridgeServer server(std::move(deps));
  // Every way out of here stops the services as the App does: the commands
  // first, so a running import is cancelled and drained, then the bridge,
  // then the modules whose work the imports used, before any of them goes.
  const OnExit teardown([&] {
    drain(pack_dispatcher);
    drain(clip_dispatcher);
    server.stop(std::chrono::seconds(30));
    social.stop(std::chrono::seconds(10));
    packs_module.stop(std::chrono::seconds(30));
    clip_module->stop(std::chrono::seconds(10));
    instances_module.stop(std::chrono::seconds(30));
    downloads->stop();
  });
  server.listen();
  while (!server.info()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const test::Companion companion(server.info()->port, server.info()->secret);

  // 1. The save signal. A request within 1.2 s of the last one is dropped,
  // so the rounds are spaced.
  std::vector<double> route_ms, command_ms;
  size_t noted = 0;
  for (int r = 0; r < clip_rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1300));
      if (!recorder_ready(signal_log)) {
        std::fprintf(stderr, "round %d: the recorder does not take the save signal\n", r);
        return 1;
      }
      const int64_t t0 = now_ns();
      const bool route_side = (side + r) % 2 == 0;
      bool asked = route_side ? companion.post("/clip/auto", {{"reason", "kill"}}).body == json{{"saved", true}}
                              : call(clip_dispatcher, "clips_save", json::object());
      if (!asked) {
        std::fprintf(stderr, "round %d: the save was not asked for\n", r);
        return 1;
      }
      const std::optional<int64_t> at = nth_signal(signal_log, ++noted);
      if (!at) {
        std::fprintf(stderr, "round %d: the recorder never got the save signal\n", r);
        return 1;
      }
      const double ms = static_cast<double>(*at - t0) / 1e6;
      (route_side ? route_ms : command_ms).push_back(ms);
    }
  }
  const std::string clip_load = load_average();
  // The bridge's own floor: a read route's round trip on a fresh connection.
  std::vector<double> state_ms;
  for (int i = 0; i < 200; ++i) {
    const auto t0 = Steady::now();
    if (!companion.get("/state").ok()) return 1;
    state_ms.push_back(secs_since(t0) * 1e3);
  }

  // 2. The modpack installs.
  std::vector<double> install_s, import_s;
  uint64_t after = social.events_after(0).first;
  // A first import of each kind warms the catalogue fake and the client's
  // connections; the rounds then alternate which goes first.
  auto through_bridge = [&]() -> double {
    // The companion's long poll waits before the install starts; a poll ends
    // empty after the route's wait (a slow install on a busy machine outlasts
    // it), and the companion then asks again, as the mod does.
    const size_t before = server.connections();
    std::atomic<bool> abandoned{false};
    auto poll = std::async(std::launch::async, [&]() -> std::optional<json> {
      while (!abandoned) {
        const test::CompanionReply r = companion.events(after, std::chrono::minutes(1));
        if (!r.ok() || !r.body.is_object()) return std::nullopt;
        const uint64_t seq = r.body.value("seq", after);
        const json& list = r.body["events"];
        for (size_t i = 0; i < list.size(); ++i)
          if (list[i].value("type", "") == "pack-installed") {
            after = seq - list.size() + 1 + i;
            return list[i];
          }
        after = seq;
      }
      return std::nullopt;
    });
    while (server.connections() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t0 = Steady::now();
    if (!companion.install_pack(code, "bench").ok()) {
      abandoned = true;
      std::fprintf(stderr, "/pack/install was refused\n");
      return -1;
    }
    const std::optional<json> heard = poll.get();
    const double took = secs_since(t0);
    if (!heard || heard->value("ok", false) != true) {
      std::fprintf(stderr, "install failed: %s\n", heard ? heard->dump().c_str() : "the event log could not be read");
      return -1;
    }
    return took;
  };
  auto through_dispatcher = [&]() -> double {
    const auto t0 = Steady::now();
    if (!call(pack_dispatcher, "import_code", {{"code", code}})) {
      std::fprintf(stderr, "import_code failed\n");
      return -1;
    }
    return secs_since(t0);
  };
  if (through_bridge() < 0 || through_dispatcher() < 0) return 1;
  for (int r = 0; r < pack_rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      const bool bridge_side = (side + r) % 2 == 0;
      const double took = bridge_side ? through_bridge() : through_dispatcher();
      if (took < 0) return 1;
      (bridge_side ? install_s : import_s).push_back(took);
    }
  }
  const std::string pack_load = load_average();

  fmt::print("clip save signal (median of {}): /clip/auto {:.2f} ms, clips_save through the dispatcher {:.2f} ms, "
             "ratio {:.2f}; best {:.2f} ms and {:.2f} ms, ratio {:.2f} (load {})\n",
             clip_rounds, median(route_ms), median(command_ms), median(route_ms) / median(command_ms),
             bench::best(route_ms), bench::best(command_ms), bench::best(route_ms) / bench::best(command_ms), clip_load);
  fmt::print("GET /state round trip (median of 200): {:.3f} ms\n", median(state_ms));
  fmt::print("{}-mod share code (median of {}): /pack/install to its event {:.3f} s, import_code through the "
             "dispatcher {:.3f} s, ratio {:.2f} (load {})\n",
             mods, pack_rounds, median(install_s), median(import_s), median(install_s) / median(import_s), pack_load);
  return 0;
}
