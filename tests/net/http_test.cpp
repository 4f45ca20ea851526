// The shared client, the retry rule of file downloads and the JSON fetches,
// against the loopback fake server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/module_clock.hpp"
#include "core/runtime.hpp"
#include "net/http.hpp"
#include "net/transfer.hpp"
#include "net_test_util.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/temp_home.hpp"
#include "support/test_http.hpp"

namespace zarvo::net {
namespace {

using namespace std::chrono_literals;
using testing::FakeResponse;
using testing::FakeServer;
using zarvo::test::kSlowdown;
using zarvo::test::CancellableTask;
using zarvo::test::count_part_files;
using zarvo::test::route_slow_body;
using zarvo::test::sha1_of;
using zarvo::test::wait_until;
using zarvo::test::wait_while_server_sends;
using zarvo::test::run_task;
using zarvo::test::slurp;
using zarvo::test::spit;
using zarvo::test::start_download;
using zarvo::test::wait_for_first_bytes;
using zarvo::test::TempDir;

// `n` downloads of 400 kB each that the server sends at 20 kB/s, into `dir`:
// long enough to be under way when a test ends them.
std::vector<DownloadTarget> slow_targets(FakeServer& server, const TempDir& dir, int n) {
  // Each body takes 400000 / 20000 = 20 s to send, so a test that ends its downloads within a
  // second or so catches them mid-body. The prefix route serves any number of names with one
  // handler.
  server.prefix_route("GET", "/s/", [](const testing::FakeRequest&) {
    auto r = FakeResponse::ok(std::string(400000, 's'));
    r.bytes_per_second = 20000;
    return r;
  });
  std::vector<DownloadTarget> targets;
  for (int i = 0; i < n; ++i)
    targets.push_back({.url = server.url("/s/" + std::to_string(i)), .path = dir / ("s" + std::to_string(i))});
  return targets;
}

// Writes the date form that Retry-After uses, in whole seconds of UTC, so times passed in should
// have no fraction that matters. The day and month names come from strftime and so follow the C
// locale set for the process.
std::string http_date(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Every wait of the retry rule goes through the fake clock of the test's own
// client: no test sleeps, and no other client's time moves.
class FakeClockTest : public ::testing::Test {
 protected:
  HttpClient& http() { return client_; }
  // Order matters here: client_ is built from clock_, and members are destroyed in reverse, so the
  // client is gone before the clock it waits on and before the temporary home where the log is
  // read.
  FakeClock clock_;
  zarvo::test::TempHome home_;
  HttpClient client_{clock_};
};

TEST(HttpClient, SendsUserAgentAndAcceptAndReadsTheAnswer) {
  FakeServer server;
  server.start();
  server.route("GET", "/hello", FakeResponse::ok("hi", "text/plain").with_header("X-Thing", "one"));
  auto r = run_task(send(zarvo::test::http(), HttpRequest{.url = server.url("/hello")}));
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_EQ(r->body, "hi");
  // The server sent X-Thing; the client gives it under the lower-case name, the same form in which
  // the retry policy is handed retry-after.
  EXPECT_EQ(r->headers.find("x-thing")->second, "one");
  EXPECT_EQ(r->effective_url, server.url("/hello"));
  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("user-agent"), user_agent());
  EXPECT_EQ(log[0].header("accept"), "*/*");
  EXPECT_TRUE(user_agent().starts_with("ZarvoClient/0.1.0 ("));
}

TEST(HttpClient, MethodsBodiesAndHeaders) {
  FakeServer server;
  server.start();
  // One handler echoes method and body, so the expected answer shows what the server received. It
  // is set for HEAD as well, where it would give "HEAD:"; the check further down that the body is
  // empty holds because an answer to HEAD carries none.
  for (const char* m : {"POST", "PUT", "PATCH", "DELETE", "HEAD"})
    server.route(m, "/m", [](const testing::FakeRequest& r) { return FakeResponse::ok(r.method + ":" + r.body); });
  for (std::string m : {"POST", "PUT", "PATCH", "DELETE"}) {
    HttpRequest req{.method = m, .url = server.url("/m"), .headers = {{"Content-Type", "application/json"}},
                    .body = "{\"a\":1}"};
    auto r = run_task(send(zarvo::test::http(), req));
    ASSERT_TRUE(r.ok()) << m;
    EXPECT_EQ(r->body, m + ":{\"a\":1}");
  }
  auto head = run_task(send(zarvo::test::http(), HttpRequest{.method = "HEAD", .url = server.url("/m")}));
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  auto log = server.requests();
  EXPECT_EQ(log[0].header("content-type"), "application/json");
}

// One client's transfers in turn take over the handle of the one before: each
// must go out as asked, with nothing left of the one before (its method, its
// body, its headers, a HEAD's want of no body).
TEST_F(FakeClockTest, EachTransferIsSentAsItsOwnOnAHandleTakenOver) {
  FakeServer server;
  server.start();
  for (const char* m : {"GET", "POST", "PUT", "HEAD"})
    server.route(m, "/m", [](const testing::FakeRequest& r) { return FakeResponse::ok(r.method + ":" + r.body); });
  // The expected answer is the echo of method and body, so a leftover shows directly: a GET that
  // kept the body of the POST would come back as "GET:post body".
  struct Step {
    HttpRequest request;
    std::string answer;  // the body that comes back
  };
  // The order sets leftovers against requests that would show them: a HEAD after a request with a
  // body and a header, a GET that must receive a body again after the HEAD, and a GET that must
  // send none after the PUT.
  const std::vector<Step> steps{
      {{.method = "POST", .url = server.url("/m"), .headers = {{"X-One", "1"}}, .body = "post body"}, "POST:post body"},
      {{.method = "HEAD", .url = server.url("/m")}, ""},
      {{.url = server.url("/m")}, "GET:"},
      {{.method = "PUT", .url = server.url("/m"), .body = "put body"}, "PUT:put body"},
      {{.url = server.url("/m")}, "GET:"},
  };
  // One client and strictly one request at a time, so that a later step can take over the handle
  // and the order of the log equals the order of the steps.
  for (size_t i = 0; i < steps.size(); ++i) {
    auto r = run_task(send(http(), steps[i].request));
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().render();
    EXPECT_EQ(r->status, 200) << i;
    EXPECT_EQ(r->body, steps[i].answer) << i;
  }
  auto log = server.requests();
  ASSERT_EQ(log.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(log[i].method, steps[i].request.method) << i;
    EXPECT_EQ(log[i].body, steps[i].request.body) << i;
    // Only step 0 asked for X-One; header() gives an empty string for a header that did not come,
    // which is what the other four must show.
    EXPECT_EQ(log[i].header("x-one"), i == 0 ? "1" : "") << i;
    EXPECT_EQ(log[i].header("user-agent"), user_agent()) << i;
  }
}

TEST(HttpClient, FollowsRedirectsAndAnswersEveryStatus) {
  FakeServer server;
  server.start();
  server.route("GET", "/old", FakeResponse::redirect("/new", 301));
  server.route("GET", "/new", FakeResponse::ok("moved here"));
  // send gives a result for an HTTP error status too: 418 is ok() with its body, not a failure.
  // Turning a bad status into an error is left to callers such as get_json.
  server.route("GET", "/teapot", FakeResponse::code(418, "short and stout"));
  auto r = run_task(send(zarvo::test::http(), HttpRequest{.url = server.url("/old")}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "moved here");
  EXPECT_EQ(r->effective_url, server.url("/new"));
  auto t = run_task(send(zarvo::test::http(), HttpRequest{.url = server.url("/teapot")}));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->status, 418);
  EXPECT_EQ(t->body, "short and stout");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
}

TEST_F(FakeClockTest, RefusesEverySchemeButHttpAndHttps) {
  FakeServer server;
  server.start();
  // The two direct addresses and the two redirect targets cover both ways a foreign scheme can
  // come in; a check of the first address alone would let the redirects through.
  server.route("GET", "/to-file", FakeResponse::redirect("file:///etc/hostname"));
  server.route("GET", "/to-ftp", FakeResponse::redirect("ftp://127.0.0.1/x"));
  for (std::string url : {std::string("file:///etc/hostname"), std::string("ftp://127.0.0.1:1/x"),
                          server.url("/to-file"), server.url("/to-ftp")}) {
    auto r = run_task(send(http(), HttpRequest{.url = url}));
    EXPECT_FALSE(r.ok()) << url;
  }
  TempDir dir;
  Status s = run_task(download_file(http(), DownloadTarget{.url = "file:///etc/hostname", .path = dir / "h"}));
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "h"));
}

TEST(HttpClient, ReusesConnections) {
  FakeServer server;
  server.start();
  server.prefix_route("GET", "/f/", [](const testing::FakeRequest& r) { return FakeResponse::ok(r.path); });
  for (int i = 0; i < 10; ++i) {
    // Ten requests, each finished before the next begins, to a server that only this test uses:
    // one accepted connection means each later request took the open one.
    auto r = run_task(send(zarvo::test::http(), HttpRequest{.url = server.url("/f/" + std::to_string(i))}));
    ASSERT_TRUE(r.ok());
  }
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(HttpClient, MaxBodyBytes) {
  FakeServer server;
  server.start();
  server.route("GET", "/big", FakeResponse::ok(std::string(5000, 'b')));
  // The limit is inclusive: a body of 5000 bytes fails with a limit of 4999 and passes with 5000.
  // Going past it is an error, not a shortened body.
  auto small = run_task(send(zarvo::test::http(), HttpRequest{.url = server.url("/big")}, RequestOptions{.max_body_bytes = 4999}));
  EXPECT_FALSE(small.ok());
  auto fits = run_task(send(zarvo::test::http(), HttpRequest{.url = server.url("/big")}, RequestOptions{.max_body_bytes = 5000}));
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->body.size(), 5000u);
}

