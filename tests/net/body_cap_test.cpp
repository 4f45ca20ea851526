// Bodies past the caps. A process of its own: the large answers would raise
// the peak memory that the many-files test measures.
#include <gtest/gtest.h>

#include "net/http.hpp"
#include "net_test_util.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/test_http.hpp"

namespace zarvo::net {
namespace {

using testing::FakeResponse;
using testing::FakeServer;
using zarvo::test::run_task;

TEST(BodyCap, DocumentsAndMemoryBodiesAreCapped) {
  FakeServer server;
  server.start();
  // Past the document cap but a valid document all the same: only its size fails it.
  std::string big = "[\"" + std::string(kDocumentBodyCap, 'x') + "\"]";
  server.route("GET", "/endless.json", FakeResponse::json(big));
  auto j = run_task(get_json(zarvo::test::http(), server.url("/endless.json")));
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().root(), "Odpověď serveru je větší, než je dovoleno");
  // A plain request without options has the general cap.
  server.route("GET", "/huge", FakeResponse::ok(std::string(kDefaultBodyCap + 1, 'h')));
  auto h = run_task(send(zarvo::test::http(), HttpRequest{.url = server.url("/huge")}));
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().root(), "Odpověď serveru je větší, než je dovoleno");
}

}  // namespace
}  // namespace zarvo::net
