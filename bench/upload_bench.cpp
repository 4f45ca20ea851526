// A 300 MB social upload beside curl --data-binary of the same file to the
// same loopback fake (TLS, which hashes what arrives) in the same run, with
// this process's resident-memory growth during the upload.
// Usage: upload_bench [rounds] [megabytes]
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "core/runtime.hpp"
#include "net/http.hpp"
#include "settings/settings.hpp"
#include "social/social.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/fake_social/fake_social.hpp"
#include "support/run_task.hpp"
#include "support/temp_home.hpp"

#include "bench_util.hpp"

using namespace zarvo;
using Steady = std::chrono::steady_clock;

namespace {

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const uint64_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 300;
  test::TempHome home;
  net::HttpClient http;
  testing::FakeSocial fake;
  fake.add_player("bench-token", "u-bench", "Bench");
  accounts::Account a;
  a.id = "offline-Bench";
  a.kind = "offline";
  a.username = "Bench";
  a.uuid = accounts::offline_uuid("Bench");
  const auto file = home.data() / "upload.bin";
  {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 rng(7);
    std::string block(1 << 20, '\0');
    for (uint64_t m = 0; m < megabytes; ++m) {
      for (size_t i = 0; i < block.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(block.data() + i, &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::vector<double> ours, theirs;
  long growth_kb = 0;
  {
    social::SocialDeps deps;
    deps.settings = &home.settings();
    deps.http = &http;
    deps.fresh_account = [&]() -> rt::Task<Result<accounts::Account>> { co_return a; };
    social::SocialService social(std::move(deps));
    social.save_token(a.id, "bench-token");
    if (auto s = test::run_task(social.sign_in()); !s) {
      fmt::print(stderr, "sign-in failed: {}\n", s.error().render());
      return 1;
    }
    for (int r = 0; r < rounds; ++r) {
      const long before = rss_kb();
      const auto t0 = Steady::now();
      auto up = test::run_task(social.upload_file(file.string()));
      ours.push_back(bench::secs_since(t0));
      growth_kb = std::max(growth_kb, rss_kb() - before);
      if (!up) {
        fmt::print(stderr, "upload failed: {}\n", up.error().render());
        return 1;
      }
      const std::string cmd = fmt::format(
          "curl -sS -o /dev/null --cacert '{}' -H 'Authorization: Bearer bench-token' --data-binary @'{}' '{}'",
          testing::FakeServer::ca_file(), file.string(),
          fake.server().url(std::string(testing::FakeSocial::kBase) + "/upload?name=upload.bin"));
      int status = 0;
      const auto t1 = Steady::now();
      bench::run_capture(cmd, status);
      theirs.push_back(bench::secs_since(t1));
      if (status != 0) {
        fmt::print(stderr, "curl failed: {}\n", status);
        return 1;
      }
    }
    social.stop(std::chrono::seconds(10));
  }
  const double o = bench::median(ours), t = bench::median(theirs);
  fmt::print("upload {} MB: ours {:.2f} s, curl {:.2f} s, ratio {:.2f} (goal 1.2); resident growth {} KiB (goal "
             "32768); load {}\n",
             megabytes, o, t, o / t, growth_kb, bench::load_average());
  return 0;
}