TEST(HttpClient, HttpsTrustsOnlyKnownCertificates) {
  FakeServer server({.tls = true});
  server.start();
  server.route("GET", "/s", FakeResponse::json(R"({"secure":true})"));
  // Without the test CA (a client on the defaults: the system's store) the
  // certificate is refused.
  HttpClient plain(real_clock());
  auto refused = run_task(send(plain, HttpRequest{.url = server.url("/s")}));
  EXPECT_FALSE(refused.ok());
  // extra_ca_file belongs to this client's options, so the trust has to reach its own connections
  // without touching any global state. get_json then shows that a body can be read over them.
  HttpClient trusting(real_clock(), ClientOptions{.extra_ca_file = FakeServer::ca_file()});
  auto j = run_task(get_json(trusting, server.url("/s")));
  ASSERT_TRUE(j.ok()) << j.error().render();
  EXPECT_EQ((*j)["secure"], true);
  // The trust is that client's own: another client, made after it, still
  // refuses the certificate on a new connection (a second server makes sure
  // the connection is new), and the first one still takes it.
  FakeServer other({.tls = true});
  other.start();
  other.route("GET", "/s", FakeResponse::json("{}"));
  HttpClient later(real_clock());
  EXPECT_FALSE(run_task(send(later, HttpRequest{.url = other.url("/s")})).ok());
  EXPECT_TRUE(run_task(send(trusting, HttpRequest{.url = other.url("/s")})).ok());
}

// Over HTTPS the client takes HTTP/2 where the server offers it, and a batch
// no wider than one lane's share then shares one connection; where only HTTP/1.1 is offered (or over plain
// http) each file comes over HTTP/1.1.
struct ProtocolCase {
  // The protocol is compared with what the server notes for each request, so the table checks what
  // was negotiated and not what the client believes. No row sets http2 without tls.
  const char* name;
  bool tls;
  bool http2;
  const char* protocol;  // as every request arrives
};

