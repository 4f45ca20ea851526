// World backup against `zip -r -3` of the same tree, and list_worlds of an
// instance with 200 worlds. Usage: backup_bench [scratch folder]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "instances/backups.hpp"
#include "instances/instance.hpp"
#include "launch/running_games.hpp"

#include "bench_util.hpp"

using namespace zarvo;
using namespace zarvo::instances;
using BenchClock = std::chrono::steady_clock;

namespace {

double secs_since(BenchClock::time_point t) { return std::chrono::duration<double>(BenchClock::now() - t).count(); }

// Aborts on a failed write, so no figure is ever taken over a tree with files missing.
void put(const fs::path& p, const std::string& bytes) {
  if (!write_file_atomic(p, bytes, 0644, true)) std::abort();
}

// Region files are compressed chunks: random bytes. Small files are text-like
// (NBT, JSON, stats) and deflate well.
void make_world(const fs::path& w) {
  // The fixed seed gives the same bytes on every run, so figures from different runs measure the
  // same data.
  std::mt19937_64 rng(42);
  // One buffer serves every region file and is refilled before each write, so no two files repeat
  // one another's bytes. A full run writes 40 files of 24 MiB, 960 MiB in all.
  std::string region(bench::smoke_or<size_t>(64 << 10, 24 << 20), '\0');
  for (int i = 0; i < bench::smoke_or(2, 40); ++i) {
    // Both sizes are multiples of 8, so whole words fill the buffer and leave no zero tail that
    // would compress.
    for (size_t k = 0; k + 8 <= region.size(); k += 8) {
      uint64_t v = rng();
      std::memcpy(region.data() + k, &v, 8);
    }
    put(w / fmt::format("region/r.{}.{}.mca", i / 8, i % 8), region);
  }
  for (int i = 0; i < bench::smoke_or(50, 5000); ++i) {
    std::string text;
    for (int line = 0; line < 60; ++line)
      text += fmt::format("{{\"stat\":\"minecraft:mined.block_{}\",\"value\":{}}}\n", line, (i * 31 + line) % 997);
    // Spreads the files by i % 50: a full run puts 100 in each of 50 folders, and file 123 lands
    // in data/sub23.
    put(w / fmt::format("data/sub{}/file{}.json", i % 50, i), text);
  }
  put(w / "level.dat", std::string(4096, 'l'));
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "zarvo-backup-bench";
  // Whatever the scratch folder holds is erased here and again at the end, so the argument must
  // name a folder that can be lost.
  fs::remove_all(root);
  const fs::path data = root / "data";
  InstanceStore store([data] { return data; });
  launch::NoRunningGames running;
  Backups backups(store, running);
  Instance inst;
  inst.name = "Bench";
  if (!store.create(inst)) return 1;
  const fs::path saves = store.game_dir("bench") / "saves";
  make_world(saves / "World");
  fmt::print("world: {:.2f} GiB in {} files\n", dir_size(saves / "World") / double(1 << 30), 5041);
  // Smoke runs share a busy machine: a sync there waits on everyone's writes.
  if (!bench::smoke()) ::sync();

  auto t = BenchClock::now();
  auto ours = backups.zip_world("bench", "World");
  const double ours_s = secs_since(t);
  if (!ours) {
    fmt::print("backup failed: {}\n", ours.error().render());
    return 1;
  }
  const fs::path zip_out = root / "zip-out.zip";
  t = BenchClock::now();
  // The time includes starting zip. Its -n list stores .mca files without deflating them, so the
  // random region data costs it no compression effort.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Running from the saves folder makes the archive's entries start at World/. The child leaves
    // through _exit, which keeps it from flushing the parent's copied output buffers.
    if (::chdir(saves.c_str()) != 0) _exit(127);
    ::execlp("zip", "zip", "-q", "-r", "-3", "-n", "gz:jar:zip:png:jpg:ogg:mp4:mca", zip_out.c_str(), "World",
             static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double zip_s = secs_since(t);
  // The backup makes its archive durable before naming it; the same for zip's.
  t = BenchClock::now();
  {
    int fd = ::open(zip_out.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  // The clock was restarted after zip ended, so this adds the sync alone to zip's own time.
  const double zip_sync_s = zip_s + secs_since(t);
  fmt::print("backup_world: {:.2f} s ({:.0f} MiB archive)\n", ours_s, fs::file_size(*ours) / double(1 << 20));
  fmt::print("zip -r -3:    {:.2f} s ({:.0f} MiB archive, exit {})\n", zip_s, fs::file_size(zip_out) / double(1 << 20),
             WEXITSTATUS(status));
  fmt::print("zip -r -3, then fsync of its archive: {:.2f} s\n", zip_sync_s);
  // Below 1 means the backup was faster.
  fmt::print("ratio backup_world / zip: {:.2f}; against zip with fsync: {:.2f}\n", ours_s / zip_s, ours_s / zip_sync_s);

  // Takes the large world away so the listing below covers only the small ones.
  fs::remove_all(saves / "World");
  for (int i = 0; i < bench::smoke_or(5, 200); ++i) {
    const fs::path w = saves / fmt::format("World {}", i);
    put(w / "level.dat", std::string(2048, 'l'));
    for (int r = 0; r < 4; ++r) put(w / fmt::format("region/r.0.{}.mca", r), std::string(8192, 'r'));
    // With level.dat and the four region files, these 20 make 25 files per world.
    for (int d = 0; d < 20; ++d) put(w / fmt::format("data/d{}.dat", d), "x");
  }
  t = BenchClock::now();
  // The first scan is timed apart from the repeats, which may profit from what it left cached.
  auto worlds = backups.scan_worlds("bench");
  const double first = secs_since(t);
  t = BenchClock::now();
  // Ten calls share one timing, so seconds * 1000 / 10, the * 100 below, gives milliseconds per
  // call: 0.05 s prints as 5.0 ms.
  for (int i = 0; i < 10; ++i) worlds = backups.scan_worlds("bench");
  fmt::print("list_worlds, 200 worlds of 25 files: first {:.1f} ms, then {:.1f} ms per call ({} worlds)\n",
             first * 1000, secs_since(t) * 100, worlds.size());
  fs::remove_all(root);
  return 0;
}
