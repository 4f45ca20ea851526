// The WebSocket client against the fake server's upgrade routes, over ws://
// and wss:// (the test CA), with refusals, stalls, oversized messages and
// cancellation.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "core/runtime.hpp"
#include "core/task_scope.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/run_task.hpp"
#include "support/wait_until.hpp"

namespace zarvo::net {
namespace {

using testing::FakeServer;
using testing::FakeWebSocket;
using test::run_task;
using test::wait_until;
using Kind = WebSocket::Incoming::Kind;

std::string ws_url(const FakeServer& server, const std::string& path, const std::string& host = "127.0.0.1") {
  const bool tls = server.base_url().rfind("https", 0) == 0;
  return std::string(tls ? "wss://" : "ws://") + host + ":" + std::to_string(server.port()) + path;
}

// Links that trust the test CA, as a module's links trust what its HTTP
// client trusts.
WebSocketOptions trusting() { return {.trusted_ca_file = &FakeServer::ca_file()}; }

struct LinkCase {
  const char* name;
  bool tls;
  const char* host;
};

class Link : public ::testing::TestWithParam<LinkCase> {};

TEST_P(Link, TextBothWaysPingsAndOrderlyClose) {
  FakeServer server({.tls = GetParam().tls});
  server.start();
  server.websocket_route("/live");
  auto got = run_task(WebSocket::connect(ws_url(server, "/live?token=a%20b", GetParam().host), trusting()));
  ASSERT_TRUE(got.ok()) << got.error().render();
  std::unique_ptr<WebSocket> ws = std::move(*got);

  // The upgrade went out as the protocol's own request, query kept.
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/live?token=a%20b");
  EXPECT_EQ(reqs[0].header("authorization"), "");

  ASSERT_TRUE(run_task(ws->send_text(R"({"type":"hello"})")).ok());
  ASSERT_TRUE(wait_until([&] { return server.ws_received().size() == 1; }));
  EXPECT_EQ(server.ws_received()[0], R"({"type":"hello"})");

  server.ws_push_text("one");
  server.ws_ping("p1");
  server.ws_push_text("two");
  auto first = run_task(ws->read());
  ASSERT_TRUE(first.ok()) << first.error().render();
  EXPECT_EQ(first->text, "one");
  auto second = run_task(ws->read());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->text, "two");
  // The ping between them was answered inside read().
  EXPECT_EQ(ws->pings_answered(), 1u);
  EXPECT_TRUE(wait_until([&] { return server.ws_pongs() == 1; }));

  // Our own ping: its pong shows up while we read.
  ASSERT_TRUE(run_task(ws->ping("k")).ok());
  ASSERT_TRUE(wait_until([&] { return server.ws_pings() == 1; }));
  for (int i = 0; i < 100 && ws->pongs_received() == 0; ++i) {
    server.ws_push_text("tick");
    ASSERT_TRUE(run_task(ws->read()).ok());
  }
  EXPECT_EQ(ws->pongs_received(), 1u);

