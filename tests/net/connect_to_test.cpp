// The endpoints' connect-to map: real https addresses reach a loopback fake,
// and nothing else is ever redirected.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/endpoints.hpp"
#include "net/connect_to.hpp"
#include "net/http.hpp"
#include "net_test_util.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/test_http.hpp"

namespace zarvo::net {
namespace {

using Map = std::vector<std::pair<std::string, std::string>>;

struct LinesCase {
  const char* what;
  Map map;
  const char* ca;
  std::vector<std::string> lines;
};

TEST(ConnectTo, OnlyLoopbackTargetsAndOnlyWithTheTestCa) {
  const LinesCase cases[] = {
      {"loopback target", {{"cdn.modrinth.com:443", "127.0.0.1:4000"}}, "/ca.pem",
       {"cdn.modrinth.com:443:127.0.0.1:4000"}},
      {"other loopback", {{"github.com:443", "127.8.9.1:80"}}, "/ca.pem", {"github.com:443:127.8.9.1:80"}},
      {"ipv6 loopback", {{"gitlab.com:443", "[::1]:4000"}}, "/ca.pem", {"gitlab.com:443:[::1]:4000"}},
      {"no test CA", {{"cdn.modrinth.com:443", "127.0.0.1:4000"}}, "", {}},
      {"public address", {{"cdn.modrinth.com:443", "10.0.0.1:443"}}, "/ca.pem", {}},
      {"host name target", {{"cdn.modrinth.com:443", "evil.example:443"}}, "/ca.pem", {}},
      {"localhost by name", {{"cdn.modrinth.com:443", "localhost:443"}}, "/ca.pem", {}},
      {"no port", {{"cdn.modrinth.com", "127.0.0.1:4000"}}, "/ca.pem", {}},
      {"target without port", {{"cdn.modrinth.com:443", "127.0.0.1"}}, "/ca.pem", {}},
      {"port out of range", {{"cdn.modrinth.com:443", "127.0.0.1:70000"}}, "/ca.pem", {}},
      {"extra field smuggled", {{"a.com:443:10.0.0.1", "127.0.0.1:1"}}, "/ca.pem", {}},
      {"mixed", {{"a.com:443", "8.8.8.8:443"}, {"b.com:443", "127.0.0.1:5"}}, "/ca.pem", {"b.com:443:127.0.0.1:5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(detail::connect_to_lines(c.map, c.ca), c.lines);
  }
}

class ConnectToRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    server_.route("GET", "/data/AANobbMI/versions/abc/sodium.jar", testing::FakeResponse::ok("jar bytes"));
    set_extra_ca_file_for_tests(testing::FakeServer::ca_file());
  }
  void TearDown() override {
    clear_endpoint_overrides();
    set_extra_ca_file_for_tests("");
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  testing::FakeServer server_{{.tls = true}};
};

TEST_F(ConnectToRequests, RealHttpsAddressReachesTheFake) {
  override_connect_to("cdn.modrinth.com:443", target());
  auto r = zarvo::test::run_task(send(zarvo::test::http(), {.url = "https://cdn.modrinth.com/data/AANobbMI/versions/abc/sodium.jar"}));
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "jar bytes");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("host"), "cdn.modrinth.com");
}

TEST_F(ConnectToRequests, WithoutTheTestCaNothingIsMapped) {
  // A host under .invalid never resolves: the request can only reach the fake
  // through the map, which must not apply without the test CA.
  override_connect_to("files.zarvo-test.invalid:443", target());
  set_extra_ca_file_for_tests("");
  auto r = zarvo::test::run_task(send(zarvo::test::http(), {.url = "https://files.zarvo-test.invalid/data/AANobbMI/versions/abc/sodium.jar"}));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(ConnectToRequests, EndpointsFileCarriesTheMap) {
  auto dir = std::filesystem::temp_directory_path() / ("zarvo-connect-to-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "endpoints.json";
  std::ofstream(file) << R"({"connectTo": {"cdn.modrinth.com:443": ")" << target()
                      << R"("}, "modrinth.api": "https://)" << target() << R"(/v2"})";
  ::setenv("ZARVO_ENDPOINTS_FILE", file.c_str(), 1);
  bool loaded = load_endpoint_overrides_from_env();
  ::unsetenv("ZARVO_ENDPOINTS_FILE");
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(endpoint("modrinth.api"), "https://" + target() + "/v2");
  auto r = zarvo::test::run_task(send(zarvo::test::http(), {.url = "https://cdn.modrinth.com/data/AANobbMI/versions/abc/sodium.jar"}));
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(r->body, "jar bytes");
}

TEST(ConnectToFile, MalformedMapRefusesTheWholeFile) {
  auto dir = std::filesystem::temp_directory_path() / ("zarvo-connect-to-bad-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const char* docs[] = {R"({"connectTo": ["cdn.modrinth.com:443"]})",
                        R"({"connectTo": {"cdn.modrinth.com:443": 4000}})"};
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    auto file = dir / "endpoints.json";
    std::ofstream(file) << doc;
    ::setenv("ZARVO_ENDPOINTS_FILE", file.c_str(), 1);
    EXPECT_FALSE(load_endpoint_overrides_from_env());
    ::unsetenv("ZARVO_ENDPOINTS_FILE");
    EXPECT_TRUE(connect_to_overrides().empty());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zarvo::net
