// The update check of an instance with 200 tracked projects against the fake
// catalogues on loopback: 130 from Modrinth (110 mods, 10 resource packs, 10
// shaders; files of 50 KiB to 4 MiB, random bytes like compressed jars) and 70
// CurseForge mods; every other project has a newer version. Counted: the
// requests that reach each catalogue, and the time of the whole check
// (median of the rounds), first as the loopback answers, then with every
// catalogue answer held back by a simulated round trip.
// Usage: update_bench [scratch folder] [rounds] [round trip ms]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "content/tracked.hpp"
#include "content/updates.hpp"
#include "core/digest.hpp"
#include "core/fs.hpp"
#include "core/runtime.hpp"
#include "instances/instance.hpp"
#include "support/fake_catalogs.hpp"
#include "support/temp_home.hpp"
#include "support/test_http.hpp"

#include "bench_util.hpp"
#include "support/test_catalogs.hpp"

using namespace zarvo;
using Steady = std::chrono::steady_clock;
using Cat = zarvo::testing::FakeCatalogs;
using nlohmann::json;

namespace {

using zarvo::bench::load_average;
using zarvo::bench::median;
using zarvo::bench::secs_since;

// With the second number of each pair the run has the 130 + 70 = 200 projects; with the first it
// has only 3 + 1 + 1 + 2 = 7, which is enough to go through each step.
const int kModrinthMods = zarvo::bench::smoke_or(3, 110), kPacks = zarvo::bench::smoke_or(1, 10),
          kShaders = zarvo::bench::smoke_or(1, 10), kCurseForge = zarvo::bench::smoke_or(2, 70);

// The result of one timed check. The two catalogue fields count requests, taken from the fake's
// log after the check, while updates and problems come from the check's own answer.
struct Round {
  double secs = 0;
  size_t updates = 0, problems = 0, modrinth = 0, curseforge = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "zarvo-update-bench";
  // Text that is no number reads as 0 and is raised to one round, so the median has at least one
  // value to work on.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  // With 0, or text that is no number, the delayed series is skipped and only the loopback series
  // runs.
  const int rtt_ms = argc > 3 ? std::max(0, std::atoi(argv[3])) : 50;
  // The scratch folder is deleted here and again at the end, so an argument must name a folder
  // that holds nothing worth keeping.
  fs::remove_all(root);
  const fs::path data = root / "data";
  test::TempHome home;
  instances::InstanceStore store([data] { return data; });
  instances::Instance inst;
  inst.name = "Bench";
  inst.mcVersion = "1.20.1";
  inst.loader = "fabric";
  auto made = store.create(inst);
  if (!made) {
    fmt::print(stderr, "create: {}\n", made.error().render());
    return 1;
  }
  // The id comes from the store's answer, not from the instance filled in above. The game folder,
  // the saved record and each check depend on it.
  const std::string id = made->id;
  const fs::path game = store.game_dir(id);
  content::TrackedStore tracked(store);
  Cat cat;