  server.ws_close();
  for (;;) {
    auto in = run_task(ws->read());
    ASSERT_TRUE(in.ok()) << in.error().render();
    if (in->kind == Kind::Closed) break;
  }
  EXPECT_TRUE(wait_until([&] { return server.ws_open() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(WebSocket, Link,
                         ::testing::Values(LinkCase{"plain", false, "127.0.0.1"},
                                           LinkCase{"tls_by_address", true, "127.0.0.1"},
                                           LinkCase{"tls_by_name", true, "localhost"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WebSocket, ADroppedConnectionEndsTheRead) {
  for (bool tls : {false, true}) {
    FakeServer server({.tls = tls});
    server.start();
    server.websocket_route("/live");
    auto got = run_task(WebSocket::connect(ws_url(server, "/live"), trusting()));
    ASSERT_TRUE(got.ok()) << got.error().render();
    server.ws_drop();
    auto in = run_task((*got)->read());
    // An end without a close frame: either form, but never a hang.
    EXPECT_TRUE(!in.ok() || in->kind == Kind::Closed) << tls;
  }
}

TEST(WebSocket, RefusalsAndBadAddresses) {
  FakeServer server;
  server.start();
  server.websocket_route("/no", {.handshake = FakeWebSocket::Handshake::Refuse, .talk = {}});
  auto refused = run_task(WebSocket::connect(ws_url(server, "/no")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().http_status, 403);
  EXPECT_NE(refused.error().render().find("403 Forbidden"), std::string::npos);

  // A path without an upgrade route is a 404 answer, not a link.
  auto unrouted = run_task(WebSocket::connect(ws_url(server, "/nothing")));
  ASSERT_FALSE(unrouted.ok());
  EXPECT_EQ(unrouted.error().http_status, 404);

  const size_t before = server.requests().size();
  for (const char* bad : {"http://127.0.0.1/x", "ws://", "wss:///path", "not a url", "ws://user@127.0.0.1/"}) {
    auto r = run_task(WebSocket::connect(bad));
    EXPECT_FALSE(r.ok()) << bad;
  }
  EXPECT_EQ(server.requests().size(), before);

  // Nothing listens there any more.
  const std::string gone = ws_url(server, "/no");
  server.stop();
  EXPECT_FALSE(run_task(WebSocket::connect(gone)).ok());
}

TEST(WebSocket, UntrustedCertificateIsRefused) {
  FakeServer server({.tls = true});
  server.start();
  server.websocket_route("/live");
  auto refused = run_task(WebSocket::connect(ws_url(server, "/live")));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(server.ws_accepted(), 0u);
  // The trust is the link's own: one that names the test CA, made after it,
  // is accepted, and the next without it is refused again.
  auto trusted = run_task(WebSocket::connect(ws_url(server, "/live"), trusting()));
  ASSERT_TRUE(trusted.ok()) << trusted.error().render();
  EXPECT_FALSE(run_task(WebSocket::connect(ws_url(server, "/live"))).ok());
  EXPECT_EQ(server.ws_accepted(), 1u);
}

TEST(WebSocket, StalledUpgradeEndsAtTheConnectLimit) {
  FakeServer server;
  server.start();
  server.websocket_route("/stall", {.handshake = FakeWebSocket::Handshake::Stall, .talk = {}});
  const auto start = std::chrono::steady_clock::now();
  auto r = run_task(WebSocket::connect(ws_url(server, "/stall"), {.connect_limit = std::chrono::milliseconds(300)}));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().canceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(WebSocket, MessagesOverTheCapAreRefused) {
  FakeServer server;
  server.start();
  server.websocket_route("/live");
  auto got = run_task(WebSocket::connect(ws_url(server, "/live"), {.max_message_bytes = 1000}));
  ASSERT_TRUE(got.ok()) << got.error().render();
  server.ws_push_text(std::string(1000, 'a'));
  server.ws_push_text(std::string(1001, 'b'));
  auto fits = run_task((*got)->read());
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->text.size(), 1000u);
  auto over = run_task((*got)->read());
  EXPECT_FALSE(over.ok());
}

// A read that waits forever and a connect that stalls both end when their
// task is cancelled (a service's scope stopping).
TEST(WebSocket, CancellationEndsWaitingOperations) {
  FakeServer server;
  server.start();
  server.websocket_route("/live");
  server.websocket_route("/stall", {.handshake = FakeWebSocket::Handshake::Stall, .talk = {}});
  for (const char* path : {"/live", "/stall"}) {
    rt::TaskScope scope("ws-test");
    auto outcome = std::make_shared<std::promise<std::string>>();
    auto fut = outcome->get_future();
    auto started = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(scope.spawn([](std::string url, std::shared_ptr<std::promise<std::string>> out,
                               std::shared_ptr<std::atomic<bool>> s) -> rt::Task<void> {
      s->store(true);
      auto got = co_await WebSocket::connect(url, {.connect_limit = std::chrono::seconds(60)});
      if (!got) {
        out->set_value(got.error().canceled ? "connect canceled" : "connect failed: " + got.error().render());
        co_return;
      }
      auto in = co_await (*got)->read();
      out->set_value(in.ok() ? "read returned" : (in.error().canceled ? "read canceled" : "read failed"));
    }(ws_url(server, path), outcome, started)));
    ASSERT_TRUE(wait_until([&] { return server.requests().size() > 0; }));
    if (std::string(path) == "/live") {
      ASSERT_TRUE(wait_until([&] { return server.ws_open() == 1; }));
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(scope.stop(std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The task either saw its cancellation or was ended at its await.
    if (fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      const std::string what = fut.get();
      EXPECT_TRUE(what.find("canceled") != std::string::npos || what == "read failed") << what;
    }
    server.clear_log();
  }
}

}  // namespace
}  // namespace zarvo::net
