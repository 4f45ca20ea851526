// Router port mappings against a fake gateway (SSDP responder and
// WANIPConnection control URL) inside a network namespace of the test's own,
// through candidate gathering: what is asked, what counts as a mapping, and
// that every mapping made is deleted again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "world/netns.hpp"

namespace zarvo::test {
namespace {

constexpr auto kStep = std::chrono::seconds(20);

// Two namespaces joined by a veth pair: the PC (10.97.0.2, routes out
// through the router) and the router (10.97.0.1) holding the gateway. The
// search must cross a link: a namespace takes no packet from its own address.
struct Lan {
  Namespaces ns{"zu"};
  std::string pc, router;
  std::string error;
  bool build() {
    auto a = ns.add("pc");
    auto b = ns.add("gw");
    if (!a || !b) {
      error = "cannot make a network namespace";
      return false;
    }
    pc = *a;
    router = *b;
    auto in = [&](const std::string& n, const std::string& cmd) { return sh("ip netns exec " + n + " " + cmd); };
    if (!(sh("ip link add v0 netns " + pc + " type veth peer name v1 netns " + router) &&
          in(pc, "ip addr add 10.97.0.2/24 dev v0") && in(router, "ip addr add 10.97.0.1/24 dev v1") &&
          in(pc, "ip link set v0 up") && in(router, "ip link set v1 up") && in(pc, "ip route add 224.0.0.0/4 dev v0") &&
          in(pc, "ip route add default via 10.97.0.1 dev v0"))) {
      error = "cannot set up the namespaces' links";
      return false;
    }
    return true;
  }
  std::vector<std::string> in(const std::string& space, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", space});
    return argv;
  }
  std::vector<std::string> gateway(std::vector<std::string> args) const {
    args.insert(args.begin(), {ZARVO_FAKE_IGD, "10.97.0.1"});
    return in(router, args);
  }
};

// The client: gathers for a fresh socket with no STUN server (an entry that
// names no port is passed over at once), LAN address 10.97.0.2 (the route
// toward an outside address leaves through it).
std::vector<std::string> client_argv(const Lan& lan) {
  return lan.in(lan.pc, {ZARVO_P2P_PEER, "guest", "none", "10.96.0.1:80"});
}

std::vector<std::string> gather(Child& peer, std::chrono::milliseconds* took = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  peer.send("gather");
  auto l = peer.line(kStep);
  if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (!l || l->rfind("addrs ", 0) != 0) return {"(" + l.value_or("nothing") + ")"};
  return nlohmann::json::parse(l->substr(6)).get<std::vector<std::string>>();
}

// The gateway's next line that names `action`, skipping others.
std::optional<std::string> next_action(Child& igd, const std::string& action) {
  for (;;) {
    auto l = igd.line(kStep);
    if (!l) return std::nullopt;
    if (l->rfind("action " + action + " ", 0) == 0 || *l == "action " + action) return l;
  }
}

#define NEED_LAN(lan)                                                              \
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";          \
  if (!(lan).build()) GTEST_SKIP() << (lan).error;

TEST(UpnpMapping, AsksForTheSocketsPortAndDeletesTheMappingWhenTheSetIsReleased) {
  Lan lan;
  NEED_LAN(lan);
  Child igd(lan.gateway({}));
  ASSERT_EQ(igd.line(kStep), "ready");
  Child peer(client_argv(lan));
  ASSERT_EQ(peer.line(kStep), "ready");
  auto addrs = gather(peer);
  ASSERT_EQ(addrs.size(), 2u) << addrs.at(0);
  EXPECT_EQ(addrs[0], "203.0.113.5:40000");
  ASSERT_EQ(addrs[1].rfind("10.97.0.2:", 0), 0u) << addrs[1];
  const std::string port = addrs[1].substr(10);
  auto add = next_action(igd, "AddAnyPortMapping");
  ASSERT_TRUE(add);
  for (const std::string& want : std::vector<std::string>{"NewProtocol=UDP", "NewInternalClient=10.97.0.2", "NewInternalPort=" + port,
                                 "NewLeaseDuration=3600", "NewPortMappingDescription=Zarvo Client"})
    EXPECT_NE(add->find(want), std::string::npos) << want << " in " << *add;
  peer.send("drop");
  ASSERT_EQ(peer.line(kStep), "dropped");
  auto del = next_action(igd, "DeletePortMapping");
  ASSERT_TRUE(del);
  EXPECT_NE(del->find("NewExternalPort=40000"), std::string::npos) << *del;
  EXPECT_NE(del->find("NewProtocol=UDP"), std::string::npos) << *del;
}

TEST(UpnpMapping, AGatewayWithoutAddAnyPortMappingIsAskedForTheSamePort) {
  Lan lan;
  NEED_LAN(lan);
  Child igd(lan.gateway({"--no-any"}));
  ASSERT_EQ(igd.line(kStep), "ready");
  Child peer(client_argv(lan));
  ASSERT_EQ(peer.line(kStep), "ready");
  auto addrs = gather(peer);
  ASSERT_EQ(addrs.size(), 2u) << addrs.at(0);
  const std::string port = addrs[1].substr(10);
  EXPECT_EQ(addrs[0], "203.0.113.5:" + port);
  auto add = next_action(igd, "AddPortMapping");
  ASSERT_TRUE(add);
  EXPECT_NE(add->find("NewExternalPort=" + port), std::string::npos) << *add;
}

TEST(UpnpMapping, GatewayAnswersThatAreNoUsableAddressGiveNoMapping) {
  Lan lan;
  NEED_LAN(lan);
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"IPv6 external address", {"--external", "2001:db8::1"}},
      {"text that is no address", {"--external", "router"}},
      {"unspecified address", {"--external", "0.0.0.0"}},
      {"reserved port 0", {"--reserve", "0"}},
      {"reserved port out of range", {"--reserve", "70000"}},
  };
  Child peer(client_argv(lan));
  ASSERT_EQ(peer.line(kStep), "ready");
  for (const auto& c : cases) {
    Child igd(lan.gateway(c.args));
    ASSERT_EQ(igd.line(kStep), "ready") << c.name;
    auto addrs = gather(peer);
    ASSERT_EQ(addrs.size(), 1u) << c.name << ": " << addrs.at(0);
    EXPECT_EQ(addrs[0].rfind("10.97.0.2:", 0), 0u) << c.name;
  }
}