  // The fixed seed gives the same sizes and bytes in each run, which keeps runs comparable. An
  // extra draw anywhere in the loop changes all files after it.
  std::mt19937_64 rng(11);
  content::TrackedRecord record;
  uint64_t total = 0;
  std::string bytes;
  // What Modrinth answers per file digest, and CurseForge per project: the
  // bodies the held-back answers carry.
  std::map<std::string, json> newest_by_hash;
  std::map<uint64_t, json> files_of_mod;
  struct Kind {
    const char* name;
    const char* folder;
    int count;
  } kinds[] = {{"mod", "mods", kModrinthMods}, {"resourcepack", "resourcepacks", kPacks},
               {"shader", "shaderpacks", kShaders}};
  // n runs on across the three kinds, which keeps project ids unique, while i restarts for each
  // kind. In a full run resourcepack-000.zip therefore belongs to project MR00110.
  int n = 0;
  for (const Kind& k : kinds) {
    for (int i = 0; i < k.count; ++i, ++n) {
      // The range is 51200 to 51200 + 4194303 = 4245503 bytes.
      const size_t size = (50u << 10) + rng() % (4u << 20);
      bytes.resize(size);
      // Only whole 8-byte words are drawn. Up to 7 bytes at the end keep what the reused buffer
      // held, which does no harm because the digest is taken from the same buffer that is written.
      for (size_t b = 0; b + 8 <= size; b += 8) {
        uint64_t v = rng();
        std::memcpy(bytes.data() + b, &v, 8);
      }
      // The std::string makes this a comparison of text; two plain char pointers would be compared
      // by address.
      const std::string name = fmt::format("{}-{:03}.{}", k.name, i, k.folder == std::string("mods") ? "jar" : "zip");
      if (!write_file_atomic(game / k.folder / name, bytes)) return 1;
      total += size;
      // This digest ties the file on disk to the catalogue's "-a" version and to the table of
      // delayed answers, so it must come from exactly the bytes written above.
      const std::string sha1 = digest::hex(digest::Algo::sha1, bytes);
      const std::string project = fmt::format("MR{:05}", n);
      cat.add_modrinth_project(Cat::modrinth_project(project, fmt::format("mr-{}", n), project));
      auto old = Cat::modrinth_version(project + "-a", project, "1.0", {"1.20.1"}, {"fabric"}, "release",
                                       "2024-01-01T00:00:00Z", {{name, sha1, "", size}});
      cat.add_modrinth_version(old);
      json newest = old;
      // Even numbers get a later "-b" version, which makes 65 of 130 projects outdated. For odd
      // ones newest stays the installed "-a" version, so the delayed answer names what is already
      // there.
      if (n % 2 == 0) {
        newest = Cat::modrinth_version(project + "-b", project, "2.0", {"1.20.1"}, {"fabric"}, "release",
                                       "2024-06-01T00:00:00Z", {{"new-" + name, "", "", 1}});
        cat.add_modrinth_version(newest);
      }
      newest_by_hash[sha1] = newest;
      content::Tracked t;
      t.source = "modrinth";
      t.projectId = project;
      t.versionId = project + "-a";
      t.title = project;
      t.kind = k.name;
      record[fmt::format("{}/{}", k.folder, name)] = t;
    }
  }
  // These projects exist only as catalogue entries and tracked records; no jar is written for
  // them.
  for (int i = 0; i < kCurseForge; ++i) {
    const uint64_t mod = 300000 + i;
    cat.add_curseforge_mod(Cat::curseforge_mod(mod, fmt::format("cf-{}", i), fmt::format("CF {}", i)));
    json files = json::array();
    // Even projects get three files, odd ones only the installed one. For i = 0 the mod is 300000
    // and its files are 3000000, 3000001 and 3000002, dated January to March; the record below
    // names 3000000 as installed.
    for (int f = 0; f < (i % 2 == 0 ? 3 : 1); ++f) {
      auto file = Cat::curseforge_file(mod * 10 + f, mod, fmt::format("cf-{}-{}.jar", i, f), {"1.20.1", "Fabric"},
                                       f == 2 ? 2 : 1, fmt::format("2024-0{}-01T00:00:00Z", f + 1));
      cat.add_curseforge_file(file);
      // Inserting at the front puts the newest file first in the list that the delayed answer
      // carries.
      files.insert(files.begin(), file);
    }
    files_of_mod[mod] = files;
    content::Tracked t;
    t.source = "curseforge";
    t.projectId = std::to_string(mod);
    t.versionId = std::to_string(mod * 10);
    t.title = fmt::format("CF {}", i);
    t.kind = "mod";
    record[fmt::format("mods/cf-{:03}.jar", i)] = t;
  }
  if (!tracked.save(id, record)) return 1;
  bytes = std::string();
  fmt::print("{} tracked projects ({} Modrinth files, {:.0f} MB; {} CurseForge)\n", record.size(), n, total / 1e6,
             kCurseForge);

