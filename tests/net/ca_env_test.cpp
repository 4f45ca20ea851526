// Its own process: the extra CA named in the environment must already apply
// to the very first HTTPS request the process makes.
#include <gtest/gtest.h>

#include <cstdlib>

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
  ::setenv("ZARVO_EXTRA_CA_FILE", testing::FakeServer::ca_file().c_str(), 1);
  auto r = zarvo::test::run_task(get_json(zarvo::test::http(), server.url("/first")));
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ((*r)["first"], true);
}

}  // namespace
}  // namespace zarvo::net
