// Host and guest each behind a home router of their own: network namespaces
// joined by veth pairs, nftables masquerading on each router, a public
// network holding the STUN server (and, for the whole join, the social
// service's fake with its relay). The host's punching opens its router for
// the guest, the guest connects through both NATs, and a stream carries 10 MB
// each way to the host's echo server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "world/netns.hpp"

namespace zarvo::test {
namespace {

constexpr auto kStep = std::chrono::seconds(30);

// pub: the public network, 10.99.1.1 toward router A, 10.99.2.1 toward B, and
// the STUN server's own address 10.99.0.1 (bound, so that it answers from the
// address it was asked at, as a real server does).
// natA/natB: routers, WAN 10.99.x.2, LAN 192.168.x.1; homeA/homeB: the PCs.
struct Internet {
  Namespaces ns{"zw"};
  std::string error;
  bool build(bool symmetric_b) {
    for (const char* n : {"pub", "natA", "natB", "homeA", "homeB"})
      if (!ns.add(n)) {
        error = std::string("cannot make network namespace ") + n;
        return false;
      }
    auto n = [this](const char* s) { return ns.name(s); };
    auto link = [&](const std::string& a, const std::string& ia, const std::string& b, const std::string& ib) {
      return sh("ip link add " + ia + " netns " + a + " type veth peer name " + ib + " netns " + b);
    };
    auto in = [&](const std::string& space, const std::string& cmd) { return sh("ip netns exec " + space + " " + cmd); };
    bool ok = link(n("pub"), "pa", n("natA"), "wan") && link(n("pub"), "pb", n("natB"), "wan") &&
              link(n("natA"), "lan", n("homeA"), "eth0") && link(n("natB"), "lan", n("homeB"), "eth0");
    ok = ok && in(n("pub"), "ip addr add 10.99.1.1/24 dev pa") && in(n("pub"), "ip addr add 10.99.2.1/24 dev pb") &&
         in(n("pub"), "ip addr add 10.99.0.1/32 dev lo") &&
         in(n("pub"), "ip link set pa up") && in(n("pub"), "ip link set pb up") &&
         in(n("pub"), "sysctl -qw net.ipv4.ip_forward=1");
    const char* sides[] = {"A", "B"};
    for (int i = 0; i < 2 && ok; ++i) {
      const std::string x = std::to_string(i + 1);
      const std::string nat = n((std::string("nat") + sides[i]).c_str());
      const std::string home = n((std::string("home") + sides[i]).c_str());
      ok = in(nat, "ip addr add 10.99." + x + ".2/24 dev wan") && in(nat, "ip addr add 192.168." + x + ".1/24 dev lan") &&
           in(nat, "ip link set wan up") && in(nat, "ip link set lan up") &&
           in(nat, "ip route add default via 10.99." + x + ".1") && in(nat, "sysctl -qw net.ipv4.ip_forward=1") &&
           in(home, "ip addr add 192.168." + x + ".2/24 dev eth0") && in(home, "ip link set eth0 up") &&
           in(home, "ip route add default via 192.168." + x + ".1");
      if (!ok) break;
      // A home router: masquerade out, and nothing unsolicited taken in.
      const bool sym = symmetric_b && i == 1;
      const std::string rules =
          "table ip nat { chain post { type nat hook postrouting priority 100; oifname \"wan\" masquerade" +
          std::string(sym ? " fully-random" : "") +
          "; }; }; table ip filter { chain input { type filter hook input priority 0; iifname \"wan\" ct state new drop; }; }";
      ok = in(nat, "nft '" + rules + "'");
    }
    if (!ok) error = "cannot set up the links, routes or NAT rules (ip, nft)";
    return ok;
  }
};

struct Peers {
  Child stun, host, guest;
  Peers(Internet& net)
      : stun({"ip", "netns", "exec", net.ns.name("pub"), ZARVO_FAKE_STUN, "10.99.0.1", "3478"}),
        host({"ip", "netns", "exec", net.ns.name("homeA"), ZARVO_P2P_PEER, "host", "10.99.0.1:3478", "10.99.0.1:80"}),
        guest({"ip", "netns", "exec", net.ns.name("homeB"), ZARVO_P2P_PEER, "guest", "10.99.0.1:3478", "10.99.0.1:80"}) {}
  bool ready() {
    auto a = stun.line(kStep), b = host.line(kStep), c = guest.line(kStep);
    return a && a->rfind("ready", 0) == 0 && b == "ready" && c == "ready";
  }
  // One punch request: the guest gathers, the host answers, the guest
  // connects with the answer (its cert replaced when `cert` is given).
  std::string round(size_t bytes, std::optional<std::string> cert, std::vector<std::string>* guest_addrs = nullptr) {
    guest.send("gather");
    auto g = guest.line(kStep);
    if (!g || g->rfind("addrs ", 0) != 0) return "guest gather: " + g.value_or("(nothing)");
    if (guest_addrs) *guest_addrs = nlohmann::json::parse(g->substr(6)).get<std::vector<std::string>>();
    host.send("guest " + g->substr(6));
    auto h = host.line(kStep);
    if (!h || h->rfind("answer ", 0) != 0) return "host answer: " + h.value_or("(nothing)");
    auto answer = nlohmann::json::parse(h->substr(7));
    if (cert) answer["cert"] = *cert;
    guest.send("connect " + std::to_string(bytes) + " " + answer.dump());
    return guest.line(std::chrono::seconds(120)).value_or("(no answer)");
  }
};

TEST(NatTraversal, HostAndGuestBehindTwoHomeRoutersConnectAndCarryTenMegabytesEachWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Internet net;
  if (!net.build(false)) GTEST_SKIP() << net.error;
  Peers peers(net);
  ASSERT_TRUE(peers.stun.ok() && peers.host.ok() && peers.guest.ok());
  ASSERT_TRUE(peers.ready());
  std::vector<std::string> guest_addrs;
  EXPECT_EQ(peers.round(10'000'000, std::nullopt, &guest_addrs), "echo ok");
  // The STUN server saw router B's public address, and the LAN address is
  // the home's own.
  ASSERT_EQ(guest_addrs.size(), 2u);
  EXPECT_EQ(guest_addrs[0].rfind("10.99.2.2:", 0), 0u) << guest_addrs[0];
  EXPECT_EQ(guest_addrs[1].rfind("192.168.2.2:", 0), 0u) << guest_addrs[1];
  const std::string refused = peers.round(1000, std::string(64, '0'));
  EXPECT_EQ(refused.rfind("failed Direct connection failed", 0), 0u) << refused;
}

TEST(NatTraversal, ASymmetricRouterDefeatsPunching) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Internet net;
  if (!net.build(true)) GTEST_SKIP() << net.error;
  Peers peers(net);
  ASSERT_TRUE(peers.ready());
  const std::string got = peers.round(1000, std::nullopt);
  EXPECT_EQ(got.rfind("failed Direct connection failed", 0), 0u) << got;
}

// The whole join: the social service's fake in the public network, reached
// from each home at 127.0.0.1 (the name its certificate holds) through a TCP
// forwarder across the routers; the host hosts a world from home A, the guest
// joins it from home B through the punch request, and the game's echo answers
// through the guest's loopback port.
class WorldOverNat {
 public:
  explicit WorldOverNat(Internet& net) : net_(net) {
    char tmpl[] = "/tmp/zarvo-world-nat-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    file_ = root_ / "endpoints.json";
  }
  ~WorldOverNat() {
    peers_.clear();
    forwarders_.clear();
    fake_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The fake, the forwarders and both players; the reason when something did not come up.
  std::string start() {
    fake_ = std::make_unique<Child>(std::vector<std::string>{"ip", "netns", "exec", net_.ns.name("pub"), ZARVO_FAKE_SOCIAL,
                                                             file_.string()});
    if (fake_->line(kStep) != "ready") return "the social fake did not start";
    fake_->send("ca");
    auto ca = fake_->line(kStep);
    if (!ca) return "no CA from the fake";
    ca_ = nlohmann::json::parse(*ca).get<std::string>();
    std::ifstream in(file_);
    auto roles = nlohmann::json::parse(in);
    const std::string base = roles["social.base"];
    const std::string port = base.substr(base.rfind(':') + 1, base.find('/', base.rfind(':')) - base.rfind(':') - 1);
    roles["p2p.stun_servers"] = "10.99.0.1:3478";
    roles["p2p.local_ip_probe"] = "10.99.0.1:80";
    std::ofstream(file_) << roles.dump();
    // Each forwarder ends when its input closes.
    auto forward = [&](const std::string& space, const std::string& listen, const std::string& to) {
      forwarders_.push_back(std::make_unique<Child>(std::vector<std::string>{
          "ip", "netns", "exec", net_.ns.name(space), "sh", "-c",
          "socat TCP-LISTEN:" + port + ",bind=" + listen + ",fork,reuseaddr TCP:" + to + ":" + port + " & read x; kill $!"}));
    };
    forward("pub", "10.99.0.1", "127.0.0.1");
    forward("homeA", "127.0.0.1", "10.99.0.1");
    forward("homeB", "127.0.0.1", "10.99.0.1");
    for (const char* home : {"homeA", "homeB"})
      if (!sh("ip netns exec " + net_.ns.name(home) + " bash -c 'for i in $(seq 3000); do (exec 3<>/dev/tcp/127.0.0.1/" +
              port + ") 2>/dev/null && exit 0; sleep 0.01; done; exit 1'"))
        return std::string("the service cannot be reached from ") + home;
    for (const auto& [token, uuid, name] : {std::tuple{"tok-host", "u-host", "Host"}, std::tuple{"tok-guest", "u-guest", "Guest"}}) {
      fake_->send(std::string("player ") + token + " " + uuid + " " + name);
      if (fake_->line(kStep) != "ok") return "the fake refused a player";
    }
    host_ = peer("homeA", "tok-host");
    guest_ = peer("homeB", "tok-guest");
    if (host_->line(kStep) != "ready" || guest_->line(kStep) != "ready") return "a world peer did not start";
    return "";
  }

  // The host's world id once its control channel is up, or the failure.
  std::string host() {
    host_->send("host");
    auto h = host_->line(kStep);
    if (!h || h->rfind("hosted ", 0) != 0) return "host: " + h.value_or("(nothing)");
    const std::string id = nlohmann::json::parse(h->substr(7))["id"];
    for (int i = 0; i < 3000; ++i) {
      fake_->send("worlds");
      auto w = fake_->line(kStep);
      if (!w) break;
      for (const auto& world : nlohmann::json::parse(*w))
        if (world["id"] == id && world["online"] == true) return id;
      ::poll(nullptr, 0, 10);
    }
    return "host: the world never came online";
  }
  // "joined <port>" or "failed <text>".
  std::string join(const std::string& id) {
    guest_->send("join " + id);
    return guest_->line(std::chrono::seconds(60)).value_or("(no answer)");
  }
  std::string relay(const std::string& id, size_t bytes) {
    guest_->send("relay " + id + " " + std::to_string(bytes));
    return guest_->line(std::chrono::seconds(120)).value_or("(no answer)");
  }
  std::string echo(const std::string& port, size_t bytes) {
    guest_->send("echo " + port + " " + std::to_string(bytes));
    return guest_->line(std::chrono::seconds(120)).value_or("(no answer)");
  }

 private:
  Child* peer(const char* space, const std::string& token) {
    const auto home = root_ / space;
    std::filesystem::create_directories(home);
    peers_.push_back(std::make_unique<Child>(std::vector<std::string>{
        "ip", "netns", "exec", net_.ns.name(space), "env", "HOME=" + home.string(), "ZARVO_EXTRA_CA_FILE=" + ca_,
        ZARVO_WORLD_PEER, file_.string(), token}));
    return peers_.back().get();
  }

  Internet& net_;
  std::filesystem::path root_, file_;
  std::string ca_;
  std::unique_ptr<Child> fake_;
  std::vector<std::unique_ptr<Child>> forwarders_, peers_;
  Child* host_ = nullptr;
  Child* guest_ = nullptr;
};

TEST(NatTraversal, AGuestJoinsAHostedWorldThroughThePunchRequestAcrossBothRouters) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (std::system("command -v socat >/dev/null") != 0) GTEST_SKIP() << "socat is not installed";
  Internet net;
  if (!net.build(false)) GTEST_SKIP() << net.error;
  Child stun({"ip", "netns", "exec", net.ns.name("pub"), ZARVO_FAKE_STUN, "10.99.0.1", "3478"});
  ASSERT_EQ(stun.line(kStep).value_or("").rfind("ready", 0), 0u);
  WorldOverNat world(net);
  ASSERT_EQ(world.start(), "");
  const std::string id = world.host();
  ASSERT_EQ(id.find(':'), std::string::npos) << id;
  const std::string joined = world.join(id);
  ASSERT_EQ(joined.rfind("joined ", 0), 0u) << joined;
  const std::string port = joined.substr(7);
  EXPECT_EQ(world.echo(port, 10'000'000).rfind("echo ok", 0), 0u);
  // A second join of the same world gets a port of its own.
  const std::string again = world.join(id);
  ASSERT_EQ(again.rfind("joined ", 0), 0u) << again;
  EXPECT_NE(again, joined);
  EXPECT_EQ(world.echo(again.substr(7), 100'000).rfind("echo ok", 0), 0u);
}

TEST(NatTraversal, BehindASymmetricRouterTheJoinFailsWithTheDirectConnectionText) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (std::system("command -v socat >/dev/null") != 0) GTEST_SKIP() << "socat is not installed";
  Internet net;
  if (!net.build(true)) GTEST_SKIP() << net.error;
  Child stun({"ip", "netns", "exec", net.ns.name("pub"), ZARVO_FAKE_STUN, "10.99.0.1", "3478"});
  ASSERT_EQ(stun.line(kStep).value_or("").rfind("ready", 0), 0u);
  WorldOverNat world(net);
  ASSERT_EQ(world.start(), "");
  const std::string id = world.host();
  ASSERT_EQ(id.find(':'), std::string::npos) << id;
  EXPECT_EQ(world.join(id),
            "failed Direct connection failed: one of you is probably behind a shared connection (mobile data, CGNAT, "
            "school network). Ask the host for the direct IP from the Host window.");
  // A guest the relay carries still reaches the host's game: the host opens
  // a relayed session for it.
  EXPECT_EQ(world.relay(id, 200'000), "relay ok");
}

}  // namespace
}  // namespace zarvo::test
