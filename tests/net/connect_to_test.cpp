// The endpoints' connect-to map: real https addresses reach a loopback fake,
// and nothing else is ever redirected.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/endpoints.hpp"
#include "core/module_clock.hpp"
#include "net/connect_to.hpp"
#include "net/http.hpp"
#include "net_test_util.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/test_http.hpp"

namespace zarvo::net {
namespace {

using Map = std::vector<std::pair<std::string, std::string>>;

// One row of the table: a connect-to map and a CA path go in, the expected lines come out. An
// empty ca means that no test CA is set, an empty lines that the entry is dropped.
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

// Runs requests through a real client against a fake HTTPS server, so the map is seen at work and
// not just as text.
class ConnectToRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    server_.route("GET", "/data/AANobbMI/versions/abc/sodium.jar", testing::FakeResponse::ok("jar bytes"));
  }
  // Valid only after SetUp has started the server, whose port it reads.
  std::string target() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  // A client of the test's own with the given connect-to map, trusting the
  // test CA unless told otherwise.
  static std::unique_ptr<HttpClient> client_with(const Endpoints& endpoints, bool test_ca = true) {
    return std::make_unique<HttpClient>(
        real_clock(), ClientOptions{.lanes = 1,
                                    .connect_to = endpoints.connect_to(),
                                    .extra_ca_file = test_ca ? testing::FakeServer::ca_file() : std::string()});
  }
  // TLS is needed because the mapped addresses are https and the client makes its handshake with
  // whatever it is connected to.
  testing::FakeServer server_{{.tls = true}};
};

TEST_F(ConnectToRequests, RealHttpsAddressReachesTheFake) {
  auto client = client_with(Endpoints().connect("cdn.modrinth.com:443", target()));
  auto r = zarvo::test::run_task(send(*client, {.url = "https://cdn.modrinth.com/data/AANobbMI/versions/abc/sodium.jar"}));
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "jar bytes");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The fake still sees the original host name: the map changes only where the connection goes,
  // not the URL or the headers.
  EXPECT_EQ(reqs[0].header("host"), "cdn.modrinth.com");
}

// The "no test CA" rule of the table above, seen through a client: the map is filled in, but the
// CA path is empty.
TEST_F(ConnectToRequests, WithoutTheTestCaNothingIsMapped) {
  // A host under .invalid never resolves: the request can only reach the fake
  // through the map, which must not apply without the test CA.
  auto client = client_with(Endpoints().connect("files.zarvo-test.invalid:443", target()), false);
  auto r = zarvo::test::run_task(send(*client, {.url = "https://files.zarvo-test.invalid/data/AANobbMI/versions/abc/sodium.jar"}));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(ConnectToRequests, EndpointsFileCarriesTheMap) {
  // The process id keeps test processes that run side by side out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("zarvo-connect-to-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "endpoints.json";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before it is read below.
  std::ofstream(file) << R"({"connectTo": {"cdn.modrinth.com:443": ")" << target()
                      << R"("}, "modrinth.api": "https://)" << target() << R"(/v2"})";
  ::setenv("ZARVO_ENDPOINTS_FILE", file.c_str(), 1);
  Endpoints::Loaded loaded = Endpoints::from_env();
  ::unsetenv("ZARVO_ENDPOINTS_FILE");
  // Removed before the first ASSERT, which would leave the function on failure and skip the
  // cleanup. The loaded value no longer needs the file.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(loaded.ok);
  EXPECT_EQ(loaded.endpoints.at("modrinth.api"), "https://" + target() + "/v2");
  // Roles the file leaves alone keep their production addresses.
  EXPECT_EQ(loaded.endpoints.at("curseforge.api"), Endpoints().at("curseforge.api"));
  auto client = client_with(loaded.endpoints);
  auto r = zarvo::test::run_task(send(*client, {.url = "https://cdn.modrinth.com/data/AANobbMI/versions/abc/sodium.jar"}));
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(r->body, "jar bytes");
}

