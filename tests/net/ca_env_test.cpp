// Its own process: the extra CA a whole-process test names in the environment
// is what the program's client is built to trust, from its very first HTTPS
// request on.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/module_clock.hpp"
#include "net/http.hpp"
#include "net_test_util.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/test_http.hpp"

namespace zarvo::net {
namespace {

TEST(ExtraCa, AppliesToTheFirstRequestOfTheProcess) {
  testing::FakeServer server({.tls = true});
  server.start();
  server.route("GET", "/first", testing::FakeResponse::json(R"({"first":true})"));
  ::unsetenv("ZARVO_EXTRA_CA_FILE");
  EXPECT_EQ(extra_ca_from_environment(), "");
  ::setenv("ZARVO_EXTRA_CA_FILE", testing::FakeServer::ca_file().c_str(), 1);
  HttpClient client(real_clock(), ClientOptions{.extra_ca_file = extra_ca_from_environment()});
  auto r = zarvo::test::run_task(get_json(client, server.url("/first")));
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ((*r)["first"], true);
}

}  // namespace
}  // namespace zarvo::net
