// The listener and one connection's framing, limits and secret, through
// curl, Python's http.client and plain sockets.
#include <sys/resource.h>

#include <memory>

#include "support/sanitizers.hpp"
#include "bridge/rig.hpp"

namespace zarvo::bridge {
namespace {

class BridgeListener : public BridgeRig {};

TEST_F(BridgeListener, PublishesItsAddressOnceAndSaysWhereItListens) {
  start();
  EXPECT_NE(info_.port, 0);
  ASSERT_EQ(info_.secret.size(), 32u);
  EXPECT_EQ(info_.secret[12], '4');
  // A second start of the setup steps keeps the same address.
  bridge_->listen();
  EXPECT_EQ(bridge_->info(), info_);
  EXPECT_TRUE(test::wait_until([&] {
    return read_text(log_file_path()).find("bridge: listening on 127.0.0.1:" + std::to_string(info_.port)) !=
           std::string::npos;
  }));
  // Each start makes its own secret.
  auto first = info_;
  start();
  EXPECT_NE(info_.secret, first.secret);
  EXPECT_NE(info_.port, first.port);
}

TEST_F(BridgeListener, AnswersTheSecretOnlyInItsHeaderAndExactly) {
  sign_in();
  start();
  std::string upper = info_.secret;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string refused = exact_json(401, {{"error", "bad secret"}});
  ASSERT_EQ(refused.substr(refused.size() - 22), R"({"error":"bad secret"})");
  struct Case {
    std::vector<std::string> headers;
    std::string path;
  } cases[] = {
      {{}, "/state"},
      {{"X-Zarvo-Secret: " + upper}, "/state"},
      {{"X-Zarvo-Secret: " + info_.secret.substr(1)}, "/state"},
      {{"X-Zarvo-Secret: " + info_.secret + "0"}, "/state"},
      {{}, "/state?k=" + info_.secret},
      // Without '?' the video path is a JSON request like any other.
      {{}, "/video"},
  };
  for (const auto& c : cases) EXPECT_EQ(curl(c.path, c.headers), refused) << c.path;
  // Any case of the header's name, white space around its value.
  const std::string ok = curl("/state", {"x-ZARVO-secret:   " + info_.secret + "  "});
  EXPECT_EQ(status_of(ok), 200) << ok;
  EXPECT_EQ(body_of(ok)["signedIn"], true);
}

TEST_F(BridgeListener, RepliesInOneFixedShape) {
  start();
  // Byte for byte: a success, an unknown route, a route of the companion's
  // world actions (not answered yet), a method in lower case.
  EXPECT_EQ(curl_json("/state?x=1"),
            exact_json(200, {{"dnd", false}, {"name", nullptr}, {"signedIn", false}, {"uuid", nullptr},
                             {"world", nullptr}}));
  struct Case {
    std::string method, path, error;
  } cases[] = {
      {"POST", "/state", "unknown endpoint POST /state"},
      {"get", "/state", "unknown endpoint get /state"},
      {"GET", "/messages?x=1", "unknown endpoint GET /messages"},
      {"POST", "/world/stop?x=1", "unknown endpoint POST /world/stop"},
      {"GET", "/wardrobe", "unknown endpoint GET /wardrobe"},
      {"PUT", "/nowhere", "unknown endpoint PUT /nowhere"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(curl_json(c.path, c.method), exact_json(400, {{"error", c.error}})) << c.method << " " << c.path;

  // Python's own client reads the same replies.
  const fs::path script = home_.root() / "client.py";
  ASSERT_TRUE(write_file_atomic(script, R"(import http.client, json, sys
port, secret = int(sys.argv[1]), sys.argv[2]
out = []
for method, path, headers in [("GET", "/state", {"X-Zarvo-Secret": secret}),
                              ("POST", "/state", {"X-Zarvo-Secret": secret}),
                              ("GET", "/state", {})]:
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request(method, path, headers=headers)
    r = c.getresponse()
    out.append([r.status, r.reason, r.getheader("Content-Type"), r.getheader("Connection"), json.loads(r.read())])
    c.close()
print(json.dumps(out))
)"));
  auto ran = run_command("python3 '" + script.string() + "' " + std::to_string(info_.port) + " " + info_.secret);
  ASSERT_EQ(ran.status, 0) << ran.out;
  const auto got = nlohmann::json::parse(ran.out);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0][0], 200);
  EXPECT_EQ(got[0][1], "OK");
  EXPECT_EQ(got[0][2], "application/json; charset=utf-8");
  EXPECT_EQ(got[0][3], "close");
  EXPECT_EQ(got[0][4]["signedIn"], false);
  EXPECT_EQ(got[1][0], 400);
  EXPECT_EQ(got[1][1], "Error");
  EXPECT_EQ(got[1][4]["error"], "unknown endpoint POST /state");
  EXPECT_EQ(got[2][0], 401);
  EXPECT_EQ(got[2][4]["error"], "bad secret");
}

// The body is read up to its announced length (capped at 256 KiB); what the
// length says is seen in whether the bridge waits for more.
TEST_F(BridgeListener, ReadsTheBodyByItsAnnouncedLength) {
  BridgeTimings t;
  t.read_limit = 1500ms;
  start(t);
  const std::string head = "POST /state HTTP/1.1\r\nX-Zarvo-Secret: " + info_.secret + "\r\n";
  const std::string unknown = exact_json(400, {{"error", "unknown endpoint POST /state"}});
  struct Case {
    std::string name;
    std::string headers_and_body;
    bool answered;  // without the client closing its side
  } cases[] = {
      {"no length", "\r\n", true},
      {"+5 in capitals, 5 bytes", "CONTENT-LENGTH: +5\r\n\r\n{\"a\":", true},
      {"+5, 4 bytes", "Content-Length: +5\r\n\r\n{\"a\"", false},
      {"5x counts as 0", "Content-Length: 5x\r\n\r\n", true},
      {"longer than announced", "Content-Length: 2\r\n\r\n{}" + std::string(5000, 'x'), true},
      {"capped at 262144", "Content-Length: 1000000\r\n\r\n" + std::string(262144, ' '), true},
      {"one short of the cap", "Content-Length: 1000000\r\n\r\n" + std::string(262143, ' '), false},
  };
  for (const auto& c : cases) {
    Client client(info_.port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(head + c.headers_and_body));
    std::string got;
    const bool closed = client.closed_within(60s, &got);
    EXPECT_TRUE(closed) << c.name;
    // A body still awaited ends with the read's time limit, without a reply.
    EXPECT_EQ(got, c.answered ? unknown : "") << c.name;
  }
  // The closed side ends the body early; the request goes on with what came.
  Client client(info_.port);
  ASSERT_TRUE(client.send(head + "Content-Length: 50\r\n\r\n{}"));
  client.close_write();
  EXPECT_EQ(client.read_all(), unknown);
}

TEST_F(BridgeListener, ReadsAHeadThatIsNotUtf8WithReplacements) {
  start();
  Client bad_secret(info_.port);
  ASSERT_TRUE(bad_secret.send("GET /state HTTP/1.1\r\nX-Zarvo-Secret: " + info_.secret + "\xff\r\n\r\n"));
  EXPECT_EQ(bad_secret.read_all(), exact_json(401, {{"error", "bad secret"}}));
  Client bad_path(info_.port);
  ASSERT_TRUE(bad_path.send("GET /sta\xc3te HTTP/1.1\r\nX-Zarvo-Secret: " + info_.secret + "\r\n\r\n"));
  const std::string reply = bad_path.read_all();
  EXPECT_EQ(reply, exact_json(400, {{"error", "unknown endpoint GET /sta\xEF\xBF\xBDte"}}));
  EXPECT_TRUE(is_valid_utf8(reply));
}

TEST_F(BridgeListener, GivesUpAHeadPast64KiBWithoutAWord) {
  start();
  const std::string line = "X-Filler: " + std::string(90, 'a') + "\r\n";  // 102 bytes
  std::string lines;
  while (lines.size() < 70000) lines += line;
  Client big(info_.port);
  // The bridge may close before the last bytes are taken.
  (void)big.send("GET /state HTTP/1.1\r\n" + lines);
  std::string got;
  EXPECT_TRUE(big.closed_within(30s, &got));
  EXPECT_EQ(got, "");
  // A blank line that comes in the read crossing 64 KiB still ends the head.
  std::string head = "GET /state HTTP/1.1\r\nX-Zarvo-Secret: " + info_.secret + "\r\n";
  while (head.size() + line.size() <= 65536) head += line;
  head += "X-Pad: " + std::string(65536 + 40 - head.size() - 9, 'b') + "\r\n\r\n";
  ASSERT_GT(head.size(), 65536u);
  ASSERT_LT(head.size(), 65536u + 2048u);
  Client crossing(info_.port);
  ASSERT_TRUE(crossing.send(head));
  EXPECT_EQ(status_of(crossing.read_all()), 200);
  // Neither wrote a line of its own.
  EXPECT_EQ(read_text(log_file_path()).find("request failed"), std::string::npos);
}

TEST_F(BridgeListener, EndsAConnectionThatSendsNothingAfterTheReadLimit) {
  BridgeTimings t;
  t.read_limit = 300ms;
  start(t);
  Client quiet(info_.port);
  const auto began = std::chrono::steady_clock::now();
  std::string got;
  EXPECT_TRUE(quiet.closed_within(30s, &got));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
  EXPECT_EQ(got, "");
  EXPECT_TRUE(test::wait_until(
      [&] { return read_text(log_file_path()).find("DEBUG bridge] bridge: request failed: ") != std::string::npos; }));
  // A peer that leaves before its blank line gets nothing and no line.
  Client leaving(info_.port);
  ASSERT_TRUE(leaving.send("GET /state HTTP/1.1\r\n"));
  leaving.close_write();
  EXPECT_EQ(leaving.read_all(), "");
}

// A client that sends a byte now and then, each within the read's own limit:
// a short head is read to its end, a long one is cut off at the request's
// limit instead of holding the connection for as long as the client likes.
TEST_F(BridgeListener, BoundsAHeadThatTricklesIn) {
  BridgeTimings t;
  t.read_limit = 1000ms;
  t.request_limit = 4000ms;
  start(t);
  auto trickle = [&](const std::string& head, std::chrono::milliseconds gap, std::string* got) {
    Client c(info_.port);
    for (char ch : head) {
      if (!c.send(std::string(1, ch))) break;
      bool closed = false;
      std::string part = c.read_all(gap, &closed);
      if (closed) {
        *got = part;
        return true;
      }
    }
    return c.closed_within(30s, got);
  };
  std::string got;
  ASSERT_TRUE(trickle("GET / HTTP/1.1\r\n\r\n", 100ms, &got));
  EXPECT_EQ(got, exact_json(401, {{"error", "bad secret"}}));
  const std::string long_head = "GET /state HTTP/1.1\r\nX-Zarvo-Secret: " + info_.secret + "\r\n\r\n";
  const auto second = std::chrono::steady_clock::now();
  ASSERT_TRUE(trickle(long_head, 250ms, &got));
  const auto held = std::chrono::steady_clock::now() - second;
  EXPECT_EQ(got, "");
  // Cut at the request's limit, long before the whole head (over 14 s) came.
  EXPECT_GE(held, 3900ms);
  EXPECT_LT(held, 12s);
  EXPECT_TRUE(test::wait_until([&] {
    return read_text(log_file_path()).find("bridge: request failed: the request was not whole after 4000 ms") !=
           std::string::npos;
  }));
}

TEST_F(BridgeListener, KeepsAnsweringWithAThousandIdleConnectionsOpen) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max < 2600) GTEST_SKIP() << "the descriptor limit " << lim.rlim_max << " is below 2600";
  if (lim.rlim_cur < 2600) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  BridgeTimings t;
  t.read_limit = 120s;  // idle for the whole test
  t.request_limit = 240s;
  start(t);
  auto resident_kib = [] {
    const std::string status = read_text("/proc/self/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0L : std::stol(status.substr(at + 6));
  };
  // Warm: one request served, so the pools and the first buffers exist.
  EXPECT_EQ(status_of(curl_json("/state")), 200);
  const long before = resident_kib();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<Client>(info_.port));
    ASSERT_TRUE(idle.back()->connected()) << i;
    if (i % 2) {
      ASSERT_TRUE(idle.back()->send("GET /state HTTP/1.1\r\n"));  // half a head
    }
  }
  ASSERT_TRUE(test::wait_until([&] { return bridge_->connections() >= 1000; }, 60s)) << bridge_->connections();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(status_of(curl_json("/state")), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  if (!test::kAddressSanitizer && !test::kThreadSanitizer) {
    const long grown = resident_kib() - before;
    EXPECT_LT(grown, 32 * 1024) << "KiB for 1000 idle connections";
  }
  idle.clear();
  EXPECT_TRUE(test::wait_until([&] { return bridge_->connections() == 0; }, 60s)) << bridge_->connections();
}

TEST_F(BridgeListener, StopEndsTheListenerAndEveryConnection) {
  start();
  Client waiting(info_.port);
  ASSERT_TRUE(waiting.send("GET /state HTTP/1.1\r\n"));
  ASSERT_TRUE(test::wait_until([&] { return bridge_->connections() == 1; }));
  const auto began = std::chrono::steady_clock::now();
  bridge_->stop(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(bridge_->connections(), 0u);
  EXPECT_TRUE(waiting.closed_within(10s));
  Client late(info_.port);
  EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace zarvo::bridge