TEST(ConnectToFile, MalformedMapRefusesTheWholeFile) {
  auto dir = std::filesystem::temp_directory_path() / ("zarvo-connect-to-bad-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The map has to be an object whose values are strings: the first document gives an array, the
  // second a number as target.
  const char* docs[] = {R"({"connectTo": ["cdn.modrinth.com:443"]})",
                        R"({"connectTo": {"cdn.modrinth.com:443": 4000}})"};
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    auto file = dir / "endpoints.json";
    std::ofstream(file) << doc;
    Endpoints::Loaded loaded = Endpoints::from_file(file);
    EXPECT_FALSE(loaded.ok);
    // The refused load still hands back a usable value, with no mapping in it.
    EXPECT_TRUE(loaded.endpoints.connect_to().empty());
  }
  std::filesystem::remove_all(dir);
}

TEST(EndpointsFile, WhatAFileMayHold) {
  auto dir = std::filesystem::temp_directory_path() / ("zarvo-endpoints-file-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // What the file must leave in place if it is refused or does not mention the role.
  const std::string production = Endpoints().at("modrinth.api");
  // A file is taken whole or not at all: an unknown role or a role given twice also discards the
  // valid address beside it. An empty object is accepted and changes nothing, while a missing file
  // counts as a failure.
  struct Case {
    const char* doc;  // null: no file at all
    bool ok;
    std::string modrinth;
  } cases[] = {
      {R"({"modrinth.api": "https://a.test/v2"})", true, "https://a.test/v2"},
      {R"({})", true, production},
      {R"({"modrinth.api": "https://a.test/v2", "no.such.role": "https://b.test"})", false, production},
      {R"({"modrinth.api": 5})", false, production},
      {R"({"modrinth.api": "https://a.test/v2", "modrinth.api": "https://b.test/v2"})", false, production},
      {R"(["modrinth.api"])", false, production},
      {R"({"modrinth.api": )", false, production},
      {nullptr, false, production},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc ? c.doc : "(no file)");
    auto file = dir / "endpoints.json";
    // Clears the previous row's file, without which the null row would find one. Removing a file
    // that does not exist is no error here.
    std::filesystem::remove(file);
    if (c.doc) std::ofstream(file) << c.doc;
    Endpoints::Loaded loaded = Endpoints::from_file(file);
    EXPECT_EQ(loaded.ok, c.ok);
    EXPECT_EQ(loaded.endpoints.at("modrinth.api"), c.modrinth);
  }
  std::filesystem::remove_all(dir);
}

TEST(EndpointsValue, EachHolderHasItsOwn) {
  Endpoints app_one;
  app_one.set("modrinth.api", "https://one.test/v2").connect("cdn.modrinth.com:443", "127.0.0.1:1");
  // The copy takes the addresses and the connect-to map along; the set() after it changes only the
  // copy, so app_one keeps its own address.
  Endpoints app_two = app_one;
  app_two.set("modrinth.api", "https://two.test/v2");
  EXPECT_EQ(app_one.at("modrinth.api"), "https://one.test/v2");
  EXPECT_EQ(app_two.at("modrinth.api"), "https://two.test/v2");
  // A new value still has the built-in address, so set() did not write to anything shared.
  EXPECT_EQ(Endpoints().at("modrinth.api"), "https://api.modrinth.com/v2");
  EXPECT_EQ(app_two.connect_to(), (Endpoints::ConnectTo{{"cdn.modrinth.com:443", "127.0.0.1:1"}}));
  EXPECT_TRUE(Endpoints().connect_to().empty());
  // A role outside the table is a programming error, read or written.
  EXPECT_THROW((void)Endpoints().at("no.such.role"), std::logic_error);
  // set() refuses an unknown name and does not add it, so a misspelt role cannot go unnoticed.
  EXPECT_THROW(Endpoints().set("no.such.role", "https://x.test"), std::logic_error);
}

}  // namespace
}  // namespace zarvo::net