  // Runs one check and gives its figures, or nothing after printing the error. The log is cleared
  // first so that the request counts belong to this round alone.
  auto run = [&](int r) -> std::optional<Round> {
    cat.server().clear_log();
    auto t0 = Steady::now();
    // The lambda captures nothing and takes all it needs as parameters, because a coroutine keeps
    // its parameters in its own frame but not the captures of its lambda. The optional gives
    // co_spawn a type it can construct by default when the coroutine ends in an exception.
    auto wrap = [](const Endpoints* e, instances::InstanceStore* s, content::TrackedStore* t,
                   std::string i) -> rt::Task<std::optional<Result<content::UpdateCheck>>> {
      const content::Catalogs catalogs = zarvo::test::catalogs(*e);
      co_return co_await content::find_content_updates(catalogs, *s, *t, std::move(i));
    };
    auto work = wrap(&cat.endpoints(), &store, &tracked, id);
    // get() blocks until the coroutine has ended on the workers, so the pointers to locals of main
    // stay valid throughout.
    auto check = std::move(*rt::asio::co_spawn(rt::workers(), std::move(work), rt::asio::use_future).get());
    Round out;
    // The clock is read before the log is counted, so the counting is not part of the time.
    out.secs = secs_since(t0);
    if (!check) {
      fmt::print(stderr, "round {}: {}\n", r, check.error().render());
      return std::nullopt;
    }
    out.updates = check->updates.size();
    out.problems = check->problems.size();
    out.modrinth = cat.requests("modrinth").size();
    // Requests logged under either of the two names count as CurseForge traffic.
    out.curseforge = cat.requests("proxy").size() + cat.requests("curseforge").size();
    return out;
  };

  // Runs all rounds under one label and prints their median. The first failed round ends the
  // series with false, which becomes exit code 1.
  auto series = [&](const char* what) -> bool {
    std::vector<double> secs;
    for (int r = 0; r < rounds; ++r) {
      // Read before the round, so the figure shows how busy the machine was beforehand and not the
      // load of the check itself.
      const auto load = load_average();
      auto round = run(r + 1);
      if (!round) return false;
      secs.push_back(round->secs);
      fmt::print("{} round {}: {:.3f} s, {} updates, {} problems, requests: Modrinth {}, CurseForge {}, load {}\n",
                 what, r + 1, round->secs, round->updates, round->problems, round->modrinth, round->curseforge, load);
    }
    fmt::print("{}: median of {} rounds {:.3f} s\n", what, rounds, median(secs));
    return true;
  };

  bool ok = series("loopback");
  if (ok && rtt_ms > 0) {
    // The same answers, each held back as a distant catalogue would.
    const auto delay = std::chrono::milliseconds(rtt_ms);
    // Looks up each digest of the request and leaves unknown ones out of the answer. These delayed
    // routes stay in place, so the loopback series has to come first.
    cat.server().route("POST", "/modrinth/v2/version_files/update", [&newest_by_hash, delay](const testing::FakeRequest& req) {
      json body = json::parse(req.body, nullptr, false);
      json out = json::object();
      for (const auto& h : body.value("hashes", json::array()))
        if (auto it = newest_by_hash.find(h.get<std::string>()); it != newest_by_hash.end()) out[it->first] = it->second;
      auto resp = testing::FakeResponse::json(out.dump());
      resp.delay = delay;
      return resp;
    });
    // A project's file list does not depend on the request, so each path gets one fixed answer,
    // built once before the timing.
    for (const auto& [mod, files] : files_of_mod) {
      auto resp = testing::FakeResponse::json(json{{"data", files}}.dump());
      resp.delay = delay;
      cat.server().route("GET", fmt::format("/social/cf/mods/{}/files", mod), resp);
    }
    ok = series(fmt::format("round trip {} ms", rtt_ms).c_str());
  }
  fs::remove_all(root);
  rt::shutdown();
  return ok ? 0 : 1;
}