class Protocol : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(Protocol, Table) {
  const ProtocolCase& c = GetParam();
  FakeServer server({.tls = c.tls, .http2 = c.http2});
  server.start();
  HttpClient client(real_clock(), ClientOptions{.extra_ca_file = FakeServer::ca_file()});
  // Bodies larger than one frame and one flow-control window.
  auto body_of = [](char which) { return std::string(100'000, which); };
  server.prefix_route("GET", "/o/", [&](const testing::FakeRequest& r) { return FakeResponse::ok(body_of(r.path.back())); });
  TempDir dir;
  std::vector<DownloadTarget> targets;
  for (char which = 'a'; which < 'a' + 8; ++which)
    targets.push_back({.url = server.url(std::string("/o/") + which), .path = dir / std::string(1, which),
                       .sha1 = sha1_of(body_of(which)), .size = 100'000});
  // Eight targets and a width of eight let the files run side by side, 800000 bytes in total. The
  // digests and sizes catch streams whose data got mixed.
  Status s = run_task(download_all(client, targets, 8));
  ASSERT_TRUE(s.ok()) << s.error().render();
  for (const auto& t : targets) EXPECT_EQ(slurp(t.path), body_of(t.url.back()));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), targets.size());
  for (const auto& r : requests) EXPECT_EQ(r.protocol, c.protocol) << r.path;
  if (std::string_view(c.protocol) == "h2") {
    EXPECT_EQ(server.connections_accepted(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Protocol,
                         ::testing::Values(ProtocolCase{"PlainHttp", false, false, "HTTP/1.1"},
                                           ProtocolCase{"HttpsWithHttp1Only", true, false, "HTTP/1.1"},
                                           ProtocolCase{"HttpsOfferingHttp2", true, true, "h2"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpClient, RetryAfterValues) {
  // Both Retry-After forms are measured from a fixed now. A date gives the distance to it (90 s
  // ahead gives 90 s) and a past date gives 0 s, while plain text, an empty value or a negative
  // number gives nothing, which leaves the wait to the back-off. Spaces around a number do not
  // matter.
  auto now = std::chrono::system_clock::from_time_t(1'700'000'000);
  EXPECT_EQ(parse_retry_after("7", now), 7s);
  EXPECT_EQ(parse_retry_after(" 0 ", now), 0s);
  EXPECT_EQ(parse_retry_after(http_date(now + 90s), now), 90s);
  EXPECT_EQ(parse_retry_after(http_date(now - 90s), now), 0s);
  EXPECT_EQ(parse_retry_after("soon", now), std::nullopt);
  EXPECT_EQ(parse_retry_after("", now), std::nullopt);
  EXPECT_EQ(parse_retry_after("-5", now), std::nullopt);
}

// ---- The retry policy of busy answers ----

RetryPolicy policy_of(int attempts, std::function<void(RetryPolicy&)> tweak = {}) {
  // The tweak runs after attempts is set, so a row changes only what it tests and leaves the other
  // settings at their defaults. An empty tweak is skipped, because calling an empty std::function
  // throws.
  RetryPolicy p;
  p.attempts = attempts;
  if (tweak) tweak(p);
  return p;
}

// A value in wait is how long to hold before asking again. Nothing has several causes: the status
// is not a busy one, the attempts are spent, or the server asks for a longer wait than the policy
// accepts.
struct PolicyCase {
  const char* name;
  RetryPolicy policy;
  int attempt;  // the attempt that was answered
  int status;
  std::optional<std::string> retry_after;
  std::optional<std::chrono::milliseconds> wait;  // nothing: answered as it is
};

class BusyRetry : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(BusyRetry, Table) {
  const PolicyCase& c = GetParam();
  const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);
  std::multimap<std::string, std::string> headers;
  if (c.retry_after) headers.emplace("retry-after", *c.retry_after);
  auto got = retry_wait(c.policy, c.attempt, c.status, headers, now);
  ASSERT_EQ(got.has_value(), c.wait.has_value());
  if (got) {
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*got), *c.wait);
  }
}

// The same instant as now in the test body. The date row builds its header from this value, and
// only with both equal does it come to exactly 30 s.
const auto kPolicyNow = std::chrono::system_clock::from_time_t(1'700'000'000);

// The rows follow one rule: a readable Retry-After comes first, then the schedule, then the
// back-off. With file_retry_policy, attempt 1 waits 1 s, attempt 2 waits 2 s, and attempt 3 is the
// last, so nothing follows it. Waits over max_wait are cut, as 86400 s to 120 s. A schedule of 4 s
// and 10 s gives attempt 3 its last entry, 10 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, BusyRetry,
    ::testing::Values(
        PolicyCase{"one_attempt_answers_as_is", RetryPolicy{}, 1, 429, std::nullopt, std::nullopt},
        PolicyCase{"429_backs_off_1s", file_retry_policy(), 1, 429, std::nullopt, 1000ms},
        PolicyCase{"then_2s", file_retry_policy(), 2, 429, std::nullopt, 2000ms},
        PolicyCase{"attempts_spent", file_retry_policy(), 3, 429, std::nullopt, std::nullopt},
        PolicyCase{"503_is_busy", file_retry_policy(), 1, 503, std::nullopt, 1000ms},
        PolicyCase{"503_left_out", policy_of(3, [](RetryPolicy& p) { p.on_503 = false; }), 1, 503, std::nullopt,
                   std::nullopt},
        PolicyCase{"500_is_not_busy", file_retry_policy(), 1, 500, std::nullopt, std::nullopt},
        PolicyCase{"success_is_not_busy", file_retry_policy(), 1, 200, "5", std::nullopt},
        PolicyCase{"retry_after_seconds", file_retry_policy(), 2, 429, "7", 7000ms},
        PolicyCase{"retry_after_date", file_retry_policy(), 1, 503, http_date(kPolicyNow + 30s), 30000ms},
        PolicyCase{"retry_after_cut_to_max", file_retry_policy(), 1, 429, "86400", 120000ms},
        PolicyCase{"retry_after_past_max_gives_up",
                   policy_of(3, [](RetryPolicy& p) {
                     // 3600 s is beyond the 30 s limit. With longer_gives_up the policy then
                     // answers nothing instead of cutting the wait to 30 s and asking a server
                     // that said it would still be busy.
                     p.max_wait = 30s;
                     p.longer_gives_up = true;
                   }),
                   1, 429, "3600", std::nullopt},
        PolicyCase{"retry_after_unreadable_backs_off", file_retry_policy(), 1, 429, "soon", 1000ms},
        PolicyCase{"retry_after_ignored_fixed_wait",
                   policy_of(2, [](RetryPolicy& p) {
                     // With honour_retry_after off the header's 60 s does not matter, so the wait
                     // is the policy's own 4 s.
                     p.backoff = 4s;
                     p.growing = false;
                     p.honour_retry_after = false;
                   }),
                   1, 429, "60", 4000ms},
        PolicyCase{"backoff_cut_to_max", policy_of(30, [](RetryPolicy& p) { p.max_wait = 10s; }), 20, 429,
                   std::nullopt, 10000ms},
        PolicyCase{"schedule_first", policy_of(5, [](RetryPolicy& p) { p.schedule = {4s, 10s}; }), 1, 429,
                   std::nullopt, 4000ms},
        PolicyCase{"schedule_last_repeats", policy_of(5, [](RetryPolicy& p) { p.schedule = {4s, 10s}; }), 3, 429,
                   std::nullopt, 10000ms},
        PolicyCase{"retry_after_before_schedule", policy_of(5, [](RetryPolicy& p) { p.schedule = {4s, 10s}; }), 1,
                   429, "7", 7000ms}),
    [](const auto& info) { return std::string(info.param.name); });

// send(zarvo::test::http(), ) asks a busy server again by the request's policy, on the policy's
// own clock; spent attempts answer the last busy response as it is.
TEST(BusyRetry, SendAsksAgainOnThePolicysClock) {
  FakeServer server;
  server.start();
  // Each request takes the next answer: 429 with 3 s, 503 without a header, then the JSON. The
  // third is the last one that the policy's three attempts allow.
  server.route("GET", "/doc",
               {FakeResponse::retry_after(429, "3"), FakeResponse::code(503), FakeResponse::json(R"({"ok":1})")});
  FakeClock own;
  RequestOptions options;
  options.retry = file_retry_policy();
  // The waits are charged to this clock instead of the one of the shared test client, so the test
  // can read them from slept() and does not sleep itself.
  options.retry->clock = &own;
  auto r = run_task(send(zarvo::test::http(), HttpRequest{.url = server.url("/doc")}, options));
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(server.count("GET", "/doc"), 3u);
  EXPECT_EQ(own.slept(), 5s);  // Retry-After 3 s, then the back-off's 2 s

  server.route("GET", "/busy", FakeResponse::code(429));
  auto busy = run_task(send(zarvo::test::http(), HttpRequest{.url = server.url("/busy")}, options));
  ASSERT_TRUE(busy.ok());
  EXPECT_EQ(busy->status, 429);
  EXPECT_EQ(server.count("GET", "/busy"), 3u);

  // Without a policy: one request, whatever the answer.
  server.route("GET", "/once", FakeResponse::code(429));
  auto once = run_task(send(zarvo::test::http(), HttpRequest{.url = server.url("/once")}));
  EXPECT_EQ(once->status, 429);
  EXPECT_EQ(server.count("GET", "/once"), 1u);
}

// ---- The retry rule ----

struct RetryCase {
  // slept is the sum of the waits over both addresses. The two request counts show how far the
  // download went at each of them, and first_path can be changed so that one row has 404 in its
  // address.
  const char* name;
  std::vector<FakeResponse> first;     // answers of the first address, in order
  std::vector<FakeResponse> fallback;  // answers of the one fallback address (empty: none)
  bool ok;
  size_t first_requests;
  size_t fallback_requests;
  std::chrono::milliseconds slept;
  const char* error_part;  // expected in the error when !ok
  int http_status;         // expected Error::http_status when !ok
  const char* first_path = "/a/file.bin";
};

const std::string kBody = "the right bytes";

FakeResponse good() { return FakeResponse::ok(kBody); }
// The whole body would be 15 + 4000 = 4015 bytes; the server ends it after 2000, so the client
// sees a transfer that broke off rather than a wrong digest.
FakeResponse cut() {
  auto r = FakeResponse::ok(kBody + std::string(4000, 'x'));
  r.cut_after = 2000;
  return r;
}

class RetryRule : public FakeClockTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryRule, Table) {
  const RetryCase& c = GetParam();
  FakeServer server;
  server.start();
  server.route("GET", c.first_path, c.first);
  if (!c.fallback.empty()) server.route("GET", "/b/file.bin", c.fallback);
  TempDir dir;
  // The folder sub does not exist yet, so a successful row also shows that the download makes the
  // folders of its path.
  DownloadTarget t{.url = server.url(c.first_path), .path = dir / "sub/file.bin", .sha1 = sha1_of(kBody)};
  if (!c.fallback.empty()) t.fallback_urls = {server.url("/b/file.bin")};

  Status s = run_task(download_file(http(), t));
  EXPECT_EQ(s.ok(), c.ok) << (s.ok() ? "" : s.error().render());
  EXPECT_EQ(server.count("GET", c.first_path), c.first_requests);
  EXPECT_EQ(server.count("GET", "/b/file.bin"), c.fallback_requests);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock_.slept()), c.slept);
  if (c.ok) {
    EXPECT_EQ(slurp(t.path), kBody);
  } else {
    EXPECT_FALSE(std::filesystem::exists(t.path));
    // The message names the target's first address even when the fallback was the last to fail;
    // the cause of the failure is in the rendered text.
    EXPECT_EQ(s.error().message(), "download " + t.url);
    EXPECT_NE(s.error().render().find(c.error_part), std::string::npos) << s.error().render();
    EXPECT_EQ(s.error().http_status, c.http_status);
  }
  EXPECT_EQ(count_part_files(dir.path()), 0);
}

FakeResponse with_retry_after(int code, std::string v) { return FakeResponse::retry_after(code, std::move(v)); }

// The fake clock's wall time, for Retry-After dates.
const auto kFakeWall = FakeClock().wall();

// How the waits add up: between attempts at one address they are 0.5 s and then 1 s, so three 500s
// cost 1.5 s there and 3 s over two addresses. A 429 or 503 uses the longer busy waits, 1 s then 2
// s, or its Retry-After. A 404 is not asked again and costs no wait; a wrong digest or a cut body
// is tried again like a 500.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetryRule,
    ::testing::Values(
        RetryCase{"404_moves_to_fallback_at_once", {FakeResponse::code(404)}, {good()}, true, 1, 1, 0ms, "", 0},
        RetryCase{"500_twice_then_success", {FakeResponse::code(500), FakeResponse::code(500), good()}, {}, true, 3,
                  0, 1500ms, "", 0},
        RetryCase{"500_everywhere", {FakeResponse::code(500)}, {FakeResponse::code(500)}, false, 3, 3, 3000ms,
                  "HTTP 500 Internal Server Error", 500},
        RetryCase{"429_waits_for_retry_after_seconds", {with_retry_after(429, "7"), good()}, {}, true, 2, 0, 7000ms,
                  "", 0},
        RetryCase{"503_waits_for_retry_after_date",
                  {with_retry_after(503, http_date(kFakeWall + 30s)), good()}, {}, true, 2, 0, 30000ms, "", 0},
        RetryCase{"429_without_retry_after_backs_off", {FakeResponse::code(429), FakeResponse::code(429), good()},
                  {}, true, 3, 0, 3000ms, "", 0},
        RetryCase{"retry_after_is_capped", {with_retry_after(429, "86400"), good()}, {}, true, 2, 0, 120000ms, "",
                  0},
        RetryCase{"cut_mid_body_then_success", {cut(), good()}, {}, true, 2, 0, 500ms, "", 0},
        RetryCase{"sha1_mismatch_every_time", {FakeResponse::ok("wrong bytes")}, {}, false, 3, 0, 1500ms,
                  "sha1 mismatch (", 0},
        RetryCase{"404_in_the_address_text_is_not_a_404",
                  {FakeResponse::code(500), FakeResponse::code(500), good()}, {}, true, 3, 0, 1500ms, "", 0,
                  "/404/file.bin"},
        RetryCase{"404_everywhere", {FakeResponse::code(404)}, {FakeResponse::code(404)}, false, 1, 1, 0ms,
                  "HTTP 404 Not Found", 404}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Bodies past what the target allows ----

struct OversizeCase {
  // Without a declared size the cap from the client's limits applies. chunked takes away the
  // length header, so the client can only find the excess by counting what arrives.
  const char* name;
  std::optional<uint64_t> size;    // the target's declared size
  size_t served;                   // bytes the server sends
  bool chunked;                    // without a Content-Length
  bool fallback_right;             // a fallback address serves the declared bytes
  bool ok;
  const char* error_part;
};

class Oversize : public FakeClockTest, public ::testing::WithParamInterface<OversizeCase> {
 protected:
  // Its own cap on a body of no declared size, on the fixture's fake clock.
  HttpClient capped_{clock_, ClientOptions{.limits = {.undeclared_file_cap = 1000}}};
};

// A body that passes the declared size (or, with none, the cap) ends there:
// the attempt fails at once, is not repeated at that address, and leaves no
// file; a right fallback still serves the file.
TEST_P(Oversize, Table) {
  const OversizeCase& c = GetParam();
  FakeServer server;
  server.start();
  const std::string body(c.served, 'o');
  auto r = FakeResponse::ok(body);
  r.chunked = c.chunked;
  server.route("GET", "/big", r);
  const std::string right(c.size.value_or(10), 'r');
  server.route("GET", "/right", FakeResponse::ok(right));
  TempDir dir;
  DownloadTarget t{.url = server.url("/big"), .path = dir / "f.bin", .size = c.size};
  if (c.fallback_right) t.fallback_urls = {server.url("/right")};

  Status s = run_task(download_file(capped_, t));
  EXPECT_EQ(s.ok(), c.ok) << (s.ok() ? "" : s.error().render());
  // Exactly one request even on failure: a body that is too large would be so again, so only the
  // next address can help.
  EXPECT_EQ(server.count("GET", "/big"), 1u);
  if (c.ok) {
    EXPECT_EQ(slurp(t.path), c.fallback_right ? right : body);
  } else {
    EXPECT_FALSE(std::filesystem::exists(t.path));
    EXPECT_NE(s.error().render().find(c.error_part), std::string::npos) << s.error().render();
    // Stopped early: the server could hand over little more than the socket buffers hold.
    if (c.served >= (64u << 20)) {
      EXPECT_LT(server.body_bytes_sent(), c.served / 2);
    }
  }
  EXPECT_EQ(count_part_files(dir.path()), 0);
}

// The limits are inclusive: 10 of 10 and 1000 of 1000 bytes pass, 11 and 1001 fail. The expected
// texts name the limit that was passed, the declared size or the cap.
INSTANTIATE_TEST_SUITE_P(
    Cases, Oversize,
    ::testing::Values(
        OversizeCase{"declared_10_served_64_MiB_with_length", 10, 64u << 20, false, false, false,
                     "větší než ohlášených 10 bajtů"},
        OversizeCase{"declared_10_served_64_MiB_chunked", 10, 64u << 20, true, false, false,
                     "větší než ohlášených 10 bajtů"},
        OversizeCase{"declared_10_served_11", 10, 11, true, false, false, "větší než ohlášených 10 bajtů"},
        OversizeCase{"declared_exactly", 10, 10, true, false, true, ""},
        OversizeCase{"oversized_then_right_fallback", 10, 5000, false, true, true, ""},
        OversizeCase{"undeclared_past_the_cap", std::nullopt, 1001, true, false, false, "větší než 1000 bajtů"},
        OversizeCase{"undeclared_at_the_cap", std::nullopt, 1000, true, false, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeClockTest, Sha1ComparedIgnoringCase) {
  FakeServer server;
  server.start();
  server.route("GET", "/f", good());
  TempDir dir;
  std::string upper = sha1_of(kBody);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Status s = run_task(download_file(http(), DownloadTarget{.url = server.url("/f"), .path = dir / "f", .sha1 = upper}));
  EXPECT_TRUE(s.ok());
}

TEST_F(FakeClockTest, SendFailureGoesThroughAllAttemptsAndLogs) {
  TempDir dir;
  // Nothing listens on port 1.
  DownloadTarget t{.url = "http://127.0.0.1:1/x", .path = dir / "x"};
  Status s = run_task(download_file(http(), t));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "download http://127.0.0.1:1/x");
  // For a single file a refused connection is a failed attempt like any other: three attempts with
  // 0.5 s and 1 s between them. A batch acts differently and gives up without waiting.
  EXPECT_EQ(clock_.slept(), 1500ms);
  std::string log = slurp(home_.product_config() / "launcher.log");
  EXPECT_NE(log.find("download failed http://127.0.0.1:1/x: "), std::string::npos) << log;
}

// ---- Present files ----

struct PresentCase {
  const char* name;
  std::string existing;
  std::optional<uint64_t> size;
  bool fetched;
};

class PresentFile : public ::testing::TestWithParam<PresentCase> {};

TEST_P(PresentFile, Table) {
  const auto& c = GetParam();
  FakeServer server;
  server.start();
  server.route("GET", "/p", FakeResponse::ok("fresh"));
  TempDir dir;
  spit(dir / "p", c.existing);
  // verify_present is not set, so what is on disk is judged by its size alone, or by being
  // non-empty where no size is declared. The SHA-1 is that of "fresh", yet five wrong bytes are
  // kept.
  DownloadTarget t{.url = server.url("/p"), .path = dir / "p", .sha1 = sha1_of("fresh"), .size = c.size};
  auto done = std::make_shared<std::atomic<uint64_t>>(0);
  auto control = make_control();
  Status s = run_task(download_file_with_progress(zarvo::test::http(), t, done, control));
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(server.count("GET", "/p"), c.fetched ? 1u : 0u);
  EXPECT_EQ(slurp(t.path), c.fetched ? "fresh" : c.existing);
  // A kept file counts with its bytes on disk: "xxxxx" adds 5 and "old" adds 3. A fetched one
  // counts 5 for "fresh", with nothing added for the old file.
  EXPECT_EQ(done->load(), c.fetched ? 5u : c.existing.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, PresentFile,
                         ::testing::Values(PresentCase{"right_size_wrong_content_is_kept", "xxxxx", 5, false},
                                           PresentCase{"no_size_nonempty_is_kept", "old", std::nullopt, false},
                                           PresentCase{"no_size_empty_is_fetched", "", std::nullopt, true},
                                           PresentCase{"wrong_size_is_fetched", "old", 5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A target that verifies what is present keeps a file only when its digest
// (SHA-512 before SHA-1) matches; a fetched body is checked against the same
// digest, so a wrong SHA-512 fails even when the SHA-1 is right.
struct VerifiedCase {
  const char* name;
  std::optional<std::string> existing;
  bool sha512_right;  // the target's SHA-512 is the served body's (else a wrong one)
  bool with_sha512;
  bool present;       // target_present before the download
  size_t fetched;     // requests (a wrong body is tried again by the retry rule)
  bool ok;
};

class VerifiedPresent : public FakeClockTest, public ::testing::WithParamInterface<VerifiedCase> {};

TEST_P(VerifiedPresent, Table) {
  const auto& c = GetParam();
  FakeServer server;
  server.start();
  server.route("GET", "/v", FakeResponse::ok("fresh"));
  TempDir dir;
  if (c.existing) spit(dir / "v", *c.existing);
  DownloadTarget t{.url = server.url("/v"), .path = dir / "v", .sha1 = sha1_of("fresh"), .size = 5};
  // The wrong digest is a well-formed SHA-512, that of "other", so it fails by comparison and not
  // by its form; the SHA-1 set above stays right.
  if (c.with_sha512) t.sha512 = digest::hex(digest::Algo::sha512, c.sha512_right ? "fresh" : "other");
  t.verify_present = true;
  // Asked before the download, since a successful one would make the file present. verify_present
  // makes the content count here, so a right size is not enough.
  EXPECT_EQ(run_task(target_present(t)), c.present);
  Status s = run_task(download_file(http(), t));
  EXPECT_EQ(s.ok(), c.ok) << (s ? "" : s.error().render());
  EXPECT_EQ(server.count("GET", "/v"), c.fetched);
  const std::string left = c.ok ? "fresh" : c.existing.value_or("<none>");
  EXPECT_EQ(std::filesystem::exists(t.path) ? slurp(t.path) : "<none>", left);
  EXPECT_EQ(count_part_files(dir.path()), 0);
}

// The SHA-512 decides where one is given: in the last row the fetched body has the listed size and
// SHA-1 but not the listed SHA-512, so it is refused on three attempts and "xxxxx" stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifiedPresent,
    ::testing::Values(VerifiedCase{"right_size_wrong_content_is_replaced", "xxxxx", true, true, false, 1, true},
                      VerifiedCase{"sha1_only_wrong_content_is_replaced", "xxxxx", false, false, false, 1, true},
                      VerifiedCase{"right_content_is_kept", "fresh", true, true, true, 0, true},
                      VerifiedCase{"missing_is_fetched_and_checked", std::nullopt, true, true, false, 1, true},
                      VerifiedCase{"wrong_sha512_fails_and_keeps_the_old_file", "xxxxx", false, true, false, 3,
                                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// A body is hashed by its writer piece by piece (128 KiB gathered per piece,
// the rest at the commit): bodies around the piece size and over several
// pieces, with each digest kind, are placed only when the digest of all their
// bytes in order is the listed one; a body whose last byte differs is refused
// and leaves nothing behind.
struct PieceDigestCase {
  const char* name;
  size_t size;
  digest::Algo algo;
  bool last_byte_wrong;  // the served body differs from the listed one in its last byte
};

class PieceDigest : public FakeClockTest, public ::testing::WithParamInterface<PieceDigestCase> {};

TEST_P(PieceDigest, Table) {
  const auto& c = GetParam();
  std::string listed(c.size, '\0');
  // i * 131 alone would repeat after 256 bytes and make the full pieces alike; i / 4093 shifts the
  // pattern as it goes, by about 32 per piece, so neighbouring pieces differ and swapping or
  // repeating one changes the digest.
  for (size_t i = 0; i < listed.size(); ++i) listed[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
  std::string served = listed;
  // Flipping the lowest bit gives a different byte and keeps the size, so the size check cannot
  // catch it and only the digest can. back() needs a non-empty string, hence the guard.
  if (c.last_byte_wrong && !served.empty()) served.back() = static_cast<char>(served.back() ^ 1);
  FakeServer server;
  server.start();
  server.route("GET", "/p", FakeResponse::ok(served));
  TempDir dir;
  DownloadTarget t{.url = server.url("/p"), .path = dir / "p", .size = c.size};
  const std::string want = digest::hex(c.algo, listed);
  if (c.algo == digest::Algo::sha1) t.sha1 = want;
  else if (c.algo == digest::Algo::sha256) t.sha256 = want;
  else t.sha512 = want;
  Status s = run_task(download_file(http(), t));
  EXPECT_EQ(s.ok(), !c.last_byte_wrong) << (s ? "" : s.error().render());
  if (c.last_byte_wrong) {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().sys, std::errc::illegal_byte_sequence) << s.error().render();
    EXPECT_FALSE(std::filesystem::exists(t.path));
  } else {
    EXPECT_EQ(slurp(t.path), listed);
  }
  EXPECT_EQ(count_part_files(dir.path()), 0);
}

// Has to match the writer's piece size for the edge rows to lie at the edge: 131071, 131072 and
// 131073 bytes. The largest body is 9 * 131072 + 4321 = 1183969 bytes, nine full pieces and a
// rest.
constexpr size_t kPiece = 128 * 1024;
INSTANTIATE_TEST_SUITE_P(
    Cases, PieceDigest,
    ::testing::Values(PieceDigestCase{"one_byte_sha1", 1, digest::Algo::sha1, false},
                      PieceDigestCase{"just_under_a_piece_sha512", kPiece - 1, digest::Algo::sha512, false},
                      PieceDigestCase{"one_piece_sha256", kPiece, digest::Algo::sha256, false},
                      PieceDigestCase{"piece_and_a_byte_sha1", kPiece + 1, digest::Algo::sha1, false},
                      PieceDigestCase{"many_pieces_sha512", 9 * kPiece + 4321, digest::Algo::sha512, false},
                      PieceDigestCase{"many_pieces_wrong_last_byte_sha512", 9 * kPiece + 4321,
                                      digest::Algo::sha512, true},
                      PieceDigestCase{"small_wrong_last_byte_sha1", 1000, digest::Algo::sha1, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeClockTest, HttpsOnlyRefusesAPlainDownload) {
  FakeServer server;
  server.start();
  server.route("GET", "/h", FakeResponse::ok("fresh"));
  TempDir dir;
  RequestOptions options;
  options.https_only = true;
  Status s = run_task(download_file(http(), DownloadTarget{.url = server.url("/h"), .path = dir / "h"}, options));
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(server.count("GET", "/h"), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "h"));
}

// ---- Part files ----

TEST(PartFiles, FullNamePlusPartPlusUniqueSuffix) {
  // Two calls for one path must give different names, or two downloads of the same file would
  // write into each other. The part file lies in the target's own folder, where a rename into
  // place stays within one directory.
  auto a = part_file_for("/x/versions/1.21.4/1.21.4.jar");
  auto b = part_file_for("/x/versions/1.21.4/1.21.4.jar");
  auto j = part_file_for("/x/versions/1.21.4/1.21.4.json");
  EXPECT_EQ(a.parent_path(), "/x/versions/1.21.4");
  // The suffix goes after the full name, not in place of the extension: otherwise 1.21.4.jar and
  // 1.21.4.json would share one stem.
  EXPECT_TRUE(a.filename().string().starts_with("1.21.4.jar.part")) << a;
  EXPECT_TRUE(j.filename().string().starts_with("1.21.4.json.part")) << j;
  EXPECT_NE(a, b);
  auto h = part_file_for("/objects/ab/abcdef");
  EXPECT_TRUE(h.filename().string().starts_with("abcdef.part")) << h;
}

TEST(PartFiles, ConcurrentDownloadsOfOnePathDoNotMix) {
  FakeServer server;
  server.start();
  std::string x(20000, 'x'), y(20000, 'y');
  auto slow_x = FakeResponse::ok(x);
  slow_x.bytes_per_second = 100000;
  auto slow_y = FakeResponse::ok(y);
  slow_y.bytes_per_second = 100000;
  server.route("GET", "/x", slow_x);
  server.route("GET", "/y", slow_y);
  TempDir dir;
  auto path = dir / "same.jar";
  rt::TaskScope downloads{"test downloads"};
  auto fx = start_download(downloads, DownloadTarget{.url = server.url("/x"), .path = path, .sha1 = sha1_of(x)});
  auto fy = start_download(downloads, DownloadTarget{.url = server.url("/y"), .path = path, .sha1 = sha1_of(y)});
  Status sx = fx.get();
  Status sy = fy.get();
  EXPECT_TRUE(sx.ok()) << (sx.ok() ? "" : sx.error().render());
  EXPECT_TRUE(sy.ok()) << (sy.ok() ? "" : sy.error().render());
  std::string got = slurp(path);
  // Whichever finishes last takes the path; either whole body is right, and a mixture of x and y
  // is not. Each download has its own digest to meet, so both report success.
  EXPECT_TRUE(got == x || got == y);
  EXPECT_EQ(count_part_files(dir.path()), 0);
}

// ---- Progress, pause and cancel ----

TEST_F(FakeClockTest, CancelBeforeStartSendsNothing) {
  FakeServer server;
  server.start();
  server.route("GET", "/f", good());
  TempDir dir;
  auto done = std::make_shared<std::atomic<uint64_t>>(0);
  auto control = make_control();
  // The control is cancelled before the task exists, so the download has to look at it before its
  // first request; a check made only during the transfer would let one out.
  control->cancel();
  Status s = run_task(download_file_with_progress(http(), DownloadTarget{.url = server.url("/f"), .path = dir / "f"}, done,
                                                  control));
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().canceled);
  EXPECT_EQ(s.error().render(), "canceled");
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(FakeClockTest, FailedAttemptBytesAreTakenBack) {
  FakeServer server;
  server.start();
  // The first answer breaks off after 2000 bytes, the second is the whole of kBody with 15. done
  // must end at 15; with the failed attempt's bytes left in, it could reach 2015.
  server.route("GET", "/f", {cut(), good()});
  TempDir dir;
  auto done = std::make_shared<std::atomic<uint64_t>>(0);
  auto control = make_control();
  Status s = run_task(download_file_with_progress(http(), DownloadTarget{.url = server.url("/f"), .path = dir / "f"}, done,
                                                  control));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(server.count("GET", "/f"), 2u);
  EXPECT_EQ(done->load(), kBody.size());
}

TEST(Progress, PauseHoldsAndResumeFinishes) {
  FakeServer server;
  server.start();
  // 200000 bytes at 40000 per second take 5 s, so the pause falls well inside the transfer; 8000
  // bytes at that rate are about 200 ms.
  std::string body = route_slow_body(server, "/slow", 200000, 40000, 'p');
  TempDir dir;
  auto done = std::make_shared<std::atomic<uint64_t>>(0);
  auto control = make_control();
  rt::TaskScope downloads{"test downloads"};
  auto result = start_download(downloads, DownloadTarget{.url = server.url("/slow"), .path = dir / "slow"}, done, control);
  wait_for_first_bytes(done);
  control->pause();
  // A write already under way may still count; after that nothing arrives,
  // although the server goes on sending into the socket buffers.
  wait_while_server_sends(server, 8000);
  uint64_t held = done->load();
  wait_while_server_sends(server, 8000);
  EXPECT_EQ(done->load(), held);
  // The pause must have come before the end; with a finished body, the check that the count stands
  // still would prove nothing.
  EXPECT_LT(held, body.size());
  control->resume();
  Status s = result.get();
  ASSERT_TRUE(s.ok()) << s.error().render();
  EXPECT_EQ(done->load(), body.size());
  EXPECT_EQ(slurp(dir / "slow"), body);
}

// Every way a download ends early: within 100 ms of the request, with nothing
// left on disk and no bytes counted.
struct EarlyEndCase {
  const char* name;
  bool pause_first;  // held by its pause when the end comes
  enum { control, slot, deadline } how;
};

class EarlyEnd : public ::testing::TestWithParam<EarlyEndCase> {};

TEST_P(EarlyEnd, Table) {
  const auto& c = GetParam();
  FakeServer server;
  server.start();
  // The full body would take 20 s, far beyond the times measured here, so the download cannot end
  // by itself first.
  route_slow_body(server, "/slow", 400000, 20000, 'c');
  TempDir dir;
  auto done = std::make_shared<std::atomic<uint64_t>>(0);
  auto control = make_control();
  DownloadTarget target{.url = server.url("/slow"), .path = dir / "slow"};
  std::chrono::steady_clock::time_point end_at;
  std::optional<CancellableTask<Status>> task;
  if (c.how == EarlyEndCase::deadline) {
    // The deadline is an instant fixed before the start, so connecting counts towards it as well.
    // The first bytes must arrive before it passes, or the pause in the paused row would come too
    // late to matter.
    end_at = std::chrono::steady_clock::now() + 600ms * kSlowdown;
    // The options also carry the control for pausing.
    RequestOptions options{.deadline = end_at, .control = control};
    // The lambda captures nothing and takes its values as parameters, because a coroutine keeps
    // its parameters in its own frame, while captures would stay in the temporary lambda object,
    // gone once this statement ends.
    task.emplace([](DownloadTarget t, RequestOptions o, DoneCounter) -> rt::Task<Status> {
      co_return co_await download_file(zarvo::test::http(), t, o);
    }(target, options, done));
  } else {
    task.emplace(download_file_with_progress(zarvo::test::http(), target, done, control));
  }
  // Without this wait the end could arrive before the request was sent, and the test would miss
  // the case of a body on its way.
  ASSERT_TRUE(wait_until([&] { return server.body_bytes_sent() > 0; }));
  if (c.pause_first) control->pause();
  if (c.how == EarlyEndCase::control) {
    end_at = std::chrono::steady_clock::now();
    control->cancel();
  } else if (c.how == EarlyEndCase::slot) {
    end_at = std::chrono::steady_clock::now();
    task->cancel();
  }
  ASSERT_EQ(task->future().wait_for(10s * kSlowdown), std::future_status::ready);
  auto ended = std::chrono::steady_clock::now();
  Status s = task->get();
  EXPECT_LT(ended - end_at, 100ms * kSlowdown);
  ASSERT_FALSE(s.ok());
  if (c.how == EarlyEndCase::deadline) {
    // A passed deadline is not a cancel: canceled stays false and the error code says timed out,
    // so callers can tell the two apart.
    EXPECT_FALSE(s.error().canceled);
    EXPECT_EQ(s.error().sys, std::errc::timed_out) << s.error().render();
  } else {
    EXPECT_TRUE(s.error().canceled);
    EXPECT_EQ(s.error().render(), "canceled");
  }
  // An early end must not be taken for a failed attempt: the retry rule would otherwise ask again
  // and the count would go past 1.
  EXPECT_EQ(server.count("GET", "/slow"), 1u);
  EXPECT_EQ(done->load(), 0u);
  EXPECT_EQ(count_part_files(dir.path()), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "slow"));
}

// Each way comes with and without the pause, because a held transfer passes on no data and so
// cannot rely on the next bytes to notice that it should end.
INSTANTIATE_TEST_SUITE_P(Cases, EarlyEnd,
                         ::testing::Values(EarlyEndCase{"control_cancel", false, EarlyEndCase::control},
                                           EarlyEndCase{"control_cancel_while_paused", true, EarlyEndCase::control},
                                           EarlyEndCase{"cancellation_slot", false, EarlyEndCase::slot},
                                           EarlyEndCase{"cancellation_slot_while_paused", true, EarlyEndCase::slot},
                                           EarlyEndCase{"deadline", false, EarlyEndCase::deadline},
                                           EarlyEndCase{"deadline_while_paused", true, EarlyEndCase::deadline}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Cancellation, SendCanceledThroughItsSlotMidBody) {
  FakeServer server;
  server.start();
  route_slow_body(server, "/slow", 400000, 20000);
  CancellableTask<Result<HttpResponse>> task(send(zarvo::test::http(), HttpRequest{.url = server.url("/slow")}));
  ASSERT_TRUE(wait_until([&] { return server.body_bytes_sent() > 0; }));
  auto t0 = std::chrono::steady_clock::now();
  task.cancel();
  ASSERT_EQ(task.future().wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  auto r = task.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().canceled);
}

TEST(Deadline, SlowServerFailsAtTheDeadline) {
  FakeServer server;
  server.start();
  // 200 B/s passes the low-speed limit: only the deadline ends it.
  route_slow_body(server, "/m.json", 100000, 200, ' ');
  RequestOptions options;
  options.within(400ms);
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_task(get_json(zarvo::test::http(), server.url("/m.json"), options));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().sys, std::errc::timed_out);
  // The lower bound shows that the deadline, and not some earlier failure, ended the request. It
  // is a little under 400 ms because the deadline was set just before t0 was taken.
  EXPECT_GE(took, 390ms);
  EXPECT_LT(took, 1500ms * kSlowdown);
  // The message says what was attempted, while root() gives the cause at the bottom of the chain,
  // here the text about the late answer.
  EXPECT_EQ(r.error().message(), "GET " + server.url("/m.json"));
  EXPECT_EQ(r.error().root(), "Server neodpověděl včas");
}

TEST(Deadline, PastDeadlineSendsNothing) {
  FakeServer server;
  server.start();
  server.route("GET", "/x", FakeResponse::ok("x"));
  auto r = run_task(send(zarvo::test::http(), HttpRequest{.url = server.url("/x")},
                         RequestOptions{.deadline = std::chrono::steady_clock::now() - 1ms}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().sys, std::errc::timed_out);
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST(Options, ExtraHeadersAreSent) {
  FakeServer server;
  server.start();
  server.route("GET", "/h", FakeResponse::ok("h"));
  HttpRequest req{.url = server.url("/h"), .headers = {{"X-One", "1"}}};
  auto r = run_task(send(zarvo::test::http(), req, RequestOptions{.headers = {{"X-Api-Key", "k"}}}));
  ASSERT_TRUE(r.ok());
  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("x-one"), "1");
  EXPECT_EQ(log[0].header("x-api-key"), "k");
}

TEST(OwnClient, StopEndsOutstandingRequestsAsCanceled) {
  FakeServer server;
  server.start();
  route_slow_body(server, "/slow", 400000, 20000);
  server.route("GET", "/quick", FakeResponse::ok("quick"));
  HttpClient client;
  auto quick = run_task(client.send(HttpRequest{.url = server.url("/quick")}));
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(quick->body, "quick");
  auto slow = std::async(std::launch::async, [&] { return run_task(client.send(HttpRequest{.url = server.url("/slow")})); });
  ASSERT_TRUE(wait_until([&] { return server.body_bytes_sent() > 0; }));
  auto t0 = std::chrono::steady_clock::now();
  client.stop();
  auto r = slow.get();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().canceled);
  // Later requests are never sent.
  auto later = run_task(client.send(HttpRequest{.url = server.url("/quick")}));
  ASSERT_FALSE(later.ok());
  EXPECT_TRUE(later.error().canceled);
  EXPECT_EQ(server.count("GET", "/quick"), 1u);
  client.stop();  // twice is harmless
}

// Two clients share no lane, no wake and no signal: whatever ends, holds or
// stops one client's transfer (its control's cancel or resume, its caller's
// cancellation, the client's stop) never wakes the other's lanes, and the
// other's request, held by its server meanwhile, completes untouched.
struct ClientsApartCase {
  // a_canceled and a_woken are separate because they do not go together: resume wakes the lanes
  // without ending anything, and stop ends the request without raising the wake count.
  const char* name;
  enum class Act { control_cancel, control_resume, slot_cancel, stop } act;
  bool a_canceled;  // the first client's request ends as canceled
  bool a_woken;     // the first client's own lanes are woken
};

class ClientsApart : public ::testing::TestWithParam<ClientsApartCase> {};

TEST_P(ClientsApart, OneClientsSignalsNeverReachTheOther) {
  const ClientsApartCase& c = GetParam();
  FakeServer server;
  server.start();
  std::mutex m;
  std::map<std::string, std::function<void(FakeResponse)>> held;
  // A deferred route is handed a reply function instead of returning an answer, so each request
  // stays open until release() calls it. The map is shared between the handler and the test's
  // thread, hence the lock on both sides.
  server.deferred_prefix_route("GET", "/held/", [&](const testing::FakeRequest& r, std::function<void(FakeResponse)> reply) {
    std::lock_guard lock(m);
    held[r.path] = std::move(reply);
  });
  auto release = [&](const std::string& path) {
    // The reply is taken out under the lock but called after it, so the callback does not run
    // while m is held. A path with no request gives an empty function, which is skipped.
    std::function<void(FakeResponse)> reply;
    {
      std::lock_guard lock(m);
      reply = std::move(held[path]);
    }
    if (reply) reply(FakeResponse::ok("answer of " + path));
  };
  HttpClient a(real_clock());
  HttpClient b(real_clock());
  auto control = make_control();
  CancellableTask<Result<HttpResponse>> on_a(
      send(a, HttpRequest{.url = server.url("/held/a")}, RequestOptions{.control = control}));
  CancellableTask<Result<HttpResponse>> on_b(send(b, HttpRequest{.url = server.url("/held/b")}));
  // Both requests must be at the server before the epochs are read; otherwise a wake that belongs
  // to starting them could fall into the measured span.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(m);
    return held.size() == 2;
  }));
  // A larger epoch later means that the client's lanes were woken in between; an equal one means
  // they were not.
  const uint64_t a_before = net::detail::waker_of(a)->epoch();
  const uint64_t b_before = net::detail::waker_of(b)->epoch();
  switch (c.act) {
    case ClientsApartCase::Act::control_cancel: control->cancel(); break;
    case ClientsApartCase::Act::control_resume:
      // The request is already waiting for its answer, so pausing and resuming it must not end it;
      // it completes once /held/a is released.
      control->pause();
      control->resume();
      break;
    case ClientsApartCase::Act::slot_cancel: on_a.cancel(); break;
    case ClientsApartCase::Act::stop: a.stop(); break;
  }
  if (c.a_canceled) {
    // The end of the first request is awaited before the epochs are compared, so its effects have
    // taken place. Where nothing is canceled, the answer is still held back and there is nothing
    // to wait for.
    ASSERT_EQ(on_a.future().wait_for(10s * kSlowdown), std::future_status::ready);
    auto r = on_a.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().canceled) << r.error().render();
  }
  EXPECT_EQ(net::detail::waker_of(a)->epoch() > a_before, c.a_woken);
  EXPECT_EQ(net::detail::waker_of(b)->epoch(), b_before) << "the other client's lanes were woken";
  release("/held/b");
  auto rb = on_b.get();
  ASSERT_TRUE(rb.ok()) << rb.error().render();
  EXPECT_EQ(rb->body, "answer of /held/b");
  // Also called when the first request was canceled: the server still holds its reply function,
  // and calling it settles that request, though nobody reads the answer.
  release("/held/a");
  if (!c.a_canceled) {
    auto ra = on_a.get();
    ASSERT_TRUE(ra.ok()) << ra.error().render();
    EXPECT_EQ(ra->body, "answer of /held/a");
  }
  EXPECT_EQ(net::detail::waker_of(b)->epoch(), b_before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientsApart,
    ::testing::Values(ClientsApartCase{"control_cancel", ClientsApartCase::Act::control_cancel, true, true},
                      ClientsApartCase{"control_resume", ClientsApartCase::Act::control_resume, false, true},
                      ClientsApartCase{"slot_cancel", ClientsApartCase::Act::slot_cancel, true, true},
                      ClientsApartCase{"stop", ClientsApartCase::Act::stop, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The client's lanes are its own threads: they start with it, and stop()
// ends a batch spread over all of them as canceled, sends nothing more and
// joins every lane.
TEST(OwnClient, StopEndsABatchOnEveryLaneAndJoinsThem) {
  // Counts this process's threads by name through /proc, which exists on Linux only. The comm file
  // ends in a newline, so the comparison includes it. Lanes of any other living client are counted
  // too, which is why the test compares with a count taken before.
  auto lane_threads = [] {
    size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string name = slurp(task.path() / "comm");
      if (name == "zarvo-http\n") ++n;
    }
    return n;
  };
  FakeServer server;
  server.start();
  TempDir dir;
  // 128 targets with a width of 64 leave half of them waiting; the check at the end that only 64
  // requests came shows that none of those started.
  std::vector<DownloadTarget> targets = slow_targets(server, dir, 128);
  // The pools first, as the App makes them: a thread takes the name of the
  // thread that starts it, and a pool first used from a lane would carry it.
  (void)rt::workers();
  (void)rt::blocking_pool();
  const size_t before = lane_threads();
  FakeClock clock;
  HttpClient client(clock, ClientOptions{.lanes = 4});
  EXPECT_EQ(lane_threads(), before + 4);
  CancellableTask<Status> task(download_all(client, targets, 64));
  // 64 transfers under way: four lanes' shares of sixteen.
  ASSERT_TRUE(wait_until([&] { return server.requests().size() == 64u && server.body_bytes_sent() > 0; }));
  auto t0 = std::chrono::steady_clock::now();
  client.stop();
  ASSERT_EQ(task.future().wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s * kSlowdown);
  Status s = task.get();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().canceled);
  // stop() must have joined the lanes, not only asked them to end: a thread still on its way out
  // could show in /proc and make the count too high.
  EXPECT_EQ(lane_threads(), before);
  EXPECT_EQ(server.requests().size(), 64u);
  EXPECT_EQ(count_part_files(dir.path()), 0);
}

// The free functions run on the client they are given and on no other: a
// stopped client refuses them as cancelled (nothing is sent) while another
// client serves the same requests.
TEST(OwnClient, FreeFunctionsRunOnTheClientTheyAreGiven) {
  FakeServer server;
  server.start();
  server.route("GET", "/x", FakeResponse::ok("x"));
  server.route("GET", "/j.json", FakeResponse::json(R"({"a":1})"));
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "own-client-free-functions";
  std::filesystem::create_directories(dir);
  HttpClient stopped;
  stopped.stop();
  HttpClient live;
  auto refused = run_task(send(stopped, HttpRequest{.url = server.url("/x")}));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().canceled);
  auto no_json = run_task(get_json(stopped, server.url("/j.json")));
  ASSERT_FALSE(no_json.ok());
  EXPECT_TRUE(no_json.error().canceled);
  Status no_file = run_task(download_file(stopped, DownloadTarget{.url = server.url("/x"), .path = dir / "x"}));
  ASSERT_FALSE(no_file.ok());
  EXPECT_TRUE(no_file.error().canceled);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));

  EXPECT_TRUE(run_task(send(live, HttpRequest{.url = server.url("/x")})).ok());
  auto json = run_task(get_json(live, server.url("/j.json")));
  ASSERT_TRUE(json.ok()) << json.error().render();
  EXPECT_EQ((*json)["a"], 1);
  EXPECT_TRUE(run_task(download_file(live, DownloadTarget{.url = server.url("/x"), .path = dir / "x"})).ok());
  EXPECT_EQ(slurp(dir / "x"), "x");
  live.stop();
  std::filesystem::remove_all(dir);
}

// A stalled transfer fails on the low-speed limit; a held one does not.
class LowSpeed : public ::testing::Test {
 protected:
  // The limit is reached when the rate stays below 1000 bytes per second for 1 s. Both tests of
  // the fixture depend on these numbers: one stays under the rate, the other is held for longer
  // than the window.
  HttpClient client_{real_clock(),
                     ClientOptions{.limits = {.connect_secs = 15, .low_speed_bytes = 1000, .low_speed_secs = 1}}};
};

TEST_F(LowSpeed, StalledTransferFails) {
  FakeServer server;
  server.start();
  auto stall = FakeResponse::ok(std::string(100000, 's'));
  // 100 bytes per second is a tenth of the limit. The whole body would need 1000 s, so an end
  // within 10 s cannot come from the body being complete.
  stall.bytes_per_second = 100;
  server.route("GET", "/stall", stall);
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_task(send(client_, HttpRequest{.url = server.url("/stall")}));
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST_F(LowSpeed, HeldTimeDoesNotCount) {
  FakeServer server;
  server.start();
  std::string body(30000, 'h');
  auto r = FakeResponse::ok(body);
  r.bytes_per_second = 30000;
  server.route("GET", "/h", r);
  TempDir dir;
  auto done = std::make_shared<std::atomic<uint64_t>>(0);
  auto control = make_control();
  rt::TaskScope downloads{"test downloads"};
  auto result =
      start_download(downloads, DownloadTarget{.url = server.url("/h"), .path = dir / "h"}, done, control, &client_);
  wait_for_first_bytes(done);
  control->pause();
  // The held time itself is what this test is about: it must outlast the
  // 1 s low-speed window.
  std::this_thread::sleep_for(2500ms);
  control->resume();
  Status s = result.get();
  EXPECT_TRUE(s.ok()) << s.error().render();
  // One request: had the hold been taken for a stall, the retry rule would have fetched the file
  // again, and the content alone would not show it.
  EXPECT_EQ(server.count("GET", "/h"), 1u);
  EXPECT_EQ(slurp(dir / "h"), body);
}

// ---- Many files ----

TEST(DownloadAll, FetchesMissingFilesWithBoundedParallelismAndReportsFirstFailure) {
  FakeServer server;
  server.start();
  server.prefix_route("GET", "/o/", [](const testing::FakeRequest& r) {
    if (r.path == "/o/bad") return FakeResponse::code(404);
    return FakeResponse::ok("body of " + r.path);
  });
  TempDir dir;
  std::vector<DownloadTarget> targets;
  for (int i = 0; i < 40; ++i) {
    std::string name = "f" + std::to_string(i);
    targets.push_back({.url = server.url("/o/" + name), .path = dir / ("o/" + name),
                       .sha1 = sha1_of("body of /o/" + name)});
  }
  // The text does not match the listed digest, but the file is not empty and no size is declared,
  // so it counts as present.
  spit(dir / "o/f0", "present");  // counted as present: not fetched
  targets.push_back({.url = server.url("/o/bad"), .path = dir / "o/bad"});
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> reports;
  std::mutex m;
  Status s = run_task(download_all(zarvo::test::http(), targets, 4, [&](uint64_t d, uint64_t t, uint64_t b) {
    std::lock_guard lock(m);
    reports.emplace_back(d, t, b);
  }));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "download " + server.url("/o/bad"));
  EXPECT_EQ(server.count("GET", "/o/f0"), 0u);
  // One failing file does not stop the rest: the 404 is the server's answer for that file, and the
  // other 39 are still fetched.
  for (int i = 1; i < 40; ++i) EXPECT_EQ(slurp(dir / ("o/f" + std::to_string(i))), "body of /o/f" + std::to_string(i));
  EXPECT_LE(server.connections_accepted(), 4u);
  ASSERT_FALSE(reports.empty());
  // 41 targets less the present f0 make 40; the first report comes before any file is done. The
  // last one says 40 of 40, so the failed file counts as done.
  EXPECT_EQ(reports.front(), std::make_tuple(uint64_t{0}, uint64_t{40}, uint64_t{0}));
  auto [d, t, b] = reports.back();
  EXPECT_EQ(d, 40u);
  EXPECT_EQ(t, 40u);
  // Bytes count only what was fetched: f0 and the 404 add nothing. f1 to f9 have 13 bytes each and
  // f10 to f39 have 14, so the sum is 117 + 420 = 537.
  uint64_t expected_bytes = 0;
  for (int i = 1; i < 40; ++i) expected_bytes += std::string("body of /o/f" + std::to_string(i)).size();
  EXPECT_EQ(b, expected_bytes);
}

// A batch runs more downloads than transfers: the extra ones wait on the
// client's thread for a slot, so the server never has more requests of the
// batch under way than the batch's width, whichever lanes of the client carry
// them. Checked where each request arrives: of the requests before it, all
// but width - 1 must have had their whole (slowly sent) bodies handed to the
// sockets already. Over HTTP/2 each lane the batch uses is one connection: a
// batch narrower than two lanes' shares stays on one.
struct BatchWidthCase {
  const char* name;
  size_t lanes;  // of the client
  size_t width;  // of the batch
  bool http2;
  uint64_t connections;  // over HTTP/2: the lanes the batch uses
};

class BatchWidth : public ::testing::TestWithParam<BatchWidthCase> {};

TEST_P(BatchWidth, NoMoreTransfersUnderWayThanTheBatchAllows) {
  const BatchWidthCase& c = GetParam();
  FakeServer server({.tls = c.http2, .http2 = c.http2});
  server.start();

  const size_t width = c.width;
  constexpr size_t kBody = 32 * 1024;
  std::mutex m;
  size_t arrived = 0;
  std::vector<std::string> overlaps;
  server.prefix_route("GET", "/w/", [&](const testing::FakeRequest& r) {
    {
      std::lock_guard lock(m);
      const uint64_t sent = server.body_bytes_sent();
      // With width 2, the third request (arrived is 2) needs (2 - 2 + 1) * 32768 bytes sent, one
      // whole body; the fourth needs two. Fewer bytes mean that at least width earlier bodies were
      // still on their way.
      if (arrived >= width && sent < (arrived - width + 1) * kBody)
        overlaps.push_back(r.path + " arrived after " + std::to_string(arrived) + " requests with " +
                           std::to_string(sent) + " body bytes sent");
      ++arrived;
    }
    auto resp = FakeResponse::ok(std::string(kBody, 'w'));
    // A body takes 32 / 320 s = 100 ms, slow enough for a request that comes too early to show up.
    resp.bytes_per_second = 320 * 1024;
    return resp;
  });
  TempDir dir;
  // Three full rounds and one file more, so slots must be handed on again and again. For width 64
  // that is 193 files.
  const size_t files = 3 * width + 1;
  std::vector<DownloadTarget> targets;
  for (size_t i = 0; i < files; ++i)
    targets.push_back({.url = server.url("/w/" + std::to_string(i)), .path = dir / ("w" + std::to_string(i)),
                       .sha1 = sha1_of(std::string(kBody, 'w'))});
  FakeClock clock;
  HttpClient client(clock, ClientOptions{.lanes = c.lanes,
                                         .extra_ca_file = c.http2 ? FakeServer::ca_file() : std::string()});
  EXPECT_EQ(client.lanes(), c.lanes);
  Status s = run_task(download_all(client, targets, width));
  ASSERT_TRUE(s.ok()) << s.error().render();
  EXPECT_EQ(server.requests().size(), files);
  for (size_t i = 0; i < files; ++i) EXPECT_EQ(slurp(dir / ("w" + std::to_string(i))), std::string(kBody, 'w'));
  if (c.http2) {
    EXPECT_EQ(server.connections_accepted(), c.connections);
  }
  std::lock_guard lock(m);
  // The text after the check is built only when it fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(overlaps.empty()) << overlaps.front();
}

// A lane's share is 16 transfers: width 64 fills four lanes, 32 fills two, and 16 stays on one. A
// width of 48 on two lanes goes past their shares, so the client's lane count is the limit. 50
// does not divide by 3, so the lanes get unequal parts.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchWidth,
    ::testing::Values(BatchWidthCase{"NarrowOnOneLane", 1, 2, false, 0},
                      BatchWidthCase{"TwoLanesOfFour", 4, 32, false, 0},
                      BatchWidthCase{"UnevenShares", 3, 50, false, 0},
                      BatchWidthCase{"Http2EveryLaneOneConnection", 4, 64, true, 4},
                      BatchWidthCase{"Http2TwoLanesOfTwo", 2, 48, true, 2},
                      BatchWidthCase{"Http2NarrowBatchOneConnection", 4, 16, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// With the network down a batch stops after the first failure to connect:
// no retries, no further files, one text for the user.
TEST_F(FakeClockTest, OfflineBatchFailsFastWithOneText) {
  TempDir dir;
  std::vector<DownloadTarget> targets;
  // Nothing listens on port 1: every connection is refused.
  for (int i = 0; i < 300; ++i)
    targets.push_back({.url = "http://127.0.0.1:1/f" + std::to_string(i), .path = dir / ("f" + std::to_string(i))});
  // Width 4 means at most four connection attempts can be under way when the first one fails; the
  // rest of the 300 files must not start.
  Status s = run_task(download_all(http(), targets, 4));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().render(), "Nelze se připojit k serveru. Zkontrolujte připojení k internetu.");
  EXPECT_EQ(clock_.slept(), 0ms);
  std::string log = slurp(home_.product_config() / "launcher.log");
  size_t attempts = 0;
  for (size_t at = log.find("attempt 1 of http://127.0.0.1:1/"); at != std::string::npos;
       at = log.find("attempt 1 of http://127.0.0.1:1/", at + 1))
    ++attempts;
  EXPECT_GE(attempts, 1u);
  EXPECT_LE(attempts, 4u) << log;  // at most the ones already under way
  EXPECT_EQ(log.find("attempt 2 of"), std::string::npos) << log;
  EXPECT_NE(log.find("network unavailable"), std::string::npos) << log;
  EXPECT_EQ(count_part_files(dir.path()), 0);
}

TEST_F(FakeClockTest, BatchStillRetriesFilesThatFailOnTheirOwn) {
  FakeServer server;
  server.start();
  // A 500 is an answer from a server that was reached, so it does not count as the network being
  // down, and the batch asks for that file again.
  server.route("GET", "/flaky", {FakeResponse::code(500), FakeResponse::ok("flaky")});
  server.route("GET", "/fine", FakeResponse::ok("fine"));
  TempDir dir;
  Status s = run_task(download_all(http(), {{.url = server.url("/flaky"), .path = dir / "flaky"},
                                    {.url = server.url("/fine"), .path = dir / "fine"}},
                                   2));
  ASSERT_TRUE(s.ok()) << s.error().render();
  EXPECT_EQ(server.count("GET", "/flaky"), 2u);
  EXPECT_EQ(slurp(dir / "flaky"), "flaky");
}

TEST(DownloadAll, CanceledThroughItsSlotEndsEveryLaneAndStartsNothingMore) {
  FakeServer server;
  server.start();
  TempDir dir;
  // 20 files of 20 s, three at a time: 17 are still waiting at the cancel, and the final count of
  // 3 shows that none of them was started.
  std::vector<DownloadTarget> targets = slow_targets(server, dir, 20);
  CancellableTask<Status> task(download_all(zarvo::test::http(), targets, 3));
  ASSERT_TRUE(wait_until([&] { return server.requests().size() == 3u && server.body_bytes_sent() > 0; }));
  auto t0 = std::chrono::steady_clock::now();
  task.cancel();
  ASSERT_EQ(task.future().wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms * kSlowdown);
  Status s = task.get();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().canceled);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(count_part_files(dir.path()), 0);
}

TEST(DownloadAll, NothingMissingSendsNothing) {
  FakeServer server;
  server.start();
  TempDir dir;
  spit(dir / "a", "a");
  bool called = false;
  Status s = run_task(download_all(zarvo::test::http(), {{.url = server.url("/a"), .path = dir / "a"}}, 8,
                                   [&](uint64_t, uint64_t, uint64_t) { called = true; }));
  EXPECT_TRUE(s.ok());
  // Not even the opening report of zeros comes when the list of missing files is empty, so a
  // caller cannot rely on the callback being run.
  EXPECT_FALSE(called);
  EXPECT_EQ(server.requests().size(), 0u);
}

// ---- JSON ----

TEST_F(FakeClockTest, GetJsonAnswers) {
  FakeServer server;
  server.start();
  server.route("GET", "/ok", FakeResponse::json(R"({"a":[1,2]})"));
  server.route("GET", "/missing", FakeResponse::code(404, "<html>nope</html>"));
  server.route("GET", "/notjson", FakeResponse::ok("<html>"));
  auto ok = run_task(get_json(http(), server.url("/ok")));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)["a"][1], 2);
  auto missing = run_task(get_json(http(), server.url("/missing")));
  ASSERT_FALSE(missing.ok());
  // get_json makes a 404 an error, where send would hand it on. The message holds the address and
  // status but not the HTML body, and http_status keeps the number for callers.
  EXPECT_EQ(missing.error().render(), "GET " + server.url("/missing") + " -> 404 Not Found");
  EXPECT_EQ(missing.error().http_status, 404);
  EXPECT_FALSE(run_task(get_json(http(), server.url("/notjson"))).ok());
  auto down = run_task(get_json(http(), "http://127.0.0.1:1/x"));
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().message(), "GET http://127.0.0.1:1/x");
  std::string log = slurp(home_.product_config() / "launcher.log");
  EXPECT_NE(log.find("GET " + server.url("/missing") + " -> 404 Not Found"), std::string::npos);
}

TEST_F(FakeClockTest, GetJsonCachedPaths) {
  FakeServer server;
  server.start();
  server.route("GET", "/m", FakeResponse::json(R"({"v":"new"})"));
  TempDir dir;
  auto cache = dir / "cache/m.json";
  // The age is set against the fake clock's wall time, the one the client judges the cache by;
  // file times taken from the real clock would make the ages below meaningless. from_sys converts,
  // since last_write_time wants the file clock.
  auto set_age = [&](std::chrono::seconds age) {
    auto sys = clock_.wall() - age;
    std::filesystem::last_write_time(cache, std::chrono::file_clock::from_sys(sys));
  };

  // No cache: fetched and written.
  auto a = run_task(get_json_cached(http(), server.url("/m"), cache, 1800));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)["v"], "new");
  EXPECT_EQ(server.count("GET", "/m"), 1u);
  EXPECT_NE(slurp(cache).find("\"new\""), std::string::npos);

