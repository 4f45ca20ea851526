// Many files at once: connections are reused, bodies stream to disk, and memory
// stays bounded however much is fetched.
#include <gtest/gtest.h>

#include <fstream>

#include "net/http.hpp"
#include "net_test_util.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/test_http.hpp"

namespace zarvo::net {
namespace {

using testing::FakeResponse;
using testing::FakeServer;

// The sanitizer's shadow memory (and ASan's quarantine) make resident sizes
// meaningless. There the volumes shrink to what still keeps every lane busy
// and many files in flight: the large ones are there for the memory bound,
// which only the release stage measures, and at full size they cost the two
// sanitizer stages a minute and a half of CPU between them.
constexpr bool kMeasureMemory = !zarvo::test::kAddressSanitizer && !zarvo::test::kThreadSanitizer;

// Peak resident memory of this process in KiB.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::string body_for(const std::string& path, size_t size) {
  std::string b(size, '\0');
  uint64_t h = std::hash<std::string>{}(path);
  for (size_t i = 0; i < size; ++i) {
    h = h * 6364136223846793005ull + 1442695040888963407ull;
    b[i] = static_cast<char>(h >> 56);
  }
  return b;
}

TEST(ManyFiles, FourThousandFilesStreamWithBoundedMemory) {
  constexpr size_t kFiles = kMeasureMemory ? 4000 : 400;
  constexpr size_t kSize = 50 * 1024;  // 200 MB in all (20 MB under a sanitizer)
  FakeServer server;
  server.start();
  server.prefix_route("GET", "/objects/", [](const testing::FakeRequest& r) {
    return FakeResponse::ok(body_for(r.path, kSize));
  });
  zarvo::test::TempDir dir;
  std::vector<DownloadTarget> targets;
  targets.reserve(kFiles);
  for (size_t i = 0; i < kFiles; ++i) {
    std::string path = "/objects/" + std::to_string(i % 256) + "/" + std::to_string(i);
    targets.push_back({.url = server.url(path), .path = dir.path() / path.substr(1),
                       .sha1 = zarvo::test::sha1_of(body_for(path, kSize)), .size = kSize});
  }
  long before = peak_rss_kib();
  uint64_t last_bytes = 0;
  auto t0 = std::chrono::steady_clock::now();
  Status s = zarvo::test::run_task(download_all(zarvo::test::http(), std::move(targets), 16, [&](uint64_t, uint64_t, uint64_t b) {
    last_bytes = b;
  }));
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(s.ok()) << s.error().render();
  EXPECT_EQ(last_bytes, kFiles * kSize);
  long after = peak_rss_kib();
  if (kMeasureMemory) {
    EXPECT_LT(after, 64 * 1024) << "peak RSS " << after << " KiB (before " << before << ")";
  }
  EXPECT_LE(server.connections_accepted(), 16u);
  std::printf("%zu files, %zu MB: %.2f s, peak RSS %ld KiB, %llu connections\n", kFiles, kFiles * kSize / 1'000'000, secs, after,
              static_cast<unsigned long long>(server.connections_accepted()));
  EXPECT_EQ(zarvo::test::count_part_files(dir.path()), 0);
}

// One large body: the client's share of memory stays small next to the body size,
// which only the fake server holds.
TEST(ManyFiles, LargeBodyIsNotHeldInMemory) {
  constexpr size_t kSize = (kMeasureMemory ? 96u : 8u) * 1024 * 1024;
  // Made before the request: under a sanitizer on a busy machine, making it
  // while the client waits took longer than the transfers' stall limit.
  const std::string body = body_for("/big.bin", kSize);
  FakeServer server;
  server.start();
  server.route("GET", "/big.bin", [&body](const testing::FakeRequest&) { return FakeResponse::ok(body); });
  zarvo::test::TempDir dir;
  long before = peak_rss_kib();
  Status s = zarvo::test::run_task(
      download_file(zarvo::test::http(), DownloadTarget{.url = server.url("/big.bin"), .path = dir / "big.bin"}));
  ASSERT_TRUE(s.ok()) << s.error().render();
  long grown_kib = peak_rss_kib() - before;
  std::printf("%zu MiB body: peak memory grew by %ld KiB\n", kSize >> 20, grown_kib);
  // The server's one copy is 96 MiB; a client that buffered the body would add as much again.
  if (kMeasureMemory) {
    EXPECT_LT(grown_kib, static_cast<long>(kSize / 1024) + 40 * 1024) << grown_kib << " KiB";
  }
  EXPECT_EQ(std::filesystem::file_size(dir / "big.bin"), kSize);
  EXPECT_EQ(*digest::file_hex(digest::Algo::sha1, dir / "big.bin"), zarvo::test::sha1_of(body));
}

}  // namespace
}  // namespace zarvo::net
