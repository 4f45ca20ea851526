// `--p2p-selftest` through the real start-up road, inside network namespaces
// of the test's own: one with a LAN address and a STUN server, where the test
// passes, and one with only loopback, where no address can be found.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "lib/mode_run.hpp"
#include "world/netns.hpp"

namespace zarvo::test {
namespace {

// The mode run inside a fresh network namespace made by unshare; `setup` runs
// there first (a shell fragment).
ModeRun run_in_namespace(const TempHome& home, const std::string& setup) {
  const auto endpoints = home.root() / "endpoints.json";
  (void)write_file_atomic(endpoints, nlohmann::json{{"p2p.stun_servers", "10.98.0.1:3478"},
                                                    {"p2p.local_ip_probe", "10.98.0.1:80"}}
                                         .dump());
  const auto out_file = home.root() / "out.txt";
  const auto err_file = home.root() / "err.txt";
  std::string script = "ip link set lo up && " + setup +
                       " exec env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME=" + shell_quote(home.home().string()) +
                       " ZARVO_NO_MIGRATE=1 ZARVO_ENDPOINTS_FILE=" + shell_quote(endpoints.string()) + " " +
                       ZARVO_STARTUP_PROBE + " --p2p-selftest";
  const std::string cmd = "unshare -n sh -c " + shell_quote(script) + " </dev/null >" + shell_quote(out_file.string()) +
                          " 2>" + shell_quote(err_file.string());
  ModeRun r;
  const int raw = std::system(cmd.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  r.out = read_file(out_file).value_or("");
  r.err = read_file(err_file).value_or("");
  r.out_lines = split_lines(r.out);
  for (const auto& l : split_lines(r.err))
    if (!is_log_line(l)) r.err_lines.push_back(l);
  return r;
}

bool can_unshare() { return ::geteuid() == 0 && sh("unshare -n true"); }

TEST(P2pSelftestMode, PassesWithALanAddressAndAStunServer) {
  if (!can_unshare()) GTEST_SKIP() << "cannot make a network namespace (needs root and unshare)";
  TempHome home;
  // A veth pair inside the namespace: 10.98.0.2 is this machine's LAN
  // address, 10.98.0.1 holds the STUN server. The server ends with the mode.
  const std::string setup =
      "ip link add v0 type veth peer name v1 && ip addr add 10.98.0.2/24 dev v0 && ip addr add 10.98.0.1/24 dev v1 && "
      "ip link set v0 up && ip link set v1 up && "
      "{ " ZARVO_FAKE_STUN " 10.98.0.1 3478 --with-parent > " + shell_quote((home.root() / "stun.txt").string()) +
      " & } && n=0; until grep -q ready " + shell_quote((home.root() / "stun.txt").string()) +
      "; do n=$((n+1)); [ $n -gt 2000 ] && exit 9; sleep 0.01; done;";
  auto r = run_in_namespace(home, setup);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(r.out_lines.size(), 6u) << r.out;
  EXPECT_EQ(r.out_lines[0].rfind("guest candidates: [\"10.98.0.", 0), 0u) << r.out_lines[0];
  EXPECT_EQ(r.out_lines[1].rfind("host candidates:  [\"10.98.0.", 0), 0u) << r.out_lines[1];
  EXPECT_EQ(r.out_lines[2].rfind("connected to 10.98.0.", 0), 0u) << r.out_lines[2];
  EXPECT_EQ(r.out_lines[3].rfind("100 kB round trip OK, rtt ", 0), 0u) << r.out_lines[3];
  EXPECT_EQ(r.out_lines[4], "wrong certificate refused: true");
  EXPECT_EQ(r.out_lines[5], "P2P OK");
}

TEST(P2pSelftestMode, FailsWithOnlyLoopback) {
  if (!can_unshare()) GTEST_SKIP() << "cannot make a network namespace (needs root and unshare)";
  TempHome home;
  auto r = run_in_namespace(home, "");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  ASSERT_EQ(r.out_lines.size(), 2u) << r.out;
  EXPECT_EQ(r.out_lines[0].rfind("guest candidates: [] (", 0), 0u) << r.out_lines[0];
  EXPECT_EQ(r.out_lines[1], "host candidates:  []");
  ASSERT_EQ(r.err_lines.size(), 1u) << r.err;
  EXPECT_EQ(r.err_lines[0], "P2P ERROR: Hostitel neposlal svou adresu");
}

}  // namespace
}  // namespace zarvo::test