  // Young cache: no request.
  spit(cache, R"({"v":"cached"})");
  // 100 s is under the limit of 1800, so the value on disk is answered. It differs from the
  // server's, which shows where it came from.
  set_age(100s);
  auto b = run_task(get_json_cached(http(), server.url("/m"), cache, 1800));
  EXPECT_EQ((*b)["v"], "cached");
  EXPECT_EQ(server.count("GET", "/m"), 1u);

  // Old cache: fetched again.
  set_age(1800s);
  auto c = run_task(get_json_cached(http(), server.url("/m"), cache, 1800));
  EXPECT_EQ((*c)["v"], "new");
  EXPECT_EQ(server.count("GET", "/m"), 2u);

  // Old cache, network down: the stale value.
  spit(cache, R"({"v":"stale"})");
  set_age(99999s);
  auto d = run_task(get_json_cached(http(), "http://127.0.0.1:1/m", cache, 1800));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ((*d)["v"], "stale");

  // No cache, network down: the fetch error.
  auto e = run_task(get_json_cached(http(), "http://127.0.0.1:1/m", dir / "none.json", 1800));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "GET http://127.0.0.1:1/m");
}

TEST_F(FakeClockTest, CacheWriteFailureStillAnswersTheFetchedValue) {
  FakeServer server;
  server.start();
  server.route("GET", "/m", FakeResponse::json(R"({"v":1})"));
  TempDir dir;
  // A plain file where the folder would go makes creating the cache path fail, even for a user who
  // may write anywhere.
  spit(dir / "blocker", "a file where a folder should be");
  auto r = run_task(get_json_cached(http(), server.url("/m"), dir / "blocker/m.json", 60));
  // The cache is an extra: failing to write it costs only a later fetch, so the value is still
  // answered and the failure goes to the log as a warning that names the path.
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ((*r)["v"], 1);
  std::string log = slurp(home_.product_config() / "launcher.log");
  EXPECT_NE(log.find("WARN"), std::string::npos) << log;
  EXPECT_NE(log.find("blocker/m.json"), std::string::npos) << log;
}

}  // namespace
}  // namespace zarvo::net