TEST(UpnpMapping, ASlowGatewayIsCutOffAndItsLateMappingDeleted) {
  Lan lan;
  NEED_LAN(lan);
  Child igd(lan.gateway({"--map-delay", "4500"}));
  ASSERT_EQ(igd.line(kStep), "ready");
  Child peer(client_argv(lan));
  ASSERT_EQ(peer.line(kStep), "ready");
  std::chrono::milliseconds took{};
  auto addrs = gather(peer, &took);
  ASSERT_EQ(addrs.size(), 1u) << addrs.at(0);
  // The mapping branch's limit is 3 s; the rest is start-up slack.
  EXPECT_LT(took, std::chrono::milliseconds(4400));
  EXPECT_TRUE(next_action(igd, "AddAnyPortMapping"));
  auto del = next_action(igd, "DeletePortMapping");
  ASSERT_TRUE(del) << "the mapping the gateway made after the limit stays";
  EXPECT_NE(del->find("NewExternalPort=40000"), std::string::npos) << *del;
}

TEST(UpnpMapping, WithoutAGatewayTheSearchEndsAfterItsLimit) {
  Lan lan;
  NEED_LAN(lan);
  Child peer(client_argv(lan));
  ASSERT_EQ(peer.line(kStep), "ready");
  std::chrono::milliseconds took{};
  auto addrs = gather(peer, &took);
  ASSERT_EQ(addrs.size(), 1u) << addrs.at(0);
  EXPECT_EQ(addrs[0].rfind("10.97.0.2:", 0), 0u);
  EXPECT_LT(took, std::chrono::milliseconds(3500));
}

}  // namespace
}  // namespace zarvo::test
